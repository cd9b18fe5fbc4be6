#pragma once
// A small file read whole, to a stated bound: a file over it (or /dev/zero)
// is refused after at most bound + 1 bytes, never read to its end.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/fd.h"
#include "base/status.h"

namespace base {

// What a non-blocking fd has now, appended to into while it holds at most
// bound bytes (the rest read and dropped, over set); false at its end or on
// an error, true while more may come.
inline bool readAvailable(int fd, std::string& into, std::size_t bound, bool& over) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        const std::size_t room = bound - std::min(bound, into.size());
        into.append(buf, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) over = true;
    }
}

// How long a FIFO or a device (not a file) may take to come to its end.
constexpr int kBoundedReadWaitMs = 3000;

// path's bytes into text; Usage naming shown when it is not there, is a
// folder, or holds more than bound bytes (a FIFO or a device is read as a
// file would be, to the same bound, and refused when it has not ended
// within kBoundedReadWaitMs: a writer that holds it open is no end).
inline Status readBounded(const std::string& path, std::size_t bound, std::string& text,
                          const std::string& shown) {
    text.clear();
    // Not held up by a FIFO with no writer: it reads as empty.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return Status::lastErrno(ErrorKind::Usage, shown);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return Status::lastErrno(ErrorKind::Usage, shown);
    if (S_ISDIR(st.st_mode)) return {ErrorKind::Usage, shown + ": a folder, not a file"};
    const std::string over = shown + ": larger than " + std::to_string(bound) + " bytes";
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > bound)
        return {ErrorKind::Usage, over};
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundedReadWaitMs);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                text.clear();
                return {ErrorKind::Usage, shown + ": no end within " +
                                              std::to_string(kBoundedReadWaitMs / 1000) +
                                              " s (a FIFO or a device held open)"};
            }
            pollfd p{fd.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        if (n < 0) return Status::lastErrno(ErrorKind::Usage, shown);
        if (n == 0) return Status::ok();
        if (text.size() + static_cast<std::size_t>(n) > bound) {
            text.clear();
            return {ErrorKind::Usage, over};
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace base
