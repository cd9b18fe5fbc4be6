// The fixture programs of exec steps, as real programs (small shell scripts
// in a fixtures folder): what each way of failing gives, the environment a
// program gets, and the names a fixtures folder refuses.
#include "station/run/fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "station/core/files.h"
#include "testkit/temp_dir.h"

namespace station {
namespace {

// A fixtures folder of the test's own, each program a script.
class Fixtures : public ::testing::Test {
  protected:
    testkit::TempDir dir{"kolvane-fixtures"};
    std::string folder() const { return dir.path() + "/fixtures"; }
    std::string program(const std::string& name, const std::string& body, mode_t mode = 0755) {
        mkdir(folder().c_str(), 0755);
        const std::string path = folder() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), mode);
        return path;
    }
    FixturePosition at{"SN-7", "127.0.0.1:2500", 3, "run-1", "gpib0::5"};
};

struct FailCase {
    const char* name;
    const char* body;
    const char* says;  // in the step's message
};

// Each way a program can fail is a failed step that says which, with its stderr's first line.
TEST_F(Fixtures, EachFaultOfAProgramFailsItsStepSayingWhich) {
    const FailCase cases[] = {
        {"exit", "echo 'supply not on the bus' >&2; echo '{\"a\": 1}'; exit 3",
         "fixture exit failed: exit 3: supply not on the bus"},
        {"text", "echo 'probe ok'", "printed no JSON object on stdout: 'probe ok'"},
        {"silent", "echo 'nothing to say' >&2",
         "printed nothing on stdout (one JSON object was due): nothing to say"},
        {"array", "echo '[1, 2]'", "printed a list on stdout, not a JSON object of fields"},
        {"two", "echo '{\"a\": 1} {\"b\": 2}'", "printed no JSON object on stdout"},
        {"list", "echo '{\"current\": [1, 2]}'", "field 'current' is a list"},
        {"bool", "echo '{\"ok\": true}'", "field 'ok' is true or false"},
        {"null", "echo '{\"ok\": null}'", "field 'ok' is null"},
        {"object", "echo '{\"current\": {\"value\": 1, \"range\": 2}}'",
         "field 'current' is an object: it takes {\"value\": V, \"unit\": U} and no more"},
        {"textunit", "echo '{\"state\": {\"value\": \"on\", \"unit\": \"mA\"}}'",
         "field 'state' is a text: a unit belongs to a number"},
        {"badunit", "echo '{\"current\": {\"value\": 1, \"unit\": 5}}'",
         "field 'current''s unit is not a text"},
        {"digits", "echo '{\"current\": 95.1234567}'",
         "field 'current' is 95.1234567, not a number of at most 6 digits after the point and 15 "
         "in all"},
        {"huge", "echo '{\"current\": 1e300}'", "not a number of at most 6 digits"},
        {"crash", "echo 'about to fall over' >&2; kill -SEGV $$",
         "fixture crash crashed: signal 11 (Segmentation fault): about to fall over"},
        {"flood", "head -c 10485760 /dev/zero | tr '\\0' x",
         "fixture flood printed more than 1024 KiB on stdout (killed)"},
        {"daemon", "(sleep 30 &); echo '{\"a\": 1}'",
         "fixture daemon exited, but left a process holding its stdout (killed)"},
        {"hang", "echo 'waiting for the shield box' >&2; sleep 30",
         "fixture hang gave no answer within 400 ms (killed): waiting for the shield box"},
    };
    for (const FailCase& c : cases) {
        const std::string path = program(c.name, c.body);
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = runFixture(path, {}, at, dir.path(), 400, nullptr);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.cause, Cause::Failed) << c.name << ": " << o.message;
        EXPECT_NE(o.message.find(c.says), std::string::npos) << c.name << ": " << o.message;
        EXPECT_TRUE(o.fields.empty()) << c.name;
        // Nothing it did holds the step up past its timeout by much.
        EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
    }
}

TEST_F(Fixtures, FieldsAreNumbersTextsOrValuesWithUnits) {
    const std::string path =
        program("supply",
                "echo '{\"current\": {\"value\": 95, \"unit\": \"mA\"}, \"state\": \"on\", "
                "\"volts\": {\"value\": -3}, \"count\": 7, \"whole\": 12.0, "
                "\"v\": {\"value\": 3.71, \"unit\": \"V\"}, \"offset\": -0.000001}'");
    const Outcome o = runFixture(path, {}, at, dir.path(), 5000, nullptr);
    ASSERT_EQ(o.cause, Cause::None) << o.message;
    ASSERT_EQ(o.fields.size(), 7u);
    struct Want {
        const char* name;
        bool text;
        const char* number;  // as a person writes it
        const char* textValue;
        const char* unit;
    } const want[] = {{"count", false, "7", "", ""},         {"current", false, "95", "", "mA"},
                      {"state", true, "0", "on", ""},        {"volts", false, "-3", "", ""},
                      {"whole", false, "12", "", ""},        {"v", false, "3.71", "", "V"},
                      {"offset", false, "-0.000001", "", ""}};
    for (const Want& w : want) {
        const auto it = std::find_if(o.fields.begin(), o.fields.end(),
                                     [&](const Value& v) { return v.name == w.name; });
        ASSERT_NE(it, o.fields.end()) << w.name;
        EXPECT_EQ(it->isText, w.text) << w.name;
        EXPECT_EQ(it->number.text(), w.number) << w.name;
        EXPECT_EQ(it->text, w.textValue) << w.name;
        EXPECT_EQ(it->unit, w.unit) << w.name;
    }
}

// The program gets its arguments as words (no shell reads them), its
// position, and nothing of the station's environment.
TEST_F(Fixtures, AProgramGetsItsArgumentsItsPositionAndACleanEnvironment) {
    setenv("KOLVANE_STATION_TOKEN", "secret-token", 1);
    setenv("KOLVANE_EXTRA", "station-only", 1);
    const std::string path =
        program("env",
                "printf '{\"args\": \"%s|%s\", \"serial\": \"%s\", \"phone\": \"%s\", "
                "\"position\": \"%s\", \"run\": \"%s\", \"fixture\": \"%s\", \"token\": \"%s\", "
                "\"home\": \"%s\", \"path\": \"%s\", \"pwd\": \"%s\"}' \"$1\" \"$2\" "
                "\"$KOLVANE_SERIAL\" \"$KOLVANE_PHONE\" \"$KOLVANE_POSITION\" \"$KOLVANE_RUN_ID\" "
                "\"$KOLVANE_FIXTURE\" \"${KOLVANE_STATION_TOKEN-none}\" \"${HOME-none}\" \"$PATH\" "
                "\"$(pwd)\"");
    const Outcome o = runFixture(path, {"a b; echo no", "$(id)"}, at, dir.path(), 5000, nullptr);
    unsetenv("KOLVANE_STATION_TOKEN");
    unsetenv("KOLVANE_EXTRA");
    ASSERT_EQ(o.cause, Cause::None) << o.message;
    std::map<std::string, std::string> got;
    for (const Value& v : o.fields) got[v.name] = v.text;
    EXPECT_EQ(got["args"], "a b; echo no|$(id)");
    EXPECT_EQ(got["serial"], "SN-7");
    EXPECT_EQ(got["phone"], "127.0.0.1:2500");
    EXPECT_EQ(got["position"], "3");
    EXPECT_EQ(got["run"], "run-1");
    EXPECT_EQ(got["fixture"], "gpib0::5");
    EXPECT_EQ(got["token"], "none");
    EXPECT_EQ(got["home"], "none");
    EXPECT_EQ(got["path"], "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(got["pwd"], dir.path());
}

// At its timeout the whole group goes: what the program started too.
TEST_F(Fixtures, AHungProgramIsKilledWithWhatItStarted) {
    const std::string pids = dir.path() + "/child.pid";
    const std::string path = program("hang", "sleep 60 & echo $! > " + pids + "; wait");
    const Outcome o = runFixture(path, {}, at, dir.path(), 500, nullptr);
    EXPECT_EQ(o.cause, Cause::Failed) << o.message;
    pid_t child = 0;
    std::ifstream(pids) >> child;
    ASSERT_GT(child, 0);
    // Killed at once; its parent gone, init reaps it: it leaves within seconds.
    bool gone = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !gone && std::chrono::steady_clock::now() < end;) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, comm, state;
        gone = !(stat >> pid >> comm >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the sleep the fixture started still runs";
}

TEST_F(Fixtures, AStopEndsAProgramAsTheLinkWouldNotFailIt) {
    const std::string path = program("slow", "sleep 60");
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    const Outcome o = runFixture(path, {}, at, dir.path(), 60000, &stop);
    stopper.join();
    EXPECT_EQ(o.cause, Cause::Link) << o.message;
}

TEST_F(Fixtures, AProgramThatCannotStartIsNamedWithWhy) {
    const std::string path = program("nointerp", "");
    std::ofstream(path) << "#!/nonexistent/interpreter\n";
    const Outcome o = runFixture(path, {}, at, dir.path(), 5000, nullptr);
    EXPECT_EQ(o.cause, Cause::Failed);
    EXPECT_NE(o.message.find("cannot run " + path + ": exec: No such file or directory"),
              std::string::npos)
        << o.message;
}

struct NameCase {
    const char* name;
    std::string says;  // empty: found
};

TEST_F(Fixtures, OnlyAProgramOfTheFolderByItsBareNameIsFound) {
    program("supply", "exit 0");
    program("readable", "exit 0", 0644);
    program("shared", "exit 0", 0775);
    mkdir((folder() + "/box").c_str(), 0755);
    std::ofstream(dir.path() + "/outside") << "#!/bin/sh\n";
    chmod((dir.path() + "/outside").c_str(), 0755);
    symlink("../outside", (folder() + "/linked").c_str());
    const NameCase cases[] = {
        {"supply", ""},
        {"linked", ""},  // a link the line put in its folder is the line's program
        {"", "is not a program's name"},
        {"..", "is not a program's name"},
        {"../outside", "is not a program's name"},
        {"/bin/true", "is not a program's name"},
        {"sub/supply", "is not a program's name"},
        {"missing", "no program 'missing' in " + folder() + ": No such file or directory"},
        {"readable", "cannot run " + folder() + "/readable: Permission denied"},
        {"shared", "may be written by others than its owner"},
        {"box", "is not a program (not a regular file)"},
    };
    for (const NameCase& c : cases) {
        std::string path;
        const std::string why = findFixture(folder(), c.name, path);
        if (c.says.empty()) {
            EXPECT_EQ(why, "") << c.name;
            EXPECT_EQ(path, folder() + "/" + c.name);
        } else {
            EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
        }
    }
    chmod(folder().c_str(), 0777);
    std::string path;
    EXPECT_NE(findFixture(folder(), "supply", path).find("may be written by others"),
              std::string::npos);
}

}  // namespace
}  // namespace station
