// kolvane-station as a process whose own files cannot be written: the run's
// exit is its steps' outcome, and what was not kept is named with its reason.
#include <filesystem>

#include "tests/phone/station_fixture.h"

namespace phonetest {
namespace {

namespace fs = std::filesystem;

TEST_F(Station, WhatARunCannotKeepIsNamedAndNotClaimed) {
    // A run's folder is its own, made as it starts: its pull makes report.txt a
    // folder, which root cannot write as a file either.
    write("sandbox/part.bin", "part");
    const std::string seq = write("seq", "GetMaxVolume expect value==15\n");
    const std::string blocked =
        write("blocked.seq", "GetMaxVolume expect value==15\npull part.bin report.txt/part.bin\n");
    const std::string name = "127.0.0.1_" + std::to_string(port);
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool reportFull;
        int exit;
        std::string error;    // on stderr
        std::string summary;  // on stdout
    } cases[] = {
        {"report.txt that cannot be written",
         {"run", blocked},
         true,
         0,
         "/report.txt: Is a directory",
         "2 passed, 0 failed  (not kept in "},
        {"a JUnit report on a full disk",
         {"--junit", "/dev/full", "run", seq},
         false,
         1,
         "kolvane-station: cannot write /dev/full: No space left on device",
         "1 passed, 0 failed  (files in "},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir + "/out");
        const StationRun r = station(c.args);
        const std::string folder = runFolderIn(dir + "/out", name);
        EXPECT_NE(r.out.find(c.summary + folder), std::string::npos) << c.what << ": " << r.out;
        if (c.reportFull) {
            EXPECT_NE(r.err.find("kolvane-station: cannot write " + folder + c.error),
                      std::string::npos)
                << c.what << ": " << r.err;
        }
        EXPECT_EQ(r.exit, c.exit) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.out.find("PASS GetMaxVolume"), std::string::npos) << c.what << ": " << r.out;
    }
}

}  // namespace
}  // namespace phonetest
