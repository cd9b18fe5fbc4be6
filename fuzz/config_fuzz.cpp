// The station's config file reader on arbitrary files: the input's first byte
// picks the subcommand the command line names, the rest is the file.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "station/cli/options.h"

namespace {

const std::string& file() {
    static const std::string path = [] {
        std::string name = "/tmp/kolvane-config-fuzz-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) __builtin_trap();
        static std::string made;
        made = name;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        // No file of the machine's is read besides the one given.
        setenv("KOLVANE_STATION_CONFIG", "", 1);
        return name + "/station.conf";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::vector<std::vector<std::string>> kCommands = {
        {"history"}, {"serve"}, {"ports"}, {"yield"}, {"GetMaxVolume"}, {"SetVolume"}, {"push"},
    };
    std::ofstream(file(), std::ios::binary | std::ios::trunc)
        << std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> args = {"kolvane-station", "--config", file()};
    const std::vector<std::string>& sub = kCommands[data[0] % kCommands.size()];
    args.insert(args.end(), sub.begin(), sub.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // What it prints (help, errors) is not looked at.
    std::ostringstream out, err;
    std::streambuf* const oldOut = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
    station::cli::Options options;
    const int exit =
        station::cli::parseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    // Go on (-1), or an exit code with what it says.
    if (exit != -1 && (exit < 0 || exit > 3)) __builtin_trap();
    if (exit > 0 && err.str().empty() && out.str().empty()) __builtin_trap();
    return 0;
}
