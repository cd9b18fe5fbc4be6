#pragma once
// The station's exit codes, the same for one command, a transfer and a run.

namespace station {

// A station fault shares the link's code: the unit was not tested.
enum Exit { kPassed = 0, kFailed = 1, kUsage = 2, kLinkFailure = 3, kStationFault = 3 };

}  // namespace station
