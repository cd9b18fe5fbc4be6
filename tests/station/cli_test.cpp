// The command line's own logic: the number syntax every number option takes,
// and the names offered for a mistyped command.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace station::cli
