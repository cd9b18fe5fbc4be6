// The key layout parser on arbitrary file contents.
#include <android/log.h>

#include <cstdint>
#include <string>

#include "keylayout/keylayout.h"

namespace {
void dropLine(const struct __android_logger_data*, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (__android_log_set_logger(dropLine), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    if (ScanCodeMap.size() > 100000) ScanCodeMap.clear();
    Kolvane::parseKeyLayout("/fuzz/qwerty.kl", text.c_str());
    // Every entry holds a key code of the table.
    for (const auto& [scan, key] : ScanCodeMap) {
        if (key.keycode < 1 || key.keycode > 219 || scan == -1) __builtin_trap();
    }
    return 0;
}
