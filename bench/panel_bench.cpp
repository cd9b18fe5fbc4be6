// The operator panel with 64 simulated phones started at once, read by one
// page and by 60: every step's event must reach the first page, in order, and
// every other page too. Reported: Start all's time with 60 pages against its
// time with one (rounds interleaved, so a drift of the machine hits both),
// and the time from a step's end to its event at the pages. On a line each
// phone has a CPU of its own and each page a machine of its own: here the
// phones run at the lowest priority, and each page comes from an address of
// its own.
#include <httplib.h>
#include <signal.h>
#include <sys/epoll.h>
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
#include "testkit/net.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kPhones = 64;
constexpr int kPages = 60;
// Of each: one page, then all of them (a round is about half a second).
// A pair before them warms the process up: the first sends to 60 pages
// took 16 ms a round, once.
constexpr int kRounds = 8;
constexpr int kWarmUp = 2;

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

// The pages besides the first: each an event stream read as it comes, a few
// reader threads for all of them. Each step's event is timed from its ended_us.
class Pages {
  public:
    explicit Pages(int port) : mPort(port) {}
    ~Pages() { close(); }
    // Opens n pages and reads them until close().
    bool open(int n) {
        mSteps = 0;
        mLeaving = false;
        const int readers = std::min(n, 6);
        for (int r = 0; r < readers; ++r) mReaders.push_back(std::make_unique<Reader>());
        // Each page from an address of its own, as from a machine of its own.
        for (int i = 0; i < n; ++i) {
            const int fd =
                testkit::connectLoopbackFrom(mPort, testkit::otherClient(static_cast<uint32_t>(i)));
            if (fd < 0) return false;
            const std::string ask = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(ask.size()))
                return false;
            Reader& r = *mReaders[static_cast<std::size_t>(i % readers)];
            r.pages.push_back(Page{fd, ""});
        }
        for (auto& r : mReaders) {
            for (std::size_t i = 0; i < r->pages.size(); ++i) {
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.u64 = i;
                epoll_ctl(r->epoll, EPOLL_CTL_ADD, r->pages[i].fd, &e);
            }
            r->thread = std::thread([this, reader = r.get()] { read(*reader); });
        }
        return true;
    }
    void close() {
        mLeaving = true;
        for (auto& r : mReaders)
            if (r->thread.joinable()) r->thread.join();
        mReaders.clear();
    }
    // Step events seen over all these pages, and their delays (ms) so far.
    long steps() const { return mSteps; }
    std::vector<double> delays() {
        std::lock_guard<std::mutex> hold(mLock);
        return mDelays;
    }
    void clearDelays() {
        std::lock_guard<std::mutex> hold(mLock);
        mDelays.clear();
    }

  private:
    struct Page {
        int fd;
        std::string text;  // read and not yet scanned to its end
    };
    struct Reader {
        Reader() : epoll(epoll_create1(EPOLL_CLOEXEC)) {}
        ~Reader() {
            for (Page& p : pages) ::close(p.fd);
            ::close(epoll);
        }
        int epoll;
        std::vector<Page> pages;
        std::thread thread;
    };
    void read(Reader& r) {
        epoll_event events[64];
        char buf[65536];
        static const std::string key = "\"ended_us\":";
        std::vector<double> found;
        while (!mLeaving) {
            const int n = epoll_wait(r.epoll, events, 64, 50);
            for (int i = 0; i < n; ++i) {
                Page& p = r.pages[events[i].data.u64];
                const ssize_t got = ::recv(p.fd, buf, sizeof buf, 0);
                const int64_t at = nowUs();
                if (got <= 0) continue;
                // A frame never spans two chunks; a read may cut one anywhere.
                p.text.append(buf, static_cast<std::size_t>(got));
                std::size_t from = 0, hit;
                while ((hit = p.text.find(key, from)) != std::string::npos) {
                    const std::size_t digits = hit + key.size();
                    const std::size_t end = p.text.find_first_not_of("0123456789", digits);
                    if (end == std::string::npos) break;  // its digits are still coming
                    const int64_t ended = std::strtoll(p.text.c_str() + digits, nullptr, 10);
                    found.push_back(static_cast<double>(at - ended) / 1000.0);
                    from = end;
                }
                // What may hold the start of the next key stays.
                const std::size_t keep = std::max(
                    from, p.text.size() > key.size() + 24 ? p.text.size() - key.size() - 24 : 0);
                p.text.erase(0, keep);
            }
            if (!found.empty()) {
                std::lock_guard<std::mutex> hold(mLock);
                mDelays.insert(mDelays.end(), found.begin(), found.end());
                mSteps += static_cast<long>(found.size());
                found.clear();
            }
        }
    }

    const int mPort;
    std::vector<std::unique_ptr<Reader>> mReaders;
    std::atomic<bool> mLeaving{false};
    std::atomic<long> mSteps{0};
    std::mutex mLock;
    std::vector<double> mDelays;
};

}  // namespace

int main() {
    testkit::TempDir dir("kolvane-panel-bench");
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
    // Room for every round's events at once: growing it on the page's thread
    // (a copy of all seen so far) was timed as the panel's delay.
    seen.reserve(static_cast<std::size_t>((kWarmUp + 2 * kRounds) * kPhones * (total + 8)));
    bool connected = false;
    int finished = 0;  // runs seen ending since the round began
    std::atomic<bool> leaving{false};
    std::thread page([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        std::string buffer;
        client.Get("/api/events", [&](const char* data, std::size_t n) {
            const int64_t at = nowUs();
            buffer.append(data, n);
            std::size_t at0 = 0, end;
            std::vector<Seen> got;
            while ((end = buffer.find("\n\n", at0)) != std::string::npos) {
                const std::string block = buffer.substr(at0, end - at0);
                at0 = end + 2;
                const std::size_t d = block.find("data: ");
                const std::size_t id = block.find("id: ");
                if (d == std::string::npos || id == std::string::npos) continue;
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
                got.push_back(s);
            }
            buffer.erase(0, at0);
            std::lock_guard<std::mutex> hold(lock);
            for (const Seen& s : got) {
                seen.push_back(s);
                // Counted here: the round's wait does not walk what was seen.
                // A start clears a tile to idle first: not an end.
                if (!s.step && s.state != "running" && s.state != "idle" &&
                    ++finished == kPhones)
                    arrived.notify_all();
            }
            if (!connected) {
                connected = true;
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
    // By the pages reading: 1 or kPages.
    std::map<int, std::vector<double>> latency, runTime;
    std::vector<double> stepTime, pairs;
    Pages others(port);
    for (int round = 0; round < kWarmUp + 2 * kRounds && inOrder; ++round) {
        const int pages = round % 2 == 0 ? 1 : kPages;
        if (pages > 1 && !others.open(pages - 1)) {
            std::fprintf(stderr, "bench: the other pages could not connect\n");
            inOrder = false;
            break;
        }
        // Their streams are open before the runs start.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::size_t from = 0;
        {
            std::lock_guard<std::mutex> hold(lock);
            from = seen.size();
            finished = 0;
        }
        const auto started = std::chrono::steady_clock::now();
        httplib::Client client("127.0.0.1", port);
        // A start needs each tile's serial, as a scanner gives it.
        std::string body = R"({"all":true,"serials":{)";
        for (int p = 1; p <= kPhones; ++p)
            body += (p == 1 ? "" : ",") + ("\"" + std::to_string(p) + "\":\"SN-") +
                    std::to_string(p) + "\"";
        body += "}}";
        auto r = client.Post("/api/start", body, "application/json");
        if (!r || r->status != 200) {
            std::fprintf(stderr, "bench: start all was refused\n");
            inOrder = false;
            break;
        }
        std::unique_lock<std::mutex> hold(lock);
        auto ended = [&] { return finished == kPhones; };
        if (!arrived.wait_for(hold, std::chrono::minutes(5), ended)) {
            std::fprintf(stderr, "bench: the runs did not all end\n");
            inOrder = false;
            break;
        }
        runTime[pages].push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        // In order: numbers rise, and each phone's steps come one by one, in its sequence's order.
        std::map<int, int> done, line;
        uint64_t last = from > 0 ? seen[from - 1].n : 0;
        for (std::size_t i = from; i < seen.size(); ++i) {
            const Seen& s = seen[i];
            inOrder = inOrder && s.n > last;
            last = s.n;
            if (!s.step) {
                // A new start clears the tile (idle) before its run goes.
                if (s.state != "running" && s.state != "passed" && s.state != "idle") {
                    std::fprintf(stderr, "bench: phone %d ended %s\n", s.phone, s.state.c_str());
                    inOrder = false;
                }
                continue;
            }
            if (inOrder && (s.done != done[s.phone] + 1 || s.line <= line[s.phone]))
                std::fprintf(stderr, "bench: phone %d's step %d (line %d) came after %d (line %d)\n",
                             s.phone, s.done, s.line, done[s.phone], line[s.phone]);
            inOrder = inOrder && s.done == done[s.phone] + 1 && s.line > line[s.phone];
            done[s.phone] = s.done;
            line[s.phone] = s.line;
            latency[pages].push_back(static_cast<double>(s.latencyUs) / 1000.0);
            stepTime.push_back(s.stepSeconds * 1000.0);
        }
        for (int p = 1; p <= kPhones; ++p) {
            if (inOrder && done[p] != total)
                std::fprintf(stderr, "bench: phone %d ended at step %d of %d\n", p, done[p], total);
            inOrder = inOrder && done[p] == total;
        }
        hold.unlock();
        if (pages > 1) {
            // Every other page has every step too.
            const long want = static_cast<long>(pages - 1) * kPhones * total;
            for (int i = 0; i < 500 && others.steps() < want; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (others.steps() != want) {
                std::fprintf(stderr, "bench: the other pages saw %ld of %ld steps\n",
                             others.steps(), want);
                inOrder = false;
            }
            const std::vector<double> theirs = others.delays();
            latency[pages].insert(latency[pages].end(), theirs.begin(), theirs.end());
            others.clearDelays();
            others.close();
            pairs.push_back(runTime[pages].back() / runTime[1].back());
        }
        if (round + 1 == kWarmUp) {
            latency.clear();
            runTime.clear();
            stepTime.clear();
            pairs.clear();
        }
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
    std::printf(
        "%d phones x %d steps, %d rounds of Start all with 1 page and %d with %d: every "
        "event arrived at every page, in order at the first\n",
        kPhones, total, kRounds, kRounds, kPages);
    for (const int pages : {1, kPages}) {
        std::printf(
            "%2d page(s): a round (all %d phones to passed) median %.2f s; step's end to "
            "its event at a page: median %.2f ms, 99th %.2f ms, worst %.2f ms (of %zu)\n",
            pages, kPhones, percentile(runTime[pages], 0.5), percentile(latency[pages], 0.5),
            percentile(latency[pages], 0.99), percentile(latency[pages], 1.0),
            latency[pages].size());
    }
    std::printf("the step itself: median %.2f ms, worst %.2f ms\n", percentile(stepTime, 0.5),
                percentile(stepTime, 1.0));
    bench::printRatio("Start all with 60 pages / with 1 (median of paired rounds)",
                      percentile(pairs, 0.5), "<= 1.1");
    bench::printRatio("event delay with 60 pages, median (ms)", percentile(latency[kPages], 0.5),
                      "< 5");
    bench::printRatio("event delay with 60 pages, worst (ms)", percentile(latency[kPages], 1.0),
                      "< 20");
    return 0;
}
