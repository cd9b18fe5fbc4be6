#pragma once
// A line of a sequence or an address file into its words.

#include <cstddef>
#include <string>
#include <vector>

namespace station {

// One word as written: quoted words are never split, never a comment,
// never the expect keyword.
struct Word {
    std::string text;
    bool quoted = false;
    std::size_t unquotedPrefix = 0;  // how many leading characters came from outside quotes
};

// Spaces separate, "..." and '...' quote, a # at the start of a word starts a
// comment. False with error for an open quote.
bool splitLine(const std::string& line, std::vector<Word>& words, std::string& error);

}  // namespace station
