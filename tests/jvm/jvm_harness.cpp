#include "tests/jvm/jvm_harness.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

namespace jvmtest {

namespace {

JavaVM* gVm = nullptr;
// Null until VmEnvironment::SetUp has created the VM. A JNIEnv is valid only on its own thread, so
// other threads must not use this one.
JNIEnv* gEnv = nullptr;
std::vector<std::string> gLoadLines;
// The VM may print from several of its threads, so gOutput is touched only with this held.
std::mutex gOutputLock;
std::string gOutput;

// The VM's vfprintf hook: format is the VM's own, so it is checked as one.
__attribute__((format(printf, 2, 0))) jint JNICALL captureOutput(FILE* stream, const char* format,
                                                                 va_list args) {
    char text[4096];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    {
        std::lock_guard<std::mutex> hold(gOutputLock);
        gOutput += text;
    }
    // Still shown, so a failing run says what the VM said.
    std::fputs(text, stream);
    return n;
}

// GoogleTest calls SetUp once, before the first test runs, so tests and fixtures can rely on the
// VM being there.
class VmEnvironment : public ::testing::Environment {
  public:
    VmEnvironment(bool checkJni, std::vector<std::string> extra)
        : mCheckJni(checkJni), mExtra(std::move(extra)) {}

    void SetUp() override {
        // The options hold bare pointers into this string and into mExtra, so both must stay alive
        // and unchanged until JNI_CreateJavaVM returns.
        std::string classPath = std::string("-Djava.class.path=") + KOLVANE_JAVA_CLASSPATH;
        std::vector<JavaVMOption> options;
        options.push_back({const_cast<char*>(classPath.c_str()), nullptr});
        options.push_back({const_cast<char*>("vfprintf"), reinterpret_cast<void*>(captureOutput)});
        options.push_back({const_cast<char*>("-Xss2m"), nullptr});
        if (mCheckJni) options.push_back({const_cast<char*>("-Xcheck:jni"), nullptr});
        for (std::string& o : mExtra) options.push_back({o.data(), nullptr});

        JavaVMInitArgs args{};
        args.version = JNI_VERSION_1_8;
        args.nOptions = static_cast<jint>(options.size());
        args.options = options.data();
        // A mistyped or unsupported option makes the creation fail here instead of being dropped
        // silently.
        args.ignoreUnrecognized = JNI_FALSE;
        void* env = nullptr;
        ASSERT_EQ(JNI_CreateJavaVM(&gVm, &env, &args), JNI_OK);
        gEnv = static_cast<JNIEnv*>(env);

        // Has to exist before the load call, or the lines logged during JNI_OnLoad would be
        // missed.
        testkit::LogCapture log;
        jclass natives = gEnv->FindClass("com/qelvor/kolvane2/TestNativeInterface");
        ASSERT_NE(natives, nullptr);
        jmethodID load = gEnv->GetStaticMethodID(natives, "load", "(Ljava/lang/String;)V");
        ASSERT_NE(load, nullptr);
        jstring path = gEnv->NewStringUTF(KOLVANE_LIBRARY_PATH);
        gEnv->CallStaticVoidMethod(natives, load, path);
        if (gEnv->ExceptionCheck()) {
            gEnv->ExceptionDescribe();
            FAIL() << "System.load of " << KOLVANE_LIBRARY_PATH << " threw";
        }
        gEnv->DeleteLocalRef(path);
        gEnv->DeleteLocalRef(natives);
        gLoadLines = log.texts();
    }

  private:
    bool mCheckJni;
    std::vector<std::string> mExtra;
};

}  // namespace

JavaVM* vm() {
    return gVm;
}
JNIEnv* mainEnv() {
    return gEnv;
}
const std::vector<std::string>& loadLines() {
    return gLoadLines;
}

// Returns a copy, since a reference would be read outside the lock while VM threads may still
// append.
std::string vmOutput() {
    std::lock_guard<std::mutex> hold(gOutputLock);
    return gOutput;
}

// Scans line by line from offset. With the output "ok\nWARNING: x" and offset 3 it returns
// "WARNING: x": a last line without a line end counts too. An offset past the end is clamped and
// finds nothing.
std::vector<std::string> complaints(std::size_t offset) {
    const std::string out = vmOutput();
    std::vector<std::string> found;
    std::size_t start = std::min(offset, out.size());
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        if (line.find("WARNING") != std::string::npos ||
            line.find("FATAL ERROR") != std::string::npos ||
            line.find("Exception in thread") != std::string::npos) {
            found.push_back(line);
        }
        start = end + 1;
    }
    return found;
}

// GoogleTest takes ownership of the environment object and deletes it, so nobody here may.
void registerEnvironment(bool checkJni, std::vector<std::string> extraOptions) {
    ::testing::AddGlobalTestEnvironment(new VmEnvironment(checkJni, std::move(extraOptions)));
}

// Because of the join, fn may refer to the caller's local variables. An exception leaving fn would
// end the process.
void onNativeThread(const std::function<void()>& fn) {
    std::thread t(fn);
    t.join();
}

namespace {

// The harness checks for exceptions after its own calls too, or CheckJNI complains of it.
void check(JNIEnv* env, const char* what) {
    if (env->ExceptionCheck()) {
        // Describing also clears the pending exception, so the JNI calls that follow are allowed
        // again. The failure is recorded without stopping the test.
        env->ExceptionDescribe();
        ADD_FAILURE() << what << " threw";
    }
}

// Returns a new local reference that the caller has to delete.
jclass peerClass(JNIEnv* env) {
    jclass clazz = env->FindClass("com/qelvor/kolvane2/SystemManager");
    check(env, "FindClass");
    return clazz;
}

// The ID outlives the class reference deleted here; it stays valid for as long as the class is
// loaded.
jmethodID method(JNIEnv* env, const char* name, const char* sig) {
    jclass clazz = peerClass(env);
    jmethodID m = env->GetMethodID(clazz, name, sig);
    check(env, name);
    env->DeleteLocalRef(clazz);
    return m;
}

jstring newString(const char* text) {
    jstring s = mainEnv()->NewStringUTF(text);
    check(mainEnv(), "NewStringUTF");
    return s;
}

// Consumes s: its local reference is deleted here, so callers must not use it again. A Java null
// comes back as "", the same as an empty string.
std::string toString(JNIEnv* env, jstring s) {
    if (s == nullptr) return "";
    const char* chars = env->GetStringUTFChars(s, nullptr);
    check(env, "GetStringUTFChars");
    std::string out(chars);
    env->ReleaseStringUTFChars(s, chars);
    env->DeleteLocalRef(s);
    return out;
}

}  // namespace

Peer::Peer() {
    JNIEnv* env = mainEnv();
    jmethodID init = method(env, "<init>", "()V");
    jclass clazz = peerClass(env);
    jobject local = env->NewObject(clazz, init);
    check(env, "new SystemManager");
    // A global reference is valid on any thread and until it is deleted, whereas the local one is
    // tied to this thread and its native frame.
    mObject = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    env->DeleteLocalRef(clazz);
}

Peer::~Peer() {
    mainEnv()->DeleteGlobalRef(mObject);
}

// Nothing checks the arguments after sig against it, so their number and types must match the
// descriptor: "(Ljava/lang/String;I)V" needs a jstring, then an int.
void Peer::callVoid(const char* name, const char* sig, ...) {
    JNIEnv* env = mainEnv();
    jmethodID m = method(env, name, sig);
    va_list args;
    va_start(args, sig);
    env->CallVoidMethodV(mObject, m, args);
    va_end(args);
    check(env, name);
}

void Peer::scriptInt(const char* method, int value) {
    jstring name = newString(method);
    callVoid("scriptInt", "(Ljava/lang/String;I)V", name, value);
    mainEnv()->DeleteLocalRef(name);
}

void Peer::scriptText(const char* method, const char* value) {
    JNIEnv* env = mainEnv();
    jstring name = newString(method);
    jstring text = value != nullptr ? newString(value) : nullptr;
    callVoid("scriptText", "(Ljava/lang/String;Ljava/lang/String;)V", name, text);
    env->DeleteLocalRef(name);
    if (text != nullptr) env->DeleteLocalRef(text);
}

// A null pointer passes a Java null, while an empty vector passes an array of length 0.
void Peer::scriptKeys(const std::vector<jint>* keys) {
    JNIEnv* env = mainEnv();
    jintArray array = nullptr;
    if (keys != nullptr) {
        array = env->NewIntArray(static_cast<jsize>(keys->size()));
        check(env, "NewIntArray");
        env->SetIntArrayRegion(array, 0, static_cast<jsize>(keys->size()), keys->data());
        check(env, "SetIntArrayRegion");
    }
    callVoid("scriptKeys", "([I)V", array);
    if (array != nullptr) env->DeleteLocalRef(array);
}

void Peer::scriptRead(const std::vector<unsigned char>& bytes) {
    JNIEnv* env = mainEnv();
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    check(env, "NewByteArray");
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte*>(bytes.data()));
    check(env, "SetByteArrayRegion");
    callVoid("scriptRead", "([B)V", array);
    env->DeleteLocalRef(array);
}

void Peer::scriptThrow(const char* method) {
    jstring name = newString(method);
    callVoid("scriptThrow", "(Ljava/lang/String;)V", name);
    mainEnv()->DeleteLocalRef(name);
}

void Peer::useFiles(const std::string& sandbox) {
    jstring dir = newString(sandbox.c_str());
    callVoid("useFiles", "(Ljava/lang/String;)V", dir);
    mainEnv()->DeleteLocalRef(dir);
}

void Peer::setRecording(bool on) {
    callVoid("setRecording", "(Z)V", static_cast<jboolean>(on));
}

std::string Peer::callText(const char* name) {
    JNIEnv* env = mainEnv();
    jmethodID m = method(env, name, "()Ljava/lang/String;");
    auto text = static_cast<jstring>(env->CallObjectMethod(mObject, m));
    check(env, name);
    return toString(env, text);
}

std::string Peer::takeCalls() {
    return callText("takeCalls");
}

std::string Peer::lastThread() {
    return callText("lastThread");
}

// Keeps local references, so the object must be used and destroyed on the main thread. If the
// class is not found, the failure is recorded and both members are null, which a fixture can
// assert on.
Natives::Natives() {
    JNIEnv* env = mainEnv();
    mClass = env->FindClass("com/qelvor/kolvane2/TestNativeInterface");
    check(env, "FindClass");
    if (mClass == nullptr) {
        mObject = nullptr;
        return;
    }
    mObject = env->NewObject(mClass, method("<init>", "()V"));
    check(env, "new TestNativeInterface");
}

Natives::~Natives() {
    mainEnv()->DeleteLocalRef(mObject);
    mainEnv()->DeleteLocalRef(mClass);
}

// A missing method records a failure but still returns null, so callers should assert on the
// result before calling through it.
jmethodID Natives::method(const char* name, const char* sig) const {
    jmethodID m = mainEnv()->GetMethodID(mClass, name, sig);
    check(mainEnv(), name);
    return m;
}

// Copies the Java array, so later changes to it do not show in the result. A null array and an
// empty one both give an empty vector.
std::vector<unsigned char> Peer::lastBytes() {
    JNIEnv* env = mainEnv();
    jmethodID m = method(env, "lastBytes", "()[B");
    auto array = static_cast<jbyteArray>(env->CallObjectMethod(mObject, m));
    check(env, "lastBytes");
    std::vector<unsigned char> out;
    if (array == nullptr) return out;
    out.resize(static_cast<std::size_t>(env->GetArrayLength(array)));
    check(env, "GetArrayLength");
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(out.size()),
                            reinterpret_cast<jbyte*>(out.data()));
    check(env, "GetByteArrayRegion");
    env->DeleteLocalRef(array);
    return out;
}

}  // namespace jvmtest
