// Each run on a phone of its own: the phone started with its defect, the
// sequence run through the station's own runner, the phone watched for
// dying while it runs, and the run's end made a row.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "sim/coverage/coverage.h"
#include "station/run/run.h"
#include "station/run/sequence_run.h"

extern char** environ;

namespace coverage {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a phone may take to serve: a JVM's start on a machine busy with the other phones.
constexpr auto kStartBound = std::chrono::seconds(60);
// A run that ended on a link failure waits this long for its phone's death to
// show, so a crash is told as one and not as a catch.
constexpr auto kDeathBound = std::chrono::milliseconds(1000);
constexpr auto kTick = std::chrono::milliseconds(20);

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The operator at one unit: every prompt passes, but the ones about the
// defect's part fail when the operator's eye is simulated.
class UnitOperator : public station::Operator {
  public:
    explicit UnitOperator(std::optional<std::string> fails) : mFails(std::move(fails)) {}
    station::Reply ask(const std::string&, const std::string& text, int,
                       const std::atomic<bool>*) override {
        station::Reply r;
        r.verdict = mFails && text.find(*mFails) != std::string::npos ? station::Verdict::Fail
                                                                      : station::Verdict::Pass;
        r.answer = station::Answer{"the simulated operator", station::nowMs()};
        return r;
    }
    // A typed value is a person's reading, which no defect here changes: none is typed.
    station::Reply askValue(const std::string&, const std::string&, bool, int,
                            const std::atomic<bool>*) override {
        return station::Reply{station::Verdict::Fail, station::Answer{},
                              "the simulated operator types no values", ""};
    }
    void note(const std::string&, const std::string&) override {}

  private:
    std::optional<std::string> mFails;
};

// How a process ended, for a person.
std::string endText(int status) {
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// The phone's last word of its own in its log (its lines start with its
// name; the rest is the library's log), for a fault's row.
std::string lastLogLine(const std::string& log) {
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line)) {
        if (line.rfind("kolvane-phone: ", 0) == 0 && line.rfind("kolvane-phone: serving", 0) != 0)
            last = line;
    }
    return last.empty() ? "" : ": " + station::printable(last);
}

// One simulated phone in its own process group, its log and port file in dir.
class PhoneProcess {
  public:
    PhoneProcess(const Setup& setup, const std::string& dir, const Chosen* defect) : mDir(dir) {
        fs::create_directories(dir + "/sandbox");
        std::vector<std::string> args = {setup.phone, "--addr", "127.0.0.1:0", "--sandbox",
                                         dir + "/sandbox"};
        if (!setup.keys.empty()) args.insert(args.end(), {"--keys", setup.keys});
        if (!setup.timing.empty()) args.insert(args.end(), {"--timing", setup.timing});
        if (defect != nullptr) args.insert(args.end(), {"--defect", defect->argument()});
        // The environment is the process's own; each phone gets a copy with its port file.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "KOLVANE_DIAG_PORT_FILE=", 23) != 0 &&
                std::strncmp(*e, "KOLVANE_DIAG_ADDR=", 18) != 0)
                env.emplace_back(*e);
        }
        env.push_back("KOLVANE_DIAG_PORT_FILE=" + dir + "/port");
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, logPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int spawned =
            posix_spawn(&mPid, setup.phone.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            mPid = 0;
            mWhy = "cannot start " + setup.phone + ": " + std::strerror(spawned);
        }
    }
    ~PhoneProcess() {
        if (mPid == 0) return;
        // The whole group: what the phone started goes with it, dead or alive.
        kill(-mPid, SIGKILL);
        if (!mEnded) {
            while (waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    PhoneProcess(const PhoneProcess&) = delete;
    PhoneProcess& operator=(const PhoneProcess&) = delete;

    // The port it serves on, once it does: 0 with why() when it died or did not in time.
    int awaitPort() {
        if (mPid == 0) return 0;
        for (const auto end = Clock::now() + kStartBound; Clock::now() < end;) {
            // The port is published when the diag service listens, which is
            // before the library's commands are registered with it: a request
            // then is answered "bad command". The phone says when it serves.
            int port = 0;
            if (serving()) std::ifstream(mDir + "/port") >> port;
            if (port > 0) return port;
            if (ended()) {
                mWhy =
                    "the phone " + endText(mStatus) + " before it served" + lastLogLine(logPath());
                return 0;
            }
            if (diaglink::gInterrupted) return 0;
            std::this_thread::sleep_for(kTick);
        }
        mWhy = "the phone did not serve within " +
               std::to_string(std::chrono::seconds(kStartBound).count()) + " s";
        return 0;
    }
    // Whether it has ended by itself (reaped here; its status then in status()).
    bool ended() {
        if (mEnded) return true;
        if (mPid > 0 && waitpid(mPid, &mStatus, WNOHANG) == mPid) mEnded = true;
        return mEnded;
    }
    int status() const { return mStatus; }
    bool serving() const {
        std::ifstream in(logPath());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("kolvane-phone: serving", 0) == 0) return true;
        }
        return false;
    }
    const std::string& why() const { return mWhy; }
    std::string logPath() const { return mDir + "/phone.log"; }

  private:
    std::string mDir;
    pid_t mPid = 0;
    bool mEnded = false;
    int mStatus = 0;
    std::string mWhy;
};

// For a missed defect that only a person sees: why no prompt failed it.
std::string whyMissed(const Setup& setup, const Defect& d) {
    if (!d.prompt) return "";
    if (!setup.answersByDefect) return "only a person sees it: --answers-by-defect";
    for (const station::Step& s : setup.sequence->steps) {
        if (s.kind == station::StepKind::Prompt && s.message.find(*d.prompt) != std::string::npos)
            return "";
    }
    return "no prompt asks \"" + station::printable(*d.prompt) + "\"";
}

Row runOne(const Setup& setup, const Chosen* defect, const std::string& dir) {
    Row row;
    if (defect != nullptr) {
        row.defect = defect->defect->name;
        row.value = defect->value.value_or("");
    }
    PhoneProcess phone(setup, dir, defect);
    const Clock::time_point startedPhone = Clock::now();
    const int port = phone.awaitPort();
    if (port == 0) {
        row.state = State::PhoneFault;
        row.message = phone.why();
        row.seconds = secondsSince(startedPhone);
        row.startSeconds = row.seconds;
        return row;
    }

    const double startSeconds = secondsSince(startedPhone);
    station::Address address;
    address.host = "127.0.0.1";
    address.port = port;
    station::Link link(address, setup.requestTimeoutMs, 1);
    std::atomic<bool> stop{false};
    link.stopWhen(&stop);

    // The watch: the run's deadline, and the phone's death while it runs.
    std::mutex watching;
    bool done = false, timedOut = false, died = false;
    const Clock::time_point started = Clock::now();
    std::thread watch([&] {
        const auto deadline = started + std::chrono::milliseconds(setup.runTimeoutMs);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(watching);
                if (done) return;
                if (phone.ended()) {
                    died = true;
                    stop = true;
                    return;
                }
                if (Clock::now() >= deadline) {
                    timedOut = true;
                    stop = true;
                }
            }
            std::this_thread::sleep_for(kTick);
        }
    });

    // The step that failed the unit, as it ended, and whether the deadline had come by then.
    bool failed = false, failedInTime = false;
    auto onStep = [&](const station::StepReport& s) {
        if (failed || s.status == station::StepStatus::Pass) return;
        failed = true;
        failedInTime = !stop;
        row.line = s.line;
        row.step = s.text;
        row.status = s.status;
        // Its files by their names in the sequence: the scratch folders are gone when it is read.
        row.message = s.message;
        for (const std::string& folder : {dir + "/out/", setup.sequence->folder + "/"}) {
            for (std::size_t at; (at = row.message.find(folder)) != std::string::npos;)
                row.message.erase(at, folder.size());
        }
        row.seconds = secondsSince(started);
    };
    UnitOperator oper(setup.answersByDefect && defect != nullptr ? defect->defect->prompt
                                                                 : std::nullopt);
    station::SequenceOptions options;
    options.oper = &oper;
    // The fixture programs find the phone's state by its address (sim/fixture/state.h).
    options.fixture.phone = address.text();
    options.fixture.position = 1;
    const station::PhoneReport report =
        station::runSequence(link, *setup.sequence, dir + "/out", options, onStep);
    {
        std::lock_guard<std::mutex> lock(watching);
        done = true;
    }
    watch.join();
    const double ran = secondsSince(started);
    // A phone that crashed takes its link down with it: give its end time to show.
    if (!died && report.exit == station::kLinkFailure) {
        for (const auto end = Clock::now() + kDeathBound; !died && Clock::now() < end;) {
            died = phone.ended();
            if (!died) std::this_thread::sleep_for(kTick);
        }
    }

    if (died) {
        row.state = State::PhoneFault;
        row.message = "the phone " + endText(phone.status()) + " while the sequence ran" +
                      lastLogLine(phone.logPath());
        row.seconds = ran;
    } else if (failed && failedInTime) {
        row.state = defect == nullptr ? State::FalseReject : State::Caught;
    } else if (timedOut) {
        row = Row{row.defect, row.value, State::TimedOut};
        row.message =
            "the run went past --run-timeout " + std::to_string(setup.runTimeoutMs) + " ms";
        row.seconds = ran;
    } else if (report.exit == station::kPassed) {
        row.state = defect == nullptr ? State::Passed : State::Missed;
        row.seconds = ran;
        if (defect != nullptr) row.message = whyMissed(setup, *defect->defect);
    } else {
        // Not a step's failure, yet not passed: the station's folder for the run.
        row.state = defect == nullptr ? State::FalseReject : State::Caught;
        if (!failed) row.seconds = ran;
        if (row.message.empty()) row.message = report.kept.message();
    }
    row.startSeconds = startSeconds;
    row.runSeconds = ran;
    return row;
}

}  // namespace

std::vector<Row> runAll(const Setup& setup, const std::vector<Chosen>& chosen) {
    std::vector<Row> rows(chosen.size() + 1);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < rows.size() && !diaglink::gInterrupted;) {
            const Chosen* defect = i == 0 ? nullptr : &chosen[i - 1];
            const std::string name = defect == nullptr ? "good" : defect->defect->name;
            const std::string dir = setup.scratch + "/" + std::to_string(i) + "-" + name;
            rows[i] = runOne(setup, defect, dir);
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    };
    std::vector<std::thread> workers;
    const std::size_t jobs =
        std::min<std::size_t>(static_cast<std::size_t>(setup.jobs), rows.size());
    for (std::size_t j = 0; j < jobs; ++j) workers.emplace_back(work);
    for (std::thread& t : workers) t.join();
    return rows;
}

}  // namespace coverage
