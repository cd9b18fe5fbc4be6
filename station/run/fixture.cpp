// A fixture program's run: spawned directly in its own group, read to a
// bound, killed at its timeout, its output one JSON object of fields.
#include "station/run/fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/bounded_read.h"
#include "link/client.h"

namespace station {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t kShownLine = 200;
constexpr std::size_t kMaxUnit = 32;

std::string firstLineOf(const std::string& text) {
    std::size_t from = 0;
    while (from < text.size() && (text[from] == '\n' || text[from] == '\r')) ++from;
    std::string first = text.substr(from, text.find('\n', from) - from);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.size() > kShownLine) first = first.substr(0, kShownLine) + "...";
    return printable(first);
}

std::string kindOf(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "true or false";
        case json::value_t::array:
            return "a list";
        case json::value_t::object:
            return "an object";
        case json::value_t::string:
            return "a text";
        default:
            return "a number";
    }
}

// A number from JSON, or why not: whole, or a decimal of at most 6 digits
// after the point and 15 in all, kept exactly as the fixture printed it.
std::string jsonDecimal(const json& v, Decimal& out) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return "is past the largest whole number";
        out = Decimal(v.get<int64_t>());
        return "";
    }
    if (decimalOfDouble(v.get<double>(), out)) return "";
    return "is " + v.dump() + ", not a number of at most " + std::to_string(Decimal::kMaxScale) +
           " digits after the point and " + std::to_string(Decimal::kMaxDigits) + " in all";
}

// Who a program's failure is: its first line of stderr, when it wrote one.
std::string withStderr(const std::string& why, const std::string& err) {
    const std::string line = firstLineOf(err);
    return line.empty() ? why : why + ": " + line;
}

}  // namespace

std::string fixtureFields(const std::string& out, std::vector<Value>& fields) {
    const json j = json::parse(out, nullptr, false);
    if (j.is_discarded()) {
        const bool blank = out.find_first_not_of(" \t\r\n") == std::string::npos;
        return blank ? "printed nothing on stdout (one JSON object was due)"
                     : "printed no JSON object on stdout: '" + firstLineOf(out) + "'";
    }
    if (!j.is_object()) return "printed " + kindOf(j) + " on stdout, not a JSON object of fields";
    for (const auto& [name, member] : j.items()) {
        const std::string field = "field '" + printable(name) + "'";
        if (name.empty()) return "printed a field with no name";
        const json* v = &member;
        std::string unit;
        if (member.is_object()) {
            const auto value = member.find("value");
            const auto u = member.find("unit");
            if (value == member.end() || member.size() != (u == member.end() ? 1u : 2u))
                return field + " is an object: it takes {\"value\": V, \"unit\": U} and no more";
            if (u != member.end()) {
                if (!u->is_string() || u->get<std::string>().size() > kMaxUnit)
                    return field + "'s unit is not a text of at most 32 bytes";
                unit = u->get<std::string>();
            }
            v = &*value;
        }
        Value val;
        val.name = name;
        val.unit = unit;
        if (v->is_string()) {
            if (!unit.empty()) return field + " is a text: a unit belongs to a number";
            val.isText = true;
            val.text = v->get<std::string>();
        } else if (v->is_number()) {
            const std::string why = jsonDecimal(*v, val.number);
            if (!why.empty()) return field + " " + why;
        } else {
            return field + " is " + kindOf(*v) + ": a field is a number, a text or " +
                   "{\"value\": V, \"unit\": U}";
        }
        fields.push_back(val);
    }
    return "";
}

Outcome runFixture(const std::string& program, const std::vector<std::string>& args,
                   const FixturePosition& at, const std::string& folder, int timeoutMs,
                   const std::atomic<bool>* stop, std::string* errLine) {
    const std::string name = program.substr(program.find_last_of('/') + 1);
    // Everything the child needs is made before fork: after it, only calls safe there.
    std::vector<std::string> vars = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                     "KOLVANE_SERIAL=" + at.serial, "KOLVANE_PHONE=" + at.phone,
                                     "KOLVANE_POSITION=" + std::to_string(at.position),
                                     "KOLVANE_RUN_ID=" + at.runId};
    if (!at.fixture.empty()) vars.push_back("KOLVANE_FIXTURE=" + at.fixture);
    std::vector<char*> envp, argv;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {name};
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    auto cannot = [&](const char* what) {
        return Outcome{Cause::Failed,
                       "cannot run " + program + ": " + what + ": " + std::strerror(errno)};
    };
    int out[2], err[2], report[2];
    if (pipe2(out, O_CLOEXEC) != 0) return cannot("a pipe");
    if (pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : out) close(fd);
        return cannot("a pipe");
    }
    // The child writes here why its exec failed; a successful exec closes it.
    if (pipe2(report, O_CLOEXEC) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        return cannot("a pipe");
    }
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    const pid_t pid = devNull < 0 ? -1 : fork();
    if (pid == 0) {
        int rep = report[1];
        auto fail = [&rep](int step) {
            const int e[2] = {step, errno};
            (void)!write(rep, e, sizeof e);
            _exit(127);
        };
        setpgid(0, 0);
        // A station killed outright takes its fixture with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        if (dup2(devNull, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) fail(1);
        if (!folder.empty() && chdir(folder.c_str()) != 0) fail(2);
        if (rep != 3) {
            if (dup2(rep, 3) < 0) fail(1);
            rep = 3;
        }
        fcntl(3, F_SETFD, FD_CLOEXEC);
        // Nothing else of the station's: its listening socket, its store's files.
        if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
            for (int fd = 4; fd < 65536; ++fd) close(fd);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
        execve(program.c_str(), argv.data(), envp.data());
        fail(3);
    }
    close(out[1]);
    close(err[1]);
    close(report[1]);
    if (devNull >= 0) close(devNull);
    int outFd = out[0], errFd = err[0];
    if (pid < 0) {
        const int saved = errno;
        for (int fd : {outFd, errFd, report[0]}) close(fd);
        errno = saved;
        return cannot("fork");
    }
    setpgid(pid, pid);  // as the child does: whichever runs first
    // Blocks until the exec (closed: it ran) or the child's word of why not.
    int failed[2] = {0, 0};
    ssize_t got;
    while ((got = read(report[0], failed, sizeof failed)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failed)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(outFd);
        close(errFd);
        static const char* const kSteps[] = {"", "its input and output", "its folder", "exec"};
        errno = failed[1];
        return cannot(kSteps[std::clamp(failed[0], 1, 3)]);
    }
    for (int fd : {outFd, errFd}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::string stdoutText, stderrText;
    bool over = false, errOver = false, exited = false, timedOut = false, stopped = false;
    bool held = false;
    int status = 0;
    const Clock::time_point begun = Clock::now();
    const Clock::time_point deadline = begun + std::chrono::milliseconds(timeoutMs);
    Clock::time_point exitedAt{};
    for (;;) {
        if (diaglink::gInterrupted || (stop != nullptr && *stop)) {
            stopped = true;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (!exited && now >= deadline) {
            timedOut = true;
            break;
        }
        if (over) break;
        if (exited && outFd < 0 && errFd < 0) break;
        if (exited && now - exitedAt >= std::chrono::milliseconds(kFixtureHeldOutputMs)) {
            held = true;
            break;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        // A tick, to see its end (what it left running may hold its pipes),
        // a stop and the deadline.
        poll(fds, n, 20);
        if (outFd >= 0 && !base::readAvailable(outFd, stdoutText, kFixtureOutputBound, over)) {
            close(outFd);
            outFd = -1;
        }
        if (errFd >= 0 && !base::readAvailable(errFd, stderrText, kFixtureErrorBound, errOver)) {
            close(errFd);
            errFd = -1;
        }
        // Seen ended but not reaped: its pid, and so its group's id, stays its
        // own until the group is killed below, never another process's.
        siginfo_t info{};
        if (!exited &&
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            exited = true;
            exitedAt = Clock::now();
        }
    }
    // The whole group, whatever ended the wait: what it started goes with it.
    kill(-pid, SIGKILL);
    if (!exited) kill(pid, SIGKILL);  // one that left its group too
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (int fd : {outFd, errFd}) {
        if (fd >= 0) close(fd);
    }
    const int64_t waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    const std::string who = "fixture " + name;
    if (errLine != nullptr) *errLine = firstLineOf(stderrText);
    if (stopped)
        return Outcome{Cause::Link, who + " stopped after " + std::to_string(waited) + " ms"};
    if (timedOut) {
        return Outcome{Cause::Failed, withStderr(who + " gave no answer within " +
                                                     std::to_string(timeoutMs) + " ms (killed)",
                                                 stderrText)};
    }
    if (over) {
        return Outcome{Cause::Failed, withStderr(who + " printed more than " +
                                                     std::to_string(kFixtureOutputBound / 1024) +
                                                     " KiB on stdout (killed)",
                                                 stderrText)};
    }
    if (WIFSIGNALED(status)) {
        const char* sig = strsignal(WTERMSIG(status));
        return Outcome{Cause::Failed,
                       withStderr(who + " crashed: signal " + std::to_string(WTERMSIG(status)) +
                                      " (" + (sig ? sig : "a signal") + ")",
                                  stderrText)};
    }
    if (WEXITSTATUS(status) != 0) {
        return Outcome{
            Cause::Failed,
            withStderr(who + " failed: exit " + std::to_string(WEXITSTATUS(status)), stderrText)};
    }
    if (held) {
        return Outcome{Cause::Failed,
                       withStderr(who + " exited, but left a process holding its stdout (killed)",
                                  stderrText)};
    }
    std::vector<Value> fields;
    const std::string why = fixtureFields(stdoutText, fields);
    if (!why.empty()) return Outcome{Cause::Failed, withStderr(who + " " + why, stderrText)};
    Outcome o;
    o.fields = std::move(fields);
    return o;
}

}  // namespace station
