// The simulated phone's own native: when the PC's connection goes, the file
// it had open is abandoned on the Java side before the next client is served.
#include <jni.h>

#include "sim/diag/diag_sim.h"

namespace {

JavaVM* gVm = nullptr;
jobject gPeer = nullptr;
jmethodID gAbandon = nullptr;

// On the dispatcher thread, which is not attached between commands.
void clientGone() {
    JNIEnv* env = nullptr;
    bool attached = false;
    if (gVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_EDETACHED) {
        if (gVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
        attached = true;
    }
    env->CallVoidMethod(gPeer, gAbandon);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    if (attached) gVm->DetachCurrentThread();
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_com_qelvor_kolvane2_PhoneMain_watchClients(JNIEnv* env,
                                                                                  jclass,
                                                                                  jobject peer) {
    env->GetJavaVM(&gVm);
    jclass clazz = env->GetObjectClass(peer);
    gAbandon = env->GetMethodID(clazz, "abandonFiles", "()V");
    env->DeleteLocalRef(clazz);
    if (gAbandon == nullptr) return;  // NoSuchMethodError is pending for the caller
    gPeer = env->NewGlobalRef(peer);
    diagsim_on_client_gone(clientGone);
}
