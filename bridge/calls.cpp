// The Java peer object, thread environments and the call routines.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bridge/peer_call.h"
#include "common/jni_refs.h"
#include "common/mutf8.h"
#include "protocol/files.h"

namespace {

// The largest chunk one file read may deliver.
constexpr jsize kReadChunk = static_cast<jsize>(protocol::files::kChunkMax);

// OpenJDK's jni.h takes void** here, Android's JNIEnv**: overload on the member's type.
[[maybe_unused]] jint attach(jint (JavaVM::*fn)(void**, void*), JavaVM* vm, JNIEnv** env) {
    // Only one of the two overloads fits the jni.h in use, so the other is unused in that build.
    // The null argument attaches the thread with the VM's default name and group.
    return (vm->*fn)(reinterpret_cast<void**>(env), nullptr);
}
[[maybe_unused]] jint attach(jint (JavaVM::*fn)(JNIEnv**, void*), JavaVM* vm, JNIEnv** env) {
    return (vm->*fn)(env, nullptr);
}

// Looks up the environment without ever attaching, unlike getJniEnv. Null means there is no VM,
// the thread is not attached or the JNI version is not supported.
JNIEnv* currentEnv() {
    JNIEnv* env = nullptr;
    if (Kolvane::sVM == nullptr ||
        Kolvane::sVM->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
        return nullptr;
    }
    return env;
}

}  // namespace

SystemManager::~SystemManager() {
    // Never attaches: an unloading thread without an environment leaves the reference.
    JNIEnv* env = currentEnv();
    // Takes no lock: no other thread may still be using the instance when it is destroyed.
    if (env != nullptr && mObject != nullptr) env->DeleteGlobalRef(mObject);
}

void SystemManager::setJavaObject(jobject obj) {
    KLOGE("setJavaObject setJavaObject");
    JNIEnv* env = currentEnv();
    std::lock_guard<std::mutex> hold(mLock);
    if (env == nullptr) {
        mObject = nullptr;
        return;
    }
    // The old reference is deleted and the new one stored under the same lock acquireObject takes,
    // so a call gets a reference to either the old or the new object. NewGlobalRef answers null
    // for a null obj, so passing null unbinds the peer.
    if (mObject != nullptr) env->DeleteGlobalRef(mObject);
    mObject = env->NewGlobalRef(obj);
}

// The answer may be out of date as soon as the lock is released, which is why acquireObject checks
// mObject again for itself.
bool SystemManager::hasObject() {
    std::lock_guard<std::mutex> hold(mLock);
    return mObject != nullptr;
}

// The local reference keeps the object alive for this call even if setJavaObject deletes the
// global one meanwhile. It is valid only on the thread env belongs to.
jobject SystemManager::acquireObject(JNIEnv* env) {
    std::lock_guard<std::mutex> hold(mLock);
    return mObject != nullptr ? env->NewLocalRef(mObject) : nullptr;
}

JNIEnv* SystemManager::getJniEnv(bool& attached) {
    // Cleared first, so each early return leaves it false. A caller may detach the thread only
    // when it is true; otherwise it would detach one that was attached by someone else.
    attached = false;
    // The handle's low 32 bits: %x takes an unsigned int, never a pointer.
    KLOGE("CSystemManager::getJniEnv = 0x%x",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(Kolvane::sVM)));
    if (Kolvane::sVM == nullptr) return nullptr;

    JNIEnv* env = nullptr;
    const jint status = Kolvane::sVM->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
    if (status == JNI_OK) {
        KLOGE("getJniEnv  (JNI_OK == status)");
        return env;
    }
    // Only a detached thread is worth attaching. Any other status, such as an unsupported version,
    // gives no environment.
    if (status != JNI_EDETACHED) return nullptr;

    KLOGE("getJniEnv  (status == JNI_EDETACHED)");
    env = nullptr;
    if (attach(&JavaVM::AttachCurrentThread, Kolvane::sVM, &env) != JNI_OK) return nullptr;
    KLOGE("getJniEnv  fffffffffffffff");
    // Set only once the attach has succeeded, so a failed one asks for no detach.
    attached = true;
    return env;
}

namespace {

// A Java exception from the peer means the call did not work: cleared, and the
// no-environment value is answered instead.
jint intResult(JNIEnv* env, jint value, const char* who) {
    // The value returned by a call that threw has no meaning. A -1 that Java itself returns looks
    // the same to the caller as a failure.
    return Kolvane::clearJavaException(env, who) ? -1 : value;
}

}  // namespace

// The other int routines follow this pattern: result starts at -1 and keeps it if withPeer never
// runs the lambda, because no object or method is bound or no environment is to be had. The method
// ID must belong to a Java method of exactly this shape, since the compiler cannot check JNI's
// variable arguments.
int SystemManager::callIntMethod(jmethodID method) {
    jint result = -1;
    withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        result = intResult(env, env->CallIntMethod(obj, method), "callIntMethod");
        return Step::Done;
    });
    return result;
}

float SystemManager::callFloatMethod(jmethodID method) {
    jfloat result = -1.0f;
    withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        const jfloat value = env->CallFloatMethod(obj, method);
        // Checked here because intResult handles only jint; the failure value is -1.0f.
        result = Kolvane::clearJavaException(env, "callFloatMethod") ? -1.0f : value;
        return Step::Done;
    });
    return result;
}

// Returns nothing, so the caller cannot tell whether Java was reached. The exception is still
// cleared, because a pending one must not be carried into further JNI calls.
void SystemManager::callVoidMethod(jmethodID method) {
    withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        env->CallVoidMethod(obj, method);
        Kolvane::clearJavaException(env, "callVoidMethod");
        return Step::Done;
    });
}

void SystemManager::callVoidSetBoolMethod(jmethodID method, unsigned char b) {
    const bool bound = withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        env->CallVoidMethod(obj, method, static_cast<jboolean>(b));
        Kolvane::clearJavaException(env, "callVoidSetBoolMethod");
        return Step::Done;
    });
    // bound does not tell of a Java exception: the lambda clears it and answers Done all the same,
    // so this line is logged then too.
    if (bound) KLOGE("Kolvane: callVoidSetBoolMethod  end");
}

void SystemManager::callVoidSetIntMethod(jmethodID method, int a) {
    withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        env->CallVoidMethod(obj, method, static_cast<jint>(a));
        Kolvane::clearJavaException(env, "callVoidSetIntMethod");
        return Step::Done;
    });
}

int SystemManager::callIntSetIntMethod(jmethodID method, int a) {
    jint result = -1;
    // Passes its name for the trace lines, as the text and array routines do; the other plain int,
    // float and void shapes pass null.
    withPeer(method, "callIntSetIntMethod", [&](JNIEnv* env, jobject obj) {
        result = intResult(env, env->CallIntMethod(obj, method, static_cast<jint>(a)),
                           "callIntSetIntMethod");
        return Step::Done;
    });
    return result;
}

int SystemManager::callIntSetIntIntMethod(jmethodID method, int a, int b) {
    jint result = -1;
    withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        // The arguments travel through a variable argument list, so their types and order must
        // match the Java signature. The braces refuse any narrowing to jint.
        result = intResult(env, env->CallIntMethod(obj, method, jint{a}, jint{b}),
                           "callIntSetIntIntMethod");
        return Step::Done;
    });
    return result;
}

int SystemManager::callIntSetIntIntIntMethod(jmethodID method, int a, int b, int c) {
    jint result = -1;
    withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        result = intResult(env, env->CallIntMethod(obj, method, jint{a}, jint{b}, jint{c}),
                           "callIntSetIntIntIntMethod");
        return Step::Done;
    });
    return result;
}

int SystemManager::callIntSetInt4Method(jmethodID method, int a, int b, int c, int d) {
    jint result = -1;
    withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        result = intResult(env, env->CallIntMethod(obj, method, jint{a}, jint{b}, jint{c}, jint{d}),
                           "callIntSetInt4Method");
        return Step::Done;
    });
    return result;
}

int SystemManager::callIntSetInt5Method(jmethodID method, int a, int b, int c, int d, int e) {
    jint result = -1;
    withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        result = intResult(
            env, env->CallIntMethod(obj, method, jint{a}, jint{b}, jint{c}, jint{d}, jint{e}),
            "callIntSetInt5Method");
        return Step::Done;
    });
    return result;
}

// Serves the Java methods that take a text, with or without an int before it. intArg is a pointer
// so that null can mean \"no int\" while every int value, 0 and -1 included, remains a valid
// argument. It must agree with the signature behind method.
int SystemManager::callWithText(jmethodID method, const char* who, const char* trace,
                                const jint* intArg, const char* text, bool logSsid) {
    jint result = -1;
    withPeer(method, trace, [&](JNIEnv* env, jobject obj) {
        if (logSsid) KLOGE("kolvane: ssid =%s", text != nullptr ? text : "(null)");
        // Only well-formed modified UTF-8 goes to NewStringUTF: CheckJNI aborts on anything else.
        if (!Kolvane::isModifiedUtf8(text)) {
            KLOGE("%s: text is not valid modified UTF-8, Java not called", who);
            return Step::Done;
        }
        Kolvane::LocalRef<jstring> str(env, env->NewStringUTF(text));
        // No string means NewStringUTF failed and left an exception pending. It is cleared here
        // and the caller gets -1 without Java being called.
        if (!str) {
            Kolvane::clearJavaException(env, who);
            return Step::Done;
        }
        const jint value = intArg != nullptr ? env->CallIntMethod(obj, method, *intArg, str.get())
                                             : env->CallIntMethod(obj, method, str.get());
        result = intResult(env, value, who);
        return Step::Done;
    });
    return result;
}

int SystemManager::callIntSetIntStringMethod(jmethodID method, int a, const char* text) {
    KLOGE("enter com.qelvor.system.cpp .SystemManager::callIntSetIntStringMethod ...");
    // A jint of its own, whose address stays valid until callWithText returns.
    const jint arg = a;
    return callWithText(method, "callIntSetIntStringMethod", "callIntSetIntStringMethod", &arg,
                        text, false);
}

int SystemManager::callIntSetStringMethod(jmethodID method, const char* text) {
    KLOGE("enter com.qelvor.system.cpp .SystemManager::callIntSetStringMethod ...");
    return callWithText(method, "callIntSetStringMethod", "callIntSetStringMethod", nullptr, text,
                        false);
}

int SystemManager::callIntSetInt2ByteArrayMethod(jmethodID method, int a, int n,
                                                 const unsigned char* data) {
    static constexpr const char* kName = "callIntSetInt2ByteArrayMethod";
    KLOGE("enter com.qelvor.system.cpp .SystemManager::callIntSetInt2ByteArrayMethod ...");
    jint result = -1;
    withPeer(method, kName, [&](JNIEnv* env, jobject obj) {
        // A negative count makes no array; neither does a count with no bytes behind it.
        Kolvane::LocalRef<jbyteArray> array(
            env, n >= 0 && (data != nullptr || n == 0) ? env->NewByteArray(n) : nullptr);
        // A count of -1, or 5 with null data, ends here with -1. A count of 0 is allowed even with
        // null data: Java is then called with an empty array.
        if (!array) {
            Kolvane::clearJavaException(env, nullptr);
            KLOGE("Couldn't allocate byte array for file data");
            return Step::AllocFailed;
        }
        if (n > 0) {
            env->SetByteArrayRegion(array.get(), 0, n, reinterpret_cast<const jbyte*>(data));
            // Java must not be called while an exception is pending, so a failed copy ends with
            // -1.
            if (Kolvane::clearJavaException(env, kName)) return Step::Done;
        }
        result =
            intResult(env, env->CallIntMethod(obj, method, jint{a}, jint{n}, array.get()), kName);
        return Step::Done;
    });
    return result;
}

int SystemManager::callIntSetIntByteArrayMethod(jmethodID method, int a, unsigned char* out) {
    static constexpr const char* kName = "callIntSetIntByteArrayMethod";
    KLOGE("enter com.qelvor.system.cpp .SystemManager::callIntSetIntByteArrayMethod ...");
    jint result = -1;
    withPeer(method, kName, [&](JNIEnv* env, jobject obj) {
        // Always a full chunk long, because the number of bytes is known only once Java has filled
        // the array.
        Kolvane::LocalRef<jbyteArray> array(env, env->NewByteArray(kReadChunk));
        if (!array) {
            Kolvane::clearJavaException(env, nullptr);
            KLOGE("Couldn't allocate byte array for file data");
            return Step::AllocFailed;
        }
        const jint count = env->CallIntMethod(obj, method, jint{a}, array.get());
        if (Kolvane::clearJavaException(env, kName)) return Step::Done;
        // Stored before the check below, so a count of 0 or less reaches the caller unchanged with
        // out untouched. With a null out the caller gets just the count.
        result = count;
        if (count < 1 || out == nullptr) return Step::Done;

        jbyte* bytes = env->GetByteArrayElements(array.get(), nullptr);
        if (bytes == nullptr) {
            Kolvane::clearJavaException(env, kName);
            return Step::Done;
        }
        // Java's count is not bound by the array's size, so the copy is capped at kReadChunk and
        // out must have room for that many bytes. The returned count is not capped; a caller must
        // not take a larger one as the number of bytes in out.
        std::memcpy(out, bytes, static_cast<std::size_t>(std::min(count, kReadChunk)));
        // Each successful GetByteArrayElements needs this release; mode 0 also frees a copy the VM
        // may have made.
        env->ReleaseByteArrayElements(array.get(), bytes, 0);
        return Step::Done;
    });
    return result;
}
