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
#include <iostream>
#include <map>

#include "base/bounded_read.h"
#include "base/fd.h"
#include "station/run/commands.h"
#include "station/run/run.h"

namespace station::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the operator looks at the stop flag and the clock.
constexpr int kLookMs = 100;

bool stopped(const std::atomic<bool>* stop) {
    return gInterrupted || (stop != nullptr && *stop);
}

// Notes as lines beside the steps' own; a prompt nobody can answer fails.
class Printer : public Operator {
  public:
    Printer(std::mutex& printing, bool several, bool json)
        : mPrinting(printing), mSeveral(several), mJson(json) {}

    Reply ask(const std::string&, const std::string&, int, const std::atomic<bool>*) override {
        return Reply{Verdict::Fail, Answer{}, "no one answers prompts on this run"};
    }
    void note(const std::string& phone, const std::string& text) override {
        if (text.empty()) return;
        std::lock_guard<std::mutex> lock(mPrinting);
        // With --json, standard output holds the report alone.
        (mJson ? std::cerr : std::cout)
            << (mSeveral ? phone + "  " : "") << "note: " << printable(text) << std::endl;
    }

    // Who answers at the terminal (--operator), stored with each answer given there.
    std::string by;

  private:
    std::mutex& mPrinting;
    bool mSeveral;
    bool mJson;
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
    AnswersFile(std::mutex& printing, bool several, bool json, std::string path,
                std::vector<bool> passes)
        : Printer(printing, several, json), mPath(std::move(path)), mPasses(std::move(passes)) {}

    Reply ask(const std::string& phone, const std::string&, int,
              const std::atomic<bool>*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::size_t next = mNext[phone]++;
        const Answer given = answerBy("", Channel::AnswersFile, nowMs());
        if (next >= mPasses.size()) {
            return Reply{Verdict::Fail, given,
                         "the answers file " + mPath + " has no answer left for this prompt (it " +
                             "holds " + std::to_string(mPasses.size()) + ")"};
        }
        return Reply{mPasses[next] ? Verdict::Pass : Verdict::Fail, given, ""};
    }

  private:
    std::string mPath;
    std::vector<bool> mPasses;
    std::mutex mMutex;
    std::map<std::string, std::size_t> mNext;
};

// The person at the controlling terminal, one prompt at a time whatever the
// phones: y or n and Enter.
class Terminal : public Printer {
  public:
    Terminal(std::mutex& printing, bool several, bool json) : Printer(printing, several, json) {
        mTty.reset(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
        // No controlling terminal, yet stdin is one: it is the operator's.
        if (!mTty) mTty.reset(fcntl(0, F_DUPFD_CLOEXEC, 0));
    }

    Reply ask(const std::string& phone, const std::string& text, int timeoutMs,
              const std::atomic<bool>* stop) override {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        {
            std::unique_lock<std::mutex> lock(mTurnLock);
            while (mAsking) {
                if (stopped(stop)) return Reply{Verdict::Stopped, {}, ""};
                if (Clock::now() >= deadline) return Reply{Verdict::TimedOut, {}, ""};
                mTurnFree.wait_for(lock, std::chrono::milliseconds(kLookMs));
            }
            mAsking = true;
        }
        // The terminal is the next phone's however this question ends.
        struct Turn {
            Terminal& t;
            ~Turn() {
                std::lock_guard<std::mutex> lock(t.mTurnLock);
                t.mAsking = false;
                t.mTurnFree.notify_one();
            }
        } turn{*this};
        // What was typed before the question is no answer to it.
        tcflush(mTty.get(), TCIFLUSH);
        say("\n" + phone + ": " + printable(text) + " [y/n] ");
        std::string line;
        for (;;) {
            if (stopped(stop)) {
                say("(stopped)\n");
                return Reply{Verdict::Stopped, {}, ""};
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                say("\n(no answer in time)\n");
                return Reply{Verdict::TimedOut, {}, ""};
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
                    line += buf[i];
                    continue;
                }
                std::string said = trim(line);
                line.clear();
                std::transform(said.begin(), said.end(), said.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                if (said == "y" || said == "yes" || said == "n" || said == "no") {
                    const bool pass = said[0] == 'y';
                    return Reply{pass ? Verdict::Pass : Verdict::Fail,
                                 answerBy(by, Channel::Terminal, nowMs()), ""};
                }
                say("y or n: ");
            }
        }
    }

  private:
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
                     "the terminal " + why + " before an answer"};
    }

    base::Fd mTty;
    // One question at a time (a flag, not a timed mutex: waiting for it must
    // still see a stop and the prompt's deadline).
    std::mutex mTurnLock;
    std::condition_variable mTurnFree;
    bool mAsking = false;
};

}  // namespace

base::Status readAnswers(const std::string& path, std::vector<bool>& passes) {
    std::string text;
    if (base::Status read = base::readBounded(path, kAnswersBound, text, "--answers " + path);
        !read)
        return read;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string said = trim(line.substr(0, line.find('#')));
        if (said.empty()) continue;
        if (said != "pass" && said != "fail") {
            return {base::ErrorKind::Usage, path + ":" + std::to_string(number) + ": '" +
                                                printable(said) + "' is not pass or fail"};
        }
        passes.push_back(said == "pass");
    }
    return base::Status::ok();
}

base::Status chooseOperator(const Options& o, const Sequence& seq, std::size_t phones,
                            std::mutex& printing, std::unique_ptr<Operator>& out) {
    const bool several = phones > 1;
    if (!o.answers.empty()) {
        std::vector<bool> passes;
        if (base::Status read = readAnswers(o.answers, passes); !read) return read;
        out =
            std::make_unique<AnswersFile>(printing, several, o.json, o.answers, std::move(passes));
    } else if (o.yes) {
        out = std::make_unique<Yes>(printing, several, o.json);
    } else if (seq.hasPrompts()) {
        if (!isatty(0)) {
            return {base::ErrorKind::Usage,
                    "the sequence " + seq.path +
                        " has prompts and no terminal answers them here: give --answers FILE "
                        "(pass or fail a line) or --yes"};
        }
        out = std::make_unique<Terminal>(printing, several, o.json);
    } else {
        out = std::make_unique<Printer>(printing, several, o.json);
    }
    static_cast<Printer&>(*out).by = o.operatorId;
    return base::Status::ok();
}

}  // namespace station::cli
