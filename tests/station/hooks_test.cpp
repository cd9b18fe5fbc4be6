// The line's hooks: small shell scripts as --check-unit and --upload, run as
// the station runs them (a hang, a crash, a flood, secrets in the
// environment), a unit refused before anything reaches its phone, the
// retest limit read from the store, and uploads delivered once however often
// the command fails or the station dies.
#include "station/run/hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "station/core/catalog.h"
#include "station/panel/board.h"
#include "station/report/report.h"
#include "testkit/fake_phone.h"
#include "testkit/temp_dir.h"

// Works upwards from one hook to the whole station: runHook by itself, then the two checks built
// for a Unit, then a check inside a Board, then UploadQueue and Uploader, and last the station's
// executable as a child process. The scripts and the tests share nothing but files in a TempDir: a
// script leaves a pid, its input or one line per delivery there, and the test polls for it with
// waitFor or reads it once the hook is done. Stores and uploaders are mostly closed by a block
// before their files are judged.
extern char** environ;

namespace station {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testkit::FakePhone;

// A file that cannot be opened reads as an empty string, so callers need no separate case for it.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A file not there yet gives no lines, which lets waitFor poll delivered.txt before the first
// delivery creates it.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// An empty part is found in any text. Tables that use "" for "allowed" therefore also compare
// empty() on both sides.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The condition is tried before the clock is looked at, so it runs at least once. The limit is not
// checked while f itself runs, so a slow f can overrun it.
template <typename F>
bool waitFor(F f, Clock::duration limit = 20s) {
    const auto until = Clock::now() + limit;
    while (!f()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Running, or stopped: not gone, nor a zombie its new parent has yet to reap.
bool alive(pid_t pid) {
    // The command name stands in brackets and may itself hold spaces or brackets, so the last ')'
    // is looked for. In "123 (sh) S 1" it is at 7 and the state letter at 9. A process that is
    // gone gives an empty text, hence no ')' and false.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A phone whose GetMaxVolume answers 15.
FakePhone::Handler volume15() {
    return [](const FakePhone::Bytes& req) {
        FakePhone::Bytes a = FakePhone::answer(req, command("GetMaxVolume").size);
        a[5] = 15;
        return std::vector<FakePhone::Bytes>{a};
    };
}

// Each way a hook can end, as the station sees it.
TEST(Hooks, EachEndOfAHookIsToldAsItWas) {
    testkit::TempDir dir("kolvane-hooks");
    const std::string pidFile = dir.path() + "/left.pid";
    // The three ends stay apart: an exit has its code and signal 0, a crash has code -1 and its
    // signal, and a timeout has -1 and 0 with timedOut set, although the hook was killed.
    struct Case {
        const char* what;
        std::string script;
        std::string input;
        bool ok;
        int exitCode;  // -1: none
        int signal;
        bool timedOut;
        const char* shown;  // a part of describe()
    };
    // The large input is 4,194,304 bytes, far more than a pipe usually holds, and its script exits
    // without reading: runHook must neither block on the write nor die of the broken pipe. A
    // command that does not exist still counts as started, since the shell did run and gave 127
    // itself.
    const Case cases[] = {
        {"allows", "exit 0", "", true, 0, 0, false, "exit 0"},
        {"refuses with a reason", "echo 'unit on hold: rework'; echo more; exit 3", "", false, 3, 0,
         false, "exit 3: unit on hold: rework"},
        {"a reason on stderr alone", "echo 'no such unit' >&2; exit 1", "", false, 1, 0, false,
         "exit 1: no such unit"},
        {"reads its input", "cat", "{\"serial\":\"SN1\"}", true, 0, 0, false,
         "exit 0: {\"serial\":\"SN1\"}"},
        {"reads none of a large input", "exit 0", std::string(4 << 20, 'x'), true, 0, 0, false,
         "exit 0"},
        {"crashes", "kill -SEGV $$", "", false, -1, SIGSEGV, false, "ended by signal 11"},
        {"is no command", "/nonexistent/check-unit", "", false, 127, 0, false,
         "exit 127: /bin/sh: 1: /nonexistent/check-unit: not found"},
        {"hangs, and what it started too",
         "sleep 30 & echo $! > " + pidFile + "; echo waiting; sleep 30", "", false, -1, 0, true,
         "killed after 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        const HookResult r = runHook(c.script, c.input, 500);
        // The limit given is 500 ms. A runHook that waited for the background sleep to close the
        // output it inherited would take 30 s and fail here.
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.signal, c.signal);
        EXPECT_EQ(r.timedOut, c.timedOut);
        EXPECT_TRUE(contains(r.describe(), c.shown)) << r.describe();
    }
    // The whole group was killed: what the hung hook left running is gone.
    const pid_t left = static_cast<pid_t>(std::stol("0" + slurp(pidFile)));
    // The "0" put before the file's text turns a missing pid into 0, which stops the test here
    // instead of throwing from stol. A real pid is unchanged, as stol reads "01234" in base ten as
    // 1234.
    ASSERT_GT(left, 0);
    // The orphan is gone only some time after the kill, so its end is polled for.
    EXPECT_TRUE(waitFor([&] { return !alive(left); }, 2s));
}

// A hook whose children leave its process group and session (setsid), or
// fork twice to be adopted: none of them outlives the hook, whether it ends
// by itself, at its timeout or by a stop.
TEST(Hooks, WhatAHookStartsEndsWithItHoweverItEscapes) {
    testkit::TempDir dir("kolvane-escape");
    struct Case {
        const char* what;
        const char* start;  // prints the pids it leaves running, one a line
        const char* end;    // how the hook itself goes on
        bool stop;          // stopped rather than left to end
        bool timedOut;
    };
    const Case cases[] = {
        {"a session of its own, at the timeout", "setsid sleep 30 & echo $!", "sleep 30", false,
         true},
        {"a session of its own, at its exit", "setsid sleep 30 & echo $!", "exit 0", false, false},
        {"forked twice, at the timeout", "(sh -c 'sleep 30 & echo $!' &)", "sleep 30", false, true},
        {"forked twice in a session, at a stop",
         "setsid sh -c 'sleep 30 & echo $!; exec sleep 30' &", "sleep 30", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pids = dir.path() + "/pids";
        std::remove(pids.c_str());
        const std::string script = std::string("{ ") + c.start + "\n} > " + pids +
                                   "; while [ ! -s " + pids + " ]; do sleep 0.01; done; " + c.end;
        std::atomic<bool> stop{false};
        std::thread stopper;
        if (c.stop) {
            stopper = std::thread([&] {
                waitFor([&] { return !linesOf(pids).empty(); });
                std::this_thread::sleep_for(100ms);
                stop = true;
            });
        }
        const HookResult r = runHook(script, "", c.stop ? 20000 : 1000, {}, &stop);
        if (stopper.joinable()) stopper.join();
        EXPECT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.timedOut, c.timedOut) << r.describe();
        EXPECT_EQ(r.stopped, c.stop) << r.describe();
        const std::vector<std::string> left = linesOf(pids);
        ASSERT_FALSE(left.empty());
        for (const std::string& p : left) {
            const pid_t pid = static_cast<pid_t>(std::stol(p));
            EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 2s)) << "pid " << pid << " lives";
        }
    }
}

// A stop that comes as a hook starts, in a process that handles SIGTERM as
// the station does: the keeper, just forked, still has that handler, yet
// the stop is its to act on, and nothing the hook started lives on.
TEST(Hooks, AStopAsTheHookStartsEndsItInAStationThatHandlesSigterm) {
    testkit::TempDir dir("kolvane-early-stop");
    struct sigaction handled {};
    struct sigaction before {};
    handled.sa_handler = [](int) {};
    sigemptyset(&handled.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &handled, &before), 0);
    const std::atomic<bool> stop{true};
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const std::string pidFile = dir.path() + "/left" + std::to_string(i);
        const HookResult r =
            runHook("sleep 30 & echo $! > " + pidFile + "; wait", "", 20000, {}, &stop);
        EXPECT_TRUE(r.stopped) << r.describe();
        const std::string left = slurp(pidFile);
        if (left.empty()) continue;  // ended before it started anything
        const pid_t pid = static_cast<pid_t>(std::stol(left));
        EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 2s)) << "pid " << pid << " lives";
        if (alive(pid)) kill(pid, SIGKILL);
    }
    sigaction(SIGTERM, &before, nullptr);
}

TEST(Hooks, AFloodOfOutputIsReadToABoundAndTheHookEndsOnItsOwn) {
    const auto start = Clock::now();
    // All 20,000,000 bytes must be drained, not just those kept: if reading stopped at the bound,
    // the pipe would fill, tr would block and "done" would come only after a timeout, if at all.
    // The output has no newline, so it is also one very long first line.
    const HookResult r =
        runHook("head -c 20000000 /dev/zero | tr '\\0' 'y'; echo done >&2", "", 10000);
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out.size(), kHookOutputBound);
    EXPECT_TRUE(r.cut);
    // The two outputs are kept apart, so a flood on one costs nothing of the other.
    EXPECT_EQ(r.err, "done\n");
    EXPECT_LE(r.firstLine().size(), 203u);  // a line shown is short
}

TEST(Hooks, TheEnvironmentHoldsNoTokenNorStorePassword) {
    const std::vector<std::pair<const char*, const char*>> secrets = {
        {"KOLVANE_STATION_TOKEN", "panel-secret"},
        {"KOLVANE_STATION_DB", "postgresql://line:db-secret@db/results"},
        {"PGPASSWORD", "pg-secret"},
        {"PGPASSFILE", "/home/line/.pgpass-secret"},
        {"CREDENTIALS_DIRECTORY", "/run/credentials/kolvane-station.service-secret"},
    };
    for (const auto& [name, value] : secrets) setenv(name, value, 1);
    setenv("LINE_PROXY", "proxy:3128", 1);
    const HookResult r = runHook("env", "", 5000, {{"KOLVANE_HOOK", "check-unit"}});
    for (const auto& [name, value] : secrets) unsetenv(name);
    unsetenv("LINE_PROXY");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_FALSE(contains(r.out, "secret")) << r.out;
    EXPECT_TRUE(contains(r.out, "KOLVANE_HOOK=check-unit\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "LINE_PROXY=proxy:3128\n")) << "the rest is the station's own";
    EXPECT_TRUE(contains(r.out, "PATH="));
}

// The line system's word refuses a unit; a check that could not be made is
// the station's fault, and says nothing of the unit.
TEST(Hooks, TheCheckAllowsOnExitZeroRefusesOnAnotherAndFaultsWhenItCannotRun) {
    testkit::TempDir dir("kolvane-check");
    const std::string seen = dir.path() + "/unit.json";
    const std::string notExecutable = dir.path() + "/may-start";
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    chmod(notExecutable.c_str(), 0644);
    RunIdentity unit;
    unit.serial = "SN-7";
    unit.station = "line-3";
    unit.operatorId = "op-9";
    unit.sequence = "factory.seq";
    unit.planHash = "abc123";
    unit.phone = "127.0.0.1:2500";
    using K = Ruling::Kind;
    struct Case {
        std::string script;
        K kind;
        const char* why;
    };
    const Case cases[] = {
        {"cat > " + seen, K::Admitted, ""},
        {"echo 'serial SN-7 is on hold'; exit 1", K::Refused,
         "refused by --check-unit: serial SN-7 is on hold"},
        {"exit 2", K::Refused, "refused by --check-unit (exit 2)"},
        {"sleep 5", K::StationFault, "--check-unit gave no answer within 300 ms (killed)"},
        {"kill -KILL $$", K::StationFault, "--check-unit failed: ended by signal 9"},
        {notExecutable, K::StationFault, "the station cannot run its --check-unit (exit 126"},
        {dir.path() + "/no-such-hook", K::StationFault,
         "the station cannot run its --check-unit (exit 127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const Ruling r = checkUnitHook(c.script, 300)(unit);
        EXPECT_EQ(r.kind, c.kind) << r.why;
        EXPECT_TRUE(contains(r.why, c.why)) << r.why;
    }
    // One that cannot be started is no refusal of the unit.
    for (const char* script : {"/nonexistent/check-unit", "no-such-line-tool --serial x"}) {
        SCOPED_TRACE(script);
        EXPECT_EQ(checkUnitHook(script, 300)(unit).kind, Ruling::Kind::StationFault);
    }
    const nlohmann::json j = nlohmann::json::parse(slurp(seen));
    EXPECT_EQ(j, nlohmann::json::parse(R"({"serial": "SN-7", "station": "line-3",
        "operator": "op-9", "sequence": "factory.seq", "plan_hash": "abc123", "sequence_hash": "abc123",
        "phone": "127.0.0.1:2500"})"));
}

// Only failed runs of this very serial count: not refused ones, not a
// serial it is the start of.
TEST(Hooks, TheRetestLimitCountsThisSerialsFailedRuns) {
    testkit::TempDir dir("kolvane-retests");
    const std::string db = dir.path() + "/results.db";
    {
        std::unique_ptr<Store> store = openStore(db);
        store->migrate();
        const std::pair<const char*, RunOutcome> runs[] = {
            {"SN1", RunOutcome::Failed},  {"SN1", RunOutcome::Refused},
            {"SN1", RunOutcome::Refused}, {"SN1", RunOutcome::Passed},
            {"SN1", RunOutcome::Failed},  {"SN10", RunOutcome::Failed},
            {"SN2", RunOutcome::Stopped}, {"SN2", RunOutcome::LinkFailure},
        };
        int64_t at = 1798044000000;
        for (const auto& [serial, outcome] : runs) {
            RunRecord r;
            r.id = newRunId();
            r.serial = serial;
            r.startedMs = ++at;
            store->startRun(r);
            store->endRun(r.id, at, outcome);
        }
    }
    struct Case {
        const char* serial;
        int limit;
        const char* refusal;
    };
    const Case cases[] = {
        {"SN1", 2, "serial SN1 has failed 2 runs already (--max-retests 2)"},
        {"SN1", 3, ""},
        {"SN10", 1, "serial SN10 has failed 1 runs already"},
        {"SN2", 1, ""},
        {"SN3", 1, ""},
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serial) + " " + std::to_string(c.limit));
        RunIdentity unit;
        unit.serial = c.serial;
        const Ruling r = retestLimit(db, c.limit)(unit);
        EXPECT_EQ(r.kind, *c.refusal ? Ruling::Kind::Refused : Ruling::Kind::Admitted) << r.why;
        EXPECT_TRUE(contains(r.why, c.refusal)) << r.why;
    }
    RunIdentity unit;
    unit.serial = "SN1";
    const Ruling unread = retestLimit(dir.path() + "/no/such/results.db", 2)(unit);
    EXPECT_EQ(unread.kind, Ruling::Kind::StationFault);
    EXPECT_TRUE(contains(unread.why,
                         "cannot read its results store to count the failed runs of "
                         "serial SN1 (--max-retests)"))
        << unread.why;
}

// A unit the check refuses: its tile says why, the store has it as refused,
// and its phone never heard a thing.
TEST(Hooks, ARefusedUnitIsShownRecordedAndNeverReachesItsPhone) {
    testkit::TempDir dir("kolvane-refused");
    setenv("KOLVANE_STATION_SPOOL", (dir.path() + "/spool").c_str(), 1);
    std::ofstream(dir.path() + "/check.seq") << "GetMaxVolume expect value==15\n";
    Sequence sequence;
    ASSERT_TRUE(loadSequence(dir.path() + "/check.seq", sequence));
    FakePhone held(volume15()), allowed(volume15());
    std::vector<Phone> phones(2);
    phones[0].address.port = held.port();
    phones[1].address.port = allowed.port();
    RunPlan plan;
    plan.sequence = &sequence;
    plan.sequenceName = "check.seq";
    plan.station = "line-3";
    plan.retries = 0;
    HookOptions hooks;
    hooks.checkUnit =
        "grep -q '\"serial\":\"SN-HOLD\"' && { echo 'SN-HOLD is on hold'; exit 1; }; "
        "exit 0";
    const std::string db = dir.path() + "/results.db";
    const std::unique_ptr<Uploader> none = applyHooks(hooks, db, plan);
    EXPECT_EQ(none, nullptr);
    EventLog events;
    std::string heldRun;
    {
        Board board(phones, plan, dir.path() + "/out", db, events);
        const Board::Started s =
            board.start({{1, std::string("SN-HOLD")}, {2, std::string("SN-OK")}});
        ASSERT_EQ(s.started, (std::vector<int>{2}));
        ASSERT_EQ(s.refused.size(), 1u);
        EXPECT_EQ(s.refused[0].second, "Phone 1: refused by --check-unit: SN-HOLD is on hold");
        nlohmann::json tiles;
        ASSERT_TRUE(waitFor([&] {
            uint64_t last = 0;
            tiles = board.tiles(last);
            return tiles[0]["state"] != "running" && tiles[1]["state"] != "running";
        }));
        EXPECT_EQ(tiles[0]["state"], "refused");
        EXPECT_EQ(tiles[0]["message"], "refused by --check-unit: SN-HOLD is on hold");
        EXPECT_EQ(tiles[0]["run_serial"], "SN-HOLD");
        EXPECT_EQ(tiles[1]["state"], "passed");
        heldRun = tiles[0]["run"].get<std::string>();
    }
    EXPECT_EQ(held.connections(), 0);
    EXPECT_GT(allowed.connections(), 0);
    std::unique_ptr<Store> store = openStore(db);
    const std::optional<RunRecord> run = store->run(heldRun);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->outcome, RunOutcome::Refused);
    EXPECT_EQ(run->serial, "SN-HOLD");
    EXPECT_TRUE(store->steps(heldRun).empty());
    unsetenv("KOLVANE_STATION_SPOOL");
}

// An upload hook that saves its input under its run's id and try, and fails
// until its run's tries reach succeedAt.
std::string uploadScript(const std::string& dir, int succeedAt) {
    // The input is saved before the try is judged, so failed tries leave their file as well. With
    // succeedAt 3, tries 1 and 2 save, print and exit 1, and try 3 appends the run's id. Appending
    // makes a second delivery show as a second line.
    return "cat > " + dir +
           "/$KOLVANE_RUN_ID.$KOLVANE_UPLOAD_TRY.json; [ $KOLVANE_UPLOAD_TRY -ge " +
           std::to_string(succeedAt) + " ] || { echo 'line system busy'; exit 1; }; echo " +
           "$KOLVANE_RUN_ID >> " + dir + "/delivered.txt";
}

// The queue's file: a run waits from its "queued" line until its
// "delivered" one, whatever was delivered around it; the front all done
// with is cut away, a line not the queue's kept aside.
TEST(Uploads, TheQueueKeepsEachRunUntilItIsDelivered) {
    testkit::TempDir dir("kolvane-queue");
    const UploadQueue queue(dir.path() + "/q.uploads.jsonl");
    std::string error;
    ASSERT_TRUE(queue.queue("run-a", "{\"run_id\": \"run-a\"}", 1, error)) << error;
    // Put between two good lines, so reading has to go on past it to find run-b.
    std::ofstream(queue.path(), std::ios::app) << "not a line of the queue\n";
    ASSERT_TRUE(queue.queue("run-b", "{\"run_id\": \"run-b\"}", 2, error));
    ASSERT_TRUE(queue.delivered("run-a", 1, 3, error));
    // A report that is not JSON must not spoil the queue's own lines, nor keep run-c from being
    // marked delivered.
    ASSERT_TRUE(queue.queue("run-c", "not JSON, kept as text", 4, error));
    ASSERT_TRUE(queue.delivered("run-c", 2, 5, error));
    // The first pass may rewrite the file, and the second reads what that left: run-b must come
    // out the same and the bad line must not be set aside again.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<UploadQueue::Waiting> waiting;
        ASSERT_TRUE(queue.waiting(waiting, error)) << error;
        ASSERT_EQ(waiting.size(), 1u) << "pass " << pass;
        EXPECT_EQ(waiting[0].runId, "run-b");
        // The space after the colon is gone: a report that is JSON comes back in compact form, not
        // byte for byte.
        EXPECT_EQ(waiting[0].report, "{\"run_id\":\"run-b\"}");
        EXPECT_EQ(waiting[0].queuedMs, 2);
    }
    EXPECT_EQ(slurp(queue.path() + ".bad"), "not a line of the queue\n");
    // Queued while run-b still waits. Delivering run-b must then free the front of the file
    // without losing run-d behind it.
    ASSERT_TRUE(queue.queue("run-d", "{}", 6, error));
    ASSERT_TRUE(queue.delivered("run-b", 1, 7, error));
    std::vector<UploadQueue::Waiting> waiting;
    ASSERT_TRUE(queue.waiting(waiting, error));
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].runId, "run-d");
    ASSERT_TRUE(queue.delivered("run-d", 1, 8, error));
    ASSERT_TRUE(queue.waiting(waiting, error));
    EXPECT_TRUE(waiting.empty());
    EXPECT_EQ(slurp(queue.path()), "");
    EXPECT_EQ(slurp(queue.path() + ".bad"), "not a line of the queue\n") << "kept aside once";
}

// A try of a run the file never queued (one held in memory, its station
// gone) holds no report to wait for: the front is cut past it, so the file
// does not grow for good behind it.
TEST(Uploads, ATryOfARunNeverQueuedDoesNotHoldTheFrontForGood) {
    testkit::TempDir dir("kolvane-queue-held");
    const UploadQueue queue(dir.path() + "/q.uploads.jsonl");
    std::string error;
    ASSERT_TRUE(queue.delivering("run-held", 1, 1, error)) << error;
    ASSERT_TRUE(queue.queue("run-a", "{}", 2, error));
    ASSERT_TRUE(queue.delivering("run-a", 1, 3, error));
    ASSERT_TRUE(queue.delivered("run-a", 1, 4, error));
    std::vector<UploadQueue::Waiting> waiting;
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(queue.waiting(waiting, error)) << error;
    EXPECT_TRUE(waiting.empty());
    EXPECT_EQ(slurp(queue.path()), "");
}

// Far shorter than the hook limits used below. The three values add up to 350 ms, less than the
// 500 ms the tests wait for a delivery too many.
constexpr UploadTiming kQuick{50, 200, 100};

TEST(Uploads, AnUploadFailingTwiceIsDeliveredOnceOnItsThirdTry) {
    testkit::TempDir dir("kolvane-upload");
    const std::string queue = dir.path() + "/spool/q.uploads.jsonl";
    PhoneReport r;
    r.id = "0123456789abcdef0123456789abcdef";
    r.serial = "SN-1";
    r.startedMs = 1798044001250;
    r.outcome = RunOutcome::Passed;
    const std::string report = jsonReport({r});
    {
        Uploader uploader(uploadScript(dir.path(), 3), queue, 5000, kQuick);
        uploader.submit(r.id, nlohmann::json::parse(report)[0].dump());
        ASSERT_TRUE(waitFor([&] { return !linesOf(dir.path() + "/delivered.txt").empty(); }));
        std::this_thread::sleep_for(500ms);  // retries would have come by now
        EXPECT_TRUE(uploader.settle(0).empty());
    }
    EXPECT_EQ(linesOf(dir.path() + "/delivered.txt"), std::vector<std::string>{r.id});
    for (int t = 1; t <= 3; ++t) {
        const nlohmann::json sent = nlohmann::json::parse(
            slurp(dir.path() + "/" + r.id + "." + std::to_string(t) + ".json"));
        EXPECT_EQ(sent["run_id"], r.id) << "try " << t;
        EXPECT_EQ(sent["started"], "2026-12-23T16:40:01.250Z");
    }
    EXPECT_EQ(slurp(queue), "") << "a queue all delivered is cut away";
    std::vector<UploadQueue::Waiting> waiting;
    std::string error;
    ASSERT_TRUE(UploadQueue(queue).waiting(waiting, error)) << error;
    EXPECT_TRUE(waiting.empty());
}

// A station that stops, or dies, while its upload runs or waits: the next
// station on the queue delivers it, once; two stations on one queue deliver
// each run once between them.
TEST(Uploads, WhatAStationLeftQueuedIsDeliveredOnceByTheNext) {
    testkit::TempDir dir("kolvane-upload-next");
    const std::string queue = dir.path() + "/spool/q.uploads.jsonl";
    const std::string started = dir.path() + "/started";
    // Declared outside the block, because what is timed is the uploader's destructor at the
    // block's end.
    Clock::time_point stopping;
    {
        // The hook sleeps 30 s under a limit of 60 s, so within this test only the stop can end
        // it.
        Uploader hung("touch " + started + "; sleep 30", queue, 60000, kQuick);
        hung.submit("run-a", "{\"run_id\": \"run-a\"}");
        // The stop must find the hook running, not merely queued, so the test waits for the file
        // it touches first.
        ASSERT_TRUE(waitFor([&] { return access(started.c_str(), F_OK) == 0; }));
        stopping = Clock::now();
        // Stopped while its hook runs: the hook is killed, the run stays queued.
    }
    EXPECT_LT(Clock::now() - stopping, 1s) << "a stop waits for no hook";
    {
        Uploader failing("exit 1", queue, 5000, kQuick);
        failing.submit("run-b", "{\"run_id\": \"run-b\"}");
        // The result counts run-a too: an uploader takes over what an earlier one left in the
        // queue. The command always fails, so both are still there when settle gives up.
        const auto left = failing.settle(5000);
        EXPECT_EQ(left.size(), 2u);
    }
    std::vector<UploadQueue::Waiting> waiting;
    std::string error;
    ASSERT_TRUE(UploadQueue(queue).waiting(waiting, error)) << error;
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0].runId, "run-a");
    EXPECT_EQ(waiting[0].report, "{\"run_id\":\"run-a\"}");
    {
        // Two stations on the queue at once, each with runs of its own.
        Uploader one(uploadScript(dir.path(), 1) + "; sleep 0.05", queue, 5000, kQuick);
        Uploader two(uploadScript(dir.path(), 1) + "; sleep 0.05", queue, 5000, kQuick);
        for (int i = 0; i < 5; ++i) {
            one.submit("one-" + std::to_string(i), "{}");
            two.submit("two-" + std::to_string(i), "{}");
        }
        // 12 is the 2 runs left over plus 5 from each uploader. The sleep after it gives any
        // duplicate time to appear.
        EXPECT_TRUE(waitFor([&] { return linesOf(dir.path() + "/delivered.txt").size() >= 12; }));
        std::this_thread::sleep_for(500ms);
    }
    std::vector<std::string> delivered = linesOf(dir.path() + "/delivered.txt");
    // Which uploader delivers what, and when, is not fixed, so both lists are sorted. A duplicate
    // still shows, as it makes the list longer.
    std::sort(delivered.begin(), delivered.end());
    std::vector<std::string> expected = {"run-a", "run-b"};
    for (int i = 0; i < 5; ++i) {
        expected.push_back("one-" + std::to_string(i));
        expected.push_back("two-" + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(delivered, expected) << "each run once";
}

// kolvane-station run as a process, on one phone, with hooks.
class StationHooks : public ::testing::Test {
  protected:
    // pid is above 0 only while a child has not been reaped. Whoever reaps it sets pid to 0, so
    // this never signals a number the system may have given to another process.
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // May be called again once the former child is reaped: the second station then finds the same
    // store, spool and output directory, while out.txt and err.txt start anew.
    void spawn(const std::vector<std::string>& extra, const std::string& serial) {
        std::ofstream(dir.path() + "/run.seq") << "GetMaxVolume expect value==15\n";
        std::vector<std::string> args = {KOLVANE_STATION,
                                         "--db",
                                         dir.path() + "/results.db",
                                         "--out",
                                         dir.path() + "/out",
                                         "--addr",
                                         "127.0.0.1:" + std::to_string(phone.port()),
                                         "--serial",
                                         serial,
                                         "run",
                                         dir.path() + "/run.seq"};
        args.insert(args.end(), extra.begin(), extra.end());
        // argv points into the strings of args, and envp into those of env, so neither vector may
        // change from here until posix_spawn has returned. Both lists end in a null pointer, as
        // exec requires.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        // Station settings of the machine running the tests are dropped, and the two the test
        // needs are added after.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("KOLVANE_STATION_", 0) != 0) env.emplace_back(*e);
        env.push_back("KOLVANE_STATION_SPOOL=" + dir.path() + "/spool");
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
    // Its exit code, once it exited by itself within limit; -1 else.
    int exitWithin(Clock::duration limit) {
        int status = 0;
        // With WNOHANG waitpid gives 0 while the child runs. If time runs out pid is kept, so
        // TearDown still kills the child.
        if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
        pid = 0;
        // A child ended by a signal also gives -1, the same as one that did not end in time.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out() { return slurp(dir.path() + "/out.txt"); }
    std::string err() { return slurp(dir.path() + "/err.txt"); }

    testkit::TempDir dir{"kolvane-station-hooks"};
    FakePhone phone{volume15()};
    pid_t pid = 0;
};

TEST_F(StationHooks, ARefusedUnitIsToldOnTheTerminalAndNothingIsSent) {
    spawn({"--check-unit", "echo 'SN-HOLD is on hold'; exit 1"}, "SN-HOLD");
    EXPECT_EQ(exitWithin(20s), 1) << err();
    EXPECT_TRUE(contains(out(), "refused: refused by --check-unit: SN-HOLD is on hold")) << out();
    EXPECT_EQ(phone.connections(), 0);
    std::unique_ptr<Store> store = openStore(dir.path() + "/results.db");
    RunFilter filter;
    filter.serial = "SN-HOLD";
    const std::vector<RunRecord> runs = store->runs(filter);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].outcome, RunOutcome::Refused);
}

// A station that ends while its hook runs (stopped, or killed outright)
// takes with it what the hook started in a session of its own.
TEST_F(StationHooks, WhatAHookStartedInItsOwnSessionEndsWithTheStation) {
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string pids = dir.path() + "/pids";
        std::remove(pids.c_str());
        spawn(
            {"--check-unit", "setsid sleep 30 > /dev/null 2>&1 & echo $! > " + pids + "; sleep 30",
             "--hook-timeout", "2m"},
            "SN-1");
        ASSERT_TRUE(waitFor([&] { return !linesOf(pids).empty(); })) << err();
        const pid_t left = static_cast<pid_t>(std::stol(linesOf(pids)[0]));
        kill(pid, sig);
        waitpid(pid, nullptr, 0);
        pid = 0;
        EXPECT_TRUE(waitFor([&] { return !alive(left); }, 5s)) << "pid " << left << " lives";
    }
    EXPECT_EQ(phone.connections(), 0);
}

// A --check-unit the shell cannot start is the station's fault: exit 3, the
// unit neither refused nor run, nothing stored of it.
TEST_F(StationHooks, ACheckThatCannotStartIsAStationFaultNotARefusal) {
    spawn({"--check-unit", "no-such-line-tool --serial x"}, "SN-1");
    EXPECT_EQ(exitWithin(20s), 3) << out() << err();
    EXPECT_TRUE(
        contains(out() + err(), "station fault: the station cannot run its --check-unit (exit 127"))
        << out() << err();
    EXPECT_EQ(phone.connections(), 0);
    EXPECT_TRUE(openStore(dir.path() + "/results.db")->runs({}).empty());
}

// A hook's byte that is not text is shown escaped once, and kept as it was.
TEST_F(StationHooks, AHooksOddByteIsEscapedOnce) {
    spawn({"--check-unit", "printf 'bad \\371 unit\\n'; exit 1"}, "SN-F9");
    EXPECT_EQ(exitWithin(20s), 1) << err();
    EXPECT_TRUE(contains(out(), "refused by --check-unit: bad \\xF9 unit")) << out();
    EXPECT_FALSE(contains(out(), "\\\\xF9")) << out();
}

// A hook's program where others may change it is refused before any phone
// is touched; one on PATH (a builtin's or a system tool's) is checked there.
TEST_F(StationHooks, AHookProgramOthersCouldChangeIsAUsageError) {
    const std::string open = dir.mkdirs("open");
    chmod(open.c_str(), 0777);
    const std::string script = open + "/check";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    chmod(script.c_str(), 0755);
    spawn({"--check-unit", script + " --line 4"}, "SN-1");
    EXPECT_EQ(exitWithin(20s), 2);
    EXPECT_TRUE(contains(err(), "--check-unit's program " + script + ": " + open +
                                    " is mode 0777: anyone may write it"))
        << err();
    EXPECT_EQ(phone.connections(), 0);
    spawn({"--upload", "cat > /dev/null"}, "SN-1");
    EXPECT_EQ(exitWithin(20s), 0) << err();
}

// Killed while its upload runs: started again, the station delivers that
// run's report and its own, each once.
TEST_F(StationHooks, AStationKilledWithAnUploadQueuedDeliversItOnceWhenStartedAgain) {
    const std::string started = dir.path() + "/started";
    spawn({"--upload", "touch " + started + "; exec sleep 60", "--hook-timeout", "2m"}, "SN-1");
    ASSERT_TRUE(waitFor([&] { return access(started.c_str(), F_OK) == 0; })) << err();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
    spawn({"--upload", uploadScript(dir.path(), 1)}, "SN-2");
    EXPECT_EQ(exitWithin(20s), 0) << err();
    std::vector<std::string> delivered = linesOf(dir.path() + "/delivered.txt");
    ASSERT_EQ(delivered.size(), 2u) << err();
    EXPECT_NE(delivered[0], delivered[1]);
    // The killed run's first try was recorded: the next station sends it as its second.
    EXPECT_TRUE(contains(err(), "may have been delivered")) << err();
    std::vector<std::string> serials;
    for (const std::string& run : delivered) {
        const std::string tryOne = dir.path() + "/" + run + ".1.json";
        const std::string tryTwo = dir.path() + "/" + run + ".2.json";
        const nlohmann::json sent =
            nlohmann::json::parse(slurp(access(tryTwo.c_str(), F_OK) == 0 ? tryTwo : tryOne));
        serials.push_back(sent["serial"]);
        EXPECT_EQ(sent["outcome"], "passed");
        EXPECT_EQ(sent["steps"][0]["fields"]["value"], 15);
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"SN-1", "SN-2"}));
}

// SIGKILLed while its upload, a child of the hook's shell, is about to
// deliver: the upload dies with the station; the next station sends the run
// again under its id with the try count going on across stations, and once
// it is receipted no station sends it again.
TEST_F(StationHooks, AnUploadCutByAKilledStationIsDeliveredOnceWithItsTryCountGoingOn) {
    const std::string started = dir.path() + "/started";
    const std::string pids = dir.path() + "/pids";
    const std::string late = "touch " + started + "; sh -c 'echo $$ >> " + pids +
                             "; sleep 30; echo $KOLVANE_RUN_ID.$KOLVANE_UPLOAD_TRY >> " +
                             dir.path() + "/delivered.txt'";
    // The queue's lines, of every queue in the spool.
    const auto queued = [&] {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/spool", ec))
            if (e.path().string().find(".uploads.jsonl") != std::string::npos &&
                e.path().extension() == ".jsonl")
                all += slurp(e.path().string());
        return all;
    };
    for (int killed = 0; killed < 2; ++killed) {
        const std::string serial = "SN-" + std::to_string(killed);
        std::remove(started.c_str());
        spawn({"--upload", late, "--hook-timeout", "2m"}, serial);
        // Killed once its own run is queued and an upload is under way.
        ASSERT_TRUE(waitFor([&] {
            return access(started.c_str(), F_OK) == 0 &&
                   contains(queued(), "\"serial\":\"" + serial + "\"");
        })) << err();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = 0;
        for (const std::string& p : linesOf(pids)) {
            const pid_t upload = static_cast<pid_t>(std::stol(p));
            EXPECT_TRUE(waitFor([&] { return !alive(upload); }, 5s))
                << "upload " << upload << " outlived its station";
        }
    }
    EXPECT_TRUE(linesOf(dir.path() + "/delivered.txt").empty());
    const std::string upload =
        "cat > " + dir.path() +
        "/$KOLVANE_RUN_ID.json; echo $KOLVANE_RUN_ID.$KOLVANE_UPLOAD_TRY >> " + dir.path() +
        "/delivered.txt";
    spawn({"--upload", upload}, "SN-2");
    EXPECT_EQ(exitWithin(20s), 0) << err();
    std::vector<std::string> delivered = linesOf(dir.path() + "/delivered.txt");
    ASSERT_EQ(delivered.size(), 3u) << err();
    std::map<std::string, int> triesBySerial;
    for (const std::string& line : delivered) {
        const std::string run = line.substr(0, line.find('.'));
        const nlohmann::json sent = nlohmann::json::parse(slurp(dir.path() + "/" + run + ".json"));
        EXPECT_EQ(triesBySerial.count(sent["serial"]), 0u) << "delivered twice: " << line;
        triesBySerial[sent["serial"]] = std::stoi(line.substr(line.find('.') + 1));
    }
    ASSERT_EQ(triesBySerial.size(), 3u);
    // SN-0's upload was cut in its own station at least, and in SN-1's when
    // that one reached it first: the count went on across stations.
    EXPECT_GE(triesBySerial["SN-0"], 2);
    EXPECT_EQ(triesBySerial["SN-2"], 1);
    EXPECT_TRUE(contains(err(), "may have been delivered")) << err();
    spawn({"--upload", upload}, "SN-3");
    EXPECT_EQ(exitWithin(20s), 0) << err();
    EXPECT_EQ(linesOf(dir.path() + "/delivered.txt").size(), 4u) << "only SN-3's run is new";
}

}  // namespace
}  // namespace station
