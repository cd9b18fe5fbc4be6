// kolvane-station as a process against kolvane-phone processes: decoded
// answers, transfers, sequences and their reports, exit codes.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "protocol/wire.h"
#include "station/plan/sequence.h"
#include "station/store/store.h"
#include "testkit/fake_phone.h"
#include "testkit/fault_proxy.h"
#include "testkit/postgres_server.h"
#include "tests/phone/station_fixture.h"

namespace phonetest {
namespace {

// One row of the table below: the arguments of one station process and the text its output has to
// hold.
struct Answer {
    std::vector<std::string> args;
    std::string expected;  // a line of its output
};

// A result code other than 0 is still an answer: SetVolume 16 prints result=1 and the process
// exits 0. Exit codes tell whether the phone answered, so these rows check the decoded text
// separately.
TEST_F(Station, DecodesTheAnswers) {
    const Answer answers[] = {
        {{"GetMaxVolume"}, "value=15"},
        {{"SetVolume", "7"}, "result=0"},
        {{"SetVolume", "--volume", "16"}, "result=1"},
        {{"TurnOnSensor", "--switch", "1", "--sensor", "3"}, "result=0"},
        {{"GetSensorType"}, "type=KV-PROX-01"},
        {{"GetGSensorOrientationData"}, "compass=1"},
        {{"GetBatteryTemp"}, "result=1"},
        {{"GetNFCState"}, "state=NFC OFF"},
        {{"GetCameraSupportPixel"}, "pixel=8"},
        {{"--json", "GetMaxVolume"}, "{\"exit\":0,\"fields\":{\"value\":15}}"},
        {{"GetMaxVolume", "--json"}, "{\"exit\":0,\"fields\":{\"value\":15}}"},
        {{"SetVolume", "010"}, "result=0"},  // ten, not octal eight
        {{"SetVolume", "0x10"}, "result=1"},
    };
    // The rows run in order against the same phone, each in a station process of its own, so the
    // volume one row sets is still there for the next.
    for (const Answer& a : answers) {
        const StationRun r = station(a.args);
        EXPECT_EQ(r.exit, 0) << a.args[0] << ": " << r.err;
        // The added newline pins the end of the line: value=15 does not match value=150. The start
        // is not pinned, so the text may also be the tail of a longer line.
        EXPECT_NE(r.out.find(a.expected + "\n"), std::string::npos)
            << a.args[0] << " gave " << r.out;
    }
}

// The phone saying no to a single command fails it, as it fails a step: exit 1,
// the answer shown and the refusal told.
TEST_F(Station, ARefusedCommandExitsOne) {
    // Answers every request with a diag error reply that echoes it.
    testkit::FakePhone refusing([](const Bytes& req) {
        // The reply is one byte longer than the request: the error code first, then the whole
        // request, which shows what was refused.
        Bytes no{protocol::kErrorBadCommand};
        no.insert(no.end(), req.begin(), req.end());
        return std::vector<Bytes>{no};
    });
    const std::string refuser = "127.0.0.1:" + std::to_string(refusing.port());
    struct Refusal {
        std::vector<std::string> args;
        std::string out;  // a line of its output
        std::string err;
    };
    // The first two rows go to the fixture's phone, which finds the fault in the raw bytes itself.
    // The others go to the fake, which refuses even well-formed requests such as SetVolume 7.
    const Refusal refusals[] = {
        {{"raw", "4B", "C9", "83", "FF"}, "error=bad command (0x13)", "bad command (0x13)"},
        {{"raw", "4B", "C9", "80", "FF"}, "error=bad length (0x15)", "bad length (0x15)"},
        {{"--addr", refuser, "SetVolume", "7"}, "", "the phone answered bad command (0x13)"},
        {{"--addr", refuser, "raw", "4B", "C9", "CB", "FF", "07"},
         "error=bad command (0x13)",
         "the phone answered bad command (0x13)"},
        {{"--addr", refuser, "--json", "GetMaxVolume"}, "\"exit\":1", "bad command (0x13)"},
    };
    for (const Refusal& r : refusals) {
        // The second argument of station() says whether the fixture phone's address is added. A
        // row that brings its own --addr has to turn that off, or the command would go to both
        // phones.
        const bool own = r.args[0] == "--addr";
        const StationRun run = station(r.args, !own);
        EXPECT_EQ(run.exit, 1) << r.err << ": " << run.err;
        EXPECT_NE(run.out.find(r.out), std::string::npos) << r.err << " gave " << run.out;
        // The refusal is looked for on both streams: the decoded answer on stdout, and the message
        // with the program's name in front on stderr.
        EXPECT_NE(run.err.find("kolvane-station: "), std::string::npos) << r.err;
        EXPECT_NE(run.err.find(r.err), std::string::npos) << run.err;
    }
}

// Mistakes on the command line are told so the user can put them right, and
// nothing is made or sent.
TEST_F(Station, UsageErrorsSayWhatToDo) {
    // The sequence is a good one, so the rows that use it can fail only for the mistake they are
    // about: the folder of --db or the value of --prompt-timeout.
    const std::string seq = write("seq", "GetMaxVolume\n");
    // Two levels are missing, not one, so that making parent folders on the way would be noticed
    // as well.
    const std::string missing = dir + "/no/such";
    struct Mistake {
        std::vector<std::string> args;
        std::string said;
        std::string notSaid;
    };
    // The suggestions cover a wrong capital, a missing letter and two swapped letters. Frobnicate
    // is close to no command, so a suggestion there would be noise and its row forbids one.
    const Mistake mistakes[] = {
        {{"Setvolume", "7"}, "unknown command Setvolume: did you mean SetVolume?\n", ""},
        {{"getmaxvolum"}, "did you mean GetMaxVolume?", ""},
        {{"--json", "hisotry"}, "did you mean history?", ""},
        {{"Frobnicate"}, "unknown command Frobnicate\n", "did you mean"},
        {{"SetVolume", "--help-me"}, "", "unknown command"},
        // Another mistake before the word is told as it is.
        {{"--timeout", "0", "bogus"}, "--timeout", "unknown command"},
        {{"--db", missing + "/results.db", "run", seq},
         "the folder " + missing + " does not exist",
         ""},
        {{"--db", missing + "/results.db", "history"}, "the folder " + missing, ""},
        {{"--db", missing + "/results.db", "flush"}, "the folder " + missing, ""},
        {{"--db", missing + "/results.db", "serve", "--sequence", seq},
         "the folder " + missing,
         ""},
        {{"serve", "--sequence", seq, "--prompt-timeout", "5"}, "'5' has no unit", ""},
        {{"serve", "--sequence", seq, "--prompt-timeout", "0s"}, "'0s' is out of range", ""},
    };
    for (const Mistake& m : mistakes) {
        const StationRun r = station(m.args);
        EXPECT_EQ(r.exit, 2) << m.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("kolvane-station: "), std::string::npos) << m.args[0];
        EXPECT_NE(r.err.find(m.said), std::string::npos) << r.err;
        // A row without a forbidden text has to skip this check: find() reports an empty text at
        // position 0 of any string, so the comparison with npos would fail.
        if (!m.notSaid.empty()) {
            EXPECT_EQ(r.err.find(m.notSaid), std::string::npos) << r.err;
        }
    }
    // Looks at the outermost missing folder, since it would exist if any part of the path had been
    // made.
    EXPECT_FALSE(std::filesystem::exists(dir + "/no")) << "the named folder was made";
}

TEST_F(Station, RefusesBadArgumentsWithoutSending) {
    // The rows mix kinds of mistake: values out of range or not plain numbers, missing arguments,
    // unknown names and options, and local paths that are no regular file to push. All must be
    // found before a connection is opened.
    const std::vector<std::vector<std::string>> bad = {
        {"SetVolume", "300"},
        {"SetVolume"},
        {"NoSuchCommand"},
        {"TurnOnSensor", "--bogus", "1"},
        {"LCDBackLightLevel", "70000"},
        {"ConnectWifiAP", std::string(1001, 'x')},
        {"raw", "zz"},
        {"--timeout", "x", "GetMaxVolume"},
        {"--timeout", "0", "GetMaxVolume"},
        {"SetVolume", ""},
        {"SetVolume", "+7"},
        {"--addr", "127.0.0.1:+1", "GetMaxVolume"},
        {"push", "/dev/zero", "z"},
        {"push", "/", "z"},
        {"push", "/no/such/file", "z"},
        {"SetVolume", "--help-me"},
    };
    // A phone that answers everything and counts what reaches it.
    testkit::FakePhone listener(
        [](const Bytes& req) { return std::vector<Bytes>{testkit::FakePhone::answer(req, 37)}; });
    // Each row is copied, not referenced, because the listener's address is put in front of it.
    for (std::vector<std::string> args : bad) {
        // Taken before the insert, after which args[0] would be --addr in every row and the
        // failure messages would not tell the rows apart.
        const std::string what = args[0];
        args.insert(args.begin(), {"--addr", "127.0.0.1:" + std::to_string(listener.port())});
        const StationRun r = station(args, false);
        EXPECT_EQ(r.exit, 2) << what;
        EXPECT_NE(r.err.find("kolvane-station: "), std::string::npos) << what;
        // Connections are counted as well as requests, so a station that connects, finds the
        // mistake and hangs up without sending also fails.
        EXPECT_EQ(listener.connections(), 0) << what << ": the station reached the phone";
        EXPECT_EQ(listener.requests(), 0u) << what;
    }
    // The listener is one the station does reach.
    EXPECT_EQ(
        station({"--addr", "127.0.0.1:" + std::to_string(listener.port()), "GetMaxVolume"}, false)
            .exit,
        0);
    // This makes the zeros above mean something: the same listener counts one request for a good
    // command. The count runs over the whole test, so 1 also says that no earlier row got through.
    EXPECT_EQ(listener.requests(), 1u);
}

TEST_F(Station, PushVerifyPullsTheFileBack) {
    const std::string local = write("up.bin", std::string(5000, 'k'));
    const StationRun r = station({"push", "--verify", local, "v.bin"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("verified=1"), std::string::npos) << r.out;
    // The sandbox is read directly too, so the test does not rest on the station's own word that
    // the file was verified.
    EXPECT_EQ(slurp(dir + "/sandbox/v.bin"), std::string(5000, 'k'));
}

TEST_F(Station, FilesGoBothWaysWhole) {
    // An empty file, a single byte, one below, at and above 2000, and 1048576 bytes: a transfer
    // that drops an empty file or miscounts by one at that edge shows here.
    for (std::size_t size : {0u, 1u, 1999u, 2000u, 2001u, 1u << 20}) {
        std::string content(size, '\0');
        // Neighbouring bytes differ and the start depends on the size, so lost, shifted or stale
        // data shows. For size 2000 the bytes begin 2000 mod 256 = 208, then 239, then 270 mod 256
        // = 14.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + size);
        const std::string local = write("up.bin", content);
        const std::string name = "f" + std::to_string(size);
        StationRun r = station({"push", local, name});
        ASSERT_EQ(r.exit, 0) << size << ": " << r.err;
        EXPECT_EQ(slurp(dir + "/sandbox/" + name), content) << size;
        // Every size is pulled to the same down.bin, so from the second round on the pull also has
        // to replace a file that is already there.
        r = station({"pull", name, dir + "/down.bin"});
        ASSERT_EQ(r.exit, 0) << size << ": " << r.err;
        EXPECT_EQ(slurp(dir + "/down.bin"), content) << size;
        EXPECT_NE(r.out.find("bytes=" + std::to_string(size)), std::string::npos);
    }
    // A pull the phone refuses must leave nothing at the target path, neither an empty file nor a
    // partial one.
    const StationRun missing = station({"pull", "no-such-file", dir + "/gone.bin"});
    EXPECT_EQ(missing.exit, 1);
    EXPECT_NE(missing.err.find("(status 3: open failed)"), std::string::npos) << missing.err;
    struct stat st;
    EXPECT_NE(stat((dir + "/gone.bin").c_str(), &st), 0);
    // Runs after the good transfers and the failed one, so it covers both ways out. The iterator
    // does not go into subfolders; the pulled files were written directly in dir.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    }
}

// A sequence or address file that cannot run is refused whole: exit 2 and
// nothing sent (the proxy in front of the phone sees no answer).
TEST_F(Station, BadSequencesSendNothing) {
    const std::string folder = dir + "/a-folder";
    mkdir(folder.c_str(), 0755);
    struct Case {
        const char* what;
        std::string content;  // the sequence
        std::vector<std::string> extra;
    };
    // Several cases start with a good GetMaxVolume. A station that ran lines while reading them
    // would get an answer to that one before it met the bad line, and the proxy's count would show
    // it.
    const Case cases[] = {
        {"a bad argument on line 3", "GetMaxVolume\nSetVolume 1\nSetVolume 300\n", {}},
        {"the same, continuing on failures",
         "GetMaxVolume\nSetVolume 300\n",
         {"--continue-on-fail"}},
        {"an unknown command last", "GetMaxVolume\nNoSuch\n", {}},
        {"an empty sequence", "# nothing\n\n", {}},
        {"a text compared with >=", "GetSensorType expect type>=a\n", {}},
        {"an unknown operator", "GetMaxVolume expect value=>1\n", {}},
        {"a field the command does not answer", "SetVolume 1 expect value==1\n", {}},
        {"a pull to one absolute path on two phones",
         "pull a /tmp/kolvane-x.bin\n",
         {"--addr", "127.0.0.1:1"}},
    };
    for (const Case& c : cases) {
        // A new proxy for each case starts its count at 0, so an answer is charged to the case
        // that caused it.
        testkit::FaultProxy proxy(port, testkit::Fault::None, -1);
        const std::string seq = write("bad.seq", c.content);
        std::vector<std::string> args = {"--addr", "127.0.0.1:" + std::to_string(proxy.port())};
        // The extra options go before the word run. In the last case they name a second phone,
        // which is what turns one absolute pull path into a conflict.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"run", seq});
        const StationRun r = station(args, false);
        EXPECT_EQ(r.exit, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(seq), std::string::npos) << c.what << ": names the file: " << r.err;
        EXPECT_EQ(proxy.answers(), 0) << c.what;
    }
    const std::string comments = write("phones", "# none yet\n\n");
    const std::string seq = write("good.seq", "GetMaxVolume\n");
    // In both rows args[1] is the path at fault: an address file with nothing but comments, and a
    // folder given as the sequence. No fixture address is added, as it would give the first row a
    // phone to run on.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--addr-file", comments, "run", seq},
          std::vector<std::string>{"run", folder}}) {
        const StationRun r = station(args, false);
        EXPECT_EQ(r.exit, 2) << args[1] << ": " << r.err;
    }
}

// Both steps are the same command, so the command code cannot tell a late copy from the real
// answer. SetVolume 7 answers result=0 and SetVolume 99 result=1; if the copy of the first were
// taken for the second, the expectation would pass and the exit code would be 0.
TEST_F(Station, ADuplicatedAnswerIsNotTakenForTheNext) {
    testkit::FaultProxy proxy(port, testkit::Fault::Duplicate, 0);
    const std::string seq = write("seq", "SetVolume 7\nSetVolume 99 expect result==0\n");
    const StationRun r =
        station({"--addr", "127.0.0.1:" + std::to_string(proxy.port()), "run", seq}, false);
    // Without this the test could pass with no answer duplicated, since a plain run also ends in
    // result=1.
    EXPECT_TRUE(proxy.fired());
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("expected result==0, got result=1"), std::string::npos) << r.out;
}

TEST_F(Station, FailingExpectationGivesExitOneAndAJUnitFailure) {
    const std::string seq = write("seq",
                                  "GetMaxVolume expect value>=1\n"
                                  "GetMaxVolume expect value>100\n"
                                  "SetVolume 3 expect result==0\n");
    const std::string junit = dir + "/report.xml";
    StationRun r = station({"--junit", junit, "run", seq});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.out.find("FAIL GetMaxVolume expect value>100"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 passed, 1 failed"), std::string::npos) << r.out;  // stopped there
    const std::string xml = slurp(junit);
    EXPECT_NE(xml.find("<testsuite name=\"kolvane 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure message=\"expected value>100, got value=15\""), std::string::npos)
        << xml;

    r = station({"--continue-on-fail", "--json", "run", seq});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.out.find("\"passed\": 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"failed\": 1"), std::string::npos) << r.out;
    // The run names the plan it ran by the plan's hash.
    station::Sequence plan;
    ASSERT_TRUE(station::loadSequence(seq, plan));
    const nlohmann::json report = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(report.is_array()) << r.out;
    EXPECT_EQ(report[0]["plan_hash"], plan.planHash);
    EXPECT_NE(xml.find("<property name=\"plan_hash\" value=\"" + plan.planHash + "\""),
              std::string::npos)
        << xml;
}

TEST_F(Station, DeadPhoneGivesExitThree) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The process has been waited for, so its number no longer belongs to this test and must not
    // be signalled again.
    pid = 0;
    StationRun r = station({"--timeout", "300", "--retries", "1", "GetMaxVolume"});
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
    const std::string seq = write("seq", "GetMaxVolume\nSetVolume 1\n");
    r = station({"--timeout", "300", "run", seq});
    EXPECT_EQ(r.exit, 3);
    // A phone that cannot be reached makes the step ERROR, not FAIL, and the run exits 3, not 1:
    // the step was never judged.
    EXPECT_NE(r.out.find("ERROR GetMaxVolume"), std::string::npos) << r.out;
}

// The factory sequence as written, on eight phones at once: every step passes
// on every phone, and each phone's pulled file is its own.
TEST_F(Station, FactorySequenceOnEightPhones) {
    std::vector<std::unique_ptr<PhoneProcess>> others;
    std::string phones = "127.0.0.1:" + std::to_string(port) + "\n";
    for (int i = 0; i < 7; ++i) {
        others.push_back(std::make_unique<PhoneProcess>());
        others.back()->start();
        ASSERT_NE(others.back()->port, 0);
        phones += "127.0.0.1:" + std::to_string(others.back()->port) + "\n";
    }
    std::string payload(300000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 999);
    write("payload.bin", payload);
    std::filesystem::copy_file(KOLVANE_FACTORY_SEQ, dir + "/factory.seq");
    const StationRun r = station({"--addr-file", write("phones", phones), "--junit",
                                  dir + "/report.xml", "run", dir + "/factory.seq"},
                                 false);
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    std::vector<std::string> sandboxes = {dir + "/sandbox"};
    std::vector<int> ports = {port};
    for (const auto& p : others) {
        sandboxes.push_back(p->dir + "/sandbox");
        ports.push_back(p->port);
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string who = "127.0.0.1:" + std::to_string(ports[i]);
        const std::string folder =
            runFolderIn(dir + "/out", "127.0.0.1_" + std::to_string(ports[i]));
        EXPECT_NE(r.out.find(who + ": 89 passed, 0 failed  (files in " + folder + ", run "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(
            r.out.find(who + "  PASS StartMMIService expect result==0  result=0 (limits ==0)\n"),
            std::string::npos);
        EXPECT_EQ(slurp(folder + "/payload.back"), payload) << who;
        EXPECT_EQ(slurp(sandboxes[i] + "/payload.bin"), payload) << who;
        EXPECT_NE(slurp(folder + "/log.txt").find("PASS compare payload.bin payload.back"),
                  std::string::npos);
        EXPECT_NE(slurp(folder + "/report.txt").find(who + ": 89 passed"), std::string::npos);
    }
    // Every step of every phone's run is in the results store, or, when a loaded
    // machine's store was slower than the run's end waits, in the journal until
    // flush stores it.
    if (r.err.find("results kept in ") != std::string::npos) {
        ASSERT_EQ(station({"flush"}, false).exit, 0);
    }
    auto store = station::openStore(dir + "/results.db");
    const auto runs = store->runs({});
    ASSERT_EQ(runs.size(), 8u);
    for (const station::RunRecord& run : runs) {
        EXPECT_EQ(run.outcome, station::RunOutcome::Passed) << run.phone;
        EXPECT_EQ(run.sequence, "factory.seq");
        EXPECT_EQ(store->steps(run.id).size(), 89u) << run.phone;
    }
}

// The station ended mid-run: the steps that ended are stored. Killed, the run
// stays incomplete; interrupted (Ctrl-C), it ends as stopped.
TEST_F(Station, AnEndedRunKeepsItsStepsAndSaysHowItEnded) {
    struct Case {
        int signal;
        int exit;  // -1: no exit of its own
        const char* outcome;
        bool ended;
    };
    for (const Case& c :
         {Case{SIGKILL, -1, "incomplete", false}, Case{SIGINT, 3, "stopped", true}}) {
        SCOPED_TRACE(c.outcome);
        // A store for each case, so that exactly one run is expected in it and the poll below
        // cannot count steps of the case before.
        const std::string db = dir + "/" + c.outcome + ".db";
        // The sixth answer takes long; the station waits for it, and is ended meanwhile.
        testkit::FaultProxy proxy(port, testkit::Fault::Delay, 5, 20000);
        std::string seq;
        for (int i = 0; i < 10; ++i) seq += "GetMaxVolume expect value==15\n";
        const std::string path = write("seq", seq);
        // The timeout of 30000 is longer than the delay of 20000, so the station is still waiting
        // on the sixth step when the signal comes and has not given up by itself.
        const pid_t child =
            spawn({"--db", db, "--addr", "127.0.0.1:" + std::to_string(proxy.port()), "--timeout",
                   "30000", "run", path},
                  "ended", false);
        ASSERT_GT(child, 0);
        std::size_t stored = 0;
        // Polls for up to 200 times 50 ms, about 10 seconds plus the time the store takes, and
        // stops once five steps are stored. This shows that steps are written as they end, not at
        // the end of the run.
        for (int i = 0; i < 200 && stored < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The station may not have made the store yet, or may be busy with it. A StoreError is
            // therefore no failure here; the next round tries again.
            try {
                auto store = station::openStore(db);
                const auto runs = store->runs({});
                stored = runs.empty() ? 0 : store->steps(runs[0].id).size();
            } catch (const station::StoreError&) {
            }
        }
        ASSERT_EQ(stored, 5u);
        kill(child, c.signal);
        const StationRun r = finish(child, "ended");
        EXPECT_EQ(r.exit, c.exit) << r.err;
        auto store = station::openStore(db);
        const auto runs = store->runs({});
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_STREQ(station::toText(runs[0].outcome), c.outcome);
        // A killed process cannot write the end of its run, so the end time stays empty. An
        // interrupted one gets to write it before it exits.
        EXPECT_EQ(runs[0].endedMs.has_value(), c.ended);
        const auto steps = store->steps(runs[0].id);
        // The five finished steps must be there; more are allowed, since an interrupted run may
        // also record the step it was in.
        ASSERT_GE(steps.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(steps[i].step.status, station::StepStatus::Pass);
        // And history shows it as not passed.
        const StationRun h = station({"--db", db, "history", "--failed"}, false);
        // The history command exits 0 although the run it lists did not pass: its exit code is
        // about the query, not about the runs.
        EXPECT_EQ(h.exit, 0) << h.err;
        EXPECT_NE(h.out.find(runs[0].id + "  "), std::string::npos) << h.out;
        EXPECT_NE(h.out.find(c.outcome), std::string::npos) << h.out;
    }
}

TEST_F(Station, HistoryAndReportShowStoredRuns) {
    const std::string seq =
        write("seq", "GetMaxVolume expect value==15\nSetVolume 99 expect result==0\n");
    // An empty store says so, rather than print nothing.
    StationRun r = station({"history"}, false);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no runs yet in " + dir + "/results.db"), std::string::npos) << r.err;
    r = station({"--serial", "SN'1;\"x", "run", seq, "--operator", "op-7"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("results stored in " + dir + "/results.db"), std::string::npos) << r.err;
    r = station({"history", "--serial", "SN'1;\"x", "--json"}, false);
    EXPECT_EQ(r.exit, 0) << r.err;
    const auto runs = nlohmann::json::parse(r.out);
    ASSERT_EQ(runs.size(), 1u) << r.out;
    EXPECT_EQ(runs[0]["outcome"], "failed");
    EXPECT_EQ(runs[0]["serial"], "SN'1;\"x");
    const std::string id = runs[0]["id"];
    r = station({"history"}, false);
    EXPECT_NE(r.out.find("  operator op-7  "), std::string::npos) << r.out;
    r = station({"history", "--serial", "NO-SUCH"}, false);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("no run in " + dir + "/results.db matches"), std::string::npos) << r.err;
    r = station({"report", id, "--junit", dir + "/again.xml"}, false);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("  operator op-7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" serial SN'1;\"x operator op-7  (files in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAIL SetVolume 99 expect result==0  result=1"), std::string::npos)
        << r.out;
    EXPECT_NE(
        slurp(dir + "/again.xml").find("<failure message=\"expected result==0, got result=1\""),
        std::string::npos);
    // Two more units pass: yield's shares as a person writes them (2/3, not
    // 0.66666666666666663).
    const std::string passes = write("passes", "GetMaxVolume expect value==15\n");
    for (const char* serial : {"SN-2", "SN-3"})
        EXPECT_EQ(station({"--serial", serial, "run", passes}).exit, 0);
    r = station({"yield", "--csv"}, false);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find(",3,2,2,0.6666666666666666,0.6666666666666666,"), std::string::npos)
        << r.out;
    EXPECT_EQ(station({"report", "no-such-run"}, false).exit, 2);
    EXPECT_EQ(station({"history", "--since", "yesterday"}, false).exit, 2);
    EXPECT_EQ(station({"history", "--since", "2000-01-01"}, false).exit, 0);
    EXPECT_EQ(station({"--db", dir, "history"}, false).exit, 3);  // a folder is no store
}

// PostgreSQL down: the run completes and its records wait; flush writes them once.
TEST_F(Station, ARunWhilePostgresIsDownIsWrittenOnceWhenItIsBack) {
    testkit::PostgresServer pg;
    ASSERT_TRUE(pg.ready()) << pg.why();
    // The database has to be made while the server is up. It is stopped only then, so the URI
    // names a database that will be there again after the restart.
    const std::string uri = pg.freshDatabase();
    pg.stop();
    const std::string seq = write("seq", "GetMaxVolume\nSetVolume 3\n");
    StationRun r = station({"--db", uri, "run", seq});
    // A store that is down does not change the verdict on the phone: the steps passed, so the run
    // exits 0 and its records go to the spool folder.
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.err.find("cannot reach the results store"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("results kept in " + dir + "/spool/"), std::string::npos) << r.err;
    r = station({"--db", uri, "history"}, false);
    // History has nothing to fall back on when the store cannot be reached, so here the same
    // outage is an error.
    EXPECT_EQ(r.exit, 3);
    // The server's own message runs over lines: each is a line of its own, not \x0A.
    EXPECT_EQ(r.err.find("\\x0"), std::string::npos) << r.err;
    // rfind with position 0 matches only at the start of a line, so every line needs the prefix.
    // The count above 1 shows that the message really had several lines to check.
    std::istringstream lines(r.err);
    int told = 0;
    for (std::string line; std::getline(lines, line); ++told)
        EXPECT_EQ(line.rfind("kolvane-station: ", 0), 0u) << line;
    EXPECT_GT(told, 1) << r.err;
    // A flush that cannot reach the server must keep the waiting records; the next one still has
    // to find all four.
    EXPECT_EQ(station({"--db", uri, "flush"}, false).exit, 3);
    ASSERT_TRUE(pg.start()) << pg.why();
    r = station({"--db", uri, "flush"}, false);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("4 records written"), std::string::npos) << r.out;  // run, 2 steps, end
    // The second flush finds nothing left, and the single run with two steps read below shows that
    // nothing was stored twice.
    r = station({"--db", uri, "flush"}, false);
    EXPECT_NE(r.out.find("0 records written"), std::string::npos) << r.out;
    auto store = station::openStore(uri);
    const auto runs = store->runs({});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].outcome, station::RunOutcome::Passed);
    EXPECT_EQ(store->steps(runs[0].id).size(), 2u);
}

TEST_F(Station, TwoStationsRecordIntoOnePostgres) {
    testkit::PostgresServer pg;
    ASSERT_TRUE(pg.ready()) << pg.why();
    const std::string uri = pg.freshDatabase();
    PhoneProcess other;
    other.start();
    ASSERT_NE(other.port, 0);
    std::string steps;
    for (int i = 0; i < 30; ++i) steps += "GetMaxVolume\nSetVolume 4\n";
    const std::string seq = write("seq", steps);
    // Both stations are started before either is waited for, so they write to the database at the
    // same time. Each has a phone of its own, so they compete for the store and not for a link.
    const pid_t a =
        spawn({"--db", uri, "--addr", "127.0.0.1:" + std::to_string(port), "run", seq}, "a", false);
    const pid_t b = spawn(
        {"--db", uri, "--addr", "127.0.0.1:" + std::to_string(other.port), "run", seq}, "b", false);
    EXPECT_EQ(finish(a, "a").exit, 0);
    EXPECT_EQ(finish(b, "b").exit, 0);
    auto store = station::openStore(uri);
    const auto runs = store->runs({});
    ASSERT_EQ(runs.size(), 2u);
    // 30 rounds of two steps make 60 for each run; fewer would mean that one station's writes were
    // lost to the other's.
    for (const auto& run : runs) EXPECT_EQ(store->steps(run.id).size(), 60u) << run.phone;
}

TEST_F(Station, TwoPhonesRunTheSequenceAtOnce) {
    PhoneProcess other;
    other.start();
    ASSERT_NE(other.port, 0);
    const std::string seq =
        write("seq", "GetMaxVolume expect value==15\nSetVolume 4 expect result==0\n");
    // The second argument is left at its default, so the fixture's phone is added to the --addr
    // given here and the one station runs both.
    const StationRun r = station({"--addr", "127.0.0.1:" + std::to_string(other.port), "run", seq});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("127.0.0.1:" + std::to_string(port) + ": 2 passed, 0 failed"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("127.0.0.1:" + std::to_string(other.port) + ": 2 passed, 0 failed"),
              std::string::npos)
        << r.out;
}

// Two stations pushing to one phone at once take the link from each other:
// each file is exact, or its push failed with exit 3; never a mixed file.
TEST_F(Station, TwoStationsPushingAtOnceNeverMixTheirFiles) {
    // Each file is 8 MiB, long enough for the two pushes to overlap. File a also gets a marker
    // every 997 bytes, such as 997 mod 256 = 229 at byte 997, so that a block out of place shows.
    std::string a(8 << 20, 'a'), b(8 << 20, 'b');
    for (std::size_t i = 0; i < a.size(); i += 997) a[i] = static_cast<char>(i);
    write("a.local", a);
    write("b.local", b);
    const pid_t first =
        spawn({"--retries", "3", "--timeout", "1000", "push", dir + "/a.local", "a.bin"}, "a");
    const pid_t second =
        spawn({"--retries", "3", "--timeout", "1000", "push", dir + "/b.local", "b.bin"}, "b");
    const StationRun ra = finish(first, "a");
    const StationRun rb = finish(second, "b");
    // The tuple holds references, so the runs and the 8 MiB contents are not copied. The type is
    // spelled out on the first element because the second, a bare brace list, gives nothing to
    // deduce it from.
    for (const auto& [run, name, content] :
         {std::tuple<const StationRun&, std::string, const std::string&>{ra, "a.bin", a},
          {rb, "b.bin", b}}) {
        if (run.exit == 0) {
            EXPECT_EQ(slurp(dir + "/sandbox/" + name), content) << name;
        } else {
            EXPECT_EQ(run.exit, 3) << name << ": " << run.err;
        }
    }
    // After the fight over the link the phone must still answer a new station, and with this line
    // alone as the whole output.
    EXPECT_EQ(station({"GetMaxVolume"}).out, "value=15\n");
}

}  // namespace
}  // namespace phonetest
