// The operator panel's API against fake phones: who may start and stop runs,
// and requests that must be refused without touching the other phones.
#include "station/panel/panel.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <thread>

#include "station/panel/board.h"
#include "station/panel/events.h"
#include "testkit/fake_phone.h"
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

  private:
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
    void start(const std::string& token = "") {
        std::ofstream(dir.path() + "/check.seq") << sequenceText;
        const base::Status loaded = loadSequence(dir.path() + "/check.seq", sequence);
        ASSERT_TRUE(loaded) << loaded.message();
        PanelOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.token = token;
        for (GatedPhone* p : {&held, &free}) {
            Phone phone;
            phone.address.port = p->port();
            o.phones.push_back(phone);
        }
        free.open();
        o.plan.sequence = &sequence;
        o.plan.sequenceName = "check.seq";
        o.plan.timeoutMs = 10000;
        o.plan.retries = 0;
        o.plan.promptTimeoutMs = promptTimeoutMs;
        o.probeEveryMs = 0;  // these phones answer what a test asks, nothing else
        o.out = dir.path() + "/out";
        o.target = dir.path() + "/results.db";
        setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
        panel = std::make_unique<Panel>(o);
        const base::Status bound = panel->bind();
        ASSERT_TRUE(bound) << bound.message();
        port = panel->port();
        server = std::thread([this] { panel->serve(); });
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        for (int i = 0; i < 100 && !client->Get("/api/phones"); ++i)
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
        auto r = client->Get("/api/phones");
        return r ? json::parse(r->body)["phones"] : json();
    }
    std::string state(int id) { return phones()[id - 1]["state"]; }
    // Waits until phone id leaves running.
    std::string settled(int id) {
        for (int i = 0; i < 500; ++i) {
            const std::string s = state(id);
            if (s != "running") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "running";
    }

    // A tile as /api/phones shows it once pred holds (null when it never does within 5 s).
    json tileWhen(int id, const std::function<bool(const json&)>& pred) {
        for (int i = 0; i < 500; ++i) {
            const json p = phones();
            if (p.is_array() && pred(p[id - 1])) return p[id - 1];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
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
    testkit::TempDir dir{"kolvane-panel"};
    GatedPhone held;  // phone 1: answers only when the test says
    GatedPhone free;  // phone 2: answers at once
    Sequence sequence;
    std::unique_ptr<Panel> panel;
    int port = 0;
    std::thread server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(PanelApi, BadRequestsAreAnsweredAndLeaveTheRunningPhoneAlone) {
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":1})").status, 200);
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
        {"/api/start", R"({"phone":2,"serial":"A\nB"})", 400, "control characters"},
        {"/api/start", R"({"phone":2,"serial":"A\\B"})", 400, "backslashes"},
        {"/api/start", R"({"all":true,"serials":{"5":"X"}})", 404, "no phone 5"},
        {"/api/start", R"({"all":true,"serials":[]})", 400, "maps phone ids"},
        {"/api/stop", R"({"phone":2})", 409, "not running"},
        {"/api/stop", R"({"phone":3})", 404, "no phone 3"},
        {"/api/stop", "null", 400, "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        const Answer a = post(c.path, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_NE(a.body.value("error", "").find(c.says), std::string::npos) << a.body.dump();
    }
    const std::string longSerial(129, 'S');
    EXPECT_EQ(post("/api/start", json{{"phone", 2}, {"serial", longSerial}}.dump()).status, 400);
    EXPECT_EQ(state(2), "idle");  // nothing above started it
    EXPECT_EQ(state(1), "running");
    held.open();
    EXPECT_EQ(settled(1), "passed");  // the refused requests did not touch its run
}

TEST_F(PanelApi, StartAllStartsTheIdleAndNamesTheRunning) {
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":1})").status, 200);
    const Answer a = post("/api/start", R"({"all":true,"serials":{"2":"SN-2"}})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["started"], json::array({2}));
    ASSERT_EQ(a.body["refused"].size(), 1u);
    EXPECT_EQ(a.body["refused"][0]["id"], 1);
    EXPECT_EQ(settled(2), "passed");
    EXPECT_EQ(phones()[1]["serial"], "SN-2");
    EXPECT_EQ(post("/api/stop", R"({"phone":1})").status, 200);
    EXPECT_EQ(settled(1), "stopped");
}

TEST_F(PanelApi, ATokenIsNeededToStartOrStopAndAWrongOneChangesNothing) {
    start("s3cret-token");
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"no token", {}, 401},
        {"wrong token", {{"Authorization", "Bearer s3cret-tokeN"}}, 401},
        {"a prefix of it", {{"Authorization", "Bearer s3cret"}}, 401},
        {"not a bearer", {{"Authorization", "s3cret-token"}}, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post("/api/start", R"({"phone":2})", c.headers).status, c.status);
        EXPECT_EQ(post("/api/start", R"({"all":true})", c.headers).status, c.status);
        EXPECT_EQ(state(2), "idle");
    }
    const httplib::Headers good{{"Authorization", "Bearer s3cret-token"}};
    ASSERT_EQ(post("/api/start", R"({"phone":1})", good).status, 200);
    EXPECT_EQ(post("/api/stop", R"({"phone":1})").status, 401);
    EXPECT_EQ(state(1), "running");
    EXPECT_EQ(post("/api/stop", R"({"phone":1})", good).status, 200);
    EXPECT_EQ(settled(1), "stopped");
    EXPECT_TRUE(json::parse(client->Get("/api/phones")->body)["token_required"]);
}

TEST_F(PanelApi, RequestsFromAnotherSiteAreRefused) {
    start();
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
    EXPECT_EQ(
        post("/api/start", R"({"phone":2})", {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"}})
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
    ASSERT_EQ(post("/api/start", R"({"phone":2})").status, 200);
    const std::string second = phones()[1]["run"];
    ASSERT_NE(second, run);
    int status = 0;
    std::string body;
    for (int i = 0; i < 200 && status != 200; ++i) {  // stored a moment after its start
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
    ASSERT_EQ(post("/api/start", R"({"phone":2})").status, 200);
    ASSERT_EQ(settled(2), "passed");
    // A page that saw the first event of this server comes back: it gets the rest, in order.
    const std::string epoch = json::parse(client->Get("/api/phones")->body)["epoch"];
    std::string stream;
    httplib::Client events("127.0.0.1", port);
    events.set_read_timeout(2, 0);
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
        ASSERT_EQ(post("/api/start", R"({"phone":1})").status, 200);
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
        const json& steps = tile["steps"];
        ASSERT_EQ(steps.size(), std::string(c.verdict) == "pass" ? 4u : 3u) << steps.dump();
        const json& asked = steps[2];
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
    ASSERT_EQ(post("/api/start", R"({"phone":2})", good).status, 200);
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
    const json step = phones()[1]["steps"][0];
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
    ASSERT_EQ(post("/api/start", R"({"phone":2})").status, 200);
    const json prompt = promptOn(2);
    ASSERT_FALSE(prompt.is_null());
    EXPECT_EQ(settled(2), "failed");
    const json tile = phones()[1];
    ASSERT_EQ(tile["steps"].size(), 1u) << "the run ended at the failed prompt";
    EXPECT_NE(tile["steps"][0]["message"].get<std::string>().find("no answer within"),
              std::string::npos);
    EXPECT_FALSE(tile["steps"][0].contains("answer")) << "no one answered";
    EXPECT_EQ(answer(2, prompt, "pass").status, 409);
    EXPECT_EQ(phones()[1]["state"], "failed");
}

// A Stop while a prompt waits (a minute here) stops the run at once.
TEST_F(PanelApi, AStopWhileAPromptWaitsStopsTheRun) {
    sequenceText = "prompt \"Is the LED green?\"\nGetMaxVolume\n";
    start();
    ASSERT_EQ(post("/api/start", R"({"phone":2})").status, 200);
    const json waiting = promptOn(2);
    ASSERT_FALSE(waiting.is_null());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(post("/api/stop", R"({"phone":2})").status, 200);
    EXPECT_EQ(settled(2), "stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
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
    ASSERT_EQ(post("/api/start", R"({"phone":2})").status, 200);
    const json prompt = promptOn(2);
    ASSERT_FALSE(prompt.is_null());
    ASSERT_EQ(answer(2, prompt, "pass").status, 200);
    ASSERT_EQ(settled(2), "passed");
    std::vector<json> seen;
    httplib::Client events("127.0.0.1", port);
    events.set_read_timeout(2, 0);
    const std::string epoch = json::parse(client->Get("/api/phones")->body)["epoch"];
    std::string stream;
    events.Get("/api/events", {{"Last-Event-ID", epoch + "-0"}},
               [&](const char* data, std::size_t n) {
                   stream.append(data, n);
                   return stream.find("\"state\":\"passed\"") == std::string::npos;
               });
    std::vector<std::string> kinds;
    for (std::size_t at = stream.find("data: "); at != std::string::npos;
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
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"note", "step", "prompt", "answer", "step"}));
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
    EventLog events;
    {
        Board board({p}, plan, dir.path() + "/out", dir.path() + "/results.db", events);
        uint64_t last = 1;
        EXPECT_EQ(board.tiles(last)[0]["state"], "idle");
        EXPECT_EQ(last, 0u);

        const Board::Started first = board.start({{1, std::string("SN1")}, {7, std::nullopt}});
        EXPECT_EQ(first.started, std::vector<int>{1});  // no phone 7: nothing to start
        const Board::Started again = board.start({{1, std::nullopt}});
        EXPECT_TRUE(again.started.empty());
        ASSERT_EQ(again.refused.size(), 1u);
        EXPECT_EQ(again.refused[0].second, "Phone 1 is already running");
        std::string why;
        EXPECT_FALSE(board.stop(2, why));
        EXPECT_EQ(why, "no phone 2");

        phone.open();
        uint64_t from = 0;
        std::vector<std::string> states;
        while (states.size() < 3) {
            const EventLog::Batch batch = events.wait(from, std::chrono::seconds(10));
            ASSERT_FALSE(batch.events.empty()) << "no event within 10 s";
            for (const Event& e : batch.events) {
                const json j = json::parse(e.data);
                EXPECT_EQ(j["phone"]["event"], e.n);  // a tile carries its own event
                EXPECT_EQ(j["phone"]["serial"], "SN1");
                states.push_back(j["phone"]["state"]);
            }
        }
        // Started, its step ended, the run ended.
        EXPECT_EQ(states, (std::vector<std::string>{"running", "running", "passed"}));
        const json tile = board.tiles(last)[0];
        EXPECT_EQ(last, 3u);
        EXPECT_EQ(tile["done"], 1);
        EXPECT_FALSE(board.stop(1, why));
        EXPECT_EQ(why, "Phone 1 is not running");
        ASSERT_TRUE(board.report(tile["run"]));
        EXPECT_EQ(board.report(tile["run"])->exit, 0);

        board.close();
        EXPECT_TRUE(board.start({{1, std::nullopt}}).closing);
    }
    unsetenv("KOLVANE_STATION_SPOOL");
}

TEST(PanelBoard, ATileShowsStoppedOnlyWhenAStopEndedItsRun) {
    struct Case {
        int exit;
        bool stopAsked;
        TileState state;
    };
    const Case cases[] = {
        {kPassed, false, TileState::Passed},      {kPassed, true, TileState::Passed},
        {kFailed, true, TileState::Failed},       {kLinkFailure, false, TileState::LinkLost},
        {kLinkFailure, true, TileState::Stopped},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tileStateAfter(c.exit, c.stopAsked), c.state) << c.exit << " " << c.stopAsked;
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
    const uint64_t before = events.last();
    silent = true;
    EXPECT_EQ(probeWhen(board, 1, "no answer"), "no answer");
    silent = false;
    EXPECT_EQ(probeWhen(board, 1, "answers"), "answers");
    EXPECT_GE(events.last(), before + 2) << "each change is an event";
    EXPECT_GT(phone.count(kAsked), 2);
}

TEST_F(PanelProbe, NoProbeGoesToAPhoneWhileItsRunGoes) {
    Board board({at(phone.port())}, plan, dir.path() + "/out", dir.path() + "/results.db", events,
                20);
    ASSERT_EQ(probeWhen(board, 1, "answers"), "answers");
    ASSERT_EQ(board.start({{1, std::nullopt}}).started, std::vector<int>{1});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a probe in flight has ended
    const int during = phone.count(kAsked);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the run still waits
    uint64_t last = 0;
    const json tile = board.tiles(last)[0];
    ASSERT_EQ(tile["state"], "running");
    EXPECT_EQ(tile["probe"], "unknown") << "the probe before the run says nothing now";
    EXPECT_EQ(phone.count(kAsked), during);
    // Once the run has ended the tile is asked again.
    EXPECT_EQ(probeWhen(board, 1, "answers"), "answers");
    EXPECT_EQ(board.tiles(last)[0]["state"], "passed");
    EXPECT_GT(phone.count(kAsked), during);
}

// Pages that fell behind what the log keeps are told to read the tiles afresh.
TEST(PanelEvents, APageTooFarBehindIsReset) {
    EventLog events(2);
    for (int i = 0; i < 5; ++i) events.publish([](uint64_t n) { return std::to_string(n); });
    uint64_t from = 1;
    EventLog::Batch batch = events.wait(from, std::chrono::milliseconds(0));
    EXPECT_TRUE(batch.reset);
    ASSERT_EQ(batch.events.size(), 2u);
    EXPECT_EQ(batch.events[0].data, "4");
    EXPECT_EQ(from, 5u);
    EXPECT_EQ(events.resumeFrom(events.epoch() + "-3"), 3u);
    EXPECT_EQ(events.resumeFrom(events.epoch() + "-9"), 5u);  // not yet: from now
    EXPECT_EQ(events.resumeFrom("other-3"), 5u);              // another station's numbers
    events.close();
    EXPECT_TRUE(events.wait(from, std::chrono::seconds(10)).closed);
}

// cpp-httplib's classes are laid out by the flags its library was built with;
// a file built without them gets a client the library writes past (on the
// stack of the event test it clobbered the stream read and its frees).
TEST(PanelHttpClient, TheLibraryWritesOnlyInsideTheClientAsThisFileSizesIt) {
    constexpr unsigned char kUntouched = 0xa5;
    alignas(httplib::Client) unsigned char room[sizeof(httplib::Client) + 64];
    std::memset(room, kUntouched, sizeof room);
    auto* client = new (room) httplib::Client("127.0.0.1", 1);
    client->~Client();
    for (std::size_t i = sizeof(httplib::Client); i < sizeof room; ++i)
        ASSERT_EQ(room[i], kUntouched)
            << "byte " << i << " past a client of " << sizeof(httplib::Client) << " bytes";
}

TEST(PanelAddresses, ListenAndLoopback) {
    std::string host;
    int port = -1;
    EXPECT_TRUE(parseListen("127.0.0.1:0", host, port));
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(parseListen("0.0.0.0:8080", host, port));
    EXPECT_EQ(host, "0.0.0.0");
    EXPECT_TRUE(parseListen("[::1]:8081", host, port));
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 8081);
    for (const char* bad :
         {"", ":80", "host:", "host:65536", "host:-1", "host:8o", "host", "::1:80", "[::1]"})
        EXPECT_FALSE(parseListen(bad, host, port)) << bad;
    for (const char* local : {"127.0.0.1", "127.1.2.3", "localhost", "::1"})
        EXPECT_TRUE(isLoopback(local)) << local;
    for (const char* open : {"0.0.0.0", "192.168.1.10", "128.0.0.1", "station.local", "::"})
        EXPECT_FALSE(isLoopback(open)) << open;
}

}  // namespace
}  // namespace station
