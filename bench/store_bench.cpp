// What keeping results costs a run: factory.seq on the simulated phone with
// every step recorded in an SQLite store, against the same run with no store,
// in interleaved rounds. Target: at most 5% more.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_support.h"
#include "bench/phone_process.h"
#include "station/plan/sequence.h"
#include "station/run/sequence_run.h"
#include "station/store/store.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

testkit::TempDir* gDir = nullptr;
station::Sequence gSequence;
int gPort = 0;
std::unique_ptr<station::Recorder> gRecorder;

station::Address phone() {
    station::Address a;
    a.port = gPort;
    return a;
}

void runOnce(benchmark::State& state, bool record) {
    station::Link link(phone(), 5000, 1);
    int round = 0;
    for (auto _ : state) {
        const std::string folder = gDir->path() + "/out-" + std::to_string(round++ % 4);
        station::RunRecord run;
        int seq = 0;
        station::StepListener onStep;
        if (record) {
            run.id = station::newRunId();
            run.station = "bench";
            run.phone = link.address().text();
            run.folder = folder;
            run.sequence = "factory.seq";
            run.startedMs = 0;
            gRecorder->startRun(run);
            onStep = [&](const station::StepReport& s) {
                gRecorder->addStep(run.id, station::StepRecord{seq++, s});
            };
        }
        const station::PhoneReport r =
            station::runSequence(link, gSequence, folder, {}, onStep);
        if (record) gRecorder->endRun(run.id, 1, station::outcomeOf(r.exit));
        if (r.exit != station::kPassed) {
            state.SkipWithError("the factory sequence failed");
            break;
        }
    }
}

void BM_NoStore(benchmark::State& state) {
    runOnce(state, false);
}
void BM_Sqlite(benchmark::State& state) {
    runOnce(state, true);
}

}  // namespace

int main(int argc, char** argv) {
    testkit::TempDir dir("kolvane-store-bench");
    gDir = &dir;
    const pid_t phonePid = bench::spawnPhone(dir.path() + "/phone");
    gPort = phonePid > 0 ? bench::phonePort(dir.path() + "/phone") : 0;
    if (gPort == 0) {
        std::fprintf(stderr, "bench: the simulated phone did not start\n");
        return 1;
    }
    fs::copy_file(KOLVANE_FACTORY_SEQ, dir.path() + "/factory.seq");
    {
        std::ofstream payload(dir.path() + "/payload.bin", std::ios::binary);
        for (int i = 0; i < (1 << 20); ++i) payload.put(static_cast<char>(i * 7 + i / 999));
    }
    if (const base::Status loaded = station::loadSequence(dir.path() + "/factory.seq", gSequence);
        !loaded) {
        std::fprintf(stderr, "bench: %s\n", loaded.message().c_str());
        return 1;
    }
    gRecorder = std::make_unique<station::Recorder>(dir.path() + "/results.db",
                                                    dir.path() + "/spool.jsonl");
    if (!gRecorder->reachable()) {
        std::fprintf(stderr, "bench: %s\n", gRecorder->why().c_str());
        return 1;
    }
    bench::interleave({{"factory_seq_no_store", BM_NoStore}, {"factory_seq_sqlite", BM_Sqlite}}, 9,
                      0.5, benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    kill(phonePid, SIGTERM);
    waitpid(phonePid, nullptr, 0);
    const double plain = reporter.median("factory_seq_no_store");
    const double stored = reporter.median("factory_seq_sqlite");
    if (plain <= 0 || stored <= 0) {
        std::fprintf(stderr, "bench: a benchmark failed\n");
        return 1;
    }
    std::printf("\nfactory.seq: %.1f ms without a store, %.1f ms recording into SQLite\n", plain,
                stored);
    bench::printRatio("recorded run / run without a store",
                      reporter.pairedRatio("factory_seq_sqlite", "factory_seq_no_store"),
                      "<= 1.05");
    benchmark::Shutdown();
    return 0;
}
