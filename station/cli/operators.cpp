// The command line's operators: the terminal, an answers file, --yes.
#include "station/cli/operators.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "base/bounded_read.h"
#include "base/fd.h"
#include "station/run/commands.h"
#include "station/run/run.h"

namespace station::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the operator looks at the stop flag and the clock.
constexpr int kLookMs = 100;

// Two sources end a wait: the process's interrupt flag, and the run's own stop flag. The second
// may be null, and then the interrupt alone counts.
bool stopped(const std::atomic<bool>* stop) {
    return gInterrupted || (stop != nullptr && *stop);
}

// Notes as lines beside the steps' own; a prompt nobody can answer fails.
class Printer : public Operator {
  public:
    explicit Printer(Screen& screen) : mScreen(screen) {}

    Reply ask(const std::string&, const std::string&, int, const std::atomic<bool>*) override {
        return Reply{Verdict::Fail, Answer{}, "no one answers prompts on this run", ""};
    }
    Reply askValue(const std::string&, const std::string&, bool, int,
                   const std::atomic<bool>*) override {
        return Reply{Verdict::Fail, Answer{},
                     "no one types values on this run: an ask takes the terminal or --answers "
                     "(value TEXT)",
                     ""};
    }
    void note(const std::string& phone, const std::string& text) override {
        if (text.empty()) return;
        std::lock_guard<std::mutex> lock(mScreen.printing());
        mScreen.line((mScreen.several() ? mScreen.nameOf(phone) + "  " : "") +
                     "note: " + printable(text));
    }

    // Who answers at the terminal (--operator), stored with each answer given there.
    std::string by;

  protected:
    Screen& mScreen;
};

class Yes : public Printer {
  public:
    using Printer::Printer;
    Reply ask(const std::string&, const std::string&, int, const std::atomic<bool>*) override {
        return Reply{Verdict::Pass, answerBy("", Channel::Yes, nowMs()), ""};
    }
};

// Each phone's run takes the file's answers from its first.
class AnswersFile : public Printer {
  public:
    AnswersFile(Screen& screen, std::string path, std::vector<AnswerLine> answers)
        : Printer(screen), mPath(std::move(path)), mPasses(std::move(answers)) {}

    Reply ask(const std::string& phone, const std::string&, int,
              const std::atomic<bool>*) override {
        return next(phone, false);
    }
    Reply askValue(const std::string& phone, const std::string&, bool, int,
                   const std::atomic<bool>*) override {
        return next(phone, true);
    }

  private:
    // The phone's next answer; one of the other kind fails the step (the
    // file was checked against the sequence, so only a run that went
    // another way than the sequence reads, after a failure, meets it).
    Reply next(const std::string& phone, bool value) {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::size_t next = mNext[phone]++;
        const Answer given = answerBy("", Channel::AnswersFile, nowMs());
        const char* what = value ? "value" : "prompt";
        if (next >= mPasses.size()) {
            return Reply{Verdict::Fail, given,
                         "the answers file " + mPath + " has no answer left for this " + what +
                             " (it holds " + std::to_string(mPasses.size()) + ")",
                         ""};
        }
        const AnswerLine& a = mPasses[next];
        if (a.isValue != value) {
            return Reply{Verdict::Fail, given,
                         mPath + ":" + std::to_string(a.line) + " answers a " +
                             (a.isValue ? "value" : "prompt") + ", not this " + what,
                         ""};
        }
        return Reply{a.isValue || a.pass ? Verdict::Pass : Verdict::Fail, given, "", a.value};
    }

    std::string mPath;
    std::vector<AnswerLine> mPasses;
    std::mutex mMutex;
    std::map<std::string, std::size_t> mNext;
};

// The person at the controlling terminal, one prompt at a time whatever the
// phones: y or n and Enter. While it asks, the other phones' lines wait.
class Terminal : public Printer {
  public:
    explicit Terminal(Screen& screen) : Printer(screen) {
        mTty.reset(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
        // No controlling terminal, yet stdin is one: it is the operator's.
        if (!mTty) mTty.reset(fcntl(0, F_DUPFD_CLOEXEC, 0));
    }

    Reply ask(const std::string& phone, const std::string& text, int timeoutMs,
              const std::atomic<bool>* stop) override {
        return converse(mScreen.nameOf(phone) + ": " + printable(text) + " [y/n] ", timeoutMs, stop,
                        [this](std::string said, std::string& again) -> std::optional<Reply> {
                            std::transform(said.begin(), said.end(), said.begin(),
                                           [](unsigned char c) { return std::tolower(c); });
                            if (said == "y" || said == "yes" || said == "n" || said == "no") {
                                const bool pass = said[0] == 'y';
                                return Reply{pass ? Verdict::Pass : Verdict::Fail,
                                             answerBy(by, Channel::Terminal, nowMs()), "", ""};
                            }
                            again = "y or n: ";
                            return std::nullopt;
                        });
    }

    // A value and Enter (a barcode scanner's too); asked again until it is one.
    Reply askValue(const std::string& phone, const std::string& text, bool number, int timeoutMs,
                   const std::atomic<bool>* stop) override {
        return converse(
            mScreen.nameOf(phone) + ": " + printable(text) +
                (number ? " (a number) " : " (a text) "),
            timeoutMs, stop,
            [this, number](const std::string& said, std::string& again) -> std::optional<Reply> {
                Decimal n;
                if (said.empty()) {
                    again = "a value: ";
                } else if (said.size() > kMaxTypedBytes) {
                    again = "at most " + std::to_string(kMaxTypedBytes) + " bytes: ";
                } else if (number && !parseDecimal(said, n).empty()) {
                    again = "a number (" + parseDecimal(said, n) + "): ";
                } else {
                    return Reply{Verdict::Pass, answerBy(by, Channel::Terminal, nowMs()), "", said};
                }
                return std::nullopt;
            });
    }

  private:
    // Asks question and reads lines until take makes one an answer (else it
    // says what to ask again), the time is up or the run stops.
    Reply converse(
        const std::string& question, int timeoutMs, const std::atomic<bool>* stop,
        const std::function<std::optional<Reply>(const std::string&, std::string&)>& take) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        {
            std::unique_lock<std::mutex> lock(mTurnLock);
            while (mAsking) {
                if (stopped(stop)) return Reply{Verdict::Stopped, {}, "", ""};
                if (Clock::now() >= deadline) return Reply{Verdict::TimedOut, {}, "", ""};
                mTurnFree.wait_for(lock, std::chrono::milliseconds(kLookMs));
            }
            mAsking = true;
        }
        // The terminal is the next phone's however this question ends, and
        // what the others printed meanwhile is shown first.
        struct Turn {
            Terminal& t;
            ~Turn() {
                {
                    std::lock_guard<std::mutex> lock(t.mScreen.printing());
                    t.mScreen.release();
                }
                std::lock_guard<std::mutex> lock(t.mTurnLock);
                t.mAsking = false;
                t.mTurnFree.notify_one();
            }
        } turn{*this};
        {
            std::lock_guard<std::mutex> lock(mScreen.printing());
            mScreen.hold();
        }
        // What was typed before the question is no answer to it.
        tcflush(mTty.get(), TCIFLUSH);
        // A line of its own after a blank one: the unit, the question, the keys.
        say("\n" + question);
        std::string line;
        for (;;) {
            if (stopped(stop)) {
                say("(stopped)\n");
                return Reply{Verdict::Stopped, {}, "", ""};
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                say("\n(no answer in time)\n");
                return Reply{Verdict::TimedOut, {}, "", ""};
            }
            pollfd p{mTty.get(), POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, kLookMs)));
            if (ready < 0 && errno != EINTR) return noAnswer("cannot be read");
            if (ready <= 0) continue;
            char buf[256];
            const ssize_t n = read(mTty.get(), buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return noAnswer(n == 0 ? "closed" : "cannot be read");
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    // A line past what any answer holds is cut: it is asked again anyway.
                    if (line.size() <= kMaxTypedBytes + 1) line += buf[i];
                    continue;
                }
                const std::string said = trim(line);
                line.clear();
                std::string again;
                if (std::optional<Reply> r = take(said, again)) return *r;
                say(again);
            }
        }
    }

    void say(const std::string& s) {
        std::size_t at = 0;
        while (at < s.size()) {
            const ssize_t n = write(mTty.get(), s.data() + at, s.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    Reply noAnswer(const std::string& why) {
        return Reply{Verdict::Fail, answerBy(by, Channel::Terminal, nowMs()),
                     "the terminal " + why + " before an answer", ""};
    }

    base::Fd mTty;
    // One question at a time (a flag, not a timed mutex: waiting for it must
    // still see a stop and the prompt's deadline).
    std::mutex mTurnLock;
    std::condition_variable mTurnFree;
    bool mAsking = false;
};

}  // namespace

base::Status readAnswers(const std::string& path, std::vector<AnswerLine>& answers) {
    std::string text;
    if (base::Status read = base::readBounded(path, kAnswersBound, text, "--answers " + path);
        !read)
        return read;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string said = trim(line.substr(0, line.find('#')));
        if (said.empty()) continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        AnswerLine a;
        a.line = number;
        if (said.rfind("value", 0) == 0 &&
            (said.size() == 5 || said[5] == ' ' || said[5] == '\t')) {
            a.isValue = true;
            a.value = trim(said.substr(5));
            if (a.value.empty()) return {base::ErrorKind::Usage, where + "value needs its TEXT"};
            if (a.value.size() > kMaxTypedBytes) {
                return {base::ErrorKind::Usage, where + "a value holds at most " +
                                                    std::to_string(kMaxTypedBytes) + " bytes"};
            }
        } else if (said == "pass" || said == "fail") {
            a.pass = said == "pass";
        } else {
            return {base::ErrorKind::Usage,
                    where + "'" + printable(said) + "' is not pass, fail or value TEXT"};
        }
        answers.push_back(std::move(a));
    }
    return base::Status::ok();
}

base::Status checkAnswers(const std::string& path, const std::vector<AnswerLine>& answers,
                          const Sequence& seq) {
    std::size_t next = 0;
    // The main steps, then the cleanup: the order a run asks them in.
    for (Section section : {Section::Main, Section::Cleanup}) {
        for (const Step& step : seq.steps) {
            if (step.section != section) continue;
            if (step.kind != StepKind::Prompt && step.kind != StepKind::Ask) continue;
            if (next >= answers.size()) return base::Status::ok();
            const AnswerLine& a = answers[next++];
            const std::string where = path + ":" + std::to_string(a.line) + ": ";
            const std::string asked = (step.file.empty() ? seq.path : step.file) + ":" +
                                      std::to_string(step.line) + " asks \"" +
                                      printable(step.message) + "\"";
            if (step.kind == StepKind::Prompt && a.isValue) {
                return {base::ErrorKind::Usage,
                        where + "a value, where " + asked + ", a prompt: pass or fail"};
            }
            if (step.kind == StepKind::Ask && !a.isValue) {
                return {base::ErrorKind::Usage,
                        where + "pass or fail, where " + asked + " for a value: value TEXT"};
            }
            Decimal n;
            if (step.kind == StepKind::Ask && step.typedNumber) {
                if (const std::string why = parseDecimal(a.value, n); !why.empty()) {
                    return {base::ErrorKind::Usage, where + "'" + printable(a.value) + "' " + why +
                                                        ", where " + asked + " for a number"};
                }
            }
        }
    }
    return base::Status::ok();
}

Screen::Screen(std::ostream& out, std::mutex& printing, const std::vector<Phone>& phones)
    : mOut(out), mPrinting(printing), mSeveral(phones.size() > 1) {
    for (const Phone& p : phones) {
        if (!p.serial.empty()) mSerials[p.address.text()] = printable(p.serial);
    }
}

std::string Screen::nameOf(const std::string& address) const {
    const auto at = mSerials.find(address);
    return at == mSerials.end() ? address : at->second;
}

std::string Screen::fullNameOf(const std::string& address) const {
    const auto at = mSerials.find(address);
    return at == mSerials.end() ? address : at->second + " (" + address + ")";
}

void Screen::line(const std::string& text) {
    if (mHeld) {
        mKept.push_back(text);
        return;
    }
    mOut << text << '\n' << std::flush;
}

void Screen::hold() {
    mHeld = true;
}

void Screen::release() {
    mHeld = false;
    for (const std::string& text : mKept) mOut << text << '\n';
    mKept.clear();
    mOut << std::flush;
}

base::Status chooseOperator(const Options& o, const Sequence& seq, Screen& screen,
                            std::unique_ptr<Operator>& out) {
    if (!o.answers.empty()) {
        std::vector<AnswerLine> passes;
        if (base::Status read = readAnswers(o.answers, passes); !read) return read;
        if (base::Status fits = checkAnswers(o.answers, passes, seq); !fits) return fits;
        out = std::make_unique<AnswersFile>(screen, o.answers, std::move(passes));
    } else if (o.yes) {
        out = std::make_unique<Yes>(screen);
    } else if (seq.hasPrompts()) {
        if (!isatty(0)) {
            return {base::ErrorKind::Usage,
                    "the sequence " + seq.path +
                        " has prompts and no terminal answers them here: give --answers FILE "
                        "(pass or fail a line) or --yes"};
        }
        out = std::make_unique<Terminal>(screen);
    } else {
        out = std::make_unique<Printer>(screen);
    }
    static_cast<Printer&>(*out).by = o.operatorId;
    return base::Status::ok();
}

}  // namespace station::cli
