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

// Length of the well-formed sequence at p[i], within the first end bytes; 0 when there is none.
std::size_t wholeSequence(const unsigned char* p, std::size_t i, std::size_t end) {
    const auto len = static_cast<std::size_t>(sequenceLength(p[i]));
    if (len == 0 || end - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0;
    }
    return len;
}

}  // namespace

bool isModifiedUtf8(const char* text, std::size_t n) {
    if (text == nullptr) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < n) {
        const std::size_t len = wholeSequence(p, i, n);
        if (len == 0) return false;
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
        const std::size_t len = wholeSequence(p, i, end);
        if (len > 0) {
            out.append(text + i, len);
            i += len;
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
