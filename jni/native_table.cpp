// The natives of TestNativeInterface, registered in one RegisterNatives call.
// NATIVE_ROW keeps each row's Java name and its C function the same word.
#include <iterator>

#include "jni/natives.h"

#define NATIVE_ROW(fn, sig)                                                         \
    JNINativeMethod {                                                               \
        const_cast<char*>(#fn), const_cast<char*>(sig), reinterpret_cast<void*>(fn) \
    }

namespace Kolvane {

// Rows are added in table order as the subsystems that own them are built.
const JNINativeMethod kNativeMethods[] = {
    {nullptr, nullptr, nullptr},
};
const int kNativeMethodCount = static_cast<int>(std::size(kNativeMethods)) - 1;

}  // namespace Kolvane
