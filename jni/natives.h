#pragma once

#include <jni.h>

namespace Kolvane {

// The table registered on TestNativeInterface, in its fixed order.
extern const JNINativeMethod kNativeMethods[];
extern const int kNativeMethodCount;

}  // namespace Kolvane
