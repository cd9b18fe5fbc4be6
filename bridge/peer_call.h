#pragma once
// The call skeleton shared by the routines and the operations with code of their own.

#include "bridge/SystemManager.h"
#include "common/log.h"
#include "common/vm.h"

template <typename Fn>
bool SystemManager::withPeer(jmethodID method, const char* trace, Fn&& fn) {
    if (method == nullptr || !hasObject()) return false;

    bool attached = false;
    JNIEnv* env = getJniEnv(attached);
    Step step = Step::Done;
    if (env != nullptr) {
        if (trace != nullptr) KLOGE("%s   env", trace);
        jobject obj = acquireObject(env);
        if (obj != nullptr) {
            step = fn(env, obj);
            env->DeleteLocalRef(obj);
        }
    }
    // After an allocation failure only its own message is logged.
    const bool traced = trace != nullptr && step == Step::Done;
    if (traced) KLOGE("%s   ccsscscscscsca", trace);
    if (attached) {
        if (traced) KLOGE("%s   bAttach", trace);
        Kolvane::sVM->DetachCurrentThread();
    }
    return true;
}
