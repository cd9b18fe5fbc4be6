// The results journal under stores that fail: kolvane-station as a process
// against a fake phone, and the panel's board in this one, with a real
// PostgreSQL server behind a proxy that delays or stalls it, another client
// holding a lock, and an SQLite file deleted or damaged mid-run. Each row says
// what the station must not wait for, and that nothing that ended is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "station/panel/board.h"
#include "station/panel/events.h"
#include "station/plan/sequence.h"
#include "station/store/store.h"
#include "testkit/delay_proxy.h"
#include "testkit/fake_phone.h"
#include "testkit/postgres_server.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace station {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::FakePhone;

// "At once": the station does not wait for the store. ThreadSanitizer runs
// the station several times slower, so its build gets more.
#if defined(__SANITIZE_THREAD__)
constexpr auto kAtOnce = 3s;
#else
constexpr auto kAtOnce = 1s;
#endif

testkit::PostgresServer& postgres() {
    static testkit::PostgresServer server;
    return server;
}

int portOf(const std::string& uri) {
    const std::size_t slash = uri.rfind('/');
    const std::size_t colon = uri.rfind(':', slash);
    return std::stoi(uri.substr(colon + 1, slash - colon - 1));
}

// The same database, through a proxy on another port.
std::string through(const std::string& uri, int port) {
    const std::size_t slash = uri.rfind('/');
    const std::size_t colon = uri.rfind(':', slash);
    return uri.substr(0, colon + 1) + std::to_string(port) + uri.substr(slash);
}

// Answers GetMaxVolume with 15, each answer after pause.
class SlowPhone {
  public:
    explicit SlowPhone(std::chrono::milliseconds pause = 0ms)
        : mPhone([pause](const FakePhone::Bytes& req) {
              std::this_thread::sleep_for(pause);
              FakePhone::Bytes a = FakePhone::answer(req, 37);
              a[5] = 15;
              return std::vector<FakePhone::Bytes>{a};
          }) {}
    int port() const { return mPhone.port(); }

  private:
    FakePhone mPhone;
};

// Another client holding a lock on steps, in a transaction left open.
class LockHolder {
  public:
    explicit LockHolder(const std::string& uri) : mConn(PQconnectdb(uri.c_str())) {
        PGresult* r = PQexec(mConn, "BEGIN; LOCK TABLE steps IN ACCESS EXCLUSIVE MODE");
        mHeld = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
    }
    ~LockHolder() { release(); }
    bool held() const { return mHeld; }
    void release() {
        if (mConn != nullptr) PQfinish(mConn);
        mConn = nullptr;
    }

  private:
    PGconn* mConn;
    bool mHeld = false;
};

// What a journal holds: each run's start and end, and its steps' seqs.
struct Journaled {
    std::set<std::string> started, ended;
    std::map<std::string, std::set<int>> steps;
};

Journaled readJournal(const std::string& folder) {
    Journaled j;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (e.path().extension() != ".jsonl") continue;
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);) {
            std::string why;
            const std::optional<Record> r = parseJournalLine(line, why);
            if (!r) continue;
            if (r->kind == Record::Kind::Run) j.started.insert(r->runId);
            if (r->kind == Record::Kind::End) j.ended.insert(r->runId);
            if (r->kind == Record::Kind::Step) j.steps[r->runId].insert(r->step.seq);
        }
    }
    return j;
}

// And what the store took before it stopped taking anything.
void addStored(Journaled& j, const std::string& uri) {
    auto store = openStore(uri);
    for (const RunRecord& r : store->runs({})) {
        j.started.insert(r.id);
        if (r.endedMs) j.ended.insert(r.id);
        for (const StepRecord& s : store->steps(r.id)) j.steps[r.id].insert(s.seq);
    }
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// kolvane-station run as a process: a sequence of GetMaxVolume steps on one phone.
class StationRun : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    void spawn(const std::string& db, int steps, int phonePort) {
        std::string seq;
        for (int i = 0; i < steps; ++i) seq += "GetMaxVolume\n";
        std::ofstream(dir.path() + "/run.seq") << seq;
        std::vector<std::string> args = {KOLVANE_STATION,
                                         "--db",
                                         db,
                                         "--out",
                                         out(),
                                         "--addr",
                                         "127.0.0.1:" + std::to_string(phonePort),
                                         "run",
                                         dir.path() + "/run.seq"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("KOLVANE_STATION_", 0) != 0) env.emplace_back(*e);
        env.push_back("KOLVANE_STATION_SPOOL=" + journal());
        env.push_back("KOLVANE_STATION_CONFIG=");  // not this machine's /etc/kolvane
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir.path() + "/out.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir.path() + "/err.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(posix_spawn(&pid, KOLVANE_STATION, &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Steps shown so far (each is in the journal before it is shown).
    int shown() { return countOf(slurp(dir.path() + "/out.txt"), "PASS GetMaxVolume"); }
    std::string err() { return slurp(dir.path() + "/err.txt"); }
    // Waits for a condition, at most limit; false when it never held.
    template <typename F>
    static bool waitFor(F f, Clock::duration limit = 30s) {
        const auto until = Clock::now() + limit;
        while (!f()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // The station's end: true when it exited by itself within limit (else it is killed).
    bool exits(Clock::duration limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                exited = WIFEXITED(status);
                exitCode = exited ? WEXITSTATUS(status) : -1;
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::string out() const { return dir.path() + "/out"; }
    std::string journal() const { return dir.path() + "/journal"; }

    testkit::TempDir dir{"kolvane-journal-run"};
    pid_t pid = 0;
    bool exited = false;
    int exitCode = -1;
};

// Another client holds a lock on steps (for a minute, had it its way): the
// station's interrupt or terminate ends the run at once, and the run, every
// step that ended, is in the journal.
TEST_F(StationRun, AStoreLockedByAnotherClientHoldsUpNoSignal) {
    ASSERT_TRUE(postgres().ready()) << postgres().why();
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string uri = postgres().freshDatabase();
        openStore(uri)->migrate();
        LockHolder lock(uri);
        ASSERT_TRUE(lock.held());
        SlowPhone phone(10ms);
        fs::remove_all(journal());
        spawn(uri, 400, phone.port());
        ASSERT_TRUE(waitFor([&] { return shown() >= 20; })) << err();
        const auto signalled = Clock::now();
        kill(pid, sig);
        ASSERT_TRUE(exits(10s)) << "the station did not end in 10 s";
        const auto took = Clock::now() - signalled;
        EXPECT_LT(took, kAtOnce)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(exited);
        const int ended = shown();
        EXPECT_NE(err().find("results kept in " + journal() + "/"), std::string::npos) << err();
        EXPECT_EQ(err().find("results stored"), std::string::npos) << err();
        lock.release();
        Journaled j = readJournal(journal());
        addStored(j, uri);
        ASSERT_EQ(j.started.size(), 1u);
        const std::string run = *j.started.begin();
        EXPECT_EQ(j.ended.count(run), 1u);
        EXPECT_GE(j.steps[run].size(), static_cast<std::size_t>(ended));
        for (int s = 0; s < ended; ++s) EXPECT_EQ(j.steps[run].count(s), 1u) << "step " << s;
    }
}

// The server stalls (connections open, nothing answered) and the station is
// killed: every step it showed as ended is in the journal.
TEST_F(StationRun, AKilledStationKeepsEveryEndedStepWhileTheServerStalls) {
    ASSERT_TRUE(postgres().ready()) << postgres().why();
    const std::string uri = postgres().freshDatabase();
    testkit::DelayProxy proxy(portOf(uri));
    SlowPhone phone(10ms);
    spawn(through(uri, proxy.port()), 200, phone.port());
    ASSERT_TRUE(waitFor([&] { return err().find("results go to") != std::string::npos; })) << err();
    proxy.stall(true);
    ASSERT_TRUE(waitFor([&] { return shown() >= 100; })) << err();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
    const int ended = shown();
    Journaled j = readJournal(journal());
    proxy.stall(false);
    addStored(j, uri);
    ASSERT_EQ(j.started.size(), 1u);
    const std::string run = *j.started.begin();
    for (int s = 0; s < ended; ++s) EXPECT_GE(j.steps[run].count(s), 1u) << "step " << s;
}

// Answers 25 ms late: the run ends within a second of its last step, and its
// records are stored. Answers 200 ms late, each batch takes longer than the
// store may stay quiet before the station gives up on it: the station still
// waits while the batches go, and stores the run.
TEST_F(StationRun, AFarServerDoesNotHoldUpTheRunsEnd) {
    ASSERT_TRUE(postgres().ready()) << postgres().why();
    struct Case {
        std::chrono::milliseconds late;
        std::chrono::milliseconds most;  // from the last step to the station's end
    };
    const Case cases[] = {{25ms, kAtOnce}, {200ms, 5s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.late.count()) + " ms late");
        const std::string uri = postgres().freshDatabase();
        testkit::DelayProxy proxy(portOf(uri), c.late);
        SlowPhone phone;
        constexpr int kSteps = 1000;
        fs::remove_all(journal());
        spawn(through(uri, proxy.port()), kSteps, phone.port());
        ASSERT_TRUE(waitFor([&] { return shown() >= kSteps; }, 120s)) << err();
        const auto last = Clock::now();
        ASSERT_TRUE(exits(60s)) << "the station did not end in a minute";
        const auto took = Clock::now() - last;
        EXPECT_LT(took, c.most)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_NE(err().find("results stored in"), std::string::npos) << err();
        auto store = openStore(uri);
        const std::vector<RunRecord> runs = store->runs({});
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(store->steps(runs[0].id).size(), static_cast<std::size_t>(kSteps));
        EXPECT_EQ(runs[0].outcome, RunOutcome::Passed);
    }
}

// The SQLite file deleted, replaced or damaged under a running station: it does not say
// "stored", says why, and the whole run stays in the journal. A file gone or
// replaced leaves the run kept in the journal; a damaged one is the station's
// fault (exit 3) naming the file and the check to run, and takes nothing more
// (flush says so and keeps the records).
TEST_F(StationRun, AStoreFileDeletedReplacedOrDamagedMidRunIsNoticed) {
    const struct {
        const char* what;
        void (*spoil)(const std::string& db);
        const char* told;
        bool fault;
    } cases[] = {
        {"deleted", [](const std::string& db) { fs::remove(db); }, "was deleted", false},
        {"replaced",
         [](const std::string& db) {
             openStore(db + ".new")->migrate();
             fs::rename(db + ".new", db);
         },
         "was replaced", false},
        {"damaged",
         [](const std::string& db) {
             const auto size = fs::file_size(db);
             std::ofstream(db, std::ios::in | std::ios::out | std::ios::binary)
                 << std::string(size, '\x55');
         },
         "is damaged", true},
        {"its log deleted", [](const std::string& db) { fs::remove(db + "-wal"); },
         "-wal was deleted", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string db = dir.path() + "/" + c.what + ".db";
        {
            // A store with a run in it already, all in the file itself.
            auto store = openStore(db);
            store->migrate();
            RunRecord earlier;
            earlier.id = newRunId();
            store->startRun(earlier);
        }
        fs::remove_all(journal());
        SlowPhone phone(5ms);
        spawn(db, 100, phone.port());
        ASSERT_TRUE(waitFor([&] { return shown() >= 20; })) << err();
        c.spoil(db);
        ASSERT_TRUE(exits(30s));
        EXPECT_EQ(err().find("results stored"), std::string::npos) << err();
        EXPECT_NE(err().find(c.told), std::string::npos) << err();
        if (c.fault) {
            EXPECT_EQ(exitCode, 3) << err();
            EXPECT_NE(err().find("station fault"), std::string::npos) << err();
            EXPECT_NE(err().find("kolvane-station check --db " + db), std::string::npos) << err();
            EXPECT_EQ(err().find("results kept"), std::string::npos) << err();
        } else {
            EXPECT_NE(err().find("results kept in " + journal() + "/"), std::string::npos) << err();
        }
        Journaled j = readJournal(journal());
        ASSERT_EQ(j.started.size(), 1u);
        const std::string run = *j.started.begin();
        const int ended = shown();
        for (int s = 0; s < ended; ++s) EXPECT_GE(j.steps[run].count(s), 1u) << "step " << s;
        if (!c.fault) {
            EXPECT_EQ(j.ended.count(run), 1u);
            EXPECT_EQ(ended, 100);
        }
        if (std::string(c.what) == "damaged") {
            setenv("KOLVANE_STATION_SPOOL", journal().c_str(), 1);
            Recorder flushing(db, journalPathFor(db));
            unsetenv("KOLVANE_STATION_SPOOL");
            std::string error;
            EXPECT_EQ(flushing.flush(error), -1);
            EXPECT_NE(error.find("results store " + db), std::string::npos) << error;
            EXPECT_EQ(readJournal(journal()).steps[run].size(), j.steps[run].size());
        }
    }
}

// A disk that is full: the journal's alone (the store takes each record in
// the run's own thread, and the run is stored), or the store's and the
// journal's both (the station's fault at the first record, exit 3, naming the
// journal and why; no step shown, nothing said to be kept or stored). Root
// only: the full disk is a tmpfs of 1 MiB mounted over the journal's folder.
TEST_F(StationRun, AFullDiskNeverLosesAnAcknowledgedStep) {
    const struct {
        const char* what;
        bool storeFull;
    } cases[] = {{"the journal's disk full", false}, {"the store's disk full too", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(journal());
        if (mount("tmpfs", journal().c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(errno);
        struct Unmount {
            std::string path;
            ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
        } unmount{journal()};
        const std::string db = c.storeFull ? journal() + "/results.db" : dir.path() + "/full.db";
        fs::remove(db);
        // Held open, its log and shared memory made before the disk fills.
        auto holder = openStore(db);
        holder->migrate();
        RunRecord before;
        before.id = newRunId();
        before.serial = "SN-before";
        holder->startRun(before);
        {
            std::ofstream fill(journal() + "/fill", std::ios::binary);
            const std::string block(4096, 'x');
            while (fill << block && fill.flush()) {
            }
        }
        SlowPhone phone;
        spawn(db, 100, phone.port());
        ASSERT_TRUE(exits(30s)) << err();
        EXPECT_EQ(err().find("results kept"), std::string::npos) << err();
        if (!c.storeFull) {
            EXPECT_EQ(exitCode, 0) << err();
            EXPECT_NE(err().find("results stored"), std::string::npos) << err();
            EXPECT_NE(err().find("straight to the store"), std::string::npos) << err();
            EXPECT_EQ(shown(), 100);
            const std::vector<RunRecord> runs = openStore(db)->runs({});
            ASSERT_EQ(runs.size(), 2u);
            EXPECT_EQ(openStore(db)->steps(runs[0].id).size(), 100u);
            EXPECT_EQ(runs[0].outcome, RunOutcome::Passed);
        } else {
            EXPECT_EQ(exitCode, 3) << err();
            EXPECT_EQ(err().find("results stored"), std::string::npos) << err();
            EXPECT_NE(err().find("station fault"), std::string::npos) << err();
            EXPECT_NE(err().find(journal() + "/"), std::string::npos) << err();
            EXPECT_NE(err().find("No space left on device"), std::string::npos) << err();
            EXPECT_EQ(shown(), 0);
        }
    }
}

// 64 KiB in the middle of a store of a few thousand runs overwritten while a
// station records into it: open takes no whole-file read, and whatever the
// damage meets, nothing is said that is not so: "stored" only with the run
// whole in the store (read through a connection of its own), else the
// station's fault naming the file and its check, the run whole in the journal.
// A later history meets the damage or not, and says which file and check.
TEST_F(StationRun, AStoreDamagedInTheMiddleIsNeverReportedAsStored) {
    const std::string db = dir.path() + "/middle.db";
    {
        auto store = openStore(db);
        store->migrate();
        store->begin();
        for (int i = 0; i < 3000; ++i) {
            RunRecord r;
            r.id = newRunId();
            r.serial = "SN-" + std::to_string(i);
            r.startedMs = 1000 + i;
            store->startRun(r);
            for (int s = 0; s < 5; ++s) {
                StepRecord st;
                st.seq = s;
                st.step.text = "GetMaxVolume";
                st.step.fields = {Value::ofNumber("level", s)};
                store->addStep(r.id, st);
            }
            store->endRun(r.id, 2000 + i, RunOutcome::Passed);
        }
        store->commit();
    }
    SlowPhone phone(5ms);
    spawn(db, 100, phone.port());
    ASSERT_TRUE(waitFor([&] { return shown() >= 20; })) << err();
    {
        const auto size = fs::file_size(db);
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 2));
        f << std::string(64 * 1024, '\x55');
    }
    ASSERT_TRUE(exits(30s));
    const bool stored = err().find("results stored") != std::string::npos;
    Journaled inJournal = readJournal(journal());
    if (stored) {
        EXPECT_EQ(exitCode, 0) << err();
        const std::string out = slurp(dir.path() + "/out.txt");
        const std::size_t at = out.rfind(", run ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string run = out.substr(at + 6, 32);
        auto store = openStore(db);
        const std::optional<RunRecord> r = store->run(run);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->outcome, RunOutcome::Passed);
        EXPECT_EQ(store->steps(run).size(), 100u);
    } else {
        EXPECT_EQ(exitCode, 3) << err();
        EXPECT_NE(err().find("station fault"), std::string::npos) << err();
        EXPECT_NE(err().find("kolvane-station check --db " + db), std::string::npos) << err();
        ASSERT_EQ(inJournal.started.size(), 1u);
        const int ended = shown();
        const std::string run = *inJournal.started.begin();
        for (int s = 0; s < ended; ++s) EXPECT_GE(inJournal.steps[run].count(s), 1u) << s;
    }
    try {
        openStore(db)->runs({});
    } catch (const StoreDamaged& e) {
        EXPECT_NE(std::string(e.what()).find("kolvane-station check --db " + db), std::string::npos)
            << e.what();
    }
    std::cerr << err();
}

// The panel's board on a PostgreSQL store, one phone.
class PanelStore : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(postgres().ready()) << postgres().why();
        uri = postgres().freshDatabase();
        setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/journal").c_str(), 1);
        std::ofstream(dir.path() + "/check.seq") << "GetMaxVolume\nGetMaxVolume\nGetMaxVolume\n";
        ASSERT_TRUE(loadSequence(dir.path() + "/check.seq", sequence));
        plan.sequence = &sequence;
        plan.sequenceName = "check.seq";
        plan.timeoutMs = 10000;
        plan.retries = 0;
    }
    void TearDown() override { unsetenv("KOLVANE_STATION_SPOOL"); }
    std::string state(Board& board) {
        uint64_t last = 0;
        return board.tiles(last)[0]["state"].get<std::string>();
    }
    // Waits for the tile to leave running; false when it does not within limit.
    bool ends(Board& board, Clock::duration limit) {
        const auto until = Clock::now() + limit;
        while (state(board) == "running")
            if (Clock::now() > until)
                return false;
            else
                std::this_thread::sleep_for(5ms);
        return true;
    }
    std::size_t storedRuns() {
        try {
            return openStore(uri)->runs({}).size();
        } catch (const StoreError&) {
            return 0;
        }
    }

    testkit::TempDir dir{"kolvane-journal-panel"};
    std::string uri;
    Sequence sequence;
    RunPlan plan;
    EventLog events;
};

// After the store was away, the panel's recorder writes to it again once it is
// back: the run recorded while it was away, and the next.
TEST_F(PanelStore, ThePanelWritesAgainAfterAnOutage) {
    SlowPhone phone;
    Phone p;
    p.address.port = phone.port();
    openStore(uri)->migrate();
    postgres().stop();
    Board board({p}, plan, dir.path() + "/out", uri, events);
    ASSERT_EQ(board.start({{1, std::string("SN-1")}}).started, std::vector<int>{1});
    ASSERT_TRUE(ends(board, 30s));
    ASSERT_TRUE(postgres().start()) << postgres().why();
    ASSERT_TRUE(board.start({{1, std::string("SN-1")}}).started.size() == 1u);
    ASSERT_TRUE(ends(board, 30s));
    const auto until = Clock::now() + 30s;
    while (storedRuns() < 2u && Clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(storedRuns(), 2u) << board.recorder().why();
    auto store = openStore(uri);
    for (const RunRecord& r : store->runs({})) {
        EXPECT_EQ(store->steps(r.id).size(), 3u);
        EXPECT_EQ(r.outcome, RunOutcome::Passed);
    }
}

// Another client holds a lock on steps: a Stop ends the run at once, the tile
// shows it, and the run is in the journal.
TEST_F(PanelStore, StopWorksWhileAnotherClientHoldsALock) {
    std::string seq;
    for (int i = 0; i < 400; ++i) seq += "GetMaxVolume\n";
    std::ofstream(dir.path() + "/long.seq") << seq;
    ASSERT_TRUE(loadSequence(dir.path() + "/long.seq", sequence));
    openStore(uri)->migrate();
    LockHolder lock(uri);
    ASSERT_TRUE(lock.held());
    SlowPhone phone(10ms);
    Phone p;
    p.address.port = phone.port();
    Board board({p}, plan, dir.path() + "/out", uri, events);
    ASSERT_EQ(board.start({{1, std::string("SN-1")}}).started, std::vector<int>{1});
    std::this_thread::sleep_for(300ms);
    std::string why;
    ASSERT_TRUE(board.stop(1, why)) << why;
    const auto asked = Clock::now();
    ASSERT_TRUE(ends(board, 10s)) << "the tile still runs 10 s after Stop";
    EXPECT_LT(Clock::now() - asked, kAtOnce);
    EXPECT_EQ(state(board), "stopped");
    Journaled j = readJournal(dir.path() + "/journal");
    lock.release();
    addStored(j, uri);
    ASSERT_EQ(j.started.size(), 1u);
    EXPECT_EQ(j.ended.size(), 1u);
    EXPECT_FALSE(j.steps.begin()->second.empty());
}

}  // namespace
}  // namespace station
