// What the probes share to reach the Java side: texts, and the static fields
// of TestNativeInterface they write.
#include "common/log.h"
#include "common/mutf8.h"
#include "common/vm.h"
#include "probes/probes.h"

namespace Kolvane {

jstring javaText(JNIEnv* env, const char* bytes, std::size_t n) {
    // The converted copy has to outlive the NewStringUTF call, which reads up to the first zero
    // byte, so it is kept in a local.
    const std::string text = toModifiedUtf8(bytes, n);
    jstring s = env->NewStringUTF(text.c_str());
    // Few JNI calls are allowed while an exception is pending, so it is cleared here and callers
    // need only cope with null.
    if (s == nullptr) clearJavaException(env, "javaText");
    return s;
}

LocalRef<jclass> nativeClass(JNIEnv* env, const char* who) {
    jclass clazz = env->FindClass(kNativeClass);
    if (clazz == nullptr) {
        clearJavaException(env, nullptr);
        KLOGE("%s: class %s not found", who, kNativeClass);
    }
    return LocalRef<jclass>(env, clazz);
}

jfieldID staticField(JNIEnv* env, jclass clazz, const char* who, const char* name, const char* sig,
                     const char* type) {
    // A field ID is not a reference, so nothing has to be released. The lookup goes by name and
    // sig together; type only words the log line.
    jfieldID id = env->GetStaticFieldID(clazz, name, sig);
    if (id == nullptr) {
        clearJavaException(env, nullptr);
        KLOGE("%s: static %s field %s not found", who, type, name);
    }
    return id;
}

}  // namespace Kolvane
