// The operator panel with 32 simulated phones started at once: every step's
// event must reach a connected page, in order, and the time from a step's end
// to its event at the page is reported (median and worst) against the time of
// the step itself.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/bench_support.h"
#include "bench/phone_process.h"
#include "station/panel/panel.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPhones = 32;
constexpr int kRounds = 3;

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Seen {
    uint64_t n = 0;
    int phone = 0;
    std::string state;
    int done = 0;
    bool step = false;
    int line = 0;
    double stepSeconds = 0;
    int64_t latencyUs = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
    testkit::TempDir dir("kolvane-panel-bench");
    std::vector<pid_t> pids;
    for (int i = 0; i < kPhones; ++i)
        pids.push_back(bench::spawnPhone(dir.path() + "/phone" + std::to_string(i)));
    std::vector<station::Phone> phones;
    for (int i = 0; i < kPhones; ++i) {
        const int port = bench::phonePort(dir.path() + "/phone" + std::to_string(i));
        if (port == 0) {
            std::fprintf(stderr, "bench: simulated phone %d did not start\n", i);
            return 1;
        }
        station::Phone p;
        p.address.port = port;
        phones.push_back(p);
    }
    fs::copy_file(KOLVANE_FACTORY_SEQ, dir.path() + "/factory.seq");
    {
        std::ofstream payload(dir.path() + "/payload.bin", std::ios::binary);
        for (int i = 0; i < (64 << 10); ++i) payload.put(static_cast<char>(i * 7 + i / 999));
    }
    station::Sequence sequence;
    if (const base::Status loaded = station::loadSequence(dir.path() + "/factory.seq", sequence);
        !loaded) {
        std::fprintf(stderr, "bench: %s\n", loaded.message().c_str());
        return 1;
    }
    setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
    station::PanelOptions options;
    options.port = 0;
    options.phones = phones;
    options.plan.sequence = &sequence;
    options.plan.sequenceName = "factory.seq";
    options.plan.timeoutMs = 10000;
    options.probeEveryMs = 0;  // runs are timed here; an idle tile's probe is no part of one
    options.out = dir.path() + "/runs";
    options.target = dir.path() + "/results.db";
    auto panel = std::make_unique<station::Panel>(options);
    const base::Status bound = panel->bind();
    if (!bound) {
        std::fprintf(stderr, "bench: %s\n", bound.message().c_str());
        return 1;
    }
    const int port = panel->port();
    std::thread server([&] { panel->serve(); });
    const int total = static_cast<int>(sequence.steps.size());

    // The page: one event stream, read as it comes.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Seen> seen;
    bool connected = false;
    std::atomic<bool> leaving{false};
    std::thread page([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        std::string buffer;
        client.Get("/api/events", [&](const char* data, std::size_t n) {
            const int64_t at = nowUs();
            buffer.append(data, n);
            std::size_t end;
            while ((end = buffer.find("\n\n")) != std::string::npos) {
                const std::string block = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                std::lock_guard<std::mutex> hold(lock);
                connected = true;
                const std::size_t d = block.find("data: ");
                const std::size_t id = block.find("id: ");
                if (d != std::string::npos && id != std::string::npos) {
                    const json e = json::parse(block.substr(d + 6));
                    Seen s;
                    s.n = std::stoull(block.substr(block.find('-', id) + 1));
                    s.phone = e["phone"]["id"];
                    s.state = e["phone"]["state"];
                    s.done = e["phone"]["done"];
                    if (e.contains("step")) {
                        s.step = true;
                        s.line = e["step"]["line"];
                        s.stepSeconds = e["step"]["seconds"];
                        s.latencyUs = at - e["step"]["ended_us"].get<int64_t>();
                    }
                    seen.push_back(s);
                }
                arrived.notify_all();
            }
            return !leaving;
        });
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        arrived.wait_for(hold, std::chrono::seconds(30), [&] { return connected; });
    }
    bool inOrder = connected;
    std::vector<double> latency, stepTime, runTime;
    for (int round = 0; round < kRounds && inOrder; ++round) {
        std::size_t from = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            from = seen.size();
        }
        const auto started = std::chrono::steady_clock::now();
        httplib::Client client("127.0.0.1", port);
        auto r = client.Post("/api/start", R"({"all":true})", "application/json");
        if (!r || r->status != 200) {
            std::fprintf(stderr, "bench: start all was refused\n");
            inOrder = false;
            break;
        }
        std::unique_lock<std::mutex> hold(lock);
        auto ended = [&] {
            int finished = 0;
            for (std::size_t i = from; i < seen.size(); ++i)
                finished += seen[i].state != "running" && !seen[i].step;
            return finished == kPhones;
        };
        if (!arrived.wait_for(hold, std::chrono::minutes(5), ended)) {
            std::fprintf(stderr, "bench: the runs did not all end\n");
            inOrder = false;
            break;
        }
        runTime.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // In order: numbers rise, and each phone's steps come one by one, in its sequence's order.
        std::map<int, int> done, line;
        uint64_t last = from > 0 ? seen[from - 1].n : 0;
        for (std::size_t i = from; i < seen.size(); ++i) {
            const Seen& s = seen[i];
            inOrder = inOrder && s.n > last;
            last = s.n;
            if (!s.step) {
                if (s.state != "running" && s.state != "passed") {
                    std::fprintf(stderr, "bench: phone %d ended %s\n", s.phone, s.state.c_str());
                    inOrder = false;
                }
                continue;
            }
            inOrder = inOrder && s.done == done[s.phone] + 1 && s.line > line[s.phone];
            done[s.phone] = s.done;
            line[s.phone] = s.line;
            latency.push_back(static_cast<double>(s.latencyUs) / 1000.0);
            stepTime.push_back(s.stepSeconds * 1000.0);
        }
        for (int p = 1; p <= kPhones; ++p) inOrder = inOrder && done[p] == total;
    }
    leaving = true;
    panel->stop();
    server.join();
    page.join();
    panel.reset();
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    if (!inOrder) {
        std::fprintf(stderr, "bench: events were missing or out of order\n");
        return 1;
    }
    std::printf("%d phones x %d steps, %d rounds of Start all: every event arrived, in order\n",
                kPhones, total, kRounds);
    std::printf("a round (all %d phones to passed): median %.2f s\n", kPhones,
                percentile(runTime, 0.5));
    std::printf("step's end to its event at the page: median %.2f ms, worst %.2f ms\n",
                percentile(latency, 0.5), percentile(latency, 1.0));
    std::printf("the step itself:                     median %.2f ms, worst %.2f ms\n",
                percentile(stepTime, 0.5), percentile(stepTime, 1.0));
    bench::printRatio("event delay / step time (medians)",
                      percentile(latency, 0.5) / percentile(stepTime, 0.5), "reported");
    return 0;
}
