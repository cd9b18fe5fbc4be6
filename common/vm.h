#pragma once
// What every part of the library knows of the VM: its handle and the two
// Java classes the library binds to.

#include <jni.h>

namespace Kolvane {

// Stored by JNI_OnLoad before any native can run; read afterwards without a lock.
extern JavaVM* sVM;

constexpr const char* kNativeClass = "com/qelvor/kolvane2/TestNativeInterface";
constexpr const char* kPeerClass = "com/qelvor/kolvane2/SystemManager";

}  // namespace Kolvane
