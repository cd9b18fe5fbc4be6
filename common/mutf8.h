#pragma once

#include <cstddef>
#include <string>

namespace Kolvane {

// True when the NUL-terminated text is well-formed modified UTF-8 (the form
// NewStringUTF takes): one-, two- and three-byte sequences only, each
// continuation byte 10xxxxxx. Handing anything else to NewStringUTF aborts
// the app under CheckJNI, so texts from the PC, drivers or files pass here first.
bool isModifiedUtf8(const char* text);

// The same for the first n bytes of a buffer that holds no NUL among them.
bool isModifiedUtf8(const char* text, std::size_t n);

// The first n bytes (up to a NUL) with every byte that does not belong to a
// well-formed sequence replaced by '?', so text from a file or a driver can
// always be handed to NewStringUTF.
std::string toModifiedUtf8(const char* text, std::size_t n);

}  // namespace Kolvane
