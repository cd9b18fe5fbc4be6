#pragma once

#include <jni.h>

#include "bridge/SystemManager.h"

namespace Kolvane {

// Stored by JNI_OnLoad before any native can run; read afterwards without a lock.
extern JavaVM* sVM;
// The single bridge instance; its Java object is bound by initMMIInterface.
extern SystemManager gSystemManager;

constexpr const char* kNativeClass = "com/qelvor/kolvane2/TestNativeInterface";
constexpr const char* kPeerClass = "com/qelvor/kolvane2/SystemManager";

}  // namespace Kolvane
