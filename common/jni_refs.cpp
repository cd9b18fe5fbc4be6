/*
 * Tests for a pending Java exception and clears it, silently when where is null.
 */
#include "common/jni_refs.h"

#include "common/log.h"

bool Kolvane::clearJavaException(JNIEnv* env, const char* where) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    if (where != nullptr) KLOGE("%s: Java exception cleared", where);
    return true;
}
