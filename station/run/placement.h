#pragma once
// Files whose content the station obeys (its config, a hook's program, the
// panel's token file) are taken only where no one but root and the
// station's own user can change them, as sshd's StrictModes: the file and
// every folder above it owned by one of them and writable by no one else. A
// root-owned sticky folder (/tmp) counts as safe, since only an entry's owner
// may replace it; a symlink is followed only from a safe folder (in a sticky
// one, only a link of root's or the user's), and its target is checked the
// same way.

#include <string>

#include "base/status.h"

namespace station {

// Usage naming shown, the offending path and its owner and mode, else ok.
base::Status checkPlacement(const std::string& path, const std::string& shown);

// The program a hook's shell command starts: its first word, found on PATH
// when it has no slash; empty for a shell builtin or a word not found.
std::string hookProgram(const std::string& command);

}  // namespace station
