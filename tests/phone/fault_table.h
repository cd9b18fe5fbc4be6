#pragma once
// What the transfer fault tables hold to: under one spoilt answer frame a
// transfer gives the exact file and exit 0, or fails with exit 3 and leaves
// no other bytes under the file's final name (a pull leaves no file at all;
// a push whose close answer was lost may leave the phone the exact file).

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "protocol/files.h"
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

// The faults only a window meets: the spoilt answer waits until the station
// has `ahead` more requests out past its own (with one request at a time they
// are the line's faults, or no fault at all).
struct WindowFaultRow {
    const char* name;
    testkit::Fault fault;
    int ahead;
    bool losesTheAnswer;
};

inline std::vector<WindowFaultRow> windowFaults(int window) {
    return {
        {"lost_in_window", testkit::Fault::Drop, 1, true},
        {"swapped", testkit::Fault::Swap, 0, false},
        {"duplicated_in_window", testkit::Fault::Duplicate, 1, false},
        {"cut_window_full", testkit::Fault::Cut, std::max(0, window - 1), true},
    };
}

// The answers a fault is put on: the open's is 0, chunk i's is i (a push of
// nothing has no chunk: its close is answer 1).
struct Place {
    const char* name;
    int answer;
};

inline int chunksOf(Direction d, std::size_t size) {
    const auto chunks =
        static_cast<int>((size + protocol::files::kChunkMax - 1) / protocol::files::kChunkMax);
    return d == Direction::Pull ? std::max(1, chunks) : chunks;  // a pull reads at least once
}

inline std::vector<Place> places(Direction d, std::size_t size) {
    const int last = std::max(1, chunksOf(d, size));
    return {{"open", 0}, {"first", 1}, {"middle", (1 + last) / 2}, {"last", last}};
}

// Two whole chunks of a pull in each other's place look alike: a read answer
// carries no offset, so nothing tells them apart (no link reorders them; a
// relay that does cannot be caught). Every other swap shows.
inline bool swapShows(testkit::Fault f, Direction d, std::size_t size, int answer) {
    if (f != testkit::Fault::Swap || d == Direction::Push) return true;
    return answer < 1 || answer + 1 >= chunksOf(d, size);
}

}  // namespace phonetest
