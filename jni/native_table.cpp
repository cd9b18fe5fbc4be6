// The natives of TestNativeInterface, registered in one RegisterNatives call.
// NATIVE_ROW keeps each row's Java name and its C function the same word.
#include <iterator>

#include "diag/automation.h"
#include "jni/natives.h"
#include "keylayout/keylayout.h"

#define NATIVE_ROW(fn, sig)                                                         \
    JNINativeMethod {                                                               \
        const_cast<char*>(#fn), const_cast<char*>(sig), reinterpret_cast<void*>(fn) \
    }

namespace Kolvane {

// Rows in table order; each subsystem adds its own as it is built.
const JNINativeMethod kNativeMethods[] = {
    NATIVE_ROW(initMMIInterface, "(Ljava/lang/Object;)I"),
    NATIVE_ROW(closeAutomation, "()V"),
    NATIVE_ROW(loadKeyMap, "()V"),
    NATIVE_ROW(getAppKeyCode, "(I)I"),
};
const int kNativeMethodCount = static_cast<int>(std::size(kNativeMethods));

}  // namespace Kolvane
