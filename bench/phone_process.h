#pragma once
// kolvane-phone as a process for the benchmarks: a fresh sandbox in dir, the
// port it chose written to dir/port.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace bench {

// Starts the phone; 0 when it could not be started. spareCpu: it runs at the
// lowest priority, taking only what the station leaves. A real phone has a
// CPU of its own; 64 simulated ones on the station's machine would otherwise
// be timed as part of the station.
inline pid_t spawnPhone(const std::string& dir, bool spareCpu = false) {
    std::filesystem::create_directories(dir + "/sandbox");
    setenv("KOLVANE_DIAG_PORT_FILE", (dir + "/port").c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir + "/phone.log";
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string sandbox = dir + "/sandbox";
    // Through nice(1), so every thread the phone's VM starts is at its priority.
    const char* argv[] = {"/usr/bin/nice", "-n",          "19",        KOLVANE_PHONE,
                          "--addr",        "127.0.0.1:0", "--sandbox", sandbox.c_str(),
                          nullptr};
    const char* const* run = spareCpu ? argv : argv + 3;
    pid_t pid = 0;
    if (posix_spawn(&pid, run[0], &actions, nullptr, const_cast<char**>(run), environ) != 0) {
        pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    unsetenv("KOLVANE_DIAG_PORT_FILE");
    return pid;
}

// The port a phone started in dir listens on, waiting up to a minute; 0 if none.
inline int phonePort(const std::string& dir) {
    int port = 0;
    for (int i = 0; i < 1200 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream(dir + "/port") >> port;
    }
    return port;
}

}  // namespace bench
