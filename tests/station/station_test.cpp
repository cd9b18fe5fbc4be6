// The station's own logic without a phone process: numbers, sequence files,
// which answer belongs to which request, and fake phones that misbehave.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "station/plan/sequence.h"
#include "station/report/report.h"
#include "station/run/commands.h"
#include "station/run/run.h"
#include "station/run/sequence_run.h"
#include "station/run/transfer.h"
#include "testkit/diag_packet.h"
#include "testkit/fake_phone.h"
#include "testkit/temp_dir.h"

namespace station {
namespace {

using testkit::FakePhone;
using testkit::request;
namespace fs = std::filesystem;

// The value counts only when ok is true. The refused rows hold a 0 there as filler.
struct NumberCase {
    const char* text;
    int64_t low, high;
    bool ok;
    int64_t value;
};

// Both bounds are inclusive, and a number outside them is refused, not clamped: 256 in 0 to 255
// gives false, not 255. 18446744073709551615 is 2^64 - 1, which would turn into -1 if it were read
// as unsigned and then cast. The last two rows show that the extreme 64-bit values themselves
// still parse.
TEST(Numbers, DecimalOrHexNeverOctalNeverCapped) {
    const NumberCase cases[] = {
        {"7", 0, 255, true, 7},
        {"010", 0, 255, true, 10},  // a leading zero is not octal
        {"08", 0, 255, true, 8},
        {"0x1F", 0, 255, true, 31},
        {"0X1f", 0, 255, true, 31},
        {"", 0, 255, false, 0},
        {"0x", 0, 255, false, 0},
        {"+5", 0, 255, false, 0},
        {" 5", 0, 255, false, 0},
        {"5 ", 0, 255, false, 0},
        {"1e3", 0, 10000, false, 0},
        {"256", 0, 255, false, 0},
        {"-1", 0, 255, false, 0},
        {"-1", -128, 127, true, -1},
        {"-129", -128, 127, false, 0},
        {"0", 1, 3600000, false, 0},
        {"99999999999999999999999", INT64_MIN, INT64_MAX, false, 0},
        {"18446744073709551615", 0, INT64_MAX, false, 0},
        {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
        {"-9223372036854775808", INT64_MIN, 0, true, INT64_MIN},
    };
    for (const NumberCase& c : cases) {
        int64_t v = 0;
        EXPECT_EQ(parseNumber(c.text, c.low, c.high, v), c.ok) << "'" << c.text << "'";
        // After a refusal nothing is checked about v, so a caller should not count on what it
        // holds.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

struct RequestCase {
    const char* command;
    std::map<std::string, std::string> args;
    Bytes payload;      // after the header, when it builds
    const char* error;  // a part of the message, when it does not
};

// An optional argument left out becomes zeros, but one given as an empty text is an error, as the
// two Setvibrator rows show. Numbers go out low byte first. For the file write, "0aff" decodes to
// two bytes, so the payload is the selector 1, the count 2 as 02 00 00 00, then 0A FF. A text gets
// a closing zero, which is why a zero inside it is refused.
TEST(Requests, ArgumentsAreCheckedAsTyped) {
    const RequestCase cases[] = {
        {"SetVolume", {{"volume", "010"}}, {10}, nullptr},
        {"SetVolume", {{"volume", "0x0f"}}, {15}, nullptr},
        {"SetVolume", {{"volume", ""}}, {}, "must be a byte"},
        {"SetVolume", {}, {}, "missing argument 'volume'"},
        {"TurnOnSensor", {{"switch", "on"}, {"sensor", "3"}}, {1, 3}, nullptr},
        {"Setvibrator", {{"switch", "1"}}, {1, 0, 0, 0, 0}, nullptr},  // optional: 0
        {"Setvibrator", {{"switch", "1"}, {"value", ""}}, {}, "32-bit"},
        {"DisplayPattern", {{"pattern", "-1"}}, {0xFF, 0xFF, 0xFF, 0xFF}, nullptr},
        {"DisplayPattern", {{"pattern", "4294967296"}}, {}, "32-bit"},
        {"ConnectWifiAP", {{"ssid", "ap#1"}}, {'a', 'p', '#', '1', 0}, nullptr},
        {"qvdiag_write_sdcard_file",
         {{"selector", "1"}, {"data", "0aff"}},
         {1, 2, 0, 0, 0, 0x0A, 0xFF},
         nullptr},
        {"qvdiag_write_sdcard_file", {{"selector", "1"}, {"data", "0g"}}, {}, "hex"},
        {"SetVolume", {{"volume", "1"}, {"bogus", "1"}}, {}, "no argument 'bogus'"},
        // The phone reads a text up to its first zero.
        {"ConnectWifiAP", {{"ssid", std::string("lab\0x", 5)}}, {}, "holds a NUL byte"},
        {"ConnectWifiAP", {{"ssid", std::string(1001, 'a')}}, {}, "longer than 1000 bytes"},
    };
    for (const RequestCase& c : cases) {
        std::string error;
        // The lookup is dereferenced unchecked, so each command named in the table must be in the
        // catalog.
        const auto req = buildRequest(*findCommand(c.command), c.args, error);
        if (c.error == nullptr) {
            ASSERT_TRUE(req.has_value()) << c.command << ": " << error;
            // The first four bytes are the header, with the command's code in bytes 2 and 3. The
            // arguments start at byte 4.
            EXPECT_EQ(Bytes(req->begin() + 4, req->end()), c.payload) << c.command;
        } else {
            EXPECT_FALSE(req.has_value()) << c.command;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.command << ": " << error;
        }
    }
}

// The bytes after the first are the same in each case, so only the first byte can decide the name.
// A byte that is no known error code gives an empty name.
TEST(Answers, ErrorRepliesAreNamedForWhatThePhoneMeans) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0x13, "bad command (0x13)"},
        {0x14, "allocation failed (0x14)"},
        {0x15, "bad length (0x15)"},
        {0x4B, ""},
        {0x16, ""},
    };
    for (const auto& [first, name] : cases) {
        EXPECT_EQ(errorReplyName(Bytes{first, 0x4B, 201, 0xCB, 0xFF}), name) << int{first};
    }
}

TEST(Catalog, OnlyReadsAreResent) {
    // The commands that change nothing on the phone, so a lost answer may be
    // asked for again. Not GetPressKeyValue: it takes the keys from the
    // phone's buffer. Not the file commands: a transfer starts again from its open.
    const std::set<std::string> resent = {
        "GetCheckIOInterface",
        "GetBatteryTemp",
        "GetIRValue",
        "GetEarphoneState",
        "GetFmState",
        "GetSearchBTMac",
        "GetGSensorOrientationData",
        "GetGSensorMagneticData",
        "GetGSensorAccelerometerData",
        "GetNFCState",
        "GetConnectAPInfo",
        "GetSlipState",
        "SearchTargetResult",
        "GetApproachValue",
        "GetEnvironmentValue",
        "GetGyroscopeValue",
        "GetGyroscopeValueStatic",
        "GetCameraSupportPixel",
        "GetMaxVolume",
        "GetSensorType",
        "GetScreenTestResult",
    };
    // The loop below walks the catalog and would never meet a name that is missing there, so a
    // stale or misspelt entry in the list has to be caught here.
    for (const std::string& name : resent) EXPECT_NE(findCommand(name), nullptr) << name;
    for (const Command& c : catalog()) {
        // The comparison works both ways: a command marked Resend but not listed fails, and so
        // does a listed one that is not marked. A new read has to be added to the list above,
        // which makes its author decide whether repeating it is harmless.
        EXPECT_EQ(c.retry == Retry::Resend, resent.count(c.name) == 1) << c.name;
    }
}

// The fields whose unit the table knows, each with its scale; every other
// field has none, so a unit cannot be added or lost unnoticed.
TEST(Catalog, FieldsCarryTheirUnitAndScale) {
    const std::map<std::pair<std::string, std::string>, std::string> units = {
        {{"GetBatteryTemp", "temperature"}, "0.1 °C"}, {{"GetConnectAPInfo", "rssi"}, "dBm"},
        {{"GetGSensorOrientationData", "x"}, "°"},     {{"GetGSensorOrientationData", "y"}, "°"},
        {{"GetGSensorOrientationData", "z"}, "°"},     {{"GetGSensorMagneticData", "x"}, "µT"},
        {{"GetGSensorMagneticData", "y"}, "µT"},       {{"GetGSensorMagneticData", "z"}, "µT"},
        {{"GetGSensorAccelerometerData", "x"}, "mg"},  {{"GetGSensorAccelerometerData", "y"}, "mg"},
        {{"GetGSensorAccelerometerData", "z"}, "mg"},  {{"GetCameraSupportPixel", "pixel"}, "MP"},
        {{"qvdiag_read_sdcard_file", "datalen"}, "B"},
    };
    std::size_t found = 0;
    for (const Command& c : catalog()) {
        for (const AnswerField& f : c.fields) {
            const auto it = units.find({c.name, f.name});
            EXPECT_EQ(unitText(f), it == units.end() ? "" : it->second) << c.name << " " << f.name;
            found += it != units.end();
        }
    }
    EXPECT_EQ(found, units.size()) << "a field of the table is not in the catalogue";
    // What the phone answers carries it.
    std::string error;
    Bytes answer(40, 0);
    const Bytes head = header(findCommand("GetBatteryTemp")->code);
    std::copy(head.begin(), head.end(), answer.begin());
    const auto fields = decode(*findCommand("GetBatteryTemp"), answer, error);
    ASSERT_TRUE(fields) << error;
    EXPECT_EQ((*fields)[0].unit, "");
    EXPECT_EQ((*fields)[1].unit, "0.1 °C");
}

struct SplitCase {
    const char* line;
    std::vector<std::string> words;
    bool ok = true;
};

// A # opens a comment only at the start of a word: ap#1 keeps it, while the #x after a space is
// dropped. Quotes join what touches them, so pre"mid dle"post is one word, and an empty pair of
// quotes is still a word. A quote left open refuses the line.
TEST(Sequences, WordsQuotesAndComments) {
    const SplitCase cases[] = {
        {"SetVolume 7", {"SetVolume", "7"}},
        {"  SetVolume\t7  # the default", {"SetVolume", "7"}},
        {"# all comment", {}},
        {"ConnectWifiAP ap#1 expect result==0", {"ConnectWifiAP", "ap#1", "expect", "result==0"}},
        {"ConnectWifiAP \"my ap\" #x", {"ConnectWifiAP", "my ap"}},
        {"ConnectWifiAP '#1' x", {"ConnectWifiAP", "#1", "x"}},
        {"a \"say \\\"hi\\\"\"", {"a", "say \"hi\""}},
        {"a \"\"", {"a", ""}},
        {"a pre\"mid dle\"post", {"a", "premid dlepost"}},
        {"a \"open", {}, false},
    };
    for (const SplitCase& c : cases) {
        std::vector<Word> words;
        std::string error;
        ASSERT_EQ(splitLine(c.line, words, error), c.ok) << c.line;
        if (!c.ok) continue;
        std::vector<std::string> texts;
        // Only the texts are compared. Whether a word was quoted matters to later parsing but is
        // not checked here.
        for (const Word& w : words) texts.push_back(w.text);
        EXPECT_EQ(texts, c.words) << c.line;
    }
}

class SequenceFiles : public ::testing::Test {
  protected:
    // Writes in binary so that the bytes land exactly as given. The stream is a temporary that
    // closes at the end of its statement, so the file is complete before the path is returned.
    // Writing the same name again replaces the content, which the load cases rely on for s.seq.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The test framework builds a new fixture for each test, so files do not carry over from one
    // test to the next.
    testkit::TempDir dir{"kolvane-seq"};
};

struct LoadCase {
    const char* content;
    const char* error;  // a part of the message, or null when it loads
};

TEST_F(SequenceFiles, EveryLineIsCheckedBeforeAnythingRuns) {
    write("payload.bin", "x");
    fs::create_directory(dir.path() + "/folder");
    const LoadCase cases[] = {
        {"GetMaxVolume expect value==15\n", nullptr},
        {"GetMaxVolume expect value == 15\n", nullptr},
        {"GetMaxVolume expect value ==15 value>= 1\n", nullptr},
        {"GetSensorType expect type!=\n", nullptr},
        {"GetSearchBTMac expect mac==\"02:1A 7D\"\n", nullptr},
        {"GetBatteryTemp expect result==-1\n", nullptr},
        {"push payload.bin p.bin\npull p.bin back.bin\ncompare payload.bin back.bin\n", nullptr},
        {"push --verify payload.bin p.bin expect verified==1 bytes==1\n", nullptr},
        {"\n# only comments\n\n", "no steps"},
        {"", "no steps"},
        {"GetMaxVolume\nGetMaxVolume\nSetVolume x\n", ":3: SetVolume: argument 'volume'"},
        {"NoSuch 1\n", ":1: unknown command NoSuch"},
        {"GetMaxVolume expect\n", "expect needs"},
        {"GetMaxVolume expect value\n", "no operator"},
        {"GetMaxVolume expect ==15\n", "no field"},
        {"GetMaxVolume expect volume==15\n", "no field 'volume': did you mean value?"},
        {"GetMaxVolume expect value==\n", "not a number"},
        {"GetMaxVolume expect value<99999999999999999999999\n", "not a number"},
        {"GetMaxVolume expect value==128\n", "from -128 to 127"},
        {"GetCameraSupportPixel expect pixel==256\n", "from 0 to 255"},
        {"GetMaxVolume expect value==abc\n", "not a number"},
        {"GetSensorType expect type>=abc\n", "only == and !="},
        {"GetMaxVolume expect value=~15\n", "not a number"},
        {"GetMaxVolume expect value=>1\n", ":1: unknown operator '=>' after 'value'"},
        {"GetMaxVolume expect value => 1\n", ":1: unknown operator '=>' after 'value'"},
        {"GetMaxVolume expect value<=>1\n", ":1: unknown operator '<=>'"},
        {"GetMaxVolume expect value!==1\n", ":1: unknown operator '!=='"},
        {"GetSensorType expect type==\">x\"\n", nullptr},
        {"ConnectWifiAP \"ap\n", "not closed"},
        {"push folder x\n", "not a regular file"},
        {"push missing.bin x\n", "cannot read"},
        {"push payload.bin\n", "two paths"},
        {"pull a ../escape\n", "leaves the phone's folder"},
        {"compare payload.bin missing.bin\n", "cannot read"},
        {"SetVolume 1 2\n", "too many arguments"},
        {"SetVolume --volume\n", "missing value"},
        {"compare payload.bin payload.bin expect bytes==1\n", "no field 'bytes' (it has none)"},
    };
    for (const LoadCase& c : cases) {
        const std::string path = write("s.seq", c.content);
        Sequence seq;
        const base::Status loaded = loadSequence(path, seq);
        const std::string& error = loaded.message();
        if (c.error == nullptr) {
            EXPECT_TRUE(loaded) << c.content << ": " << error;
        } else {
            EXPECT_EQ(loaded.kind(), base::ErrorKind::Usage) << c.content << ": " << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.content << ": " << error;
            EXPECT_EQ(error.rfind(path + ":", 0), 0u) << "names the file: " << error;
        }
    }
}

TEST_F(SequenceFiles, WhatAStepHoldsAfterReading) {
    const std::string path = write("s.seq",
                                   "ConnectWifiAP ap#1 expect result==0  # join\n"
                                   "SetMicInType 1 \"two words\"\n"
                                   "GetSensorType expect type != \"\"\n");
    Sequence seq;
    const base::Status loaded = loadSequence(path, seq);
    ASSERT_TRUE(loaded) << loaded.message();
    ASSERT_EQ(seq.steps.size(), 3u);
    EXPECT_EQ(seq.steps[0].request, request(0xFF8E, {'a', 'p', '#', '1', 0}));
    ASSERT_EQ(seq.steps[0].expects.size(), 1u);
    EXPECT_EQ(seq.steps[0].expects[0].show(), "result==0");
    EXPECT_EQ(seq.steps[0].line, 1);
    // The step's text is rebuilt from its words, not copied from the line. The comment is gone,
    // and ap#1 has gained quotes.
    EXPECT_EQ(seq.steps[0].text, "ConnectWifiAP \"ap#1\" expect result==0");
    const Bytes mic = seq.steps[1].request;
    // In this request byte 4 is the first argument, 1. The text runs from byte 5 up to its closing
    // zero, which is left out of the comparison.
    EXPECT_EQ(std::string(mic.begin() + 5, mic.end() - 1), "two words");
    ASSERT_EQ(seq.steps[2].expects.size(), 1u);
    EXPECT_EQ(seq.steps[2].expects[0].op, Op::Ne);
    // An empty quoted value is a real operand: the step expects the type to be anything but empty.
    EXPECT_EQ(seq.steps[2].expects[0].value, "");
}

TEST_F(SequenceFiles, WhatCannotBeReadIsNamedWithItsReason) {
    const std::string file = write("plain.txt", "GetMaxVolume\n");
    // One endless line: refused at its limit, not read whole into memory.
    const std::string longLine = dir.path() + "/long.seq";
    {
        std::ofstream out(longLine);
        // Sixteen blocks of 1 MiB without a line break make one line of 16 MiB, far past the limit
        // of 65536 bytes. The enclosing braces close the stream, so the whole file is on disk
        // before it is loaded.
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 16; ++i) out << block;
    }
    // The first three paths give nothing to read and are Io errors that carry a reason. The long
    // line was opened and read, so it is a Usage error with a line number, like other faults in a
    // sequence's content.
    const struct {
        std::string path;
        base::ErrorKind kind;
        std::string message;
    } cases[] = {
        {dir.path(), base::ErrorKind::Io, "the sequence " + dir.path() + " is not a file"},
        {dir.path() + "/none.seq", base::ErrorKind::Io,
         "cannot read the sequence " + dir.path() + "/none.seq: No such file or directory"},
        {file + "/s.seq", base::ErrorKind::Io,
         "cannot read the sequence " + file + "/s.seq: Not a directory"},
        {longLine, base::ErrorKind::Usage, longLine + ":1: longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        Sequence seq;
        const base::Status loaded = loadSequence(c.path, seq);
        EXPECT_EQ(loaded.kind(), c.kind) << c.path << ": " << loaded.message();
        EXPECT_EQ(loaded.message(), c.message);
    }
}

// Two phones running this step would both write the same local file. Loading accepts it because
// the sequence does not say how many phones will run it, so the check is separate and takes the
// number of phones.
TEST_F(SequenceFiles, AbsolutePullTargetsAreForOnePhone) {
    const std::string path = write("s.seq", "pull a /tmp/kolvane-one-place.bin\n");
    Sequence seq;
    ASSERT_TRUE(loadSequence(path, seq));
    std::string error;
    EXPECT_TRUE(checkForPhones(seq, 1, error));
    EXPECT_FALSE(checkForPhones(seq, 2, error));
    EXPECT_NE(error.find(":1: pull to the absolute path"), std::string::npos) << error;
}

struct BelongCase {
    const char* what;
    Bytes request;
    Bytes response;
    Expected expected;
    bool belongs;
};

// Each wrong answer differs from the good one in one respect: size, code, subsystem or first byte.
// An error reply is shorter than the expected answer, so it is matched by the copy of the request
// it carries.
TEST(Answers, OnlyTheRequestsOwnAnswerBelongsToIt) {
    const Bytes volume = request(0xFFCC);
    Bytes good = FakePhone::answer(volume, 37);
    Bytes otherCode = good;
    // Flipping the lowest bit of the code's low byte turns 0xFFCC into 0xFFCD, a different command
    // with the same size and subsystem.
    otherCode[2] ^= 1;
    Bytes otherSubsystem = good;
    otherSubsystem[1] = 200;
    Bytes notSubsys = good;
    notSubsys[0] = 0x4C;
    Bytes echo{0x13};
    echo.insert(echo.end(), volume.begin(), volume.end());
    Bytes otherEcho{0x15};
    const Bytes setVolume = request(0xFFCB, {7});
    // A well-formed error reply, but the request it repeats is SetVolume's, so it must not end the
    // wait for the volume read.
    otherEcho.insert(otherEcho.end(), setVolume.begin(), setVolume.end());
    const Expected e{0xFFCC, 37, Retry::Resend};
    // An Expected left at its defaults names no code or size of its own, so the answer's header is
    // compared with that of the request.
    const Expected raw{};
    const BelongCase cases[] = {
        {"its answer", volume, good, e, true},
        {"too short", volume, Bytes(good.begin(), good.end() - 1), e, false},
        {"too long", volume,
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         e, false},
        {"another code", volume, otherCode, e, false},
        {"another subsystem", volume, otherSubsystem, e, false},
        {"not a subsystem answer", volume, notSubsys, e, false},
        {"an error reply repeating it", volume, echo, e, true},
        {"an error reply repeating another request", volume, otherEcho, e, false},
        {"empty", volume, {}, e, false},
        {"raw: same header", volume, good, raw, true},
        {"raw: another code", volume, otherCode, raw, false},
    };
    for (const BelongCase& c : cases) {
        EXPECT_EQ(belongs(c.request, c.response, c.expected), c.belongs) << c.what;
    }
}

// The backslash is doubled so that a text holding a literal \x0A can be told from an escaped line
// feed. Valid multi-byte characters pass unchanged. Broken ones are escaped byte by byte, so the
// overlong pair C0 AF gives two escapes and the surrogate three.
TEST(Printable, ControlBytesAndBrokenUtf8AreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"KV-PROX-01", "KV-PROX-01"},
        {"a\nb", "a\\x0Ab"},
        {"\x1b[2J", "\\x1B[2J"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xFF", "\\xFF"},
        {"\xC3", "\\xC3"},
        {"\xC0\xAF", "\\xC0\\xAF"},           // overlong
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate
        {"\x7F", "\\x7F"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(printable(in), out) << in;
}

// A fake phone that answers each known command with a zeroed answer of its size.
std::vector<Bytes> plain(const Bytes& req) {
    // The code is read low byte first from bytes 2 and 3, once the request is known to be long
    // enough. A short request or an unknown code gets no answer at all, which the link sees as
    // silence.
    for (const Command& c : catalog()) {
        if (req.size() >= 4 && (req[2] | req[3] << 8) == c.code)
            return {FakePhone::answer(req, c.size)};
    }
    return {};
}

// Only the port is set. The host stays at its default, which the messages checked below show to be
// 127.0.0.1.
Address at(int port) {
    Address a;
    a.port = port;
    return a;
}

// The first three phones send only a stranger, so the wait must run out as a link failure. The
// last sends the right answer behind the stranger, which shows that the link drops the one and
// goes on reading.
TEST(FakePhones, StrangersAreDroppedAndNeverDecoded) {
    struct Case {
        const char* what;
        std::function<std::vector<Bytes>(const Bytes&)> answers;
        int exit;
    };
    // Makes a phone that spoils a copy of its normal answer, then sends either that copy alone or
    // the copy followed by the untouched answer. It throws on a command that plain() does not
    // answer, so it suits catalog commands only.
    auto with = [](std::function<void(Bytes&)> spoil, bool thenGood) {
        return [spoil, thenGood](const Bytes& req) {
            std::vector<Bytes> out = plain(req);
            Bytes bad = out.at(0);
            spoil(bad);
            return thenGood ? std::vector<Bytes>{bad, out[0]} : std::vector<Bytes>{bad};
        };
    };
    const Case cases[] = {
        {"another code", with([](Bytes& b) { b[2] ^= 1; }, false), kLinkFailure},
        {"another size", with([](Bytes& b) { b.pop_back(); }, false), kLinkFailure},
        {"another subsystem", with([](Bytes& b) { b[1] = 7; }, false), kLinkFailure},
        {"a stranger, then its answer", with([](Bytes& b) { b[2] ^= 1; }, true), kPassed},
    };
    for (const Case& c : cases) {
        FakePhone phone(c.answers);
        Link link(at(phone.port()), 200, 0);
        const Outcome o = runCommand(link, *findCommand("GetMaxVolume"), {});
        EXPECT_EQ(o.exit, c.exit) << c.what << ": " << o.message;
        // A stranger must leave its trace in the message; otherwise the failure would look the
        // same as a phone that stayed silent.
        if (c.exit != kPassed) {
            EXPECT_NE(o.message.find("not to this request"), std::string::npos) << o.message;
        }
    }
}

// The first request is answered twice, so one copy is still waiting when the second request goes
// out. It has the same code and size, so belongs() cannot tell it from the real answer. Only the
// value shows which one was taken: volume 7 gives 0, and 99 is above 15 and gives 1.
TEST(FakePhones, ALeftoverDuplicateIsNotTheNextAnswer) {
    int seen = 0;
    FakePhone phone([&](const Bytes& req) {
        Bytes a = FakePhone::answer(req, 36);
        a[4] = req.at(4) > 15;  // SetVolume: 1 above the maximum
        return ++seen == 1 ? std::vector<Bytes>{a, a} : std::vector<Bytes>{a};
    });
    Link link(at(phone.port()), 500, 0);
    const Command& set = *findCommand("SetVolume");
    ASSERT_EQ(runRequest(link, set, request(0xFFCB, {7})).fields.at(0).number, 0);
    // A 0 here would mean the leftover answer to volume 7 was taken for this request.
    const Outcome second = runRequest(link, set, request(0xFFCB, {99}));
    ASSERT_EQ(second.exit, kPassed) << second.message;
    EXPECT_EQ(second.fields.at(0).number, 1);
}

// The phone swallows the first request of each command, and the link may send two more times. The
// read is sent again and passes with a count of 2. SetVolume may have taken effect although its
// answer was lost, so it must fail with a count of 1.
TEST(FakePhones, OnlyReadsAreSentAgain) {
    for (const char* name : {"GetMaxVolume", "SetVolume"}) {
        const Command& cmd = *findCommand(name);
        int seen = 0;
        FakePhone phone([&](const Bytes& req) {
            return ++seen == 1 ? std::vector<Bytes>{} : plain(req);  // the first one is lost
        });
        Link link(at(phone.port()), 200, 2);
        std::string error;
        auto req =
            buildRequest(cmd,
                         cmd.args.empty() ? std::map<std::string, std::string>{}
                                          : std::map<std::string, std::string>{{"volume", "3"}},
                         error);
        const Outcome o = runRequest(link, cmd, *req);
        // The expectation follows the catalog's retry mark, so this test checks that the link
        // obeys the mark. Which commands carry it is checked in the catalog test.
        const bool read = cmd.retry == Retry::Resend;
        EXPECT_EQ(o.exit, read ? kPassed : kLinkFailure) << name << ": " << o.message;
        EXPECT_EQ(phone.count(cmd.code), read ? 2 : 1) << name;
    }
}

// A closed connection must be told apart from a timeout, so the message has to say who closed it.
TEST(FakePhones, ClosedConnectionsAreNamed) {
    FakePhone phone(plain, /*hangUp=*/true);
    Link link(at(phone.port()), 1000, 0);
    const Outcome o = runCommand(link, *findCommand("GetMaxVolume"), {});
    EXPECT_EQ(o.exit, kLinkFailure);
    EXPECT_NE(o.message.find("connection closed by 127.0.0.1:"), std::string::npos) << o.message;
}

TEST(FakePhones, ConnectIsBoundedByTheTimeout) {
    // A listener that never accepts: once its backlog is full, SYNs go unanswered.
    int port = 0;
    const int listener = testkit::listenLoopback(port, 0);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    // These connections fill the listener's queue. They must be non-blocking, or the test itself
    // would hang on the first one that gets no answer.
    for (int i = 0; i < 8; ++i) fillers.push_back(testkit::connectLoopbackNonBlocking(port));
    Link link(at(port), 300, 1);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = runCommand(link, *findCommand("GetMaxVolume"), {});
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.exit, kLinkFailure);
    EXPECT_NE(o.message.find("within 300 ms"), std::string::npos) << o.message;
    // The bound is loose on purpose: two tries take about 0.6 s, and the rest is room for a slow
    // machine.
    EXPECT_LT(s, 5.0);  // two tries of 300 ms; unbounded it takes minutes
    for (int fd : fillers) close(fd);
    close(listener);
}

// A phone whose file commands answer as a handler says; counts its closes.
struct FilePhone {
    // The read handler gets the prepared answer and the number of the read, counted from 0. In a
    // read's answer byte 4 is the status, byte 5 says whether more follows, bytes 6 and 7 are the
    // length with the low byte first, and the data starts at byte 10. The lambda copies the
    // arguments but reaches the counter through this, so the object must stay where it was built.
    explicit FilePhone(std::function<void(Bytes& read, int n)> onRead, int8_t closeResult = 0,
                       uint8_t openStatus = 0)
        : phone([=](const Bytes& req) {
              const uint16_t code = static_cast<uint16_t>(req[2] | req[3] << 8);
              const Command* c = nullptr;
              // Walks the whole catalog and keeps the match. A code that is not in it gets no
              // answer.
              for (const Command& s : catalog()) c = s.code == code ? &s : c;
              if (c == nullptr) return std::vector<Bytes>{};
              Bytes a = FakePhone::answer(req, c->size);
              // These three codes are the file's read, close and open. Other commands, the writes
              // of a push among them, get the prepared answer unchanged.
              if (code == 0xFF9E) onRead(a, reads++);
              if (code == 0xFFA1) a[4] = static_cast<uint8_t>(closeResult);
              if (code == 0xFF9D) a[4] = openStatus;
              return std::vector<Bytes>{a};
          }) {}
    // Declared before the phone on purpose: members are built in order and destroyed in reverse,
    // so the counter exists for as long as the phone can call the handler. It is atomic because
    // the handler counts while the test's thread waits in a transfer.
    std::atomic<int> reads{0};
    FakePhone phone;
};

// A stream that makes no sense is a Protocol cause, one past the limit is TooLarge, and both exit
// as link failures. A status the phone itself reports is a refusal and exits as a plain failure.
// In each case an opened file is closed exactly once, even when that close is what fails.
TEST(FakePhones, PullsThatCannotEndFailAndCloseTheFile) {
    struct Case {
        const char* what;
        std::function<void(Bytes&, int)> onRead;
        int8_t closeResult;
        Cause cause;
        int exit;
        const char* message;
        uint8_t openStatus = 0;
        // One close is the normal count. Only the refused open sets it to 0, because there is no
        // open file to close then.
        int closes = 1;
    };
    const Case cases[] = {
        {"more data with empty chunks", [](Bytes& a, int) { a[5] = 1; }, 0, Cause::Protocol,
         kLinkFailure, "empty chunk"},
        {"more bytes than the limit",
         [](Bytes& a, int) {
             // Each read claims a full chunk and more to come: 2000 is 0x07D0, so byte 6 is 0xD0
             // and byte 7 is 0x07. With the limit of 10000 set below, five chunks just fit and the
             // sixth goes over.
             a[5] = 1;
             a[6] = 2000 & 0xFF;
             a[7] = 2000 >> 8;
         },
         0, Cause::TooLarge, kLinkFailure, "--max-bytes"},
        {"a chunk over 2000 bytes",
         [](Bytes& a, int) {
             // 2001 is one byte more than the largest chunk. The length has to be refused before
             // that many bytes are taken from the answer.
             a[6] = 2001 & 0xFF;
             a[7] = 2001 >> 8;
         },
         0, Cause::Protocol, kLinkFailure, "chunk of 2001"},
        {"a read that fails", [](Bytes& a, int) { a[4] = 4; }, 0, Cause::Refused, kFailed,
         "reading f.bin failed on the phone (status 4: read failed)"},
        {"a read with a status of its own", [](Bytes& a, int) { a[4] = 0xC8; }, 0, Cause::Refused,
         kFailed, "(status 200)"},
        {"a close that fails", [](Bytes&, int) {}, 1, Cause::Refused, kFailed,
         "closing f.bin failed on the phone"},
        {"an open the phone refuses", [](Bytes&, int) {}, 0, Cause::Refused, kFailed,
         "the phone cannot open f.bin (status", 2, 0},
    };
    for (const Case& c : cases) {
        FilePhone fp(c.onRead, c.closeResult, c.openStatus);
        testkit::TempDir dir("kolvane-pull");
        // The link may resend twice, yet the open is expected once below. A transfer that fails
        // midway must not be started again by the retry setting.
        Link link(at(fp.phone.port()), 500, 2);
        TransferOptions opt;
        opt.maxBytes = 10000;
        const std::string local = dir.path() + "/got.bin";
        const Outcome o = pull(link, "f.bin", local, opt);
        EXPECT_EQ(o.cause, c.cause) << c.what << ": " << o.message;
        EXPECT_EQ(o.exit, c.exit) << c.what << ": " << o.message;
        EXPECT_NE(o.message.find(c.message), std::string::npos) << c.what << ": " << o.message;
        EXPECT_EQ(fp.phone.count(0xFFA1), c.closes) << c.what << ": closed once";
        EXPECT_EQ(fp.phone.count(0xFF9D), 1) << c.what << ": not started again";
        // The folder must be quite empty, so a partly written file under a temporary name would
        // fail the test too.
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.what << ": nothing left locally";
        // Five chunks reach the limit. Up to a window of reads may already be on their way when
        // the pull gives up, and 10 leaves room for both. A pull that ignored the limit would go
        // far past this.
        EXPECT_LE(fp.reads, 10 + kDefaultWindow) << c.what << " (and the window's reads)";
    }
}

// A local file that cannot be read or written is named with the system's
// reason, before anything is sent.
TEST(FakePhones, LocalFilesThatCannotBeUsedAreNamedWithTheirReason) {
    testkit::TempDir dir("kolvane-local");
    const std::string file = dir.path() + "/plain.bin";
    std::ofstream(file) << "x";
    // This phone would accept the whole transfer, so a failure can only come from the local side.
    FilePhone fp([](Bytes&, int) {});
    Link link(at(fp.phone.port()), 500, 0);
    const struct {
        const char* what;
        bool isPull;
        std::string local;
        Cause cause;
        // The two directions differ: a target that cannot be written is an Io failure of the pull,
        // while a source that cannot be read is a usage error of the push.
        int exit;
        std::string message;
    } cases[] = {
        {"a pull into a file's path", true, file + "/got.bin", Cause::Io, kFailed,
         "cannot write " + file + "/got.bin: Not a directory"},
        {"a pull into a missing folder", true, dir.path() + "/none/got.bin", Cause::Io, kFailed,
         "cannot write " + dir.path() + "/none/got.bin: No such file or directory"},
        {"a push from a file's path", false, file + "/up.bin", Cause::Usage, kUsage,
         "cannot read " + file + "/up.bin: Not a directory"},
    };
    for (const auto& c : cases) {
        const Outcome o =
            c.isPull ? pull(link, "f.bin", c.local, {}) : push(link, c.local, "f", {});
        EXPECT_EQ(o.cause, c.cause) << c.what << ": " << o.message;
        EXPECT_EQ(o.exit, c.exit) << c.what;
        EXPECT_EQ(o.message, c.message) << c.what;
    }
    // The local file has to be opened before the phone's. In the other order a bad local path
    // would have opened a file on the phone for nothing.
    EXPECT_EQ(fp.phone.requests(), 0u);
}

// The phone ignores what is pushed and gives back the case's own copy when it is read, so the push
// itself succeeds and only the comparison can fail. A read the phone refuses stays a Refused cause
// and is not reported as a difference.
TEST(FakePhones, VerifyFindsAPhoneCopyThatDiffers) {
    struct Case {
        const char* what;
        std::string phoneCopy;  // what the phone's reads give back
        Cause cause;
        const char* message;  // after "verify: ", once
        uint8_t readStatus = 0;
    };
    const Case cases[] = {
        {"another byte", "kolvanX", Cause::Mismatch, "the phone's copy differs from"},
        {"longer", "kolvane!", Cause::Mismatch, "the phone's copy of x.bin is longer than"},
        {"shorter", "kolv", Cause::Mismatch, "the phone's copy of x.bin has 4 bytes"},
        {"a read the phone refuses", "kolvane", Cause::Refused, "reading x.bin failed on the phone",
         4},
        {"the same", "kolvane", Cause::None, nullptr},
    };
    for (const Case& c : cases) {
        const std::string copy = c.phoneCopy;
        const uint8_t status = c.readStatus;
        // The first read gives the whole copy and leaves the more flag at 0, which ends the pull.
        // The status, too, is set on that read only.
        FilePhone fp([copy, status](Bytes& a, int n) {
            if (n > 0) return;  // past the end: no bytes
            a[4] = status;
            // Only the low byte of the length is set, so a copy must stay under 256 bytes and also
            // fit the prepared answer. For "kolvanX" it is 7.
            a[6] = static_cast<uint8_t>(copy.size());
            std::copy(copy.begin(), copy.end(), a.begin() + 10);
        });
        testkit::TempDir dir("kolvane-verify");
        const std::string local = dir.path() + "/up.bin";
        std::ofstream(local) << "kolvane";
        Link link(at(fp.phone.port()), 500, 0);
        TransferOptions opt;
        opt.verify = true;
        const Outcome o = push(link, local, "x.bin", opt);
        EXPECT_EQ(o.cause, c.cause) << c.what << ": " << o.message;
        if (c.message == nullptr) {
            EXPECT_EQ(o.exit, kPassed) << c.what << ": " << o.message;
        } else {
            EXPECT_EQ(o.exit, kFailed) << c.what;
            // The message must start with the prefix. The search after this one starts at position
            // 1, so it finds a second prefix if the inner pull's message was wrapped twice.
            EXPECT_EQ(o.message.rfind(std::string("verify: ") + c.message, 0), 0u)
                << c.what << ": " << o.message;
            EXPECT_EQ(o.message.find("verify: ", 1), std::string::npos)
                << c.what << ": " << o.message;
        }
        // Verifying opens the phone's file a second time to read it. Both closes are due even when
        // the read is refused or the copies differ.
        EXPECT_EQ(fp.phone.count(0xFFA1), 2) << c.what << ": the push and the pull closed";
    }
}

TEST(FakePhones, AnInterruptedPullClosesTheFileAndLeavesNothing) {
    // Each read is a full chunk with more to follow, so the file has no end of its own and the
    // interrupt has to stop the pull.
    FilePhone fp([](Bytes& a, int) {
        a[5] = 1;
        a[6] = 2000 & 0xFF;
        a[7] = 2000 >> 8;
    });
    testkit::TempDir dir("kolvane-interrupt");
    Link link(at(fp.phone.port()), 500, 3);
    std::thread stopper([] {
        // The delay lets the pull open the phone's file and start reading, so the interrupt lands
        // in the middle of the transfer.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gInterrupted = true;
    });
    const Outcome o = pull(link, "endless.bin", dir.path() + "/got.bin", {});
    // Join before clearing the flag. The other way round, the thread could set it again
    // afterwards, and later tests in the same process would find themselves interrupted.
    stopper.join();
    gInterrupted = false;
    EXPECT_EQ(o.cause, Cause::Link);
    EXPECT_NE(o.message.find("interrupted"), std::string::npos) << o.message;
    // The close must still go out after the interrupt, although the flag is set by then. Otherwise
    // the phone would be left with an open file.
    EXPECT_EQ(fp.phone.count(0xFFA1), 1);
    EXPECT_EQ(fp.phone.count(0xFF9D), 1);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FakePhones, PushOfWhatIsNotAFileIsAUsageError) {
    testkit::TempDir dir("kolvane-push");
    FilePhone fp([](Bytes&, int) {});
    Link link(at(fp.phone.port()), 500, 0);
    // /dev/zero can be opened and read without end, so a push has to look at the kind of file and
    // not just at whether it opens.
    for (const std::string& local : {dir.path(), std::string("/dev/zero"), dir.path() + "/none"}) {
        const Outcome o = push(link, local, "x", {});
        EXPECT_EQ(o.exit, kUsage) << local;
    }
    EXPECT_EQ(fp.phone.requests(), 0u);
}

TEST(FakePhones, PhoneTextsReachReportsEscaped) {
    // Mixes what could break a terminal or an XML file: control bytes, a clear-screen sequence,
    // markup characters and a byte that is not valid UTF-8.
    const std::string nasty = "\x01\x1b[2J<tag a=\"&\">\xFF";
    FakePhone phone([&](const Bytes& req) {
        std::vector<Bytes> out = plain(req);
        if (!out.empty() && (req[2] | req[3] << 8) == 0xFF89) {  // GetSearchBTMac
            // The text goes in at byte 5, behind the four header bytes and the one byte that
            // follows them.
            std::copy(nasty.begin(), nasty.end(), out[0].begin() + 5);
        }
        return out;
    });
    testkit::TempDir dir("kolvane-report");
    std::ofstream(dir.path() + "/s.seq") << "GetSearchBTMac expect mac==x\n";
    Sequence seq;
    ASSERT_TRUE(loadSequence(dir.path() + "/s.seq", seq));
    Link link(at(phone.port()), 500, 0);
    PhoneReport r = runSequence(link, seq, dir.path() + "/phone", {}, nullptr);
    r.serial = "SN\x02<1>";
    ASSERT_EQ(r.steps.size(), 1u);
    // The step is meant to fail: its message quotes the value received, and so carries the phone's
    // text into both the step line and the report.
    EXPECT_EQ(r.steps[0].status, StepStatus::Fail);
    const std::string line = stepLine(r.steps[0]);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.find("\\x01\\x1B[2J"), std::string::npos) << line;

    const std::string junit = dir.path() + "/r.xml";
    const base::Status written = writeJUnit({r}, junit);
    ASSERT_TRUE(written) << written.message();
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(junit.c_str())) << "well-formed";
    const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
    EXPECT_EQ(std::string(suite.child("properties")
                              .find_child_by_attribute("name", "serial")
                              .attribute("value")
                              .value()),
              "SN\\x02<1>");
    const std::string failure =
        suite.child("testcase").child("failure").attribute("message").value();
    // The XML parser undoes the markup escaping, so the tag reads back as it was sent. The 0xFF
    // was turned into the four characters \xFF before that and stays so.
    EXPECT_NE(failure.find("<tag a=\"&\">\\xFF"), std::string::npos) << failure;
    std::ifstream in(junit, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // XML 1.0 allows no control characters below 0x20 except tab, line feed and carriage return.
    // The file is read in binary so that what is checked is what was written.
    for (char c : xml)
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r');
}

// The same sequence runs against a live phone and a dead address. The zeroed answer gives value 0,
// so the first run fails its expectation and must show a failure element. The second never gets an
// answer and must show an error element instead.
TEST(FakePhones, LinkFailuresAreErrorsAndExpectationsFailures) {
    FakePhone phone(plain);
    testkit::TempDir dir("kolvane-junit");
    std::ofstream(dir.path() + "/s.seq")
        << "GetMaxVolume expect value==1\nqvdiag_read_sdcard_file\n";
    Sequence seq;
    ASSERT_TRUE(loadSequence(dir.path() + "/s.seq", seq));
    Link good(at(phone.port()), 300, 0);
    PhoneReport failed = runSequence(good, seq, dir.path() + "/a", SequenceOptions{true}, nullptr);
    // Nothing is expected to listen on port 1, so the connection fails and the report has only the
    // address to name the phone by.
    Link dead(at(1), 300, 0);
    PhoneReport lost = runSequence(dead, seq, dir.path() + "/b", SequenceOptions{true}, nullptr);
    ASSERT_TRUE(writeJUnit({failed, lost}, dir.path() + "/r.xml"));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((dir.path() + "/r.xml").c_str()));
    auto suites = doc.child("testsuites").children("testsuite");
    std::vector<pugi::xml_node> s(suites.begin(), suites.end());
    // Stops the test before the two suites are indexed. They come in the order in which the
    // reports were passed.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(s[0].child("testcase").child("failure"));
    EXPECT_TRUE(s[1].child("testcase").child("error"));
    EXPECT_EQ(std::string(s[1].child("properties")
                              .find_child_by_attribute("name", "address")
                              .attribute("value")
                              .value()),
              "127.0.0.1:1");
    EXPECT_TRUE(fs::exists(dir.path() + "/a/log.txt"));
}

// The run's own files: a folder that cannot be made, a log or a report that
// cannot be written is named with its reason, and the steps' outcome stays
// what the phone gave. /dev/full and a file in the folder's path fail as root too.
TEST(FakePhones, ARunWhoseFilesCannotBeKeptSaysWhichAndWhy) {
    FakePhone phone(plain);
    testkit::TempDir dir("kolvane-kept");
    std::ofstream(dir.path() + "/s.seq") << "GetMaxVolume\n";
    Sequence seq;
    ASSERT_TRUE(loadSequence(dir.path() + "/s.seq", seq));
    const std::string file = dir.path() + "/plain";
    std::ofstream(file) << "x";
    enum class Setup { None, ReportIsAFolder, LogIsFull, BothFull };
    const struct {
        const char* what;
        std::string folder;
        Setup setup;
        int exit;
        std::vector<std::string> messages;  // in kept's message; none: kept
    } cases[] = {
        {"a folder that takes them", dir.path() + "/ok", Setup::None, kPassed, {}},
        {"report.txt a folder",
         dir.path() + "/r",
         Setup::ReportIsAFolder,
         kPassed,
         {"cannot write " + dir.path() + "/r/report.txt: Is a directory"}},
        {"a full disk under log.txt",
         dir.path() + "/l",
         Setup::LogIsFull,
         kPassed,
         {"cannot write " + dir.path() + "/l/log.txt: No space left on device"}},
        {"a full disk under both",
         dir.path() + "/b",
         Setup::BothFull,
         kPassed,
         {"cannot write " + dir.path() + "/b/log.txt: No space left on device",
          "cannot write " + dir.path() + "/b/report.txt: No space left on device"}},
        {"a folder under a file",
         file + "/phone",
         Setup::None,
         kFailed,
         {"cannot make " + file + "/phone: Not a directory"}},
    };
    for (const auto& c : cases) {
        if (c.setup != Setup::None) fs::create_directories(c.folder);
        if (c.setup == Setup::ReportIsAFolder) fs::create_directory(c.folder + "/report.txt");
        if (c.setup == Setup::LogIsFull || c.setup == Setup::BothFull)
            fs::create_symlink("/dev/full", c.folder + "/log.txt");
        if (c.setup == Setup::BothFull) fs::create_symlink("/dev/full", c.folder + "/report.txt");
        Recorder recorder(dir.path() + "/results.db", dir.path() + "/spool");
        RunPlan plan;
        plan.sequence = &seq;
        plan.timeoutMs = 500;
        RunIdentity run;
        run.id = newRunId();
        run.folder = c.folder;
        const PhoneReport r = runPhone(plan, at(phone.port()), run, recorder, nullptr, {});
        EXPECT_EQ(r.exit, c.exit) << c.what;
        EXPECT_EQ(r.kept.isOk(), c.messages.empty()) << c.what << ": " << r.kept.message();
        if (!r.kept) {
            EXPECT_EQ(r.kept.kind(), base::ErrorKind::Io) << c.what;
        }
        for (const std::string& m : c.messages)
            EXPECT_NE(r.kept.message().find(m), std::string::npos)
                << c.what << ": " << r.kept.message();
        if (c.messages.empty()) {
            std::ifstream in(c.folder + "/report.txt");
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_NE(text.find("1 passed, 0 failed"), std::string::npos) << text;
        }
    }
}

// /dev/full opens without error and refuses the data, so the writer must check the result of
// writing and not just of opening. An empty report is enough, since the XML frame alone already
// writes something.
TEST(Reports, AJUnitThatCannotBeWrittenIsNamedWithItsReason) {
    testkit::TempDir dir("kolvane-junit-io");
    const std::string file = dir.path() + "/plain";
    std::ofstream(file) << "x";
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/dev/full", "cannot write /dev/full: No space left on device"},
        {file + "/r.xml", "cannot write " + file + "/r.xml: Not a directory"},
        {dir.path(), "cannot write " + dir.path() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        const base::Status s = writeJUnit({PhoneReport{}}, c.path);
        EXPECT_EQ(s.kind(), base::ErrorKind::Io) << c.path;
        EXPECT_EQ(s.message(), c.message);
    }
}

// One JSON of a step for --json, report.json and the panel's events.
TEST(Reports, AStepHasOneJson) {
    StepReport s{
        4,    "GetMaxVolume expect value==1", StepStatus::Fail, "expected value==1, got value=15",
        0.25, {Value::ofNumber("value", 15)}};
    const nlohmann::json step = stepJson(s);
    EXPECT_EQ(step, nlohmann::json::parse(R"({"line": 4, "step": "GetMaxVolume expect value==1",
        "status": "fail", "message": "expected value==1, got value=15", "seconds": 0.25,
        "fields": {"value": 15}, "section": "main", "limits": [], "tries": 1, "repeats": [],
        "answer": null, "units": {}, "marginal": []})"));
    // A field's unit, and a pass within a marginal band, beside the plain values.
    StepReport m{5,
                 "exec supply current",
                 StepStatus::Pass,
                 "",
                 0.5,
                 {Value::ofNumber("current", 75), Value::ofNumber("volts", 4)}};
    m.fields[0].unit = "mA";
    m.limits.push_back(*limitOfRule("current", "80..120 marginal 70..130"));
    EXPECT_EQ(stepJson(m)["units"], nlohmann::json::parse(R"({"current": "mA"})"));
    EXPECT_EQ(stepJson(m)["marginal"], nlohmann::json::parse(R"(["current"])"));
    EXPECT_EQ(stepJson(m)["fields"], nlohmann::json::parse(R"({"current": 75, "volts": 4})"));
    StepReport cleanup = s;
    cleanup.section = Section::Cleanup;
    for (const auto& [field, rule, text] : {std::tuple{"value", "1..15", false},
                                            {"value", ">=2", false},
                                            {"value", "<=0x10", false},
                                            {"value", "==7", false},
                                            {"value", "!=3", false},
                                            {"value", ">20", false},
                                            {"value", "<100", false},
                                            {"keys", "has 114,115", true},
                                            {"type", "!=7", true}})
        cleanup.limits.push_back(*limitOfRule(field, rule, text));
    cleanup.tries = 3;
    cleanup.repeats = {"read retried: no answer"};
    cleanup.answer = Answer{"terminal", 1766500000123};
    EXPECT_EQ(stepJson(cleanup), nlohmann::json::parse(R"({"line": 4,
        "step": "GetMaxVolume expect value==1", "status": "fail",
        "message": "expected value==1, got value=15", "seconds": 0.25, "fields": {"value": 15},
        "section": "cleanup", "limits": [
        {"field": "value", "op": "in", "rule": "1..15", "low": 1, "high": 15},
        {"field": "value", "op": ">=", "rule": ">=2", "value": 2, "low": 2},
        {"field": "value", "op": "<=", "rule": "<=0x10", "value": 16, "high": 16},
        {"field": "value", "op": "==", "rule": "==7", "value": 7, "low": 7, "high": 7},
        {"field": "value", "op": "!=", "rule": "!=3", "value": 3},
        {"field": "value", "op": ">", "rule": ">20", "value": 20, "low": 21},
        {"field": "value", "op": "<", "rule": "<100", "value": 100, "high": 99},
        {"field": "keys", "op": "has", "rule": "has 114,115", "members": [114, 115]},
        {"field": "type", "op": "!=", "rule": "!=7", "value": "7"}], "tries": 3,
        "repeats": ["read retried: no answer"],
        "answer": {"by": "terminal", "at_ms": 1766500000123}, "units": {}, "marginal": []})"));
    PhoneReport r;
    r.steps = {s, cleanup};
    EXPECT_EQ(nlohmann::json::parse(jsonReport({r}))[0]["steps"][0], step);
    EXPECT_EQ(nlohmann::json::parse(jsonReport({r}))[0]["steps"][1], stepJson(cleanup));
}

}  // namespace
}  // namespace station
