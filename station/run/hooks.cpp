#include "station/run/hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/bounded_read.h"
#include "station/report/report.h"
#include "station/run/commands.h"
#include "station/run/placement.h"

extern char** environ;

namespace station {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// What is shown of a hook's first line.
constexpr std::size_t kShownLine = 200;

// Gives one line, since JSON escapes newlines inside strings; callers add the newline that ends
// it. Bytes that are not UTF-8 are replaced, where the default would throw.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string firstLineOf(const std::string& text) {
    std::size_t from = 0;
    while (from < text.size() && (text[from] == '\n' || text[from] == '\r')) ++from;
    std::string first = text.substr(from, text.find('\n', from) - from);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.size() > kShownLine) first = first.substr(0, kShownLine) + "...";
    // As the hook wrote it: it is escaped once, where it is shown.
    return first;
}

// The -1 marks the descriptor as closed, so the poll loop passes it by and a second call does
// nothing.
void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Reads what fd has into out, keeping at most kHookOutputBound; false at its end.
bool drain(int fd, std::string& out, bool& cut) {
    return base::readAvailable(fd, out, kHookOutputBound, cut);
}

const char* signalName(int sig) {
    const char* name = strsignal(sig);
    return name != nullptr ? name : "a signal";
}

// The children of this process, read from /proc into pids; how many (async-signal-safe).
int childrenOf(pid_t* pids, int most) {
    char path[64] = "/proc/self/task/";
    // The keeper has one thread: its task id is its pid.
    char digits[16];
    int n = 0;
    for (pid_t p = getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    std::size_t at = std::strlen(path);
    while (n > 0) path[at++] = digits[--n];
    const char tail[] = "/children";
    for (const char c : tail) path[at++] = c;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    int count = 0;
    pid_t current = 0;
    bool inNumber = false;
    for (;;) {
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                current = current * 10 + (buf[i] - '0');
                inNumber = true;
            } else if (inNumber) {
                if (count < most) pids[count++] = current;
                current = 0;
                inNumber = false;
            }
        }
    }
    if (inNumber && count < most) pids[count++] = current;
    close(fd);
    return count;
}

// Kills every process under the keeper: each one killed hands its own
// children to the keeper (a subreaper), so this goes on until none is left.
void endTree() {
    pid_t pids[512];
    for (;;) {
        const int n = childrenOf(pids, 512);
        for (int i = 0; i < n; ++i) kill(pids[i], SIGKILL);
        int status = 0;
        const pid_t reaped = waitpid(-1, &status, n == 0 ? WNOHANG : 0);
        if (reaped < 0 && errno == ECHILD) return;
        if (reaped == 0 && n == 0) {
            // A child not yet listed (just forked): wait for it.
            waitpid(-1, &status, 0);
        }
    }
}

// The first process of a hook's tree, in the forked child: it starts the
// shell, and every process the hook starts, however it forks or whatever
// session it makes, stays below it (PR_SET_CHILD_SUBREAPER). When the shell
// exits, when the station asks (SIGTERM) and when the station dies
// (PR_SET_PDEATHSIG), it kills that whole tree. The shell's wait status goes
// to fd 3. Only calls safe after fork in a threaded process.
[[noreturn]] void keepHook(pid_t parent, const char* const* argv, char* const* envp) {
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGHUP);
    sigprocmask(SIG_SETMASK, &watched, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const pid_t shell = fork();
    if (shell < 0) _exit(126);
    if (shell == 0) {
        close(3);
        sigset_t none;
        sigemptyset(&none);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve("/bin/sh", const_cast<char* const*>(argv), envp);
        _exit(127);
    }
    // The keeper holds none of the hook's streams: their ends are the hook's.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
    close(null);
    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&watched, &info);
        if (sig < 0) continue;
        if (sig != SIGCHLD) {
            endTree();
            _exit(125);  // no status written: the station killed it
        }
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
            if (reaped != shell) continue;
            // What the hook left running ends with it.
            endTree();
            ssize_t w = 0;
            while ((w = write(3, &status, sizeof status)) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
    }
}

}  // namespace

// Standard error is used only when standard output has no line to show.
std::string HookResult::firstLine() const {
    const std::string line = firstLineOf(out);
    return line.empty() ? firstLineOf(err) : line;
}

// The timeout and the stop are tested before the signal and exit code, because runHook() fills in
// those two only for a hook that ended by itself.
std::string HookResult::describe() const {
    std::string how;
    if (!started) return error;
    if (timedOut) {
        how = "killed after " + std::to_string(waitedMs) + " ms";
    } else if (stopped) {
        how = "killed: the station stops";
    } else if (signal != 0) {
        how = "ended by signal " + std::to_string(signal) + " (" + signalName(signal) + ")";
    } else {
        how = "exit " + std::to_string(exitCode);
    }
    const std::string line = firstLine();
    return line.empty() ? how : how + ": " + line;
}

std::vector<std::string> hookEnvironment(
    const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string var = *e;
        const std::string name = var.substr(0, var.find('='));
        // The panel's token and the store's URI (its password) are not the hook's.
        if (name.rfind("KOLVANE_", 0) == 0) continue;
        if (name.rfind("PG", 0) == 0 && name.find("PASS") != std::string::npos) continue;
        // systemd's credentials (the panel's token) are the service's alone.
        if (name == "CREDENTIALS_DIRECTORY") continue;
        env.push_back(var);
    }
    for (const auto& [name, value] : added) env.push_back(name + "=" + value);
    return env;
}

HookResult runHook(const std::string& command, const std::string& input, int timeoutMs,
                   const std::vector<std::pair<std::string, std::string>>& env,
                   const std::atomic<bool>* stop) {
    HookResult result;
    // Everything the child needs is made before fork: after it, only calls safe there.
    const std::vector<std::string> vars = hookEnvironment(env);
    std::vector<char*> envp;
    envp.reserve(vars.size() + 1);
    for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};

    // stdin is a socket, so writing to a hook that has gone raises no SIGPIPE (MSG_NOSIGNAL).
    int in[2], out[2], err[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        result.error = std::string("cannot run the hook: ") + std::strerror(errno);
        return result;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.error = std::string("cannot run the hook: ") + std::strerror(errno);
        close(in[0]);
        close(in[1]);
        return result;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        result.error = std::string("cannot run the hook: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return result;
    }
    // The status pipe carries the shell's wait status from the keeper.
    int statusPipe[2];
    if (pipe2(statusPipe, O_CLOEXEC) != 0) {
        result.error = std::string("cannot run the hook: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        return result;
    }
    const pid_t parent = getpid();
    // No signal reaches the keeper before it has chosen what to do with
    // each: a stop sent at once would else meet the station's own handler
    // there, be lost, and leave the hook running past its kill.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The keeper does not exec: its fd 3 stays whatever its flags.
        if (statusPipe[1] != 3) dup2(statusPipe[1], 3);
        // Nothing else of the station's: its listening socket, its store's files.
        if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
            for (int fd = 4; fd < 65536; ++fd) close(fd);
        }
        keepHook(parent, argv, envp.data());
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(statusPipe[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    int inFd = in[1], outFd = out[0], errFd = err[0], statusFd = statusPipe[0];
    if (pid < 0) {
        result.error = std::string("cannot run the hook: ") + std::strerror(errno);
        for (int* fd : {&inFd, &outFd, &errFd, &statusFd}) closeFd(*fd);
        return result;
    }
    result.started = true;
    setpgid(pid, pid);  // as the child does: whichever runs first
    for (int fd : {inFd, outFd, errFd}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    const Clock::time_point begun = Clock::now();
    const Clock::time_point deadline = begun + std::chrono::milliseconds(timeoutMs);
    std::size_t written = 0;
    if (input.empty()) closeFd(inFd);
    int status = 0;
    bool exited = false;
    while (!exited) {
        if (gInterrupted || (stop != nullptr && *stop)) {
            result.stopped = true;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            result.timedOut = true;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        // A tick, to see the hook's end (its pipes may be held by what it left
        // running), a stop and the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        poll(fds, n, static_cast<int>(std::min<int64_t>(25, left.count() + 1)));
        if (inFd >= 0) {
            const ssize_t w =
                send(inFd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A hook that reads no more of its input is not asked to.
            if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR))
                closeFd(inFd);
        }
        if (outFd >= 0 && !drain(outFd, result.out, result.cut)) closeFd(outFd);
        if (errFd >= 0 && !drain(errFd, result.err, result.cut)) closeFd(errFd);
        const pid_t w = waitpid(pid, &status, WNOHANG);
        exited = w == pid;
    }
    if (!exited) {
        // The keeper ends the hook's whole tree, then itself; one that does
        // not within a moment is killed (what it kept then goes to init).
        kill(pid, SIGTERM);
        const Clock::time_point grace = Clock::now() + std::chrono::seconds(5);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() >= grace) {
                kill(pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The shell's own status, as the keeper saw it; none when it was killed first.
    int shell = 0;
    ssize_t got = 0;
    while ((got = read(statusFd, &shell, sizeof shell)) < 0 && errno == EINTR) {
    }
    closeFd(statusFd);
    if (exited && got == static_cast<ssize_t>(sizeof shell)) status = shell;
    // What it printed before it ended, as far as it is there now.
    if (outFd >= 0) drain(outFd, result.out, result.cut);
    if (errFd >= 0) drain(errFd, result.err, result.cut);
    for (int* fd : {&inFd, &outFd, &errFd}) closeFd(*fd);
    result.waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    if (exited && got != static_cast<ssize_t>(sizeof shell)) {
        result.started = false;
        result.error =
            "cannot run the hook: its keeper ended before it (" +
            std::string(WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit " + std::to_string(WEXITSTATUS(status))) +
            ")";
        return result;
    }
    if (exited && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (exited && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string unitJson(const RunIdentity& u) {
    return dump({{"serial", u.serial},
                 {"station", u.station},
                 {"operator", u.operatorId},
                 {"sequence", u.sequence},
                 {"plan_hash", u.planHash},
                 {"sequence_hash", u.planHash},  // its older name
                 {"phone", u.phone}});
}

Check checkUnitHook(std::string command, int timeoutMs) {
    return [command = std::move(command), timeoutMs](const RunIdentity& unit) {
        const HookResult r =
            runHook(command, unitJson(unit) + "\n", timeoutMs, {{"KOLVANE_HOOK", "check-unit"}});
        if (r.ok()) return Ruling::admit();
        if (r.timedOut) {
            return Ruling::fault("the station's --check-unit gave no answer within " +
                                 std::to_string(timeoutMs) + " ms (killed)");
        }
        // The shell's own codes: the command was not found, or could not be run.
        if (r.started && (r.exitCode == 126 || r.exitCode == 127)) {
            const std::string line = r.firstLine();
            return Ruling::fault("the station cannot run its --check-unit (exit " +
                                 std::to_string(r.exitCode) + (line.empty() ? "" : ": " + line) +
                                 ")");
        }
        if (!r.started)
            return Ruling::fault("the station cannot start its --check-unit: " + r.error);
        if (r.started && r.exitCode > 0) {
            const std::string line = r.firstLine();
            return Ruling::refuse(
                "refused by --check-unit" +
                (line.empty() ? " (exit " + std::to_string(r.exitCode) + ")" : ": " + line));
        }
        return Ruling::fault("the station's --check-unit failed: " + r.describe());
    };
}

Check retestLimit(std::string target, int maxFailed) {
    return [target = std::move(target), maxFailed](const RunIdentity& unit) {
        if (unit.serial.empty()) return Ruling::admit();  // nothing to count by
        int failed = 0;
        try {
            std::unique_ptr<Store> store = openStore(target);
            store->migrate();
            RunFilter filter;
            filter.serial = unit.serial;
            filter.failedOnly = true;
            filter.limit = 1000000;
            for (const RunRecord& r : store->runs(filter))
                failed += r.serial == unit.serial && r.outcome == RunOutcome::Failed;
        } catch (const StoreError& e) {
            return Ruling::fault(
                "the station cannot read its results store to count the failed "
                "runs of serial " +
                printable(unit.serial) + " (--max-retests): " + e.what());
        }
        if (failed < maxFailed) return Ruling::admit();
        return Ruling::refuse("serial " + printable(unit.serial) + " has failed " +
                              std::to_string(failed) + " runs already (--max-retests " +
                              std::to_string(maxFailed) + ")");
    };
}

// The thread enters loop() at once, so what loop() uses must be declared before mThread: members
// are made in order of declaration, not in the order listed here.
Uploader::Uploader(std::string command, std::string queuePath, int timeoutMs, UploadTiming timing)
    : mCommand(std::move(command)),
      mQueue(std::move(queuePath)),
      mTimeoutMs(timeoutMs),
      mTiming(timing),
      mThread([this] { loop(); }) {}

// mStop also reaches runHook(), so an upload under way is killed and join() need not wait for its
// timeout. Notifying under the mutex means loop() cannot miss it between its test and its wait.
Uploader::~Uploader() {
    mStop = true;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mChanged.notify_all();
    }
    mThread.join();
}

void Uploader::submit(const std::string& runId, const std::string& reportJson) {
    std::string error;
    // The report must be in the queue or in mHeld before its run enters mMine, because pass()
    // takes a run of mMine that is not waiting as delivered. The queue is written before the mutex
    // is taken, so other threads are not held up by it.
    const bool queued = mQueue.queue(runId, reportJson, nowMs(), error);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!queued) {
        std::cerr << "kolvane-station: " << error << "; the upload of run " << runId
                  << " is held in memory\n";
        mHeld[runId] = reportJson;
    }
    mMine.insert(runId);
    mWoken = true;
    mChanged.notify_all();
}

// A run leaves mMine once delivered or once its first try has failed, so this waits for one try of
// each, not for success. The result also names runs that others queued and this station has yet to
// deliver.
std::vector<std::pair<std::string, std::string>> Uploader::settle(int64_t atMostMs) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(atMostMs);
    std::unique_lock<std::mutex> lock(mMutex);
    // Waits in steps of 100 ms because an interrupt does not notify mChanged.
    while (!mMine.empty() && !gInterrupted && Clock::now() < until)
        mChanged.wait_for(lock, std::chrono::milliseconds(100));
    std::vector<std::pair<std::string, std::string>> left;
    for (const auto& [id, a] : mAttempts)
        left.emplace_back(id, a.why.empty() ? "not tried yet" : a.why);
    for (const std::string& id : mMine)
        if (mAttempts.count(id) == 0) left.emplace_back(id, "not tried yet");
    return left;
}

// Holds the mutex except during pass(), which takes it for short stretches itself.
void Uploader::loop() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStop) {
        if (!mWoken) {
            // The next retry due, or a look for what others queued.
            int64_t next = nowMs() + mTiming.rescanMs;
            for (const auto& [id, a] : mAttempts) next = std::min(next, a.retryAtMs);
            // An overdue retry would give a wait of zero or less, so at least 1 ms is asked for.
            mChanged.wait_for(lock,
                              std::chrono::milliseconds(std::max<int64_t>(1, next - nowMs())));
            if (mStop) break;
        }
        // Cleared before the pass: a submit() during it sets the flag again, and the next round
        // starts without waiting.
        mWoken = false;
        lock.unlock();
        const bool delivering = pass();
        lock.lock();
        // Another station holds the queue: its turn, whatever is due here.
        if (!delivering) {
            // The predicate looks at mStop alone, so new submissions do not cut this wait short.
            mChanged.wait_for(lock, std::chrono::milliseconds(mTiming.firstRetryMs),
                              [&] { return mStop.load(); });
        }
    }
}

bool Uploader::pass() {
    UploadQueue::DeliveryLock delivering(mQueue);
    if (!delivering.held()) return false;
    // Submitted before the queue is read, so in what it reads unless delivered.
    std::set<std::string> mine;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mine = mMine;
    }
    std::vector<UploadQueue::Waiting> waiting;
    std::string error;
    if (!mQueue.waiting(waiting, error)) {
        std::cerr << "kolvane-station: " << error << "\n";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [id, report] : mHeld) waiting.push_back({id, report, 0});
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [&](const auto& w) { return mSent.count(w.runId) > 0; }),
                      waiting.end());
        // Runs no longer waiting were delivered (by this station or another).
        std::set<std::string> still;
        for (const auto& w : waiting) still.insert(w.runId);
        for (auto it = mAttempts.begin(); it != mAttempts.end();)
            it = still.count(it->first) ? std::next(it) : mAttempts.erase(it);
        for (const std::string& id : mine)
            if (still.count(id) == 0) mMine.erase(id);
        mChanged.notify_all();
    }
    bool sent = false;
    for (const UploadQueue::Waiting& w : waiting) {
        if (mStop) return true;
        int tries = 0;
        bool held = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            Attempts& a = mAttempts[w.runId];
            if (a.retryAtMs > nowMs()) continue;
            // The count goes on from what earlier stations started.
            a.tries = std::max(a.tries, w.tries);
            tries = ++a.tries;
            held = mHeld.count(w.runId) > 0;
        }
        if (w.tries > 0 && tries == w.tries + 1) {
            std::cerr << "kolvane-station: run " << w.runId << " may have been delivered (try "
                      << w.tries << " was cut short); sent again as try " << tries << "\n";
        }
        // At most once: the try is on record before the command may deliver it.
        // A run held in memory has no record to keep, and goes with this station.
        std::string recording;
        if (!mQueue.delivering(w.runId, tries, nowMs(), recording) && !held) {
            std::lock_guard<std::mutex> lock(mMutex);
            Attempts& a = mAttempts[w.runId];
            --a.tries;
            a.retryAtMs = nowMs() + mTiming.firstRetryMs;
            a.why = "its try cannot be recorded: " + recording;
            std::cerr << "kolvane-station: the upload of run " << w.runId
                      << " waits: " << printable(a.why) << "\n";
            mMine.erase(w.runId);
            mChanged.notify_all();
            continue;
        }
        const HookResult r = runHook(mCommand, w.report + "\n", mTimeoutMs,
                                     {{"KOLVANE_HOOK", "upload"},
                                      {"KOLVANE_RUN_ID", w.runId},
                                      {"KOLVANE_UPLOAD_TRY", std::to_string(tries)}},
                                     &mStop);
        std::lock_guard<std::mutex> lock(mMutex);
        if (r.ok()) {
            // Marked before the next is tried; a station that cannot mark it keeps
            // it in mind, so this one does not send it again.
            std::string marked;
            if (!mQueue.delivered(w.runId, tries, nowMs(), marked)) {
                std::cerr << "kolvane-station: run " << w.runId << " was uploaded but " << marked
                          << "\n";
            }
            mSent.insert(w.runId);
            sent = true;
            mHeld.erase(w.runId);
            mMine.erase(w.runId);
            mAttempts.erase(w.runId);
        } else if (!r.stopped) {
            Attempts& a = mAttempts[w.runId];
            const int64_t wait =
                std::min<int64_t>(mTiming.lastRetryMs, static_cast<int64_t>(mTiming.firstRetryMs)
                                                           << std::min(tries - 1, 20));
            a.retryAtMs = nowMs() + wait;
            a.why = "--upload " +
                    (r.timedOut ? "gave no answer within " + std::to_string(mTimeoutMs) + " ms"
                                : r.describe());
            std::cerr << "kolvane-station: the upload of run " << w.runId << " failed (try "
                      << tries << ", " << printable(a.why) << "); queued in " << mQueue.path()
                      << ", tried again in " << wait << " ms\n";
            mMine.erase(w.runId);  // tried once: settle need not wait for it
        }
        mChanged.notify_all();
    }
    // What was delivered leaves the queue's front now, not at the next pass.
    std::vector<UploadQueue::Waiting> left;
    if (sent) mQueue.waiting(left, error);
    return true;
}

base::Status checkHooks(const HookOptions& hooks) {
    for (const auto& [option, command] :
         {std::pair<const char*, const std::string&>{"--check-unit", hooks.checkUnit},
          {"--upload", hooks.upload}}) {
        if (command.empty()) continue;
        const std::string program = hookProgram(command);
        if (program.empty()) continue;  // a builtin: the shell is root's
        if (base::Status placed =
                checkPlacement(program, std::string(option) + "'s program " + printable(program));
            !placed)
            return placed;
    }
    return base::Status::ok();
}

// The caller owns the uploader returned and must keep it while the plan is in use, since the plan
// holds a bare pointer, null when no upload is set. The retest limit goes in before the hook, so a
// unit over the limit is refused without starting a process.
std::unique_ptr<Uploader> applyHooks(const HookOptions& hooks, const std::string& target,
                                     RunPlan& plan) {
    if (hooks.maxRetests > 0)
        plan.admission.checks.push_back(retestLimit(target, hooks.maxRetests));
    if (!hooks.checkUnit.empty())
        plan.admission.checks.push_back(checkUnitHook(hooks.checkUnit, hooks.timeoutMs));
    std::unique_ptr<Uploader> uploader;
    if (!hooks.upload.empty()) {
        uploader = std::make_unique<Uploader>(hooks.upload, uploadQueueFor(journalPathFor(target)),
                                              hooks.timeoutMs);
    }
    plan.uploader = uploader.get();
    return uploader;
}

void uploadReport(const RunPlan& plan, const PhoneReport& report) {
    // A run the store never had (a station fault) is no line's run.
    if (plan.uploader == nullptr || report.id.empty() || report.fault) return;
    plan.uploader->submit(report.id, dump(phoneJson(report, plan.sequence)));
}

}  // namespace station
