// Every run has a folder of its own: two panel tiles whose serials make one
// folder name are each judged on the file their own phone gave; a rerun of
// the command line with the same --out keeps the earlier run's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "protocol/files.h"
#include "station/core/catalog.h"
#include "station/panel/board.h"
#include "station/store/store.h"
#include "testkit/fake_phone.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace station {
namespace {

using testkit::FakePhone;
namespace files = protocol::files;

// A phone whose only file reads as content. gate, when given, holds its
// GetMaxVolume answer until it opens.
class FilePhone {
  public:
    FilePhone(std::string content, std::function<void()> gate, std::function<void()> closed)
        : mContent(std::move(content)),
          mGate(std::move(gate)),
          mClosed(std::move(closed)),
          mPhone([this](const FakePhone::Bytes& req) { return answer(req); }) {}
    int port() const { return mPhone.port(); }

  private:
    std::vector<FakePhone::Bytes> answer(const FakePhone::Bytes& req) {
        const uint16_t code = static_cast<uint16_t>(req[2] | req[3] << 8);
        auto is = [&](const char* name) { return command(name).code == code; };
        FakePhone::Bytes a = FakePhone::answer(req, 4);
        if (is("qvdiag_open_sdcard_file")) {
            a = FakePhone::answer(req, command("qvdiag_open_sdcard_file").size);
            mRead = false;
        } else if (is("qvdiag_read_sdcard_file")) {
            a = FakePhone::answer(req, command("qvdiag_read_sdcard_file").size);
            if (std::exchange(mRead, true)) return {a};  // past the end: no bytes
            a[files::kReadLengthAt] = static_cast<uint8_t>(mContent.size());
            std::memcpy(a.data() + files::kReadDataAt, mContent.data(), mContent.size());
        } else if (is("qvdiag_close_sdcard_file")) {
            a = FakePhone::answer(req, command("qvdiag_close_sdcard_file").size);
            if (mClosed) std::thread(mClosed).detach();  // after this answer has gone
        } else if (is("GetMaxVolume")) {
            if (mGate) mGate();
            a = FakePhone::answer(req, command("GetMaxVolume").size);
            a[5] = 15;
        }
        return {a};
    }

    std::string mContent;
    bool mRead = false;  // its one chunk went since the open
    std::function<void()> mGate;
    std::function<void()> mClosed;
    FakePhone mPhone;  // last: its thread ends before the rest goes
};

// The bad phone's run pulls its file, then waits until the good phone's pull
// has ended and been written before it compares: had they one folder, the
// bad phone would be judged on the good phone's file.
TEST(RunFolders, TilesWithCollidingSerialsAreEachJudgedOnTheirOwnFile) {
    struct Case {
        const char* bad;
        const char* good;
    };
    const Case cases[] = {{"SN/1", "SN:1"}, {"SN_1", "SN/1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bad) + " and " + c.good);
        testkit::TempDir dir{"kolvane-folders"};
        setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
        std::ofstream(dir.path() + "/want.bin") << "good";
        std::ofstream(dir.path() + "/check.seq")
            << "pull phone.bin got.bin\nGetMaxVolume expect value==15\ncompare got.bin want.bin\n";
        Sequence sequence;
        const base::Status loaded = loadSequence(dir.path() + "/check.seq", sequence);
        ASSERT_TRUE(loaded) << loaded.message();

        std::mutex lock;
        std::condition_variable changed;
        bool goodWritten = false;
        FilePhone good("good", nullptr, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // written by then
            std::lock_guard<std::mutex> hold(lock);
            goodWritten = true;
            changed.notify_all();
        });
        FilePhone bad(
            "bad!",
            [&] {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait_for(hold, std::chrono::seconds(10), [&] { return goodWritten; });
            },
            nullptr);
        std::vector<Phone> phones(2);
        phones[0].address.port = bad.port();
        phones[1].address.port = good.port();
        RunPlan plan;
        plan.sequence = &sequence;
        plan.timeoutMs = 20000;
        plan.retries = 0;
        EventLog events;
        Board board(phones, plan, dir.path() + "/out", dir.path() + "/results.db", events);
        const Board::Started s = board.start({{1, std::string(c.bad)}, {2, std::string(c.good)}});
        ASSERT_EQ(s.started, (std::vector<int>{1, 2}));
        nlohmann::json tiles;
        for (int i = 0; i < 1000; ++i) {
            uint64_t last = 0;
            tiles = board.tiles(last);
            if (tiles[0]["state"] != "running" && tiles[1]["state"] != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(tiles[0]["state"], "failed") << "the bad phone's own file differs";
        EXPECT_EQ(tiles[1]["state"], "passed");
        EXPECT_NE(tiles[0]["folder"], tiles[1]["folder"]);
        board.close();
        unsetenv("KOLVANE_STATION_SPOOL");
    }
}

// A run's folder is made for it alone: one that is there already is refused.
TEST(RunFolders, AFolderIsClaimedOnceAndNamedAfterItsRun) {
    testkit::TempDir dir{"kolvane-folders"};
    Phone p;
    p.serial = "SN/1";
    const std::string folder = runFolder(dir.path() + "/batch", p, "0123abcd");
    EXPECT_EQ(folder, dir.path() + "/batch/SN_1-0123abcd");
    EXPECT_TRUE(claimFolder(folder));
    const base::Status again = claimFolder(folder);
    EXPECT_FALSE(again);
    EXPECT_NE(again.message().find(folder + " exists already"), std::string::npos)
        << again.message();
}

// kolvane-station run as a process in a folder of its own, against phones
// that answer GetMaxVolume with 15.
class CliRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir.path() + "/check.seq") << "GetMaxVolume expect value==15\n";
    }

    struct Ran {
        int exit = -1;
        std::string out;  // stdout and stderr
    };
    // In dir, so a relative --out is relative to it.
    Ran run(std::vector<std::string> args) {
        testkit::Launch l;
        l.argv = {KOLVANE_STATION, "--db", "results.db"};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.home = l.cwd = dir.path();
        l.env = {"KOLVANE_STATION_SPOOL=" + dir.path() + "/spool"};
        l.out = l.err = dir.path() + "/output.txt";
        const testkit::Ran ran = testkit::run(l);
        return {ran.exit, ran.out};
    }
    std::string addr(const FakePhone& p) { return "127.0.0.1:" + std::to_string(p.port()); }
    std::vector<RunRecord> stored() { return openStore(dir.path() + "/results.db")->runs({}); }

    testkit::TempDir dir{"kolvane-cli-runs"};
    static std::vector<FakePhone::Bytes> answer(const FakePhone::Bytes& req) {
        FakePhone::Bytes a = FakePhone::answer(req, command("GetMaxVolume").size);
        a[5] = 15;
        return {a};
    }
    FakePhone phone{answer};
    FakePhone other{answer};
};

// A rerun with the same --out keeps the first run's files: each run its own
// folder, named after its run, stored by its absolute path.
TEST_F(CliRuns, EachRunHasItsOwnFolderStoredByItsAbsolutePath) {
    for (int i = 0; i < 2; ++i) {
        const Ran r =
            run({"--addr", addr(phone), "--serial", "SN-7", "--out", "runs", "run", "check.seq"});
        ASSERT_EQ(r.exit, 0) << r.out;
    }
    const std::vector<RunRecord> runs = stored();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].folder, runs[1].folder);
    for (const RunRecord& run : runs) {
        SCOPED_TRACE(run.folder);
        EXPECT_EQ(run.folder, dir.path() + "/runs/SN-7-" + run.id);
        EXPECT_TRUE(std::filesystem::exists(run.folder + "/report.txt"));
        EXPECT_TRUE(std::filesystem::exists(run.folder + "/log.txt"));
    }
}

// A unit the station may not run is refused before anything is sent to its
// phone, told with why, and kept in the store as a refused run; the other
// phones run.
TEST_F(CliRuns, AUnitThatMayNotRunIsRefusedAndRecorded) {
    const std::string pattern = "KV-[0-9]{4}";
    struct Case {
        const char* name;
        std::string phones;                // the address file
        std::vector<std::string> options;  // run's
        int exit;
        std::string says;
        int refused;  // of phone's runs, and other's always runs
    };
    const Case cases[] = {
        {"a serial that does not match",
         addr(phone) + " KV-12\n" + addr(other) + " KV-0002\n",
         {"--serial-pattern", pattern},
         1,
         addr(phone) + ": refused: the serial KV-12 does not match --serial-pattern " + pattern,
         1},
        {"no serial where a pattern asks for one",
         addr(phone) + "\n" + addr(other) + " KV-0002\n",
         {"--serial-pattern", pattern},
         1,
         addr(phone) + ": refused: no serial, and each unit needs one",
         1},
        {"a serial on two phones",
         addr(other) + " KV-0002\n" + addr(phone) + " KV-0002\n",
         {},
         1,
         addr(phone) + ": refused: the serial KV-0002 is on another phone of this run",
         1},
        {"the default: any printable serial of 1 to 64 bytes, or none",
         addr(phone) + "\n" + addr(other) + " " + std::string(65, 'S') + "\n",
         {},
         1,
         addr(other) + ": refused: the serial " + std::string(65, 'S') +
             " is not 1 to 64 bytes of printable text",
         0},
        {"a serial that matches",
         addr(phone) + " KV-0001\n" + addr(other) + " KV-0002\n",
         {"--serial-pattern", pattern},
         0,
         "",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() + "/results.db");
        std::ofstream(dir.path() + "/phones") << c.phones;
        const std::size_t asked = phone.requests();
        std::vector<std::string> args = {"--addr-file", "phones", "--out",
                                         "runs",        "run",    "check.seq"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Ran r = run(args);
        EXPECT_EQ(r.exit, c.exit) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(phone.requests() > asked, c.refused == 0) << "refused, yet asked";
        int refused = 0;
        for (const RunRecord& run : stored()) {
            if (run.outcome != RunOutcome::Refused) continue;
            ++refused;
            EXPECT_TRUE(run.folder.empty()) << "a refused unit has no folder";
            EXPECT_NE(c.says.find(run.refusal), std::string::npos) << run.refusal;
        }
        EXPECT_EQ(refused, c.exit == 0 ? 0 : 1);
    }
}

// Usage errors, before any phone is asked.
TEST_F(CliRuns, BadSerialPatternsStationsAndOperatorsAreUsageErrors) {
    struct Case {
        std::vector<std::string> options;
        std::string says;
    };
    const Case cases[] = {
        {{"--serial-pattern", "KV-("}, "--serial-pattern KV-( is no regular expression"},
        {{"--station", ""}, "--station is 1 to 64 bytes of printable text"},
        {{"--operator", std::string(65, 'o')}, "--operator is 1 to 64 bytes of printable text"},
        {{"--operator", "op\n1"}, "--operator is 1 to 64 bytes of printable text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"--addr", addr(phone), "run", "check.seq"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Ran r = run(args);
        EXPECT_EQ(r.exit, 2) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    EXPECT_EQ(phone.requests(), 0u);
}

// The station and operator a run names are the ones stored with it.
TEST_F(CliRuns, TheStationAndOperatorGoWithTheRun) {
    const Ran r = run({"--addr", addr(phone), "--serial", "SN-1", "run", "check.seq", "--station",
                       "line-4/st-2", "--operator", "op-17"});
    ASSERT_EQ(r.exit, 0) << r.out;
    const std::vector<RunRecord> runs = stored();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].station, "line-4/st-2");
    EXPECT_EQ(runs[0].operatorId, "op-17");
    const Ran plain = run({"--addr", addr(phone), "run", "check.seq"});
    ASSERT_EQ(plain.exit, 0) << plain.out;
    EXPECT_EQ(stored()[0].station, hostName());
}

}  // namespace
}  // namespace station
