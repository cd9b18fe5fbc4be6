// Diag automation's costs with a real VM:
// - one status command through the dispatcher thread against the bridge's floor
//   (GetEnv, AttachCurrentThread, CallIntMethod, DetachCurrentThread by hand);
// - a file pull over the loopback link against the same round trips of the same
//   sizes over loopback TCP plus the Java calls each of them makes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "diag/automation.h"
#include "jni/kolvane.h"
#include "sim/diag/diag_sim.h"
#include "sim/diag/hdlc.h"
#include "tests/diag/link_client.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t kFileSize = 1 << 20;
const bench::Vm* gVm = nullptr;
std::string gSandbox;
int gFloorPort = 0;

Bytes request(uint16_t code, const Bytes& payload = {}) {
    Bytes out{0x4B, 201, static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)};
    for (uint8_t b : payload) out.push_back(b);
    return out;
}

const Bytes kOpen = request(0xFF9D, {0, 'p', 'u', 'l', 'l', '.', 'b', 'i', 'n', 0});
const Bytes kRead = request(0xFF9E);
const Bytes kClose = request(0xFFA1);

void BM_DiagFloor(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench::attachCallDetach(*gVm));
}

void BM_DiagCommand(benchmark::State& state) {
    const Bytes req = request(0xFFB1);  // StartKeyTest: a status response, one Java call
    uint8_t rsp[64];
    for (auto _ : state) {
        if (diagsim_request(req.data(), req.size(), rsp, sizeof rsp, 5000) != 36) {
            state.SkipWithError("no response");
            break;
        }
    }
}

// One pull of the whole file as the station runs it; returns the bytes fetched.
std::size_t pull(diagtest::LinkClient& pc, std::vector<std::size_t>* sizes) {
    std::size_t total = 0;
    auto trip = [&](const Bytes& req) {
        const Bytes rsp = pc.roundTrip(req);
        if (sizes != nullptr) sizes->push_back(hdlc::frame(req).size());
        if (sizes != nullptr) sizes->push_back(hdlc::frame(rsp).size());
        return rsp;
    };
    if (trip(kOpen).at(4) != 0) return 0;
    for (;;) {
        const Bytes rsp = trip(kRead);
        if (rsp.size() != 2010 || rsp[4] != 0) return 0;
        total += rsp[6] | rsp[7] << 8;
        if (rsp[5] == 0) break;
    }
    trip(kClose);
    return total;
}

void BM_Pull(benchmark::State& state) {
    diagtest::LinkClient pc(diagsim_port());
    for (auto _ : state) {
        if (pull(pc, nullptr) != kFileSize) {
            state.SkipWithError("pull failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The floor's peer: for each request of the recorded sizes it makes the Java
// calls the handler makes (open and close one, a read two) and answers with
// as many bytes as the real response had.
std::vector<std::size_t> gTrips;  // request size, response size, ...

bool readExactly(int fd, std::vector<uint8_t>& buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, buf.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

void floorServer(int listenFd) {
    std::vector<uint8_t> buf(8192, 0x55);
    for (;;) {
        const int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0) return;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // One connection per benchmark run, cycling through the pull's trips until it closes.
        bool open = true;
        while (open) {
            for (std::size_t i = 0; open && i + 1 < gTrips.size(); i += 2) {
                const bool isRead = i > 0 && i + 2 < gTrips.size();
                open = readExactly(fd, buf, gTrips[i]);
                if (!open) break;
                bench::attachCallDetach(*gVm);
                if (isRead) bench::attachCallDetach(*gVm);
                open = send(fd, buf.data(), gTrips[i + 1], MSG_NOSIGNAL) > 0;
            }
        }
        close(fd);
    }
}

void BM_PullFloor(benchmark::State& state) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(gFloorPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        state.SkipWithError("no floor server");
        return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<uint8_t> req(8192, 0x4B);
    std::vector<uint8_t> rsp(8192);
    for (auto _ : state) {
        for (std::size_t i = 0; i + 1 < gTrips.size(); i += 2) {
            send(fd, req.data(), gTrips[i], MSG_NOSIGNAL);
            if (!readExactly(fd, rsp, gTrips[i + 1])) {
                state.SkipWithError("floor server gone");
                break;
            }
        }
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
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

    // One pull to learn the sizes of its round trips, for the floor.
    diagtest::LinkClient pc(diagsim_port());
    return pull(pc, &gTrips) == kFileSize;
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::installDroppingLogger();
    gVm = bench::startVm();
    if (gVm == nullptr || !setUpPull()) return 1;

    const int listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd, 1) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 1;
    }
    gFloorPort = ntohs(addr.sin_port);
    std::thread server(floorServer, listenFd);

    bench::interleave(
        {{"floor_attach_call_detach", BM_DiagFloor}, {"diag_status_command", BM_DiagCommand}}, 9,
        0.2);
    bench::interleave({{"floor_pull_round_trips", BM_PullFloor}, {"diag_file_pull", BM_Pull}}, 7,
                      0.4, benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    std::thread unattached([&] { benchmark::RunSpecifiedBenchmarks(&reporter); });
    unattached.join();

    const double floor = reporter.median("floor_attach_call_detach");
    const double command = reporter.median("diag_status_command");
    const double pullFloor = reporter.median("floor_pull_round_trips");
    const double pullTime = reporter.median("diag_file_pull");
    shutdown(listenFd, SHUT_RDWR);
    close(listenFd);
    CloseAutomationDiag();
    std::system(("rm -rf '" + gSandbox + "'").c_str());
    server.detach();
    if (floor <= 0 || command <= 0 || pullFloor <= 0 || pullTime <= 0) {
        std::fprintf(stderr, "bench: a benchmark failed\n");
        std::_Exit(1);
    }

    std::printf("\none status command through the dispatcher: %.2f us (floor %.2f us)\n", command,
                floor);
    bench::printRatio("ratio command/floor",
                      reporter.pairedRatio("diag_status_command", "floor_attach_call_detach"),
                      "<= 1.15");
    std::printf("file pull: %.1f MB/s (floor %.1f MB/s)\n", kFileSize / pullTime / 1000.0,
                kFileSize / pullFloor / 1000.0);
    bench::printRatio("pull throughput / floor throughput",
                      reporter.pairedRatio("floor_pull_round_trips", "diag_file_pull"), ">= 0.8");
    benchmark::Shutdown();
    return 0;
}
