// Linked into every test binary: before any test runs, the process forgets the
// machine's KOLVANE_* (a line PC's config, address or store) and gets a data
// folder and a runtime folder (the phone locks) of its own, so code under test in the process reads
// what the tests give it and nothing of the machine's. Children get the same from testkit::Child.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

std::string gDataHome;
pid_t gOwner = 0;  // a forked child that exits leaves the folder to its parent

void removeDataHome() {
    std::error_code ignored;
    if (!gDataHome.empty() && getpid() == gOwner) std::filesystem::remove_all(gDataHome, ignored);
}

struct CleanEnvironment {
    CleanEnvironment() {
        std::vector<std::string> names;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "KOLVANE_", 8) != 0) continue;
            const char* eq = std::strchr(*e, '=');
            if (eq != nullptr) names.emplace_back(*e, static_cast<std::size_t>(eq - *e));
        }
        for (const std::string& n : names) unsetenv(n.c_str());
        setenv("KOLVANE_STATION_CONFIG", "", 1);
        std::string dir = "/tmp/kolvane-test-data-XXXXXX";
        if (mkdtemp(dir.data()) != nullptr) {
            gDataHome = dir;
            gOwner = getpid();
            setenv("XDG_DATA_HOME", dir.c_str(), 1);
            // The station's phone locks: this process's and its children's alone, not
            // the machine's, where another suite's station may hold the same port.
            const std::string runtime = dir + "/runtime";
            if (mkdir(runtime.c_str(), 0700) == 0) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            atexit(removeDataHome);
        }
    }
};

const CleanEnvironment gClean;

}  // namespace
