#pragma once
// kolvane-station as a process against kolvane-phone processes.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/phone/phone_fixture.h"

namespace phonetest {

struct StationRun {
    int exit = -1;
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The one run folder under root named after NAME (a run's folder is NAME-RUNID),
// or root/NAME-? when there is none or more than one.
inline std::string runFolderIn(const std::string& root, const std::string& name) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
        const std::string base = e.path().filename().string();
        if (base.size() == name.size() + 33 && base.rfind(name + "-", 0) == 0)
            found.push_back(e.path().string());
    }
    return found.size() == 1 ? found[0] : root + "/" + name + "-?";
}

class Station : public Phone {
  protected:
    void SetUp() override {
        Phone::SetUp();
        // What a run could not store waits here, not in the user's data folder.
        setenv("KOLVANE_STATION_SPOOL", (dir + "/spool").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KOLVANE_STATION_SPOOL");
        Phone::TearDown();
    }
    // Starts a station; its output goes to files named after tag.
    pid_t spawn(std::vector<std::string> args, const std::string& tag, bool withAddr = true) {
        if (withAddr) args.insert(args.begin(), {"--addr", "127.0.0.1:" + std::to_string(port)});
        // Runs write their phones' folders and results here, not into the test's
        // working folder or the user's data folder.
        args.insert(args.begin(), {"--out", dir + "/out"});
        if (std::find(args.begin(), args.end(), "--db") == args.end()) {
            args.insert(args.begin(), {"--db", dir + "/results.db"});
        }
        const std::string out = dir + "/" + tag + ".out";
        const std::string err = dir + "/" + tag + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv{const_cast<char*>(KOLVANE_STATION)};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        if (posix_spawn(&child, KOLVANE_STATION, &actions, nullptr, argv.data(), environ) != 0) {
            child = 0;
        }
        posix_spawn_file_actions_destroy(&actions);
        return child;
    }
    StationRun finish(pid_t child, const std::string& tag) {
        StationRun r;
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
            r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        r.out = slurp(dir + "/" + tag + ".out");
        r.err = slurp(dir + "/" + tag + ".err");
        return r;
    }
    StationRun station(std::vector<std::string> args, bool withAddr = true) {
        return finish(spawn(std::move(args), "station", withAddr), "station");
    }
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

}  // namespace phonetest
