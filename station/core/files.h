#pragma once
// Local files as the station reads and writes them: a sequence's inputs are
// checked with the same rule a push applies, and every write is checked.

#include <cstddef>
#include <string>

#include "base/fd.h"
#include "base/status.h"

namespace station {

// Why a local path cannot be pushed (not a regular file, unreadable), or empty.
std::string checkPushSource(const std::string& path);

// The fixture program a bare name gives in folder: empty with path set, or
// why it cannot be one: a name holding / or .., one not in the folder, not
// an executable regular file (a link is followed: lines install programs so),
// or a file or folder others than its owner may write (anyone could then
// choose what the station runs).
std::string findFixture(const std::string& folder, const std::string& name, std::string& path);

// Writes all n bytes at fd; Io with what and errno when it cannot.
base::Status writeAll(int fd, const char* data, std::size_t n, const std::string& what);
// path holds text and nothing else, or Io naming path with errno (a full
// disk shows at the write or the close, a missing folder at the open).
base::Status writeFile(const std::string& path, const std::string& text);
// path opened to add lines to, or Io naming path with errno.
base::Status openToAppend(const std::string& path, base::Fd& fd);

}  // namespace station
