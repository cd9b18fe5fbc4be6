// A unit's session, as the command line and the panel both drive it: each
// way its turn can end, what the store then holds and what the phone heard.
#include "station/run/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "station/core/catalog.h"
#include "testkit/fake_phone.h"
#include "testkit/temp_dir.h"

namespace station {
namespace {

using testkit::FakePhone;

std::vector<FakePhone::Bytes> volume15(const FakePhone::Bytes& req) {
    FakePhone::Bytes a = FakePhone::answer(req, command("GetMaxVolume").size);
    a[5] = 15;
    return {a};
}

Address at(int port) {
    Address a;
    a.port = port;
    return a;
}

TEST(RunSession, EachUnitsTurnEndsOneWayAndIsStoredAsItEnded) {
    testkit::TempDir dir("kolvane-session");
    setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
    std::ofstream(dir.path() + "/check.seq") << "GetMaxVolume expect value==15\n";
    std::ofstream(dir.path() + "/blocker") << "a file where the runs' folder should be\n";
    Sequence sequence;
    ASSERT_TRUE(loadSequence(dir.path() + "/check.seq", sequence));
    FakePhone phone(volume15);
    using S = RunSession::State;
    struct Case {
        const char* name;
        std::string serial;
        std::vector<Check> checks;
        bool heldElsewhere;  // another session has the serial already
        std::string root;
        S state;
        std::optional<RunOutcome> stored;  // none: nothing stored
        int exit;
        std::string says;  // the refusal's or the fault's text
    };
    SerialPattern kv;
    ASSERT_TRUE(parseSerialPattern("KV-[0-9]{4}", kv));
    const Check unreachable = [](const RunIdentity&) {
        return Ruling::fault("the station cannot reach its line system");
    };
    const std::string runs = dir.path() + "/runs";
    const Case cases[] = {
        {"admitted and run", "SN-1", {}, false, runs, S::Ran, RunOutcome::Passed, kPassed, ""},
        {"refused by the pattern",
         "SN-2",
         {serialCheck(kv, true)},
         false,
         runs,
         S::Refused,
         RunOutcome::Refused,
         kFailed,
         "the serial SN-2 does not match --serial-pattern KV-[0-9]{4}"},
        {"its serial on another phone",
         "SN-3",
         {},
         true,
         runs,
         S::Refused,
         RunOutcome::Refused,
         kFailed,
         "the serial SN-3 is running on the other phone"},
        {"a check that cannot be made",
         "SN-4",
         {unreachable},
         false,
         runs,
         S::StationFault,
         std::nullopt,
         kStationFault,
         "the station cannot reach its line system; the unit was not tested"},
        {"a folder that cannot be made",
         "SN-5",
         {},
         false,
         dir.path() + "/blocker/runs",
         S::StationFault,
         std::nullopt,
         kStationFault,
         "the station cannot write " + dir.path() +
             "/blocker: Not a directory; the unit was "
             "not tested"},
    };
    const std::string db = dir.path() + "/results.db";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunPlan plan;
        plan.sequence = &sequence;
        plan.sequenceName = "check.seq";
        plan.station = "line-3";
        plan.retries = 0;
        plan.admission.checks = c.checks;
        Recorder recorder(db, journalPathFor(db));
        Sessions station(plan, recorder, db);
        Phone p{at(phone.port()), c.serial};
        std::optional<RunSession> other;
        if (c.heldElsewhere) {
            other.emplace(station, p, "", c.root, "the other phone");
            ASSERT_EQ(other->admit(), S::Admitted);
        }
        const std::size_t asked = phone.requests();
        RunSession session(station, p, "op-9", c.root, "this phone");
        if (session.admit() == S::Admitted) session.run({});
        EXPECT_EQ(session.state(), c.state);
        const PhoneReport& r = session.report();
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_EQ(r.serial, c.serial);
        EXPECT_EQ(r.operatorId, "op-9");
        EXPECT_EQ(r.fault ? r.fault->text() : r.refusal, c.says);
        EXPECT_EQ(phone.requests() > asked, c.state == S::Ran) << "the phone heard a unit not run";
        ASSERT_TRUE(station.settle()) << recorder.why();
        RunFilter bySerial;
        bySerial.serial = c.serial;
        const std::vector<RunRecord> kept = openStore(db)->runs(bySerial);
        ASSERT_EQ(kept.size(), c.stored ? 1u : 0u);
        if (c.stored) {
            EXPECT_EQ(kept[0].outcome, *c.stored);
            EXPECT_EQ(kept[0].id, r.id);
            EXPECT_EQ(kept[0].operatorId, "op-9");
            EXPECT_EQ(kept[0].folder.empty(), c.state != S::Ran) << "only a run has a folder";
        }
    }
    unsetenv("KOLVANE_STATION_SPOOL");
}

}  // namespace
}  // namespace station
