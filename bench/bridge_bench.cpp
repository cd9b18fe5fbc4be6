// The bridge's cost on the diag thread: one int operation from a native thread
// that is not attached, against the same Java call made by hand (GetEnv,
// AttachCurrentThread, CallIntMethod, DetachCurrentThread). No -Xcheck:jni here.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "jni/kolvane.h"
#include "tests/support/log_capture.h"

namespace {

JavaVM* gVm = nullptr;
jobject gPeer = nullptr;
jmethodID gMethod = nullptr;  // SystemManager.GetMaxVolume, the method both paths call

bool failed(JNIEnv* env, const char* what) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();
    std::fprintf(stderr, "bench: %s failed\n", what);
    return true;
}

bool startVm() {
    std::string classPath = std::string("-Djava.class.path=") + KOLVANE_JAVA_CLASSPATH;
    JavaVMOption options[] = {{const_cast<char*>(classPath.c_str()), nullptr}};
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 1;
    args.options = options;
    void* raw = nullptr;
    if (JNI_CreateJavaVM(&gVm, &raw, &args) != JNI_OK) return false;
    JNIEnv* env = static_cast<JNIEnv*>(raw);

    jclass natives = env->FindClass("com/qelvor/kolvane2/TestNativeInterface");
    if (failed(env, "FindClass TestNativeInterface")) return false;
    jmethodID load = env->GetStaticMethodID(natives, "load", "(Ljava/lang/String;)V");
    if (failed(env, "GetStaticMethodID load")) return false;
    jstring path = env->NewStringUTF(KOLVANE_LIBRARY_PATH);
    if (failed(env, "NewStringUTF")) return false;
    env->CallStaticVoidMethod(natives, load, path);
    if (failed(env, "System.load")) return false;

    jclass peerClass = env->FindClass("com/qelvor/kolvane2/SystemManager");
    if (failed(env, "FindClass SystemManager")) return false;
    jobject peer = env->NewObject(peerClass, env->GetMethodID(peerClass, "<init>", "()V"));
    if (failed(env, "new SystemManager")) return false;
    env->CallVoidMethod(peer, env->GetMethodID(peerClass, "setRecording", "(Z)V"), JNI_FALSE);
    if (failed(env, "setRecording")) return false;
    gMethod = env->GetMethodID(peerClass, "GetMaxVolume", "()I");
    if (failed(env, "GetMethodID GetMaxVolume")) return false;
    gPeer = env->NewGlobalRef(peer);
    Kolvane::gSystemManager.setJavaObject(peer);
    return true;
}

void BM_Floor(benchmark::State& state) {
    for (auto _ : state) {
        JNIEnv* env = nullptr;
        if (gVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_EDETACHED) {
            gVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
        }
        benchmark::DoNotOptimize(env->CallIntMethod(gPeer, gMethod));
        env->ExceptionCheck();
        gVm->DetachCurrentThread();
    }
}

void BM_Bridge(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Kolvane::gSystemManager.GetMaxVolume());
}

// Keeps each run's time per iteration, by benchmark name.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration)
                times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, std::vector<double>> times;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::installDroppingLogger();
    if (!startVm()) return 1;

    // Floor and bridge take turns, so a drift of the machine's speed hits both.
    constexpr int kRounds = 5;
    for (int i = 0; i < kRounds; ++i) {
        benchmark::RegisterBenchmark("floor_attach_call_detach", BM_Floor)
            ->MinTime(0.3)
            ->UseRealTime();
        benchmark::RegisterBenchmark("bridge_GetMaxVolume", BM_Bridge)->MinTime(0.3)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);

    RatioReporter reporter;
    // The diag service's thread is a native thread that is not attached: run there.
    std::thread unattached([&] { benchmark::RunSpecifiedBenchmarks(&reporter); });
    unattached.join();

    const double floor = median(reporter.times["floor_attach_call_detach"]);
    const double bridge = median(reporter.times["bridge_GetMaxVolume"]);
    if (floor <= 0 || bridge <= 0) return 1;
    std::printf("\nbridge int operation from an unattached thread: %.2f us (floor %.2f us)\n",
                bridge / 1000.0, floor / 1000.0);
    std::printf("ratio bridge/floor = %.3f (target <= 1.10)\n", bridge / floor);
    benchmark::Shutdown();
    return 0;
}
