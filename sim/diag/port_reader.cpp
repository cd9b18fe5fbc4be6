#include "sim/diag/port_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace diagsim {

namespace {

// Read ahead of the dispatcher no further than this: a station that sends
// faster than the phone answers fills the port, as it would on a phone.
constexpr std::size_t kMaxReadAhead = 64 * 1024;

}  // namespace

bool PortReader::start(int fd) {
    stop();
    mReady.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    mWake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mReady || !mWake) return false;
    mFd = fd;
    mIn.clear();
    mEnded = false;
    mStop = false;
    try {
        mThread = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PortReader::stop() {
    if (!mThread.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(mLock);
        mStop = true;
    }
    mRoom.notify_all();
    const uint64_t one = 1;
    (void)!write(mWake.get(), &one, sizeof one);
    mThread.join();
    mIn.clear();
    mReady.reset();
    mWake.reset();
}

void PortReader::signal() {
    const uint64_t one = 1;
    (void)!write(mReady.get(), &one, sizeof one);
}

bool PortReader::take(std::vector<uint8_t>& out) {
    // Cleared before the bytes are taken: whatever comes after signals again.
    uint64_t count = 0;
    (void)!read(mReady.get(), &count, sizeof count);
    bool ended = false;
    {
        std::lock_guard<std::mutex> hold(mLock);
        const bool had = !mIn.empty();
        // Swapped, not copied: the two buffers take turns, neither grows again.
        out.clear();
        out.swap(mIn);
        // The end only after the requests before it: their answers go out
        // before the port is cleared for the next station.
        ended = mEnded && !had;
        if (mEnded && had) signal();
    }
    mRoom.notify_one();
    return ended;
}

void PortReader::loop() {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mLock);
            mRoom.wait(hold, [&] { return mStop || mIn.size() < kMaxReadAhead; });
            if (mStop) return;
        }
        pollfd fds[2] = {{mFd, POLLIN, 0}, {mWake.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fds[0].revents = POLLERR;
        }
        if (fds[1].revents & POLLIN) return;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(mFd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (n > 0) {
                mIn.insert(mIn.end(), buf.begin(), buf.begin() + n);
            } else {
                mEnded = true;  // EIO: the station's end was closed for the last time
            }
        }
        signal();
        if (n <= 0) return;
    }
}

}  // namespace diagsim
