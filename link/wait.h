#pragma once
// Waits cut into slices, so an interrupt is seen within one.

#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"

namespace diaglink {

using Clock = std::chrono::steady_clock;

constexpr int kSliceMs = 100;

// What is left of a wait, at most one slice; 0 once it is over (a part of a
// millisecond left is waited as a whole one).
inline int sliceLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kSliceMs));
}

// Writes all of data through put (one call's bytes, or -1 with errno) on a
// non-blocking fd, waiting for room within timeoutMs. A failure other than a
// full buffer is the caller's to name: failed(errno).
template <typename Put, typename Failed>
base::Status sendWithin(int fd, const uint8_t* data, std::size_t size, int timeoutMs,
                        const std::string& peer, Put put, Failed failed) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = put(data + sent, size - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait = sliceLeft(deadline);
            if (wait == 0) {
                return {base::ErrorKind::Link,
                        "cannot send to " + peer + " within " + std::to_string(timeoutMs) + " ms"};
            }
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, wait);
            continue;
        }
        return failed(errno);
    }
    return base::Status::ok();
}

}  // namespace diaglink
