// kolvane-station run against a kolvane-phone that takes a real phone's time
// (--timing): an until waits for what comes late and no longer than its
// deadline, GetPressKeyValue's keys add up over polls, the cleanup runs
// however the main steps ended and reaches the phone, and the shipped plan
// passes with its own files.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "station/store/store.h"
#include "testkit/temp_dir.h"
#include "tests/phone/station_fixture.h"

namespace phonetest {
namespace {

using Clock = std::chrono::steady_clock;
using station::RunOutcome;
using station::Section;
using station::StepStatus;
using std::chrono::milliseconds;

// Short delays. That nothing comes before its delay holds whatever the load,
// so only that bound is tight; deadlines are for a loaded machine.
constexpr milliseconds kDiscovery{800};
constexpr milliseconds kConnect{300};
constexpr milliseconds kKeyAt[] = {milliseconds(200), milliseconds(500), milliseconds(800)};
// The fixture's keys file, pressed in this order.
const char* const kKeys = "116,114,1";
const std::string kTargetMac = "02:1A:7D:DA:71:13";
// A stopped or broken run ends this soon after it was told: loose, for a loaded machine.
constexpr auto kEndsWithin = std::chrono::seconds(10);

std::string ms(milliseconds d) {
    return std::to_string(d.count()) + "ms";
}

struct Stored {
    station::RunRecord run;
    std::vector<station::StepRecord> steps;
};

// The one run a store holds, with its steps.
Stored storedRun(const std::string& db) {
    auto store = station::openStore(db);
    const auto runs = store->runs({});
    EXPECT_EQ(runs.size(), 1u);
    if (runs.empty()) return {};
    return {runs[0], store->steps(runs[0].id)};
}

// Waits until a running station has stored n steps: false if it does not by
// the deadline.
bool waitForSteps(const std::string& db, std::size_t n) {
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
        try {
            auto store = station::openStore(db);
            const auto runs = store->runs({});
            if (!runs.empty() && store->steps(runs[0].id).size() >= n) return true;
        } catch (const station::StoreError&) {
            // Not made yet.
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// The text report's line of a step, as the station prints it after the phone's address.
std::string lineOf(const station::StepReport& s) {
    std::string status = station::toText(s.status);
    for (char& c : status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "  " + status + " " + (s.section == Section::Cleanup ? "cleanup: " : "") + s.text;
}

std::string fieldOf(const station::StepReport& s, const std::string& name) {
    for (const station::Value& v : s.fields) {
        if (v.name == name) return v.isText ? v.text : v.number.text();
    }
    return "(none)";
}

// Each case on a fresh phone, folder and store.
class FreshStation : public Station {
  protected:
    void restart() {
        Station::TearDown();
        Station::SetUp();
    }
    std::string db() const { return dir + "/results.db"; }
};

class TimedStation : public FreshStation {
  protected:
    void SetUp() override {
        const std::string timing = files.path() + "/timing";
        std::ofstream(timing) << "bluetooth.discovery " << ms(kDiscovery) << "\n"
                              << "wifi.connect " << ms(kConnect) << "\n"
                              << "keys " << ms(kKeyAt[0]) << " " << ms(kKeyAt[1]) << " "
                              << ms(kKeyAt[2]) << "\n";
        phone.extraArgs = {"--timing", timing};
        Station::SetUp();
    }

    testkit::TempDir files{"kolvane-e2e"};
};

// The phone as make run starts it: the shipped timing and keys (the last
// --keys is the one it takes).
class ShippedPlan : public FreshStation {
  protected:
    void SetUp() override {
        phone.extraArgs = {"--timing", sequences + "/factory.timing", "--keys",
                           sequences + "/factory.keys"};
        Station::SetUp();
    }

    const std::string sequences = KOLVANE_SEQUENCES;
};

// An until passes once the late answer is there, never before its delay and
// after more than one try; a deadline shorter than the delay fails the step
// with the last answer and the tries. Keys pressed at staggered offsets are
// collected over the polls; a key that never comes fails at the deadline
// saying what was seen.
TEST_F(TimedStation, UntilWaitsForTheLateAnswerWithinItsDeadline) {
    struct Case {
        const char* what;
        std::string before;  // its first step starts the phone's clock
        std::string until;
        bool passes;
        milliseconds notBefore;  // from the first step's start
        std::string field;
        std::string value;  // passed: the field's; failed: in the message's last answer
        std::string says;   // failed: the message's start
    };
    const std::string discovery = "StartBluetoothDiscovery expect result==0\n";
    const std::string keys = "StartKeyTest expect result==0\n";
    const Case cases[] = {
        {"discovery found", discovery, "SearchTargetResult until result==1 within 5s every 100ms",
         true, kDiscovery, "result", "1", ""},
        {"discovery not within its deadline", discovery,
         "SearchTargetResult until result==1 within 300ms every 50ms", false, milliseconds(0),
         "result", "0", "result==1 not met after "},
        {"every key, over several polls", keys,
         std::string("GetPressKeyValue until keys has ") + kKeys + " within 5s every 100ms", true,
         kKeyAt[2], "keys", "116 114 1", ""},
        {"a key that never comes", keys,
         "GetPressKeyValue until keys has 116,114,1,99 within 2s every 100ms", false,
         milliseconds(0), "keys", "116 114 1", "keys has 116,114,1,99 not met after "},
        {"the last key after the deadline", keys,
         std::string("GetPressKeyValue until keys has ") + kKeys + " within 300ms every 50ms",
         false, milliseconds(0), "keys", "", std::string("keys has ") + kKeys + " not met after "},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) restart();
        first = false;
        // Bluetooth on and the target named before the clock starts.
        const std::string seq =
            write("seq", "BlueToothContrl on expect result==0\nSearchTargetMac " + kTargetMac +
                             " expect result==0\n" + c.before + c.until + "\n");
        const StationRun r = station({"run", seq});
        EXPECT_EQ(r.exit, c.passes ? 0 : 1) << r.out << r.err;
        const Stored s = storedRun(db());
        ASSERT_EQ(s.steps.size(), 4u) << r.out;
        EXPECT_EQ(s.run.outcome, c.passes ? RunOutcome::Passed : RunOutcome::Failed);
        const station::StepReport& started = s.steps[2].step;
        const station::StepReport& until = s.steps[3].step;
        EXPECT_EQ(until.text, c.until);
        EXPECT_EQ(until.status, c.passes ? StepStatus::Pass : StepStatus::Fail) << until.message;
        EXPECT_GT(until.tries, 1);
        EXPECT_NE(r.out.find(lineOf(until)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(" + std::to_string(until.tries) + " tries)"), std::string::npos)
            << r.out;
        if (c.passes) {
            EXPECT_EQ(fieldOf(until, c.field), c.value);
            // The phone's clock starts while the first step is on its way.
            EXPECT_GE(started.seconds + until.seconds, c.notBefore.count() / 1000.0);
            EXPECT_EQ(until.message, "");
        } else {
            const std::string said = c.says + std::to_string(until.tries) + " tries in ";
            EXPECT_EQ(until.message.rfind(said, 0), 0u) << until.message;
            const std::string last = ": last answer " + c.field + "=" + c.value;
            EXPECT_NE(until.message.find(last), std::string::npos) << until.message;
        }
    }
}

// The cleanup runs after whatever ended the main steps, each step recorded as
// a cleanup step, and reaches the phone: the Wi-Fi the main steps connected is
// off again after the run. A phone gone leaves its cleanup steps not reached,
// soon. A stop (SIGTERM, as a supervisor or the panel's host ends a station)
// and Ctrl-C cut a long wait or until short; the cleanup still goes out.
TEST_F(TimedStation, TheCleanupRunsHoweverTheRunEnded) {
    enum class Act { None, KillPhone, Signal };
    struct Case {
        const char* what;
        std::string ending;  // the main steps after the Wi-Fi is on
        Act act;
        int signal;
        int exit;
        RunOutcome outcome;
        StepStatus last;  // the last main step's
        StepStatus cleanup;
    };
    const std::string longUntil = "GetPressKeyValue until keys has 99 within 30s every 100ms";
    const Case cases[] = {
        {"an expectation that does not hold", "GetMaxVolume expect value==3", Act::None, 0, 1,
         RunOutcome::Failed, StepStatus::Fail, StepStatus::Pass},
        {"the phone gone during an until", longUntil, Act::KillPhone, 0, 3, RunOutcome::LinkFailure,
         StepStatus::Error, StepStatus::NotReached},
        {"the phone gone during a wait", "wait 1500ms\nGetMaxVolume", Act::KillPhone, 0, 3,
         RunOutcome::LinkFailure, StepStatus::Error, StepStatus::NotReached},
        {"SIGTERM during a wait", "wait 30s", Act::Signal, SIGTERM, 3, RunOutcome::Stopped,
         StepStatus::Error, StepStatus::Pass},
        {"SIGINT during a wait", "wait 30s", Act::Signal, SIGINT, 3, RunOutcome::Stopped,
         StepStatus::Error, StepStatus::Pass},
        {"SIGTERM during an until", longUntil, Act::Signal, SIGTERM, 3, RunOutcome::Stopped,
         StepStatus::Error, StepStatus::Pass},
        {"SIGINT during an until", longUntil, Act::Signal, SIGINT, 3, RunOutcome::Stopped,
         StepStatus::Error, StepStatus::Pass},
    };
    const std::string setup =
        "SetWifiStatus on expect result==0\n"
        "ConnectWifiAP line-ap expect result==0\n"
        "GetConnectAPInfo until rssi in -75..-20 within 5s every 100ms\n"
        "StartKeyTest expect result==0\n";
    const std::vector<std::string> cleanup = {"StopKeyTest continue", "SetWifiStatus off continue"};
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!first) restart();
        first = false;
        std::string seq = setup + c.ending + "\ncleanup:\n";
        for (const std::string& step : cleanup) seq += step + "\n";
        const pid_t child = spawn({"run", write("seq", seq)}, "run");
        ASSERT_GT(child, 0);
        auto told = Clock::now();
        if (c.act != Act::None) {
            ASSERT_TRUE(waitForSteps(db(), 4));
            std::this_thread::sleep_for(milliseconds(300));  // into the ending step
            told = Clock::now();
            if (c.act == Act::KillPhone) {
                phone.killNow();
            } else {
                kill(child, c.signal);
            }
        }
        const StationRun r = finish(child, "run");
        EXPECT_LT(Clock::now() - told, kEndsWithin);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        const Stored s = storedRun(db());
        EXPECT_STREQ(station::toText(s.run.outcome), station::toText(c.outcome));
        EXPECT_TRUE(s.run.endedMs.has_value());
        ASSERT_GE(s.steps.size(), 4u + cleanup.size()) << r.out;
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s.steps[i].step.status, StepStatus::Pass);
        const std::size_t main = s.steps.size() - cleanup.size();
        const station::StepReport& last = s.steps[main - 1].step;
        EXPECT_EQ(last.status, c.last) << last.text << ": " << last.message;
        EXPECT_EQ(last.section, Section::Main);
        for (std::size_t i = 0; i < cleanup.size(); ++i) {
            const station::StepReport& step = s.steps[main + i].step;
            EXPECT_EQ(step.text, cleanup[i]);
            EXPECT_EQ(step.section, Section::Cleanup);
            EXPECT_EQ(step.status, c.cleanup) << step.message;
            EXPECT_NE(r.out.find(lineOf(step)), std::string::npos) << r.out;
        }
        if (c.act != Act::KillPhone) {
            // The phone's side: the connection the main steps made is gone.
            const StationRun info = station({"GetConnectAPInfo"});
            EXPECT_EQ(info.exit, 0) << info.err;
            EXPECT_NE(info.out.find("rssi=0\n"), std::string::npos) << info.out;
        }
    }
}

std::vector<std::string> cleanupStepsOf(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> steps;
    bool inCleanup = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "cleanup:") {
            inCleanup = true;
        } else if (inCleanup && !line.empty() && line[0] != '#') {
            steps.push_back(line.substr(0, line.find(' ')));
        }
    }
    return steps;
}

// The shipped plan with its timing, keys and answers, set up as make run does:
// it passes with every step, its cleanup too; with the LED check failed it
// fails at that prompt and its cleanup still runs.
TEST_F(ShippedPlan, PassesAndFailsAtTheLedCheck) {
    const std::vector<std::string> cleanup = cleanupStepsOf(sequences + "/factory.seq");
    ASSERT_FALSE(cleanup.empty());
    struct Case {
        const char* answers;
        int exit;
        RunOutcome outcome;
        const char* failedAt;  // in the one failed step's text; null: none fails
        bool checkout;         // the source tree's folder as it is, its payload the build's
    };
    const Case cases[] = {
        {"factory.answers", 0, RunOutcome::Passed, nullptr, true},
        {"factory-led-fails.answers", 1, RunOutcome::Failed, "LED", false},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        if (!first) restart();
        first = false;
        std::string seq = sequences + "/factory.seq";
        if (!c.checkout) {
            seq = dir + "/factory.seq";
            std::filesystem::copy_file(sequences + "/factory.seq", seq);
            std::filesystem::create_directory_symlink(KOLVANE_FIXTURES, dir + "/fixtures");
            std::string payload(1 << 20, '\0');
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(i * 131 + i / 4093);
            write("payload.bin", payload);
        }
        // The checkout's exec steps take the build's fixtures, as a line names its own.
        std::vector<std::string> args = {"run", "--answers", sequences + "/" + c.answers, seq};
        if (c.checkout) args.insert(args.end(), {"--fixtures", KOLVANE_FIXTURES});
        const StationRun r = station(args);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        const Stored s = storedRun(db());
        EXPECT_EQ(s.run.outcome, c.outcome);
        std::vector<std::string> failed, cleaned;
        for (const station::StepRecord& step : s.steps) {
            if (step.step.status != StepStatus::Pass)
                failed.push_back(step.step.text + " -- " + step.step.message);
            if (step.step.section == Section::Cleanup) {
                cleaned.push_back(step.step.text.substr(0, step.step.text.find(' ')));
                EXPECT_EQ(step.step.status, StepStatus::Pass) << step.step.text;
                EXPECT_NE(r.out.find("PASS cleanup: " + step.step.text), std::string::npos);
            }
        }
        EXPECT_EQ(cleaned, cleanup);
        if (c.failedAt == nullptr) {
            EXPECT_EQ(failed, std::vector<std::string>{}) << r.out;
            const std::string payload =
                slurp(c.checkout ? sequences + "/payload.bin" : dir + "/payload.bin");
            EXPECT_EQ(payload.size(), 1u << 20);
            EXPECT_EQ(slurp(dir + "/sandbox/payload.bin"), payload);
        } else {
            ASSERT_EQ(failed.size(), 1u) << r.out;
            EXPECT_EQ(failed[0].rfind("prompt ", 0), 0u) << failed[0];
            EXPECT_NE(failed[0].find(c.failedAt), std::string::npos) << failed[0];
            // The run stopped there: the failed prompt is the last main step.
            const std::size_t main = s.steps.size() - cleanup.size();
            EXPECT_EQ(s.steps[main - 1].step.status, StepStatus::Fail);
        }
    }
}

}  // namespace
}  // namespace phonetest
