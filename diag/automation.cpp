// Switching automation on and off from the Java application.
#include "diag/automation.h"

#include "common/log.h"

extern "C" JNIEXPORT int InitKolvaneDiag() {
    if (Diag_LSM_Init(nullptr) == 0) {
        DLOGE(" calling LSM init fail\n");
        return -1;
    }
    DLOGE(" calling LSM init success\n");
    diagpkt_tbl_reg(&Kolvane::kDiagCommandTable);
    return 0;
}

extern "C" JNIEXPORT int CloseAutomationDiag() {
    return Diag_LSM_DeInit();
}

namespace Kolvane {

jint initMMIInterface(JNIEnv*, jobject, jobject systemManager) {
    const int attached = InitKolvaneDiag();
    // Bound whatever the attach gave: commands registered before this find no object.
    gSystemManager.setJavaObject(systemManager);
    return attached;
}

void closeAutomation(JNIEnv*, jobject) {
    CloseAutomationDiag();
}

}  // namespace Kolvane
