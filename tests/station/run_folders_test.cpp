// Every run has a folder of its own: two panel tiles whose serials make one
// folder name are each judged on the file their own phone gave; a rerun of
// the command line with the same --out keeps the earlier run's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "station/run/phone_lock.h"
#include "station/store/store.h"
#include "testkit/fake_phone.h"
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
        setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
        std::ofstream(dir.path() + "/check.seq") << "GetMaxVolume expect value==15\n";
    }
    void TearDown() override { unsetenv("KOLVANE_STATION_SPOOL"); }

    struct Ran {
        int exit = -1;
        std::string out;  // stdout and stderr
    };
    // In dir, so a relative --out is relative to it.
    Ran run(std::vector<std::string> args) {
        args.insert(args.begin(), {KOLVANE_STATION, "--db", "results.db"});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = dir.path() + "/output.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        Ran r;
        pid_t child = -1;
        if (posix_spawn(&child, KOLVANE_STATION, &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(child, &status, 0);
            r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        std::ostringstream text;
        text << std::ifstream(out).rdbuf();
        r.out = text.str();
        return r;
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

// What the station itself lacks (a folder for the run, a store it can write,
// a hook it can run) is a station fault: said with what to mend, exit 3, the
// phone never asked and nothing stored of the unit, as failed or at all.
TEST_F(CliRuns, AStationFaultIsTheStationsNeverTheUnitsAndExitsThree) {
    const std::string blocker = dir.path() + "/blocker";
    std::ofstream(blocker) << "a file where a folder should be\n";
    const std::string hook = dir.path() + "/may-start";
    std::ofstream(hook) << "#!/bin/sh\nexit 0\n";
    chmod(hook.c_str(), 0644);
    // Root writes where the mode says no: those cases need another user.
    const bool root = geteuid() == 0;
    enum class Setup { None, RunsReadOnly, StoreReadOnly, StoreIsAFolder };
    struct Case {
        const char* name;
        Setup setup;
        std::vector<std::string> options;
        std::string says;
    };
    const Case cases[] = {
        {"the runs' folder is a file",
         Setup::None,
         {"--out", "blocker/runs"},
         "the station cannot write " + blocker + ": Not a directory; the unit was not tested"},
        {"the runs' folder cannot be written",
         Setup::RunsReadOnly,
         {"--out", "locked/runs"},
         "the station cannot write " + dir.path() +
             "/locked: Permission denied; the unit was "
             "not tested"},
        {"the store's file is read-only",
         Setup::StoreReadOnly,
         {"--out", "runs"},
         "the station cannot write its results store results.db: Permission denied; the unit "
         "was not tested"},
        {"the store's file is a folder",
         Setup::StoreIsAFolder,
         {"--out", "runs"},
         "the station cannot write its results store results.db: Is a directory; the unit was "
         "not tested"},
        {"the unit check is not executable",
         Setup::None,
         {"--out", "runs", "--check-unit", hook},
         "the station cannot run its --check-unit (exit 126"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (root && (c.setup == Setup::RunsReadOnly || c.setup == Setup::StoreReadOnly)) continue;
        for (const char* f : {"/results.db", "/results.db-wal", "/results.db-shm", "/locked"})
            std::filesystem::remove_all(dir.path() + f);
        if (c.setup == Setup::RunsReadOnly) {
            std::filesystem::create_directory(dir.path() + "/locked");
            chmod((dir.path() + "/locked").c_str(), 0555);
        }
        if (c.setup == Setup::StoreReadOnly) {
            openStore(dir.path() + "/results.db")->migrate();
            chmod((dir.path() + "/results.db").c_str(), 0444);
        }
        if (c.setup == Setup::StoreIsAFolder)
            std::filesystem::create_directory(dir.path() + "/results.db");
        const std::size_t asked = phone.requests();
        std::vector<std::string> args = {"--addr", addr(phone), "--serial", "SN-1"};
        args.insert(args.end(), {"run", "check.seq"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Ran r = run(args);
        EXPECT_EQ(r.exit, 3) << r.out;
        EXPECT_NE(r.out.find("SN-1 (" + addr(phone) + "): station fault: " + c.says),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find(" failed  ("), std::string::npos) << r.out;
        EXPECT_EQ(phone.requests(), asked) << "the phone was asked";
        if (c.setup == Setup::None) {
            // A store never written to holds no tables: nothing stored either.
            try {
                std::unique_ptr<Store> store = openStore(dir.path() + "/results.db");
                store->migrate();
                EXPECT_TRUE(store->runs({}).empty());
            } catch (const StoreError& e) {
                ADD_FAILURE() << e.what();
            }
        }
        if (c.setup == Setup::RunsReadOnly) chmod((dir.path() + "/locked").c_str(), 0755);
    }
}

// A run by hand under the usual umask (022): the store, with its operators'
// ids, is its user's alone; the run folders its user's and its group's.
TEST_F(CliRuns, AHandRunsStoreIsItsUsersAndItsFoldersItsGroupsToo) {
    const mode_t before = umask(022);
    const Ran r =
        run({"--addr", addr(phone), "--serial", "SN-8", "--out", "runs/line", "run", "check.seq"});
    umask(before);
    ASSERT_EQ(r.exit, 0) << r.out;
    const auto mode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(dir.path() + "/results.db"), 0600u);
    EXPECT_EQ(mode(dir.path() + "/runs"), 0750u);
    EXPECT_EQ(mode(dir.path() + "/runs/line"), 0750u);
    const std::vector<RunRecord> runs = stored();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(mode(runs[0].folder), 0750u);
}

// A run beside a station that holds one of its phones (a serving panel's
// claim, taken here as serve takes it) sends nothing to any of its phones,
// saying who has the phone, as does a single command; once the phone is
// free the same run goes ahead.
TEST_F(CliRuns, ARunBesideAServingStationIsToldThePhoneIsInUseAndSendsNothing) {
    std::shared_ptr<PhoneClaim> serving;
    Address held;
    ASSERT_TRUE(parseAddress(addr(phone), held));
    ASSERT_TRUE(claimPhone(held, "serve", serving));
    const std::vector<std::string> args = {"--addr", addr(other), "--addr", addr(phone),
                                           "--out",  "runs",      "run",    "check.seq"};
    const Ran busy = run(args);
    EXPECT_EQ(busy.exit, 3) << busy.out;
    EXPECT_NE(busy.out.find("phone " + addr(phone) + " is in use by PID " +
                            std::to_string(getpid()) + " (serve)"),
              std::string::npos)
        << busy.out;
    EXPECT_EQ(other.connections(), 0) << "nothing is sent to any phone of the run";
    // A single command to the phone waits its turn as well.
    const Ran command = run({"--addr", addr(phone), "GetMaxVolume"});
    EXPECT_EQ(command.exit, 3) << command.out;
    EXPECT_NE(command.out.find("is in use by PID " + std::to_string(getpid()) + " (serve)"),
              std::string::npos)
        << command.out;
    EXPECT_EQ(phone.connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/runs")) << "no run was begun";
    serving.reset();
    const Ran free = run(args);
    EXPECT_EQ(free.exit, 0) << free.out;
}

// A lock file another user made in the shared lock folder (root's run by
// hand beside the service) still locks the phone for the service's user,
// who may not write it: the lock is the flock, not the file's text.
TEST(PhoneLocks, ALockFileAnotherUserMadeStillLocks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
    testkit::TempDir dir("kolvane-locks");
    const uid_t nobody = 65534;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.path() + "/kolvane";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
    const std::string rootsLock = folder + "/tcp-127.0.0.1-2500.lock";
    ASSERT_GE(open(rootsLock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = before != nullptr ? before : "";
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
            _exit(2);
        Address a;
        std::shared_ptr<PhoneClaim> claim;
        if (!parseAddress("127.0.0.1:2500", a) || !claimPhone(a, "serve", claim)) _exit(1);
        // Held: the same file, opened again, cannot be locked.
        const int again = open(rootsLock.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(again >= 0 && flock(again, LOCK_EX | LOCK_NB) != 0 ? 0 : 3);
    }
    int status = -1;
    waitpid(child, &status, 0);
    if (before != nullptr) {
        setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// One phone under other names (the resolver's localhost, the short and the
// IPv4-mapped forms of its address) is the one phone: held under one, it is
// in use under each.
TEST_F(CliRuns, APhoneHeldUnderOneNameIsInUseUnderItsOthers) {
    std::shared_ptr<PhoneClaim> serving;
    Address held;
    ASSERT_TRUE(parseAddress(addr(phone), held));
    ASSERT_TRUE(claimPhone(held, "serve", serving));
    const std::string port = std::to_string(phone.port());
    for (const std::string& name :
         {"localhost:" + port, "127.1:" + port, "[::ffff:127.0.0.1]:" + port}) {
        SCOPED_TRACE(name);
        const Ran r = run({"--addr", name, "GetMaxVolume"});
        EXPECT_EQ(r.exit, 3) << r.out;
        EXPECT_NE(r.out.find("phone " + name + " is in use by PID " + std::to_string(getpid()) +
                             " (serve)"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_EQ(phone.connections(), 0);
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
         "KV-12 (" + addr(phone) + "): refused: the serial KV-12 does not match --serial-pattern " +
             pattern,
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
         "KV-0002 (" + addr(phone) + "): refused: the serial KV-0002 is running on " + addr(other),
         1},
        {"the default: any printable serial of 1 to 64 bytes, or none",
         addr(phone) + "\n" + addr(other) + " " + std::string(65, 'S') + "\n",
         {},
         1,
         std::string(65, 'S') + " (" + addr(other) + "): refused: the serial " +
             std::string(65, 'S') + " is not 1 to 64 bytes of printable text",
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
            EXPECT_NE(c.says.find(": refused: " + run.refusal), std::string::npos) << run.refusal;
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
