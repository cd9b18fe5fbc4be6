#pragma once

#include <cstddef>

namespace Kolvane {

// True when the NUL-terminated text is well-formed modified UTF-8 (the form
// NewStringUTF takes): one-, two- and three-byte sequences only, each
// continuation byte 10xxxxxx. Handing anything else to NewStringUTF aborts
// the app under CheckJNI, so texts from the PC, drivers or files pass here first.
bool isModifiedUtf8(const char* text);

// The same for the first n bytes of a buffer that holds no NUL among them.
bool isModifiedUtf8(const char* text, std::size_t n);

}  // namespace Kolvane
