#pragma once
// The names most like one a person mistyped, for "did you mean": the command
// line's commands, options and config keys, and a sequence's commands,
// fields and values.

#include <string>
#include <vector>

namespace station {

// The names most like a mistyped one: case aside, within a third of its
// length in edits (at least one); the nearest first, empty when none is close.
std::vector<std::string> nearestNames(const std::string& typed,
                                      const std::vector<std::string>& names);

// ": did you mean A or B?" for the nearest names, empty when none is close.
std::string didYouMean(const std::string& typed, const std::vector<std::string>& names);

}  // namespace station
