#pragma once
// The key layout: scan codes of the key driver mapped to platform key codes,
// read from "<ANDROID_ROOT>/usr/keylayout/qwerty.kl".

#include <jni.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

struct Key {
    int32_t keycode;  // 1 to 219, a value of KeyCodeNameTable
    uint32_t flags;   // OR of KeyFlagNameTable values, 0 when none
};

struct KeyName {
    const char* name;  // null in the terminating row
    int value;
};

extern const KeyName KeyCodeNameTable[];  // 219 rows, then the terminator
extern const KeyName KeyFlagNameTable[];  // 10 rows, then the terminator

// Scan code to Key, a sorted vector ordered by signed scan code. Adding a scan
// code that is there replaces its entry. Used by Java threads only, one at a time.
class KeyMap {
  public:
    using Entry = std::pair<int32_t, Key>;

    void add(int32_t scanCode, Key key);
    // Adds a batch as if each entry were added in turn (a later one wins).
    void addAll(std::vector<Entry>& batch);
    // The entry for a scan code, or null.
    const Key* find(int32_t scanCode) const;

    std::size_t size() const { return mEntries.size(); }
    bool empty() const { return mEntries.empty(); }
    void clear() { mEntries.clear(); }
    std::vector<Entry>::const_iterator begin() const { return mEntries.begin(); }
    std::vector<Entry>::const_iterator end() const { return mEntries.end(); }

  private:
    std::vector<Entry> mEntries;
};

// Filled by loadKeyMap and never cleared: each load adds to it.
extern KeyMap ScanCodeMap;

namespace Kolvane {

// The value of a name in one of the tables, or 0 when it is not there.
int lookupKeyName(const KeyName* table, std::string_view name);

// The next token at pos (which it advances), skipping separators and comments;
// line counts each line feed passed. Empty at the end of the text.
std::string_view next_token(const char*& pos, int& line);

// Parses a NUL-terminated layout text into ScanCodeMap; path names it in messages.
void parseKeyLayout(const char* path, const char* text);

void loadKeyMap(JNIEnv* env, jobject thiz);
jint getAppKeyCode(JNIEnv* env, jobject thiz, jint scanCode);

}  // namespace Kolvane
