// kolvane-phone --defect: the shipped factory sequence, run by the station on
// a phone with one fault, fails at the step that fault is expected to fail
// (a fault only a person sees: at its prompt, answered fail), and passes on a
// good phone; --defects --json says what a tool needs; a defect or value the
// phone does not know stops it before it serves, and one given twice takes
// the later, said once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station/store/store.h"
#include "testkit/temp_dir.h"
#include "tests/phone/station_fixture.h"

namespace phonetest {
namespace {

using nlohmann::json;
using station::Section;
using station::StepStatus;

const std::string kSequences = KOLVANE_SEQUENCES;

// Each defect, and the start of the factory.seq line that fails on that unit.
struct Caught {
    const char* defect;  // "": the good phone, which passes
    const char* step;
};

const Caught kCaught[] = {
    {"", nullptr},
    {"board-id-blank", "StartMMIService"},
    {"nv-item-blank", "StartMMIService"},
    {"display-red-missing", "prompt \"Is the whole screen red"},
    {"touch-panel-fails", "GetScreenTestResult"},
    {"backlight-dead", "TurnOnLCDBackLight on"},
    {"indicator-led-dark", "prompt \"Is the indicator LED"},
    {"lights-module-no-led", "prompt \"Is the indicator LED"},
    {"vibrator-still", "prompt \"Does the phone vibrate"},
    {"camera-missing", "TurnOnCamera 1 0"},
    {"camera-sensor-silent", "TurnOnCamera 1 0"},
    {"camera-capture-fails", "CaptureImage"},
    {"camera-pixel-wrong", "GetCameraSupportPixel"},
    {"flash-led-missing", "TurnOnCameraFlash 1 "},
    {"flash-dark", "prompt \"Is the camera flash"},
    {"ir-stuck", "GetIRValue"},
    {"light-sensor-dark", "GetEnvironmentValue"},
    {"proximity-silent", "GetSensorType"},
    {"proximity-missing", "GetApproachValue"},
    {"compass-missing", "CompassSelfCalibrateTest"},
    {"orientation-tilted", "GetGSensorOrientationData"},
    {"magnetic-saturated", "GetGSensorMagneticData"},
    {"accelerometer-stuck", "GetGSensorAccelerometerData"},
    {"gyroscope-unopened", "GetGyroscopeValue "},
    {"gyroscope-offset", "GetGyroscopeValue "},
    {"key-missing", "GetPressKeyValue"},
    {"slide-open", "GetSlipState"},
    {"battery-hot", "GetBatteryTemp"},
    {"battery-file-missing", "GetBatteryTemp"},
    {"max-volume-wrong", "GetMaxVolume"},
    {"volume-stuck", "SetVolume"},
    {"music-fails", "PlayMusic"},
    {"speaker-silent", "prompt \"Do you hear"},
    {"fm-no-station", "FMSearchFrequency"},
    {"wifi-no-connect", "ConnectWifiAP"},
    {"wifi-weak", "GetConnectAPInfo"},
    {"bluetooth-target-missing", "GetSearchBTMac"},
    {"bluetooth-slow", "GetSearchBTMac"},
    {"nfc-dead", "GetNFCState"},
    {"storage-flips-byte", "compare"},
    {"storage-full", "qvdiag_write_sdcard_file"},
    {"charge-current-low", "exec supply charge"},
    {"current-draw-high", "exec supply current"},
    {"tx-power-low", "exec rf power"},
};

void PrintTo(const Caught& c, std::ostream* os) {
    *os << (*c.defect ? c.defect : "the good phone");
}

struct SeqLine {
    int number;
    std::string text;  // without leading blanks
};

// factory.seq's main steps (before cleanup:), numbered from 1.
std::vector<SeqLine> mainLines() {
    std::ifstream in(kSequences + "/factory.seq");
    std::vector<SeqLine> lines;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        if (line == "cleanup:") break;
        const std::size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && line[start] != '#')
            lines.push_back({n, line.substr(start)});
    }
    return lines;
}

// The lines of the main steps that start with text.
std::vector<int> linesStarting(const std::string& text) {
    std::vector<int> found;
    for (const SeqLine& l : mainLines()) {
        if (l.text.rfind(text, 0) == 0) found.push_back(l.number);
    }
    return found;
}

struct Ran {
    int exit = -1;
    std::string out;
    std::string err;
};

// kolvane-phone with these arguments, to its end (a phone that serves is stopped after 5 s).
Ran phoneCommand(const std::vector<std::string>& args, const std::string& dir) {
    const std::string out = dir + "/cmd.out";
    const std::string err = dir + "/cmd.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(KOLVANE_PHONE)};
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Ran r;
    if (posix_spawn(&pid, KOLVANE_PHONE, &actions, nullptr, argv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 99) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// What kolvane-phone --defects --json says, by name.
const std::map<std::string, json>& defectsByName() {
    static const std::map<std::string, json> all = [] {
        testkit::TempDir dir("kolvane-defects");
        const Ran r = phoneCommand({"--defects", "--json"}, dir.path());
        std::map<std::string, json> byName;
        EXPECT_EQ(r.exit, 0) << r.err;
        const json list = json::parse(r.out, nullptr, false);
        EXPECT_TRUE(list.is_array()) << r.out;
        if (!list.is_array()) return byName;
        for (const json& d : list) byName[d.value("name", "")] = d;
        EXPECT_EQ(byName.size(), list.size()) << "a name twice";
        return byName;
    }();
    return all;
}

std::string name(const testing::TestParamInfo<Caught>& info) {
    std::string n = *info.param.defect ? info.param.defect : "good_phone";
    for (char& c : n) {
        if (c == '-') c = '_';
    }
    return n;
}

class DefectRun : public Station, public testing::WithParamInterface<Caught> {
  protected:
    void SetUp() override {
        phone.extraArgs = {"--keys", kSequences + "/factory.keys"};
        if (*GetParam().defect)
            phone.extraArgs.insert(phone.extraArgs.end(), {"--defect", GetParam().defect});
        Station::SetUp();
    }
    // An answer for each prompt in order: fail for the one a person fails on this unit.
    std::string answers(const std::string& failed) {
        std::string a;
        for (const SeqLine& l : mainLines()) {
            if (l.text.rfind("prompt \"", 0) != 0) continue;
            a += !failed.empty() && l.text.find(failed) != std::string::npos ? "fail\n" : "pass\n";
        }
        return write("answers", a);
    }
};

TEST_P(DefectRun, TheFactorySequenceFailsAtItsStep) {
    const Caught& c = GetParam();
    std::string prompt;
    if (*c.defect) {
        ASSERT_EQ(defectsByName().count(c.defect), 1u) << c.defect << " is not a defect";
        const json& d = defectsByName().at(c.defect);
        if (d["prompt"].is_string()) prompt = d["prompt"];
    }
    std::filesystem::copy_file(kSequences + "/factory.seq", dir + "/factory.seq");
    std::filesystem::create_directory_symlink(KOLVANE_FIXTURES, dir + "/fixtures");
    write("payload.bin", std::string(300000, 'k') + "olvane");
    const StationRun r = station({"run", "--answers", answers(prompt), dir + "/factory.seq"});

    auto store = station::openStore(dir + "/results.db");
    const auto runs = store->runs({});
    ASSERT_EQ(runs.size(), 1u) << r.out << r.err;
    const auto steps = store->steps(runs[0].id);
    std::vector<station::StepReport> failed;
    for (const station::StepRecord& s : steps) {
        if (s.step.section == Section::Cleanup) {
            EXPECT_EQ(s.step.status, StepStatus::Pass) << "cleanup: " << s.step.text;
        } else if (s.step.status != StepStatus::Pass) {
            failed.push_back(s.step);
        }
    }
    if (c.step == nullptr) {
        EXPECT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_TRUE(failed.empty()) << failed[0].text << ": " << failed[0].message;
        return;
    }
    const std::vector<int> expected = linesStarting(c.step);
    ASSERT_EQ(expected.size(), 1u) << "factory.seq has no one step starting " << c.step;
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    ASSERT_EQ(failed.size(), 1u) << r.out;
    EXPECT_EQ(failed[0].status, StepStatus::Fail) << failed[0].message;
    EXPECT_EQ(failed[0].line, expected[0]) << failed[0].text << ": " << failed[0].message;
}

INSTANTIATE_TEST_SUITE_P(Factory, DefectRun, testing::ValuesIn(kCaught), name);

// Every defect has its row above, and says what the coverage tool reads:
// its group, what it does, its range with a default inside it, and a prompt
// that names one prompt of factory.seq.
TEST(Defects, EachHasItsRowAndSaysWhatAToolNeeds) {
    std::set<std::string> rows;
    for (const Caught& c : kCaught) {
        if (*c.defect) rows.insert(c.defect);
    }
    std::set<std::string> known;
    for (const auto& [n, d] : defectsByName()) {
        known.insert(n);
        SCOPED_TRACE(n);
        std::set<std::string> keys;
        for (const auto& [k, v] : d.items()) keys.insert(k);
        EXPECT_EQ(keys, (std::set<std::string>{"name", "group", "about", "value", "prompt"}));
        EXPECT_TRUE(d["group"].is_string() && !d["group"].get<std::string>().empty());
        EXPECT_TRUE(d["about"].is_string() && !d["about"].get<std::string>().empty());
        if (!d["value"].is_null()) {
            const json& v = d["value"];
            ASSERT_TRUE(v["default"].is_number() && v["min"].is_number() && v["max"].is_number());
            EXPECT_TRUE(v["unit"].is_string());
            EXPECT_LE(v["min"].get<double>(), v["default"].get<double>());
            EXPECT_LE(v["default"].get<double>(), v["max"].get<double>());
        }
        if (!d["prompt"].is_null()) {
            ASSERT_TRUE(d["prompt"].is_string());
            int prompts = 0;
            for (const SeqLine& l : mainLines()) {
                if (l.text.rfind("prompt \"", 0) == 0 &&
                    l.text.find(d["prompt"].get<std::string>()) != std::string::npos)
                    ++prompts;
            }
            EXPECT_EQ(prompts, 1) << d["prompt"];
        }
    }
    EXPECT_EQ(known, rows);
    // The list for a person: a line each, led by its name.
    testkit::TempDir tmp("kolvane-defects");
    const Ran r = phoneCommand({"--defects"}, tmp.path());
    EXPECT_EQ(r.exit, 0) << r.err;
    std::istringstream lines(r.out);
    std::set<std::string> listed;
    for (std::string line; std::getline(lines, line);) {
        listed.insert(line.substr(0, line.find_first_of(" =")));
    }
    EXPECT_EQ(listed, known);
}

// A defect it does not know, a value it does not take or out of its range:
// a usage error naming it, and nothing served.
TEST(Defects, ABadDefectIsAUsageErrorAndNothingStarts) {
    struct Case {
        std::vector<std::string> defect;
        std::string says;
    };
    const Case cases[] = {
        {{"--defect", "no-such-defect"}, "unknown defect no-such-defect"},
        {{"--defect", "ir-stuck=1024"}, "defect ir-stuck=1024 is out of its range 0..1023"},
        {{"--defect", "wifi-weak=-121"}, "defect wifi-weak=-121 is out of its range"},
        {{"--defect", "ir-stuck=ten"}, "defect ir-stuck takes a whole number"},
        {{"--defect", "ir-stuck="}, "defect ir-stuck takes a whole number"},
        {{"--defect", "slide-open=1"}, "defect slide-open takes no value"},
        {{"--defect", "slide-open", "--defect", "nope"}, "unknown defect nope"},
        {{"--defect"}, "missing value after --defect"},
        {{"--json"}, "--json goes with --defects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        testkit::TempDir tmp("kolvane-defects");
        mkdir((tmp.path() + "/sandbox").c_str(), 0755);
        const std::string portFile = tmp.path() + "/port";
        setenv("KOLVANE_DIAG_PORT_FILE", portFile.c_str(), 1);
        std::vector<std::string> args = {"--addr", "127.0.0.1:0", "--sandbox",
                                         tmp.path() + "/sandbox"};
        args.insert(args.end(), c.defect.begin(), c.defect.end());
        const Ran r = phoneCommand(args, tmp.path());
        unsetenv("KOLVANE_DIAG_PORT_FILE");
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find("kolvane-phone: " + c.says), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(portFile)) << "it served";
    }
}

// The same defect twice: the later value is the one the phone plays, and it
// says so once however often it was given.
class DefectGivenTwice : public Station {
  protected:
    void SetUp() override {
        phone.extraArgs = {"--defect", "ir-stuck=5", "--defect", "slide-open",
                           "--defect", "ir-stuck=7", "--defect", "ir-stuck=300"};
        Station::SetUp();
    }
};

TEST_F(DefectGivenTwice, TheLaterStandsSaidOnce) {
    const StationRun ir = station({"GetIRValue"});
    EXPECT_EQ(ir.exit, 0) << ir.err;
    EXPECT_NE(ir.out.find("value=300\n"), std::string::npos) << ir.out;
    const StationRun slide = station({"GetSlipState"});
    EXPECT_NE(slide.out.find("state=1\n"), std::string::npos) << slide.out;
    const std::string log = phone.log();
    const std::string said =
        "--defect ir-stuck given more than once: the last, ir-stuck=300, stands";
    const std::size_t at = log.find(said);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("given more than once", at + said.size()), std::string::npos) << log;
}

}  // namespace
}  // namespace phonetest
