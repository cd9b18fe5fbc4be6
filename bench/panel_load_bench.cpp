// The operator panel under its pages' questions: 64 simulated phones, Start
// all again and again, 60 pages each asking the Yield view as each tile ends
// (as the page does) and the tiles as they come back, on a large store whose
// last day holds a busy line's runs. Reported: every answer's time and
// status (no 503; Start, Stop, the tiles and every yield within 100 ms), how
// often the yield was asked of the store, and the process's RSS after each
// Start all, 60 pages connecting and leaving each time (flat after the first
// few). On a line each page is a machine of its own: the per-client limits
// are raised here, where every page comes from loopback.
//
// kolvane_panel_load_bench [RUNS [ROUNDS]]: the store's size (1000000) and
// the Start alls (50).
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/bench_support.h"
#include "bench/phone_process.h"
#include "bench/store_fill.h"
#include "station/panel/panel.h"
#include "station/store/store.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kPhones = 64;
constexpr int kPages = 60;
constexpr int kWarmUp = 5;  // rounds before the RSS the last is held to, and before the timings

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Every answer's time, by what was asked, and every status that was not 200.
struct Figures {
    std::mutex lock;
    std::map<std::string, std::vector<double>> ms;
    std::map<std::string, long> notOk;  // "what status"
    std::atomic<long> yieldAsks{0};     // in every round
    void add(const std::string& what, double t, int status) {
        std::lock_guard<std::mutex> hold(lock);
        ms[what].push_back(t);
        if (status != 200) ++notOk[what + " " + std::to_string(status)];
    }
};

// A page: its event stream, and its questions as the page asks them: the
// Yield view at each tile's end, the tiles and a run's steps when it comes.
class Page {
  public:
    Page(int port, Figures& figures, bool timed)
        : mPort(port), mFigures(figures), mTimed(timed), mStream("127.0.0.1", port) {
        mStream.set_read_timeout(60, 0);
        mReader = std::thread([this] { read(); });
        mAsker = std::thread([this] { ask(); });
    }
    ~Page() {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mLeaving = true;
        }
        mWake.notify_all();
        mStream.stop();
        mReader.join();
        mAsker.join();
    }
    bool connected() {
        std::unique_lock<std::mutex> hold(mLock);
        return mWake.wait_for(hold, std::chrono::seconds(30), [&] { return mConnected; });
    }
    // Waits until the page saw n ends in all and asked what they made it ask.
    bool saw(int n) {
        std::unique_lock<std::mutex> hold(mLock);
        return mWake.wait_for(hold, std::chrono::minutes(5),
                              [&] { return mEnds >= n && mPending == 0 && !mAsking; });
    }

  private:
    void read() {
        std::string buffer;
        mStream.Get("/api/events", [&](const char* data, std::size_t n) {
            buffer.append(data, n);
            std::size_t at = 0, end;
            int ends = 0;
            while ((end = buffer.find("\n\n", at)) != std::string::npos) {
                const std::size_t d = buffer.find("data: ", at);
                if (d != std::string::npos && d < end) {
                    const json e = json::parse(buffer.substr(d + 6, end - d - 6), nullptr, false);
                    // A tile's end: its whole picture, neither running nor cleared for a start.
                    if (e.is_object() && !e.contains("step") && e.contains("phone")) {
                        const std::string state = e["phone"].value("state", "");
                        if (state != "running" && state != "idle") ++ends;
                    }
                }
                at = end + 2;
            }
            buffer.erase(0, at);
            {
                std::lock_guard<std::mutex> hold(mLock);
                mConnected = true;
                mEnds += ends;
                mPending += ends;
            }
            mWake.notify_all();
            return true;
        });
    }

    void ask() {
        httplib::Client client("127.0.0.1", mPort);
        client.set_read_timeout(30, 0);
        auto timed = [&](const std::string& what, const std::string& path) {
            const Clock::time_point t = Clock::now();
            auto r = client.Get(path);
            const double ms = msSince(t);
            if (what == "yield") ++mFigures.yieldAsks;
            if (getenv("BENCH_DEBUG") && r && r->status != 200)
                std::fprintf(stderr, "%s %d %s\n", path.c_str(), r->status, r->body.c_str());
            if (mTimed) mFigures.add(what, ms, r ? r->status : 0);
            return r ? r->body : std::string();
        };
        // Coming: the tiles, a tile's steps, the yield.
        const json tiles = json::parse(timed("tiles", "/api/phones"), nullptr, false);
        if (tiles.is_object() && !tiles["phones"].empty()) {
            const std::string run = tiles["phones"][0].value("run", "");
            if (!run.empty()) timed("a run's steps", "/api/runs/" + run);
        }
        timed("yield", "/api/yield");
        for (;;) {
            std::unique_lock<std::mutex> hold(mLock);
            mWake.wait(hold, [&] { return mLeaving || mPending > 0; });
            if (mLeaving) return;
            --mPending;
            mAsking = true;
            hold.unlock();
            timed("yield", "/api/yield");
            hold.lock();
            mAsking = false;
            hold.unlock();
            mWake.notify_all();
        }
    }

    const int mPort;
    Figures& mFigures;
    const bool mTimed;
    httplib::Client mStream;
    std::mutex mLock;
    std::condition_variable mWake;
    bool mConnected = false, mLeaving = false, mAsking = false;
    int mEnds = 0, mPending = 0;
    std::thread mReader, mAsker;
};

}  // namespace

int main(int argc, char** argv) {
    const long runs = argc > 1 ? std::stol(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 50;
    testkit::TempDir dir("kolvane-panel-load-bench");
    const std::string target = dir.path() + "/results.db";
    {
        const Clock::time_point t = Clock::now();
        station::openStore(target)->migrate();
        // Its runs one every 7 s up to now: the last day holds 12,343 of them.
        // Filled in a child: the fill's own memory is not the panel's RSS.
        const pid_t filler = fork();
        if (filler == 0)
            _exit(bench::fillSqlite(target, runs, static_cast<long>(std::time(nullptr)) - runs * 7)
                      ? 0
                      : 1);
        int status = 0;
        if (filler < 0 || waitpid(filler, &status, 0) != filler || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return 1;
        std::printf("store: %ld runs (the last day %ld) filled in %.1f s\n", runs,
                    std::min<long>(runs, 86400 / 7), msSince(t) / 1000);
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < kPhones; ++i)
        pids.push_back(bench::spawnPhone(dir.path() + "/phone" + std::to_string(i), true));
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
    options.probeEveryMs = 0;
    options.out = dir.path() + "/runs";
    options.target = target;
    options.limits.perClient = 4 * kPages;
    options.limits.streamsPerClient = 2 * kPages;
    options.limits.pendingPerClient = 4 * kPages;
    auto panel = std::make_unique<station::Panel>(options);
    if (const base::Status bound = panel->bind(); !bound) {
        std::fprintf(stderr, "bench: %s\n", bound.message().c_str());
        return 1;
    }
    const int port = panel->port();
    std::thread server([&] { panel->serve(); });

    std::string startAll = R"({"all":true,"serials":{)";
    for (int p = 1; p <= kPhones; ++p)
        startAll += (p == 1 ? "" : ",") + ("\"" + std::to_string(p) + "\":\"SN-") +
                    std::to_string(p) + "\"";
    startAll += "}}";

    Figures figures;
    std::vector<long> rss;
    std::vector<double> heap;  // what the process's allocations hold (MB)
    bool ok = true;
    const uint64_t computedBefore = panel->yieldsComputed();
    for (int round = 0; round < rounds && ok; ++round) {
        const bool timed = round >= kWarmUp;
        std::vector<std::unique_ptr<Page>> pages;
        for (int i = 0; i < kPages; ++i)
            pages.push_back(std::make_unique<Page>(port, figures, timed));
        for (auto& p : pages) ok = ok && p->connected();
        if (!ok) {
            std::fprintf(stderr, "bench: the pages could not connect\n");
            break;
        }
        httplib::Client operatorClient("127.0.0.1", port);
        Clock::time_point t = Clock::now();
        auto r = operatorClient.Post("/api/start", startAll, "application/json");
        if (timed) figures.add("Start all", msSince(t), r ? r->status : 0);
        if (!r || r->status != 200) {
            std::fprintf(stderr, "bench: start all was refused\n");
            ok = false;
            break;
        }
        // The operator stops one phone while the others run and their pages ask.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        t = Clock::now();
        r = operatorClient.Post("/api/stop", R"({"phone":64})", "application/json");
        // 409 when its run ended already: an answer all the same.
        if (timed) figures.add("Stop", msSince(t), r && r->status == 409 ? 200 : r ? r->status : 0);
        for (auto& p : pages) {
            if (!p->saw(kPhones)) {
                std::fprintf(stderr, "bench: a page did not see every tile end\n");
                ok = false;
            }
        }
        pages.clear();  // they leave
        rss.push_back(rssKb());
        heap.push_back(static_cast<double>(mallinfo2().uordblks) / (1 << 20));
        if (getenv("BENCH_DEBUG")) {
            const struct mallinfo2 mi = mallinfo2();
            std::ifstream st("/proc/self/status");
            std::string line, parts;
            while (std::getline(st, line))
                if (line.rfind("RssAnon", 0) == 0 || line.rfind("RssFile", 0) == 0 ||
                    line.rfind("RssShmem", 0) == 0 || line.rfind("Threads", 0) == 0)
                    parts += line + " ";
            std::fprintf(stderr, "round %d: arena %zu MB, mmapped %zu MB, free %zu MB; %s\n", round,
                         mi.arena >> 20, mi.hblkhd >> 20, mi.fordblks >> 20, parts.c_str());
        }
    }
    const uint64_t computed = panel->yieldsComputed() - computedBefore;
    panel->stop();
    server.join();
    panel.reset();
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    if (!ok) return 1;

    std::printf(
        "%d phones, %d Start alls, %d pages each asking the yield at each tile's end; "
        "figures from round %d on\n",
        kPhones, rounds, kPages, kWarmUp + 1);
    double worst = 0;
    long refused = 0;
    for (const auto& [what, times] : figures.ms) {
        std::printf("%-14s %6zu answers: median %.2f ms, 99th %.2f ms, worst %.2f ms\n",
                    what.c_str(), times.size(), percentile(times, 0.5), percentile(times, 0.99),
                    percentile(times, 1.0));
        worst = std::max(worst, percentile(times, 1.0));
    }
    for (const auto& [what, n] : figures.notOk) {
        std::printf("not 200: %s x %ld\n", what.c_str(), n);
        refused += n;
    }
    std::printf("yield computed %llu times for %ld asks over all %d rounds\n",
                static_cast<unsigned long long>(computed), figures.yieldAsks.load(), rounds);
    std::printf("RSS after each Start all (MB):");
    for (const long kb : rss) std::printf(" %.1f", static_cast<double>(kb) / 1024);
    std::printf("\nheap in use after each (MB):");
    for (const double mb : heap) std::printf(" %.1f", mb);
    std::printf("\n");
    bench::printRatio("answers other than 200 (503s among them)", static_cast<double>(refused),
                      "== 0");
    bench::printRatio("worst answer of Start all, Stop, tiles, steps or yield (ms)", worst,
                      "< 100");
    if (rss.size() > static_cast<std::size_t>(kWarmUp)) {
        bench::printRatio("RSS after the last Start all / after the warm-up rounds",
                          static_cast<double>(rss.back()) /
                              static_cast<double>(rss[static_cast<std::size_t>(kWarmUp - 1)]),
                          "<= 1.10");
    }
    return 0;
}
