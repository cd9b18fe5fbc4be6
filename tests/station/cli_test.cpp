// The command line's own logic: the number syntax every number option takes,
// the names offered for a mistyped command, options where a person puts them
// and CLI11's mistakes said in the station's words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "station/cli/options.h"

namespace station::cli {
namespace {

TEST(CliNumbers, DecimalOrHexWithinTheRangeAndMadeDecimal) {
    struct Case {
        const char* typed;
        int64_t low, high;
        const char* decimal;  // nullptr: refused
    };
    const Case cases[] = {
        {"3000", 1, 3600000, "3000"},
        {"0x10", 0, 1000, "16"},
        {"0X1f", 0, 1000, "31"},
        {"010", 0, 1000, "10"},  // a leading zero is decimal, not octal
        {"0", 0, 1000, "0"},
        {"0", 1, 1000, nullptr},
        {"1001", 0, 1000, nullptr},
        {"-1", 0, 1000, nullptr},
        {"+7", 0, 1000, nullptr},
        {"", 0, 1000, nullptr},
        {"7x", 0, 1000, nullptr},
        {"0x", 0, 1000, nullptr},
        {"9223372036854775807", 0, INT64_MAX, "9223372036854775807"},
        {"9223372036854775808", 0, INT64_MAX, nullptr},
    };
    for (const Case& c : cases) {
        std::string text = c.typed;
        const std::string error = checkNumber(text, c.low, c.high);
        if (c.decimal == nullptr) {
            EXPECT_EQ(error, "'" + std::string(c.typed) + "' is not a whole number from " +
                                 std::to_string(c.low) + " to " + std::to_string(c.high))
                << c.typed;
        } else {
            EXPECT_EQ(error, "") << c.typed;
            EXPECT_EQ(text, c.decimal) << c.typed;
        }
    }
}

TEST(CliNearestNames, CloseNamesOnlyTheNearestFirst) {
    const std::vector<std::string> names = {"SetVolume",   "GetVolume", "GetMaxVolume",
                                            "Setvibrator", "run",       "raw",
                                            "push",        "pull",      "history"};
    struct Case {
        const char* typed;
        std::vector<std::string> nearest;
    };
    const Case cases[] = {
        {"Setvolume", {"SetVolume"}},  // case aside it is the name
        {"SETVOLUME", {"SetVolume"}},
        {"SetVolmue", {"SetVolume"}},  // two letters swapped count once
        {"StVolume", {"SetVolume"}},
        {"etVolume", {"SetVolume", "GetVolume"}},
        {"hisotry", {"history"}},
        {"rn", {"run"}},
        {"rux", {"run"}},
        {"Frobnicate", {}},
        {"VolumeSet", {}},  // too far to be a slip
        {"pxxx", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(nearestNames(c.typed, names), c.nearest) << c.typed;
}

struct Parsed {
    int exit = 0;
    std::string err;  // its first line
    Options options;
};

// parseCommandLine as main() calls it, with no config file.
Parsed parse(std::vector<std::string> args) {
    setenv("KOLVANE_STATION_CONFIG", "", 1);
    args.insert(args.begin(), "kolvane-station");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    std::streambuf* const oldOut = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
    Parsed p;
    p.exit = parseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options);
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    p.err = err.str().substr(0, err.str().find('\n'));
    return p;
}

// A subcommand's options before it are its own; the same line in either order reads alike.
TEST(CliOrder, ASubcommandsOptionsBeforeItAreTaken) {
    struct Case {
        std::vector<std::string> before, after;
    };
    const Case cases[] = {
        {{"--yes", "run", "f.seq"}, {"run", "f.seq", "--yes"}},
        {{"--station", "ST-7", "--operator", "op-1", "run", "f.seq"},
         {"run", "--station", "ST-7", "--operator", "op-1", "f.seq"}},
        {{"--station=ST-7", "--timeout", "50", "run", "f.seq"},
         {"--timeout", "50", "run", "--station=ST-7", "f.seq"}},
        // A global option's value that reads like a subcommand is a value.
        {{"--addr-file", "run", "--prompt-timeout", "2s", "run", "f.seq"},
         {"run", "f.seq", "--addr-file", "run", "--prompt-timeout", "2s"}},
        {{"--listen", "127.0.0.1:9", "serve", "--sequence", "f.seq"},
         {"serve", "--sequence", "f.seq", "--listen", "127.0.0.1:9"}},
        {{"--since", "2026-01-02", "--failed", "history"},
         {"history", "--since", "2026-01-02", "--failed"}},
        {{"--switch", "1", "--sensor", "3", "TurnOnSensor"},
         {"TurnOnSensor", "--switch", "1", "--sensor", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before[0] + " ... " + c.before.back());
        const Parsed before = parse(c.before), after = parse(c.after);
        ASSERT_EQ(before.exit, -1) << before.err;
        ASSERT_EQ(after.exit, -1) << after.err;
        EXPECT_EQ(before.options.subcommand, after.options.subcommand);
        EXPECT_EQ(before.options.yes, after.options.yes);
        EXPECT_EQ(before.options.station, after.options.station);
        EXPECT_EQ(before.options.operatorId, after.options.operatorId);
        EXPECT_EQ(before.options.promptTimeoutMs, after.options.promptTimeoutMs);
        EXPECT_EQ(before.options.addrFile, after.options.addrFile);
        EXPECT_EQ(before.options.listen, after.options.listen);
        EXPECT_EQ(before.options.since, after.options.since);
        EXPECT_EQ(before.options.filter.failedOnly, after.options.filter.failedOnly);
        EXPECT_EQ(before.options.args, after.options.args);
        EXPECT_EQ(before.options.sequence, after.options.sequence);
    }
}

// Every mistake is told in the station's words: what it is, and where it belongs.
TEST(CliOrder, MistakesNameTheSubcommandAndWhatIsMissing) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--yes", "serve", "--sequence", "f.seq"}, "--yes is an option of run, not of serve"},
        {{"--listen", "127.0.0.1:9", "run", "f.seq"}, "--listen is an option of serve, not of run"},
        {{"--yes"}, "--yes is an option of run: give it after run"},
        {{"--define", "A=1"},
         "--define is an option of run and serve: give it after its subcommand"},
        {{"run"}, "run needs SEQUENCE"},
        {{"serve"}, "serve needs --sequence FILE"},
        {{"SetVolume"}, "SetVolume needs --volume BYTE"},
        {{"push", "a"}, "push needs REMOTE"},
        {{}, "give a command (GetMaxVolume, ...) or a subcommand (run, serve, history, ...)"},
        {{"run", "a.seq", "b.seq"}, "one word too many after run: b.seq"},
        {{"SetVolume", "1", "2", "3"}, "2 words too many after SetVolume: 2 3"},
        {{"history", "--limt", "3"}, "unknown option --limt after history: did you mean --limit?"},
        {{"history", "--yes"}, "unknown option --yes after history (an option of run)"},
        {{"history", "--bogus"}, "unknown option --bogus after history"},
        {{"--timeout"}, "--timeout MS: the value is missing"},
        {{"--addr"}, "--addr HOST:PORT: the value is missing"},
        {{"-x"}, "unknown option -x"},
        {{"--json=maybe", "GetMaxVolume"}, "--json is on or off (true or false), got 'maybe'"},
        {{"history", "--limit"}, "--limit INT: the value is missing"},
        {{"serve", "--sequence", "a", "--sequence", "b"},
         "--sequence FILE is given more than once; it takes one value"},
        {{"run", "--yes", "--answers", "f", "x"}, "--answers and --yes do not go together"},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.exit, 2) << c.says;
        EXPECT_EQ(p.err, "kolvane-station: " + c.says);
    }
}

}  // namespace
}  // namespace station::cli
