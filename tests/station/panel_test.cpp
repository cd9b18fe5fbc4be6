// The operator panel's API against fake phones: who may start and stop runs,
// and requests that must be refused without touching the other phones.
#include "station/panel/panel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <poll.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "station/cli/cli.h"
#include "station/core/catalog.h"
#include "station/panel/board.h"
#include "station/panel/events.h"
#include "station/plan/expectation.h"
#include "station/run/phone_lock.h"
#include "testkit/fake_phone.h"
#include "testkit/memory.h"
#include "testkit/net.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace station {
namespace {

using nlohmann::json;
using testkit::FakePhone;

// A phone that answers GetMaxVolume with 15, each answer held until the test opens its gate.
class GatedPhone {
  public:
    GatedPhone()
        : mPhone([this](const FakePhone::Bytes& req) {
              std::unique_lock<std::mutex> lock(mLock);
              mOpened.wait_for(lock, std::chrono::seconds(10), [&] { return mOpen; });
              FakePhone::Bytes a = FakePhone::answer(req, 37);
              a[5] = 15;
              return std::vector<FakePhone::Bytes>{a};
          }) {}
    ~GatedPhone() { open(); }
    void open() { gate(true); }
    void close() { gate(false); }
    int port() const { return mPhone.port(); }
    std::size_t requests() const { return mPhone.requests(); }

  private:
    // The flag changes under the mutex so that a handler between its check and its sleep cannot
    // miss the change. The notify comes after the unlock, so a woken handler finds the mutex free.
    // Closing notifies too; the predicate then sends the waiter back to sleep.
    void gate(bool open) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mOpen = open;
        }
        mOpened.notify_all();
    }

    std::mutex mLock;
    std::condition_variable mOpened;
    bool mOpen = false;
    FakePhone mPhone;  // last: its thread ends before the gate goes
};

class PanelApi : public ::testing::Test {
  protected:
    void start(const std::string& token = "", const std::string& host = "127.0.0.1") {
        std::ofstream(dir.path() + "/check.seq") << sequenceText;
        const base::Status loaded = loadSequence(dir.path() + "/check.seq", sequence);
        ASSERT_TRUE(loaded) << loaded.message();
        PanelOptions o;
        o.host = host;
        o.port = 0;
        o.token = token;
        panelToken = token;
        o.allowHosts = allowHosts;
        o.limits = limits;
        for (GatedPhone* p : {&held, &free}) {
            Phone phone;
            phone.address.port = p->port();
            o.phones.push_back(phone);
        }
        free.open();
        o.plan.sequence = &sequence;
        o.plan.sequenceName = "check.seq";
        o.plan.station = "panel-station";
        o.plan.timeoutMs = 10000;
        o.plan.retries = 0;
        o.plan.promptTimeoutMs = promptTimeoutMs;
        o.probeEveryMs = 0;  // these phones answer what a test asks, nothing else
        o.yieldLifeMs = yieldLifeMs;
        if (!serialPattern.empty()) {
            SerialPattern pattern;
            ASSERT_TRUE(parseSerialPattern(serialPattern, pattern));
            o.plan.admission = Admission{{serialCheck(pattern, true)}};
        }
        o.out = dir.path() + "/out";
        o.target = dir.path() + "/results.db";
        setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
        panel = std::make_unique<Panel>(o);
        const base::Status bound = panel->bind();
        ASSERT_TRUE(bound) << bound.message();
        port = panel->port();
        server = std::thread([this] { panel->serve(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(30, 0);
        for (int i = 0; i < 1000 && !client->Get("/api/phones"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    void TearDown() override {
        held.open();
        if (panel) panel->stop();
        if (server.joinable()) server.join();
        panel.reset();
        unsetenv("KOLVANE_STATION_SPOOL");
    }

    struct Answer {
        int status = 0;
        json body;
    };
    Answer post(const std::string& path, const std::string& body, httplib::Headers headers = {},
                const char* type = "application/json") {
        auto r = client->Post(path.c_str(), headers, body, type);
        if (!r) return {};
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    json phones() {
        // Off loopback the reads need the token too.
        const httplib::Headers auth{{"Authorization", "Bearer " + panelToken}};
        auto r = panelToken.empty() ? client->Get("/api/phones") : client->Get("/api/phones", auth);
        return r ? json::parse(r->body, nullptr, false)["phones"] : json();
    }
    // Empty when the panel gave no tiles.
    std::string state(int id) {
        const json p = phones();
        if (!p.is_array() || p.size() < static_cast<std::size_t>(id)) return "";
        const json& s = p[static_cast<std::size_t>(id - 1)]["state"];
        return s.is_string() ? s.get<std::string>() : "";
    }
    // The steps of the run tile id shows, as a page reads them when it shows the tile.
    json steps(int id) {
        const std::string run = phones()[id - 1]["run"];
        auto r = client->Get(("/api/runs/" + run).c_str());
        return r && r->status == 200 ? json::parse(r->body)["steps"] : json();
    }
    // Waits until phone id leaves running: a run's end waits for its record's
    // sync, which a loaded disk may hold for seconds.
    static constexpr std::chrono::seconds kSettle{30};
    std::string settled(int id) {
        const auto until = std::chrono::steady_clock::now() + kSettle;
        std::string s;
        do {
            s = state(id);
            if (!s.empty() && s != "running") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return s.empty() ? "no answer" : s;
    }

    // A tile as /api/phones shows it once pred holds (null when it never does within 30 s).
    json tileWhen(int id, const std::function<bool(const json&)>& pred) {
        const auto until = std::chrono::steady_clock::now() + kSettle;
        do {
            const json p = phones();
            if (p.is_array() && p.size() >= static_cast<std::size_t>(id) &&
                pred(p[static_cast<std::size_t>(id - 1)]))
                return p[static_cast<std::size_t>(id - 1)];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return nullptr;
    }
    // The prompt tile id shows once it shows one.
    json promptOn(int id) {
        const json t = tileWhen(id, [](const json& p) { return !p["prompt"].is_null(); });
        return t.is_null() ? t : t["prompt"];
    }
    Answer answer(int id, const json& prompt, const char* verdict, httplib::Headers headers = {}) {
        return post("/api/answer",
                    json{{"phone", id}, {"prompt", prompt["id"]}, {"verdict", verdict}}.dump(),
                    std::move(headers));
    }

    std::string sequenceText = "GetMaxVolume expect value==15\n";
    int promptTimeoutMs = 60 * 1000;
    int yieldLifeMs = 60 * 1000;  // long: a test's figures change by a run's end alone
    std::string serialPattern;    // serve --serial-pattern; empty for the default
    // Set before start().
    std::vector<std::string> allowHosts;
    // Copied into the options by start(). The stream test also reads it afterwards to work out how
    // many streams the panel should accept.
    http::Limits limits;
    std::string panelToken;  // the panel's

    // Declared before the panel so it is destroyed after it: the folder holds the sequence, the
    // spool, the run folders and the results store that the panel works on.
    testkit::TempDir dir{"kolvane-panel"};
    GatedPhone held;  // phone 1: answers only when the test says
    GatedPhone free;  // phone 2: answers at once
    Sequence sequence;
    std::unique_ptr<Panel> panel;
    int port = 0;
    // Must be joined before the fixture goes, since destroying a std::thread that is still
    // joinable ends the process. TearDown does that.
    std::thread server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(PanelApi, BadRequestsAreAnsweredAndLeaveTheRunningPhoneAlone) {
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":1,"serial":"SN-1"})").status, 200);
    ASSERT_EQ(state(1), "running");
    struct Case {
        const char* path;
        const char* body;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"/api/start", R"({"phone":1})", 409, "already running"},
        {"/api/start", R"({"phone":9})", 404, "no phone 9"},
        {"/api/start", R"({"phone":"1"})", 404, "no phone"},
        {"/api/start", R"({"phone":0})", 404, "no phone 0"},
        {"/api/start", "{", 400, "not a JSON object"},
        {"/api/start", "[1]", 400, "not a JSON object"},
        {"/api/start", "{}", 400, "\"phone\""},
        {"/api/start", R"({"all":true,"phone":1})", 400, "\"phone\""},
        {"/api/start", R"({"phone":2,"serial":7})", 400, "is a text"},
        {"/api/start", R"({"phone":2,"serial":"A\nB"})", 400,
         "a serial is 1 to 64 bytes of printable text"},
        {"/api/start", R"({"phone":2,"serial":"A\\B"})", 400,
         "a serial is 1 to 64 bytes of printable text"},
        {"/api/start", R"({"all":true,"serials":{"5":"X"}})", 404, "no phone 5"},
        {"/api/start", R"({"all":true,"serials":[]})", 400, "maps phone ids"},
        {"/api/stop", R"({"phone":2})", 409, "not running"},
        {"/api/stop", R"({"phone":3})", 404, "no phone 3"},
        {"/api/stop", "null", 400, "not a JSON object"},
        // The error names no part of the body.
        {"/api/start", R"({"phone":[[1]]})", 404, "no phone of that id"},
        {"/api/stop", R"({"phone":{"a":"<b>"}})", 404, "no phone of that id"},
        {"/api/start", R"({"all":true,"serials":{"[1]":"X"}})", 404, "no phone of that id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        const Answer a = post(c.path, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_NE(a.body.value("error", "").find(c.says), std::string::npos) << a.body.dump();
    }
    // One limit, the same as the runs' own: nothing stored for a serial no unit can have.
    EXPECT_EQ(
        post("/api/start", json{{"phone", 2}, {"serial", std::string(65, 'S')}}.dump()).status,
        400);
    EXPECT_EQ(state(2), "idle");  // nothing above started it
    EXPECT_EQ(state(1), "running");
    held.open();
    EXPECT_EQ(settled(1), "passed");  // the refused requests did not touch its run
}

// Phone 1 is held in its run when start all arrives, so a single request meets one running and one
// idle phone. The answer is 200 because something started, and the phone left out is listed under
// refused.
TEST_F(PanelApi, StartAllStartsTheIdleAndNamesTheRunning) {
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":1,"serial":"SN-1"})").status, 200);
    const Answer a = post("/api/start", R"({"all":true,"serials":{"2":"SN-2"}})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["started"], json::array({2}));
    ASSERT_EQ(a.body["refused"].size(), 1u);
    EXPECT_EQ(a.body["refused"][0]["id"], 1);
    EXPECT_EQ(settled(2), "passed");
    // Read from run_serial and not from serial, because the tile's serial is cleared as soon as
    // the run ends.
    EXPECT_EQ(phones()[1]["run_serial"], "SN-2");
    // Phone 1's gate is still shut here, so this stop ends a run that waits for a phone's answer.
    // settled() gives up after about 5 s while the gate holds for 10 s, so a stop that merely
    // waited for the phone would fail the next check.
    EXPECT_EQ(post("/api/stop", R"({"phone":1})").status, 200);
    EXPECT_EQ(settled(1), "stopped");
}

// The runs the store keeps, newest first, as /api/runs gives them.
json storedRuns(httplib::Client& client) {
    auto r = client.Get("/api/runs?limit=100");
    // Null when no answer came. Its size is 0, so the size checks in the callers catch that case
    // too.
    return r ? json::parse(r->body)["runs"] : json();
}

// A unit is started by its serial: none, one that does not fit, one already
// running elsewhere are each refused with why, nothing sent to the phone; all
// but the missing serial are kept in the store as refused runs.
TEST_F(PanelApi, AStartNeedsASerialThatFitsAndRunsNowhereElse) {
    serialPattern = "KV-[0-9]{4}";
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":1,"serial":"KV-0001"})").status, 200);
    ASSERT_EQ(state(1), "running");
    struct Case {
        const char* body;
        const char* says;
        bool recorded;
    };
    const Case cases[] = {
        {R"({"phone":2})", "Phone 2 has no serial", false},
        {R"({"phone":2,"serial":""})", "Phone 2 has no serial", false},
        {R"({"phone":2,"serial":"KV-0001"})", "Phone 2: the serial KV-0001 is running on Phone 1",
         true},
        {R"({"phone":2,"serial":"KV-12"})",
         "Phone 2: the serial KV-12 does not match --serial-pattern KV-[0-9]{4}", true},
        {R"({"phone":2,"serial":"KV-00011"})", "does not match", true},  // the whole serial
    };
    std::size_t recorded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Answer a = post("/api/start", c.body);
        EXPECT_EQ(a.status, 409);
        EXPECT_NE(a.body.value("error", "").find(c.says), std::string::npos) << a.body.dump();
        // A refused unit is shown as refused, never as failed; no serial, no unit.
        EXPECT_EQ(state(2), c.recorded ? "refused" : "idle");
        if (c.recorded) ++recorded;
    }
    held.open();
    EXPECT_EQ(settled(1), "passed");
    json refused = json::array();
    for (const json& r : storedRuns(*client))
        if (r["outcome"] == "refused") refused.push_back(r);
    ASSERT_EQ(refused.size(), recorded) << refused.dump();
    auto store = openStore(dir.path() + "/results.db");
    for (const json& r : refused) {
        const std::optional<RunRecord> run = store->run(r["id"]);
        ASSERT_TRUE(run);
        EXPECT_FALSE(run->refusal.empty());
        EXPECT_TRUE(run->folder.empty());
    }
    for (const json& r : refused) EXPECT_EQ(r["phone"], phones()[1]["address"]);
    // Once phone 1's run has ended its serial may run again, on either phone.
    EXPECT_EQ(post("/api/start", R"({"phone":2,"serial":"KV-0001"})").status, 200);
    EXPECT_EQ(settled(2), "passed");
}

// The Yield view's figures are the store's: units and first passes by hour,
// the failing steps most failed first.
TEST_F(PanelApi, TheYieldRouteGivesTheStoresFiguresByHour) {
    sequenceText = "GetMaxVolume expect value==15\nprompt \"Good?\"\n";
    start();
    auto empty = client->Get("/api/yield");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 200) << empty->body;
    EXPECT_EQ(json::parse(empty->body)["hours"], json::array());
    EXPECT_EQ(client->Get("/api/yield?hours=0")->status, 400);
    EXPECT_EQ(client->Get("/api/yield?hours=x")->status, 400);
    // SN-A fails, then passes its retest; SN-B passes: two units, one first time.
    const std::pair<const char*, const char*> runs[] = {
        {"SN-A", "fail"}, {"SN-A", "pass"}, {"SN-B", "pass"}};
    for (const auto& [serial, verdict] : runs) {
        ASSERT_EQ(post("/api/start", json{{"phone", 2}, {"serial", serial}}.dump()).status, 200);
        const json prompt = promptOn(2);
        ASSERT_FALSE(prompt.is_null());
        ASSERT_EQ(answer(2, prompt, verdict).status, 200);
        EXPECT_EQ(settled(2), std::string(verdict) == "pass" ? "passed" : "failed");
    }
    // Another station on the same store: a unit that failed its battery there.
    {
        auto shared = openStore(dir.path() + "/results.db");
        shared->migrate();
        RunRecord other;
        other.id = newRunId();
        other.station = "other-station";
        other.phone = "127.0.0.1:2600";
        other.serial = "SN-C";
        other.sequence = "check.seq";
        other.startedMs = nowMs();
        shared->startRun(other);
        StepRecord s;
        s.step.text = "ReadBattery";
        s.step.status = StepStatus::Fail;
        s.step.fields = {Value::ofNumber("level", 4)};
        s.step.limits = {*limitOfRule("level", ">=10")};
        shared->addStep(other.id, s);
        shared->endRun(other.id, nowMs(), RunOutcome::Failed);
    }
    EXPECT_EQ(client->Get("/api/yield?stations=some")->status, 400);
    auto all = client->Get("/api/yield?hours=2&stations=all");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->status, 200) << all->body;
    const json every = json::parse(all->body);
    EXPECT_TRUE(every["station"].is_null());
    ASSERT_EQ(every["hours"].size(), 1u) << every.dump();
    EXPECT_EQ(every["hours"][0]["units"], 3);
    ASSERT_EQ(every["failures"].size(), 2u) << every.dump();
    EXPECT_EQ(every["failures"][0]["step"], "ReadBattery");  // as many, first by its bytes
    EXPECT_EQ(
        every["failures"][0]["fields"],
        json::parse(R"([{"field":"level","failed":1,"unit":"","min":4,"median":4,"max":4}])"));
    // By default this station's runs alone.
    auto r = client->Get("/api/yield?hours=2");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json y = json::parse(r->body);
    EXPECT_EQ(y["station"], "panel-station");
    ASSERT_EQ(y["hours"].size(), 1u) << y.dump();
    const json& hour = y["hours"][0];
    EXPECT_EQ(hour["units"], 2);
    EXPECT_EQ(hour["first_pass"], 1);
    EXPECT_EQ(hour["final_pass"], 2);
    EXPECT_EQ(hour["runs"]["passed"], 2);
    EXPECT_EQ(hour["runs"]["failed"], 1);
    const int64_t hourMs = 3600 * 1000;
    EXPECT_EQ(y["since_ms"].get<int64_t>() % hourMs, 0);
    EXPECT_LE(y["since_ms"].get<int64_t>(), nowMs() - hourMs);
    ASSERT_EQ(y["failures"].size(), 1u) << y.dump();
    EXPECT_EQ(y["failures"][0]["step"], "prompt \"Good?\"");
    EXPECT_EQ(y["failures"][0]["count"], 1);
    EXPECT_EQ(y["failures"][0]["fields"], json::array());
    // Recent runs name their station.
    const json recent = json::parse(client->Get("/api/runs")->body)["runs"];
    std::set<std::string> stations;
    for (const json& run : recent) stations.insert(run["station"].get<std::string>());
    EXPECT_EQ(stations, (std::set<std::string>{"panel-station", "other-station"}));
}

// Every page shares the Yield view's figures: they are asked of the store
// once per change (a run's end here), however many pages ask and however at
// once; a span of its own is its own question. After a run's end a page is
// answered at once, with the figures at hand marked incomplete until the
// newer ones, which hold the run, are made.
TEST_F(PanelApi, TheYieldFiguresAreComputedOncePerRunEndForEveryPage) {
    start();
    auto ask = [&](const char* path) {
        std::vector<std::thread> pages;
        std::vector<int> statuses(8);
        std::vector<std::string> bodies(8);
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            pages.emplace_back([&, i] {
                httplib::Client page("127.0.0.1", port);
                auto r = page.Get(path);
                statuses[i] = r ? r->status : 0;
                if (r) bodies[i] = r->body;
            });
        }
        for (std::thread& t : pages) t.join();
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            EXPECT_EQ(statuses[i], 200) << bodies[i];
            EXPECT_EQ(bodies[i], bodies[0]) << "pages see one set of figures";
        }
        return json::parse(bodies[0], nullptr, false);
    };
    // The figures once they are complete (null when they are not within 10 s).
    auto complete = [&](const char* path) {
        for (int i = 0; i < 1000; ++i) {
            auto r = client->Get(path);
            if (r && r->status == 200) {
                const json y = json::parse(r->body, nullptr, false);
                if (y.value("incomplete", true) == false) return y;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return json();
    };
    const json first = ask("/api/yield");
    EXPECT_EQ(first["hours"], json::array());
    EXPECT_EQ(first["incomplete"], false);
    EXPECT_EQ(panel->yieldsComputed(), 1u);
    EXPECT_EQ(ask("/api/yield")["hours"], json::array());
    EXPECT_EQ(panel->yieldsComputed(), 1u) << "nothing changed";
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-1"})").status, 200);
    ASSERT_EQ(settled(2), "passed");
    auto r = client->Get("/api/yield");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const json atOnce = json::parse(r->body);
    if (atOnce["incomplete"] == true) {
        EXPECT_EQ(atOnce["hours"], json::array()) << "the figures at hand, said to miss a run";
    }
    const json after = complete("/api/yield");
    ASSERT_EQ(after["hours"].size(), 1u) << after.dump();
    EXPECT_EQ(after["hours"][0]["units"], 1) << "the run that ended is in them";
    EXPECT_EQ(ask("/api/yield"), after);
    EXPECT_EQ(panel->yieldsComputed(), 2u);
    ask("/api/yield?hours=2");
    EXPECT_EQ(panel->yieldsComputed(), 3u);
    ask("/api/yield");
    EXPECT_EQ(panel->yieldsComputed(), 3u);
}

// Another station may write to a shared store: past their lifetime the
// figures are asked again though no run ended here.
TEST_F(PanelApi, TheYieldFiguresLastTheirLifetimeAtMost) {
    yieldLifeMs = 0;
    start();
    for (uint64_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(client->Get("/api/yield")->status, 200);
        for (int t = 0; t < 1000 && panel->yieldsComputed() < i; ++t)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(panel->yieldsComputed(), i);
    }
}

// The tiles carry their state and summary; a run's steps come on their own,
// from the tile while it shows the run and from the store after.
TEST_F(PanelApi, ThePhonesCarryNoStepsAndARunGivesItsOwn) {
    sequenceText = "GetMaxVolume expect value==15\nGetMaxVolume\n";
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-1"})").status, 200);
    ASSERT_EQ(settled(2), "passed");
    const json tile = phones()[1];
    EXPECT_FALSE(tile.contains("steps")) << tile.dump();
    EXPECT_EQ(tile["done"], 2);
    const std::string first = tile["run"];
    const json here = steps(2);
    ASSERT_EQ(here.size(), 2u) << here.dump();
    EXPECT_EQ(here[0]["status"], "pass");
    EXPECT_TRUE(here[0].contains("ended_us"));
    // The next unit takes the tile: the first run's steps are the store's now.
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-2"})").status, 200);
    ASSERT_EQ(settled(2), "passed");
    ASSERT_NE(phones()[1]["run"], first);
    auto stored = client->Get(("/api/runs/" + first).c_str());
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    const json fromStore = json::parse(stored->body);
    EXPECT_EQ(fromStore["run"], first);
    ASSERT_EQ(fromStore["steps"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(fromStore["steps"][i]["step"], here[i]["step"]);
        EXPECT_EQ(fromStore["steps"][i]["status"], here[i]["status"]);
    }
    const struct {
        std::string path;
        int status;
    } asked[] = {
        {"/api/runs/" + std::string(32, 'a'), 404},  // no such run
        {"/api/runs/" + std::string(32, 'A'), 404},  // not a run id
        {"/api/runs/" + first.substr(1), 404},
        {"/api/runs/..%2f" + first, 404},
    };
    for (const auto& a : asked) {
        auto r = client->Get(a.path.c_str());
        ASSERT_TRUE(r) << a.path;
        EXPECT_EQ(r->status, a.status) << a.path << ": " << r->body;
    }
}

// Start all starts the tiles with a serial and names each without one.
TEST_F(PanelApi, StartAllStartsOnlyTheTilesWithASerial) {
    start();
    const Answer none = post("/api/start", R"({"all":true})");
    EXPECT_EQ(none.status, 409);
    ASSERT_EQ(none.body["refused"].size(), 2u);
    EXPECT_EQ(none.body["refused"][0]["why"], "Phone 1 has no serial: scan or type it first");
    EXPECT_EQ(none.body["refused"][1]["why"], "Phone 2 has no serial: scan or type it first");
    // Only phone 2 is given a serial. Phone 1 is idle, so its refusal here is for the missing
    // serial and not because it is running.
    const Answer some = post("/api/start", R"({"all":true,"serials":{"2":"SN-B"}})");
    EXPECT_EQ(some.status, 200);
    EXPECT_EQ(some.body["started"], json::array({2}));
    ASSERT_EQ(some.body["refused"].size(), 1u);
    EXPECT_EQ(some.body["refused"][0]["id"], 1);
    EXPECT_EQ(state(1), "idle");
    EXPECT_EQ(settled(2), "passed");
    // Two tiles given one serial: the first takes it.
    const Answer twice = post("/api/start", R"({"all":true,"serials":{"1":"SN-C","2":"SN-C"}})");
    EXPECT_EQ(twice.body["started"], json::array({1}));
    ASSERT_EQ(twice.body["refused"].size(), 1u);
    EXPECT_EQ(twice.body["refused"][0]["why"], "Phone 2: the serial SN-C is running on Phone 1");
}

// A serial is the unit's, not the slot's: cleared when its run ends, so the
// next phone in the slot cannot start under it; a serial scanned meanwhile is
// the next run's.
TEST_F(PanelApi, ASerialIsClearedWhenItsRunEnds) {
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-OLD"})").status, 200);
    ASSERT_EQ(settled(2), "passed");
    const json tile = phones()[1];
    EXPECT_EQ(tile["serial"], "");
    EXPECT_EQ(tile["run_serial"], "SN-OLD");
    const Answer again = post("/api/start", R"({"phone":2})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body["error"], "Phone 2 has no serial: scan or type it first");
    const json runs = storedRuns(*client);
    // Just the first run is stored. The refused second start had no serial, so it left no record.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["serial"], "SN-OLD");
}

// Who started a run and on which station go with it; its folder is absolute,
// its own, under --out.
TEST_F(PanelApi, ARunKeepsItsOperatorStationAndOwnAbsoluteFolder) {
    start();
    // An empty operator is refused and not taken as none given; a number is refused as well. Both
    // requests carry a good serial, so the operator is the one thing to object to.
    const Answer bad = post("/api/start", R"({"phone":2,"serial":"SN-1","operator":""})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-1","operator":7})").status, 400);
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-1","operator":"op-7"})").status, 200);
    ASSERT_EQ(settled(2), "passed");
    const json first = phones()[1];
    EXPECT_EQ(first["operator"], "op-7");
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-1","operator":"op-8"})").status, 200);
    ASSERT_EQ(settled(2), "passed");
    const json second = phones()[1];
    const json runs = storedRuns(*client);
    ASSERT_EQ(runs.size(), 2u);
    for (const json& r : runs) {
        const std::string folder = r["folder"];
        SCOPED_TRACE(folder);
        EXPECT_TRUE(std::filesystem::path(folder).is_absolute());
        // rfind with position 0 matches only at the very start, so this checks that the folder
        // begins with the panel's out folder, not merely that it contains the name somewhere.
        EXPECT_EQ(folder.rfind(dir.path() + "/out/", 0), 0u);
        // The run's id is part of the folder name. That keeps two runs of one serial on one phone
        // apart, as the check after the loop confirms.
        EXPECT_NE(folder.find(r["id"].get<std::string>()), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(folder + "/report.txt"));
    }
    EXPECT_NE(runs[0]["folder"], runs[1]["folder"]);
    // The store lists the newest first, so its first entry is the second run, whose folder the
    // tile shows now.
    EXPECT_EQ(second["folder"], runs[0]["folder"]);
    // Looks up the first run by the id its tile had. The later run with another operator must not
    // have changed that record.
    const std::optional<RunRecord> stored =
        openStore(dir.path() + "/results.db")->run(first["run"]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->station, "panel-station");
    EXPECT_EQ(stored->operatorId, "op-7");
}

TEST_F(PanelApi, ATokenIsNeededToStartOrStopAndAWrongOneChangesNothing) {
    start("s3cret-line7-token");
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer s3cret-line7-tokeN"}}, 401},
        {"a prefix of it", {{"Authorization", "Bearer s3cret"}}, 401},
        {"not a bearer", {{"Authorization", "s3cret-line7-token"}}, 401},
        // No cookie stands for the token: one would go to every port of the host.
        {"the token as a cookie",
         {{"Cookie", "kolvane-token=7333637265742d6c696e65372d746f6b656e"}},
         401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post("/api/start", R"({"phone":2})", c.headers).status, c.status);
        EXPECT_EQ(post("/api/start", R"({"all":true})", c.headers).status, c.status);
        EXPECT_EQ(state(2), "idle");
    }
    const httplib::Headers good{{"Authorization", "Bearer s3cret-line7-token"}};
    ASSERT_EQ(post("/api/start", R"({"phone":1,"serial":"SN-1"})", good).status, 200);
    EXPECT_EQ(post("/api/stop", R"({"phone":1})").status, 401);
    EXPECT_EQ(state(1), "running");
    EXPECT_EQ(post("/api/stop", R"({"phone":1})", good).status, 200);
    EXPECT_EQ(settled(1), "stopped");
    EXPECT_TRUE(json::parse(client->Get("/api/phones")->body)["token_required"]);
}

// Refusals are split by cause: 403 when the headers show that another site sent the request, 415
// when the body's type is not JSON. An HTML form can post across sites without asking first but
// cannot send application/json, so the type check closes that way in.
TEST_F(PanelApi, RequestsFromAnotherSiteAreRefused) {
    start();
    // The panel's own origin includes the port, which the system picked at bind time, so the text
    // has to be put together here.
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        httplib::Headers headers;
        const char* type;
        int status;
    };
    const Case cases[] = {
        {"another origin", {{"Origin", "http://evil.example"}}, "application/json", 403},
        {"an opaque origin", {{"Origin", "null"}}, "application/json", 403},
        {"the browser says cross-site",
         {{"Sec-Fetch-Site", "cross-site"}},
         "application/json",
         403},
        {"the browser says same-site", {{"Sec-Fetch-Site", "same-site"}}, "application/json", 403},
        {"a form's body", {}, "application/x-www-form-urlencoded", 415},
        {"plain text", {}, "text/plain", 415},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post("/api/start", R"({"phone":2})", c.headers, c.type).status, c.status);
        EXPECT_EQ(state(2), "idle");
    }
    // The control for the table: the same headers with values that name the panel itself are
    // accepted, so the refusals come from the values and not from the headers being there.
    EXPECT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-2"})",
                   {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}})
                  .status,
              200);
    EXPECT_EQ(settled(2), "passed");
}

TEST_F(PanelApi, ARunIsStoredAndItsReportsDownload) {
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"<b>SN</b>"})").status, 200);
    ASSERT_EQ(settled(2), "passed");
    const std::string run = phones()[1]["run"];
    auto report = client->Get(("/api/runs/" + run + "/report.json").c_str());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 200);
    EXPECT_NE(report->get_header_value("Content-Disposition").find("attachment"),
              std::string::npos);
    EXPECT_EQ(json::parse(report->body)[0]["serial"], "<b>SN</b>");
    auto junit = client->Get(("/api/runs/" + run + "/junit.xml").c_str());
    ASSERT_TRUE(junit);
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(junit->body.c_str()));
    EXPECT_STREQ(xml.select_node("//property[@name='serial']").node().attribute("value").value(),
                 "<b>SN</b>");
    // Stored before the panel shows it ended.
    const json runs = json::parse(client->Get("/api/runs?serial=%3Cb%3ESN%3C/b%3E")->body)["runs"];
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["id"], run);
    EXPECT_EQ(runs[0]["outcome"], "passed");
    EXPECT_EQ(json::parse(client->Get("/api/runs?serial=other")->body)["runs"].size(), 0u);
    // A second run on the phone: until it ends, its report is the store's, never the first's.
    free.close();
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-2"})").status, 200);
    const std::string second = phones()[1]["run"];
    ASSERT_NE(second, run);
    int status = 0;
    std::string body;
    for (int i = 0; i < 2000 && status != 200; ++i) {  // stored a moment after its start
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (auto r = client->Get(("/api/runs/" + second + "/report.json").c_str())) {
            status = r->status;
            body = r->body;
        }
    }
    ASSERT_EQ(status, 200);
    EXPECT_EQ(json::parse(body)[0]["passed"], 0);
    free.open();
    EXPECT_EQ(settled(2), "passed");
    struct Case {
        std::string path;
        int status;
    };
    const Case cases[] = {
        {"/api/runs/" + std::string(32, '0') + "/report.json", 404},
        {"/api/runs/../report.json", 404},
        {"/api/runs/" + run + "/other.txt", 404},
        {"/api/runs?limit=0", 400},
        {"/api/runs?limit=x", 400},
        {"/nowhere", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto a = client->Get(c.path.c_str());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
    }
}

TEST_F(PanelApi, EventsComeInOrderAndAReturningPageGetsWhatItMissed) {
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-2"})").status, 200);
    ASSERT_EQ(settled(2), "passed");
    // A page that saw the first event of this server comes back: it gets the rest, in order.
    const std::string epoch = json::parse(client->Get("/api/phones")->body)["epoch"];
    std::string stream;
    httplib::Client events("127.0.0.1", port);
    events.set_read_timeout(20, 0);
    events.Get("/api/events", {{"Last-Event-ID", epoch + "-1"}},
               [&](const char* data, std::size_t n) {
                   stream.append(data, n);
                   return stream.find("\"state\":\"passed\"") == std::string::npos;
               });
    const std::size_t second = stream.find("id: " + epoch + "-2\n");
    const std::size_t third = stream.find("id: " + epoch + "-3\n");
    ASSERT_NE(second, std::string::npos) << stream;
    ASSERT_NE(third, std::string::npos) << stream;
    EXPECT_LT(second, third);
    EXPECT_EQ(stream.find("id: " + epoch + "-1\n"), std::string::npos);
    EXPECT_NE(stream.find("\"step\":{"), std::string::npos);
    EXPECT_EQ(stream.find("\"text\":"), std::string::npos) << "the step's keys are the report's";
}

// A prompt on a tile: the operator's answer is the step's outcome, kept with
// the step with who answered; a note stays while the steps after it run.
TEST_F(PanelApi, APromptsAnswerDecidesItsStepAndIsKeptWithIt) {
    sequenceText =
        "note \"Face the camera\"\n"
        "GetMaxVolume expect value==15\n"
        "prompt \"Is the picture sharp?\"\n"
        "note \"Put it down\"\n";
    start();
    struct Case {
        const char* verdict;
        json body;  // what the answer adds to phone, prompt and verdict
        const char* by;
        const char* state;
    };
    const Case cases[] = {
        {"pass", json::object(), "panel", "passed"},
        {"fail", json::object(), "panel", "failed"},
        {"pass", {{"operator", "OP-17"}}, "OP-17", "passed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verdict) + " " + c.body.dump());
        held.close();
        ASSERT_EQ(post("/api/start", R"({"phone":1,"serial":"SN-1"})").status, 200);
        // The note stays while the next step waits for the phone.
        const json noted = tileWhen(1, [](const json& p) { return p["done"] == 1; });
        ASSERT_FALSE(noted.is_null());
        EXPECT_EQ(noted["step"], "GetMaxVolume expect value==15");
        EXPECT_EQ(noted["note"], "Face the camera");
        EXPECT_TRUE(noted["prompt"].is_null());
        held.open();
        const json prompt = promptOn(1);
        ASSERT_FALSE(prompt.is_null());
        EXPECT_EQ(prompt["text"], "Is the picture sharp?");
        EXPECT_EQ(prompt["timeout_ms"], promptTimeoutMs);
        EXPECT_EQ(phones()[0]["note"], "") << "a prompt takes the note's place";
        json body = c.body;
        body.update({{"phone", 1}, {"prompt", prompt["id"]}, {"verdict", c.verdict}});
        const int64_t before = nowMs();
        const Answer a = post("/api/answer", body.dump());
        ASSERT_EQ(a.status, 200) << a.body.dump();
        EXPECT_EQ(a.body["by"], c.by);
        EXPECT_EQ(settled(1), c.state);
        const json tile = phones()[0];
        EXPECT_EQ(tile["note"], "") << "a note lasts as long as its run";
        EXPECT_TRUE(tile["prompt"].is_null());
        const json ran = steps(1);
        ASSERT_EQ(ran.size(), std::string(c.verdict) == "pass" ? 4u : 3u) << ran.dump();
        const json& asked = ran[2];
        EXPECT_EQ(asked["status"], c.verdict);
        EXPECT_EQ(asked["answer"]["by"], c.by);
        EXPECT_GE(asked["answer"]["at_ms"].get<int64_t>(), before);
        EXPECT_LE(asked["answer"]["at_ms"].get<int64_t>(), nowMs());
        if (std::string(c.verdict) == "fail") {
            EXPECT_NE(tile["message"].get<std::string>().find("Is the picture sharp?"),
                      std::string::npos);
        }
    }
}

// Two pages answer one prompt: the first counts, the second is refused and
// changes nothing; answers that are not answers are refused as the other posts are.
TEST_F(PanelApi, APromptTakesOneAnswerAndBadAnswersChangeNothing) {
    sequenceText = "prompt \"Did it vibrate?\"\n";
    start("line-token");
    const httplib::Headers good{{"Authorization", "Bearer line-token"}};
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-2"})", good).status, 200);
    const json prompt = promptOn(2);
    ASSERT_FALSE(prompt.is_null());
    const uint64_t id = prompt["id"];
    struct Case {
        json body;
        httplib::Headers headers;
        int status;
        std::string says;
    };
    const std::string ids = std::to_string(id);
    const Case cases[] = {
        {{{"phone", 2}, {"prompt", id}, {"verdict", "fail"}}, {}, 401, "token"},
        {{{"phone", 2}, {"prompt", id}, {"verdict", "fail"}},
         {{"Authorization", "Bearer line-token"}, {"Origin", "http://evil.example"}},
         403,
         "another site"},
        {{{"phone", 1}, {"prompt", id}, {"verdict", "fail"}}, good, 409, "no prompt " + ids},
        {{{"phone", 2}, {"prompt", id + 1}, {"verdict", "fail"}}, good, 409, "no prompt"},
        {{{"phone", 9}, {"prompt", id}, {"verdict", "fail"}}, good, 404, "no phone 9"},
        {{{"prompt", id}, {"verdict", "fail"}}, good, 404, "no phone"},
        {{{"phone", 2}, {"prompt", ids}, {"verdict", "fail"}}, good, 400, "\"prompt\""},
        {{{"phone", 2}, {"prompt", -1}, {"verdict", "fail"}}, good, 400, "\"prompt\""},
        {{{"phone", 2}, {"verdict", "fail"}}, good, 400, "\"prompt\""},
        {{{"phone", 2}, {"prompt", id}, {"verdict", "maybe"}}, good, 400, "\"verdict\""},
        {{{"phone", 2}, {"prompt", id}, {"verdict", true}}, good, 400, "\"verdict\""},
        {{{"phone", 2}, {"prompt", id}, {"verdict", "fail"}, {"operator", ""}},
         good,
         400,
         "\"operator\""},
        {{{"phone", 2}, {"prompt", id}, {"verdict", "fail"}, {"operator", std::string(65, 'o')}},
         good,
         400,
         "\"operator\""},
        {{{"phone", 2}, {"prompt", id}, {"verdict", "fail"}, {"operator", "OP\n1"}},
         good,
         400,
         "\"operator\""},
        {{{"phone", 2}, {"prompt", id}, {"verdict", "fail"}, {"operator", 7}},
         good,
         400,
         "\"operator\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const Answer a = post("/api/answer", c.body.dump(), c.headers);
        EXPECT_EQ(a.status, c.status);
        EXPECT_NE(a.body.value("error", "").find(c.says), std::string::npos) << a.body.dump();
    }
    EXPECT_EQ(phones()[1]["prompt"]["id"], id) << "still waiting";
    EXPECT_EQ(state(2), "running");

    // Two pages at once: one answer counts.
    std::vector<std::thread> pages;
    std::vector<int> statuses(2);
    for (int i = 0; i < 2; ++i) {
        pages.emplace_back([&, i] {
            httplib::Client page("127.0.0.1", port);
            const json body = {{"phone", 2},
                               {"prompt", id},
                               {"verdict", i == 0 ? "pass" : "fail"},
                               {"operator", "page-" + std::to_string(i)}};
            auto r = page.Post("/api/answer", good, body.dump(), "application/json");
            statuses[static_cast<std::size_t>(i)] = r ? r->status : 0;
        });
    }
    for (std::thread& t : pages) t.join();
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
    const std::string ended = settled(2);
    const json step = steps(2)[0];
    // The step is the answer that counted, whichever page it came from.
    EXPECT_EQ(step["status"], ended == "passed" ? "pass" : "fail");
    EXPECT_EQ(step["answer"]["by"], ended == "passed" ? "page-0" : "page-1");
    EXPECT_EQ(answer(2, prompt, "pass", good).status, 409) << "and after the run, nothing";
}

// A prompt no one answers fails when its time is up.
TEST_F(PanelApi, APromptNoOneAnswersFailsWhenItsTimeIsUp) {
    sequenceText = "prompt \"Is the LED green?\"\nGetMaxVolume\n";
    promptTimeoutMs = 300;
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-2"})").status, 200);
    const json prompt = promptOn(2);
    ASSERT_FALSE(prompt.is_null());
    EXPECT_EQ(settled(2), "failed");
    const json ran = steps(2);
    ASSERT_EQ(ran.size(), 1u) << "the run ended at the failed prompt";
    EXPECT_NE(ran[0]["message"].get<std::string>().find("no answer within"), std::string::npos);
    EXPECT_TRUE(ran[0]["answer"].is_null()) << "no one answered";
    EXPECT_EQ(answer(2, prompt, "pass").status, 409);
    EXPECT_EQ(phones()[1]["state"], "failed");
}

// A Stop while a prompt waits (a minute here) stops the run at once.
TEST_F(PanelApi, AStopWhileAPromptWaitsStopsTheRun) {
    sequenceText = "prompt \"Is the LED green?\"\nGetMaxVolume\n";
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-2"})").status, 200);
    const json waiting = promptOn(2);
    ASSERT_FALSE(waiting.is_null());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(post("/api/stop", R"({"phone":2})").status, 200);
    EXPECT_EQ(settled(2), "stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20))
        << "its prompt had a minute left";
    EXPECT_TRUE(phones()[1]["prompt"].is_null());
    EXPECT_EQ(answer(2, waiting, "pass").status, 409);
    const std::string run = phones()[1]["run"];
    const json runs = json::parse(client->Get("/api/runs")->body)["runs"];
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["id"], run);
    EXPECT_EQ(runs[0]["outcome"], "stopped");
}

// Prompts, answers and notes reach a page as events, in the order they happened.
TEST_F(PanelApi, PromptsAnswersAndNotesAreEvents) {
    sequenceText = "note \"Hold it up\"\nprompt \"Screen white?\"\n";
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-2"})").status, 200);
    const json prompt = promptOn(2);
    ASSERT_FALSE(prompt.is_null());
    ASSERT_EQ(answer(2, prompt, "pass").status, 200);
    ASSERT_EQ(settled(2), "passed");
    std::vector<json> seen;
    httplib::Client events("127.0.0.1", port);
    events.set_read_timeout(20, 0);
    const std::string epoch = json::parse(client->Get("/api/phones")->body)["epoch"];
    std::string stream;
    events.Get(
        "/api/events", {{"Last-Event-ID", epoch + "-0"}}, [&](const char* data, std::size_t n) {
            stream.append(data, n);
            // Read on to the end of the event that says so.
            const std::size_t passed = stream.find("\"state\":\"passed\"");
            return passed == std::string::npos || stream.find("\n\n", passed) == std::string::npos;
        });
    std::vector<std::string> kinds;
    for (std::size_t at = stream.find("data: ");
         at != std::string::npos && stream.find('\n', at) != std::string::npos;
         at = stream.find("data: ", at + 1)) {
        const json e = json::parse(stream.substr(at + 6, stream.find('\n', at) - at - 6));
        for (const char* k : {"note", "prompt", "answer", "step"})
            if (e.contains(k)) kinds.push_back(k);
        if (e.contains("note")) {
            EXPECT_EQ(e["note"]["text"], "Hold it up");
        }
        if (e.contains("prompt")) {
            EXPECT_EQ(e["prompt"]["text"], "Screen white?");
            EXPECT_EQ(e["phone"]["prompt"]["id"], e["prompt"]["id"]);
        }
        if (e.contains("answer")) {
            EXPECT_EQ(e["answer"]["verdict"], "pass");
            EXPECT_EQ(e["answer"]["by"], "panel");
            EXPECT_TRUE(e["phone"]["prompt"].is_null());
        }
        EXPECT_FALSE(e["phone"].contains("steps")) << "an event carries its own step only";
        // A step's event carries what the step changed on the tile; the others the whole tile.
        std::set<std::string> keys;
        for (const auto& [k, v] : e["phone"].items()) keys.insert(k);
        if (e.contains("step")) {
            EXPECT_EQ(keys, (std::set<std::string>{"id", "event", "state", "step", "done",
                                                   "elapsed_ms", "transfer"}));
        } else {
            EXPECT_TRUE(keys.count("name") && keys.count("folder") && keys.count("note"))
                << e["phone"].dump();
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"note", "step", "prompt", "answer", "step"}));
}

// One request written as bytes on a connection of its own; the answer as it
// came, until the panel closed or ms passed.
std::string talk(int port, const std::string& request, int ms = 5000) {
    const int fd = testkit::connectLoopback(port);
    if (fd < 0) return "";
    // The result is not looked at, because the panel may answer and close before it has taken the
    // whole request, as with a target that is too long. The answer is what counts.
    testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(request.data()), request.size());
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        // Waits in short turns so that the deadline is checked again even when the panel stays
        // silent.
        if (!testkit::readable(fd, 50)) continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

// The status of an answer's first line, or 0.
int statusOf(const std::string& answer) {
    // The prefix is nine characters long, and atoi stops at the space after the number, so
    // "HTTP/1.1 421 ..." gives 421. Twelve characters are enough, which lets callers pass a head
    // that was cut short.
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Returns what follows the blank line as it came over the wire, without undoing a chunked
// encoding, or nothing when the head never ended.
std::string bodyOf(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A web page of another site reaches the panel through its own name (its DNS
// points that name here): the Host names it, and the panel answers nothing else.
TEST_F(PanelApi, OnlyTheNamesThePanelIsReachedByAreServed) {
    allowHosts = {"station-7.line"};
    start();
    const std::string p = ":" + std::to_string(port);
    struct Case {
        const char* request;  // {HOST} stands for the Host header's line
        std::string host;
        int status;
    };
    const std::string start =
        "POST /api/start HTTP/1.1\r\n{HOST}Content-Type: application/json\r\n"
        "Origin: http://rebind.example" +
        p +
        "\r\nConnection: close\r\nContent-Length: 11\r\n\r\n"
        "{\"phone\":2}";
    const std::string get = "GET /api/phones HTTP/1.1\r\n{HOST}Connection: close\r\n\r\n";
    const std::string runs = "GET /api/runs HTTP/1.1\r\n{HOST}Connection: close\r\n\r\n";
    const std::string page = "GET / HTTP/1.1\r\n{HOST}Connection: close\r\n\r\n";
    const std::string events = "GET /api/events HTTP/1.1\r\n{HOST}Connection: close\r\n\r\n";
    const Case cases[] = {
        {start.c_str(), "rebind.example" + p, 421},
        {get.c_str(), "rebind.example" + p, 421},
        {runs.c_str(), "rebind.example" + p, 421},
        {page.c_str(), "rebind.example" + p, 421},
        {events.c_str(), "rebind.example" + p, 421},
        {get.c_str(), "localhost.rebind.example" + p, 421},
        {get.c_str(), "127.0.0.1.rebind.example" + p, 421},
        {get.c_str(), "station-7.line.example" + p, 421},
        {get.c_str(), "192.168.1.10" + p, 421},  // not the address it listens on
        {get.c_str(), "", 421},
        {get.c_str(), "rebind.example@127.0.0.1" + p, 421},
        {get.c_str(), "127.0.0.1." + p, 421},
        {get.c_str(), "localhost." + p, 421},
        {get.c_str(), "[::1" + p, 421},
        // One authority and nothing after it.
        {get.c_str(), "127.0.0.1" + p + " evil.example", 421},
        {get.c_str(), "127.0.0.1" + p + "/evil", 421},
        {get.c_str(), "127.0.0.1:" + std::string(7, '9'), 421},
        {get.c_str(), "[::1]x" + p, 421},
        {get.c_str(), "[evil.example]" + p, 421},
        {get.c_str(), "127.0.0.1" + p, 200},
        {get.c_str(), "localhost" + p, 200},
        {get.c_str(), "LocalHost" + p, 200},
        {get.c_str(), "localhost", 200},
        {get.c_str(), "127.0.0.2" + p, 200},
        {get.c_str(), "[::1]" + p, 200},
        {get.c_str(), "station-7.line" + p, 200},
        {page.c_str(), "Station-7.LINE" + p, 200},
    };
    for (const Case& c : cases) {
        std::string request = c.request;
        request.replace(request.find("{HOST}"), 6, "Host: " + c.host + "\r\n");
        SCOPED_TRACE(request.substr(0, request.find('\r')) + " Host: " + c.host);
        const std::string answer = talk(port, request);
        EXPECT_EQ(statusOf(answer), c.status) << answer;
        if (c.status == 421) {
            EXPECT_EQ(bodyOf(answer).find("serial"), std::string::npos);
        }
    }
    std::string noHost = get;
    noHost.replace(noHost.find("{HOST}"), 6, "");
    EXPECT_EQ(statusOf(talk(port, noHost)), 400);
    // An absolute target names its host: checked as the Host is.
    EXPECT_EQ(statusOf(talk(port, "GET http://rebind.example" + p +
                                      "/api/phones HTTP/1.1\r\nHost: 127.0.0.1" + p +
                                      "\r\nConnection: close\r\n\r\n")),
              421);
    EXPECT_EQ(state(2), "idle");  // the start from the other name did nothing
}

// On every address the panel is named by this machine's own addresses,
// localhost and the names it is given: not by any address at all.
TEST_F(PanelApi, OnAWildcardOnlyThisMachinesAddressesNameIt) {
    allowHosts = {"station-7.line"};
    start("s3cret-line7-token", "0.0.0.0");
    const std::string p = ":" + std::to_string(port);
    // One of this machine's addresses that is not loopback, when it has one.
    std::string own;
    ifaddrs* all = nullptr;
    ASSERT_EQ(getifaddrs(&all), 0);
    for (ifaddrs* a = all; a != nullptr && own.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
        if (std::string(text).rfind("127.", 0) != 0) own = text;
    }
    freeifaddrs(all);
    struct Case {
        std::string host;
        int status;
    };
    std::vector<Case> cases = {
        {"8.8.8.8" + p, 421},        {"203.0.113.9" + p, 421},
        {"[2001:db8::1]" + p, 421},  {"127.0.0.1" + p + " evil.example", 421},
        {"evil.example" + p, 421},   {"127.0.0.1" + p, 200},
        {"127.0.0.9" + p, 200},      {"[::1]" + p, 200},
        {"[0:0::1]" + p, 200},       {"localhost" + p, 200},
        {"station-7.line" + p, 200},
    };
    if (!own.empty()) cases.push_back({own + p, 200});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string answer =
            talk(port, "GET /api/phones HTTP/1.1\r\nHost: " + c.host +
                           "\r\nAuthorization: Bearer s3cret-line7-token\r\nConnection: "
                           "close\r\n\r\n");
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    }
}

// A head whose last byte comes late (its CR in one packet, its LF 0.2 s
// after), from another site and with no token, is answered like any other;
// the panel and a run going on keep on.
TEST_F(PanelApi, AHeadWhoseLastByteComesLateIsAnsweredAndTheRunGoesOn) {
    start("s3cret-line7-token", "0.0.0.0");
    const httplib::Headers good{{"Authorization", "Bearer s3cret-line7-token"}};
    ASSERT_EQ(post("/api/start", R"({"phone":1,"serial":"SN-SPLIT"})", good).status, 200);
    ASSERT_EQ(state(1), "running");
    struct Case {
        std::string first, then;
        int status;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", "\n", 421},
        {"GET /api/phones HTTP/1.1\r\nHost: 127.0.0.1\r\n\r", "\n", 401},
        {"GET /api/phones HTTP/1.1\r\nHost: 127.0.0.1\r\nX-" + std::string(8000, 'h') + ": y\r",
         "\n\r\n", 401},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r", "\n\r\n", 200},
    };
    for (int round = 0; round < 5; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.first.substr(0, 30));
            const int fd = testkit::connectLoopback(port);
            ASSERT_GE(fd, 0);
            testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(c.first.data()), c.first.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(c.then.data()), c.then.size());
            ASSERT_TRUE(testkit::readable(fd, 5000));
            char head[64] = {};
            recv(fd, head, sizeof head - 1, 0);
            close(fd);
            EXPECT_EQ(statusOf(head), c.status) << head;
        }
    }
    EXPECT_EQ(state(1), "running");
    held.open();
    EXPECT_EQ(settled(1), "passed");
}

// Whatever other clients do, the operator gets in: beside each hostile
// client below, an operator with the token lists the tiles, opens an event
// stream, starts and stops, and every one of those is answered within a second.
TEST_F(PanelApi, TheOperatorGetsInWhateverOtherClientsDo) {
    const std::string token = "s3cret-line7-token";
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    using Clock = std::chrono::steady_clock;
    // Each keeps at it until told to stop; clients of their own (127.0.1.x,
    // or 127.0.0.x past the operator's 127.0.0.1), placed once it has tried
    // all its connections once.
    struct Hostile {
        const char* name;
        std::function<void(int at, const std::atomic<bool>& stop, std::atomic<bool>& placed)>
            attack;
    };
    // n connections from each of clients addresses from `from` on, each
    // opened again once the panel closes it.
    const auto hold = [](uint32_t from, std::size_t n, const std::string& send,
                         const std::atomic<bool>& stop, std::atomic<bool>& placed, int at,
                         int rcvbuf = 0, uint32_t clients = 1) {
        std::vector<int> fds(n * clients, -1);
        while (!stop) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                int& fd = fds[i];
                if (fd >= 0) {
                    pollfd p{fd, POLLRDHUP, 0};
                    if (poll(&p, 1, 0) == 0) continue;
                    close(fd);
                }
                fd = testkit::connectLoopbackFrom(at, from + static_cast<uint32_t>(i / n));
                if (fd < 0) continue;
                if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
                fcntl(fd, F_SETFL, O_NONBLOCK);
                [[maybe_unused]] const ssize_t k =
                    ::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
                if (stop) break;
            }
            placed = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (const int fd : fds)
            if (fd >= 0) close(fd);
    };
    const std::string stream = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
    std::string unread;
    for (int i = 0; i < 200; ++i)
        unread += "GET /panel.js HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
    const Hostile rows[] = {
        {"1,100 idle connections",
         [&](int at, const std::atomic<bool>& stop, std::atomic<bool>& placed) {
             hold(testkit::otherClient(1), 1100, "", stop, placed, at);
         }},
        // Past the panel's 1,024 connections: every one the operator opens
        // puts out one of theirs.
        {"idle connections from 249 addresses, 8 each, and a head begun from 16 more",
         [&](int at, const std::atomic<bool>& stop, std::atomic<bool>& placed) {
             std::atomic<bool> begun{false};
             std::thread heads([&] {
                 hold(testkit::otherClient(100), 8, "GET /api/phones HTTP/1.1\r\n", stop, begun, at,
                      0, 16);
             });
             hold((127u << 24) + 2, 8, "", stop, placed, at, 0, 249);
             heads.join();
         }},
        {"256 event streams from one client",
         [&](int at, const std::atomic<bool>& stop, std::atomic<bool>& placed) {
             hold(testkit::otherClient(2), 256, stream, stop, placed, at);
         }},
        {"16 readers of a store another program holds locked",
         [&](int at, const std::atomic<bool>& stop, std::atomic<bool>& placed) {
             sqlite3* db = nullptr;
             sqlite3_open((dir.path() + "/results.db").c_str(), &db);
             sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
             placed = true;
             std::vector<std::thread> readers;
             for (uint32_t r = 0; r < 16; ++r) {
                 readers.emplace_back([&, r] {
                     while (!stop) {
                         const int fd =
                             testkit::connectLoopbackFrom(at, testkit::otherClient(3 + r));
                         const std::string ask = std::string("GET ") +
                                                 (r % 2 ? "/api/yield" : "/api/runs") +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
                         testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(ask.data()),
                                          ask.size());
                         testkit::readable(fd, 200);
                         close(fd);
                     }
                 });
             }
             for (std::thread& t : readers) t.join();
             sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"readers that never read what they asked",
         [&](int at, const std::atomic<bool>& stop, std::atomic<bool>& placed) {
             hold(testkit::otherClient(20), 64, unread, stop, placed, at, 4096);
         }},
    };
    for (const Hostile& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        start(token, "0.0.0.0");
        held.close();  // phone 1 runs until stopped
        // A run first, so that the store is there to be held.
        const httplib::Headers good{{"Authorization", "Bearer " + token}};
        ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-FIRST"})", good).status, 200);
        ASSERT_EQ(settled(2), "passed");
        std::atomic<bool> stop{false}, placed{false};
        // Stopped and joined however the row ends.
        struct Attacker {
            std::atomic<bool>& stop;
            std::thread thread;
            ~Attacker() {
                stop = true;
                thread.join();
            }
        } attacker{stop, std::thread([&] { row.attack(port, stop, placed); })};
        const auto by = Clock::now() + std::chrono::seconds(20);
        while (!placed && Clock::now() < by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(placed) << "the hostile client never took its places";
        httplib::Client op("127.0.0.1", port);
        op.set_connection_timeout(1, 0);
        op.set_read_timeout(1, 0);
        op.set_keep_alive(true);
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            auto listed = op.Get("/api/phones", good);
            ASSERT_TRUE(listed) << "no answer to the tile list";
            EXPECT_EQ(listed->status, 200);
            const std::string serial = "SN-OP-" + std::to_string(round);
            auto started =
                op.Post("/api/start", good, json{{"phone", 1}, {"serial", serial}}.dump(),
                        "application/json");
            ASSERT_TRUE(started) << "no answer to Start";
            EXPECT_EQ(started->status, 200) << started->body;
            auto stopped = op.Post("/api/stop", good, R"({"phone":1})", "application/json");
            ASSERT_TRUE(stopped) << "no answer to Stop";
            EXPECT_EQ(stopped->status, 200) << stopped->body;
            // The operator's page follows too.
            const int fd = testkit::connectLoopback(port);
            ASSERT_TRUE(testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(stream.data()),
                                         stream.size()));
            EXPECT_TRUE(testkit::readable(fd, 1000)) << "no answer to the event stream";
            char head[16] = {};
            recv(fd, head, sizeof head - 1, 0);
            close(fd);
            EXPECT_EQ(statusOf(head), 200) << head;
            ASSERT_EQ(settled(1), "stopped");
        }
    }
}

// Off loopback the token guards the reads too: the phones, their serials and reports.
TEST_F(PanelApi, OffLoopbackEveryApiRequestNeedsTheToken) {
    start("s3cret-line7-token", "0.0.0.0");
    const httplib::Headers good{{"Authorization", "Bearer s3cret-line7-token"}};
    ASSERT_EQ(post("/api/start", R"({"phone":2,"serial":"SN-OFF"})", good).status, 200);
    std::string run;
    for (int i = 0; i < 500 && run.empty(); ++i) {
        auto r = client->Get("/api/phones", good);
        ASSERT_TRUE(r);
        const json tile = json::parse(r->body)["phones"][1];
        if (tile["state"] == "passed") run = tile["run"];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(run.empty());
    const std::string cookie = "kolvane-token=" + [] {
        std::string hex;
        for (const unsigned char c : std::string("s3cret-line7-token")) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        return hex;
    }();
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    const std::vector<std::string> reads = {"/api/phones", "/api/runs?serial=SN-OFF",
                                            "/api/runs/" + run + "/report.json",
                                            "/api/runs/" + run + "/junit.xml", "/api/events"};
    std::vector<Case> cases;
    for (const std::string& path : reads) {
        cases.push_back({path, {}, 401});
        cases.push_back({path, {{"Authorization", "Bearer s3cret-line7-tokeN"}}, 401});
        cases.push_back({path, {{"Cookie", "kolvane-token=s3cret-line7-token"}}, 401});
        cases.push_back({path, good, 200});
        cases.push_back({path, {{"Cookie", "other=1; " + cookie}}, 401});
    }
    cases.push_back({"/", {}, 200});  // the page loads and asks for the token
    cases.push_back({"/panel.js", {}, 200});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.begin()->second));
        httplib::Client one("127.0.0.1", port);
        one.set_read_timeout(20, 0);
        int status = 0;
        std::string body;
        if (c.path == "/api/events") {
            // The stream's head is all this needs.
            auto r = one.Get(
                c.path.c_str(), c.headers,
                [&](const httplib::Response& head) {
                    status = head.status;
                    return false;
                },
                [](const char*, std::size_t) { return false; });
            (void)r;
        } else {
            auto r = one.Get(c.path.c_str(), c.headers);
            ASSERT_TRUE(r);
            status = r->status;
            body = r->body;
        }
        EXPECT_EQ(status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(body.find("SN-OFF"), std::string::npos);
        }
    }
    // No answer sets a cookie: another server of the host would get it.
    auto r = client->Get("/api/phones", good);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_header("Set-Cookie"));

    // Where a page cannot send the header, a ticket asked with the token: a
    // stream's once, the reports' for their links; neither for anything else.
    const auto ticket = [&](const char* what) {
        auto t = client->Post("/api/tickets", good, json{{"for", what}}.dump(), "application/json");
        return t && t->status == 200 ? json::parse(t->body)["ticket"].get<std::string>() : "";
    };
    const auto status = [&](const std::string& path) {
        httplib::Client one("127.0.0.1", port);
        one.set_read_timeout(2, 0);
        int got = 0;
        one.Get(
            path.c_str(),
            [&](const httplib::Response& head) {
                got = head.status;
                return false;
            },
            [](const char*, std::size_t) { return false; });
        return got;
    };
    EXPECT_EQ(client->Post("/api/tickets", R"({"for":"events"})", "application/json")->status, 401);
    const std::string events = ticket("events"), reports = ticket("reports");
    ASSERT_EQ(events.size(), 32u);
    ASSERT_EQ(reports.size(), 32u);
    const std::string report = "/api/runs/" + run + "/report.json?ticket=";
    struct Use {
        std::string path;
        int status;
    };
    const Use uses[] = {
        {"/api/events?ticket=" + events, 200},
        {"/api/events?ticket=" + events, 401},  // used
        {"/api/phones?ticket=" + reports, 401},
        {"/api/events?ticket=" + reports, 401},
        {report + events, 401},
        {report + reports, 200},
        {report + reports, 200},
        {"/api/runs/" + run + "/junit.xml?ticket=" + reports, 200},
        {report + std::string(32, '0'), 401},
        {report, 401},
    };
    for (const Use& u : uses) {
        SCOPED_TRACE(u.path);
        EXPECT_EQ(status(u.path), u.status);
    }
}

// Event streams that stay open take no worker: starts and reads are answered
// while they wait, a start is run once, when asked, and streams past the
// panel's number get 503.
TEST_F(PanelApi, OpenEventStreamsLeaveTheOthersAnswered) {
    start();
    for (const std::size_t streams : {std::size_t{70}, std::size_t{500}}) {
        SCOPED_TRACE(std::to_string(streams) + " streams");
        std::vector<int> fds;
        const std::string ask = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // Each from a client of its own: one client's streams are fewer.
        for (std::size_t i = 0; i < streams; ++i) {
            const int fd = testkit::connectLoopbackFrom(port, testkit::otherClient(i));
            ASSERT_GE(fd, 0);
            testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(ask.data()), ask.size());
            fds.push_back(fd);
        }
        std::size_t open = 0, refused = 0;
        for (const int fd : fds) {
            ASSERT_TRUE(testkit::readable(fd, 20000));
            char head[64] = {};
            ASSERT_GT(recv(fd, head, sizeof head - 1, 0), 12);
            const int status = statusOf(head);
            open += status == 200;
            refused += status == 503;
        }
        EXPECT_EQ(open, std::min(streams, limits.streams));
        EXPECT_EQ(refused, streams - open);

        const std::string before = phones()[1].value("run", "");
        httplib::Client quick("127.0.0.1", port);
        quick.set_read_timeout(20, 0);
        auto started =
            quick.Post("/api/start", R"({"phone":2,"serial":"SN-2"})", "application/json");
        ASSERT_TRUE(started) << "no answer to Start";
        EXPECT_EQ(started->status, 200);
        auto listed = quick.Get("/api/phones");
        ASSERT_TRUE(listed) << "no answer to /api/phones";
        EXPECT_EQ(listed->status, 200);
        EXPECT_EQ(settled(2), "passed");
        const std::string run = phones()[1]["run"];
        EXPECT_NE(run, before);
        for (const int fd : fds) close(fd);
        // Nothing asked while they were open runs after they close.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(phones()[1]["run"], run);
        EXPECT_EQ(state(2), "passed");
    }
}

// Clients that send their request a byte a second hold no worker and are
// answered 408 once their time is up; the others are answered meanwhile.
TEST_F(PanelApi, SlowRequestsAreCutOffAndTheOthersAnswered) {
    limits.arrival = std::chrono::milliseconds(1500);
    const std::string head = "GET /api/phones HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string body =
        "POST /api/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n"
        "{\"all\":true}";
    struct Case {
        const char* name;
        const char* host;
        std::string token;
        const std::string& request;
        std::size_t atOnce;  // bytes sent at once before the rest trickles
    };
    const Case cases[] = {
        {"its head a byte a second", "127.0.0.1", "", head, 0},
        {"its head, behind a token", "0.0.0.0", "s3cret-line7-token", head, 0},
        {"its body a byte a second", "127.0.0.1", "", body, body.find("{")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        start(c.token, c.host);
        const httplib::Headers auth =
            c.token.empty() ? httplib::Headers{}
                            : httplib::Headers{{"Authorization", "Bearer " + c.token}};
        std::vector<int> slow;
        for (uint32_t i = 0; i < 64; ++i)
            slow.push_back(testkit::connectLoopbackFrom(port, testkit::otherClient(i)));
        const std::string& request = c.request;
        for (const int fd : slow) send(fd, request.data(), c.atOnce, MSG_NOSIGNAL);
        const auto began = std::chrono::steady_clock::now();
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            for (std::size_t b = c.atOnce; b < request.size() && !done; ++b) {
                for (const int fd : slow) send(fd, request.data() + b, 1, MSG_NOSIGNAL);
                for (int i = 0; i < 10 && !done; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        httplib::Client quick("127.0.0.1", port);
        quick.set_read_timeout(20, 0);
        auto listed = quick.Get("/api/phones", auth);
        auto started =
            quick.Post("/api/start", auth, R"({"phone":2,"serial":"SN-2"})", "application/json");
        ASSERT_TRUE(listed) << "no answer to /api/phones";
        ASSERT_TRUE(started) << "no answer to Start";
        EXPECT_EQ(listed->status, 200);
        EXPECT_EQ(started->status, 200);
        for (const int fd : slow) {
            ASSERT_TRUE(testkit::readable(fd, 20000));
            char answer[64] = {};
            recv(fd, answer, sizeof answer - 1, 0);
            EXPECT_EQ(statusOf(answer), 408) << answer;
        }
        // Trickled to its end, a request would take a minute and more.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
        done = true;
        trickle.join();
        for (const int fd : slow) close(fd);
        EXPECT_EQ(settled(2), "passed");
    }
}

// Requests too large are answered as soon as they are over the limit, never
// kept whole: the panel's memory stays as it was and it goes on answering.
TEST_F(PanelApi, OversizedRequestsAreRefusedWithoutBeingRead) {
    start();
    const std::string chunk(64 * 1024, 'a');
    struct Case {
        const char* name;
        std::string head;
        // Makes the piece with the given number when it is due, so the test itself does not hold
        // the gigabytes it sends and spoil the memory check.
        std::function<std::string(std::size_t i)> piece;  // empty: sent
        std::size_t pieces;
        int copies;
        int status;
    };
    const std::string post =
        "POST /api/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    const std::string sized = size + chunk + "\r\n";
    // 16384 pieces of 64 KiB make 1 GiB. The chunk of 2^64 bytes is one more than a 64-bit size
    // can hold, so a parser that wraps around would read it as 0. In the row of 101 lines, Host
    // and the 100 lines made for i from 0 to 99 add up to 101, and the last piece is the blank
    // line that ends the head.
    const Case cases[] = {
        {"three 1 GiB chunked bodies", post + "Transfer-Encoding: chunked\r\n\r\n",
         [&](std::size_t) { return sized; }, 16384, 3, 413},
        {"a chunk of 2^64 bytes", post + "Transfer-Encoding: chunked\r\n\r\n",
         [](std::size_t) { return std::string("10000000000000000\r\n"); }, 1, 1, 413},
        {"a length of 1 GiB", post + "Content-Length: 1073741824\r\n\r\n",
         [&](std::size_t) { return chunk; }, 16384, 1, 413},
        {"100,000 header lines", "GET /api/phones HTTP/1.1\r\nHost: 127.0.0.1\r\n",
         [](std::size_t i) { return "X-Line-" + std::to_string(i) + ": y\r\n"; }, 100000, 1, 431},
        {"101 header lines", "GET /api/phones HTTP/1.1\r\nHost: 127.0.0.1\r\n",
         [](std::size_t i) { return i < 100 ? "X-" + std::to_string(i) + ": y\r\n" : "\r\n"; }, 101,
         1, 431},
        {"one header of 1 MiB", "GET /api/phones HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ",
         [](std::size_t) { return std::string(4096, 'x'); }, 256, 1, 431},
        {"both a length and chunks",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         [](std::size_t) { return std::string("5\r\n{\"a\":\r\n0\r\n\r\n"); }, 1, 1, 400},
    };
    // The panel runs inside the test's process, so the memory of this process includes whatever
    // the panel keeps.
    const long before = testkit::memoryKiB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::thread> senders;
        std::vector<int> statuses(static_cast<std::size_t>(c.copies));
        for (int k = 0; k < c.copies; ++k) {
            senders.emplace_back([&, k] {
                const int fd = testkit::connectLoopback(port);
                std::string answer;
                // Reads while the request is still being sent. The panel answers early and may
                // close with data unread, which can reset the connection, and an answer not yet
                // picked up could be lost with it.
                std::thread reader([&] {
                    char buf[4096];
                    while (testkit::readable(fd, 10000)) {
                        const ssize_t n = recv(fd, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        answer.append(buf, static_cast<std::size_t>(n));
                    }
                });
                bool sent = testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(c.head.data()),
                                             c.head.size());
                // A failed send just ends the loop: it is what happens once the panel has refused
                // the request and closed. The status read by the other thread decides the case.
                for (std::size_t i = 0; sent && i < c.pieces; ++i) {
                    const std::string p = c.piece(i);
                    sent =
                        testkit::sendAll(fd, reinterpret_cast<const uint8_t*>(p.data()), p.size());
                }
                // Closes the sending side only, so the panel sees the end of the request while its
                // answer can still come in. The answer string is used after the reader is joined,
                // when no other thread touches it.
                shutdown(fd, SHUT_WR);
                reader.join();
                close(fd);
                statuses[static_cast<std::size_t>(k)] = statusOf(answer);
            });
        }
        for (std::thread& t : senders) t.join();
        for (const int status : statuses) EXPECT_EQ(status, c.status);
        auto r = client->Get("/api/phones");
        ASSERT_TRUE(r) << "the panel no longer answers";
        EXPECT_EQ(r->status, 200);
    }
    // 64 MiB of growth is allowed. Keeping even one of the 1 GiB bodies whole would go over that
    // sixteen times.
    EXPECT_LT(testkit::memoryKiB() - before, 64 * 1024) << "KiB more than before";
}

// Targets a page never sends: long, encoded, odd methods. Each is answered
// (the routes' patterns are matched on a worker's stack) and the panel goes on.
TEST_F(PanelApi, OddTargetsAndMethodsAreAnswered) {
    start();
    const std::string run = std::string(15000, 'a');
    struct Case {
        std::string method;
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"GET", "/api/runs/" + run + "/report.json", 404},
        {"GET", "/api/runs/" + std::string(15000, '/') + "x/junit.xml", 404},
        {"GET", "/api/" + std::string(15000, 'p'), 404},
        {"GET", "/api/%2e%2e/api/phones", 404},
        {"GET", "/api/ph%6fnes", 404},
        {"GET", "/api/phones/", 404},
        {"GET", "/api/phones?" + std::string(15000, '&'), 414},
        {"GET", "/api/runs?limit=" + std::string(15000, '9'), 400},
        {"GET", "/" + std::string(17000, 'x'), 431},
        {"OPTIONS", "/api/start", 404},
        {"DELETE", "/api/phones", 404},
        {"PUT", "/api/start", 404},
        {"HEAD", "/api/phones", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target.substr(0, 40));
        const std::string answer =
            talk(port, c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                           "Connection: close\r\n\r\n");
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    }
    auto r = client->Get("/api/phones");
    ASSERT_TRUE(r) << "the panel no longer answers";
    EXPECT_EQ(r->status, 200);
}

// A JSON body nests only so deep: deeper is refused as it arrives, and the
// answer names none of it.
TEST_F(PanelApi, DeeplyNestedJsonIsRefused) {
    start();
    const auto nested = [](std::size_t depth) {
        return "{\"phone\":" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') +
               "}";
    };
    struct Case {
        const char* name;
        std::string body;
        bool chunked;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"100,000 deep, chunked", nested(100000), true, 400, "nested too deep"},
        {"65 deep", nested(65), false, 400, "nested too deep"},
        {"64 deep", nested(64), false, 404, "no phone of that id"},
        {"brackets in a text count for nothing",
         R"({"phone":2,"serial":"SN-2","note":"[[[[[[[[[[)" + std::string(100, '[') + "\"}", false,
         200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request =
            "POST /api/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/json\r\nConnection: close\r\n";
        if (c.chunked) {
            request += "Transfer-Encoding: chunked\r\n\r\n";
            for (std::size_t at = 0; at < c.body.size(); at += 4096) {
                const std::string piece = c.body.substr(at, 4096);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                request += size + piece + "\r\n";
            }
            request += "0\r\n\r\n";
        } else {
            request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        }
        // Ends once the panel closes: a start waits on the phone and the store.
        const std::string answer = talk(port, request, 30000);
        EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
        const json body = json::parse(bodyOf(answer), nullptr, false);
        EXPECT_NE(body.value("error", "").find(c.says), std::string::npos) << bodyOf(answer);
        EXPECT_LT(bodyOf(answer).size(), 1000u);
    }
    EXPECT_EQ(settled(2), "passed");
    auto r = client->Get("/api/phones");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// The server alone: an answer that waited past its time for a worker is
// answered 503 and never made, then or later.
TEST(PanelHttp, ARequestThatWaitedTooLongIsAnsweredAndNeverRun) {
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    std::vector<std::string> ran;
    http::Limits limits;
    limits.workers = 1;
    limits.queueWait = std::chrono::milliseconds(200);
    http::Server server(limits, {}, [&](const http::Request& req, http::Response& res) {
        res.later = [&, path = req.path](http::Response& out) {
            std::unique_lock<std::mutex> held(lock);
            ran.push_back(path);
            changed.wait_for(held, std::chrono::seconds(10),
                             [&] { return release || path != "/hold"; });
            out.body = "{}";
        };
    });
    ASSERT_TRUE(server.bind("127.0.0.1", 0));
    std::thread serving([&] { server.serve(); });
    std::string held, late;
    std::thread first([&] {
        held = talk(server.port(), "GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (!ran.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::thread second([&] {
        late = talk(server.port(), "GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> g(lock);
        release = true;
    }
    changed.notify_all();
    first.join();
    second.join();
    EXPECT_EQ(statusOf(held), 200);
    EXPECT_EQ(statusOf(late), 503) << late;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(ran, std::vector<std::string>{"/hold"});
    }
    server.stop();
    serving.join();
}

// The board with no HTTP: a run's tile goes from idle to running to how the
// run ended, each change an event in order, and a running tile takes no second start.
TEST(PanelBoard, TilesFollowTheirRunsAndEachChangeIsAnEvent) {
    testkit::TempDir dir{"kolvane-board"};
    setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
    std::ofstream(dir.path() + "/check.seq") << "GetMaxVolume expect value==15\n";
    Sequence sequence;
    const base::Status loaded = loadSequence(dir.path() + "/check.seq", sequence);
    ASSERT_TRUE(loaded) << loaded.message();
    GatedPhone phone;
    Phone p;
    p.address.port = phone.port();
    RunPlan plan;
    plan.sequence = &sequence;
    plan.timeoutMs = 10000;
    plan.retries = 0;
    // Declared outside the block below, so that the board, which refers to it, is gone before the
    // log is.
    EventLog events;
    {
        Board board({p}, plan, dir.path() + "/out", dir.path() + "/results.db", events);
        // Starts at 1 so that the check for 0 below shows that tiles() really wrote it. It gives
        // the number of the newest event the tiles include, and nothing has happened yet.
        uint64_t last = 1;
        EXPECT_EQ(board.tiles(last)[0]["state"], "idle");
        EXPECT_EQ(last, 0u);

        const Board::Started first = board.start({{1, std::string("SN1")}, {7, std::nullopt}});
        EXPECT_EQ(first.started, std::vector<int>{1});  // no phone 7: nothing to start
        // This start has no serial either, but the answer is that the phone is running, so that is
        // checked before the serial.
        const Board::Started again = board.start({{1, std::nullopt}});
        EXPECT_TRUE(again.started.empty());
        ASSERT_EQ(again.refused.size(), 1u);
        EXPECT_EQ(again.refused[0].second, "Phone 1 is already running");
        std::string why;
        EXPECT_FALSE(board.stop(2, why));
        EXPECT_EQ(why, "no phone 2");

        // The gate was shut until now, which kept the run in its only step while the second start
        // and the stop were tried.
        phone.open();
        uint64_t from = 0;
        std::vector<std::string> states;
        while (states.size() < 3) {
            // Hands back the events after from and moves it on, so each pass of the loop gets new
            // ones. One batch may hold several.
            const EventLog::Batch batch = events.wait(from, std::chrono::seconds(10));
            ASSERT_FALSE(batch.events.empty()) << "no event within 10 s";
            for (const Event& e : batch.events) {
                const json j = json::parse(e.data);
                EXPECT_EQ(j["phone"]["event"], e.n);  // a tile carries its own event
                states.push_back(j["phone"]["state"]);
                if (j.contains("step")) continue;  // what the step changed, alone
                EXPECT_EQ(j["phone"]["run_serial"], "SN1");
                // The next phone in the slot is another unit: its serial goes with the run.
                EXPECT_EQ(j["phone"]["serial"], j["phone"]["state"] == "running" ? "SN1" : "");
            }
        }
        // Started, its step ended, the run ended.
        EXPECT_EQ(states, (std::vector<std::string>{"running", "running", "passed"}));
        const json tile = board.tiles(last)[0];
        // One event each for the start, the step and the end, so the newest number is 3 and
        // matches the three states collected above.
        EXPECT_EQ(last, 3u);
        EXPECT_EQ(tile["done"], 1);
        EXPECT_FALSE(board.stop(1, why));
        EXPECT_EQ(why, "Phone 1 is not running");
        ASSERT_TRUE(board.report(tile["run"]));
        EXPECT_EQ(board.report(tile["run"])->exit, 0);

        // After close() the board takes no more starts and says so with its own flag, which sets
        // this apart from a phone that was refused.
        board.close();
        EXPECT_TRUE(board.start({{1, std::nullopt}}).closing);
    }
    unsetenv("KOLVANE_STATION_SPOOL");
}

// serve reads its plan again at each Start: an edited include is taken whole
// (its steps and its hash, which the run records), an edit that no longer
// reads is not (the last plan runs, and the board says why), a file edited
// back is taken again.
TEST(PanelBoard, EachStartRunsThePlanAsItsFilesReadNow) {
    testkit::TempDir dir{"kolvane-reload"};
    setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
    std::ofstream(dir.path() + "/line.seq") << "GetMaxVolume expect value==15\ninclude part.inc\n";
    std::ofstream(dir.path() + "/part.inc") << "GetMaxVolume\n";
    cli::Options o;
    o.sequence = dir.path() + "/line.seq";
    o.timeoutMs = 10000;
    o.retries = 0;
    Sequence sequence;
    RunPlan plan;
    const base::Status made = cli::makePlan(o, o.sequence, 1, sequence, plan);
    ASSERT_TRUE(made) << made.message();
    GatedPhone phone;
    phone.open();
    Phone p;
    p.address.port = phone.port();
    EventLog events;
    Board board({p}, plan, dir.path() + "/out", dir.path() + "/results.db", events, 0,
                cli::planReader(o, 1));
    EXPECT_EQ(board.plan().plan->sequence->steps.size(), 2u);
    EXPECT_EQ(board.plan().plan->planHash, plan.planHash);

    struct Case {
        const char* include;  // part.inc as edited before the start
        std::size_t steps;    // the plan the start runs
        const char* hashOf;   // whose hash it has: "first", "edited"
        const char* error;    // what the board says of the edit, in part
    };
    const Case cases[] = {
        {"GetMaxVolume\n", 2, "first", ""},  // nothing changed
        {"GetMaxVolume\nGetMaxVolume\nGetMaxVolume\n", 4, "edited", ""},
        {"GetMaxVolume\nGetMaxVolum\n", 4, "edited", "part.inc"},         // no such command
        {"GetMaxVolume\nGetMaxVolume\nGetMaxVolume\n", 4, "edited", ""},  // mended
        {"GetMaxVolume\n", 2, "first", ""},                               // as it was
    };
    std::string edited;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.include);
        std::ofstream(dir.path() + "/part.inc", std::ios::trunc) << c.include;
        const std::string serial = "SN" + std::to_string(++n);
        ASSERT_EQ(board.start({{1, serial}}).started, std::vector<int>{1});
        json tile;
        uint64_t last = 0;
        for (int i = 0; i < 1000; ++i) {
            tile = board.tiles(last)[0];
            if (tile["state"] != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(tile["state"], "passed") << tile.dump();
        const Board::PlanShown shown = board.plan();
        EXPECT_EQ(shown.plan->sequence->steps.size(), c.steps);
        EXPECT_EQ(tile["total"], c.steps);
        EXPECT_EQ(tile["done"], c.steps);
        if (std::string(c.hashOf) == "first") {
            EXPECT_EQ(shown.plan->planHash, plan.planHash);
        } else {
            EXPECT_NE(shown.plan->planHash, plan.planHash);
            if (edited.empty()) edited = shown.plan->planHash;
            EXPECT_EQ(shown.plan->planHash, edited);
        }
        // The run is recorded under the hash of the plan it ran.
        const std::optional<PhoneReport> report = board.report(tile["run"]);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->planHash, shown.plan->planHash);
        if (*c.error) {
            EXPECT_NE(shown.error.find(c.error), std::string::npos) << shown.error;
        } else {
            EXPECT_EQ(shown.error, "");
        }
    }
    unsetenv("KOLVANE_STATION_SPOOL");
}

// A phone whose file commands all succeed, each write answered after a pause:
// a push of a few MiB lasts seconds.
// A tile's last word when no verdict could be given: its phone's last stored
// run left incomplete (the station died), then a station fault that the
// next start meets (its run's folder cannot be made). Neither is stored or
// shown as the unit failing, and a start clears each.
TEST(PanelBoard, ATileSaysItsLastRunWasLeftIncompleteAndAStationFaultIsNoFailure) {
    testkit::TempDir dir{"kolvane-board-faults"};
    setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
    std::ofstream(dir.path() + "/check.seq") << "GetMaxVolume expect value==15\n";
    std::ofstream(dir.path() + "/blocker") << "a file where the runs' folder should be\n";
    Sequence sequence;
    ASSERT_TRUE(loadSequence(dir.path() + "/check.seq", sequence));
    GatedPhone phone;
    phone.open();
    Phone p;
    p.address.port = phone.port();
    const std::string db = dir.path() + "/results.db";
    RunRecord killed;
    killed.id = newRunId();
    killed.phone = p.address.text();
    killed.serial = "SN-KILLED";
    killed.startedMs = nowMs() - 60000;
    {
        std::unique_ptr<Store> store = openStore(db);
        store->migrate();
        store->startRun(killed);  // and never ended: the station was killed
    }
    RunPlan plan;
    plan.sequence = &sequence;
    plan.retries = 0;
    EventLog events;
    auto tile = [&](Board& board) {
        uint64_t last = 0;
        return board.tiles(last)[0];
    };
    auto waitFor = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    {
        Board board({p}, plan, dir.path() + "/blocker/runs", db, events);
        json t;
        ASSERT_TRUE(waitFor([&] { return (t = tile(board))["state"] == "incomplete"; }))
            << t.dump();
        EXPECT_EQ(t["run"], killed.id);
        EXPECT_EQ(t["run_serial"], "SN-KILLED");
        EXPECT_EQ(t["message"],
                  "the last run of unit SN-KILLED was left incomplete: the station stopped "
                  "during it; test the unit again");

        const Board::Started s = board.start({{1, std::string("SN-2")}});
        ASSERT_EQ(s.started, std::vector<int>{1});
        ASSERT_TRUE(waitFor([&] { return (t = tile(board))["state"] != "running"; }));
        EXPECT_EQ(t["state"], "station fault");
        EXPECT_EQ(t["run_serial"], "SN-2");
        EXPECT_EQ(t["message"], "the station cannot write " + dir.path() +
                                    "/blocker: Not a directory; the unit was not tested");
    }
    EXPECT_EQ(phone.requests(), 0u) << "a unit the station could not test was sent something";
    std::unique_ptr<Store> store = openStore(db);
    const std::vector<RunRecord> runs = store->runs({});
    ASSERT_EQ(runs.size(), 1u) << "the station fault was stored";
    EXPECT_EQ(runs[0].id, killed.id);
    unsetenv("KOLVANE_STATION_SPOOL");
}

// A phone whose file commands all succeed, each write answered after a pause:
// a push of a few MiB lasts seconds.
class SlowFilePhone {
  public:
    explicit SlowFilePhone(std::chrono::microseconds perWrite)
        : mPhone([perWrite](const FakePhone::Bytes& req) {
              // The command code is in bytes 2 and 3 with the low byte first: 0x9F and then 0xFF
              // make 0xFF9F, the write command.
              const uint16_t code = static_cast<uint16_t>(req[2] | req[3] << 8);
              const Command* c = nullptr;
              // Looks the command up in the catalogue to learn the size its answer must have. A
              // code that is not listed gets no answer at all.
              for (const Command& s : catalog()) c = s.code == code ? &s : c;
              if (c == nullptr) return std::vector<FakePhone::Bytes>{};
              if (code == kWrite) std::this_thread::sleep_for(perWrite);
              return std::vector<FakePhone::Bytes>{FakePhone::answer(req, c->size)};
          }) {}
    int port() const { return mPhone.port(); }
    static constexpr uint16_t kWrite = 0xFF9F;

  private:
    FakePhone mPhone;
};

// A long push shows on its tile: progress events past its first second, a few
// a second at most, bytes rising to the file's size; its step's end clears it.
TEST(PanelBoard, ALongPushShowsItsProgressOnTheTile) {
    testkit::TempDir dir{"kolvane-board-push"};
    setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
    constexpr uint64_t kSize = 3u << 20;  // 1573 chunks, about 2.5 s at this phone's pace
    {
        std::ofstream payload(dir.path() + "/payload.bin", std::ios::binary);
        payload << std::string(kSize, 'k');
    }
    std::ofstream(dir.path() + "/push.seq") << "push payload.bin p.bin\nGetMaxVolume\n";
    Sequence sequence;
    const base::Status loaded = loadSequence(dir.path() + "/push.seq", sequence);
    ASSERT_TRUE(loaded) << loaded.message();
    SlowFilePhone phone(std::chrono::microseconds(1500));
    Phone p;
    p.address.port = phone.port();
    RunPlan plan;
    plan.sequence = &sequence;
    plan.timeoutMs = 10000;
    plan.retries = 0;
    EventLog events;
    {
        Board board({p}, plan, dir.path() + "/out", dir.path() + "/results.db", events);
        ASSERT_EQ(board.start({{1, std::string("SN-PUSH")}}).started, std::vector<int>{1});
        std::vector<json> progress;
        // Stays null until the first step event, which is the push's. The later event of the
        // volume step must not replace it, because the check below is about the push's own end.
        json afterPush;  // the push step's own event
        std::string state = "running";
        uint64_t from = 0;
        // The loop follows the state in the events themselves and ends with the batch in which it
        // is no longer running.
        while (state == "running") {
            const EventLog::Batch batch = events.wait(from, std::chrono::seconds(20));
            ASSERT_FALSE(batch.events.empty()) << "no event within 20 s";
            for (const Event& e : batch.events) {
                const json j = json::parse(e.data);
                state = j["phone"]["state"];
                if (j.contains("transfer")) {
                    EXPECT_EQ(j["phone"]["transfer"]["done"], j["transfer"]["done"]);
                    progress.push_back(j["phone"]["transfer"]);
                }
                if (j.contains("step") && afterPush.is_null()) afterPush = j["phone"];
            }
        }
        EXPECT_EQ(state, "passed");
        ASSERT_GE(progress.size(), 3u) << "a push of seconds shows on its tile as it goes";
        uint64_t done = 0;
        double seconds = 0;
        for (std::size_t i = 0; i < progress.size(); ++i) {
            const json& x = progress[i];
            EXPECT_EQ(x["total"], kSize);
            EXPECT_GE(x["done"].get<uint64_t>(), done) << i;
            done = x["done"];
            const double at = x["seconds"];
            EXPECT_GE(at, 1.0) << "nothing in a transfer's first second";
            // The last may follow closer: it is the transfer's end.
            if (i > 0 && i + 1 < progress.size()) {
                // A gap of almost a quarter of a second holds the events to about four a second,
                // however quickly the chunks go out.
                EXPECT_GE(at - seconds, 0.249) << i;
            }
            seconds = at;
            EXPECT_GT(x["rate"].get<uint64_t>(), 0u);
            EXPECT_TRUE(x["left_s"].is_number()) << "a push knows its size";
        }
        // The last progress event must show the full size, even when it comes sooner after the one
        // before it than the usual gap.
        EXPECT_EQ(done, kSize) << "its end is shown";
        ASSERT_FALSE(afterPush.is_null());
        EXPECT_TRUE(afterPush["transfer"].is_null()) << "the step's end clears its transfer";
        // The same is asked of the board's present tile, so the cleared transfer is in its state
        // and not just in the event.
        uint64_t last = 0;
        EXPECT_TRUE(board.tiles(last)[0]["transfer"].is_null());
    }
    unsetenv("KOLVANE_STATION_SPOOL");
}

// An idle tile asks its phone now and then whether it answers, and says so
// when that changes; never while the phone's run goes.
class PanelProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
        std::ofstream(dir.path() + "/wait.seq") << "wait 1s\n";
        const base::Status loaded = loadSequence(dir.path() + "/wait.seq", sequence);
        ASSERT_TRUE(loaded) << loaded.message();
        plan.sequence = &sequence;
        // Short, and without retries, so a probe to a phone that says nothing fails quickly and
        // the change shows within the time probeWhen() allows.
        plan.timeoutMs = 200;
        plan.retries = 0;
    }
    void TearDown() override { unsetenv("KOLVANE_STATION_SPOOL"); }

    Phone at(int port) {
        Phone p;
        p.address.port = port;
        return p;
    }
    // What tile id's probe says once it says what (empty when it does not within 5 s).
    std::string probeWhen(Board& board, int id, const std::string& what) {
        std::string said;
        for (int i = 0; i < 500 && said != what; ++i) {
            uint64_t last = 0;
            said = board.tiles(last)[static_cast<std::size_t>(id - 1)]["probe"];
            if (said != what) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return said == what ? said : "";
    }

    static constexpr uint16_t kAsked = 0xFFCC;  // GetMaxVolume: read-only, safe to send again
    testkit::TempDir dir{"kolvane-probe"};
    Sequence sequence;
    RunPlan plan;
    EventLog events;
    // Atomic because the test changes it while the phone's thread reads it. It is declared before
    // the phone, whose handler uses it.
    std::atomic<bool> silent{false};
    FakePhone phone{[this](const FakePhone::Bytes& req) {
        if (silent) return std::vector<FakePhone::Bytes>{};
        FakePhone::Bytes a = FakePhone::answer(req, 37);
        a[5] = 15;
        return std::vector<FakePhone::Bytes>{a};
    }};
    FakePhone hangsUp{[](const FakePhone::Bytes&) { return std::vector<FakePhone::Bytes>{}; },
                      true};
};

TEST_F(PanelProbe, AnIdleTileSaysWhetherItsPhoneAnswers) {
    Board board({at(phone.port()), at(hangsUp.port())}, plan, dir.path() + "/out",
                dir.path() + "/results.db", events, 30);
    EXPECT_EQ(probeWhen(board, 1, "answers"), "answers");
    EXPECT_EQ(probeWhen(board, 2, "no answer"), "no answer");
    // Read after both tiles have reached their first result, so the two events counted later can
    // only come from phone 1 going silent and coming back.
    const uint64_t before = events.last();
    silent = true;
    EXPECT_EQ(probeWhen(board, 1, "no answer"), "no answer");
    silent = false;
    EXPECT_EQ(probeWhen(board, 1, "answers"), "answers");
    EXPECT_GE(events.last(), before + 2) << "each change is an event";
    // The three results seen for phone 1, answers, no answer and answers again, need a request
    // each, so the count is at least 3.
    EXPECT_GT(phone.count(kAsked), 2);
}

// Counts the probes that reach the phone at two moments during one run. Equal counts mean that
// none was sent in between.
TEST_F(PanelProbe, NoProbeGoesToAPhoneWhileItsRunGoes) {
    Board board({at(phone.port())}, plan, dir.path() + "/out", dir.path() + "/results.db", events,
                20);
    ASSERT_EQ(probeWhen(board, 1, "answers"), "answers");
    ASSERT_EQ(board.start({{1, std::string("SN-1")}}).started, std::vector<int>{1});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a probe in flight has ended
    const int during = phone.count(kAsked);
    // Together with the 200 ms above this makes 700 ms, still inside the sequence's one second
    // wait. The state is checked below to make sure of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the run still waits
    uint64_t last = 0;
    const json tile = board.tiles(last)[0];
    ASSERT_EQ(tile["state"], "running");
    EXPECT_EQ(tile["probe"], "unknown") << "the probe before the run says nothing now";
    EXPECT_EQ(phone.count(kAsked), during);
    // Once the run has ended the tile is asked again.
    EXPECT_EQ(probeWhen(board, 1, "answers"), "answers");
    EXPECT_EQ(board.tiles(last)[0]["state"], "passed");
    // The count must have grown, so the tile's "answers" comes from a new probe and is not the
    // result from before the run brought back.
    EXPECT_GT(phone.count(kAsked), during);
}

// kolvane-station run as a process on one phone, its output in out.txt.
testkit::Child spawnRun(const std::string& dir, int port, const std::string& sequence) {
    testkit::Launch l;
    l.argv = {KOLVANE_STATION,
              "--db",
              dir + "/run.db",
              "--out",
              dir + "/runs",
              "--addr",
              "127.0.0.1:" + std::to_string(port),
              "run",
              sequence};
    l.home = dir;
    l.env = {"KOLVANE_STATION_SPOOL=" + dir + "/run-spool"};
    l.out = l.err = dir + "/out.txt";
    return testkit::Child(std::move(l));
}

std::string slurpFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One station process per phone: a run beside a serving panel is told the
// panel has the phone and sends nothing; a panel beside a run neither probes
// the phone nor runs on it, its tile saying who has it, until the run is over.
TEST_F(PanelProbe, APhoneAnotherProcessHoldsIsNeitherProbedNorShared) {
    std::ofstream(dir.path() + "/ask.seq") << "GetMaxVolume\n";
    std::ofstream(dir.path() + "/long.seq") << "wait 2s\nGetMaxVolume\n";
    {
        Board board({at(phone.port())}, plan, dir.path() + "/out", dir.path() + "/results.db",
                    events, 20);
        ASSERT_EQ(probeWhen(board, 1, "answers"), "answers");
        const int asked = phone.count(kAsked);
        testkit::Child run = spawnRun(dir.path(), phone.port(), dir.path() + "/ask.seq");
        ASSERT_TRUE(run.started()) << run.why();
        EXPECT_EQ(run.finish(), 3);
        const std::string said = slurpFile(dir.path() + "/out.txt");
        EXPECT_NE(said.find("phone 127.0.0.1:" + std::to_string(phone.port()) +
                            " is in use by PID " + std::to_string(getpid()) + " (serve)"),
                  std::string::npos)
            << said;
        EXPECT_GE(phone.count(kAsked), asked) << "only the panel's probes";
    }
    const int before = phone.count(kAsked);
    testkit::Child run = spawnRun(dir.path(), phone.port(), dir.path() + "/long.seq");
    ASSERT_TRUE(run.started()) << run.why();
    // The run holds the phone once its lock file names it.
    std::string folder;
    ASSERT_TRUE(phoneLockFolder(folder));
    const std::string lock = folder + "/tcp-127.0.0.1-" + std::to_string(phone.port()) + ".lock";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurpFile(lock) != std::to_string(run.pid()) + " run\n" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(slurpFile(lock), std::to_string(run.pid()) + " run\n");
    {
        Board board({at(phone.port())}, plan, dir.path() + "/out", dir.path() + "/results.db",
                    events, 20);
        std::string note;
        for (int i = 0; i < 2000 && note.find("in use") == std::string::npos; ++i) {
            uint64_t last = 0;
            note = board.tiles(last)[0]["note"];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(note, "phone 127.0.0.1:" + std::to_string(phone.port()) + " is in use by PID " +
                            std::to_string(run.pid()) + " (run)");
        EXPECT_EQ(phone.count(kAsked), before) << "the panel probed a phone the run holds";
        EXPECT_EQ(run.finish(), 0) << slurpFile(dir.path() + "/out.txt");
        // Free again: the panel takes it and probes it.
        EXPECT_EQ(probeWhen(board, 1, "answers"), "answers");
        uint64_t last = 0;
        EXPECT_EQ(board.tiles(last)[0]["note"], "");
    }
}

// Pages that fell behind what the log keeps are told to read the tiles afresh.
TEST(PanelEvents, APageTooFarBehindIsReset) {
    EventLog events(2);
    // Five events go into a log that keeps two, so 4 and 5 are left. A page that saw only event 1
    // has lost 2 and 3, which is why it is told to reset and is given what is kept.
    for (int i = 0; i < 5; ++i) events.publish([](uint64_t n) { return std::to_string(n); });
    uint64_t from = 1;
    EventLog::Batch batch = events.wait(from, std::chrono::milliseconds(0));
    EXPECT_TRUE(batch.reset);
    ASSERT_EQ(batch.events.size(), 2u);
    EXPECT_EQ(batch.events[0].data, "4");
    EXPECT_EQ(from, 5u);
    // A number of this epoch that was already given out is taken as it is. The two cases after it
    // both fall back to the newest event, 5.
    EXPECT_EQ(events.resumeFrom(events.epoch() + "-3"), 3u);
    EXPECT_EQ(events.resumeFrom(events.epoch() + "-9"), 5u);  // not yet: from now
    EXPECT_EQ(events.resumeFrom("other-3"), 5u);              // another station's numbers
    events.close();
    // A closed log answers at once. The 10 s would only be spent if the close did not reach a
    // waiting reader.
    EXPECT_TRUE(events.wait(from, std::chrono::seconds(10)).closed);
}

// The history is what the log keeps and no more: an event it no longer
// keeps is let go, whatever was published after.
TEST(PanelEvents, TheHistoryHoldsOnlyWhatItKeeps) {
    EventLog events(4);
    events.publish([](uint64_t n) { return std::string(1000, static_cast<char>('a' + n)); });
    uint64_t from = 0;
    std::weak_ptr<const Event> first = events.read(from).events.at(0);
    for (int i = 0; i < 3; ++i) events.publish([](uint64_t n) { return std::to_string(n); });
    EXPECT_FALSE(first.expired()) << "still one of the last four";
    events.publish([](uint64_t n) { return std::to_string(n); });
    EXPECT_TRUE(first.expired()) << "the fifth took its place";
    for (int i = 0; i < 100; ++i) events.publish([](uint64_t n) { return std::to_string(n); });
    from = 0;
    const EventLog::Frames kept = events.read(from);
    EXPECT_TRUE(kept.reset);
    ASSERT_EQ(kept.events.size(), 4u);
    EXPECT_EQ(kept.events[0]->n, 102u);  // of 105
    events.close();
}

// Each event is formatted once: every reader gets the same frame. A reader
// finds its place by number wherever the ring has come round to, and one the
// publishers lapped is reset to what is kept.
TEST(PanelEvents, ReadersShareOneFramePerEventAndFindTheirPlaceByNumber) {
    // The ring keeps four events. After six it holds 3 to 6, so a reader that has seen 3 gets 4, 5
    // and 6 without a reset.
    EventLog events(4);
    for (int i = 0; i < 6; ++i)
        events.publish([](uint64_t n) { return "{\"n\":" + std::to_string(n) + "}"; });
    uint64_t a = 3, b = 3;
    const EventLog::Frames first = events.read(a);
    const EventLog::Frames second = events.read(b);
    ASSERT_EQ(first.events.size(), 3u);
    EXPECT_FALSE(first.reset);
    // Compares the pointers and not the text, so it fails if each reader were given a copy of its
    // own.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(first.events[i], second.events[i]) << i;
    // The frame is ready to send: an id line, a data line and the blank line that ends an event.
    EXPECT_EQ(first.events[0]->frame, "id: " + events.epoch() + "-4\ndata: {\"n\":4}\n\n");
    EXPECT_EQ(a, 6u);
    EXPECT_TRUE(events.read(a).events.empty()) << "nothing new";
    struct Case {
        uint64_t from;
        bool reset;
        std::vector<uint64_t> numbers;
    };
    // Five more bring the newest to 11 and leave 8 to 11 in the ring.
    for (int i = 0; i < 5; ++i) events.publish([](uint64_t n) { return std::to_string(n); });
    // What decides a reset is whether the next event wanted is still kept. From 7 that is 8, the
    // oldest there, so nothing was missed; from 6 it is 7, which is gone.
    const Case cases[] = {
        {10, false, {11}},
        {7, false, {8, 9, 10, 11}},  // the oldest kept is 8
        {6, true, {8, 9, 10, 11}},
        {0, true, {8, 9, 10, 11}},
    };
    for (const Case& c : cases) {
        uint64_t from = c.from;
        const EventLog::Frames f = events.read(from);
        std::vector<uint64_t> numbers;
        for (const auto& e : f.events) numbers.push_back(e->n);
        EXPECT_EQ(f.reset, c.reset) << c.from;
        EXPECT_EQ(numbers, c.numbers) << c.from;
        EXPECT_EQ(from, 11u) << c.from;
    }
}

// An event numbered before another and formatted after it (a run formats its
// step's event once the board's lock is let go) holds readers back until it
// is in: none sees the later one first, and a waiting page wakes for both.
TEST(PanelEvents, AnEventFilledLateHoldsBackTheOnesAfterIt) {
    EventLog events(8);
    // Each reserve() gives out the next number, 1 and then 2, before there is any text for it.
    // Filling the second first sets up the gap that the checks below look at.
    const uint64_t first = events.reserve(), second = events.reserve();
    events.fill(second, "2");
    uint64_t from = 0;
    EXPECT_TRUE(events.read(from).events.empty());
    // last() counts only up to the newest event that readers may see, while reserved() counts the
    // numbers given out. They differ as long as number 1 is not filled.
    EXPECT_EQ(events.last(), 0u);
    EXPECT_EQ(events.reserved(), 2u);
    EventLog::Batch waited;
    std::thread page([&] {
        uint64_t at = 0;
        waited = events.wait(at, std::chrono::seconds(10));
    });
    // Gives the page time to start waiting, so that filling number 1 has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Closes the gap, which makes both events visible in one step. The page therefore gets 1 and 2
    // in a single batch.
    events.fill(first, "1");
    page.join();
    ASSERT_EQ(waited.events.size(), 2u);
    EXPECT_EQ(waited.events[0].data, "1");
    EXPECT_EQ(waited.events[1].data, "2");
    const EventLog::Frames f = events.read(from);
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(from, 2u);

    // A publisher a whole ring ahead of a slow one waits for it rather than
    // take the slot of an event no page has seen yet.
    const uint64_t slow = events.reserve();
    std::thread ahead([&] {
        for (int i = 0; i < 12; ++i) events.publish([](uint64_t n) { return std::to_string(n); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(events.last(), 2u) << "nothing passes the slow one";
    // Lets the publisher go on. The ring then ends up holding 8 to 15, so the reader that stood at
    // 2 has missed events and is reset.
    events.fill(slow, std::to_string(slow));
    ahead.join();
    EXPECT_EQ(events.last(), 15u);
    const EventLog::Frames kept = events.read(from);
    ASSERT_EQ(kept.events.size(), 8u);
    EXPECT_TRUE(kept.reset);
    for (std::size_t i = 0; i < kept.events.size(); ++i) {
        EXPECT_EQ(kept.events[i]->n, 8 + i);
        EXPECT_EQ(kept.events[i]->data, std::to_string(8 + i));
    }
}

// Readers that read while publishers lap the ring get every event in order or
// a reset, never one event in another's place.
TEST(PanelEvents, ReadersRacingPublishersSeeEventsInOrderOrAReset) {
    EventLog events(8);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    // Faults are counted and checked once at the end, which keeps the readers quick and avoids a
    // flood of messages from several threads.
    std::atomic<int> faults{0};
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            uint64_t from = 0;
            while (!done) {
                const EventLog::Frames f = events.read(from);
                // A batch may start anywhere after a reset, so its first number is taken as given.
                // From there each event must follow the one before without a gap, and from must
                // end on the last of them.
                uint64_t expect = f.events.empty() ? 0 : f.events.front()->n;
                for (const auto& e : f.events) {
                    if (e->n != expect++ || e->data != std::to_string(e->n)) ++faults;
                }
                if (!f.events.empty() && f.events.back()->n != from) ++faults;
            }
        });
    }
    std::vector<std::thread> publishers;
    for (int p = 0; p < 4; ++p) {
        publishers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i)
                events.publish([](uint64_t n) { return std::to_string(n); });
        });
    }
    for (std::thread& t : publishers) t.join();
    // Set only after the publishers have been joined, so the readers keep reading for as long as
    // anything is being written.
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(faults, 0);
    // Four times 20,000. A number given out twice or left out would make the last one differ.
    EXPECT_EQ(events.last(), 80000u);
}

// cpp-httplib's classes are laid out by the flags its library was built with;
// a file built without them gets a client the library writes past (on the
// stack of the event test it clobbered the stream read and its frees).
TEST(PanelHttpClient, TheLibraryWritesOnlyInsideTheClientAsThisFileSizesIt) {
    constexpr unsigned char kUntouched = 0xa5;
    // Room for a client as sized here and 64 bytes more. The alignment is needed because an object
    // is built in what is otherwise a plain array of bytes.
    alignas(httplib::Client) unsigned char room[sizeof(httplib::Client) + 64];
    std::memset(room, kUntouched, sizeof room);
    auto* client = new (room) httplib::Client("127.0.0.1", 1);
    // An object made with placement new is not destroyed by itself, and calling the destructor
    // also puts its writes under the check. No connection is tried, since constructing a client
    // does not open one.
    client->~Client();
    for (std::size_t i = sizeof(httplib::Client); i < sizeof room; ++i)
        ASSERT_EQ(room[i], kUntouched)
            << "byte " << i << " past a client of " << sizeof(httplib::Client) << " bytes";
}

// A token is at least 16 bytes a guess cannot find, each one that a client
// can send in a header as it is; what is refused says why.
TEST(PanelToken, SixteenVisibleBytesOrMore) {
    struct Case {
        std::string token;
        const char* says;  // empty: taken
    };
    const Case cases[] = {
        {"0123456789abcdef", ""},
        {"line-7-panel-token!~", ""},
        {std::string(4096, 'k'), ""},
        {"x", "1 bytes: it needs at least 16"},
        {"0123456789abcde", "15 bytes: it needs at least 16"},
        {"0123456789 abcdef", "no visible ASCII"},
        {"0123456789abcdef\n", "no visible ASCII"},
        {std::string("0123456789abcdef\0", 17), "no visible ASCII"},
        {"0123456789abcdef\x7f", "no visible ASCII"},
        {"0123456789abcd\xc3\xa9", "no visible ASCII"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.token).substr(0, 40));
        const std::string why = checkToken(c.token);
        if (*c.says == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
    }
}

TEST(PanelAddresses, ListenAndLoopback) {
    std::string host;
    // Starts at -1 so that a port of 0, which is allowed and leaves the choice to the system, can
    // be told from one that was not written.
    int port = -1;
    EXPECT_TRUE(parseListen("127.0.0.1:0", host, port));
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(parseListen("0.0.0.0:8080", host, port));
    EXPECT_EQ(host, "0.0.0.0");
    EXPECT_TRUE(parseListen("[::1]:8081", host, port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 8081);
    // The refused forms cover a missing host or port, a port one above the highest, 65535, a
    // negative one, and one with a letter in it. An IPv6 address needs its brackets, as ::1:80
    // does not show where the address ends, and it still needs a port after them.
    for (const char* bad :
         {"", ":80", "host:", "host:65536", "host:-1", "host:8o", "host", "::1:80", "[::1]"})
        EXPECT_FALSE(parseListen(bad, host, port)) << bad;
    // The whole 127 range counts as loopback, not just 127.0.0.1.
    for (const char* local : {"127.0.0.1", "127.1.2.3", "localhost", "::1"})
        EXPECT_TRUE(isLoopback(local)) << local;
    for (const char* open : {"0.0.0.0", "192.168.1.10", "128.0.0.1", "station.local", "::"})
        EXPECT_FALSE(isLoopback(open)) << open;
}

}  // namespace
}  // namespace station
