// Diag automation's costs with a real VM:
// - one status command from a bare loopback client through the dispatcher
//   thread, against what a command cannot avoid: a loopback round trip of the
//   same sizes and one GetEnv, AttachCurrentThread, CallIntMethod,
//   DetachCurrentThread by hand;
// - a file pull over the loopback link against the same round trips of the same
//   sizes over loopback TCP plus the Java calls each of them makes;
// - the station's push and pull of 16 MiB over TCP, a pty and a link with
//   1 ms of latency each way, against the phone-bound floor: the same
//   requests handed to the phone's dispatcher all at once and run back to
//   back (the same handlers and Java calls, no link to wait for).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "bench/bench_support.h"
#include "bench/floor_server.h"
#include "diag/automation.h"
#include "jni/kolvane.h"
#include "link/hdlc.h"
#include "protocol/commands.h"
#include "sim/diag/diag_sim.h"
#include "station/run/commands.h"
#include "station/run/transfer.h"
#include "testkit/delay_proxy.h"
#include "testkit/diag_packet.h"
#include "testkit/link_client.h"
#include "testkit/log_capture.h"
#include "testkit/net.h"
#include "testkit/peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kFileSize = 1 << 20;
const bench::Vm* gVm = nullptr;
std::string gSandbox;

using testkit::request;
namespace cmd = protocol::commands;
namespace files = protocol::files;

const Bytes kOpenRequest =
    request(cmd::qvdiag_open_sdcard_file.code, {0, 'p', 'u', 'l', 'l', '.', 'b', 'i', 'n', 0});
const Bytes kReadRequest = request(cmd::qvdiag_read_sdcard_file.code);
const Bytes kCloseRequest = request(cmd::qvdiag_close_sdcard_file.code);

// One command through the dispatcher, from a bare loopback client: its floor
// is what a command cannot avoid, a loopback round trip of the same sizes and
// one attach, call and detach (BM_StationCommandFloor).
void BM_DiagCommand(benchmark::State& state) {
    const Bytes req = request(cmd::StartKeyTest.code);  // a status response, one Java call
    diagtest::LinkClient pc(diagsim_port());
    for (auto _ : state) {
        if (pc.roundTrip(req).size() != cmd::StartKeyTest.size) {
            state.SkipWithError("no response");
            break;
        }
    }
}

// One pull of the whole file as the station runs it; returns the bytes fetched.
std::size_t pull(testkit::Peer& pc, std::vector<std::size_t>* sizes) {
    std::size_t total = 0;
    auto trip = [&](const Bytes& req) {
        const Bytes rsp = pc.roundTrip(req);
        if (sizes != nullptr) sizes->push_back(hdlc::frame(req).size());
        if (sizes != nullptr) sizes->push_back(hdlc::frame(rsp).size());
        return rsp;
    };
    if (trip(kOpenRequest).at(4) != 0) return 0;
    for (;;) {
        const Bytes rsp = trip(kReadRequest);
        if (rsp.size() != cmd::qvdiag_read_sdcard_file.size || rsp[files::kStatusAt] != 0) return 0;
        total += base::le32(rsp.data() + files::kReadLengthAt);
        if (rsp[files::kReadMoreAt] == 0) break;
    }
    trip(kCloseRequest);
    return total;
}

void BM_Pull(benchmark::State& state) {
    testkit::Peer pc(diagsim_port());
    for (auto _ : state) {
        if (pull(pc, nullptr) != kFileSize) {
            state.SkipWithError("pull failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

std::vector<bench::Trip> gPullTrips;
bench::FloorServer* gFloor = nullptr;

// Passes over trips on a client descriptor of a floor, as often as the state asks.
void clientPasses(benchmark::State& state, int fd, const std::vector<bench::Trip>& trips,
                  int64_t bytes) {
    for (auto _ : state) {
        if (fd < 0 || !bench::FloorServer::clientPass(fd, trips)) {
            state.SkipWithError("floor server gone");
            break;
        }
    }
    if (fd >= 0) close(fd);
    if (bytes > 0) state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void floorPasses(benchmark::State& state, const std::vector<bench::Trip>& trips, int64_t bytes) {
    gFloor->setTrips(trips);
    clientPasses(state, bench::FloorServer::connectTo(gFloor->port()), trips, bytes);
}

void BM_PullFloor(benchmark::State& state) {
    floorPasses(state, gPullTrips, static_cast<int64_t>(kFileSize));
}

// ---- the station library against the phone ----

constexpr std::size_t kBigFile = 16u << 20;
std::vector<bench::Trip> gCommandTrips;
std::string gBigLocal;

// A transfer's requests laid end to end, for diagsim_request_batch.
struct Batch {
    Bytes bytes;
    std::vector<std::size_t> lengths;
    void add(const Bytes& r) {
        bytes.insert(bytes.end(), r.begin(), r.end());
        lengths.push_back(r.size());
    }
};
Batch gPushBatch;
Batch gPullBatch;

// The phone the station benchmarks talk to: over TCP first, then on a pty.
station::Address gPhone;
// Where the station connects instead, when not 0: a relay with latency.
int gRelayPort = 0;

station::Address phoneAddress() {
    if (gPhone.isSerial()) return gPhone;
    station::Address a;
    a.port = gRelayPort != 0 ? gRelayPort : diagsim_port();
    return a;
}

// The window the station's transfers use here (KOLVANE_BENCH_WINDOW to try others).
int benchWindow() {
    const char* w = std::getenv("KOLVANE_BENCH_WINDOW");
    return w != nullptr ? std::atoi(w) : station::kDefaultWindow;
}

bench::PtyFloor* gPtyFloor = nullptr;

// The floor on a pseudo-terminal pair: the same round trips and Java calls.
void ptyFloorPasses(benchmark::State& state, const std::vector<bench::Trip>& trips, int64_t bytes) {
    clientPasses(state, gPtyFloor->open(trips), trips, bytes);
    gPtyFloor->close();
}

// The phone's own work for a transfer: its requests run back to back on the
// dispatcher thread, through the same handlers and Java calls.
void phoneFloor(benchmark::State& state, const Batch& batch) {
    for (auto _ : state) {
        if (diagsim_request_batch(batch.bytes.data(), batch.lengths.data(), batch.lengths.size(),
                                  60000) <= 0) {
            state.SkipWithError("the phone did not run the batch");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void BM_PhonePushFloor(benchmark::State& state) {
    phoneFloor(state, gPushBatch);
}
void BM_PhonePullFloor(benchmark::State& state) {
    phoneFloor(state, gPullBatch);
}

void BM_StationCommand(benchmark::State& state) {
    station::Link link(phoneAddress(), 5000, 0);
    const station::Command* cmd = station::findCommand("StartKeyTest");
    for (auto _ : state) {
        if (station::runCommand(link, *cmd, {}).exit != station::kPassed) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_StationCommandFloor(benchmark::State& state) {
    floorPasses(state, gCommandTrips, 0);
}

void BM_StationPush(benchmark::State& state) {
    station::Link link(phoneAddress(), 5000, 0);
    for (auto _ : state) {
        station::TransferOptions options;
        options.window = benchWindow();
        if (station::push(link, gBigLocal, "big.bin", options).exit != station::kPassed) {
            state.SkipWithError("push failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void BM_StationPull(benchmark::State& state) {
    station::Link link(phoneAddress(), 5000, 0);
    const std::string local = gSandbox + "/big.back";
    for (auto _ : state) {
        // The last round's copy goes first, off the clock: the pull's rename
        // over it would free its 16 MiB, which costs the file system 10-15 ms
        // and is no part of the transfer.
        state.PauseTiming();
        unlink(local.c_str());
        state.ResumeTiming();
        station::TransferOptions options;
        options.window = benchWindow();
        if (station::pull(link, "big.bin", local, options).exit != station::kPassed) {
            state.SkipWithError("pull failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFile));
}

void BM_PtyCommandFloor(benchmark::State& state) {
    ptyFloorPasses(state, gCommandTrips, 0);
}

// The service again, now on a pseudo-terminal, as a phone's serial diag port.
bool moveToPty() {
    CloseAutomationDiag();
    const std::string portFile = gSandbox + "/pty";
    setenv("KOLVANE_DIAG_ADDR", "pty", 1);
    setenv("KOLVANE_DIAG_PORT_FILE", portFile.c_str(), 1);
    JNIEnv* env = nullptr;
    gVm->vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
    if (Kolvane::initMMIInterface(env, nullptr, gVm->peer) != 0) return false;
    std::string path;
    std::getline(std::ifstream(portFile), path);
    return !path.empty() && station::parseAddress("serial:" + path, gPhone);
}

// The floors' round trips, of the sizes the station's own requests and the
// phone's responses have on the wire.
bool setUpStation() {
    testkit::Peer pc(diagsim_port());
    auto wire = [](const Bytes& p) { return hdlc::frame(p).size(); };
    const Bytes status = pc.roundTrip(request(cmd::StartKeyTest.code));
    if (status.size() != cmd::StartKeyTest.size) return false;
    gCommandTrips = {{wire(request(cmd::StartKeyTest.code)), wire(status), 1}};

    // Content without the flag and escape bytes, so each chunk's size on the wire is known.
    std::vector<char> content(kBigFile);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 120);
    gBigLocal = gSandbox + "/big.local";
    std::ofstream(gBigLocal, std::ios::binary).write(content.data(), content.size());

    // The requests of a push and a pull of it, as the station sends them.
    const uint16_t open = cmd::qvdiag_open_sdcard_file.code;
    gPushBatch.add(request(open, {files::kOpenToWrite, 'b', 'i', 'g', '.', 'b', 'i', 'n', 0}));
    gPullBatch.add(request(open, {files::kOpenToRead, 'b', 'i', 'g', '.', 'b', 'i', 'n', 0}));
    constexpr std::size_t kChunk = files::kChunkMax;
    // The write request after its header: selector, length, chunk.
    constexpr std::size_t kWriteDataAt = files::kWriteDataAt - protocol::kHeaderBytes;
    for (std::size_t at = 0; at < kBigFile; at += kChunk) {
        const std::size_t n = std::min(kChunk, kBigFile - at);
        Bytes payload(kWriteDataAt, 0);
        payload[files::kWriteSelectorAt - protocol::kHeaderBytes] = files::kOpenToWrite;
        base::putLe32(payload.data() + files::kWriteLengthAt - protocol::kHeaderBytes,
                      static_cast<uint32_t>(n));
        payload.insert(payload.end(), content.begin() + static_cast<long>(at),
                       content.begin() + static_cast<long>(at + n));
        gPushBatch.add(request(cmd::qvdiag_write_sdcard_file.code, payload));
        gPullBatch.add(kReadRequest);
    }
    gPushBatch.add(kCloseRequest);
    gPullBatch.add(kCloseRequest);
    return true;
}

bool setUpPull() {
    char tmpl[] = "/tmp/kolvane-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    gSandbox = tmpl;
    std::vector<char> content(kFileSize);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
    std::ofstream(gSandbox + "/pull.bin", std::ios::binary).write(content.data(), content.size());

    JNIEnv* env = nullptr;
    gVm->vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4);
    jclass clazz = env->GetObjectClass(gVm->peer);
    jmethodID useFiles = env->GetMethodID(clazz, "useFiles", "(Ljava/lang/String;)V");
    jstring dir = env->NewStringUTF(gSandbox.c_str());
    env->CallVoidMethod(gVm->peer, useFiles, dir);
    if (env->ExceptionCheck()) return false;
    env->DeleteLocalRef(dir);
    env->DeleteLocalRef(clazz);

    setenv("KOLVANE_DIAG_ADDR", "127.0.0.1:0", 1);
    if (Kolvane::initMMIInterface(env, nullptr, gVm->peer) != 0) return false;

    // One pull to learn the sizes of its round trips, for the floor: open and
    // close make one Java call, each read two.
    std::vector<std::size_t> sizes;
    testkit::Peer pc(diagsim_port());
    if (pull(pc, &sizes) != kFileSize) return false;
    for (std::size_t i = 0; i + 1 < sizes.size(); i += 2) {
        const bool isRead = i > 0 && i + 2 < sizes.size();
        gPullTrips.push_back({sizes[i], sizes[i + 1], isRead ? 2 : 1});
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    testkit::installDroppingLogger();
    // The floors write with write(): a peer that went away is an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    gVm = bench::startVm();
    if (gVm == nullptr || !setUpPull() || !setUpStation()) return 1;

    bench::FloorServer floorServer(gVm);
    gFloor = &floorServer;
    bench::interleave(
        {{"floor_loopback_call", BM_StationCommandFloor}, {"diag_status_command", BM_DiagCommand}},
        9, 0.2);
    bench::interleave({{"floor_pull_round_trips", BM_PullFloor}, {"diag_file_pull", BM_Pull}}, 7,
                      0.4, benchmark::kMillisecond);
    bench::interleave({{"floor_station_round_trip", BM_StationCommandFloor},
                       {"station_status_command", BM_StationCommand}},
                      7, 0.2);
    bench::interleave({{"floor_phone_push_16MiB", BM_PhonePushFloor},
                       {"station_push_16MiB", BM_StationPush},
                       {"floor_phone_pull_16MiB", BM_PhonePullFloor},
                       {"station_pull_16MiB", BM_StationPull}},
                      7, 0.1, benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    std::thread unattached([&] { benchmark::RunSpecifiedBenchmarks(&reporter); });
    unattached.join();

    const double floor = reporter.median("floor_loopback_call");
    const double command = reporter.median("diag_status_command");
    const double pullFloor = reporter.median("floor_pull_round_trips");
    const double pullTime = reporter.median("diag_file_pull");

    // The same transfers through a relay that holds each way's bytes 1 ms.
    benchmark::ClearRegisteredBenchmarks();
    bench::RatioReporter slowReporter;
    {
        // Each way's bytes held 1 ms, as a loaded USB port can; what waits
        // piles up beyond the delay, as at a phone busy with its work.
        testkit::DelayProxy relay(diagsim_port(), std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(1));
        gRelayPort = relay.port();
        bench::interleave({{"floor_phone_push_16MiB", BM_PhonePushFloor},
                           {"station_1ms_push_16MiB", BM_StationPush},
                           {"floor_phone_pull_16MiB", BM_PhonePullFloor},
                           {"station_1ms_pull_16MiB", BM_StationPull}},
                          9, 0.1, benchmark::kMillisecond);
        std::thread slow([&] { benchmark::RunSpecifiedBenchmarks(&slowReporter); });
        slow.join();
        gRelayPort = 0;
    }

    // The station on a serial diag port: the service on a pty against the floor on a pty pair.
    if (!moveToPty()) {
        std::fprintf(stderr, "bench: the diag service did not start on a pty\n");
        std::_Exit(1);
    }
    benchmark::ClearRegisteredBenchmarks();
    bench::PtyFloor ptyFloor(gVm);
    gPtyFloor = &ptyFloor;
    bench::interleave({{"floor_pty_round_trip", BM_PtyCommandFloor},
                       {"station_pty_status_command", BM_StationCommand}},
                      7, 0.2);
    // One round's ratio here moves by a tenth and more from round to round on
    // a shared machine (each transfer is one sample of about a second, and
    // the handlers' own time for the same work moves by half): fifteen rounds.
    bench::interleave({{"floor_phone_push_16MiB", BM_PhonePushFloor},
                       {"station_pty_push_16MiB", BM_StationPush},
                       {"floor_phone_pull_16MiB", BM_PhonePullFloor},
                       {"station_pty_pull_16MiB", BM_StationPull}},
                      15, 0.1, benchmark::kMillisecond);
    bench::RatioReporter ptyReporter;
    std::thread onPty([&] { benchmark::RunSpecifiedBenchmarks(&ptyReporter); });
    onPty.join();
    CloseAutomationDiag();
    std::error_code ignored;
    std::filesystem::remove_all(gSandbox, ignored);
    if (floor <= 0 || command <= 0 || pullFloor <= 0 || pullTime <= 0) {
        std::fprintf(stderr, "bench: a benchmark failed\n");
        std::_Exit(1);
    }

    std::printf("\none status command through the dispatcher: %.2f us (floor %.2f us)\n", command,
                floor);
    bench::printRatio("ratio command/floor",
                      reporter.pairedRatio("diag_status_command", "floor_loopback_call"),
                      "<= 1.10");
    std::printf("file pull: %.1f MB/s (floor %.1f MB/s)\n", kFileSize / pullTime / 1000.0,
                kFileSize / pullFloor / 1000.0);
    bench::printRatio("pull throughput / floor throughput",
                      reporter.pairedRatio("floor_pull_round_trips", "diag_file_pull"), ">= 0.8");
    bench::printRatio("station commands per second / floor",
                      reporter.pairedRatio("floor_station_round_trip", "station_status_command"),
                      ">= 0.8");
    std::printf("transfers in a window of %d chunk requests\n", benchWindow());
    bench::printRatio("station push 16 MiB throughput / phone-bound floor",
                      reporter.pairedRatio("floor_phone_push_16MiB", "station_push_16MiB"),
                      ">= 0.85");
    bench::printRatio("station pull 16 MiB throughput / phone-bound floor",
                      reporter.pairedRatio("floor_phone_pull_16MiB", "station_pull_16MiB"),
                      ">= 0.85");
    bench::printRatio("1 ms each way: station push 16 MiB throughput / phone-bound floor",
                      slowReporter.pairedRatio("floor_phone_push_16MiB", "station_1ms_push_16MiB"),
                      ">= 0.8");
    bench::printRatio("1 ms each way: station pull 16 MiB throughput / phone-bound floor",
                      slowReporter.pairedRatio("floor_phone_pull_16MiB", "station_1ms_pull_16MiB"),
                      ">= 0.8");
    bench::printRatio("serial (pty): station commands per second / floor",
                      ptyReporter.pairedRatio("floor_pty_round_trip", "station_pty_status_command"),
                      ">= 0.8");
    bench::printRatio("serial (pty): station push 16 MiB throughput / phone-bound floor",
                      ptyReporter.pairedRatio("floor_phone_push_16MiB", "station_pty_push_16MiB"),
                      ">= 0.85");
    bench::printRatio("serial (pty): station pull 16 MiB throughput / phone-bound floor",
                      ptyReporter.pairedRatio("floor_phone_pull_16MiB", "station_pty_pull_16MiB"),
                      ">= 0.85");
    benchmark::Shutdown();
    return 0;
}
