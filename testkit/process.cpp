#include "testkit/process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

extern char** environ;

namespace testkit {
namespace {

bool named(const std::string& entry, const char* prefix) {
    return entry.rfind(prefix, 0) == 0;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::vector<std::string> cleanEnvironment(const std::string& home,
                                          const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (named(entry, "KOLVANE_") || named(entry, "XDG_DATA_HOME=")) continue;
        env.push_back(entry);
    }
    env.emplace_back("KOLVANE_STATION_CONFIG=");
    if (!home.empty()) env.push_back("XDG_DATA_HOME=" + home + "/xdg-data");
    // The test's own names win over the clean ones.
    for (const std::string& e : extra) {
        const std::string name = e.substr(0, e.find('=') + 1);
        for (auto it = env.begin(); it != env.end();) {
            it = named(*it, name.c_str()) ? env.erase(it) : it + 1;
        }
        env.push_back(e);
    }
    return env;
}

Child::Child(Launch launch) {
    if (launch.argv.empty()) {
        mWhy = "no program to start";
        return;
    }
    if (launch.home.empty()) {
        mWhy = "no folder of the test's own for " + launch.argv[0];
        return;
    }
    std::vector<std::string> env = cleanEnvironment(launch.home, launch.env);
    std::vector<char*> envp = pointers(env);
    std::vector<char*> argv = pointers(launch.argv);
    if (launch.terminal) {
        const char* cwd = launch.cwd.empty() ? nullptr : launch.cwd.c_str();
        const pid_t child = forkpty(&mTerminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (child < 0) {
            mWhy = "forkpty for " + launch.argv[0] + ": " + std::strerror(errno);
            mTerminal = -1;
            return;
        }
        mPid = child;
        return;
    }
    const std::string out = launch.out.empty() ? "/dev/null" : launch.out;
    const std::string err = launch.err.empty() ? "/dev/null" : launch.err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!launch.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, launch.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!launch.err.empty() && launch.err == launch.out) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    pid_t child = 0;
    const int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        mWhy = "posix_spawn " + launch.argv[0] + ": " + std::strerror(error);
        return;
    }
    mPid = child;
}

Child::~Child() {
    kill();
    if (mTerminal >= 0) close(mTerminal);
}

Child::Child(Child&& other) noexcept
    : mPid(std::exchange(other.mPid, 0)),
      mTerminal(std::exchange(other.mTerminal, -1)),
      mExit(other.mExit),
      mSignal(other.mSignal),
      mWhy(std::move(other.mWhy)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill();
        if (mTerminal >= 0) close(mTerminal);
        mPid = std::exchange(other.mPid, 0);
        mTerminal = std::exchange(other.mTerminal, -1);
        mExit = other.mExit;
        mSignal = other.mSignal;
        mWhy = std::move(other.mWhy);
    }
    return *this;
}

void Child::reaped(int status) {
    mPid = 0;
    mExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    mSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool Child::endsWithin(Clock::duration limit) {
    if (mPid <= 0) return true;
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(mPid, &status, WNOHANG);
        if (got == mPid) {
            reaped(status);
            return true;
        }
        if (got < 0 && errno != EINTR) {
            mPid = 0;
            return true;
        }
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Child::finish(Clock::duration limit) {
    if (!endsWithin(limit)) {
        kill();
        return -1;
    }
    return mExit;
}

void Child::kill() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGKILL);
    int status = 0;
    while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped(status);
    mExit = -1;
}

void Child::signal(int number) {
    if (mPid > 0) ::kill(mPid, number);
}

Ran run(const Launch& launch, Child::Clock::duration limit) {
    Ran r;
    {
        Child child(launch);
        if (!child.started()) {
            r.err = child.why();
            return r;
        }
        r.exit = child.finish(limit);
    }
    if (!launch.out.empty()) r.out = slurp(launch.out);
    if (!launch.err.empty() && launch.err != launch.out) r.err = slurp(launch.err);
    return r;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int inChild(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(fn());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testkit
