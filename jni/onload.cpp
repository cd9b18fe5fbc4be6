/*
 * Ties the library to the VM when it is loaded: it keeps the VM pointer, sets up the SystemManager
 * bridge, then binds the native table to its Java class. Returning -1 makes the VM reject the
 * load.
 */
#include <jni.h>

#include "common/jni_refs.h"
#include "common/log.h"
#include "jni/kolvane.h"
#include "jni/natives.h"

using Kolvane::kNativeClass;

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
    KLOGE("JNI_OnLoad");
    Kolvane::sVM = vm;

    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
        KLOGE("ERROR: GetEnv failed");
        return -1;
    }

    // A peer class that is missing or incomplete does not stop the load.
    SystemManager::init(env);

    Kolvane::LocalRef<jclass> clazz(env, env->FindClass(kNativeClass));
    if (!clazz) {
        // A failed FindClass leaves a Java exception pending, which has to go before more JNI
        // calls are made.
        Kolvane::clearJavaException(env, nullptr);
        KLOGE("Native registration unable to find class '%s'", kNativeClass);
        KLOGE("ERROR: registerNatives failed");
        return -1;
    }
    if (env->RegisterNatives(clazz.get(), Kolvane::kNativeMethods, Kolvane::kNativeMethodCount) <
        0) {
        Kolvane::clearJavaException(env, nullptr);
        KLOGE("RegisterNatives failed for '%s'", kNativeClass);
        KLOGE("ERROR: registerNatives failed");
        return -1;
    }
    return JNI_VERSION_1_4;
}
