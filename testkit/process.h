#pragma once
// The one way a test starts kolvane-station, kolvane-phone or kolvane-coverage:
// always with a clean environment, so a line PC's /etc/kolvane/station.conf or
// a developer's KOLVANE_* never reaches the child. The child gets the test's
// environment without any KOLVANE_* or XDG_DATA_HOME, then
// KOLVANE_STATION_CONFIG empty (no config file), XDG_DATA_HOME in the test's own
// folder, and last what the test names in Launch::env.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

struct Launch {
    std::vector<std::string> argv;  // argv[0]: the program's path
    std::string home;               // the test's own folder; XDG_DATA_HOME goes under it
    std::vector<std::string> env;   // NAME=VALUE, over the clean environment
    std::string in = "/dev/null";
    std::string out;        // a file it writes; empty: /dev/null
    std::string err;        // a file; empty: /dev/null; the same as out: both in one file
    std::string cwd;        // empty: the test's own
    bool terminal = false;  // stdin, stdout and stderr a pty (in, out and err unused)
};

// The environment a child starts with (NAME=VALUE lines).
std::vector<std::string> cleanEnvironment(const std::string& home,
                                          const std::vector<std::string>& extra);

// One child process; killed and reaped when it goes out of scope.
class Child {
  public:
    using Clock = std::chrono::steady_clock;

    explicit Child(Launch launch);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False when it could not be started; why() says what failed.
    bool started() const { return mPid > 0; }
    const std::string& why() const { return mWhy; }
    pid_t pid() const { return mPid; }
    // The pty's other end with Launch::terminal, else -1.
    int terminal() const { return mTerminal; }

    // Whether it has ended by itself, at most limit from now (ends early when it does).
    bool endsWithin(Clock::duration limit);
    // Its exit code once it ended by itself; -1 while it runs or after a signal.
    int exitCode() const { return mExit; }
    // The signal that ended it; 0 while it runs or when it exited.
    int endSignal() const { return mSignal; }
    // Its exit code when it ends within limit; else it is killed and this is -1.
    int finish(Clock::duration limit = std::chrono::seconds(120));
    // SIGKILL and reap, if it still runs.
    void kill();
    // A signal to it while it runs (for a test of how it stops).
    void signal(int number);

  private:
    void reaped(int status);

    pid_t mPid = 0;
    int mTerminal = -1;
    int mExit = -1;
    int mSignal = 0;
    std::string mWhy;
};

// A run to its end (or killed after limit): its exit code and both files' text.
struct Ran {
    int exit = -1;
    std::string out;
    std::string err;
};
Ran run(const Launch& launch, Child::Clock::duration limit = std::chrono::seconds(120));

// fn run in a forked copy of the test process, which starts no program (to
// act as another user, say): its return is the copy's exit code; -1 when it
// could not fork or ended by a signal.
int inChild(const std::function<int()>& fn);

// A file's whole text; empty when it cannot be read.
std::string slurp(const std::string& path);

}  // namespace testkit
