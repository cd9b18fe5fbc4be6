#pragma once
// Local files as the station reads them: a sequence's inputs are checked
// with the same rule a push applies.

#include <string>

namespace station {

// Why a local path cannot be pushed (not a regular file, unreadable), or empty.
std::string checkPushSource(const std::string& path);

}  // namespace station
