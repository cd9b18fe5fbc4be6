// kolvane-coverage as a process over kolvane-phone processes: weakened copies
// of factory.seq miss exactly the defects the weakening lets through, the
// shipped one catches them all, and bad input, a run past its deadline and a
// phone that dies are each told as what they are, never as a catch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kSequences = KOLVANE_SEQUENCES;

// Short delays of a real phone's kinds, so a good run takes a second or two.
const char* const kTiming =
    "bluetooth.discovery 500ms\nwifi.connect 300ms\ncamera.capture 100ms\nkeys 200ms 400ms 600ms\n";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Result {
    int exit = -1;
    std::string out;
    std::string err;
    double seconds = 0;
    // --json's rows by defect: its state.
    std::map<std::string, std::string> states() const {
        std::map<std::string, std::string> s;
        const nlohmann::json j = nlohmann::json::parse(out);
        for (const auto& d : j.at("defects")) s[d.at("defect").get<std::string>()] = d.at("state");
        return s;
    }
    std::string good() const { return nlohmann::json::parse(out).at("good").at("state"); }
};

class Coverage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(mDir.path().empty());
        dir = mDir.path();
        std::ofstream(dir + "/timing") << kTiming;
        std::string payload(100000, '\0');
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(i * 131 + i / 4093);
        std::ofstream(dir + "/payload.bin", std::ios::binary) << payload;
        factory = slurp(kSequences + "/factory.seq");
        ASSERT_FALSE(factory.empty());
        // The exec steps' programs: the build's simulated supply and RF tester.
        std::filesystem::create_directory_symlink(KOLVANE_FIXTURES, dir + "/fixtures");
        setenv("KOLVANE_REAL_PHONE", KOLVANE_PHONE, 1);
    }

    // The sequence text written beside the payload.
    std::string sequence(const std::string& text, const std::string& name = "factory.seq") {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // kolvane-coverage with the test's keys and timing before args, at most
    // four phones at once on a machine the other suites share.
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), {KOLVANE_COVERAGE, "--jobs", "4", "--keys",
                                   kSequences + "/factory.keys", "--timing", dir + "/timing"});
        const std::string out = dir + "/out", err = dir + "/err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        Result r;
        const auto started = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, KOLVANE_COVERAGE, &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        r.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    testkit::TempDir mDir{"kolvane-coverage-test"};
    std::string dir;
    std::string factory;
};

// A weakening of factory.seq: on the one line holding key, from becomes to
// (from empty: the line goes).
struct Weakening {
    const char* name;
    const char* key;
    const char* from;
    const char* to;
    std::vector<std::string> defects;  // those run, at their defaults unless NAME=VALUE
    std::set<std::string> missed;      // exactly those the weakened sequence lets through
};

// Its name for the test's name and any failure.
void PrintTo(const Weakening& w, std::ostream* out) {
    *out << w.name;
}

std::string weaken(const std::string& text, const Weakening& w) {
    std::istringstream in(text);
    std::string out, line;
    int found = 0;
    while (std::getline(in, line)) {
        if (line.find(w.key) != std::string::npos) {
            ++found;
            if (*w.from == '\0') continue;
            const std::size_t at = line.find(w.from);
            EXPECT_NE(at, std::string::npos) << w.name << ": " << line;
            if (at != std::string::npos) line.replace(at, std::string(w.from).size(), w.to);
        }
        out += line + "\n";
    }
    EXPECT_EQ(found, 1) << w.name << ": factory.seq has " << found << " lines with " << w.key;
    return out;
}

const Weakening kWeakenings[] = {
    {"ExpectRemoved",
     "GetIRValue",
     "expect value in 10..200",
     "",
     {"ir-stuck", "proximity-missing", "light-sensor-dark"},
     {"ir-stuck"}},
    {"LimitWidened",
     "GetBatteryTemp",
     "temperature in 100..450",
     "temperature in 100..700",
     {"battery-hot", "battery-file-missing", "slide-open"},
     {"battery-hot"}},
    {"UntilRemoved",
     "GetPressKeyValue",
     "until keys has ${KEYS} within 30s every 200ms",
     "",
     {"key-missing", "slide-open"},
     {"key-missing"}},
    // Long enough for a unit whose Bluetooth finds its target 25 s late.
    {"WithinWidened",
     "GetSearchBTMac",
     "within 20s",
     "within 45s",
     {"bluetooth-slow=25000", "nfc-dead"},
     {"bluetooth-slow"}},
    {"PromptRemoved",
     "prompt \"Does the phone vibrate?",
     "",
     "",
     {"vibrator-still", "flash-dark"},
     {"vibrator-still"}},
    {"CompareRemoved",
     "compare payload.bin payload.back",
     "",
     "",
     {"storage-flips-byte", "storage-full"},
     {"storage-flips-byte"}},
    // Only an exec step sees what the fixtures measure.
    {"ExecRemoved",
     "exec supply charge",
     "",
     "",
     {"charge-current-low", "tx-power-low", "current-draw-high"},
     {"charge-current-low"}},
    // A marginal band wide enough to hold the weak radio lets it pass, marked.
    {"MarginalWidened",
     "exec rf power",
     "marginal 15..26",
     "marginal 10..26",
     {"tx-power-low", "current-draw-high"},
     {"tx-power-low"}},
};

class Weakened : public Coverage, public ::testing::WithParamInterface<Weakening> {};

TEST_P(Weakened, MissesExactlyItsDefects) {
    const Weakening& w = GetParam();
    std::vector<std::string> args = {"--json", "--answers-by-defect", sequence(weaken(factory, w))};
    for (const std::string& d : w.defects) args.insert(args.end(), {"--defect", d});
    const Result r = run(args);
    ASSERT_EQ(r.exit, 1) << r.err << r.out;
    EXPECT_EQ(r.good(), "passed") << r.out;
    std::set<std::string> missed;
    for (const auto& [defect, state] : r.states()) {
        if (state == "missed") {
            missed.insert(defect);
        } else {
            EXPECT_EQ(state, "caught") << defect;
        }
    }
    EXPECT_EQ(missed, w.missed) << r.out;
}

INSTANTIATE_TEST_SUITE_P(FactorySeq, Weakened, ::testing::ValuesIn(kWeakenings),
                         [](const ::testing::TestParamInfo<Weakening>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(Coverage, FactorySeqCatchesEveryDefect) {
    const Result r = run({"--answers-by-defect", sequence(factory)});
    EXPECT_EQ(r.exit, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("; the good phone passed;"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("missed"), std::string::npos) << r.out;
}

// A limit the good phone fails: told first, and the run fails whatever it caught.
TEST_F(Coverage, FalseRejectIsToldFirst) {
    const Weakening tighter = {"Tightened", "GetMaxVolume", "value==${MAX_VOLUME}", "value==16", {},
                               {}};
    const Result r = run({sequence(weaken(factory, tighter)), "--defect", "board-id-blank"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.out.find("The good phone did not pass (false reject)"), r.out.find('\n') + 2)
        << r.out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line) && line.rfind("(good phone)", 0) != 0) {
    }
    EXPECT_NE(line.find("false reject"), std::string::npos) << r.out;
    EXPECT_NE(line.find("GetMaxVolume"), std::string::npos) << line;
    EXPECT_NE(r.out.find("board-id-blank  caught"), std::string::npos) << r.out;
}

// Without the operator's eye, the prompts all pass: what only a person sees goes through.
TEST_F(Coverage, PromptsAnsweredPassMissWhatOnlyAPersonSees) {
    const std::set<std::string> eye = {"display-red-missing", "indicator-led-dark", "flash-dark",
                                       "vibrator-still", "speaker-silent"};
    std::vector<std::string> args = {"--json", sequence(factory), "--defect", "backlight-dead"};
    for (const std::string& d : eye) args.insert(args.end(), {"--defect", d});
    const Result r = run(args);
    ASSERT_EQ(r.exit, 1) << r.err << r.out;
    std::set<std::string> missed;
    for (const auto& [defect, state] : r.states())
        if (state == "missed") missed.insert(defect);
    EXPECT_EQ(missed, eye) << r.out;
    EXPECT_EQ(r.states().at("backlight-dead"), "caught");
}

struct UsageCase {
    std::vector<std::string> args;  // after the sequence
    const char* says;               // in what it tells
};

TEST_F(Coverage, UsageErrorsNameWhatIsWrong) {
    const std::string seq = sequence(factory);
    const UsageCase cases[] = {
        {{"--defect", "no-such-defect"}, "no defect named no-such-defect"},
        {{"--defect", "ir-stuk"}, "did you mean ir-stuck"},
        {{"--defect", "ir-stuck=2000"},
         "--defect ir-stuck=2000: ir-stuck takes a whole number in 0..1023 count"},
        {{"--defect", "ir-stuck=many"}, "--defect ir-stuck=many"},
        {{"--defect", "ir-stuck=1.5"}, "--defect ir-stuck=1.5"},
        {{"--defect", "ir-stuck=99999999999999999999"}, "--defect ir-stuck=99999999999999999999"},
        {{"--defect", "ir-stuck="}, "--defect ir-stuck="},
        {{"--defect", "storage-full=1"}, "storage-full takes no value"},
        // A bad one after a good one is still told.
        {{"--defect", "ir-stuck", "--defect", "wifi-weak=5"}, "wifi-weak=5"},
        {{"--run-timeout", "soon"}, "--run-timeout soon"},
        {{"--jobs", "0"}, "--jobs"},
        {{"--bogus"}, "--bogus"},
        // A file named and not there is a mistake, not "none".
        {{"--keys", "/nonexistent/factory.keys"},
         "--keys /nonexistent/factory.keys: No such file or directory"},
        {{"--timing", "/nonexistent/factory.timing"},
         "--timing /nonexistent/factory.timing: No such file or directory"},
    };
    for (const UsageCase& c : cases) {
        std::vector<std::string> args = {seq};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = run(args);
        EXPECT_EQ(r.exit, 2) << c.says << ": " << r.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.says;
    }
    const Result none = run({});
    EXPECT_EQ(none.exit, 2);
    EXPECT_NE(none.err.find("SEQUENCE"), std::string::npos) << none.err;
    const Result missing = run({dir + "/nowhere.seq"});
    EXPECT_EQ(missing.exit, 2);
    EXPECT_NE(missing.err.find(dir + "/nowhere.seq"), std::string::npos) << missing.err;
}

// The later value stands, and that is said once however often it was repeated.
TEST_F(Coverage, DefectGivenTwiceRunsTheLaterOnce) {
    const Result r = run({"--json", sequence(factory), "--defect", "ir-stuck=0", "--defect",
                          "ir-stuck=50", "--defect", "ir-stuck=60"});
    EXPECT_EQ(r.exit, 1) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.at("defects").size(), 1u) << r.out;
    EXPECT_EQ(j["defects"][0]["value"], "60");
    EXPECT_EQ(j["defects"][0]["state"], "missed");  // 60 is within GetIRValue's limits
    const std::string said = "ir-stuck=60 stands";
    const std::size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ir-stuck=50"), std::string::npos) << r.err;
}

// A key that never comes holds its poll for 30 s: cut at the deadline, it is
// told as timed out, and a defect caught before the deadline stays caught.
TEST_F(Coverage, RunPastItsTimeoutIsNotACatch) {
    const Result r = run({"--json", sequence(factory), "--run-timeout", "3s", "--defect",
                          "key-missing", "--defect", "board-id-blank"});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_EQ(r.states().at("key-missing"), "timed out") << r.out;
    EXPECT_EQ(r.states().at("board-id-blank"), "caught") << r.out;
    EXPECT_LT(r.seconds, 25) << "the run was not cut at its deadline";
}

// A phone that dies is ours to mend: told apart from a catch, with how it ended.
TEST_F(Coverage, PhoneThatDiesIsAFaultNotACatch) {
    const Result r = run({"--phone", KOLVANE_COVERAGE_PHONE, sequence(factory), "--defect",
                          "dies-mid-run", "--defect", "dies-at-start", "--defect", "storage-full"});
    EXPECT_EQ(r.exit, 1) << r.err;
    std::map<std::string, std::string> rows;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) rows[line.substr(0, space)] = line;
    }
    EXPECT_NE(rows["dies-mid-run"].find("phone fault"), std::string::npos) << r.out;
    EXPECT_NE(rows["dies-mid-run"].find("was killed by signal 9"), std::string::npos) << r.out;
    EXPECT_NE(rows["dies-at-start"].find("phone fault"), std::string::npos) << r.out;
    EXPECT_NE(rows["dies-at-start"].find("exited with status 1 before it served: "
                                         "kolvane-phone: told to die at its start"),
              std::string::npos)
        << r.out;
    EXPECT_NE(rows["storage-full"].find("caught"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 phone fault (dies-mid-run dies-at-start)"), std::string::npos) << r.out;
}

}  // namespace
