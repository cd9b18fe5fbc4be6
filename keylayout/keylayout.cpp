#include "keylayout/keylayout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/fd.h"
#include "common/log.h"

namespace Kolvane {

namespace {

constexpr const char* kDefaultRoot = "/system";  // the platform's root when ANDROID_ROOT is unset
constexpr std::size_t kPathSize = 300;

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Every token of a layout is looked up by name: an open-addressing index over
// a table answers as its linear search would (the names in a table are unique).
class NameIndex {
  public:
    explicit NameIndex(const KeyName* table) {
        for (const KeyName* row = table; row->name != nullptr; ++row) {
            const std::string_view name(row->name);
            std::size_t i = hash(name) & kMask;
            while (mSlots[i].value != 0) i = (i + 1) & kMask;
            mSlots[i] = Slot{name, row->value};
        }
    }
    int find(std::string_view name) const {
        for (std::size_t i = hash(name) & kMask; mSlots[i].value != 0; i = (i + 1) & kMask) {
            if (mSlots[i].name == name) return mSlots[i].value;
        }
        return 0;
    }

  private:
    struct Slot {
        std::string_view name;
        int value = 0;  // no row has 0: an empty slot
    };
    static constexpr std::size_t kMask = 1023;  // well above the 219 names
    // Length and the outer characters tell the names apart well enough; probing does the rest.
    static std::size_t hash(std::string_view s) {
        if (s.empty()) return 0;
        const auto first = static_cast<unsigned char>(s.front());
        const auto last = static_cast<unsigned char>(s.back());
        const auto second = static_cast<unsigned char>(s.size() > 1 ? s[1] : 0);
        return (s.size() * 131u) ^ (first * 31u) ^ (second * 7u) ^ (last * 1009u);
    }
    Slot mSlots[kMask + 1] = {};
};

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// A whole token in C integer notation within 32 bits: decimal, 0x/0X hex,
// leading-0 octal, an optional sign. No white space: it belongs to the token.
bool parseScanCode(std::string_view token, int32_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    int base = 10;
    if (token.size() - i >= 2 && token[i] == '0' && (token[i + 1] == 'x' || token[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (token.size() - i >= 2 && token[i] == '0') {
        base = 8;
        i += 1;
    }
    if (i == token.size()) return false;
    const int64_t limit = negative ? 0x80000000LL : 0x7FFFFFFFLL;
    int64_t value = 0;
    for (; i < token.size(); ++i) {
        const int d = digitValue(token[i]);
        if (d >= base) return false;
        value = value * base + d;
        if (value > limit) return false;
    }
    out = static_cast<int32_t>(negative ? -value : value);
    return true;
}

int tokenLength(std::string_view token) {
    return static_cast<int>(token.size());
}

}  // namespace

int lookupKeyName(const KeyName* table, std::string_view name) {
    static const NameIndex codes(KeyCodeNameTable);
    static const NameIndex flags(KeyFlagNameTable);
    if (table == KeyCodeNameTable) return codes.find(name);
    if (table == KeyFlagNameTable) return flags.find(name);
    for (const KeyName* row = table; row->name != nullptr; ++row) {
        if (name == row->name) return row->value;
    }
    return 0;
}

std::string_view next_token(const char*& pos, int& line) {
    for (;;) {
        while (isSeparator(*pos)) {
            if (*pos == '\n') ++line;
            ++pos;
        }
        if (*pos != '#') break;
        // A comment runs to its line feed, which is stepped over and counted here.
        while (*pos != '\0' && *pos != '\n') ++pos;
        if (*pos == '\n') {
            ++line;
            ++pos;
        }
    }
    const char* start = pos;
    while (*pos != '\0' && *pos != '#' && !isSeparator(*pos)) ++pos;
    return std::string_view(start, static_cast<std::size_t>(pos - start));
}

namespace {

// Collects the entries of one text up to its end or its first error.
void parseEntries(const char* path, const char* text, std::vector<KeyMap::Entry>& batch) {
    int line = 1;
    int state = 0;
    int32_t scanCode = -1;
    int32_t keyCode = -1;
    uint32_t flags = 0;

    const char* pos = text;
    for (;;) {
        const std::string_view token = next_token(pos, line);
        // Only an empty token ends the text: a last entry without a final line feed counts.
        if (token.empty()) break;

        switch (state) {
            case 0:
                if (token != "key") {
                    KLOGE("%s:%d: expected key, got '%.*s'\n", path, line, tokenLength(token),
                          token.data());
                    return;
                }
                state = 1;
                break;
            case 1:
                if (!parseScanCode(token, scanCode)) {
                    KLOGE("%s:%d: expected scancode (a number), got '%.*s'\n", path, line,
                          tokenLength(token), token.data());
                    return;
                }
                state = 2;
                break;
            case 2:
                keyCode = lookupKeyName(KeyCodeNameTable, token);
                if (keyCode == 0) {
                    KLOGE("%s:%d: expected keycode, got '%.*s'\n", path, line, tokenLength(token),
                          token.data());
                    return;
                }
                state = 3;
                break;
            default:
                if (token == "key" && scanCode != -1) {
                    batch.push_back({scanCode, Key{keyCode, flags}});
                    scanCode = keyCode = -1;
                    flags = 0;
                    state = 1;
                    break;
                }
                const int flag = lookupKeyName(KeyFlagNameTable, token);
                if (flag == 0) {
                    KLOGE("%s:%d: expected flag, got '%.*s'\n", path, line, tokenLength(token),
                          token.data());
                    return;
                }
                flags |= static_cast<uint32_t>(flag);
                break;
        }
    }
    if (state == 3 && scanCode != -1) batch.push_back({scanCode, Key{keyCode, flags}});
}

}  // namespace

void parseKeyLayout(const char* path, const char* text) {
    // Entries before an error stay: the batch is added however the parse ended.
    std::vector<KeyMap::Entry> batch;
    parseEntries(path, text, batch);
    ScanCodeMap.addAll(batch);
}

namespace {

void loadLayoutFile() {
    const char* root = std::getenv("ANDROID_ROOT");
    char path[kPathSize];
    std::snprintf(path, sizeof path, "%s/usr/keylayout/%s", root != nullptr ? root : kDefaultRoot,
                  "qwerty.kl");

    base::Fd fd(open(path, O_RDONLY));
    if (fd.get() < 0) {
        KLOGE("error opening file=%s err=%s\n", path, std::strerror(errno));
        return;
    }
    const off_t size = lseek(fd.get(), 0, SEEK_END);
    if (size < 0 || lseek(fd.get(), 0, SEEK_SET) != 0) {
        KLOGE("error seeking file=%s err=%s\n", path, std::strerror(errno));
        return;
    }
    // No exception may leave a native: a size that cannot be had is a failed read.
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(size) + 1]);
    errno = 0;
    if (!text || read(fd.get(), text.get(), static_cast<std::size_t>(size)) != size) {
        KLOGE("error reading file=%s err=%s\n", path, std::strerror(errno));
        return;
    }
    text[static_cast<std::size_t>(size)] = '\0';
    parseKeyLayout(path, text.get());
}

}  // namespace

void loadKeyMap(JNIEnv*, jobject) {
    try {
        loadLayoutFile();
    } catch (const std::bad_alloc&) {
        // No exception may cross into the VM.
        KLOGE("loadKeyMap: out of memory");
    }
}

jint getAppKeyCode(JNIEnv*, jobject, jint scanCode) {
    const Key* key = ScanCodeMap.find(scanCode);
    return key != nullptr ? key->keycode : 0;
}

}  // namespace Kolvane
