/*
 * Plays the Java VM for native code under test. The constructor fills the JavaVM and JNIEnv
 * function tables with the static functions of Impl, which reach the fake through one global
 * pointer. They hand out Ref objects as handles, record lookups and calls, answer with results the
 * test has set, and note broken JNI rules as violations instead of stopping. References and ids
 * stay allocated until the fake is destroyed, so a late use can be reported. A recursive mutex
 * guards this state, and most queries return copies taken under it.
 */
#include "testkit/fake_jni.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace fakejni {

// What a handle points to. kind says which contents count: text for a class name or a string,
// bytes or ints for an array. Deleting merely sets a flag, so a stale handle still points to a
// live Ref that can tell it was deleted.
struct FakeJvm::Ref {
    enum Kind { Class, Object, String, ByteArray, IntArray, Throwable } kind = Object;
    bool global = false;
    bool deleted = false;
    int object = 0;  // peer identity, shared by all references to one object
    std::string text;
    std::vector<jbyte> bytes;
    std::vector<jint> ints;
};

// A handle is the address of its Ref; JNI's handle types are declared with an
// alignment of 1, so the cast goes through void* (strict-alignment targets).
static FakeJvm::Ref* asRef(jobject o) {
    return static_cast<FakeJvm::Ref*>(static_cast<void*>(o));
}

// Stands behind both jmethodID and jfieldID. The call functions cast the id back to this to learn
// the name and signature it was looked up with.
struct FakeJvm::Method {
    std::string name;
    std::string signature;
};

namespace {

// The table entries are plain functions with no this pointer, so they find their fake here. The
// fake constructed last is the one in use; code under test must not call in when there is none.
FakeJvm* gActive = nullptr;

// The thread's id as text, the form in which mAttached knows a thread.
std::string threadId() {
    std::ostringstream s;
    s << std::this_thread::get_id();
    return s.str();
}

// memcpy that allows empty vectors, whose data() may be null.
void copyBytes(void* to, const void* from, std::size_t n) {
    if (n > 0) std::memcpy(to, from, n);
}

[[noreturn]] void unexpectedCall() {
    std::fprintf(stderr, "fake JNI: a function the fake does not provide was called\n");
    std::abort();
}

// The argument types of a method signature: I, Z, S (string), B (byte array).
std::vector<char> argumentKinds(const std::string& sig) {
    // "(ILjava/lang/String;[BZ)V" gives I, S, B, Z: the scan starts after the bracket, an L type
    // jumps to its semicolon, an array skips its element letter, and the closing bracket ends it.
    // Any object type counts as S.
    std::vector<char> kinds;
    for (std::size_t i = 1; i < sig.size() && sig[i] != ')'; ++i) {
        if (sig[i] == 'L') {
            kinds.push_back('S');
            i = sig.find(';', i);
        } else if (sig[i] == '[') {
            kinds.push_back(sig[i + 1] == 'B' ? 'B' : 'A');
            ++i;
        } else {
            kinds.push_back(sig[i]);
        }
    }
    return kinds;
}

}  // namespace

// Nested in FakeJvm, so its functions can reach the fake's private state and yet have the plain
// signatures the JNI tables call for.
struct FakeJvm::Impl {
    static FakeJvm& jvm() { return *gActive; }

    // Every JNIEnv function but the exception and release ones checks the JNI rules.
    // Holds the fake's lock for the rest of the calling function.
    [[nodiscard]] static std::unique_lock<std::recursive_mutex> enter(
        const char* fn, bool exceptionAllowed = false) {
        FakeJvm& f = jvm();
        // Locked before the checks, since they read and write shared records. The mutex is
        // recursive because the method call functions already hold it when record() enters again.
        std::unique_lock<std::recursive_mutex> hold(f.mLock);
        // A broken rule is noted and the call goes on, so one test run can show several
        // violations.
        if (f.mAttached.count(threadId()) == 0) {
            f.mViolations.push_back(std::string(fn) + " on a thread that is not attached");
        }
        if (!exceptionAllowed && f.mPending) {
            f.mViolations.push_back(std::string(fn) + " with an exception pending");
        }
        return hold;
    }

    static Ref* ref(jobject o, const char* fn) {
        // Null comes back as null and is no violation by itself.
        if (o == nullptr) return nullptr;
        Ref* r = asRef(o);
        // The deleted Ref is still returned: its memory lives as long as the fake, so the caller
        // can carry on after the violation is noted.
        if (r->deleted) jvm().mViolations.push_back(std::string(fn) + " on a deleted reference");
        return r;
    }

    static jobject make(Ref::Kind kind, bool global = false) {
        Ref* r = new Ref();
        r->kind = kind;
        r->global = global;
        // mRefs owns every Ref until the destructor, and the counts of live references are taken
        // from the same list. Callers hold the lock.
        jvm().mRefs.push_back(r);
        return reinterpret_cast<jobject>(r);
    }

    // A pending exception is just this flag; a reference to a throwable is made when
    // ExceptionOccurred asks for one.
    static void raise() { jvm().mPending = true; }

    // ---- invocation interface ----
    static jint GetEnv(JavaVM*, void** penv, jint) {
        // Does its own locking instead of calling enter(), because asking from a thread that is
        // not attached is a proper use and no violation.
        FakeJvm& f = jvm();
        std::lock_guard<std::recursive_mutex> hold(f.mLock);
        ++f.mGetEnv;
        // A status set by the test wins; otherwise the answer depends on whether this thread is
        // attached. Anything but JNI_OK gives a null env.
        jint status =
            f.getEnvStatus.value_or(f.mAttached.count(threadId()) ? JNI_OK : JNI_EDETACHED);
        *penv = status == JNI_OK ? &f.mEnv : nullptr;
        return status;
    }
    static jint AttachCurrentThread(JavaVM*, void** penv, void* args) {
        FakeJvm& f = jvm();
        std::lock_guard<std::recursive_mutex> hold(f.mLock);
        ++f.mAttach;
        if (args != nullptr) f.mViolations.push_back("AttachCurrentThread with arguments");
        // A failure set by the test is counted as an attempt, but the thread stays unattached and
        // penv is not written.
        if (f.attachResult != JNI_OK) return f.attachResult;
        f.mAttached.insert(threadId());
        *penv = &f.mEnv;
        return JNI_OK;
    }
    static jint DetachCurrentThread(JavaVM*) {
        FakeJvm& f = jvm();
        std::lock_guard<std::recursive_mutex> hold(f.mLock);
        ++f.mDetach;
        if (f.mAttached.erase(threadId()) == 0) {
            f.mViolations.push_back("DetachCurrentThread on a thread that is not attached");
        }
        // Noted only; the flag stays set, and as there is one for the whole fake, later calls on
        // other threads are reported too.
        if (f.mPending) f.mViolations.push_back("thread detached with an exception pending");
        // A real VM frees the thread's local references here; the fake keeps
        // them counted, so a reference the library forgot shows up.
        return JNI_OK;
    }

    // ---- classes, methods, natives ----
    static jclass FindClass(JNIEnv*, const char* name) {
        auto hold = enter("FindClass");
        FakeJvm& f = jvm();
        // Fails as a real VM does, with a null result and an exception pending that the library
        // has to clear.
        if (f.missingClasses.count(name)) {
            raise();
            return nullptr;
        }
        // A fresh local reference at each lookup, so finding the same class twice leaves two
        // references to delete.
        jobject c = make(Ref::Class);
        asRef(c)->text = name;
        return static_cast<jclass>(c);
    }
    static jmethodID GetMethodID(JNIEnv*, jclass clazz, const char* name, const char* sig) {
        auto hold = enter("GetMethodID");
        ref(clazz, "GetMethodID");
        FakeJvm& f = jvm();
        // Recorded before the checks, so a failed lookup shows up too, as the name, a space and
        // the signature.
        f.mLookups.push_back(std::string(name) + " " + sig);
        // A name listed in signatures is found with that one signature; a name not listed is found
        // with any. With "(I)V" listed for a method, asking for it with "(J)V" fails.
        auto only = f.signatures.find(name);
        if (f.missingMethods.count(name) || (only != f.signatures.end() && only->second != sig)) {
            raise();
            return nullptr;
        }
        // Each lookup makes a new Method, even for a name seen before, and the destructor frees
        // it; an id the library has cached stays valid until then.
        f.mMethods.push_back(new Method{name, sig});
        return reinterpret_cast<jmethodID>(f.mMethods.back());
    }
    static jint RegisterNatives(JNIEnv*, jclass clazz, const JNINativeMethod* methods, jint n) {
        auto hold = enter("RegisterNatives");
        FakeJvm& f = jvm();
        f.mRegisteredOn = ref(clazz, "RegisterNatives")->text;
        // A new registration replaces the earlier one and does not add to it.
        f.mRegistered.clear();
        f.mRegisteredStrings.clear();
        // The names are copied because the caller's array need not outlive the call. All strings
        // must be in place before the next loop takes their c_str(): if the vector grew
        // afterwards, the strings would move and the pointers could dangle.
        f.mRegisteredStrings.reserve(2 * static_cast<std::size_t>(n));
        for (jint i = 0; i < n; ++i) {
            f.mRegisteredStrings.push_back(methods[i].name);
            f.mRegisteredStrings.push_back(methods[i].signature);
        }
        for (jint i = 0; i < n; ++i) {
            // Method i has its name at 2i and its signature at 2i + 1, so the third method, i = 2,
            // uses strings 4 and 5.
            f.mRegistered.push_back(JNINativeMethod{
                const_cast<char*>(f.mRegisteredStrings[2 * i].c_str()),
                const_cast<char*>(f.mRegisteredStrings[2 * i + 1].c_str()), methods[i].fnPtr});
        }
        // The table is recorded even when the test has the registration fail.
        if (f.registerResult < 0) raise();
        return f.registerResult;
    }

    // ---- static fields ----
    static jfieldID GetStaticFieldID(JNIEnv*, jclass clazz, const char* name, const char* sig) {
        auto hold = enter("GetStaticFieldID");
        ref(clazz, "GetStaticFieldID");
        FakeJvm& f = jvm();
        if (f.missingFields.count(name)) {
            raise();
            return nullptr;
        }
        // Fields live as long as the fake, like its method ids.
        f.mMethods.push_back(new Method{name, sig});
        return reinterpret_cast<jfieldID>(f.mMethods.back());
    }
    static void SetStaticIntField(JNIEnv*, jclass clazz, jfieldID id, jint value) {
        auto hold = enter("SetStaticIntField");
        ref(clazz, "SetStaticIntField");
        const Method* field = reinterpret_cast<const Method*>(id);
        // A field of another type is noted, and the value is stored all the same. Values are kept
        // by field name alone, without the class.
        if (field->signature != "I")
            jvm().mViolations.push_back("SetStaticIntField on " + field->name);
        jvm().mStaticInts[field->name] = value;
    }
    static void SetStaticObjectField(JNIEnv*, jclass clazz, jfieldID id, jobject value) {
        auto hold = enter("SetStaticObjectField");
        ref(clazz, "SetStaticObjectField");
        const Method* field = reinterpret_cast<const Method*>(id);
        Ref* r = ref(value, "SetStaticObjectField");
        // Keeps the text and not the reference, so the value can still be read after the library
        // has deleted its string.
        jvm().mStaticTexts[field->name] = r != nullptr ? r->text : "<null>";
    }

    // ---- exceptions ----
    static jboolean ExceptionCheck(JNIEnv*) {
        auto hold = enter("ExceptionCheck", true);
        return jvm().mPending ? JNI_TRUE : JNI_FALSE;
    }
    static jthrowable ExceptionOccurred(JNIEnv*) {
        auto hold = enter("ExceptionOccurred", true);
        // Each call makes a new local reference, which counts as live until the library deletes
        // it. The exception itself stays pending.
        return jvm().mPending ? static_cast<jthrowable>(make(Ref::Throwable)) : nullptr;
    }
    static void ExceptionClear(JNIEnv*) {
        auto hold = enter("ExceptionClear", true);
        FakeJvm& f = jvm();
        // A clear with nothing pending is allowed but not counted, so the count tells how many
        // exceptions were really dealt with.
        if (f.mPending) ++f.mCleared;
        f.mPending = false;
    }
    // Describing an exception also clears it in JNI, so this counts as a clear; nothing is
    // printed.
    static void ExceptionDescribe(JNIEnv* env) { ExceptionClear(env); }

    // ---- references ----
    static jobject NewGlobalRef(JNIEnv*, jobject o) {
        auto hold = enter("NewGlobalRef");
        Ref* r = ref(o, "NewGlobalRef");
        if (r == nullptr) return nullptr;
        jobject g = make(r->kind, true);
        // Carries the peer's number over, so a call through the global reference is recorded
        // against the same object as one through the local reference.
        asRef(g)->object = r->object;
        return g;
    }
    static jobject NewLocalRef(JNIEnv*, jobject o) {
        auto hold = enter("NewLocalRef");
        Ref* r = ref(o, "NewLocalRef");
        if (r == nullptr) return nullptr;
        jobject l = make(r->kind);
        asRef(l)->object = r->object;
        return l;
    }
    static void DeleteGlobalRef(JNIEnv*, jobject o) {
        // Allowed with an exception pending, as JNI lets cleanup run then. Deleting twice is
        // caught by ref(), which finds the flag already set.
        auto hold = enter("DeleteGlobalRef", true);
        Ref* r = ref(o, "DeleteGlobalRef");
        if (r == nullptr) return;
        // The wrong kind of delete is noted, and the reference still counts as deleted, so the
        // same mistake does not show up again as a leak.
        if (!r->global) jvm().mViolations.push_back("DeleteGlobalRef on a local reference");
        r->deleted = true;
        ++jvm().mGlobalDeleted;
    }
    static void DeleteLocalRef(JNIEnv*, jobject o) {
        auto hold = enter("DeleteLocalRef", true);
        Ref* r = ref(o, "DeleteLocalRef");
        if (r == nullptr) return;
        if (r->global) jvm().mViolations.push_back("DeleteLocalRef on a global reference");
        r->deleted = true;
    }

    // ---- method calls ----
    // Records the call, decodes its arguments and says whether it throws.
    static Call* record(jobject obj, jmethodID id, va_list args, const char* fn) {
        // This lock ends with record(), but the pointer it returns leads into mCalls and holds
        // only until the next call is added. The callers therefore keep the lock themselves until
        // they have finished with it.
        auto hold = enter(fn);
        FakeJvm& f = jvm();
        Ref* target = ref(obj, fn);
        const Method* m = reinterpret_cast<const Method*>(id);
        // Object number 0 stands for a null target, and for a reference that did not come from a
        // peer.
        Call call{m->name, m->signature, target != nullptr ? target->object : 0, {}, {}};
        for (char kind : argumentKinds(m->signature)) {
            // A jboolean passed through variable arguments is promoted to int, so Z has to be read
            // as a jint as well; true is recorded as "1".
            if (kind == 'I' || kind == 'Z') {
                call.args.push_back(std::to_string(va_arg(args, jint)));
            } else {
                Ref* r = ref(va_arg(args, jobject), fn);
                if (r == nullptr) {
                    call.args.push_back("null");
                } else if (kind == 'S') {
                    call.args.push_back("\"" + r->text + "\"");
                } else {
                    // An array of 16 bytes is recorded as "[16]", with its contents in call.bytes.
                    // They are copied before the fill below, so the record shows what the library
                    // passed in, not what it got back.
                    call.args.push_back("[" + std::to_string(r->bytes.size()) + "]");
                    call.bytes = r->bytes;
                    if (call.method == "readFileDataFromPhone") {
                        // Fills as much as fits: an array of 4 bytes takes the first 4 of a longer
                        // readFill, and a longer array keeps its remaining bytes as they were.
                        copyBytes(r->bytes.data(), f.readFill.data(),
                                  std::min(r->bytes.size(), f.readFill.size()));
                    }
                }
            }
        }
        f.mCalls.push_back(call);
        // The call is already recorded when it throws. The null result tells the callers to return
        // zero or null, with the exception left pending.
        if (f.throwing.count(call.method)) {
            raise();
            return nullptr;
        }
        return &f.mCalls.back();
    }
    static jint CallIntMethodV(JNIEnv*, jobject obj, jmethodID id, va_list args) {
        FakeJvm& f = jvm();
        std::lock_guard<std::recursive_mutex> hold(f.mLock);
        Call* c = record(obj, id, args, "CallIntMethod");
        if (c == nullptr) return 0;
        // A result set by the test comes first. Without one, a file read answers with the length
        // of readFill, and any other method with 0.
        auto it = f.intResults.find(c->method);
        if (it != f.intResults.end()) return it->second;
        if (c->method == "readFileDataFromPhone") return static_cast<jint>(f.readFill.size());
        return 0;
    }
    static jfloat CallFloatMethodV(JNIEnv*, jobject obj, jmethodID id, va_list args) {
        FakeJvm& f = jvm();
        std::lock_guard<std::recursive_mutex> hold(f.mLock);
        Call* c = record(obj, id, args, "CallFloatMethod");
        // Float results are set as integers in the same map, so 36 comes back as 36.0f; a method
        // without an entry gives 0.
        return c == nullptr ? 0.0f : static_cast<jfloat>(f.intResults[c->method]);
    }
    static void CallVoidMethodV(JNIEnv*, jobject obj, jmethodID id, va_list args) {
        FakeJvm& f = jvm();
        std::lock_guard<std::recursive_mutex> hold(f.mLock);
        record(obj, id, args, "CallVoidMethod");
    }
    static jobject CallObjectMethodV(JNIEnv*, jobject obj, jmethodID id, va_list args) {
        FakeJvm& f = jvm();
        std::lock_guard<std::recursive_mutex> hold(f.mLock);
        Call* c = record(obj, id, args, "CallObjectMethod");
        if (c == nullptr) return nullptr;
        // The signature decides here, not the name: a method without arguments that returns an int
        // array gets keyResult. Others are answered as strings by name. A result that is not set
        // gives null without an exception.
        if (c->signature == "()[I") {
            if (!f.keyResult) return nullptr;
            jobject a = make(Ref::IntArray);
            asRef(a)->ints = *f.keyResult;
            return a;
        }
        auto it = f.textResults.find(c->method);
        if (it == f.textResults.end() || !it->second) return nullptr;
        jobject s = make(Ref::String);
        asRef(s)->text = *it->second;
        return s;
    }

    // ---- strings and arrays ----
    static jstring NewStringUTF(JNIEnv*, const char* text) {
        auto hold = enter("NewStringUTF");
        if (text == nullptr) jvm().mViolations.push_back("NewStringUTF with a null text");
        // Fails as if memory had run out: null, with an exception pending.
        if (jvm().failNewStringUTF) {
            raise();
            return nullptr;
        }
        jobject s = make(Ref::String);
        // A null text is noted above and then taken as empty, because a std::string can't be made
        // from a null pointer.
        asRef(s)->text = text != nullptr ? text : "";
        return static_cast<jstring>(s);
    }
    static const char* GetStringUTFChars(JNIEnv*, jstring s, jboolean* isCopy) {
        auto hold = enter("GetStringUTFChars");
        if (isCopy != nullptr) *isCopy = JNI_TRUE;
        Ref* r = ref(s, "GetStringUTFChars");
        // A separate heap copy for each call, with room for the terminating zero.
        // ReleaseStringUTFChars frees it, so one never released can be seen by a leak checker.
        char* copy = new char[r->text.size() + 1];
        copyBytes(copy, r->text.c_str(), r->text.size() + 1);
        return copy;
    }
    static void ReleaseStringUTFChars(JNIEnv*, jstring, const char* chars) {
        auto hold = enter("ReleaseStringUTFChars", true);
        delete[] chars;
    }
    static jbyteArray NewByteArray(JNIEnv*, jsize n) {
        auto hold = enter("NewByteArray");
        if (n < 0) jvm().mViolations.push_back("NewByteArray with a negative length");
        // A negative length must stop here: cast to size_t below, it would ask for an enormous
        // array.
        if (jvm().failNewByteArray || n < 0) {
            raise();
            return nullptr;
        }
        jobject a = make(Ref::ByteArray);
        asRef(a)->bytes.assign(static_cast<std::size_t>(n), 0);
        return static_cast<jbyteArray>(a);
    }
    static void SetByteArrayRegion(JNIEnv*, jbyteArray a, jsize start, jsize n, const jbyte* buf) {
        auto hold = enter("SetByteArrayRegion");
        Ref* r = ref(a, "SetByteArrayRegion");
        // For an array of 10 bytes, start 8 with n 2 just fits and n 3 raises. The sum is made as
        // size_t so that it does not overflow a jsize.
        if (start < 0 || n < 0 || static_cast<std::size_t>(start) + n > r->bytes.size()) {
            raise();
            return;
        }
        copyBytes(r->bytes.data() + start, buf, static_cast<std::size_t>(n));
    }
    static jbyte* GetByteArrayElements(JNIEnv*, jbyteArray a, jboolean* isCopy) {
        auto hold = enter("GetByteArrayElements");
        if (isCopy != nullptr) *isCopy = JNI_TRUE;
        // Fails with null alone and raises nothing, so the library has to check the pointer
        // itself.
        if (jvm().failGetByteArrayElements) return nullptr;
        Ref* r = ref(a, "GetByteArrayElements");
        // A copy, not the array's own storage, so what the library writes reaches the array only
        // on release.
        jbyte* copy = new jbyte[r->bytes.size() + 1];
        copyBytes(copy, r->bytes.data(), r->bytes.size());
        return copy;
    }
    static void ReleaseByteArrayElements(JNIEnv*, jbyteArray a, jbyte* elems, jint mode) {
        auto hold = enter("ReleaseByteArrayElements", true);
        Ref* r = ref(a, "ReleaseByteArrayElements");
        // JNI_ABORT drops the changes; other modes copy them back. The length comes from the
        // array, so elems must be the buffer obtained for this same array.
        if (mode != JNI_ABORT) copyBytes(r->bytes.data(), elems, r->bytes.size());
        delete[] elems;
    }
    static jsize GetArrayLength(JNIEnv*, jarray a) {
        auto hold = enter("GetArrayLength");
        Ref* r = ref(a, "GetArrayLength");
        // Int arrays keep their contents in ints and byte arrays in bytes, so the kind picks which
        // size is the length.
        return static_cast<jsize>(r->kind == Ref::IntArray ? r->ints.size() : r->bytes.size());
    }
    static void GetIntArrayRegion(JNIEnv*, jintArray a, jsize start, jsize n, jint* buf) {
        auto hold = enter("GetIntArrayRegion");
        Ref* r = ref(a, "GetIntArrayRegion");
        // The range rule is that of SetByteArrayRegion, but here a bad range is noted as a
        // violation as well as raised.
        if (start < 0 || n < 0 || static_cast<std::size_t>(start) + n > r->ints.size()) {
            jvm().mViolations.push_back("GetIntArrayRegion past the end of the array");
            raise();
            return;
        }
        // copyBytes counts bytes, so the element count is scaled: 3 ints are 12 bytes.
        copyBytes(buf, r->ints.data() + start, sizeof(jint) * static_cast<std::size_t>(n));
    }
};

FakeJvm::FakeJvm() {
    gActive = this;
    void (*trap)() = unexpectedCall;
    // Treats a JNI table as the plain row of pointers it is and points every slot at the trap. It
    // must run before the assignments below, or it would wipe them out.
    auto fill = [trap](void* table, std::size_t size) {
        void** slots = static_cast<void**>(table);
        for (std::size_t i = 0; i < size / sizeof(void*); ++i) {
            slots[i] = reinterpret_cast<void*>(trap);
        }
    };
    fill(&mInvoke, sizeof mInvoke);
    fill(&mNative, sizeof mNative);

    mInvoke.GetEnv = Impl::GetEnv;
    mInvoke.AttachCurrentThread = Impl::AttachCurrentThread;
    mInvoke.DetachCurrentThread = Impl::DetachCurrentThread;

    mNative.FindClass = Impl::FindClass;
    mNative.GetMethodID = Impl::GetMethodID;
    mNative.RegisterNatives = Impl::RegisterNatives;
    mNative.ExceptionCheck = Impl::ExceptionCheck;
    mNative.ExceptionOccurred = Impl::ExceptionOccurred;
    mNative.ExceptionClear = Impl::ExceptionClear;
    mNative.ExceptionDescribe = Impl::ExceptionDescribe;
    mNative.NewGlobalRef = Impl::NewGlobalRef;
    mNative.NewLocalRef = Impl::NewLocalRef;
    mNative.DeleteGlobalRef = Impl::DeleteGlobalRef;
    mNative.DeleteLocalRef = Impl::DeleteLocalRef;
    // The C++ wrappers for calls with variable arguments, such as CallIntMethod, go through the V
    // entries, so these four serve those calls.
    mNative.CallIntMethodV = Impl::CallIntMethodV;
    mNative.CallFloatMethodV = Impl::CallFloatMethodV;
    mNative.CallVoidMethodV = Impl::CallVoidMethodV;
    mNative.CallObjectMethodV = Impl::CallObjectMethodV;
    mNative.NewStringUTF = Impl::NewStringUTF;
    mNative.GetStringUTFChars = Impl::GetStringUTFChars;
    mNative.ReleaseStringUTFChars = Impl::ReleaseStringUTFChars;
    mNative.NewByteArray = Impl::NewByteArray;
    mNative.SetByteArrayRegion = Impl::SetByteArrayRegion;
    mNative.GetByteArrayElements = Impl::GetByteArrayElements;
    mNative.ReleaseByteArrayElements = Impl::ReleaseByteArrayElements;
    mNative.GetArrayLength = Impl::GetArrayLength;
    mNative.GetIntArrayRegion = Impl::GetIntArrayRegion;
    mNative.GetStaticFieldID = Impl::GetStaticFieldID;
    mNative.SetStaticIntField = Impl::SetStaticIntField;
    mNative.SetStaticObjectField = Impl::SetStaticObjectField;

    // The library gets pointers to mVm and mEnv, and the C++ wrappers of JNI find the tables
    // through these members.
    mVm.functions = &mInvoke;
    mEnv.functions = &mNative;
}

FakeJvm::~FakeJvm() {
    // Every handle and id given out becomes invalid here, so the library must be done with the
    // fake by now.
    for (Ref* r : mRefs) delete r;
    for (Method* m : mMethods) delete m;
    // Leaves the pointer alone when a newer fake has taken it over.
    if (gActive == this) gActive = nullptr;
}

jobject FakeJvm::newPeer() {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    // Makes the reference directly, without enter(), so a test can create a peer on a thread that
    // is not attached. The number taken from mNextObject tells one peer from another in the
    // recorded calls.
    jobject o = Impl::make(Ref::Object);
    asRef(o)->object = mNextObject++;
    return o;
}

void FakeJvm::attachThisThread() {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    // Skips the JNI entry point, so this does not add to attachCalls(), which counts what the
    // library does.
    mAttached.insert(threadId());
}

void FakeJvm::detachThisThread() {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    // Unlike DetachCurrentThread, this neither counts nor complains when the thread was not
    // attached.
    mAttached.erase(threadId());
}

std::vector<std::string> FakeJvm::lookups() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mLookups;
}

std::vector<Call> FakeJvm::calls() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mCalls;
}

std::vector<std::string> FakeJvm::callNames() const {
    std::vector<std::string> names;
    // calls() returns a copy made under the lock, so the loop can run without holding it.
    for (const Call& c : calls()) names.push_back(c.method);
    return names;
}

std::vector<JNINativeMethod> FakeJvm::registered() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    // The name and signature pointers in the copies lead into strings the fake keeps; they hold
    // until the next RegisterNatives or the end of the fake.
    return mRegistered;
}

std::string FakeJvm::registeredOn() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mRegisteredOn;
}

std::map<std::string, jint> FakeJvm::staticInts() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mStaticInts;
}

std::map<std::string, std::string> FakeJvm::staticTexts() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mStaticTexts;
}

std::string FakeJvm::textOf(jobject s) const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    // Null reads as "<null>", as in staticTexts(). Nothing is checked or recorded, so a test may
    // look at a deleted string too.
    return s == nullptr ? "<null>" : asRef(s)->text;
}

int FakeJvm::getEnvCalls() const {
    return mGetEnv;
}
int FakeJvm::attachCalls() const {
    return mAttach;
}
int FakeJvm::detachCalls() const {
    return mDetach;
}
int FakeJvm::deletedGlobalRefs() const {
    return mGlobalDeleted;
}
int FakeJvm::exceptionsCleared() const {
    return mCleared;
}
bool FakeJvm::exceptionPending() const {
    return mPending;
}

int FakeJvm::liveLocalRefs() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    int n = 0;
    // References made by newPeer() are local and count here as well; a test that looks for leaks
    // should compare with the number before.
    for (const Ref* r : mRefs) n += (!r->global && !r->deleted) ? 1 : 0;
    return n;
}

int FakeJvm::liveGlobalRefs() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    int n = 0;
    for (const Ref* r : mRefs) n += (r->global && !r->deleted) ? 1 : 0;
    return n;
}

std::vector<std::string> FakeJvm::violations() const {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    return mViolations;
}

void FakeJvm::clearRecords() {
    std::lock_guard<std::recursive_mutex> hold(mLock);
    // Clears the records and counters alone. References, attached threads, a pending exception,
    // registered natives and static field values stay, so a test can set the library up first and
    // then look at one step by itself.
    mLookups.clear();
    mCalls.clear();
    mViolations.clear();
    mGetEnv = mAttach = mDetach = mGlobalDeleted = mCleared = 0;
}

}  // namespace fakejni
