#pragma once
// Texts as the station shows and compares them: every layer's one copy.

#include <optional>
#include <string>
#include <vector>

namespace station {

// A text from a phone, a file or the command line as a person may see it:
// control bytes, backslashes and bytes that are not UTF-8 become \xNN (\\).
std::string printable(const std::string& text);

// Without the blanks (spaces, tabs, CR, LF, VT, FF) at either end.
std::string trim(const std::string& text);
// ASCII letters in lower case; other bytes as they are.
std::string lower(std::string text);

// Bytes as lowercase hex, for JSON, which holds only UTF-8; and back:
// nullopt for anything toHex does not write (odd length, another digit).
std::string toHex(const std::string& bytes);
std::optional<std::string> fromHex(const std::string& hex);

// The names most like a mistyped one: case aside, within a third of its
// length in edits (at least one); the nearest first, empty when none is close.
std::vector<std::string> nearestNames(const std::string& typed,
                                      const std::vector<std::string>& names);
// ": did you mean A or B?" for the nearest names, empty when none is close.
std::string didYouMean(const std::string& typed, const std::vector<std::string>& names);

}  // namespace station
