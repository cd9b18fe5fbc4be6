#include "link/serial_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "link/wait.h"

namespace diaglink {

using base::ErrorKind;
using base::Status;

namespace {

// The termios speed for a baud rate, or 0 when there is none.
speed_t speedOf(long baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        case 1000000:
            return B1000000;
        case 2000000:
            return B2000000;
        case 3000000:
            return B3000000;
        case 4000000:
            return B4000000;
        default:
            return 0;
    }
}

}  // namespace

bool isBaudRate(long baud) {
    return speedOf(baud) != 0;
}

SerialTransport::SerialTransport(std::string path, int baud, int timeoutMs)
    : mPath(std::move(path)), mBaud(baud), mTimeoutMs(timeoutMs) {}

SerialTransport::~SerialTransport() {
    close();
}

namespace {

// Exclusive use ends before the port is closed: a pseudo-terminal's end, whose
// state outlives our close, would keep the next unprivileged station out.
void release(base::Fd& fd) {
    if (fd) ioctl(fd.get(), TIOCNXCL);
    fd.reset();
}

}  // namespace

void SerialTransport::close() {
    release(mFd);
    mLateAnswers = false;
}

// The port, raw and ours alone.
Status SerialTransport::open(int, const std::function<bool()>&) {
    close();
    base::Fd fd(::open(mPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Status::lastErrno(ErrorKind::Link, "cannot open the serial port " + mPath);
    if (!isatty(fd.get())) return {ErrorKind::Link, mPath + " is not a serial port (not a tty)"};
    // Two stations never share a port: the advisory lock holds for root too,
    // TIOCEXCL keeps other programs' opens out.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return {ErrorKind::Link, mPath + " is in use by another station"};
        return Status::lastErrno(ErrorKind::Link, "cannot lock " + mPath);
    }
    if (ioctl(fd.get(), TIOCEXCL) != 0)
        return Status::lastErrno(ErrorKind::Link, "cannot take " + mPath);
    auto setUpFailed = [&] {
        Status s = Status::lastErrno(ErrorKind::Link, "cannot set up " + mPath);
        release(fd);
        return s;
    };
    termios tio{};
    if (tcgetattr(fd.get(), &tio) != 0) return setUpFailed();
    cfmakeraw(&tio);  // no echo, no canonical mode, 8 bits, no parity
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | PARENB);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;  // reads never block: waits are poll's
    tio.c_cc[VTIME] = 0;
    const speed_t speed = speedOf(mBaud);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd.get(), TCSANOW, &tio) != 0) return setUpFailed();
    // What waited on the line (a boot message, an earlier station's answers) is not ours.
    tcflush(fd.get(), TCIOFLUSH);
    mFd = std::move(fd);
    return Status::ok();
}

Status SerialTransport::wentAway(const char* why) {
    mGone = true;
    return {ErrorKind::Link, "the phone on " + mPath + " went away (" + why + ")"};
}

Status SerialTransport::send(const uint8_t* data, std::size_t size, int timeoutMs) {
    mGone = false;
    return sendWithin(
        mFd.get(), data, size, timeoutMs, text(),
        [&](const uint8_t* from, std::size_t n) { return write(mFd.get(), from, n); },
        [&](int err) { return wentAway(std::strerror(err)); });
}

Status SerialTransport::receive(uint8_t* buffer, std::size_t capacity, int waitMs,
                                std::size_t& got) {
    got = 0;
    pollfd p{mFd.get(), POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return Status::ok();
    // Unplugged: EIO or ENODEV, or a hang-up with nothing left to read.
    const ssize_t n = read(mFd.get(), buffer, capacity);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Status::ok();
    }
    const bool hungUp = (p.revents & (POLLHUP | POLLERR)) != 0;
    if (n < 0 && (errno == EINTR || (errno == EAGAIN && !hungUp))) return Status::ok();
    if (n == 0 && !hungUp) return Status::ok();
    return wentAway(n < 0 ? std::strerror(errno) : "hang-up");
}

void SerialTransport::requestFailed() {
    // The port stays ours; what the phone says late is drained before the next request.
    if (mGone) {
        close();
    } else {
        mLateAnswers = true;
    }
}

// After a failed request the phone may still answer it: wait until the line
// has been quiet for a while, dropping what comes.
void SerialTransport::quiet() {
    if (!mLateAnswers || !mFd) return;
    mLateAnswers = false;
    const int quietMs = std::min(mTimeoutMs, 50);
    const auto giveUp = Clock::now() + std::chrono::milliseconds(std::max(mTimeoutMs, 200));
    uint8_t buf[8192];
    while (Clock::now() < giveUp) {
        pollfd p{mFd.get(), POLLIN, 0};
        const int n = poll(&p, 1, quietMs);
        if (n == 0) return;  // quiet
        if (n < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
        if (read(mFd.get(), buf, sizeof buf) <= 0) return;
    }
}

void SerialTransport::drain() {
    if (!mFd) return;
    quiet();
    uint8_t buf[8192];
    for (;;) {
        // Counted first: on a tty an empty read waits for the kernel to hand over
        // input still in flight, dearer than a round trip's own work. Such bytes
        // are no different from those a moment later, which no drain sees; the
        // late answers that matter, to a failed request, quiet() has waited out.
        int waiting = 0;
        if (ioctl(mFd.get(), FIONREAD, &waiting) == 0 && waiting == 0) return;
        const ssize_t n = read(mFd.get(), buf, sizeof buf);
        // A serial line reads 0 when nothing is there; only an error ends it.
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) close();
        return;
    }
}

}  // namespace diaglink
