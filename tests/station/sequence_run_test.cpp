// A sequence's run against fake phones: until's polls, a step's own timeout
// and retries, continue, and the cleanup that runs whatever ended the main
// steps, as the run, its report and its stored record tell it.
#include "station/run/sequence_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <thread>

#include "station/plan/sequence.h"
#include "station/report/report.h"
#include "station/run/run.h"
#include "station/store/store.h"
#include "testkit/fake_phone.h"
#include "testkit/temp_dir.h"
#include "testkit/waited.h"

namespace station {
namespace {

using testkit::FakePhone;

// Runs sequences over a Link against scripted phones and compares the returned report with the
// requests the phones counted. The fixture parses a line into a step, the test sets the newer
// fields by hand and puts the steps into seq, and run() hands that to runSequence; one test goes
// through runPhone instead, to check the stored run and report.txt too. The interrupt flags are
// shared by the whole process, so a test that sets them must clear them before the next run. The
// Reports tests use no phone: they fill step reports by hand and check the text, JSON and JUnit
// made from them.
uint16_t codeOf(const Bytes& req) {
    // Low byte first, so bytes CB FF give 0xFFCB. A request too short to hold a code gives 0
    // instead of a read past its end.
    return req.size() >= 4 ? static_cast<uint16_t>(req[2] | req[3] << 8) : 0;
}

uint16_t codeOf(const char* name) {
    // The result is used without a null check, so the name has to be one the catalogue knows.
    return findCommand(name)->code;
}

// A phone whose answers a script gives: the request's own answer, zeroed, for
// the script to fill, with how many of its code came before; false loses it.
class ScriptPhone {
  public:
    using Script = std::function<bool(const Bytes& req, int n, Bytes& answer)>;
    // Without a script each known request gets its zeroed answer, so result and value read as 0.
    // Several tests rely on that to make a condition fail.
    explicit ScriptPhone(Script script = {})
        : mScript(std::move(script)), phone([this](const Bytes& req) { return answer(req); }) {}
    FakePhone& operator*() { return phone; }
    FakePhone* operator->() { return &phone; }

  private:
    std::vector<Bytes> answer(const Bytes& req) {
        const Command* cmd = nullptr;
        // Goes through the whole catalogue and keeps the last match; cmd stays null for a code
        // that is not in it.
        for (const Command& c : catalog()) cmd = c.code == codeOf(req) ? &c : cmd;
        // An empty list means no answer is sent, so to the link an unknown command looks like a
        // lost one.
        if (cmd == nullptr) return {};
        Bytes a = FakePhone::answer(req, cmd->size);
        // Counts per command code, from 0, and counts lost answers too: a request sent again after
        // a loss arrives with the next n.
        const int n = mSeen[cmd->code]++;
        if (mScript && !mScript(req, n, a)) return {};
        return {a};
    }
    Script mScript;
    std::map<uint16_t, int> mSeen;  // only the phone's thread touches it

  public:
    // Declared last, so the script and the counters exist before the phone can call answer() and
    // are still there while it shuts down.
    FakePhone phone;
};

Address at(int port) {
    Address a;
    // Only the port is set; the host stays at Address's default.
    a.port = port;
    return a;
}

// GetPressKeyValue's keys, from byte 5.
void putKeys(Bytes& a, const std::vector<uint8_t>& keys) {
    // There is no bounds check: the answer must have room for 5 bytes plus the keys. Places not
    // written keep the 0 they had.
    std::copy(keys.begin(), keys.end(), a.begin() + 5);
}

Expectation eq(const char* field, int64_t n) {
    Expectation e;
    e.field = field;
    // The number is kept both as text and as a value, as the parser's form of an expectation has
    // both; kind stays at its default.
    e.value = std::to_string(n);
    e.number = n;
    return e;
}

Expectation range(const char* field, int64_t low, int64_t high) {
    Expectation e;
    e.field = field;
    e.kind = LimitKind::Range;
    e.low = low;
    e.high = high;
    return e;
}

Expectation has(const char* field, std::vector<int64_t> members) {
    Expectation e;
    e.field = field;
    e.kind = LimitKind::Has;
    e.text = true;
    e.members = std::move(members);
    return e;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class Runs : public ::testing::Test {
  protected:
    // A step as the old syntax writes it; the new fields are the test's to set.
    Step step(const std::string& line, Section section = Section::Main) {
        std::vector<Word> words;
        std::string error;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
        // function that returns a Step.
        EXPECT_TRUE(splitLine(line, words, error)) << line;
        Step s;
        // The counter goes on over the whole test, so steps made in a later pass of a loop still
        // have line numbers of their own.
        s.line = ++lines;
        s.section = section;
        EXPECT_TRUE(parseStep(words, seq, s, error)) << line << ": " << error;
        return s;
    }
    Step cleanup(const std::string& line) { return step(line, Section::Cleanup); }
    // A new folder for each call, phone1 and then phone2, so runs in one test do not share their
    // files.
    std::string folder() { return dir.path() + "/phone" + std::to_string(++runs); }
    PhoneReport run(Link& link, const SequenceOptions& options = {}) {
        // Takes the steps seq holds at this moment, so a test sets seq.steps before it calls
        // run().
        return runSequence(link, seq, folder(), options, nullptr);
    }
    // A failed ASSERT leaves a test before its own resets, so the flags are cleared here as well;
    // left set, they would interrupt the runs of later tests.
    void TearDown() override {
        gInterrupted = false;
        diaglink::gInterrupts = 0;
    }

    Sequence seq;
    testkit::TempDir dir{"kolvane-runs"};
    int lines = 0;
    int runs = 0;
};

struct PollCase {
    const char* what;
    const char* line;
    // Called on the phone's side for each request, with the zeroed answer to change in place.
    std::function<void(Bytes& answer, int n)> fill;  // the n-th answer, from 0
    std::vector<Expectation> until;
    int withinMs;
    StepStatus status;
    int tries;  // 0: as many as it sent, at least two (a deadline missed)
    // Parts of the message and not the whole, since the time and the number of tries in it vary.
    std::vector<const char*> message;
    const char* keys = nullptr;  // the keys it reports it saw
};

TEST_F(Runs, UntilPollsTillItHoldsOrItsTimeIsUp) {
    const PollCase cases[] = {
        {"met on the fourth answer, not before",
         "SearchTargetResult",
         [](Bytes& a, int n) { a[4] = n >= 3; },
         {eq("result", 1)},
         5000,
         StepStatus::Pass,
         4,
         {}},
        {"met at once",
         "SearchTargetResult",
         [](Bytes& a, int) { a[4] = 1; },
         {eq("result", 1)},
         5000,
         StepStatus::Pass,
         1,
         {}},
        {"within its limits on the third",
         "GetMaxVolume",
         [](Bytes& a, int n) { a[5] = static_cast<uint8_t>(5 * n); },
         {range("value", 10, 15)},
         5000,
         StepStatus::Pass,
         3,
         {}},
        {"a deadline missed",
         "SearchTargetResult",
         [](Bytes&, int) {},
         {eq("result", 1)},
         300,
         StepStatus::Fail,
         0,
         {"result==1 not met after ", " s: last answer result=0"}},
        {"keys collected from several polls",
         "GetPressKeyValue",
         [](Bytes& a, int n) {
             const std::vector<uint8_t> polls[] = {{114}, {}, {115, 114}, {116}};
             putKeys(a, polls[std::min(n, 3)]);
         },
         {has("keys", {114, 115, 116})},
         5000,
         StepStatus::Pass,
         4,
         {},
         "114 115 116"},
        {"keys in any order",
         "GetPressKeyValue",
         [](Bytes& a, int n) {
             putKeys(a, n == 0 ? std::vector<uint8_t>{116, 115} : std::vector<uint8_t>{114});
         },
         {has("keys", {114, 115, 116})},
         5000,
         StepStatus::Pass,
         2,
         {},
         "116 115 114"},
        {"a key never pressed",
         "GetPressKeyValue",
         [](Bytes& a, int n) { putKeys(a, {static_cast<uint8_t>(n == 0 ? 114 : 115)}); },
         {has("keys", {114, 115, 116})},
         300,
         StepStatus::Fail,
         0,
         {"keys has 114,115,116 not met after ", "last answer keys=114 115"},
         "114 115"},
    };
    for (const PollCase& c : cases) {
        const auto fill = c.fill;
        ScriptPhone phone([fill](const Bytes&, int n, Bytes& a) {
            fill(a, n);
            return true;
        });
        Link link(at(phone->port()), 500, 0);
        Step s = step(c.line);
        s.until = Until{c.until, c.withinMs, 20};
        seq.steps = {s};
        const PhoneReport r = run(link);
        ASSERT_EQ(r.steps.size(), 1u) << c.what;
        const StepReport& got = r.steps[0];
        EXPECT_EQ(got.status, c.status) << c.what << ": " << got.message;
        EXPECT_EQ(r.exit, c.status == StepStatus::Pass ? kPassed : kFailed) << c.what;
        const int sent = phone->count(codeOf(c.line));
        EXPECT_EQ(got.tries, sent) << c.what << ": every try counted";
        if (c.tries > 0) {
            EXPECT_EQ(got.tries, c.tries) << c.what;
        } else {
            EXPECT_GE(got.tries, 2) << c.what;
            // A bound on a hang, not a measure of speed: the deadline is well under a second.
            EXPECT_LT(got.seconds, 5.0) << c.what << ": ends at its deadline";
            EXPECT_TRUE(contains(got.message, "after " + std::to_string(got.tries) + " tries in "))
                << c.what << ": " << got.message;
        }
        for (const char* m : c.message)
            EXPECT_TRUE(contains(got.message, m)) << c.what << ": " << got.message;
        ASSERT_EQ(got.limits.size(), 1u) << c.what;
        EXPECT_EQ(got.limits[0].field, c.until[0].field) << c.what;
        EXPECT_EQ(limitJson(got.limits[0]), limitJson(c.until[0])) << c.what;
        if (c.keys != nullptr) {
            ASSERT_EQ(got.fields.size(), 1u) << c.what;
            EXPECT_EQ(got.fields[0].text, c.keys) << c.what;
        }
    }
}

// expect with a range or a list: what it got is said, and its limits are kept.
TEST_F(Runs, ExpectationsOfEachKindSayWhatTheyGot) {
    const struct {
        const char* line;
        uint8_t value;  // byte 5: GetMaxVolume's value, GetPressKeyValue's first key
        Expectation expect;
        const char* message;  // empty: it passes
    } cases[] = {
        {"GetMaxVolume", 15, range("value", 1, 15), ""},
        {"GetMaxVolume", 16, range("value", 1, 15), "expected value in 1..15, got value=16"},
        {"GetMaxVolume", 0, eq("value", 0), ""},
        {"GetPressKeyValue", 114, has("keys", {114}), ""},
        {"GetPressKeyValue", 114, has("keys", {114, 115}),
         "expected keys has 114,115, got keys=114 0 0 0 0 0 0 0"},
    };
    for (const auto& c : cases) {
        const uint8_t value = c.value;
        ScriptPhone phone([value](const Bytes&, int, Bytes& a) {
            a[5] = value;
            return true;
        });
        Link link(at(phone->port()), 500, 0);
        Step s = step(c.line);
        s.expects = {c.expect};
        seq.steps = {s};
        const PhoneReport r = run(link);
        ASSERT_EQ(r.steps.size(), 1u);
        EXPECT_EQ(r.steps[0].status, *c.message ? StepStatus::Fail : StepStatus::Pass) << c.line;
        EXPECT_EQ(r.steps[0].message, c.message);
        ASSERT_EQ(r.steps[0].limits.size(), 1u);
        EXPECT_EQ(limitJson(r.steps[0].limits[0]), limitJson(c.expect));
    }
}

// A lost answer in a poll: only a command that may be repeated is sent again
// by the link; GetPressKeyValue takes keys from the phone's buffer, so its
// lost answer fails the step as a link failure.
TEST_F(Runs, APollsLostAnswerFollowsTheRetryRules) {
    // SearchTargetResult: the first poll gets result 0, the second loses its answer and the link
    // sends it again, and the third gets result 1. That is 4 requests for 3 tries.
    // GetPressKeyValue ends on its lost second answer, so 2 requests are 2 tries, although the
    // link allows retries.
    const struct {
        const char* line;
        Expectation until;
        StepStatus status;
        int sent;
        int tries;
    } cases[] = {
        {"SearchTargetResult", eq("result", 1), StepStatus::Pass, 4, 3},
        {"GetPressKeyValue", has("keys", {114}), StepStatus::Error, 2, 2},
    };
    for (const auto& c : cases) {
        ScriptPhone phone([](const Bytes&, int n, Bytes& a) {
            a[4] = n >= 3;  // SearchTargetResult's result
            return n != 1;  // the second answer is lost
        });
        // Two retries are allowed here, so the single request after the loss in the second case
        // comes from the command's own rule and not from the link's setting.
        Link link(at(phone->port()), 200, 2);
        Step s = step(c.line);
        s.until = Until{{c.until}, 5000, 20};
        seq.steps = {s};
        const PhoneReport r = run(link);
        ASSERT_EQ(r.steps.size(), 1u) << c.line;
        EXPECT_EQ(r.steps[0].status, c.status) << c.line << ": " << r.steps[0].message;
        EXPECT_EQ(phone->count(codeOf(c.line)), c.sent) << c.line;
        EXPECT_EQ(r.steps[0].tries, c.tries) << c.line;
        if (c.status == StepStatus::Error) {
            EXPECT_EQ(r.exit, kLinkFailure);
            EXPECT_TRUE(contains(r.steps[0].message, "no answer")) << r.steps[0].message;
        }
    }
}

TEST_F(Runs, AStopOrAnInterruptEndsAPollAtOnce) {
    for (const bool interrupt : {false, true}) {
        ScriptPhone phone;
        std::atomic<bool> stop{false};
        Link link(at(phone->port()), 500, 0);
        link.stopWhen(&stop);
        Step s = step("SearchTargetResult");
        s.until = Until{{eq("result", 1)}, 60000, 50};
        seq.steps = {s};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            (interrupt ? gInterrupted : stop) = true;
        });
        const PhoneReport r = run(link);
        stopper.join();
        gInterrupted = false;
        ASSERT_EQ(r.steps.size(), 1u);
        EXPECT_EQ(r.steps[0].status, StepStatus::Error) << interrupt;
        EXPECT_EQ(r.exit, kLinkFailure) << interrupt;
        EXPECT_LT(r.steps[0].seconds, 10.0) << interrupt << ": its until has a minute left";
        EXPECT_TRUE(contains(r.steps[0].message, interrupt ? "interrupted" : "stopped"))
            << r.steps[0].message;
    }
}

TEST_F(Runs, AStepsOwnTimeoutAndRetriesAreOverTheStations) {
    // The link has 150 ms and no retries. An answer after 300 ms is therefore too late unless the
    // step allows 2000. With the first two answers lost, two retries make three requests and the
    // third is answered, while one retry makes two requests and both are lost.
    const struct {
        const char* what;
        int delayMs;  // before each answer
        int lost;     // the first answers lost
        std::optional<int> timeoutMs, retries;
        StepStatus status;
        int sent;
    } cases[] = {
        {"a slow phone, the station's timeout", 300, 0, {}, {}, StepStatus::Error, 1},
        {"a slow phone, a timeout of its own", 300, 0, 2000, {}, StepStatus::Pass, 1},
        {"lost answers, the station's retries", 0, 2, {}, {}, StepStatus::Error, 1},
        {"lost answers, retries of its own", 0, 2, {}, 2, StepStatus::Pass, 3},
        {"lost answers, too few retries of its own", 0, 2, {}, 1, StepStatus::Error, 2},
    };
    for (const auto& c : cases) {
        const int delay = c.delayMs, lost = c.lost;
        ScriptPhone phone([delay, lost](const Bytes&, int n, Bytes&) {
            // The wait comes before the answer is returned, so the link sees it as a slow phone.
            // The request has been counted already, even when its answer comes too late.
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            return n >= lost;
        });
        Link link(at(phone->port()), 150, 0);
        Step s = step("GetMaxVolume");
        s.timeoutMs = c.timeoutMs;
        s.retries = c.retries;
        seq.steps = {s};
        const PhoneReport r = run(link);
        ASSERT_EQ(r.steps.size(), 1u) << c.what;
        EXPECT_EQ(r.steps[0].status, c.status) << c.what << ": " << r.steps[0].message;
        EXPECT_EQ(phone->count(codeOf("GetMaxVolume")), c.sent) << c.what;
        if (c.status == StepStatus::Error && c.delayMs > 0) {
            // The time the message names must be at least the link's own 150 ms; an earlier end
            // would mean the step gave up before its timeout.
            EXPECT_GE(testkit::waitedMs(r.steps[0].message), 150) << r.steps[0].message;
        }
        // The next step has the station's again.
        EXPECT_EQ(link.timeoutMs(), 150) << c.what;
        EXPECT_EQ(link.retries(), 0) << c.what;
    }
}

// retest=N runs a step the unit failed again, each failed try kept; retries=
// stays the link's: a read that got its answer and failed is not sent again.
TEST_F(Runs, RetestRunsAFailedStepAgainAndKeepsEachTry) {
    const struct {
        const char* what;
        const char* line;
        int hotAnswers;  // the first temperatures out of range
        int lost;        // the first answers lost
        StepStatus status;
        int sent;
        std::vector<std::string> repeats;
    } cases[] = {
        {"no retest: one try",
         "GetBatteryTemp retries=2 expect temperature in 100..450",
         1,
         0,
         StepStatus::Fail,
         1,
         {}},
        {"passes on its second try",
         "GetBatteryTemp retest=2 expect temperature in 100..450",
         1,
         0,
         StepStatus::Pass,
         2,
         {"retest 2: expected temperature in 100..450, got temperature=598 0.1 °C"}},
        {"fails every try",
         "GetBatteryTemp retest=2 expect temperature in 100..450",
         9,
         0,
         StepStatus::Fail,
         3,
         {"retest 2: expected temperature in 100..450, got temperature=598 0.1 °C",
          "retest 3: expected temperature in 100..450, got temperature=598 0.1 °C"}},
        {"a link failure is not retested",
         "GetBatteryTemp retest=2 expect temperature in 0..900",
         0,
         9,
         StepStatus::Error,
         1,
         {}},
    };
    for (const auto& c : cases) {
        const int hot = c.hotAnswers, lost = c.lost;
        ScriptPhone phone([hot, lost](const Bytes&, int n, Bytes& a) {
            const int32_t t = n < hot ? 598 : 301;
            a[4] = 1;  // the battery's result, then its temperature in 0.1 degrees
            for (int i = 0; i < 4; ++i) a[5 + i] = static_cast<uint8_t>(t >> (8 * i));
            return n >= lost;
        });
        Link link(at(phone->port()), 150, 0);
        seq.steps = {step(c.line)};
        const PhoneReport r = run(link);
        ASSERT_EQ(r.steps.size(), 1u) << c.what;
        EXPECT_EQ(r.steps[0].status, c.status) << c.what << ": " << r.steps[0].message;
        EXPECT_EQ(phone->count(codeOf("GetBatteryTemp")), c.sent) << c.what;
        EXPECT_EQ(r.steps[0].repeats, c.repeats) << c.what;
        EXPECT_EQ(r.steps[0].tries, c.sent) << c.what;
    }
}

TEST_F(Runs, ContinueGoesOnAfterAFailureAndTheRunStaysFailed) {
    const struct {
        const char* what;
        bool stepSays;
        bool stationSays;
        std::size_t steps;
    } cases[] = {
        {"stops at the failure", false, false, 1},
        {"the step says continue", true, false, 2},
        {"the station says --continue", false, true, 2},
    };
    for (const auto& c : cases) {
        ScriptPhone phone;
        Link link(at(phone->port()), 500, 0);
        // The phone answers value 0, so expecting 1 fails on an answer that did arrive. That gives
        // Fail and not Error.
        Step failing = step("GetMaxVolume expect value==1");
        failing.continueOnFail = c.stepSays;
        seq.steps = {failing, step("SetVolume 3")};
        SequenceOptions options;
        options.continueOnFail = c.stationSays;
        const PhoneReport r = run(link, options);
        EXPECT_EQ(r.steps.size(), c.steps) << c.what;
        EXPECT_EQ(phone->count(codeOf("SetVolume")), c.steps == 2 ? 1 : 0) << c.what;
        // A passing SetVolume afterwards does not clear the failure: the run's exit is the same
        // whether it stopped or went on.
        EXPECT_EQ(r.exit, kFailed) << c.what;
        EXPECT_EQ(r.steps[0].status, StepStatus::Fail) << c.what;
    }
}

// What ended the main steps, and what the cleanup and the run then say, as
// runPhone keeps it: the report, report.txt and the stored run.
enum class Ending { None, FailedStep, LinkLost, Stop, Interrupt, CleanupFails, InterruptTwice };

TEST_F(Runs, CleanupRunsWhateverEndedTheMainSteps) {
    using S = StepStatus;
    const struct {
        const char* what;
        Ending ending;
        std::vector<S> statuses;  // main steps, then cleanup
        int exit;
        RunOutcome outcome;
        int secondSetVolume;  // whether the main steps went on past the first
        int cleanupSent;
    } cases[] = {
        {"all passed",
         Ending::None,
         {S::Pass, S::Pass, S::Pass, S::Pass, S::Pass},
         kPassed,
         RunOutcome::Passed,
         1,
         2},
        {"a failed step",
         Ending::FailedStep,
         {S::Pass, S::Fail, S::Pass, S::Pass},
         kFailed,
         RunOutcome::Failed,
         0,
         2},
        {"a link failure that recovers",
         Ending::LinkLost,
         {S::Error, S::Pass, S::Pass},
         kLinkFailure,
         RunOutcome::LinkFailure,
         0,
         2},
        {"Stop in the panel",
         Ending::Stop,
         {S::Pass, S::Error, S::Pass, S::Pass},
         kLinkFailure,
         RunOutcome::Stopped,
         0,
         2},
        {"Ctrl-C",
         Ending::Interrupt,
         {S::Pass, S::Error, S::Pass, S::Pass},
         kLinkFailure,
         RunOutcome::Stopped,
         0,
         2},
        {"main passed, a cleanup step failed",
         Ending::CleanupFails,
         {S::Pass, S::Pass, S::Pass, S::Pass, S::Fail},
         kFailed,
         RunOutcome::Failed,
         1,
         2},
        {"a second Ctrl-C skips the cleanup",
         Ending::InterruptTwice,
         {S::Pass, S::Error, S::NotReached, S::NotReached},
         kLinkFailure,
         RunOutcome::Stopped,
         0,
         0},
    };
    const uint16_t setVolume = codeOf("SetVolume");
    const uint16_t maxVolume = codeOf("GetMaxVolume");
    const uint16_t wifi = codeOf("SetWifiStatus");
    for (const auto& c : cases) {
        std::atomic<bool> stop{false};
        const Ending ending = c.ending;
        // Stop and Ctrl-C come while the second step waits for its answer.
        ScriptPhone phone(
            [&stop, ending, setVolume, maxVolume, wifi](const Bytes& req, int n, Bytes& a) {
                const uint16_t code = codeOf(req);
                if (code == setVolume && n == 0 && ending == Ending::LinkLost) return false;
                if (code == maxVolume && n == 0 &&
                    (ending == Ending::Stop || ending == Ending::Interrupt ||
                     ending == Ending::InterruptTwice)) {
                    if (ending == Ending::Stop) stop = true;
                    if (ending == Ending::Interrupt || ending == Ending::InterruptTwice)
                        gInterrupted = true;
                    if (ending == Ending::InterruptTwice) diaglink::gInterrupts = 2;
                    return false;
                }
                if (code == maxVolume && ending == Ending::FailedStep) a[5] = 7;
                if (code == wifi && ending == Ending::CleanupFails) a[4] = 1;
                return true;
            });
        seq.steps = {step("SetVolume 3"), step("GetMaxVolume expect value==0"), step("SetVolume 4"),
                     cleanup("Setvibrator 0"), cleanup("SetWifiStatus 0 expect result==0")};
        const std::string db = dir.path() + "/results.db";
        const std::string runId = newRunId();
        const std::string where = folder();
        PhoneReport r;
        {
            Recorder recorder(db, dir.path() + "/spool.jsonl");
            RunPlan plan;
            plan.sequence = &seq;
            plan.timeoutMs = 300;
            plan.retries = 0;
            RunIdentity run;
            run.id = runId;
            run.folder = where;
            r = runPhone(plan, at(phone->port()), run, recorder, &stop, nullptr);
            EXPECT_TRUE(recorder.settle()) << recorder.why();
        }
        gInterrupted = false;
        diaglink::gInterrupts = 0;
        std::vector<S> statuses;
        for (const StepReport& s : r.steps) statuses.push_back(s.status);
        EXPECT_EQ(statuses, c.statuses) << c.what;
        EXPECT_EQ(r.exit, c.exit) << c.what;
        EXPECT_EQ(phone->count(setVolume), 1 + c.secondSetVolume) << c.what;
        EXPECT_EQ(phone->count(codeOf("Setvibrator")) + phone->count(wifi), c.cleanupSent)
            << c.what;
        if (c.ending == Ending::LinkLost) {
            EXPECT_EQ(phone->connections(), 2) << "the cleanup's request reconnected";
        }

        auto store = openStore(db);
        store->migrate();
        EXPECT_EQ(store->run(runId)->outcome, c.outcome) << c.what;
        const std::vector<StepRecord> stored = store->steps(runId);
        ASSERT_EQ(stored.size(), r.steps.size()) << c.what;
        const std::size_t mainSteps = r.steps.size() - 2;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(stored[i].step.section, i < mainSteps ? Section::Main : Section::Cleanup)
                << c.what << ": step " << i;
            EXPECT_EQ(stored[i].step.status, r.steps[i].status) << c.what << ": step " << i;
        }
        std::ifstream in(where + "/report.txt");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(contains(text, " cleanup: Setvibrator 0")) << c.what << ": " << text;
    }
}

// A phone that takes requests and never answers again: the cleanup's steps
// each end within the short bound, not the station's timeout and retries,
// and say they were not reached.
TEST_F(Runs, CleanupWithTheLinkGoneIsNotReachedWithinAShortBound) {
    ScriptPhone phone([](const Bytes&, int, Bytes&) { return false; });
    Link link(at(phone->port()), 3000, 2);
    Step main = step("SetVolume 3");
    main.timeoutMs = 200;
    Step first = cleanup("Setvibrator 0");
    first.timeoutMs = 200;
    seq.steps = {main, first, cleanup("GetMaxVolume"), cleanup("SetWifiStatus 0")};
    const auto start = std::chrono::steady_clock::now();
    const PhoneReport r = run(link);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.steps.size(), 4u);
    EXPECT_EQ(r.steps[0].status, StepStatus::Error);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(r.steps[i].status, StepStatus::NotReached) << i;
        EXPECT_EQ(r.steps[i].section, Section::Cleanup) << i;
        EXPECT_EQ(r.steps[i].message.rfind("not reached: ", 0), 0u) << r.steps[i].message;
        EXPECT_LT(r.steps[i].seconds, 5.0) << i;
    }
    EXPECT_EQ(phone->count(codeOf("GetMaxVolume")), 1) << "no retries once the link is gone";
    EXPECT_EQ(r.exit, kLinkFailure);
    EXPECT_LT(took, 12.0) << "tried with the link gone, each would take 3 s a try";
}

// A main run that passed with its cleanup not reached is a link failure:
// the phone may still have on what the sequence turned on.
TEST_F(Runs, APassedRunWhoseCleanupWasNotReachedIsALinkFailure) {
    ScriptPhone phone(
        [](const Bytes& req, int, Bytes&) { return codeOf(req) != codeOf("Setvibrator"); });
    Link link(at(phone->port()), 200, 0);
    seq.steps = {step("SetVolume 3"), cleanup("Setvibrator 0"), cleanup("SetWifiStatus 0")};
    const PhoneReport r = run(link);
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[1].status, StepStatus::NotReached);
    EXPECT_EQ(r.steps[2].status, StepStatus::Pass) << "the link came back: " << r.steps[2].message;
    // The later cleanup step that passed does not make up for the one that was not reached, so the
    // run as a whole does not count as passed.
    EXPECT_EQ(r.exit, kLinkFailure);
}

class Answering : public Operator {
  public:
    explicit Answering(Verdict v) : verdict(v) {}
    Reply ask(const std::string&, const std::string& text, int, const std::atomic<bool>*) override {
        asked.push_back(text);
        return Reply{verdict, Answer{"answers file", 1798044001000}};
    }
    Reply askValue(const std::string&, const std::string& text, bool, int,
                   const std::atomic<bool>*) override {
        asked.push_back(text);
        return Reply{verdict, Answer{"answers file", 1798044001000}, "", typed};
    }
    void note(const std::string&, const std::string& text) override { notes.push_back(text); }
    Verdict verdict;
    std::string typed = "3710";
    std::vector<std::string> asked, notes;
};

TEST_F(Runs, APromptsAnswerIsKeptWithTheStep) {
    // Both verdicts are tried, because the answer must be kept with the step whether it passed or
    // failed.
    for (const Verdict v : {Verdict::Pass, Verdict::Fail}) {
        ScriptPhone phone;
        Link link(at(phone->port()), 300, 0);
        Answering oper(v);
        seq.steps = {step("note \"look at the LED\""), step("prompt \"Is the LED green?\"")};
        SequenceOptions options;
        options.oper = &oper;
        const PhoneReport r = run(link, options);
        ASSERT_EQ(r.steps.size(), 2u);
        const StepReport& p = r.steps[1];
        EXPECT_EQ(p.status, v == Verdict::Pass ? StepStatus::Pass : StepStatus::Fail);
        ASSERT_TRUE(p.answer.has_value());
        EXPECT_EQ(p.answer->by, "answers file");
        EXPECT_EQ(p.answer->atMs, 1798044001000);
        // The milliseconds since 1970 are shown as UTC, to the second.
        EXPECT_TRUE(contains(stepLine(p), "(answered by answers file at 2026-12-23T16:40:01Z)"))
            << stepLine(p);
        EXPECT_EQ(oper.notes, (std::vector<std::string>{"look at the LED", ""}))
            << "the note is cleared when the run ends";
    }
}

// A local input changed after the plan's hash was taken (a compare's
// reference or a pushed image replaced while a station serves): what would
// run is not the plan the hash names, so it is not run as that plan (exit 3,
// the unit untested), whatever the change and however soon.
TEST_F(Runs, AnInputChangedSinceThePlanWasReadDoesNotRunUnderItsHash) {
    const std::string ref = dir.path() + "/ref.bin", copy = dir.path() + "/copy.bin";
    const auto put = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    const struct {
        const char* what;
        std::function<void()> change;
        bool runs;
    } cases[] = {
        {"nothing changed", [] {}, true},
        {"both rewritten alike, at once, the same size",
         [&] {
             put(ref, "new!");
             put(copy, "new!");
         },
         false},
        {"one replaced by a rename",
         [&] {
             put(dir.path() + "/next.bin", "old.");
             std::filesystem::rename(dir.path() + "/next.bin", copy);
         },
         true},
        {"one gone", [&] { std::filesystem::remove(ref); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(ref, "old.");
        put(copy, "old.");
        const std::string path = dir.path() + "/plan.seq";
        put(path, "compare copy.bin ref.bin\n");
        Sequence loaded;
        ASSERT_TRUE(loadSequence(path, loaded));
        c.change();
        ScriptPhone phone;
        Link link(at(phone->port()), 300, 0);
        const PhoneReport r = runSequence(link, loaded, folder(), {}, nullptr);
        ASSERT_EQ(r.steps.size(), 1u);
        if (c.runs) {
            EXPECT_EQ(r.exit, kPassed) << r.steps[0].message;
            continue;
        }
        EXPECT_EQ(r.exit, kLinkFailure) << r.steps[0].message;
        EXPECT_EQ(r.steps[0].status, StepStatus::Error);
        EXPECT_TRUE(contains(r.steps[0].message, "changed since the plan was read"))
            << r.steps[0].message;
    }
}

// After a stop, the cleanup's requests still go out, nobody is asked, and a
// poll or a wait lasts no longer than the short bound.
TEST_F(Runs, AfterAStopTheCleanupAsksNobodyAndWaitsOnlyItsShortBound) {
    ScriptPhone phone;
    std::atomic<bool> stop{false};
    Link link(at(phone->port()), 300, 0);
    link.stopWhen(&stop);
    stop = true;
    Answering oper(Verdict::Pass);
    Step search = cleanup("SearchTargetResult");
    search.until = Until{{eq("result", 1)}, 60000, 100};
    Step wait = cleanup("wait 1m");
    seq.steps = {step("SetVolume 3"), cleanup("prompt \"Unplug the phone\""), search, wait,
                 cleanup("Setvibrator 0")};
    SequenceOptions options;
    options.oper = &oper;
    const PhoneReport r = run(link, options);
    ASSERT_EQ(r.steps.size(), 5u);
    EXPECT_EQ(r.steps[0].status, StepStatus::Error);
    EXPECT_EQ(phone->count(codeOf("SetVolume")), 0);
    EXPECT_EQ(r.steps[1].status, StepStatus::NotReached);
    EXPECT_TRUE(oper.asked.empty());
    EXPECT_EQ(r.steps[2].status, StepStatus::Fail) << r.steps[2].message;
    EXPECT_GE(phone->count(codeOf("SearchTargetResult")), 2);
    for (std::size_t i : {2, 3}) EXPECT_LT(r.steps[i].seconds, 10.0) << i;
    EXPECT_EQ(r.steps[3].status, StepStatus::Pass) << r.steps[3].message;
    EXPECT_EQ(r.steps[4].status, StepStatus::Pass) << "sent after the stop";
    EXPECT_EQ(r.exit, kLinkFailure);
}

TEST(Reports, AStepLineShowsItsLimitsTriesAndAnswer) {
    auto with = [](std::function<void(StepReport&)> set) {
        StepReport s;
        s.line = 3;
        set(s);
        return s;
    };
    const struct {
        StepReport step;
        const char* line;
    } cases[] = {
        {with([](StepReport& s) {
             s.text = "GetMaxVolume expect value in 1..15";
             s.fields = {Value::ofNumber("value", 15)};
             s.limits = {*limitOfRule("value", "1..15")};
         }),
         "PASS GetMaxVolume expect value in 1..15  value=15 (limits 1..15)"},
        {with([](StepReport& s) {
             s.text = "GetMaxVolume";
             s.fields = {Value::ofNumber("value", 0)};
             s.limits = {*limitOfRule("value", ">=1"), *limitOfRule("other", "==2"),
                         *limitOfRule("value", "<=15")};
             s.status = StepStatus::Fail;
             s.message = "expected value>=1, got value=0";
         }),
         "FAIL GetMaxVolume  value=0 (limits >=1, <=15)  -- expected value>=1, got value=0"},
        {with([](StepReport& s) {
             s.text = "GetPressKeyValue";
             s.fields = {Value::ofText("keys", "114 115")};
             s.limits = {*limitOfRule("keys", "has 114,115,116")};
             s.tries = 12;
             s.status = StepStatus::Fail;
             s.message = "not met";
         }),
         "FAIL GetPressKeyValue  keys=114 115 (limits has 114,115,116)  (12 tries)  -- not met"},
        {with([](StepReport& s) {
             s.text = "pull a.bin a.bin";
             s.repeats = {"transfer restarted at its open: no answer", "read 3 retried\n"};
         }),
         "PASS pull a.bin a.bin  (repeated 2 times: transfer restarted at its open: no answer; "
         "read 3 retried\\x0A)"},
        {with([](StepReport& s) {
             s.text = "GetMaxVolume";
             s.tries = 2;
             s.repeats = {"read retried: no answer"};
         }),
         "PASS GetMaxVolume  (2 tries)  (repeated 1 time: read retried: no answer)"},
        {with([](StepReport& s) {
             s.text = "Setvibrator 0";
             s.section = Section::Cleanup;
             s.status = StepStatus::NotReached;
             s.message = "not reached: no answer";
         }),
         "NOT REACHED cleanup: Setvibrator 0  -- not reached: no answer"},
        {with([](StepReport& s) {
             s.text = "prompt \"LED green?\"";
             s.answer = Answer{"op-7\n", 1798044001000};
         }),
         "PASS prompt \"LED green?\"  (answered by op-7\\x0A at 2026-12-23T16:40:01Z)"},
    };
    for (const auto& c : cases) EXPECT_EQ(stepLine(c.step), c.line);
}

TEST(Reports, JUnitMarksCleanupStepsAndShowsAFailuresLimits) {
    PhoneReport r;
    r.phone = "127.0.0.1:2500";
    StepReport failed;
    failed.line = 1;
    failed.text = "GetMaxVolume";
    failed.status = StepStatus::Fail;
    failed.fields = {Value::ofNumber("value", 0)};
    failed.limits = {*limitOfRule("value", "1..15")};
    failed.message = "expected value in 1..15, got value=0";
    StepReport gone;
    gone.line = 2;
    gone.text = "Setvibrator 0";
    gone.section = Section::Cleanup;
    gone.status = StepStatus::NotReached;
    gone.message = "not reached: no answer";
    r.steps = {failed, gone};
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(junitReport({r}).c_str()));
    const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
    EXPECT_EQ(suite.attribute("failures").as_int(), 1);
    EXPECT_EQ(suite.attribute("errors").as_int(), 1);
    std::vector<pugi::xml_node> cases(suite.children("testcase").begin(),
                                      suite.children("testcase").end());
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_STREQ(cases[0].attribute("name").value(), "line 1: GetMaxVolume");
    EXPECT_TRUE(contains(cases[0].child("failure").text().get(), "value=0 (limits 1..15)"));
    EXPECT_STREQ(cases[1].attribute("name").value(), "cleanup line 2: Setvibrator 0");
    EXPECT_STREQ(cases[1].child("error").attribute("message").value(), "not reached: no answer");
}

// A run's JSON and JUnit say which run it was (id, unit, station, operator,
// sequence, times) and list the steps it never reached.
TEST(Reports, ARunsJsonAndJUnitCarryTheRunAndTheStepsNeverReached) {
    testkit::TempDir dir("kolvane-reports");
    const std::string path = dir.path() + "/line.seq";
    std::ofstream(path) << "GetMaxVolume expect value in 1..15\n"
                           "GetMaxVolume expect value==1\n"
                           "Setvibrator 1\n"
                           "cleanup:\n"
                           "Setvibrator 0\n";
    Sequence sequence;
    ASSERT_TRUE(loadSequence(path, sequence));
    PhoneReport r;
    r.phone = "127.0.0.1:2500";
    r.serial = "QV-0042";
    r.id = "0123456789abcdef0123456789abcdef";
    r.station = "line-3-station-2";
    r.operatorId = "op-7";
    r.sequence = "line.seq";
    r.planHash = "00ff00ff00ff00ff";
    r.startedMs = 1798044001250;
    r.endedMs = 1798044003007;
    r.outcome = RunOutcome::Failed;
    r.exit = kFailed;
    StepReport first;
    first.line = 1;
    first.text = "GetMaxVolume expect value in 1..15";
    first.fields = {Value::ofNumber("value", 15)};
    first.limits = {*limitOfRule("value", "1..15")};
    first.seconds = 0.12349;
    first.tries = 2;
    first.repeats = {"read retried: no answer"};
    StepReport second = first;
    second.line = 2;
    second.text = "GetMaxVolume expect value==1";
    second.status = StepStatus::Fail;
    second.limits = {*limitOfRule("value", "==1")};
    second.message = "expected value==1, got value=15";
    second.seconds = 1.0006;
    second.repeats = {};
    second.tries = 1;
    StepReport cleanup;
    cleanup.line = 5;
    cleanup.text = "Setvibrator 0";
    cleanup.section = Section::Cleanup;
    cleanup.seconds = 0.0004;
    r.steps = {first, second, cleanup};

    const nlohmann::json j = nlohmann::json::parse(jsonReport({r}, &sequence))[0];
    const struct {
        const char* key;
        nlohmann::json value;
    } keys[] = {
        {"run_id", r.id},
        {"serial", "QV-0042"},
        {"station", "line-3-station-2"},
        {"operator", "op-7"},
        {"sequence", "line.seq"},
        {"plan_hash", "00ff00ff00ff00ff"},
        {"sequence_hash", "00ff00ff00ff00ff"},  // its older name, still there for its readers
        {"started", "2026-12-23T16:40:01.250Z"},
        {"ended", "2026-12-23T16:40:03.007Z"},
        {"outcome", "failed"},
        {"exit", kFailed},
        {"skipped", nlohmann::json::parse(R"([{"line": 3, "step": "Setvibrator 1"}])")},
    };
    for (const auto& k : keys) EXPECT_EQ(j.value(k.key, nlohmann::json()), k.value) << k.key;
    ASSERT_EQ(j["steps"].size(), 3u);
    EXPECT_EQ(j["steps"][0]["fields"]["value"], 15);
    EXPECT_EQ(j["steps"][0]["limits"][0]["low"], 1);
    EXPECT_EQ(j["steps"][0]["limits"][0]["high"], 15);
    EXPECT_EQ(j["steps"][0]["tries"], 2);
    EXPECT_EQ(j["steps"][0]["repeats"], nlohmann::json::array({"read retried: no answer"}));
    EXPECT_FALSE(j.contains("refusal"));
    // A run never stored has no times to give.
    EXPECT_TRUE(nlohmann::json::parse(jsonReport({PhoneReport{}}))[0]["started"].is_null());

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(junitReport({r}, &sequence).c_str()));
    const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
    EXPECT_STREQ(suite.attribute("timestamp").value(), "2026-12-23T16:40:01");
    EXPECT_STREQ(suite.attribute("hostname").value(), "line-3-station-2");
    EXPECT_STREQ(suite.attribute("time").value(), "1.124");  // 0.123 + 1.001 + 0.000
    EXPECT_EQ(suite.attribute("tests").as_int(), 4);
    EXPECT_EQ(suite.attribute("failures").as_int(), 1);
    EXPECT_EQ(suite.attribute("errors").as_int(), 0);
    EXPECT_EQ(suite.attribute("skipped").as_int(), 1);
    std::vector<pugi::xml_node> cases(suite.children("testcase").begin(),
                                      suite.children("testcase").end());
    ASSERT_EQ(cases.size(), 4u);
    for (const pugi::xml_node& c : cases)
        EXPECT_STREQ(c.attribute("classname").value(), "line.seq");
    EXPECT_STREQ(cases[0].attribute("time").value(), "0.123");
    EXPECT_TRUE(contains(cases[0].child("system-out").text().get(),
                         "(2 tries)  (repeated 1 time: read retried: no answer)"));
    EXPECT_STREQ(cases[1].attribute("time").value(), "1.001");
    EXPECT_TRUE(cases[1].child("failure"));
    EXPECT_STREQ(cases[2].attribute("name").value(), "cleanup line 5: Setvibrator 0");
    EXPECT_STREQ(cases[2].attribute("time").value(), "0.000");
    EXPECT_STREQ(cases[3].attribute("name").value(), "line 3: Setvibrator 1");
    EXPECT_TRUE(cases[3].child("skipped"));

    // Refused before its first step: every step never reached, and why it was refused.
    PhoneReport refused = r;
    refused.steps.clear();
    refused.outcome = RunOutcome::Refused;
    refused.refusal = "refused by --check-unit: unit on hold";
    const nlohmann::json rj = nlohmann::json::parse(jsonReport({refused}, &sequence))[0];
    EXPECT_EQ(rj["outcome"], "refused");
    EXPECT_EQ(rj["refusal"], "refused by --check-unit: unit on hold");
    EXPECT_EQ(rj["skipped"].size(), 3u);
    refused.folder.clear();  // a refused unit gets none
    refused.operatorId = "op-3";
    const std::string text = textReport(refused);
    EXPECT_TRUE(contains(text, ": refused: refused by --check-unit: unit on hold\n")) << text;
    EXPECT_TRUE(contains(text, " operator op-3\n")) << text;
    EXPECT_FALSE(contains(text, "files in")) << text;
    EXPECT_FALSE(contains(text, " passed, ")) << text;  // a refusal is not a failure
    ASSERT_TRUE(doc.load_string(junitReport({refused}, &sequence).c_str()));
    EXPECT_EQ(doc.child("testsuites").child("testsuite").attribute("skipped").as_int(), 3);
}

// Exec steps in a run: a program's fields judged as an answer's, a fault or
// an unmet field failing its step with the program's stderr, retest running a
// program again while it fails, and the cleanup's exec running whatever
// ended the main steps.
TEST_F(Runs, ExecStepsJudgeTheirProgramsFieldsAndTheCleanupStillRuns) {
    const std::string fixtures = dir.path() + "/fixtures";
    std::filesystem::create_directory(fixtures);
    auto program = [&](const char* name, const std::string& body) {
        const std::string path = fixtures + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    };
    program("supply", "echo '{\"current\": {\"value\": 95, \"unit\": \"mA\"}}'");
    program("amps", "echo '{\"current\": {\"value\": 95, \"unit\": \"A\"}}'");
    program("meter", "echo 'meter warming up' >&2; echo '{\"volts\": 3}'");
    // Counts its runs in its folder, the run's: passes at the third.
    program("flaky",
            "n=$(cat tries 2>/dev/null || echo 0); n=$((n + 1)); echo $n > tries; "
            "echo \"{\\\"n\\\": $n}\"");
    program("broken", "echo 'no supply on the bus' >&2; exit 4");
    program("off", "echo \"{\\\"serial\\\": \\\"$KOLVANE_SERIAL\\\"}\"");
    seq.fixtures = fixtures;
    seq.steps = {step("exec supply expect current in 80..120 mA"),
                 step("exec supply expect current in 100..120 mA marginal 90..130"),
                 step("exec amps continue expect current in 80..120 mA"),
                 step("exec meter continue expect current>1"),
                 step("exec flaky retest=2 expect n==3"),
                 step("exec broken"),
                 step("exec supply"),
                 cleanup("exec off")};
    ScriptPhone phone;
    Link link(at(phone->port()), 300, 0);
    SequenceOptions options;
    options.fixture.serial = "SN-9";
    const PhoneReport r = run(link, options);
    struct Want {
        StepStatus status;
        const char* message;  // a part of it; empty: none
        int tries;
    } const want[] = {
        {StepStatus::Pass, "", 1},
        {StepStatus::Pass, "", 1},
        {StepStatus::Fail, "expected current in 80..120 mA, got current=95 A (not in mA)", 1},
        {StepStatus::Fail,
         "fixture meter printed no field 'current' (it printed volts): meter warming up", 1},
        {StepStatus::Pass, "", 3},
        {StepStatus::Fail, "fixture broken failed: exit 4: no supply on the bus", 1},
    };
    // The last main step is not reached: the run ended at the one before.
    ASSERT_EQ(r.steps.size(), 7u) << r.steps.back().message;
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(r.steps[i].text);
        EXPECT_EQ(r.steps[i].status, want[i].status) << r.steps[i].message;
        EXPECT_TRUE(contains(r.steps[i].message, want[i].message)) << r.steps[i].message;
        EXPECT_EQ(r.steps[i].tries, want[i].tries);
    }
    EXPECT_EQ(r.steps[0].fields.at(0).unit, "mA");
    EXPECT_TRUE(contains(stepLine(r.steps[1]),
                         "current=95 mA (limits 100..120 marginal 90..130) "
                         "MARGINAL"))
        << stepLine(r.steps[1]);
    EXPECT_EQ(r.steps[4].repeats, (std::vector<std::string>{"retest 2: expected n==3, got n=1",
                                                            "retest 3: expected n==3, got n=2"}));
    EXPECT_EQ(r.steps[6].section, Section::Cleanup);
    EXPECT_EQ(r.steps[6].status, StepStatus::Pass);
    ASSERT_EQ(r.steps[6].fields.size(), 1u);
    EXPECT_EQ(r.steps[6].fields[0].text, "SN-9");
    EXPECT_EQ(r.exit, kFailed);
}

}  // namespace
}  // namespace station
