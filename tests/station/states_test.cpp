// The states' texts are what the store, the spool and the reports hold:
// each must read back as the value that wrote it, and a failure must say
// its cause, whatever its message.
#include "station/core/states.h"

#include <gtest/gtest.h>

#include "station/run/commands.h"
#include "station/store/store.h"
#include "testkit/diag_packet.h"
#include "testkit/fake_phone.h"
#include "testkit/temp_dir.h"

using namespace station;
using testkit::FakePhone;
using testkit::request;

namespace {

// Checks each pair both ways: the value must give the text, and the text must give back the value.
// The row count is then compared with Names<E>::table, so a value added to the table but not to
// the list here fails the test. That only works while each row names a different value.
template <typename E>
void expectTexts(const std::vector<std::pair<E, const char*>>& rows) {
    for (const auto& [value, text] : rows) {
        EXPECT_STREQ(toText(value), text);
        // fromText gives an optional. An empty one equals no value, so a text it does not know
        // fails here as well as one that maps to the wrong value.
        EXPECT_EQ(fromText<E>(text), value) << text;
    }
    EXPECT_EQ(rows.size(), std::size(Names<E>::table)) << "a value with no stored text here";
}

}  // namespace

TEST(States, EachReadsBackFromTheTextStoredForIt) {
    expectTexts<StepStatus>({{StepStatus::Pass, "pass"},
                             {StepStatus::Fail, "fail"},
                             {StepStatus::Error, "error"},
                             {StepStatus::NotReached, "not reached"}});
    expectTexts<Section>({{Section::Main, "main"}, {Section::Cleanup, "cleanup"}});
    expectTexts<RunOutcome>({{RunOutcome::Passed, "passed"},
                             {RunOutcome::Failed, "failed"},
                             {RunOutcome::LinkFailure, "link failure"},
                             {RunOutcome::Stopped, "stopped"},
                             {RunOutcome::Incomplete, "incomplete"},
                             {RunOutcome::Refused, "refused"}});
    expectTexts<TileState>({{TileState::Idle, "idle"},
                            {TileState::Running, "running"},
                            {TileState::Passed, "passed"},
                            {TileState::Failed, "failed"},
                            {TileState::LinkLost, "link lost"},
                            {TileState::Stopped, "stopped"},
                            {TileState::Refused, "refused"},
                            {TileState::StationFault, "station fault"},
                            {TileState::Incomplete, "incomplete"}});
    expectTexts<Op>({{Op::Eq, "=="},
                     {Op::Ne, "!="},
                     {Op::Ge, ">="},
                     {Op::Le, "<="},
                     {Op::Gt, ">"},
                     {Op::Lt, "<"}});
}

// These are near misses: wrong case, a trailing space, a hyphen or underscore where the stored
// text has a space, and half an operator. Matching is exact, with no trimming or folding, so
// "passed " is not RunOutcome::Passed.
TEST(States, ATextNoStationWritesIsNoState) {
    for (const char* text : {"", "Pass", "passed ", "link-lost", "link_failure", "="}) {
        EXPECT_FALSE(fromText<StepStatus>(text).has_value()) << text;
        EXPECT_FALSE(fromText<RunOutcome>(text).has_value()) << text;
        EXPECT_FALSE(fromText<TileState>(text).has_value()) << text;
        EXPECT_FALSE(fromText<Op>(text).has_value()) << text;
    }
    // Where fromText answers with an empty optional, the store's own readers throw, so an unknown
    // stored text cannot pass for a state.
    EXPECT_THROW(storedOutcome("exploded"), StoreError);
    EXPECT_THROW(storedStatus("skipped"), StoreError);
}

// Link, Protocol and TooLarge share one exit and are the only causes that make a step an Error.
// Usage has an exit of its own, but its step counts as a Fail.
TEST(States, ACauseDecidesTheExitAndTheStepStatus) {
    const struct {
        Cause cause;
        int exit;
        StepStatus status;
    } cases[] = {
        {Cause::None, kPassed, StepStatus::Pass},
        {Cause::Usage, kUsage, StepStatus::Fail},
        {Cause::Link, kLinkFailure, StepStatus::Error},
        {Cause::Protocol, kLinkFailure, StepStatus::Error},
        {Cause::TooLarge, kLinkFailure, StepStatus::Error},
        {Cause::Refused, kFailed, StepStatus::Fail},
        {Cause::Expectation, kFailed, StepStatus::Fail},
        {Cause::Mismatch, kFailed, StepStatus::Fail},
        {Cause::Io, kFailed, StepStatus::Fail},
        {Cause::Failed, kFailed, StepStatus::Fail},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exitOf(c.cause), c.exit) << c.cause;
        EXPECT_EQ(statusOf(c.cause), c.status) << c.cause;
        // The outcome is built from its cause and message alone, so its exit has to be derived
        // from the cause.
        const Outcome o{c.cause, "why"};
        EXPECT_EQ(o.exit, c.exit) << c.cause;
    }
}

// How a unit's turn ended, as the tile shows it and the command line exits:
// a refusal and a station fault are neither passed nor failed.
TEST(States, EachWayAUnitsTurnEndsHasATileStateAndExitOfItsOwn) {
    struct Case {
        RunOutcome outcome;
        bool fault;
        TileState tile;
        int exit;
    };
    const Case cases[] = {
        {RunOutcome::Passed, false, TileState::Passed, kPassed},
        {RunOutcome::Failed, false, TileState::Failed, kFailed},
        {RunOutcome::LinkFailure, false, TileState::LinkLost, kLinkFailure},
        {RunOutcome::Stopped, false, TileState::Stopped, kLinkFailure},
        {RunOutcome::Refused, false, TileState::Refused, kFailed},
        {RunOutcome::Incomplete, false, TileState::Incomplete, kLinkFailure},
        {RunOutcome::Incomplete, true, TileState::StationFault, kStationFault},
    };
    for (const Case& c : cases) {
        PhoneReport r;
        r.outcome = c.outcome;
        r.exit = exitOf(c.outcome);
        if (c.fault) {
            r.fault =
                StationFault{"the station cannot write /var/lib/kolvane/runs: Permission denied"};
            r.exit = kStationFault;
        }
        EXPECT_EQ(tileStateOf(r), c.tile) << c.outcome << " " << c.fault;
        EXPECT_EQ(r.exit, c.exit) << c.outcome << " " << c.fault;
    }
    EXPECT_EQ(StationFault{"the station cannot write X: Permission denied"}.text(),
              "the station cannot write X: Permission denied; the unit was not tested");
}

TEST(States, EveryOutcomeAndStatusComesBackFromTheStore) {
    testkit::TempDir dir("kolvane-states");
    auto store = openSqlite(dir.path() + "/results.db");
    store->migrate();
    int n = 0;
    for (const auto& row : Names<RunOutcome>::table) {
        RunRecord r;
        r.id = newRunId();
        // Counting up first gives the runs the start times 1, 2, 3 and so on, and each run ends at
        // the time it started.
        r.startedMs = ++n;
        store->startRun(r);
        store->endRun(r.id, n, row.value);
        EXPECT_EQ(store->run(r.id)->outcome, row.value) << row.text;
    }
    const std::string runId = store->runs({}).at(0).id;
    int seq = 0;
    for (const auto& row : Names<StepStatus>::table) {
        StepRecord s;
        // The sequence numbers follow the table from 0, so the steps read back can be compared
        // with it by index.
        s.seq = seq++;
        s.step.status = row.value;
        store->addStep(runId, s);
    }
    const std::vector<StepRecord> steps = store->steps(runId);
    // This must stop the test, since with more steps than rows the loop below would index past the
    // end of the table.
    ASSERT_EQ(steps.size(), std::size(Names<StepStatus>::table));
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(steps[i].step.status, Names<StepStatus>::table[i].value);
}

// A command's outcome tells the link, the protocol and the phone's refusal
// apart, whatever the messages say.
TEST(Causes, ACommandSaysWhyItFailed) {
    // The last two phones are equally silent. Volume 300 does not fit a byte and must come back as
    // Usage, not Link, which shows that the arguments are judged before the link's result is.
    const struct {
        const char* what;
        std::function<std::vector<Bytes>(const Bytes&)> answers;
        const char* args;  // SetVolume's volume
        Cause cause;
    } cases[] = {
        {"answered",
         [](const Bytes& req) { return std::vector<Bytes>{FakePhone::answer(req, 36)}; }, "7",
         Cause::None},
        {"bad command",
         [](const Bytes& req) {
             // An error reply is its code followed by the whole request it refuses. The link needs
             // that copy to match the reply to its request.
             Bytes no{0x13};
             no.insert(no.end(), req.begin(), req.end());
             return std::vector<Bytes>{no};
         },
         "7", Cause::Refused},
        {"silent", [](const Bytes&) { return std::vector<Bytes>{}; }, "7", Cause::Link},
        {"out of range", [](const Bytes&) { return std::vector<Bytes>{}; }, "300", Cause::Usage},
    };
    for (const auto& c : cases) {
        FakePhone phone(c.answers);
        Address a;
        a.port = phone.port();
        // With no extra tries the silent case ends after a single wait of 200 ms.
        Link link(a, 200, 0);
        const Outcome o = runCommand(link, *findCommand("SetVolume"), {{"volume", c.args}});
        EXPECT_EQ(o.cause, c.cause) << c.what << ": " << o.message;
        EXPECT_EQ(o.exit, exitOf(c.cause)) << c.what;
    }
}
