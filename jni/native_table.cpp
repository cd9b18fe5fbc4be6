// The natives of TestNativeInterface, registered in one RegisterNatives call.
// NATIVE_ROW keeps each row's Java name and its C function the same word.
#include <iterator>

#include "diag/automation.h"
#include "jni/natives.h"
#include "keylayout/keylayout.h"
#include "probes/probes.h"

#define NATIVE_ROW(fn, sig)                                                         \
    JNINativeMethod {                                                               \
        const_cast<char*>(#fn), const_cast<char*>(sig), reinterpret_cast<void*>(fn) \
    }

namespace Kolvane {

// Rows in table order; each subsystem adds its own as it is built.
const JNINativeMethod kNativeMethods[] = {
    NATIVE_ROW(init_native_test, "()I"),
    NATIVE_ROW(setLight_native_test, "(IIIIIII)V"),
    NATIVE_ROW(readNv114, "()Z"),
    NATIVE_ROW(writeNv114, "(Ljava/lang/String;II)Z"),
    NATIVE_ROW(readBoardID, "()Ljava/lang/String;"),
    NATIVE_ROW(readNFC, "()Ljava/lang/String;"),
    NATIVE_ROW(getCamSensorInfo, "(I)Ljava/lang/String;"),
    NATIVE_ROW(getCameraInfo, "(I)I"),
    NATIVE_ROW(readCompass, "()I"),
    NATIVE_ROW(getGyroscopeInfo, "()I"),
    NATIVE_ROW(isGyroscopeExist, "()I"),
    NATIVE_ROW(getGyroscopeInfoData, "()V"),
    NATIVE_ROW(getGyroscopeInfoStatic, "()V"),
    NATIVE_ROW(getBatteryTemp, "()I"),
    NATIVE_ROW(getBatteryMaxDesignVoltage, "()I"),
    NATIVE_ROW(getBatteryMinDesignVoltage, "()I"),
    NATIVE_ROW(getBatteryResult, "()I"),
    NATIVE_ROW(getApproachValue, "()I"),
    NATIVE_ROW(getEnvironmentValue, "()I"),
    NATIVE_ROW(initMMIInterface, "(Ljava/lang/Object;)I"),
    NATIVE_ROW(closeAutomation, "()V"),
    NATIVE_ROW(turnOnCameraFlash, "()I"),
    NATIVE_ROW(testCameraDoubleFlash, "(I)I"),
    NATIVE_ROW(turnOffCameraFlash, "()I"),
    NATIVE_ROW(controlCameraFlash, "(I)I"),
    NATIVE_ROW(closeFiles, "()V"),
    NATIVE_ROW(loadKeyMap, "()V"),
    NATIVE_ROW(getAppKeyCode, "(I)I"),
};
const int kNativeMethodCount = static_cast<int>(std::size(kNativeMethods));

}  // namespace Kolvane
