#pragma once
// The rules and defaults the command line, the config file, the runs and the
// panel all hold to, each written here once.

#include <cstddef>
#include <string>

namespace station {

// A serial, a station's id, an operator's id: stored with each run, shown on
// the panel and in reports, handed to a line's systems.
constexpr std::size_t kMaxIdBytes = 64;
constexpr const char* kIdRule = "1 to 64 bytes of printable text";
// Whether text is such an id: 1 to kMaxIdBytes bytes that printable() leaves as they are.
bool isId(const std::string& text);
// Empty when text is an id, else "WHAT is 1 to 64 bytes of printable text, got 'TEXT'".
std::string idMisfit(const std::string& what, const std::string& text);

// A run's defaults, as --help shows them.
constexpr int kDefaultTimeoutMs = 3000;                 // each answer and each connect
constexpr int kDefaultRetries = 1;                      // after a link failure
constexpr int kDefaultPromptTimeoutMs = 5 * 60 * 1000;  // a prompt nobody answers fails

}  // namespace station
