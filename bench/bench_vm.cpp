/*
 * Starts one Java VM for the process and makes the plain JNI calls that serve as floors in the
 * benchmarks. startVm has to succeed first, since it fills the Vm that attachCallDetach and
 * fileCall work on. Those two attach the calling thread when it is detached and detach it before
 * they return, so each call on a native thread pays for a full attach and detach.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "jni/kolvane.h"
#include "protocol/files.h"

namespace bench {

namespace {

// Few JNI functions may be called with an exception pending, so startVm asks this after each step.
// ExceptionDescribe prints the Java stack trace and clears the exception.
bool failed(JNIEnv* env, const char* what) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();
    std::fprintf(stderr, "bench: %s failed\n", what);
    return true;
}

}  // namespace

const Vm* startVm() {
    static Vm vm;
    static bool started = false;
    // The VM is started once at most. Later calls repeat the first outcome, and vm.vm is the
    // success flag: it stays null if any step below returned early.
    if (started) return vm.vm != nullptr ? &vm : nullptr;
    started = true;

    std::string classPath = std::string("-Djava.class.path=") + KOLVANE_JAVA_CLASSPATH;
    JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    void* raw = nullptr;
    JavaVM* created = nullptr;
    if (JNI_CreateJavaVM(&created, &raw, &args) != JNI_OK) return nullptr;
    JNIEnv* env = static_cast<JNIEnv*>(raw);

    // The library is loaded by a Java class rather than from here, because System.load ties it to
    // the caller's class loader, which is where the VM looks for native methods.
    jclass natives = env->FindClass("com/qelvor/kolvane2/TestNativeInterface");
    if (failed(env, "FindClass TestNativeInterface")) return nullptr;
    jmethodID load = env->GetStaticMethodID(natives, "load", "(Ljava/lang/String;)V");
    if (failed(env, "GetStaticMethodID load")) return nullptr;
    jstring path = env->NewStringUTF(KOLVANE_LIBRARY_PATH);
    if (failed(env, "NewStringUTF")) return nullptr;
    env->CallStaticVoidMethod(natives, load, path);
    if (failed(env, "System.load")) return nullptr;

    jclass peerClass = env->FindClass("com/qelvor/kolvane2/SystemManager");
    if (failed(env, "FindClass SystemManager")) return nullptr;
    jmethodID init = env->GetMethodID(peerClass, "<init>", "()V");
    if (failed(env, "GetMethodID <init>")) return nullptr;
    jobject peer = env->NewObject(peerClass, init);
    if (failed(env, "new SystemManager")) return nullptr;
    jmethodID recording = env->GetMethodID(peerClass, "setRecording", "(Z)V");
    if (failed(env, "GetMethodID setRecording")) return nullptr;
    env->CallVoidMethod(peer, recording, JNI_FALSE);
    if (failed(env, "setRecording")) return nullptr;
    vm.method = env->GetMethodID(peerClass, "GetMaxVolume", "()I");
    if (failed(env, "GetMethodID GetMaxVolume")) return nullptr;
    // A local reference is good only on the thread that got it, and the benchmarks call from other
    // threads, so the peer is kept as a global one.
    vm.peer = env->NewGlobalRef(peer);
    vm.vm = created;
    Kolvane::gSystemManager.setJavaObject(peer);
    return &vm;
}

void fileCall(const Vm& vm, FileCall call) {
    // Wraps one Java call in its own attach and detach. An operation made of two Java calls runs
    // it twice and pays for both.
    auto once = [&](auto&& body) {
        JNIEnv* env = nullptr;
        if (vm.vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_EDETACHED) {
            vm.vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
        }
        jclass clazz = env->GetObjectClass(vm.peer);
        body(env, clazz);
        env->ExceptionCheck();
        env->DeleteLocalRef(clazz);
        vm.vm->DetachCurrentThread();
    };
    constexpr jint kChunk = static_cast<jint>(protocol::files::kChunkMax);
    // One buffer per thread, filled with 'k' at first. Read copies into it, so a later Write on
    // the same thread sends what was last read.
    static thread_local std::vector<jbyte> bytes(kChunk, 'k');
    switch (call) {
        case FileCall::OpenWrite:
        case FileCall::OpenRead:
            once([&](JNIEnv* env, jclass c) {
                jstring name = env->NewStringUTF("floor.bin");
                // The method is looked up by name on each call, here and in the other cases, so
                // the lookup is part of the time measured.
                env->CallIntMethod(vm.peer,
                                   env->GetMethodID(c, "openPhoneFile", "(ILjava/lang/String;)I"),
                                   call == FileCall::OpenWrite ? protocol::files::kOpenToWrite
                                                               : protocol::files::kOpenToRead,
                                   name);
                env->DeleteLocalRef(name);
            });
            break;
        case FileCall::Write:
            once([&](JNIEnv* env, jclass c) {
                jbyteArray a = env->NewByteArray(kChunk);
                env->SetByteArrayRegion(a, 0, kChunk, bytes.data());
                env->CallIntMethod(vm.peer, env->GetMethodID(c, "writeFileToPhone", "(II[B)I"), 1,
                                   kChunk, a);
                env->DeleteLocalRef(a);
            });
            break;
        case FileCall::Read: {
            jint more = 0;
            // hasMoreData's answer leaves the lambda through more, because the read that takes it
            // as its first argument runs under a second attach.
            once([&](JNIEnv* env, jclass c) {
                more = env->CallIntMethod(vm.peer, env->GetMethodID(c, "hasMoreData", "()I"));
            });
            once([&](JNIEnv* env, jclass c) {
                jbyteArray a = env->NewByteArray(kChunk);
                const jint n = env->CallIntMethod(
                    vm.peer, env->GetMethodID(c, "readFileDataFromPhone", "(I[B)I"), more, a);
                // The elements, then released with mode 0, as the phone's read must take them.
                if (jbyte* e = n > 0 ? env->GetByteArrayElements(a, nullptr) : nullptr) {
                    // n is capped at kChunk, the size of both the Java array and bytes. With n at
                    // 0 or below, the elements are never taken and nothing is copied.
                    std::memcpy(bytes.data(), e,
                                static_cast<std::size_t>(std::min<jint>(n, kChunk)));
                    // Mode 0 copies the elements back if the VM had handed out a copy, and frees
                    // them, although nothing here changed them.
                    env->ReleaseByteArrayElements(a, e, 0);
                }
                env->DeleteLocalRef(a);
            });
            break;
        }
        case FileCall::Close:
            once([&](JNIEnv* env, jclass c) {
                env->CallIntMethod(vm.peer, env->GetMethodID(c, "closeFileInPhone", "()I"));
            });
            break;
    }
}

// The peer and method ID come ready from startVm, so no lookup or new reference adds to the time.
// A thread that was already attached is detached as well, and any JNIEnv it held is then no longer
// valid.
int attachCallDetach(const Vm& vm) {
    JNIEnv* env = nullptr;
    if (vm.vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_EDETACHED) {
        vm.vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
    }
    const int result = env->CallIntMethod(vm.peer, vm.method);
    env->ExceptionCheck();
    vm.vm->DetachCurrentThread();
    return result;
}

}  // namespace bench
