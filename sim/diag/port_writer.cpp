#include "sim/diag/port_writer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace diagsim {

namespace {

// How long a thread whose pty hung up or refused a write waits before it
// tries the port again.
constexpr int kHungUpPauseMs = 20;

// Makes an eventfd readable.
void poke(const base::Fd& event) {
    const uint64_t one = 1;
    (void)!write(event.get(), &one, sizeof one);
}

}  // namespace

bool PortWriter::start(int fd, bool socket) {
    stop();
    mWake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    mFailed.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!mWake || !mFailed) return false;
    mFd = fd;
    mSocket = socket;
    mIn.clear();
    mIdle = false;
    mStop = false;
    mWaiting = 0;
    try {
        mThread = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
        mStop = true;
        return false;
    }
    return true;
}

void PortWriter::stop() {
    if (!mThread.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(mLock);
        mStop = true;
    }
    poke(mWake);
    mThread.join();
    mIn.clear();
    mWaiting = 0;
    mWake.reset();
    mFailed.reset();
}

std::size_t PortWriter::send(std::vector<uint8_t>& bytes, bool now) {
    bool wake = false;
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (bytes.empty() || mStop) {
            bytes.clear();
            return mWaiting;
        }
        // With nothing before them they go at once, from here: a lone answer
        // does not wait for the thread to wake. What the port does not take
        // now is the thread's.
        std::size_t at = 0;
        if (now && mIdle && mWaiting == 0) {
            while (at < bytes.size()) {
                const ssize_t n = writeSome(bytes.data() + at, bytes.size() - at);
                if (n > 0) {
                    at += static_cast<std::size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;  // full, or failed: the thread finds out which
                }
            }
            if (at == bytes.size()) {
                bytes.clear();
                return 0;
            }
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
        // Counted before the thread can take them, so the count never goes below zero.
        waiting = mWaiting += bytes.size();
        // Swapped when nothing waits, so the buffers take turns and none grows again.
        if (mIn.empty()) {
            mIn.swap(bytes);
        } else {
            mIn.insert(mIn.end(), bytes.begin(), bytes.end());
        }
        bytes.clear();
        wake = mIdle;
        mIdle = false;
    }
    if (wake) poke(mWake);
    return waiting;
}

ssize_t PortWriter::writeSome(const uint8_t* bytes, std::size_t n) const {
    return mSocket ? ::send(mFd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT) : ::write(mFd, bytes, n);
}

void PortWriter::fail() {
    poke(mFailed);
}

// Waits for the wake descriptor and, with events, for the port; false once
// stopped or a socket failed.
bool PortWriter::waitFor(short events) {
    pollfd fds[2] = {{mWake.get(), POLLIN, 0}, {mFd, events, 0}};
    if (poll(fds, events != 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) return true;
        if (!mSocket) return pause();
        fail();
        return false;
    }
    if ((fds[0].revents & POLLIN) && woken()) return false;
    if (events != 0 && (fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLOUT)) {
        // A socket's peer is gone.
        if (mSocket) {
            fail();
            return false;
        }
        // A pty whose station's end has closed: the reader reports the end,
        // unless a station opens the port first and takes the answers. Either
        // way the thread stays, and looks again soon rather than spin.
        return pause();
    }
    return true;
}

// Waits a little, or until stop(); false once stopped.
bool PortWriter::pause() {
    pollfd wake{mWake.get(), POLLIN, 0};
    return !(poll(&wake, 1, kHungUpPauseMs) > 0 && woken());
}

// The wake descriptor was readable: cleared; true when it was stop().
bool PortWriter::woken() {
    uint64_t count = 0;
    (void)!read(mWake.get(), &count, sizeof count);
    return mStop;
}

void PortWriter::loop() {
    run();
    // Ended on its own (the port failed): what comes next is dropped.
    std::lock_guard<std::mutex> hold(mLock);
    mStop = true;
}

void PortWriter::run() {
    std::vector<uint8_t> out;
    std::size_t at = 0;
    for (;;) {
        if (at == out.size()) {
            out.clear();
            at = 0;
            std::lock_guard<std::mutex> hold(mLock);
            if (mStop) return;
            out.swap(mIn);
            mIdle = out.empty();
        }
        if (out.empty()) {
            if (!waitFor(0)) return;
            continue;
        }
        // Looked at before each write: stop() does not wait for the rest of
        // a batch to go, and what it drops does not reach the client first.
        if (mStop) return;
        const ssize_t n = writeSome(out.data() + at, out.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            mWaiting -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLOUT)) return;
            continue;
        }
        if (mSocket) {
            fail();
            return;
        }
        // A pty's station that is there takes what is written: answers the
        // port refuses were for one that left. Its end comes from the reader,
        // which clears the port for the next station without dropping that
        // one's first requests, as dropping the client from here would.
        mWaiting -= out.size() - at;
        at = out.size();
        if (!pause()) return;
    }
}

}  // namespace diagsim
