// kolvane-station as a process whose own files cannot be written: the run's
// exit is its steps' outcome, and what was not kept is named with its reason.
#include <filesystem>

#include "tests/phone/station_fixture.h"

namespace phonetest {
namespace {

namespace fs = std::filesystem;

TEST_F(Station, WhatARunCannotKeepIsNamedAndNotClaimed) {
    const std::string seq = write("seq", "GetMaxVolume expect value==15\n");
    // The phone's folder as the run names it; /dev/full refuses root too.
    const std::string folder = dir + "/out/127.0.0.1_" + std::to_string(port);
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool reportFull;
        int exit;
        std::string error;    // on stderr
        std::string summary;  // on stdout
    } cases[] = {
        {"report.txt on a full disk",
         {"run", seq},
         true,
         0,
         "kolvane-station: cannot write " + folder + "/report.txt: No space left on device",
         "1 passed, 0 failed  (not kept in " + folder},
        {"a JUnit report on a full disk",
         {"--junit", "/dev/full", "run", seq},
         false,
         1,
         "kolvane-station: cannot write /dev/full: No space left on device",
         "1 passed, 0 failed  (files in " + folder},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir + "/out");
        fs::create_directories(folder);
        if (c.reportFull) fs::create_symlink("/dev/full", folder + "/report.txt");
        const StationRun r = station(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("PASS GetMaxVolume"), std::string::npos) << c.what << ": " << r.out;
    }
}

}  // namespace
}  // namespace phonetest
