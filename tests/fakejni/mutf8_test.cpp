/*
 * Runs the modified UTF-8 check over a table of byte strings with known verdicts, through its
 * terminated and its counted form, which must agree on each row. A null pointer and a length that
 * ends inside a sequence are tested apart from the table.
 */
#include "common/mutf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Text {
    const char* what;
    std::string bytes;
    bool valid;
};

const Text kTexts[] = {
    {"empty", "", true},
    {"ascii", "abc 123", true},
    {"two-byte", "caf\xC3\xA9", true},
    {"three-byte", "\xE2\x82\xAC", true},
    {"encoded NUL",
     "a\xC0\x80"
     "b",
     true},
    {"surrogate pair as two three-byte forms", "\xED\xA0\xBD\xED\xB8\x80", true},
    {"four-byte form", "\xF0\x9F\x98\x80", false},
    {"lone continuation", "a\x80", false},
    {"start without continuation at the end", "ab\xC3", false},
    {"three-byte cut short", "\xE2\x82", false},
    {"start followed by ascii",
     "\xC3"
     "a",
     false},
    {"byte 0xFF", "\xFF", false},
};

TEST(ModifiedUtf8, AcceptsWhatNewStringUtfTakesAndNothingElse) {
    for (const Text& t : kTexts) {
        EXPECT_EQ(Kolvane::isModifiedUtf8(t.bytes.c_str()), t.valid) << t.what;
        EXPECT_EQ(Kolvane::isModifiedUtf8(t.bytes.data(), t.bytes.size()), t.valid) << t.what;
    }
}

TEST(ModifiedUtf8, NullIsNotAText) {
    EXPECT_FALSE(Kolvane::isModifiedUtf8(nullptr));
}

TEST(ModifiedUtf8, SequenceCutByTheLengthIsInvalid) {
    // The byte A9 is there in memory, but the length of 1 ends the text right after the start byte
    // C3.
    EXPECT_FALSE(Kolvane::isModifiedUtf8("\xC3\xA9", 1));
}

}  // namespace
