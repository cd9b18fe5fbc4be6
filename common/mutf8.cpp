#include "common/mutf8.h"

namespace Kolvane {

namespace {

// Length of the sequence a start byte opens, 0 for a byte that cannot start one.
int sequenceLength(unsigned char b) {
    if (b >= 0x01 && b <= 0x7F) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    return 0;  // NUL, a stray continuation byte, or a four-byte (or longer) start
}

}  // namespace

bool isModifiedUtf8(const char* text, std::size_t n) {
    if (text == nullptr) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < n) {
        const int len = sequenceLength(p[i]);
        if (len == 0 || n - i < static_cast<std::size_t>(len)) return false;
        for (int k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

std::string toModifiedUtf8(const char* text, std::size_t n) {
    std::string out;
    if (text == nullptr) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t end = 0;
    while (end < n && p[end] != 0) ++end;
    out.reserve(end);
    std::size_t i = 0;
    while (i < end) {
        const int len = sequenceLength(p[i]);
        bool whole = len > 0 && end - i >= static_cast<std::size_t>(len);
        for (int k = 1; whole && k < len; ++k) whole = (p[i + k] & 0xC0) == 0x80;
        if (whole) {
            out.append(text + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        } else {
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

bool isModifiedUtf8(const char* text) {
    if (text == nullptr) return false;
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    return isModifiedUtf8(text, n);
}

}  // namespace Kolvane
