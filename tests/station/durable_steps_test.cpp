// A run's steps against a journal whose sync fails or is slow at one step: the
// phone may work on the next step meanwhile, but nothing is shown, asked of
// the operator or ended before the records before it are durable, and a
// record that was not kept is the station's fault with nothing after it shown.
#include "station/run/durable_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "station/core/catalog.h"
#include "station/run/run.h"
#include "testkit/fake_phone.h"
#include "testkit/temp_dir.h"

namespace station {
namespace {

using namespace std::chrono_literals;
using testkit::FakePhone;

std::vector<FakePhone::Bytes> volume15(const FakePhone::Bytes& req) {
    FakePhone::Bytes a = FakePhone::answer(req, command("GetMaxVolume").size);
    a[5] = 15;
    return {a};
}

// What the run showed, in the order it showed it.
struct Shown {
    std::mutex lock;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> l(lock);
        events.push_back(e);
    }
};

class LoggingOperator : public Operator {
  public:
    explicit LoggingOperator(Shown& shown) : mShown(shown) {}
    Reply ask(const std::string&, const std::string&, int, const std::atomic<bool>* stop) override {
        if (stop != nullptr && stop->load()) return Reply{Verdict::Stopped, {}, "", ""};
        mShown.add("prompt");
        return Reply{Verdict::Pass, Answer{"test", 1}, "", ""};
    }
    Reply askValue(const std::string&, const std::string&, bool, int,
                   const std::atomic<bool>*) override {
        mShown.add("ask");
        return Reply{Verdict::Pass, Answer{"test", 1}, "", "1"};
    }
    void note(const std::string&, const std::string&) override {}

  private:
    Shown& mShown;
};

// Steps 0-2 and 3 on the phone, 4 a prompt, 5 on the phone.
constexpr const char* kPlan =
    "GetMaxVolume\nGetMaxVolume\nGetMaxVolume\nGetMaxVolume\nprompt \"Ready?\"\nGetMaxVolume\n";

std::vector<std::string> steps(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("step " + std::to_string(i));
    return out;
}

TEST(DurableSteps, NothingIsShownAskedOrEndedBeforeTheStepsBeforeItAreDurable) {
    testkit::TempDir dir("kolvane-durable");
    std::ofstream(dir.path() + "/p.seq") << kPlan;
    Sequence sequence;
    ASSERT_TRUE(loadSequence(dir.path() + "/p.seq", sequence));
    FakePhone phone(volume15);
    const std::vector<std::string> all = [] {
        std::vector<std::string> e = steps(0, 4);
        e.push_back("prompt");
        e.push_back("step 4");
        e.push_back("step 5");
        return e;
    }();
    // Stopped as the prompt would start: the step is its stop, never an answer.
    const std::vector<std::string> stopped = steps(0, 5);
    const struct {
        const char* what;
        int at;  // the step whose record's append is slow or fails; -1: none
        std::chrono::milliseconds slow;
        bool fails;
        bool stop;  // the operator's stop, set as that append starts
        // Shown, in order; after a lost record, at most these (a step that
        // shared the lost one's sync is lost with it).
        std::vector<std::string> shown;
        RunOutcome outcome;
        bool fault;
    } cases[] = {
        {"no fault", -1, 0ms, false, false, all, RunOutcome::Passed, false},
        {"slow at a phone's step", 1, 300ms, false, false, all, RunOutcome::Passed, false},
        {"slow at the step before a prompt", 3, 300ms, false, false, all, RunOutcome::Passed,
         false},
        {"fails at a phone's step", 1, 0ms, true, false, steps(0, 1), RunOutcome::Incomplete, true},
        {"slow, then fails, while the next step runs", 1, 300ms, true, false, steps(0, 1),
         RunOutcome::Incomplete, true},
        {"slow, then fails, while the prompt waits for it", 3, 300ms, true, false, steps(0, 3),
         RunOutcome::Incomplete, true},
        {"a stop while the step before the prompt syncs", 3, 300ms, false, true, stopped,
         RunOutcome::Stopped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string journal = dir.path() + "/" + std::to_string(&c - cases) + ".jsonl";
        // No store to fall back on: a record the journal does not take is not kept.
        Recorder recorder("postgresql://127.0.0.1:1/none", journal);
        std::atomic<bool> stop{false};
        recorder.injectAppendFault([&](const std::vector<Record>& records) -> std::string {
            for (const Record& r : records) {
                if (r.kind != Record::Kind::Step || r.step.seq != c.at) continue;
                if (c.stop) stop = true;
                std::this_thread::sleep_for(c.slow);
                return c.fails ? "a sync that failed" : "";
            }
            return "";
        });
        Shown shown;
        LoggingOperator oper(shown);
        RunPlan plan;
        plan.sequence = &sequence;
        plan.timeoutMs = 2000;
        plan.promptTimeoutMs = 60000;
        RunIdentity run;
        run.id = newRunId();
        run.folder = dir.path() + "/run-" + std::to_string(&c - cases);
        ASSERT_TRUE(claimFolder(run.folder));
        Address address;
        address.port = phone.port();
        int shownSteps = 0;
        const auto began = std::chrono::steady_clock::now();
        const PhoneReport r = runPhone(
            plan, address, run, recorder, &stop,
            [&](const StepReport&) { shown.add("step " + std::to_string(shownSteps++)); }, &oper);
        // A stop ends the run at once, the prompt never asked.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
        if (c.fault) {
            EXPECT_LE(shown.events.size(), c.shown.size());
            EXPECT_EQ(shown.events, steps(0, shownSteps));
        } else {
            EXPECT_EQ(shown.events, c.shown);
        }
        EXPECT_EQ(r.fault.has_value(), c.fault) << (r.fault ? r.fault->text() : "");
        if (c.fault) {
            EXPECT_EQ(r.exit, kStationFault);
        } else {
            EXPECT_EQ(r.outcome, c.outcome);
        }
        // What the journal holds is what was shown: not a step more, no end after a loss.
        std::ifstream in(journal);
        std::string line, why;
        int journaledSteps = 0;
        bool ended = false;
        while (std::getline(in, line)) {
            const std::optional<Record> rec = parseJournalLine(line, why);
            ASSERT_TRUE(rec) << why;
            if (rec->kind == Record::Kind::Step) {
                EXPECT_EQ(rec->step.seq, journaledSteps);
                ++journaledSteps;
            }
            ended = ended || rec->kind == Record::Kind::End;
        }
        EXPECT_EQ(journaledSteps, shownSteps);
        EXPECT_EQ(ended, !c.fault);
    }
}

}  // namespace
}  // namespace station
