#pragma once
// The station's exit codes, the same for one command, a transfer and a run.

namespace station {

enum Exit { kPassed = 0, kFailed = 1, kUsage = 2, kLinkFailure = 3 };

}  // namespace station
