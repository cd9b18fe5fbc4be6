#pragma once
// Waits cut into slices, so an interrupt is seen within one.

#include <algorithm>
#include <chrono>

namespace diaglink {

using Clock = std::chrono::steady_clock;

constexpr int kSliceMs = 100;

// What is left of a wait, at most one slice; 0 once it is over.
inline int sliceLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kSliceMs));
}

}  // namespace diaglink
