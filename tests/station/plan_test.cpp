// The sequence language as read: what each line becomes, and the FILE:LINE
// each mistake is told with, before anything is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "station/plan/sequence.h"
#include "testkit/temp_dir.h"

namespace station {
namespace {

namespace fs = std::filesystem;

// A step as one line of text: what a case expects of it.
std::string describe(const Step& s) {
    std::string out;
    auto add = [&](const std::string& part) { out += (out.empty() ? "" : " ") + part; };
    switch (s.kind) {
        case StepKind::Command:
            add(s.command->name);
            break;
        case StepKind::Wait:
            add("wait=" + std::to_string(s.waitMs));
            break;
        case StepKind::Prompt:
        case StepKind::Note:
            add(std::string(s.kind == StepKind::Prompt ? "prompt" : "note") + "=" + s.message);
            break;
        case StepKind::Pull:
        case StepKind::Push:
        case StepKind::Compare:
            add("files");
            break;
        case StepKind::Exec: {
            std::string args;
            for (const std::string& a : s.args) args += (args.empty() ? "" : "|") + a;
            add("exec=" + fs::path(s.program).filename().string() + " args=[" + args + "]");
            break;
        }
        case StepKind::Ask:
            add("ask=" + s.message + " as " + s.valueName + (s.typedNumber ? " number" : " text"));
            break;
    }
    auto list = [](const std::vector<Expectation>& es) {
        std::string l;
        for (const Expectation& e : es) l += (l.empty() ? "" : ";") + e.show();
        return l;
    };
    if (!s.expects.empty()) add("expect[" + list(s.expects) + "]");
    if (s.until) {
        add("until[" + list(s.until->expects) + " within=" + std::to_string(s.until->withinMs) +
            " every=" + std::to_string(s.until->everyMs) + "]");
    }
    if (s.timeoutMs) add("timeout=" + std::to_string(*s.timeoutMs));
    if (s.retries) add("retries=" + std::to_string(*s.retries));
    if (s.retest) add("retest=" + std::to_string(*s.retest));
    if (s.continueOnFail) add("continue");
    if (s.section == Section::Cleanup) add("(cleanup)");
    return out;
}

class Plans : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        root = dir.path() + "/";
        // A fixtures folder beside the sequences, with one program.
        write("fixtures/supply", "#!/bin/sh\n");
        fs::permissions(root + "fixtures/supply",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    }
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = root + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // "@" in a message stands for the test's folder.
    std::string at(std::string text) const {
        for (std::size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i)) {
            text.replace(i, 1, root);
            i += root.size();
        }
        return text;
    }
    testkit::TempDir dir{"kolvane-plan"};
    std::string root;
};

// One text may give several steps or fewer than its lines: "cleanup:" and "set" add no entry of
// their own, they only affect what comes after.
struct Accepted {
    const char* text;
    std::vector<std::string> steps;  // describe() of each
};

TEST_F(Plans, WhatEachConstructReadsAs) {
    write("payload.bin", "x");
    const Accepted cases[] = {
        // until: reads, and the key poll that collects
        {"SearchTargetResult until result==1 within 20s\n",
         {"SearchTargetResult until[result==1 within=20000 every=500]"}},
        {"GetPressKeyValue until keys has 114,115,116 within 10s every 200ms\n",
         {"GetPressKeyValue until[keys has 114,115,116 within=10000 every=200]"}},
        {"GetMaxVolume expect value in 1..15 until value>=1 within 2s\n",
         {"GetMaxVolume expect[value in 1..15] until[value>=1 within=2000 every=500]"}},
        {"GetMaxVolume until value>=1 within 2s expect value<=15\n",
         {"GetMaxVolume expect[value<=15] until[value>=1 within=2000 every=500]"}},
        // a pause never longer than the time given
        {"GetMaxVolume until value==15 within 200ms\n",
         {"GetMaxVolume until[value==15 within=200 every=200]"}},
        {"GetMaxVolume until value==15 within 1s every 1s\n",
         {"GetMaxVolume until[value==15 within=1000 every=1000]"}},
        // limits
        {"GetMaxVolume expect value in -128..127 value in 0x1..0xF value in 5..5\n",
         {"GetMaxVolume expect[value in -128..127;value in 1..15;value in 5..5]"}},
        {"GetMaxVolume expect value>=1 value in 1..15\n",
         {"GetMaxVolume expect[value>=1;value in 1..15]"}},
        {"GetPressKeyValue expect keys has 255\n", {"GetPressKeyValue expect[keys has 255]"}},
        // options, after the arguments; quoted words and other x=y are arguments
        {"SetVolume 7 timeout=2s retries=0 continue\n",
         {"SetVolume timeout=2000 retries=0 continue"}},
        {"SetVolume 7 continue expect result==0\n", {"SetVolume expect[result==0] continue"}},
        {"ConnectWifiAP \"continue\"\nConnectWifiAP x=y\nConnectWifiAP 'timeout=1s' continue\n",
         {"ConnectWifiAP", "ConnectWifiAP", "ConnectWifiAP continue"}},
        {"push payload.bin p.bin timeout=60m retries=10\n", {"files timeout=3600000 retries=10"}},
        {"compare payload.bin payload.bin continue\n", {"files continue"}},
        {"GetBatteryTemp retries=2 retest=3 expect result==1\n",
         {"GetBatteryTemp expect[result==1] retries=2 retest=3"}},
        {"compare payload.bin payload.bin retest=1\n", {"files retest=1"}},
        {"prompt \"LED on?\" timeout=86400s continue\n",
         {"prompt=LED on? timeout=86400000 continue"}},
        {"prompt \"LED on?\" timeout=1440m\n", {"prompt=LED on? timeout=86400000"}},
        // durations at their ends
        {"wait 1ms\nwait 1440m\nwait 86400s\n", {"wait=1", "wait=86400000", "wait=86400000"}},
        // cleanup
        {"StartKeyTest\ncleanup:\nStopKeyTest\nnote \"done\"\n",
         {"StartKeyTest", "StopKeyTest (cleanup)", "note=done (cleanup)"}},
        {"GetMaxVolume\ncleanup:\n", {"GetMaxVolume"}},
        {"GetMaxVolume\ncleanup:\nset V 3\nSetVolume ${V}\n",
         {"GetMaxVolume", "SetVolume (cleanup)"}},
        // exec: a program of the fixtures folder, its arguments words; its fields open
        {"exec supply current \"a b\" timeout=5s retest=2 continue expect current in 80..120 mA "
         "marginal 70..130 state==on n>=3\n",
         {"exec=supply args=[current|a b] expect[current in 80..120 mA marginal 70..130;"
          "state==on;n>=3] timeout=5000 retest=2 continue"}},
        {"exec supply\ncleanup:\nexec supply off continue\n",
         {"exec=supply args=[]", "exec=supply args=[off] continue (cleanup)"}},
        // units: the field's own, a scaled one without its space
        {"GetBatteryTemp expect temperature in 100..450 0.1°C result==1\n",
         {"GetBatteryTemp expect[temperature in 100..450 0.1°C;result==1]"}},
        {"GetConnectAPInfo expect rssi>=-75 dBm rate_channel>0\n",
         {"GetConnectAPInfo expect[rssi>=-75 dBm;rate_channel>0]"}},
        {"GetGSensorAccelerometerData expect x in -100..100 mg y in -100..100 z in 900..1060\n",
         {"GetGSensorAccelerometerData expect[x in -100..100 mg;y in -100..100;z in 900..1060]"}},
        // marginal: a band around the limit, equal at an end or not
        {"GetMaxVolume expect value in 5..10 marginal 3..12\n",
         {"GetMaxVolume expect[value in 5..10 marginal 3..12]"}},
        {"GetMaxVolume expect value in 5..10 marginal 5..12\n",
         {"GetMaxVolume expect[value in 5..10 marginal 5..12]"}},
        // ask: the typed value is a field
        {"ask \"Battery voltage, mV?\" as voltage number timeout=2m expect voltage in 3600..4200 "
         "marginal 3500..4300\n",
         {"ask=Battery voltage, mV? as voltage number expect[voltage in 3600..4200 marginal "
          "3500..4300] timeout=120000"}},
        {"ask \"Scan the label\" as label text continue expect label!=\n",
         {"ask=Scan the label as label text expect[label!=] continue"}},
    };
    for (const Accepted& c : cases) {
        const std::string path = write("s.seq", c.text);
        Sequence seq;
        const base::Status loaded = loadSequence(path, seq);
        ASSERT_TRUE(loaded) << c.text << loaded.message();
        std::vector<std::string> got;
        for (const Step& s : seq.steps) got.push_back(describe(s));
        EXPECT_EQ(got, c.steps) << c.text;
    }
}

struct Refused {
    const char* text;
    const char* error;  // the whole message; @ is the test's folder
};

TEST_F(Plans, EveryMistakeIsToldWithItsFileAndLine) {
    write("payload.bin", "x");
    const Refused cases[] = {
        // until
        {"GetMaxVolume\nGetMaxVolume until value==15\n", "@s.seq:2: until needs within DURATION"},
        {"GetMaxVolume until within 5s\n", "@s.seq:1: until needs EXPECTATIONS before within"},
        {"SetVolume 7 until result==0 within 5s\n",
         "@s.seq:1: until: SetVolume changes the phone, so it is never sent twice; until takes "
         "a read or GetPressKeyValue"},
        {"StartKeyTest until result==0 within 5s\n",
         "@s.seq:1: until: StartKeyTest changes the phone, so it is never sent twice; until "
         "takes a read or GetPressKeyValue"},
        {"wait 1s until x==1 within 1s\n",
         "@s.seq:1: until: wait is not polled; until takes a command that may be sent again"},
        {"push payload.bin p.bin until bytes==1 within 1s\n",
         "@s.seq:1: until: push is not polled; until takes a command that may be sent again"},
        {"prompt \"ok?\" until x==1 within 1s\n",
         "@s.seq:1: until: prompt is not polled; until takes a command that may be sent again"},
        {"note \"n\" until x==1 within 1s\n",
         "@s.seq:1: until: note is not polled; until takes a command that may be sent again"},
        {"GetMaxVolume until volume==15 within 1s\n",
         "@s.seq:1: this step has no field 'volume': did you mean value?"},
        {"GetMaxVolume until value==15 within 10\n",
         "@s.seq:1: within: '10' has no unit (500ms, 10s, 2m)"},
        {"GetMaxVolume until value==15 within 5s every 10s\n",
         "@s.seq:1: every 10s is longer than within 5s"},
        {"GetMaxVolume until value==15 within 5s every\n",
         "@s.seq:1: until: within takes one DURATION, then every DURATION or nothing"},
        {"GetMaxVolume until value==15 within 5s 6s\n",
         "@s.seq:1: until: within takes one DURATION, then every DURATION or nothing"},
        {"GetMaxVolume until value==15 within 1s until value==1 within 1s\n",
         "@s.seq:1: until is given twice"},
        {"GetMaxVolume until value==15 within 1s expect value==1 expect value==2\n",
         "@s.seq:1: expected an operator (== != >= <= > <, in, has) after 'expect', got "
         "'value==2'"},
        {"GetMaxVolume expect value==1 until value==15 within 1s expect value==2\n",
         "@s.seq:1: expect is given twice"},
        // durations
        {"wait 10\n", "@s.seq:1: '10' has no unit (500ms, 10s, 2m)"},
        {"wait 0s\n", "@s.seq:1: '0s' is out of range (from 1ms to 24h)"},
        {"wait 1441m\n", "@s.seq:1: '1441m' is out of range (from 1ms to 24h)"},
        {"wait 99999999999999999999ms\n",
         "@s.seq:1: '99999999999999999999ms' is out of range (from 1ms to 24h)"},
        {"wait 2h\n", "@s.seq:1: '2h' is not a duration: its unit is ms, s or m (500ms, 10s, 2m)"},
        {"wait s\n", "@s.seq:1: 's' is not a duration (500ms, 10s, 2m)"},
        {"wait -1s\n", "@s.seq:1: '-1s' is not a duration (500ms, 10s, 2m)"},
        {"wait 1s expect x==1\n", "@s.seq:1: wait has no answer to expect"},
        // limits
        {"GetMaxVolume expect value in 15..1\n", "@s.seq:1: in 15..1: 15 is more than 1"},
        {"GetSensorType expect type in 1..2\n",
         "@s.seq:1: 'type' is a text: in takes a number field"},
        {"GetPressKeyValue expect keys in 1..2\n",
         "@s.seq:1: 'keys' is a text: in takes a number field"},
        {"GetMaxVolume expect value in 1..200\n",
         "@s.seq:1: '200' is not a number from -128 to 127 for 'value'"},
        {"GetMaxVolume expect value in ..5\n",
         "@s.seq:1: '' is not a number from -128 to 127 for 'value'"},
        {"GetMaxVolume expect value in 1-15\n", "@s.seq:1: in takes LOW..HIGH, got '1-15'"},
        {"GetMaxVolume expect value in\n", "@s.seq:1: 'value in' needs LOW..HIGH"},
        // units and marginal bands
        {"GetBatteryTemp expect temperature in 100..450 mA\n",
         "@s.seq:1: 'mA' is not the unit of 'temperature' (0.1°C)"},
        {"GetBatteryTemp expect temperature in 100..450 °C\n",
         "@s.seq:1: '°C' is not the unit of 'temperature' (0.1°C)"},
        {"GetMaxVolume expect value==15 dB\n",
         "@s.seq:1: 'dB': the field 'value' has no unit the station knows"},
        {"GetMaxVolume expect value in 5..10 marginal 6..12\n",
         "@s.seq:1: marginal 6..12 is not around 5..10 (the marginal band holds the limit)"},
        {"GetMaxVolume expect value in 5..10 marginal 3..9\n",
         "@s.seq:1: marginal 3..9 is not around 5..10 (the marginal band holds the limit)"},
        {"GetMaxVolume expect value in 5..10 marginal 12..3\n",
         "@s.seq:1: marginal: in 12..3: 12 is more than 3"},
        {"GetMaxVolume expect value>5 marginal 3..12\n",
         "@s.seq:1: marginal follows an in LOW..HIGH, not 'value>5'"},
        {"GetMaxVolume expect value in 5..10 marginal\n", "@s.seq:1: marginal needs LOW..HIGH"},
        {"GetMaxVolume expect value in 5..10 marginal 1..200\n",
         "@s.seq:1: marginal: '200' is not a number from -128 to 127 for 'value'"},
        // Decimals: on a fixture's or a typed field, never past 6 digits after the point
        {"ask \"V?\" as v number expect v in 3.6..4.2345678\n",
         "@s.seq:1: '4.2345678' has more than 6 digits after the point (for 'v')"},
        {"ask \"V?\" as v number expect v <= 1234567890.123456\n",
         "@s.seq:1: '1234567890.123456' has more than 15 digits (for 'v')"},
        {"ask \"V?\" as v number expect v in 4.2..3.6\n",
         "@s.seq:1: in 4.2..3.6: 4.2 is more than 3.6"},
        {"ask \"V?\" as v number expect v in 3.6..4.2 marginal 3.7..4.3\n",
         "@s.seq:1: marginal 3.7..4.3 is not around 3.6..4.2 (the marginal band holds the limit)"},
        {"exec supply expect v in 3.6..4.2 V marginal 3.5..4.30000001\n",
         "@s.seq:1: marginal: '4.30000001' has more than 6 digits after the point (for 'v')"},
        {"exec supply expect v==3.1234567\n",
         "@s.seq:1: '3.1234567' has more than 6 digits after the point (for 'v')"},
        // A diag field is whole: a decimal limit on it is a mistake of the sequence.
        {"GetMaxVolume expect value==1.5\n",
         "@s.seq:1: '1.5' is not a whole number from -128 to 127 for 'value'"},
        // exec: only a bare name of the fixtures folder, refused on reading
        {"exec ../supply\n",
         "@s.seq:1: exec: '../supply' is not a program's name in the fixtures folder (no / or ..)"},
        {"exec /bin/true\n",
         "@s.seq:1: exec: '/bin/true' is not a program's name in the fixtures folder (no / or ..)"},
        {"exec fixtures/supply\n",
         "@s.seq:1: exec: 'fixtures/supply' is not a program's name in the fixtures folder (no / "
         "or ..)"},
        {"exec missing\n",
         "@s.seq:1: exec: no program 'missing' in @fixtures: No such file or directory"},
        {"exec\n", "@s.seq:1: exec takes NAME [ARGS...]: a program of the fixtures folder"},
        {"exec supply retries=2\n",
         "@s.seq:1: exec takes no retries= (an exec runs its program again with retest=N)"},
        {"exec supply until x==1 within 1s\n",
         "@s.seq:1: until: an exec is not polled; until takes a command that may be sent again"},
        {"exec supply expect current in 80..120 mA marginal 90..130\n",
         "@s.seq:1: marginal 90..130 is not around 80..120 (the marginal band holds the limit)"},
        // ask
        {"ask \"V?\" as 1v number\n",
         "@s.seq:1: ask: '1v' is not a field's name (letters, digits and _)"},
        {"ask \"V?\" as v float\n", "@s.seq:1: ask takes \"TEXT\" as NAME number|text"},
        {"ask \"V?\" v number\n", "@s.seq:1: ask takes \"TEXT\" as NAME number|text"},
        {"ask \"V?\" as v number expect w==1\n",
         "@s.seq:1: this step has no field 'w': did you mean v?"},
        {"ask \"V?\" as v number expect v==abc\n", "@s.seq:1: 'abc' is not a number (for 'v')"},
        {"ask \"V?\" as v text expect v in 1..2\n",
         "@s.seq:1: 'v' is a text: in takes a number field"},
        {"GetMaxVolume expect value has 1,2\n",
         "@s.seq:1: 'value' is not a list: has takes a field of key codes"},
        {"GetSensorType expect type has 1\n",
         "@s.seq:1: 'type' is not a list: has takes a field of key codes"},
        {"GetPressKeyValue expect keys has 114,0\n",
         "@s.seq:1: has 114,0: '0' is not a key code from 1 to 255"},
        {"GetPressKeyValue expect keys has 256\n",
         "@s.seq:1: has 256: '256' is not a key code from 1 to 255"},
        {"GetPressKeyValue expect keys has 114,,115\n",
         "@s.seq:1: has 114,,115: '' is not a key code from 1 to 255"},
        {"GetPressKeyValue expect keys has 114,115,114\n",
         "@s.seq:1: has 114,115,114: 114 is listed twice"},
        {"GetPressKeyValue expect keys has\n", "@s.seq:1: 'keys has' needs A,B,C"},
        // options
        {"SetVolume 7 timeout=abc\n",
         "@s.seq:1: timeout=abc: 'abc' is not a duration (500ms, 10s, 2m); quote the word if it "
         "is an argument"},
        {"SetVolume 7 timeout=61m\n", "@s.seq:1: timeout=61m: at most 60m"},
        {"SetVolume 7 retries=11\n",
         "@s.seq:1: retries=11: '11' is not a whole number from 0 to 10; quote the word if it is "
         "an argument"},
        {"SetVolume 7 continue continue\n", "@s.seq:1: continue is given twice"},
        {"SetVolume 7 timeout=1s timeout=2s\n", "@s.seq:1: timeout is given twice"},
        {"wait 1s continue\n", "@s.seq:1: wait takes no continue (it never fails)"},
        {"note \"n\" timeout=1s\n",
         "@s.seq:1: note takes no timeout= (only a command, a transfer, an exec or a question "
         "waits)"},
        {"prompt \"p\" retries=1\n",
         "@s.seq:1: prompt takes no retries= (only a command or a transfer is sent again)"},
        {"compare payload.bin payload.bin retries=1\n",
         "@s.seq:1: compare takes no retries= (only a command or a transfer is sent again)"},
        {"prompt \"p\" retest=1\n",
         "@s.seq:1: prompt takes no retest= (only a command, a transfer, an exec or a compare "
         "is tried again)"},
        {"wait 1s retest=1\n",
         "@s.seq:1: wait takes no retest= (only a command, a transfer, an exec or a compare "
         "is tried again)"},
        {"GetMaxVolume retest=11\n",
         "@s.seq:1: retest=11: '11' is not a whole number from 0 to 10; quote the word if it is "
         "an argument"},
        {"GetMaxVolume retest=1 retest=2\n", "@s.seq:1: retest is given twice"},
        {"compare payload.bin payload.bin timeout=1s\n",
         "@s.seq:1: compare takes no timeout= (only a command, a transfer, an exec or a question "
         "waits)"},
        {"note \"n\" continue\n", "@s.seq:1: note takes no continue (it never fails)"},
        // an option word where an argument is needed is still an option
        {"ConnectWifiAP continue\n", "@s.seq:1: ConnectWifiAP: missing argument 'ssid'"},
        // operator steps
        {"prompt\n", "@s.seq:1: prompt takes one \"TEXT\""},
        {"prompt \"\"\n", "@s.seq:1: prompt needs a text"},
        {"prompt Is it on\n", "@s.seq:1: prompt takes one \"TEXT\""},
        {"note\n", "@s.seq:1: note takes one \"TEXT\""},
        // values
        {"SetVolume ${VOL}\n",
         "@s.seq:1: ${VOL} is not set (set VOL VALUE, or --define VOL=VALUE)"},
        {"SetVolume 1\nset VOL ${LOW}\n",
         "@s.seq:2: set VOL: ${LOW} is not set (set LOW VALUE, or --define LOW=VALUE)"},
        {"SetVolume ${1x}\n",
         "@s.seq:1: '${1x}' does not name a value (letters, digits and _, not starting with a "
         "digit)"},
        {"SetVolume ${}\n",
         "@s.seq:1: '${}' does not name a value (letters, digits and _, not starting with a "
         "digit)"},
        {"SetVolume ${VOL\n", "@s.seq:1: '${VOL' has no closing } (a ${ as written is $${)"},
        {"set 1x 2\n",
         "@s.seq:1: set: '1x' is not a name (letters, digits and _, not starting with a digit)"},
        {"set A-B 2\n",
         "@s.seq:1: set: 'A-B' is not a name (letters, digits and _, not starting with a digit)"},
        {"set A\n", "@s.seq:1: set takes NAME VALUE"},
        {"set A 1 2\n", "@s.seq:1: set takes NAME VALUE"},
        {"set A 1\n", "@s.seq: no steps"},
        // cleanup
        {"GetMaxVolume\ncleanup:\nSetVolume 0\ncleanup:\n",
         "@s.seq:4: a second cleanup: (the cleanup starts at @s.seq:2)"},
        {"\ncleanup:\nSetVolume 0\n",
         "@s.seq:2: cleanup: with no steps before it: the sequence tests nothing"},
        {"GetMaxVolume\ncleanup: now\n", "@s.seq:2: cleanup: stands on a line of its own"},
        {"GetMaxVolume\ncleanup:\nNoSuch\n", "@s.seq:3: unknown command NoSuch"},
        // a person's slips: the nearest name, the quotes a word processor types
        {"SetVolme 3\n", "@s.seq:1: unknown command SetVolme: did you mean SetVolume?"},
        {"getmaxvolume\n", "@s.seq:1: unknown command getmaxvolume: did you mean GetMaxVolume?"},
        {"GetMaxVolume expect valeu==15\n",
         "@s.seq:1: this step has no field 'valeu': did you mean value?"},
        {"GetMaxVolume expect level==15\n",
         "@s.seq:1: this step has no field 'level' (it has value)"},
        {"prompt \u201CIs the LED on?\u201D\n",
         "@s.seq:1: prompt takes one \"TEXT\" (the line has typographic quotes, which read as "
         "letters: type \" or ')"},
        {"note \u2018look\u2019 ok\n",
         "@s.seq:1: note takes one \"TEXT\" (the line has typographic quotes, which read as "
         "letters: type \" or ')"},
        // includes
        {"include\n", "@s.seq:1: include takes one FILE"},
        {"include a.seq b.seq\n", "@s.seq:1: include takes one FILE"},
        {"include ${WHERE}\n",
         "@s.seq:1: include ${WHERE}: ${WHERE} is not set (set WHERE VALUE, or --define "
         "WHERE=VALUE)"},
        {"GetMaxVolume\ninclude none.seq\n",
         "@s.seq:2: include none.seq: cannot read the sequence @none.seq: No such file or "
         "directory"},
        {"include s.seq\n", "@s.seq:1: include s.seq: a cycle: @s.seq -> @s.seq"},
    };
    for (const Refused& c : cases) {
        const std::string path = write("s.seq", c.text);
        Sequence seq;
        const base::Status loaded = loadSequence(path, seq);
        EXPECT_EQ(loaded.kind(), base::ErrorKind::Usage) << c.text;
        EXPECT_EQ(loaded.message(), at(c.error)) << c.text;
    }
}

// The limit applies to a line after its values are put in, not as it was typed. The first line has
// 6 + 40000 bytes and passes; the second is only a few characters long in the file but grows to 6
// + 80000 bytes.
TEST_F(Plans, ALongValueCannotGrowALinePastItsLimit) {
    // Each set doubles the one before: without a bound, memory runs out.
    std::string text = "set A " + std::string(40000, 'x') + "\n";
    // With the limit in force, loading stops at the set of B. C, which would hold 160000
    // characters, is never built, and the command that uses it is not reached.
    text += "set B ${A}${A}\nset C ${B}${B}\nSetMicInType 1 ${C}\n";
    const std::string path = write("s.seq", text);
    Sequence seq;
    const base::Status loaded = loadSequence(path, seq);
    EXPECT_EQ(loaded.message(), path + ":2: set B: longer than 65536 bytes with its values put in");
}

// A small tree of files and what loading its first one gives: either one message or the place each
// step came from. When error is set, steps is left empty and is not looked at.
struct Included {
    std::vector<std::pair<const char*, const char*>> files;  // the first is the sequence
    const char* error;                                       // null: it loads
    std::vector<std::string> steps;                          // FILE:LINE of each step, @ the folder
};

TEST_F(Plans, IncludesReadTheirFilesWhereTheyAre) {
    const Included cases[] = {
        // relative to the including file, at any depth
        {{{"a.seq", "GetMaxVolume\ninclude sub/b.seq\nSetVolume 1\n"},
          {"sub/b.seq", "include c.seq\nGetMaxVolume\n"},
          {"sub/c.seq", "StartKeyTest\n"}},
         nullptr,
         {"@a.seq:1", "@sub/c.seq:1", "@sub/b.seq:2", "@a.seq:3"}},
        // a file of values only, and the same file twice (not a cycle)
        {{{"a.seq", "include v.seq\nSetVolume ${V}\ninclude v.seq\n"}, {"v.seq", "set V 3\n"}},
         nullptr,
         {"@a.seq:2"}},
        // cleanup in an included file would make what follows the include cleanup: refused
        {{{"a.seq", "include b.seq\nSetVolume 0\n"}, {"b.seq", "GetMaxVolume\ncleanup:\n"}},
         "@b.seq:2: cleanup: in an included file; write it in @a.seq, the sequence itself "
         "(included from @a.seq:1)"},
        {{{"a.seq", "GetMaxVolume\ninclude sub/b.seq\n"}, {"sub/b.seq", "GetMaxVolume\nNoSuch\n"}},
         "@sub/b.seq:2: unknown command NoSuch (included from @a.seq:2)"},
        {{{"a.seq", "include b.seq\n"}, {"b.seq", "include c.seq\n"}, {"c.seq", "SetVolume x\n"}},
         "@c.seq:1: SetVolume: argument 'volume' must be a byte, 0 to 255 (got 'x') (included "
         "from @b.seq:1)"},
        {{{"a.seq", "GetMaxVolume\ninclude b.seq\n"}, {"b.seq", "GetMaxVolume\ninclude a.seq\n"}},
         "@b.seq:2: include a.seq: a cycle: @a.seq -> @b.seq -> @a.seq (included from @a.seq:2)"},
        {{{"a.seq", "include sub/b.seq\n"}, {"sub/b.seq", "include ../sub/b.seq\n"}},
         "@sub/b.seq:1: include ../sub/b.seq: a cycle: @sub/b.seq -> @sub/../sub/b.seq "
         "(included from @a.seq:1)"},
        {{{"a.seq", "GetMaxVolume\ninclude sub/b.seq\n"}, {"sub/b.seq", "include none.seq\n"}},
         "@sub/b.seq:1: include none.seq: cannot read the sequence @sub/none.seq: No such file or "
         "directory (included from @a.seq:2)"},
        {{{"a.seq", "GetMaxVolume\ninclude sub\n"}, {"sub/b.seq", "GetMaxVolume\n"}},
         "@a.seq:2: include sub: the sequence @sub is not a file"},
        {{{"a.seq", "GetMaxVolume\ncleanup:\ninclude b.seq\n"},
          {"b.seq", "SetVolume 0\ncleanup:\n"}},
         "@b.seq:2: cleanup: in an included file; write it in @a.seq, the sequence itself "
         "(included from @a.seq:3)"},
        {{{"a.seq", "include b.seq\nGetMaxVolume\n"}, {"b.seq", "cleanup:\n"}},
         "@b.seq:1: cleanup: in an included file; write it in @a.seq, the sequence itself "
         "(included from @a.seq:1)"},
        {{{"a.seq", "include v.seq\n"}, {"v.seq", "set V 3\n"}}, "@a.seq: no steps"},
        // an unclosed quote and a long line in an included file name it too
        {{{"a.seq", "include b.seq\n"}, {"b.seq", "prompt \"open\n"}},
         "@b.seq:1: a quote opened at column 8 is not closed (included from @a.seq:1)"},
    };
    for (const Included& c : cases) {
        testkit::TempDir own("kolvane-plan");
        root = own.path() + "/";
        for (const auto& [name, text] : c.files) write(name, text);
        Sequence seq;
        const base::Status loaded = loadSequence(root + c.files[0].first, seq);
        const std::string first = c.files[0].second;
        if (c.error != nullptr) {
            EXPECT_EQ(loaded.kind(), base::ErrorKind::Usage) << first;
            EXPECT_EQ(loaded.message(), at(c.error)) << first;
            continue;
        }
        ASSERT_TRUE(loaded) << first << loaded.message();
        std::vector<std::string> where, want;
        for (const Step& s : seq.steps) where.push_back(s.file + ":" + std::to_string(s.line));
        for (const std::string& s : c.steps) want.push_back(at(s));
        EXPECT_EQ(where, want) << first;
    }
}

// The same name, payload.bin, is used from two folders. The included file finds it beside itself
// in sub/, while the top file looks in its own folder, so which message or path comes back shows
// the folder that was searched.
TEST_F(Plans, AnIncludedFilesInputsAreItsOwnFoldersAndItsPullsThePhones) {
    write("sub/payload.bin", "x");
    const std::string path = write("a.seq", "include sub/b.seq\npush payload.bin p.bin\n");
    write("sub/b.seq", "push payload.bin p.bin\npull p.bin got.bin\ncompare got.bin payload.bin\n");
    Sequence seq;
    const base::Status loaded = loadSequence(path, seq);
    // The top sequence's folder has no payload.bin: its own push is refused.
    EXPECT_EQ(loaded.message(),
              path + ":2: push: cannot read " + root + "payload.bin: No such file or directory");
    // Drops the top file's own push and keeps the include. The path is unchanged, so the next load
    // reads the new content.
    write("a.seq", "include sub/b.seq\n");
    // Loads into the same Sequence that the refused load was given. The count of three that
    // follows holds only if nothing from that first attempt is left in it.
    ASSERT_TRUE(loadSequence(path, seq));
    ASSERT_EQ(seq.steps.size(), 3u);
    EXPECT_EQ(seq.steps[0].paths[0], root + "sub/payload.bin");
    EXPECT_EQ(seq.steps[2].paths[0], "got.bin");  // the pull's, in the phone's folder
    // No earlier pull made a payload.bin, so this side of the compare is an input and resolves to
    // the included file's folder, unlike got.bin on the other side.
    EXPECT_EQ(seq.steps[2].paths[1], root + "sub/payload.bin");
    // The loader also lists the files it read, the top one first and then its include, with their
    // full paths.
    EXPECT_EQ(seq.files, (std::vector<std::string>{path, root + "sub/b.seq"}));
}

// Each text makes exactly two steps, a prompt and then a SetVolume, so one case shows a value both
// inside quotes and as a bare argument.
struct ValueCase {
    const char* text;
    Defines defines;
    std::string message;  // the prompt's text, as shown
    int volume;           // the SetVolume request's byte
};

// A define wins over a set of the same name: "set VOL 3" with VOL defined as 7 gives 7. Without a
// define the later set wins, so 3 then 4 gives 4. A set may use earlier values: A is 1, so ${A}2
// makes B 12. "$${V}" stays as the text "${V}", and a "$" with no brace is left alone.
TEST_F(Plans, ValuesFromSetAndDefineGoIntoWordsQuotedOrNot) {
    const ValueCase cases[] = {
        {"set VOL 3\nprompt \"at ${VOL}?\"\nSetVolume ${VOL}\n", {}, "at 3?", 3},
        {"set VOL 3\nprompt \"at ${VOL}?\"\nSetVolume ${VOL}\n", {{"VOL", "7"}}, "at 7?", 7},
        {"prompt \"at ${VOL}?\"\nSetVolume ${VOL}\n", {{"VOL", "9"}}, "at 9?", 9},
        {"set VOL 3\nset VOL 4\nprompt \"${VOL}\"\nSetVolume ${VOL}\n", {}, "4", 4},
        {"set A 1\nset B ${A}2\nprompt \"${A}+${B}\"\nSetVolume ${B}\n", {}, "1+12", 12},
        {"set V 5\nprompt \"$${V} is ${V}\"\nSetVolume ${V}\n", {}, "${V} is 5", 5},
        {"set V 5\nprompt \"$V and ${V}\"\nSetVolume ${V}\n", {}, "$V and 5", 5},
        {"set V \"1 2\"\nprompt \"${V}\"\nSetVolume 1\n", {}, "1 2", 1},
    };
    for (const ValueCase& c : cases) {
        const std::string path = write("s.seq", c.text);
        Sequence seq;
        const base::Status loaded = loadSequence(path, seq, c.defines);
        ASSERT_TRUE(loaded) << c.text << loaded.message();
        ASSERT_EQ(seq.steps.size(), 2u) << c.text;
        EXPECT_EQ(seq.steps[0].message, c.message) << c.text;
        // The argument is the fifth byte, after four that come before it. The size is checked
        // fatally first, so that reading index 4 cannot run past the end.
        ASSERT_EQ(seq.steps[1].request.size(), 5u) << c.text;
        EXPECT_EQ(seq.steps[1].request[4], c.volume) << c.text;
        // The step's text holds the line with its values put in, so "SetVolume ${VOL}" is kept as
        // "SetVolume 3" and not as it was written.
        EXPECT_EQ(seq.steps[1].text, "SetVolume " + std::to_string(c.volume)) << c.text;
    }
}

TEST_F(Plans, AValueIsOneWordAndCanBeALimitOrAField) {
    const std::string path = write("s.seq",
                                   "set SSID \"line ap\"\nset LOW 1\nset F value\n"
                                   "ConnectWifiAP ${SSID}\n"
                                   "GetMaxVolume expect ${F}==${LOW} value in ${LOW}..15\n"
                                   "GetMaxVolume expect value==\"${LOW}\"\n");
    Sequence seq;
    const base::Status loaded = loadSequence(path, seq);
    ASSERT_TRUE(loaded) << loaded.message();
    ASSERT_EQ(seq.steps.size(), 3u);
    const Bytes& ssid = seq.steps[0].request;
    EXPECT_EQ(std::string(ssid.begin() + 4, ssid.end() - 1), "line ap");
    EXPECT_EQ(seq.steps[0].text, "ConnectWifiAP \"line ap\"");
    EXPECT_EQ(describe(seq.steps[1]), "GetMaxVolume expect[value==1;value in 1..15]");
    EXPECT_EQ(seq.steps[1].expects[1].rule(), "1..15");
    EXPECT_EQ(describe(seq.steps[2]), "GetMaxVolume expect[value==1]");
}

// Values are put into the include's file name before it is opened, so a define chooses which file
// is read. What that file sets is then visible to the lines after the include in the top file.
TEST_F(Plans, IncludedFilesShareValuesAndDefinesStandOverThem) {
    write("model-a.seq", "set VOL 3\n");
    write("model-b.seq", "set VOL 9\n");
    const std::string path = write("s.seq", "include model-${MODEL}.seq\nSetVolume ${VOL}\n");
    // The last case picks model-b.seq, which sets VOL to 9, yet the request carries 1: a define
    // also stands over a set made in an included file.
    const struct {
        Defines defines;
        int volume;
    } cases[] = {
        {{{"MODEL", "a"}}, 3},
        {{{"MODEL", "b"}}, 9},
        {{{"MODEL", "b"}, {"VOL", "1"}}, 1},
    };
    for (const auto& c : cases) {
        Sequence seq;
        const base::Status loaded = loadSequence(path, seq, c.defines);
        ASSERT_TRUE(loaded) << loaded.message();
        ASSERT_EQ(seq.steps.size(), 1u);
        EXPECT_EQ(seq.steps[0].request[4], c.volume);
    }
    Sequence seq;
    // The message quotes the include as written, with ${MODEL}, and then the path it led to,
    // model-c.seq, so both the line and the value behind it can be seen.
    EXPECT_EQ(loadSequence(path, seq, {{"MODEL", "c"}}).message(),
              path + ":1: include model-${MODEL}.seq: cannot read the sequence " + root +
                  "model-c.seq: No such file or directory");
}

// A --define no line uses is a slip (a name mistyped, the wrong plan): refused,
// naming the names the plan does use.
TEST_F(Plans, ADefineNoLineUsesIsRefusedNamingThoseItUses) {
    write("v.seq", "set RSSI_MIN -80\n");
    const std::string path = write("s.seq",
                                   "include v.seq\nset VOL 3\n"
                                   "GetConnectAPInfo expect rssi>=${RSSI_MIN}\nSetVolume ${VOL}\n");
    const struct {
        Defines defines;
        std::string error;  // empty: it loads
    } cases[] = {
        {{{"RSSI_MIN", "-70"}}, ""},
        {{{"RSSI_MN", "-70"}},
         "--define RSSI_MN: no line of @s.seq uses ${RSSI_MN}: did you mean RSSI_MIN?"},
        {{{"BAND", "7"}}, "--define BAND: no line of @s.seq uses ${BAND} (it uses RSSI_MIN, VOL)"},
    };
    for (const auto& c : cases) {
        Sequence seq;
        const base::Status loaded = loadSequence(path, seq, c.defines);
        EXPECT_EQ(loaded.message(), c.error.empty() ? "" : at(c.error));
    }
    const std::string plain = write("p.seq", "GetMaxVolume\n");
    Sequence seq;
    EXPECT_EQ(loadSequence(plain, seq, {{"X", "1"}}).message(),
              at("--define X: no line of @p.seq uses ${X} (it uses no ${NAME})"));
}

// Which plan ran: a plan is its steps as they run and the files its pushes
// send, wherever they are written. Each case is a change to one plan and
// whether the hash follows it.
TEST_F(Plans, ThePlansHashChangesWithWhatRunsAndOnlyWithThat) {
    struct Files {
        std::string main =
            "# the line's plan\nset VOL 7\ninclude inc.seq\nSetVolume ${VOL}\n"
            "push payload.bin p.bin\npull p.bin got.bin\n"
            "compare got.bin payload.bin\nexec supply current\ncleanup:\nSetVolume 0\n";
        std::string inc = "GetMaxVolume expect value in 1..15\n";
        std::string payload = std::string("\x00\x01payload", 9);
        std::string fixture = "#!/bin/sh\necho '{\"current\": 95}'\n";
        Defines defines;
    };
    auto hashOf = [&](const Files& f, const std::string& where) {
        write(where + "/payload.bin", f.payload);
        write(where + "/fixtures/supply", f.fixture);
        fs::permissions(root + where + "/fixtures/supply", fs::perms(0755));
        write(where + "/inc.seq", f.inc);
        const std::string path = write(where + "/main.seq", f.main);
        Sequence seq;
        const base::Status loaded = loadSequence(path, seq, f.defines);
        EXPECT_TRUE(loaded) << loaded.message();
        std::string again;
        EXPECT_TRUE(planHash(seq, again));
        EXPECT_EQ(again, seq.planHash) << "the hash is the sequence's, however often it is taken";
        EXPECT_EQ(seq.planHash.size(), 64u) << "SHA-256 in hex";
        return seq.planHash;
    };
    const std::string base = hashOf(Files{}, "a");
    const struct {
        const char* what;
        std::function<void(Files&)> change;
        bool changes;
    } cases[] = {
        {"a byte of an included file's step",
         [](Files& f) { f.inc = "GetMaxVolume expect value in 1..16\n"; }, true},
        {"a step added in an included file", [](Files& f) { f.inc += "GetBatteryTemp\n"; }, true},
        {"a value from --define over set",
         [](Files& f) {
             f.defines = {{"VOL", "9"}};
         },
         true},
        {"a set value", [](Files& f) { f.main.replace(f.main.find("VOL 7"), 5, "VOL 8"); }, true},
        {"a byte of the pushed file", [](Files& f) { f.payload[1] = '\x02'; }, true},
        {"the pushed file one byte longer", [](Files& f) { f.payload += '\0'; }, true},
        {"a byte of an exec's program", [](Files& f) { f.fixture[f.fixture.size() - 3] = '6'; },
         true},
        {"a step moved into the cleanup",
         [](Files& f) {
             f.main.replace(f.main.find("compare"), 0, "cleanup:\n");
             f.main.erase(f.main.rfind("cleanup:\n"), 9);
         },
         true},
        {"two steps swapped",
         [](Files& f) {
             f.main.replace(f.main.find("include inc.seq\nSetVolume ${VOL}\n"), 33,
                            "SetVolume ${VOL}\ninclude inc.seq\n");
         },
         true},
        {"a prompt's text", [](Files& f) { f.inc += "prompt \"Is it red?\"\n"; }, true},
        // What changes nothing that is sent or judged leaves it.
        {"a --define that says what set says",
         [](Files& f) {
             f.defines = {{"VOL", "7"}};
         },
         false},
        {"a comment changed and one added",
         [](Files& f) {
             f.main.replace(0, 17, "# the plan, rev B");
             f.inc += "# a note for the next engineer\n";
         },
         false},
        {"blank lines and spacing",
         [](Files& f) {
             f.main = "\n\n" + f.main;
             f.main.replace(f.main.find("SetVolume ${VOL}"), 16, "SetVolume    ${VOL}   ");
             f.inc = "\n" + f.inc + "\n\n";
         },
         false},
        {"a step moved from the sequence into its include",
         [](Files& f) {
             f.main.erase(f.main.find("SetVolume ${VOL}\n"), 17);
             f.inc += "SetVolume ${VOL}\n";
         },
         false},
        {"its value written in place of ${VOL}",
         [](Files& f) { f.main.replace(f.main.find("SetVolume ${VOL}"), 16, "SetVolume 7"); },
         false},
    };
    for (const auto& c : cases) {
        Files f;
        c.change(f);
        EXPECT_EQ(hashOf(f, "a") != base, c.changes) << c.what;
    }
    // The same plan in another folder is the same plan.
    EXPECT_EQ(hashOf(Files{}, "b/c"), base);
}

// A file a pull of the plan writes to an absolute path is the run's, as a
// relative one is: what the last run left there is not in the hash, and
// the run's own pull may change it before a compare or push reads it.
TEST_F(Plans, AFileAPullWritesAtAnAbsolutePathIsNotThePlans) {
    const std::string pulled = root + "out/cal.bin";
    write("ref.bin", "reference");
    const std::string path =
        write("abs.seq", "pull cal.bin " + pulled + "\ncompare " + pulled + " ref.bin\n");
    std::string first;
    for (const char* left : {"the last run's bytes", "another run's"}) {
        SCOPED_TRACE(left);
        write("out/cal.bin", left);
        Sequence seq;
        const base::Status loaded = loadSequence(path, seq);
        ASSERT_TRUE(loaded) << loaded.message();
        EXPECT_EQ(seq.inputs.count(pulled), 0u);
        EXPECT_EQ(seq.inputs.count(root + "ref.bin"), 1u);
        if (first.empty()) first = seq.planHash;
        EXPECT_EQ(seq.planHash, first);
    }
}

TEST(Limits, WhatEachHoldsAndHowItIsKept) {
    auto number = [](int64_t n) { return Value::ofNumber("v", n); };
    auto keys = [](const char* t) { return Value::ofText("keys", t); };
    Expectation range;
    range.kind = LimitKind::Range;
    range.low = 1;
    range.high = 15;
    Expectation has;
    has.kind = LimitKind::Has;
    has.members = {114, 115, 116};
    Expectation ge;
    ge.op = Op::Ge;
    ge.value = "1";
    ge.number = 1;
    EXPECT_EQ(range.rule(), "1..15");
    EXPECT_EQ(has.rule(), "has 114,115,116");
    EXPECT_EQ(ge.rule(), ">=1");
    const struct {
        Value value;
        const Expectation* e;
        bool holds;
    } cases[] = {
        {number(1), &range, true},
        {number(15), &range, true},
        {number(0), &range, false},
        {number(16), &range, false},
        {keys("1"), &range, false},
        {keys("114 115 116 0 0 0 0 0"), &has, true},
        {keys("116 0 115 0 114"), &has, true},  // any order, gaps of no key
        {keys("114 115 113 0"), &has, false},
        {keys("1114 115 116"), &has, false},  // whole codes, not digits
        {keys("0 0 0"), &has, false},
        {keys(""), &has, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(holds(c.value, *c.e), c.holds)
            << c.value.text << c.value.number << " " << c.e->rule();
    }
}

// Each operator as the plan reads it: its typed limit, and the same limit
// back from the JSON the reports and the store keep and from its rule, as
// older stations kept it.
TEST(Limits, EachOperatorIsTypedOnceAndComesBackTheSame) {
    const std::vector<FieldInfo> fields = {
        {"value", false, -1000, 1000}, {"keys", true, 0, 0, true}, {"type", true}};
    const struct {
        const char* words;
        const char* op;
        std::optional<int64_t> low, high;  // the bounds it gives a whole number
        const char* json;                  // its "value" or "members", when it has one
    } cases[] = {
        {"value in -5..15", "in", -5, 15, nullptr},
        {"value==0x10", "==", 16, 16, "16"},
        {"value != 3", "!=", {}, {}, "3"},
        {"value<100", "<", {}, 99, "100"},
        {"value<=100", "<=", {}, 100, "100"},
        {"value>-20", ">", -19, {}, "-20"},
        {"value>=20", ">=", 20, {}, "20"},
        {"keys has 115,114", "has", {}, {}, "[115,114]"},
        {"type==KV-PROX-01", "==", {}, {}, "\"KV-PROX-01\""},
        {"type!=", "!=", {}, {}, "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        std::vector<Word> words;
        std::string error;
        ASSERT_TRUE(splitLine(c.words, words, error));
        std::vector<Limit> limits;
        ASSERT_TRUE(parseExpectations(words, fields, limits, error)) << error;
        ASSERT_EQ(limits.size(), 1u);
        const Limit& l = limits[0];
        EXPECT_EQ(l.opText(), c.op);
        EXPECT_EQ(l.lowBound(), c.low);
        EXPECT_EQ(l.highBound(), c.high);
        const nlohmann::json j = limitJson(l);
        EXPECT_EQ(j["op"], c.op);
        EXPECT_EQ(j.value("low", nlohmann::json()),
                  c.low ? nlohmann::json(*c.low) : nlohmann::json());
        EXPECT_EQ(j.value("high", nlohmann::json()),
                  c.high ? nlohmann::json(*c.high) : nlohmann::json());
        const char* key = l.kind == LimitKind::Has ? "members" : "value";
        EXPECT_EQ(j.value(key, nlohmann::json()),
                  c.json ? nlohmann::json::parse(c.json) : nlohmann::json());
        const std::optional<Limit> fromJson = limitFromJson(j);
        ASSERT_TRUE(fromJson.has_value());
        EXPECT_EQ(limitJson(*fromJson), j);
        const std::optional<Limit> fromRule = limitOfRule(l.field, l.rule(), l.text);
        ASSERT_TRUE(fromRule.has_value());
        EXPECT_EQ(limitJson(*fromRule), limitJson(l)) << l.rule();
        // An older station's {field, rule}: no type kept, read from the rule.
        const std::optional<Limit> old = limitFromJson({{"field", l.field}, {"rule", l.rule()}});
        ASSERT_TRUE(old.has_value());
        EXPECT_EQ(old->rule(), l.rule());
    }
    // What no station writes is no limit.
    for (const char* rule : {"", "=>3", "<abc", "has a,b", "1..", "in 1..2"})
        EXPECT_FALSE(limitOfRule("value", rule, false).has_value()) << rule;
}

// A number as a person writes it, read exactly and written back the same.
TEST(Decimals, ReadAsWrittenAndPrintedBackSo) {
    const struct {
        const char* text;
        const char* back;  // empty: refused, why holds what it says
        const char* why;
    } cases[] = {
        {"3.71", "3.71", ""},
        {"4.20", "4.2", ""},  // a trailing zero is no digit of its own
        {"-0.5", "-0.5", ""},
        {"0.000001", "0.000001", ""},
        {"-12", "-12", ""},
        {"0x10", "16", ""},
        {"123456789.123456", "123456789.123456", ""},
        {"9223372036854775807", "9223372036854775807", ""},
        {"3.1234567", "", "has more than 6 digits after the point"},
        {"1234567890.123456", "", "has more than 15 digits"},
        {"3.", "", "is not a number"},
        {".5", "", "is not a number"},
        {"3.7.1", "", "is not a number"},
        {"1e3", "", "is not a number"},
        {"3,71", "", "is not a number"},
        {"--1.5", "", "is not a number"},
    };
    for (const auto& c : cases) {
        Decimal d;
        const std::string why = parseDecimal(c.text, d);
        EXPECT_EQ(why, c.why) << c.text;
        if (*c.back != '\0') {
            EXPECT_EQ(d.text(), c.back) << c.text;
            // A decimal's JSON number (a double) holds it and reads back as it
            // (a whole one is a JSON integer).
            Decimal again;
            if (!d.whole()) {
                EXPECT_TRUE(decimalOfDouble(d.approx(), again)) << c.text;
                EXPECT_EQ(again, d) << c.text;
            }
        }
    }
    // Exact comparison, where binary fractions would not be.
    Decimal a, b, c;
    ASSERT_EQ(parseDecimal("4.2", a), "");
    ASSERT_EQ(parseDecimal("4.20", b), "");
    ASSERT_EQ(parseDecimal("4.200001", c), "");
    EXPECT_EQ(a, b);
    EXPECT_LT(a, c);
    EXPECT_LT(Decimal(-1), Decimal::of(-5, 1));
    EXPECT_EQ(Decimal::of(30, 1), Decimal(3));
    Decimal tenth;
    EXPECT_TRUE(decimalOfDouble(0.1 + 0.2, tenth) == false);  // 0.30000000000000004
}

// A decimal limit on a fixture's or a typed field, at and around each bound.
TEST(Limits, DecimalsAreJudgedExactlyAtTheirBounds) {
    const struct {
        const char* words;
        const char* value;
        bool holds;
        bool marginal;
    } cases[] = {
        {"v in 3.6..4.2 marginal 3.5..4.3", "3.71", true, false},
        {"v in 3.6..4.2 marginal 3.5..4.3", "4.2", true, false},  // at the limit's bound
        {"v in 3.6..4.2 marginal 3.5..4.3", "3.6", true, false},
        {"v in 3.6..4.2 marginal 3.5..4.3", "4.200001", true, true},
        {"v in 3.6..4.2 marginal 3.5..4.3", "4.3", true, true},  // at the marginal bound
        {"v in 3.6..4.2 marginal 3.5..4.3", "3.5", true, true},
        {"v in 3.6..4.2 marginal 3.5..4.3", "4.300001", false, false},
        {"v in 3.6..4.2 marginal 3.5..4.3", "3.499999", false, false},
        {"v in 3.6..4.2 marginal 3.5..4.3", "4", true, false},  // a whole value, a decimal limit
        {"v in -1.25..-0.25", "-0.5", true, false},
        {"v in -1.25..-0.25", "-1.25", true, false},
        {"v in -1.25..-0.25", "-1.26", false, false},
        {"v in -1.25..-0.25", "-0.2", false, false},
        {"v <= 4.2", "4.2", true, false},
        {"v < 4.2", "4.2", false, false},
        {"v < 4.2", "4.199999", true, false},
        {"v == 0.3", "0.30", true, false},
        {"v != 0.3", "0.3", false, false},
        {"v >= -0.000001", "0", true, false},
        {"v > 0.1", "0.100001", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.words) + " with " + c.value);
        std::vector<Word> words;
        std::string error;
        ASSERT_TRUE(splitLine(c.words, words, error));
        std::vector<Limit> limits;
        ASSERT_TRUE(parseExpectations(words, {}, limits, error, true)) << error;
        ASSERT_EQ(limits.size(), 1u);
        Decimal n;
        ASSERT_EQ(parseDecimal(c.value, n), "");
        const Value v = Value::ofNumber("v", n);
        EXPECT_EQ(holds(v, limits[0]), c.holds);
        EXPECT_EQ(isMarginal(v, limits[0]), c.marginal);
        // Kept as the store and the reports keep it, it judges the same.
        const std::optional<Limit> kept = limitFromJson(limitJson(limits[0]));
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->rule(), limits[0].rule());
        EXPECT_EQ(holds(v, *kept), c.holds);
        const std::optional<Limit> old = limitOfRule("v", limits[0].rule(), false);
        ASSERT_TRUE(old.has_value());
        EXPECT_EQ(holds(v, *old), c.holds);
    }
}

}  // namespace
}  // namespace station
