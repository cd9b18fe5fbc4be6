/*
 * Cuts one line into words in a single scan from left to right, where quoted stretches join
 * whatever touches them. Each word remembers whether any part was quoted, which the step parser
 * uses to tell keywords and options from values. An unclosed quote ends the scan with its column,
 * and words finished before it stay in the list.
 */
#include "station/plan/words.h"

namespace station {

bool splitLine(const std::string& line, std::vector<Word>& words, std::string& error) {
    words.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < n) {
        while (i < n && space(line[i])) ++i;
        if (i >= n || line[i] == '#') break;  // a comment runs to the end of the line
        Word w;
        while (i < n && !space(line[i])) {
            const char c = line[i];
            if (c == '"' || c == '\'') {
                // Set at the first quote only: timeout="5s" has the text timeout=5s and a prefix
                // of 8.
                if (!w.quoted) w.unquotedPrefix = w.text.size();
                w.quoted = true;
                const std::size_t open = i++;
                bool closed = false;
                while (i < n) {
                    if (line[i] == c) {
                        closed = true;
                        ++i;
                        break;
                    }
                    // A backslash escapes only a double quote or another backslash, and only
                    // inside double quotes; elsewhere it is kept.
                    if (c == '"' && line[i] == '\\' && i + 1 < n &&
                        (line[i + 1] == '"' || line[i + 1] == '\\')) {
                        ++i;
                    }
                    w.text += line[i++];
                }
                if (!closed) {
                    error =
                        "a quote opened at column " + std::to_string(open + 1) + " is not closed";
                    return false;
                }
                continue;
            }
            w.text += c;
            ++i;
        }
        if (!w.quoted) w.unquotedPrefix = w.text.size();
        words.push_back(std::move(w));
    }
    return true;
}
}  // namespace station
