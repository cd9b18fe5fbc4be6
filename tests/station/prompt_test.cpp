// kolvane-station run as a process, its prompts answered from a terminal
// (a pty of the test's own), an answers file or --yes, against fake phones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/fake_phone.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

using testkit::FakePhone;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kGetMaxVolume = 0xFFCC;
constexpr uint16_t kSetVolume = 0xFFCB;

// A phone whose GetMaxVolume answers 15 and which keeps SetVolume's last byte.
class Phone {
  public:
    Phone()
        : fake([this](const Bytes& req) -> std::vector<Bytes> {
              const uint16_t code = static_cast<uint16_t>(req[2] | req[3] << 8);
              // A held phone answers once the test opens it (10 s at most).
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
              while (held && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              if (code == kGetMaxVolume) {
                  Bytes a = FakePhone::answer(req, 37);
                  a[5] = 15;
                  return {a};
              }
              if (code == kSetVolume && req.size() > 4) volume = req[4];
              return {FakePhone::answer(req, 36)};
          }) {}
    std::string addr() const { return "127.0.0.1:" + std::to_string(fake.port()); }
    std::atomic<int> volume{-1};
    std::atomic<bool> held{false};
    FakePhone fake;
};

struct Ran {
    // Stays -1 when the child could not be started or a signal ended it, so it matches none of the
    // exit codes the tests expect.
    int exit = -1;
    std::string out;  // stdout and stderr; on a terminal, all it showed
};

class Prompts : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    testkit::Launch launch(const std::vector<std::string>& args) {
        testkit::Launch l;
        l.argv = {KOLVANE_STATION,      "run",   "--db",
                  dir.path() + "/r.db", "--out", dir.path() + "/out" + std::to_string(++runs)};
        l.argv.insert(l.argv.end(), args.begin(), args.end());
        l.home = dir.path();
        // A store that cannot take the runs keeps them here, not in the user's folder.
        l.env = {"KOLVANE_STATION_SPOOL=" + dir.path() + "/spool"};
        return l;
    }

    // With stdin from /dev/null: no terminal.
    Ran run(const std::vector<std::string>& args) {
        testkit::Launch l = launch(args);
        l.out = l.err = dir.path() + "/output.txt";
        const testkit::Ran ran = testkit::run(l);
        return {ran.exit, ran.out};
    }

    // On a terminal of its own: each question it asks gets the next answer,
    // once beforeAnswer(n) has returned for the n-th (from 0).
    Ran runOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& answers,
                      const std::function<void(std::size_t)>& beforeAnswer = {}) {
        testkit::Launch l = launch(args);
        l.terminal = true;
        testkit::Child child(std::move(l));
        Ran r;
        if (!child.started()) {
            ADD_FAILURE() << child.why();
            return r;
        }
        const int master = child.terminal();
        std::size_t asked = 0, given = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) {
                // Which question was left waiting, for the next look at a run that hung.
                ADD_FAILURE() << "the station's terminal did not close within 60 s, " << asked
                              << " questions seen, " << given << " answered: " << r.out;
                child.kill();
                break;
            }
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[1024];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO: the station has closed the terminal
            r.out.append(buf, static_cast<std::size_t>(n));
            // A question ends its line with [y/n] or what it asks for, and, asked
            // again, with what it takes.
            asked = 0;
            for (const char* end : {"[y/n] ", "y or n: ", "(a number) ", "(a text) ",
                                    "point): ", "number): ", "a value: ", "bytes: "})
                asked += count(r.out, end);
            while (given < asked && given < answers.size()) {
                if (beforeAnswer) beforeAnswer(given);
                const std::string line = answers[given++] + "\n";
                if (::write(master, line.data(), line.size()) < 0) break;
            }
        }
        r.exit = child.finish();
        return r;
    }

    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    testkit::TempDir dir{"kolvane-prompt"};
    int runs = 0;
    // With a Phone that answers 15 the second line passes, so the result of a run rests on the two
    // prompts alone.
    const std::string kSequence =
        "note \"Look at the LED\"\n"
        "GetMaxVolume expect value==15\n"
        "prompt \"Is the LED on?\"\n"
        "prompt \"Is the display clean?\"\n";
};

TEST_F(Prompts, TheTerminalAsksEachAndTakesYOrN) {
    Phone phone;
    const std::string seq = write("s.seq", kSequence);
    // Three answers serve two prompts: "maybe" goes to the first [y/n], "y" to the repeated
    // question, and "n" to the second prompt, which makes the exit status 1.
    const Ran r = runOnTerminal({"--addr", phone.addr(), seq}, {"maybe", "y", "n"});
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(has(r.out, "note: Look at the LED")) << r.out;
    EXPECT_TRUE(has(r.out, phone.addr() + ": Is the LED on? [y/n] ")) << r.out;
    EXPECT_TRUE(has(r.out, "y or n: ")) << r.out;
    EXPECT_TRUE(has(r.out, phone.addr() + "  PASS prompt \"Is the LED on?\"")) << r.out;
    // The text ends before the time of the answer, which differs from run to run.
    EXPECT_TRUE(has(r.out, phone.addr() + "  FAIL prompt \"Is the display clean?\"  (answered by "
                                          "terminal at "))
        << r.out;
    EXPECT_TRUE(has(r.out, "  -- failed by terminal")) << r.out;
    EXPECT_EQ(phone.fake.count(kGetMaxVolume), 1);
}

// Who answered is the operator at the terminal (--operator), with where it
// was answered: an answers file or --yes is no person's judgment.
TEST_F(Prompts, EachAnswerSaysWhoGaveItAndWhere) {
    Phone phone;
    const std::string seq = write("s.seq", "prompt \"Is the LED on?\"\n");
    const std::string answers = write("answers.txt", "pass\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool terminal;
        const char* by;
        const char* channel;
    };
    const Case cases[] = {
        {"the terminal, its operator named", {"--operator", "OP-9"}, true, "OP-9", "terminal"},
        {"the terminal, no operator", {}, true, "terminal", "terminal"},
        {"an answers file",
         {"--operator", "OP-9", "--answers", answers},
         false,
         "answers file",
         "answers file"},
        {"--yes", {"--operator", "OP-9", "--yes"}, false, "--yes", "--yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--addr", phone.addr(), "--json", seq};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran r = c.terminal ? runOnTerminal(args, {"y"}) : run(args);
        EXPECT_EQ(r.exit, 0) << r.out;
        EXPECT_TRUE(has(r.out, std::string("\"by\": \"") + c.by + "\"")) << r.out;
        EXPECT_TRUE(has(r.out, std::string("\"channel\": \"") + c.channel + "\"")) << r.out;
    }
}

TEST_F(Prompts, SeveralPhonesAskTheTerminalOneAtATime) {
    Phone a, b;
    const std::string seq = write("s.seq", "prompt \"Is the LED on?\"\n");
    const Ran r = runOnTerminal({"--addr", a.addr(), "--addr", b.addr(), seq}, {"y", "n"});
    EXPECT_EQ(r.exit, 1) << r.out;
    // Also makes sure the search for a second question below finds one; npos there would satisfy
    // the comparison by itself.
    EXPECT_EQ(count(r.out, "[y/n] "), 2u) << r.out;
    // The second question waits for the first one's answer (its echo).
    const std::size_t first = r.out.find("[y/n] ");
    // The terminal echoes the typed line and turns its newline into \r\n. Were the echo missing,
    // answered would be npos and the comparison would fail.
    const std::size_t answered = r.out.find("y\r\n", first);
    EXPECT_LT(answered, r.out.find("[y/n] ", first + 1)) << r.out;
    for (const Phone* p : {&a, &b}) {
        EXPECT_TRUE(has(r.out, p->addr() + ": Is the LED on? [y/n] ")) << r.out;
    }
    // Which phone asks first is not fixed, so one pass and one fail are counted without tying them
    // to an address.
    EXPECT_EQ(count(r.out, "  PASS prompt"), 1u) << r.out;
    EXPECT_EQ(count(r.out, "  FAIL prompt"), 1u) << r.out;
}

// A question stands out: a blank line, the unit's serial, the text, [y/n];
// what the other phone did meanwhile is shown once it is answered.
TEST_F(Prompts, APromptHoldsTheOtherPhonesLinesUntilItIsAnswered) {
    Phone a, b;
    b.held = true;  // b's first answer waits until a asks
    const std::string seq = write("s.seq",
                                  "GetMaxVolume expect value==15\n"
                                  "SetVolume 3\n"
                                  "prompt \"Is the LED on?\"\n");
    const std::string phones = write("phones", a.addr() + " SN-A\n" + b.addr() + " SN-B\n");
    const Ran r = runOnTerminal({"--addr-file", phones, seq}, {"y", "y"}, [&](std::size_t n) {
        if (n != 0) return;
        b.held = false;
        // b's steps have ended (its SetVolume came) before the answer goes.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (b.volume != 3 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(r.exit, 0) << r.out;
    ASSERT_EQ(b.volume, 3) << r.out;
    // On a terminal every line ends \r\n: a blank line, then the question.
    const std::size_t asked = r.out.find("\r\n\r\nSN-A: Is the LED on? [y/n] ");
    ASSERT_NE(asked, std::string::npos) << r.out;
    const std::size_t answered = r.out.find("y\r\n", asked);
    ASSERT_NE(answered, std::string::npos) << r.out;
    for (const char* line : {"SN-B  PASS GetMaxVolume", "SN-B  PASS SetVolume 3"}) {
        const std::size_t at = r.out.find(line);
        EXPECT_GT(at, answered) << line << "\n" << r.out;
        EXPECT_NE(at, std::string::npos) << line << "\n" << r.out;
    }
    EXPECT_TRUE(has(r.out, "\r\n\r\nSN-B: Is the LED on? [y/n] ")) << r.out;
    EXPECT_TRUE(has(r.out, "SN-A  PASS prompt \"Is the LED on?\"")) << r.out;
    EXPECT_TRUE(has(r.out, "SN-A (" + a.addr() + "): 3 passed, 0 failed")) << r.out;
    EXPECT_TRUE(has(r.out, "SN-B (" + b.addr() + "): 3 passed, 0 failed")) << r.out;
}

TEST_F(Prompts, ATerminalPromptNobodyAnswersFailsAtItsTimeout) {
    Phone phone;
    const std::string seq = write("s.seq", kSequence);
    const auto start = std::chrono::steady_clock::now();
    const Ran r = runOnTerminal({"--addr", phone.addr(), "--prompt-timeout", "300ms", seq}, {});
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_TRUE(has(r.out, "(no answer in time)")) << r.out;
    EXPECT_TRUE(has(r.out, "FAIL prompt \"Is the LED on?\"")) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

struct AnswersCase {
    const char* what;
    const char* answers;  // the file; null: --yes
    int exit;
    std::vector<std::string> lines;  // each phone shows these
};

TEST_F(Prompts, AnAnswersFileOrYesAnswersEveryPhonesPromptsInOrder) {
    // The first file has a comment line, an empty line, indentation and a trailing comment, and
    // still counts as two answers. Both phones are expected to show the same lines, so one phone's
    // answers do not use up the other's.
    const AnswersCase cases[] = {
        {"pass then fail",
         "pass\n# the display\n\n  fail  # smudged\n",
         1,
         {"PASS prompt \"Is the LED on?\"",
          "FAIL prompt \"Is the display clean?\"  (answered by answers file at "}},
        {"all pass",
         "pass\npass\n",
         0,
         {"PASS prompt \"Is the LED on?\"", "PASS prompt \"Is the display clean?\""}},
        {"too few",
         "pass\n",
         1,
         {"PASS prompt \"Is the LED on?\"",
          "FAIL prompt \"Is the display clean?\"  -- the answers file @ has no answer left for "
          "this prompt (it holds 1)"}},
        {"--yes",
         nullptr,
         0,
         {"PASS prompt \"Is the LED on?\"", "PASS prompt \"Is the display clean?\""}},
    };
    for (const AnswersCase& c : cases) {
        Phone a, b;
        const std::string seq = write("s.seq", kSequence);
        const std::string file = write("answers.txt", c.answers ? c.answers : "");
        std::vector<std::string> args = {"--addr", a.addr(), "--addr", b.addr(), seq};
        if (c.answers != nullptr) {
            args.insert(args.end(), {"--answers", file});
        } else {
            args.push_back("--yes");
        }
        const Ran r = run(args);
        EXPECT_EQ(r.exit, c.exit) << c.what << "\n" << r.out;
        for (const Phone* p : {&a, &b}) {
            EXPECT_TRUE(has(r.out, p->addr() + "  note: Look at the LED")) << c.what << r.out;
            for (std::string line : c.lines) {
                // The line is a copy, so the @ can be replaced by the path of the answers file,
                // known only at run time.
                if (line.find('@') != std::string::npos) line.replace(line.find('@'), 1, file);
                EXPECT_TRUE(has(r.out, p->addr() + "  " + line)) << c.what << "\n" << r.out;
            }
        }
    }
}

struct RefusedCase {
    const char* what;
    std::vector<std::string> args;  // after the phone's address; @ is the test's folder
    std::string told;               // a part of what it says
};

TEST_F(Prompts, WhatCannotBeAnsweredIsRefusedBeforeAnythingIsSent) {
    const std::string seq = write("s.seq", kSequence);
    write("bad.txt", "pass\n\nmaybe\n");
    const RefusedCase cases[] = {
        {"no terminal",
         {seq},
         "the sequence " + seq +
             " has prompts and no terminal answers them here: give --answers FILE (pass or fail "
             "a line) or --yes"},
        {"a line that is no answer",
         {seq, "--answers", "@/bad.txt"},
         "@/bad.txt:3: 'maybe' is not pass, fail or value TEXT"},
        {"no answers file",
         {seq, "--answers", "@/none.txt"},
         "--answers @/none.txt: No such file or directory"},
        {"both",
         {seq, "--answers", "@/bad.txt", "--yes"},
         "--answers and --yes do not go together"},
        {"no unit", {seq, "--yes", "--prompt-timeout", "5"}, "'5' has no unit"},
        {"a define that is no name",
         {seq, "--yes", "--define", "1A=2"},
         "'1A=2' is not NAME=VALUE"},
    };
    for (const RefusedCase& c : cases) {
        Phone phone;
        std::vector<std::string> args = {"--addr", phone.addr()};
        for (std::string a : c.args) {
            if (a[0] == '@') a = dir.path() + a.substr(1);
            args.push_back(a);
        }
        std::string told = c.told;
        if (told[0] == '@') told = dir.path() + told.substr(1);
        if (told.rfind("--answers @", 0) == 0) told.replace(10, 1, dir.path());
        const Ran r = run(args);
        EXPECT_EQ(r.exit, 2) << c.what << "\n" << r.out;
        EXPECT_TRUE(has(r.out, told)) << c.what << "\n" << r.out;
        EXPECT_EQ(phone.fake.connections(), 0) << c.what;
    }
}

// An ask's value typed at the terminal (a scanner types it and Enter the
// same): a value that is not one is asked again, and the value becomes the
// step's field, judged by its limit.
TEST_F(Prompts, TheTerminalTakesATypedValueAndAsksAgainForABadOne) {
    Phone phone;
    const std::string seq =
        write("s.seq",
              "ask \"Battery on the meter, mV?\" as battery number expect battery in 3600..4300 "
              "marginal 3500..4400\nask \"Scan the label\" as label text\n");
    const Ran r =
        runOnTerminal({"--addr", phone.addr(), seq},
                      {"3.7 V", "", std::string(300, '7'), "3.1234567", "3550", "LBL-0042 #7"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(has(r.out, phone.addr() + ": Battery on the meter, mV? (a number) ")) << r.out;
    EXPECT_TRUE(has(r.out, "a number (is not a number): ")) << r.out;
    EXPECT_TRUE(has(r.out, "a number (has more than 6 digits after the point): ")) << r.out;
    EXPECT_TRUE(has(r.out, "a value: ")) << r.out;
    EXPECT_TRUE(has(r.out, "at most 256 bytes: ")) << r.out;
    EXPECT_TRUE(has(r.out,
                    "PASS ask \"Battery on the meter, mV?\" as battery number expect "
                    "battery in 3600..4300 marginal 3500..4400  battery=3550 (limits "
                    "3600..4300 marginal 3500..4400) MARGINAL  (answered by terminal at "))
        << r.out;
    EXPECT_TRUE(has(r.out,
                    "PASS ask \"Scan the label\" as label text  label=LBL-0042 #7  "
                    "(answered by terminal at "))
        << r.out;
}

// An answers file gives an ask its value with `value TEXT`, in the order the
// sequence asks; one that does not fit its step is a usage error before
// anything is sent.
TEST_F(Prompts, AnAnswersFileGivesValuesAndOnesThatDoNotFitAreRefused) {
    const std::string seq = write("s.seq",
                                  "prompt \"Is the LED on?\"\n"
                                  "ask \"Battery, mV?\" as battery number expect battery > 3000\n"
                                  "ask \"Label?\" as label text\n");
    {
        Phone phone;
        const std::string file =
            write("answers.txt", "pass\nvalue 3710\nvalue  LBL 9  # scanned\n");
        const Ran r = run({"--addr", phone.addr(), "--answers", file, seq});
        EXPECT_EQ(r.exit, 0) << r.out;
        EXPECT_TRUE(has(r.out, "battery=3710 (limits >3000)  (answered by answers file at "))
            << r.out;
        EXPECT_TRUE(has(r.out, "label=LBL 9  (answered by answers file at ")) << r.out;
    }
    const struct {
        std::string answers;
        std::string told;  // @: the answers file
    } refused[] = {
        {"pass\nvalue 3.7a\n",
         "@:2: '3.7a' is not a number, where " + seq + ":2 asks \"Battery, mV?\" for a number"},
        {"pass\nvalue 3.1234567\n",
         "@:2: '3.1234567' has more than 6 digits after the point, "
         "where " +
             seq + ":2 asks \"Battery, mV?\" for a number"},
        {"value 1\n",
         "@:1: a value, where " + seq + ":1 asks \"Is the LED on?\", a prompt: pass or fail"},
        {"pass\nfail\n",
         "@:2: pass or fail, where " + seq + ":2 asks \"Battery, mV?\" for a value: value TEXT"},
        {"pass\nvalue\n", "@:2: value needs its TEXT"},
        {"pass\nvalue 1\nvalue " + std::string(257, 'x') + "\n",
         "@:3: a value holds at most 256 bytes"},
        {"pass\nmaybe\n", "@:2: 'maybe' is not pass, fail or value TEXT"},
    };
    for (const auto& c : refused) {
        Phone phone;
        const std::string file = write("answers.txt", c.answers);
        std::string told = c.told;
        told.replace(told.find('@'), 1, file);
        const Ran r = run({"--addr", phone.addr(), "--answers", file, seq});
        EXPECT_EQ(r.exit, 2) << c.answers << "\n" << r.out;
        EXPECT_TRUE(has(r.out, told)) << c.answers << "\n" << r.out;
        EXPECT_EQ(phone.fake.connections(), 0) << c.answers;
    }
}

TEST_F(Prompts, ASequenceWithoutPromptsNeedsNoTerminal) {
    Phone phone;
    const std::string seq = write("s.seq", "note \"n\"\nGetMaxVolume expect value in 1..15\n");
    const Ran r = run({"--addr", phone.addr(), seq});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(has(r.out, "note: n\n")) << r.out;  // one phone: no address before it
}

TEST_F(Prompts, DefinesStandOverTheSequencesValues) {
    const std::string seq = write("s.seq", "set VOL 3\nSetVolume ${VOL}\n");
    const struct {
        std::vector<std::string> defines;
        int volume;  // -1: refused, nothing sent
    } cases[] = {
        {{}, 3},
        {{"--define", "VOL=7"}, 7},
        {{"--define", "VOL=7", "--define", "VOL=9"}, 9},
        // A name no line uses is a slip, never silently ignored.
        {{"--define", "VLO=7"}, -1},
    };
    for (const auto& c : cases) {
        Phone phone;
        std::vector<std::string> args = {"--addr", phone.addr(), seq};
        args.insert(args.end(), c.defines.begin(), c.defines.end());
        const Ran r = run(args);
        EXPECT_EQ(r.exit, c.volume < 0 ? 2 : 0) << r.out;
        EXPECT_EQ(phone.volume, c.volume) << r.out;
        if (c.volume < 0) {
            EXPECT_TRUE(
                has(r.out, "--define VLO: no line of " + seq + " uses ${VLO}: did you mean VOL?"))
                << r.out;
        }
    }
    Phone phone;
    const Ran r = run({"--addr", phone.addr(), write("u.seq", "SetVolume ${LEVEL}\n")});
    EXPECT_EQ(r.exit, 2) << r.out;
    EXPECT_TRUE(has(r.out,
                    "u.seq:1: ${LEVEL} is not set (set LEVEL VALUE, or --define "
                    "LEVEL=VALUE)"))
        << r.out;
    EXPECT_EQ(phone.fake.connections(), 0);
}

}  // namespace
