// The natives the library registers are exactly the ones TestNativeInterface
// declares: names and descriptors read from the class through reflection.
#include <set>

#include "jni/natives.h"
#include "tests/jvm/jvm_harness.h"

namespace jvmtest {
namespace {

// Deletes a local reference at the end of its scope.
struct Local {
    JNIEnv* env;
    // Owned by this object. Copying a Local would make two destructors delete the same reference.
    jobject ref;
    ~Local() {
        if (ref != nullptr) env->DeleteLocalRef(ref);
    }
};

// Leaves s alone, since the Local holding it deletes the reference; s must not be null.
std::string text(JNIEnv* env, jstring s) {
    const char* chars = env->GetStringUTFChars(s, nullptr);
    std::string out = chars != nullptr ? chars : "";
    if (chars != nullptr) env->ReleaseStringUTFChars(s, chars);
    return out;
}

// "name descriptor" for each native method the class declares.
std::set<std::string> declaredNatives(JNIEnv* env, jclass clazz) {
    Local classClass{env, env->FindClass("java/lang/Class")};
    Local methodClass{env, env->FindClass("java/lang/reflect/Method")};
    Local typeClass{env, env->FindClass("java/lang/invoke/MethodType")};
    const jmethodID declared = env->GetMethodID(
        static_cast<jclass>(classClass.ref), "getDeclaredMethods", "()[Ljava/lang/reflect/Method;");
    auto* mc = static_cast<jclass>(methodClass.ref);
    const jmethodID modifiers = env->GetMethodID(mc, "getModifiers", "()I");
    const jmethodID name = env->GetMethodID(mc, "getName", "()Ljava/lang/String;");
    const jmethodID returns = env->GetMethodID(mc, "getReturnType", "()Ljava/lang/Class;");
    const jmethodID params = env->GetMethodID(mc, "getParameterTypes", "()[Ljava/lang/Class;");
    auto* tc = static_cast<jclass>(typeClass.ref);
    // methodType joins a return type and a parameter array, and toMethodDescriptorString then
    // prints them in the form JNI uses: an int method taking one int gives "(I)I", comparable with
    // a row of the native table.
    const jmethodID of = env->GetStaticMethodID(
        tc, "methodType", "(Ljava/lang/Class;[Ljava/lang/Class;)Ljava/lang/invoke/MethodType;");
    const jmethodID descriptor =
        env->GetMethodID(tc, "toMethodDescriptorString", "()Ljava/lang/String;");
    std::set<std::string> out;
    // Every call that can throw is checked, as CheckJNI requires.
    auto threw = [env] {
        // Reports and clears a pending exception, then tells the caller to stop. The set returned
        // at that point may be incomplete, but the test has already been marked as failed.
        if (!env->ExceptionCheck()) return false;
        env->ExceptionDescribe();
        env->ExceptionClear();
        ADD_FAILURE() << "reflection threw";
        return true;
    };
    // getDeclaredMethods gives the class's own methods, private ones included, but not inherited
    // ones. Ordinary Java methods are among them and are skipped below by their flags.
    Local methods{env, env->CallObjectMethod(clazz, declared)};
    if (threw()) return out;
    auto* array = static_cast<jobjectArray>(methods.ref);
    const jsize count = env->GetArrayLength(array);
    for (jsize i = 0; i < count; ++i) {
        // The six references made in one pass are released at its end, so the number alive does
        // not grow with the number of methods; CheckJNI can warn when too many pile up.
        Local m{env, env->GetObjectArrayElement(array, i)};
        if (threw()) return out;
        constexpr jint kNative = 0x100;  // java.lang.reflect.Modifier.NATIVE
        const jint flags = env->CallIntMethod(m.ref, modifiers);
        if (threw()) return out;
        // A public native method has flags 0x101, which keeps the 0x100 bit; a plain public one
        // has 0x001 and is skipped.
        if ((flags & kNative) == 0) continue;
        Local n{env, env->CallObjectMethod(m.ref, name)};
        if (threw()) return out;
        Local r{env, env->CallObjectMethod(m.ref, returns)};
        if (threw()) return out;
        Local p{env, env->CallObjectMethod(m.ref, params)};
        if (threw()) return out;
        Local type{env, env->CallStaticObjectMethod(tc, of, r.ref, p.ref)};
        if (threw()) return out;
        Local d{env, env->CallObjectMethod(type.ref, descriptor)};
        if (threw()) return out;
        out.insert(text(env, static_cast<jstring>(n.ref)) + " " +
                   text(env, static_cast<jstring>(d.ref)));
    }
    return out;
}

TEST_F(JvmTest, RegisteredNativesAreTheClassesDeclaredOnes) {
    Natives natives;
    const std::set<std::string> declared = declaredNatives(mainEnv(), natives.clazz());
    // A set drops repeated entries, so comparing its size with the row count is what shows a
    // duplicate; the comparison of the two sets alone would miss it.
    std::set<std::string> registered;
    for (int i = 0; i < Kolvane::kNativeMethodCount; ++i) {
        registered.insert(std::string(Kolvane::kNativeMethods[i].name) + " " +
                          Kolvane::kNativeMethods[i].signature);
    }
    EXPECT_EQ(registered.size(), static_cast<std::size_t>(Kolvane::kNativeMethodCount))
        << "a row is there twice";
    EXPECT_EQ(registered, declared);
    // Pins the number itself: a native added to both the class and the table still fails here
    // until this count is updated.
    EXPECT_EQ(declared.size(), 28u);
}

}  // namespace
}  // namespace jvmtest
