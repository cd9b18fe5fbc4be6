// The bridge's cost on the diag thread: one int operation from a native thread
// that is not attached, against the same Java call made by hand.
#include <cstdio>
#include <thread>

#include "bench/bench_support.h"
#include "jni/kolvane.h"
#include "testkit/log_capture.h"

namespace {

const bench::Vm* gVm = nullptr;

void BM_Floor(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench::attachCallDetach(*gVm));
}

void BM_Bridge(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Kolvane::gSystemManager.GetMaxVolume());
}

}  // namespace

int main(int argc, char** argv) {
    testkit::installDroppingLogger();
    gVm = bench::startVm();
    if (gVm == nullptr) return 1;
    bench::interleave({{"floor_attach_call_detach", BM_Floor}, {"bridge_GetMaxVolume", BM_Bridge}},
                      9, 0.2);
    benchmark::Initialize(&argc, argv);

    bench::RatioReporter reporter;
    // The diag service's thread is a native thread that is not attached: run there.
    std::thread unattached([&] { benchmark::RunSpecifiedBenchmarks(&reporter); });
    unattached.join();

    const double floor = reporter.median("floor_attach_call_detach");
    const double bridge = reporter.median("bridge_GetMaxVolume");
    if (floor <= 0 || bridge <= 0) return 1;
    std::printf("\nbridge int operation from an unattached thread: %.2f us (floor %.2f us)\n",
                bridge, floor);
    bench::printRatio("ratio bridge/floor",
                      reporter.pairedRatio("bridge_GetMaxVolume", "floor_attach_call_detach"),
                      "<= 1.10");
    benchmark::Shutdown();
    return 0;
}
