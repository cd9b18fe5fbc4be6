/*
 * Checks how the text of a key layout becomes entries of the process-wide ScanCodeMap, and what is
 * logged when the text or the file is bad. The fixture writes a layout under a temporary
 * ANDROID_ROOT, lets Kolvane::loadKeyMap find it through that variable, then compares the map and
 * the captured log with what is expected. The map and the environment outlive a test, so both are
 * reset around each one. The tests after the fixture's own call the name lookup and the tokenizer
 * directly, and the last compares adding a batch to a KeyMap with adding its entries singly.
 */
#include "keylayout/keylayout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testkit/log_capture.h"
#include "testkit/temp_dir.h"

namespace {

using Entries = std::vector<std::pair<int32_t, std::pair<int32_t, uint32_t>>>;
using Strings = std::vector<std::string>;

// A temporary ANDROID_ROOT holding usr/keylayout/qwerty.kl.
class KeyLayout : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string layouts = dir.mkdirs("usr/keylayout");
        ASSERT_FALSE(layouts.empty());
        path = layouts + "/qwerty.kl";
        setenv("ANDROID_ROOT", dir.path().c_str(), 1);
        // Entries left by an earlier test would otherwise turn up in entries(), as loading adds to
        // the map and does not empty it.
        ScanCodeMap.clear();
    }
    void TearDown() override {
        unsetenv("ANDROID_ROOT");
        ScanCodeMap.clear();
    }

    // Replaces the whole file, so a short layout does not keep the tail of a longer one. The
    // stream is closed on return, which puts the text in the file before loadKeyMap opens it.
    void write(const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    void load(const std::string& text) {
        write(text);
        Kolvane::loadKeyMap(nullptr, nullptr);
    }
    // Copies the map in its own iteration order, so comparing the result also checks that entries
    // are sorted by signed scan code: -5, then 3, then 7.
    static Entries entries() {
        Entries out;
        for (const auto& [scan, key] : ScanCodeMap) {
            out.push_back({scan, {key.keycode, key.flags}});
        }
        return out;
    }

    const testkit::TempDir dir{"kolvane-kl"};
    std::string path;
    testkit::LogCapture log;
};

// One layout loaded into an empty map. A row can expect both entries and an error, because entries
// completed before the bad token stay in the map.
struct Layout {
    const char* what;
    std::string text;
    Entries entries;
    std::string error;  // the parse message, with "<path>:" before it; empty: none
};

const Layout kLayouts[] = {
    {"empty file", "", {}, ""},
    {"only comments and blank lines", "# one\n\n   # two\n\t\r\n", {}, ""},
    {"key with a flag", "key 116 POWER WAKE\n", {{116, {26, 0x001}}}, ""},
    {"hex scan code", "key 0x74 POWER\n", {{116, {26, 0}}}, ""},
    {"upper-case hex prefix", "key 0X74 POWER\n", {{116, {26, 0}}}, ""},
    {"octal scan code", "key 010 A\n", {{8, {29, 0}}}, ""},
    {"signed scan codes in signed order",
     "key 3 BACK\nkey -5 HOME\nkey +7 MENU\n",
     {{-5, {3, 0}}, {3, {4, 0}}, {7, {82, 0}}},
     ""},
    {"32-bit limits",
     "key 2147483647 HOME\nkey -2147483648 BACK\n",
     {{INT32_MIN, {4, 0}}, {INT32_MAX, {3, 0}}},
     ""},
    {"comment after an entry",
     "key 2 HOME # the home key\nkey 3 BACK\n",
     {{2, {3, 0}}, {3, {4, 0}}},
     ""},
    {"comment straight after a token",
     "key 2 HOME#home\nkey 3 BACK\n",
     {{2, {3, 0}}, {3, {4, 0}}},
     ""},
    {"two entries on one line", "key 1 HOME key 2 BACK\n", {{1, {3, 0}}, {2, {4, 0}}}, ""},
    {"one entry over several lines", "key\n5\n  HOME\n\tWAKE\n", {{5, {3, 0x001}}}, ""},
    {"CR LF and tabs", "key\t1\tHOME\r\nkey 2 BACK\r\n", {{1, {3, 0}}, {2, {4, 0}}}, ""},
    {"every flag",
     "key 1 HOME WAKE WAKE_DROPPED SHIFT CAPS_LOCK ALT ALT_GR MENU LAUNCHER VIRTUAL "
     "FUNCTION\n",
     {{1, {3, 0x3FF}}},
     ""},
    {"names in both tables",
     "key 1 MENU MENU\nkey 2 FUNCTION FUNCTION\n",
     {{1, {82, 0x040}}, {2, {119, 0x200}}},
     ""},
    {"last of the 219 key codes", "key 9 ASSIST\n", {{9, {219, 0}}}, ""},
    {"the last line wins", "key 5 HOME\nkey 5 BACK\n", {{5, {4, 0}}}, ""},
    {"unknown key code keeps what came before",
     "key 1 HOME\nkey 2 BOGUS\nkey 3 BACK\n",
     {{1, {3, 0}}},
     ":2: expected keycode, got 'BOGUS'\n"},
    {"unknown flag drops the pending entry",
     "key 1 HOME WAKE SHFT\n",
     {},
     ":1: expected flag, got 'SHFT'\n"},
    {"scan code with trailing letters",
     "key 1x HOME\n",
     {},
     ":1: expected scancode (a number), got '1x'\n"},
    {"hex prefix alone", "key 0x HOME\n", {}, ":1: expected scancode (a number), got '0x'\n"},
    {"scan code past 32 bits",
     "key 1 HOME\nkey 0x80000000 BACK\n",
     {{1, {3, 0}}},
     ":2: expected scancode (a number), got '0x80000000'\n"},
    {"white space strtol would skip",
     "key \v5 HOME\n",
     {},
     ":1: expected scancode (a number), got '\v5'\n"},
    {"file not starting with key", "home 1 HOME\n", {}, ":1: expected key, got 'home'\n"},
    {"case matters", "key 1 home\n", {}, ":1: expected keycode, got 'home'\n"},
    {"lines ending comments are counted",
     "# one\n# two\n\nkey 1 HOME # three\nkey 2 NOPE\n",
     {{1, {3, 0}}},
     ":5: expected keycode, got 'NOPE'\n"},
    {"scan code -1 is never stored",
     "key -1 HOME\nkey 2 BACK\n",
     {},
     ":2: expected flag, got 'key'\n"},
    {"last entry without a final line feed", "key 9 BACK", {{9, {4, 0}}}, ""},
    {"last flag without a final line feed", "key 9 BACK WAKE", {{9, {4, 0x001}}}, ""},
    {"last entry before a final comment", "key 9 BACK # no line feed", {{9, {4, 0}}}, ""},
    {"entry cut after its scan code", "key 9", {}, ""},
};

TEST_F(KeyLayout, ParsesEachLayoutIntoTheMap) {
    for (const Layout& l : kLayouts) {
        // Each row starts from an empty map and log; what the row before it left would fail the
        // exact comparisons below.
        ScanCodeMap.clear();
        log.clear();
        load(l.text);
        EXPECT_EQ(entries(), l.entries) << l.what;
        // A row without an error demands a silent load; the others demand exactly one log line,
        // the path followed directly by text such as ":2: expected keycode, got 'BOGUS'".
        const Strings want = l.error.empty() ? Strings{} : Strings{path + l.error};
        EXPECT_EQ(log.texts(), want) << l.what;
    }
}

// Zero can mean "no entry" because the key codes in the name table start at 1.
TEST_F(KeyLayout, LookupGivesTheKeyCodeOrZero) {
    EXPECT_EQ(Kolvane::getAppKeyCode(nullptr, nullptr, 116), 0);  // before any load
    load("key 116 POWER WAKE\nkey 114 VOLUME_DOWN\n");
    EXPECT_EQ(Kolvane::getAppKeyCode(nullptr, nullptr, 116), 26);
    EXPECT_EQ(Kolvane::getAppKeyCode(nullptr, nullptr, 114), 25);
    EXPECT_EQ(Kolvane::getAppKeyCode(nullptr, nullptr, 115), 0);
    EXPECT_EQ(Kolvane::getAppKeyCode(nullptr, nullptr, -1), 0);
}

// A load merges into what is there: the same scan code gets the newer key, so 2 goes from BACK (4)
// to MENU (82), and repeating a file changes nothing.
TEST_F(KeyLayout, EachLoadAddsToTheMap) {
    load("key 1 HOME\nkey 2 BACK\n");
    load("key 1 HOME\nkey 2 BACK\n");
    EXPECT_EQ(entries(), (Entries{{1, {3, 0}}, {2, {4, 0}}}));
    load("key 2 MENU\nkey 3 CALL\n");  // 1 is no longer named but stays
    EXPECT_EQ(entries(), (Entries{{1, {3, 0}}, {2, {82, 0}}, {3, {5, 0}}}));
}

// A failed open must not touch the map, so the entry from the earlier load is still there
// afterwards.
TEST_F(KeyLayout, MissingFileLeavesTheMapAsItWas) {
    load("key 1 HOME\n");
    unlink(path.c_str());
    log.clear();
    Kolvane::loadKeyMap(nullptr, nullptr);
    EXPECT_EQ(log.texts(),
              Strings{"error opening file=" + path + " err=No such file or directory\n"});
    EXPECT_EQ(entries(), (Entries{{1, {3, 0}}}));
}

TEST_F(KeyLayout, FileThatCannotBeSeekedIsReported) {
    // /proc files refuse to seek to their end.
    ASSERT_EQ(symlink("/proc/self/status", path.c_str()), 0);
    Kolvane::loadKeyMap(nullptr, nullptr);
    // The message names the path that was asked for, which is the symbolic link, not the file it
    // leads to.
    EXPECT_EQ(log.texts(), Strings{"error seeking file=" + path + " err=Invalid argument\n"});
    EXPECT_TRUE(ScanCodeMap.empty());
}

TEST_F(KeyLayout, ShortReadIsReported) {
    // A sysfs attribute says it holds a page but reads back only its text.
    const char* attribute = "/sys/devices/system/cpu/online";
    struct stat st;
    // The case needs a file whose stated size is larger than what can be read from it; where the
    // attribute is absent or states a small size there is nothing to test.
    if (stat(attribute, &st) != 0 || st.st_size <= 16) GTEST_SKIP() << "no sysfs attribute here";
    ASSERT_EQ(symlink(attribute, path.c_str()), 0);
    Kolvane::loadKeyMap(nullptr, nullptr);
    ASSERT_EQ(log.texts().size(), 1u);
    // Only the start is compared: reaching the end early is not a system error in itself, so the
    // words after "err=" are not fixed.
    EXPECT_EQ(log.texts()[0].rfind("error reading file=" + path + " err=", 0), 0u);
    EXPECT_TRUE(ScanCodeMap.empty());
}

TEST_F(KeyLayout, WithoutAndroidRootThePlatformRootIsUsed) {
    unsetenv("ANDROID_ROOT");
    struct stat st;
    // On a machine that has this file the load would succeed, and the expected message would not
    // come.
    if (stat("/system/usr/keylayout/qwerty.kl", &st) == 0) GTEST_SKIP() << "a real layout is here";
    Kolvane::loadKeyMap(nullptr, nullptr);
    EXPECT_EQ(log.texts(), Strings{"error opening file=/system/usr/keylayout/qwerty.kl "
                                   "err=No such file or directory\n"});
}

// The 400 letters fill the path before "/usr/keylayout" is reached, so what is opened is 299
// letters without a slash. That is one file name longer than the usual limit of 255, hence the
// reason in the message.
TEST_F(KeyLayout, PathIsCutAt299Characters) {
    setenv("ANDROID_ROOT", std::string(400, 'r').c_str(), 1);
    Kolvane::loadKeyMap(nullptr, nullptr);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0],
              "error opening file=" + std::string(299, 'r') + " err=File name too long\n");
}

TEST(KeyNames, TablesHoldThePlatformValues) {
    const std::pair<const char*, int> codes[] = {
        {"SOFT_LEFT", 1}, {"HOME", 3},      {"BACK", 4},     {"0", 7},    {"A", 29}, {"POWER", 26},
        {"MENU", 82},     {"3D_MODE", 206}, {"ASSIST", 219}, {"NOPE", 0}, {"", 0}};
    for (const auto& [name, value] : codes) {
        EXPECT_EQ(Kolvane::lookupKeyName(KeyCodeNameTable, name), value) << name;
    }
    int rows = 0;
    // A null name ends the table. Row by row the values must run 1, 2, 3 up to 219, so a missing,
    // doubled or misplaced row fails at its own name.
    for (const KeyName* row = KeyCodeNameTable; row->name != nullptr; ++row) {
        EXPECT_EQ(row->value, ++rows) << row->name;
    }
    EXPECT_EQ(rows, 219);
    EXPECT_EQ(Kolvane::lookupKeyName(KeyFlagNameTable, "VIRTUAL"), 0x100);
    EXPECT_EQ(Kolvane::lookupKeyName(KeyFlagNameTable, "HOME"), 0);
}

TEST(NextToken, CountsEveryLineFeedOnce) {
    const char* text = "a\n# c\n\nb#x\nc";
    const char* pos = text;
    int line = 1;
    const std::pair<std::string_view, int> want[] = {{"a", 1}, {"b", 4}, {"c", 5}, {"", 5}};
    for (const auto& [token, atLine] : want) {
        EXPECT_EQ(Kolvane::next_token(pos, line), token);
        EXPECT_EQ(line, atLine) << token;
    }
    EXPECT_EQ(*pos, '\0');
}

}  // namespace

namespace {

// A batch must leave the map exactly as adding its entries one by one would,
// whatever the order, the duplicates and the entries already there.
TEST(KeyMapBatch, MatchesAddingEachEntryInTurn) {
    // The ends of the signed range and values beside the 8-bit and 16-bit borders, where an
    // ordering that mishandles the sign or the upper bytes would show.
    std::vector<int32_t> pool = {INT32_MIN, -70000, -256,  -1,    0,        1,
                                 255,       256,    65535, 65536, INT32_MAX};
    // A fixed seed repeats the same rounds on every run, so a failing round number can be
    // reproduced. The unsigned arithmetic wraps by definition.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 200; ++round) {
        KeyMap batched;
        KeyMap single;
        const int before = static_cast<int>(next() % 20);
        for (int i = 0; i < before; ++i) {
            // Near a pool value, wrapping around at the 32-bit ends.
            const auto scan = static_cast<int32_t>(
                static_cast<uint32_t>(pool[next() % pool.size()]) + next() % 3);
            // Entries already present carry key code 1 and no flags; where the batch names the
            // same scan code, its key has to replace this one.
            batched.add(scan, Key{1, 0});
            single.add(scan, Key{1, 0});
        }
        std::vector<KeyMap::Entry> batch;
        const int n = static_cast<int>(next() % 300);
        for (int i = 0; i < n; ++i) {
            const int32_t scan =
                next() % 2 ? pool[next() % pool.size()] : static_cast<int32_t>(next() % 1000) - 500;
            const Key key{static_cast<int32_t>(next() % 219 + 1), next() % 0x400};
            batch.push_back({scan, key});
            // The same entry goes into the reference map at once, so that map shows what order and
            // duplicates must come to.
            single.add(scan, key);
        }
        batched.addAll(batch);
        // The sizes have to agree before the loop below, which stops at the end of single only and
        // would run past the end of a shorter batched map.
        ASSERT_EQ(batched.size(), single.size()) << "round " << round;
        auto a = batched.begin();
        for (auto b = single.begin(); b != single.end(); ++a, ++b) {
            ASSERT_EQ(a->first, b->first) << "round " << round;
            ASSERT_EQ(a->second.keycode, b->second.keycode) << "round " << round;
            ASSERT_EQ(a->second.flags, b->second.flags) << "round " << round;
        }
    }
}

}  // namespace
