#pragma once

#include <diag_service.h>
#include <jni.h>

#include "diag/response.h"

namespace Kolvane {

// The table handed to diagpkt_tbl_reg; constant for the life of the library.
extern const DiagCommandTable kDiagCommandTable;

jint initMMIInterface(JNIEnv* env, jobject thiz, jobject systemManager);
void closeAutomation(JNIEnv* env, jobject thiz);

}  // namespace Kolvane

extern "C" {
// 0 when attached and the table registered, -1 when the service could not be attached.
JNIEXPORT int InitKolvaneDiag();
// Detaches from the diag service; the table stays registered.
JNIEXPORT int CloseAutomationDiag();
}
