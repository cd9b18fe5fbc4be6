#pragma once
// A small file read whole, to a stated bound: a file over it (or /dev/zero)
// is refused after at most bound + 1 bytes, never read to its end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "base/fd.h"
#include "base/status.h"

namespace base {

// path's bytes into text; Usage naming shown when it is not there, is a
// folder, or holds more than bound bytes (a FIFO or a device is read as a
// file would be, to the same bound).
inline Status readBounded(const std::string& path, std::size_t bound, std::string& text,
                          const std::string& shown) {
    text.clear();
    // Not held up by a FIFO with no writer: it reads as empty.
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return Status::lastErrno(ErrorKind::Usage, shown);
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode))
        return {ErrorKind::Usage, shown + ": a folder, not a file"};
    const std::string over = shown + ": larger than " + std::to_string(bound) + " bytes";
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > bound)
        return {ErrorKind::Usage, over};
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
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
