#pragma once
// What the transfer fault tables hold to: under one spoilt answer frame a
// transfer gives the exact file and exit 0, or fails with exit 3 and leaves
// no other bytes under the file's final name (a pull leaves no file at all;
// a push whose close answer was lost may leave the phone the exact file).

#include <optional>
#include <string>

#include "station/core/exit.h"
#include "station/core/model.h"
#include "testkit/frame_spoiler.h"

namespace phonetest {

enum class Direction { Push, Pull };

// Empty when the outcome keeps the promise; else what was wrong with it.
inline std::string brokenPromise(const station::Outcome& o, Direction d,
                                 const std::optional<std::string>& got, const std::string& want) {
    const auto bytes = [&] { return got ? std::to_string(got->size()) + " bytes" : "no file"; };
    switch (o.exit) {
        case station::kPassed:
            if (got && *got == want) return "";
            return "passed with " + bytes() + " for " + std::to_string(want.size());
        case station::kLinkFailure:
            if (d == Direction::Pull && got) return "a failed pull left " + bytes();
            if (d == Direction::Push && got && *got != want) return "a failed push left " + bytes();
            return "";
        default:
            return "exit " + std::to_string(o.exit) + ": " + o.message;
    }
}

struct FaultRow {
    testkit::Fault fault;
    bool losesTheAnswer;  // with no retries, the step must fail
};

// The faults a line can do to an answer; Cut (a connection's end) is the proxy's alone.
inline constexpr FaultRow kLineFaults[] = {
    {testkit::Fault::Delay, true},      {testkit::Fault::Drop, true},
    {testkit::Fault::Duplicate, false}, {testkit::Fault::HalfFrame, true},
    {testkit::Fault::Garbage, false},   {testkit::Fault::BadCrc, true},
    {testkit::Fault::OtherCode, true},
};
inline constexpr FaultRow kCut = {testkit::Fault::Cut, true};

}  // namespace phonetest
