#include "link/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "protocol/wire.h"

namespace diaglink {

std::atomic<bool> gInterrupted{false};

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so an interrupt is seen within one.
constexpr int kSliceMs = 100;

int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kSliceMs));
}

}  // namespace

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

bool parseAddress(const std::string& text, Address& out) {
    if (text.rfind("serial:", 0) == 0) {
        std::string path = text.substr(7);
        long baud = 115200;
        const std::size_t at = path.rfind('@');
        if (at != std::string::npos) {
            const std::string b = path.substr(at + 1);
            if (b.empty() || b.size() > 7 ||
                b.find_first_not_of("0123456789") != std::string::npos) {
                return false;
            }
            baud = std::stol(b);
            path = path.substr(0, at);
        }
        if (path.empty() || path[0] != '/' || speedOf(baud) == 0) return false;
        out = Address{};
        out.serial = path;
        out.baud = static_cast<int>(baud);
        return true;
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    const std::string port = text.substr(colon + 1);
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int n = std::stoi(port);
    if (n < 1 || n > 65535) return false;
    const std::string host = text.substr(0, colon);
    if (host.find_first_of(" \t\r\n") != std::string::npos) return false;
    out = Address{};
    out.host = host;
    out.port = n;
    return true;
}

bool belongs(const std::vector<uint8_t>& request, const std::vector<uint8_t>& response,
             const Expected& expected) {
    if (response.empty() || request.empty()) return false;
    if (protocol::isErrorReply(response[0]) && response.size() > 1) {
        // The reply repeats the request as the phone received it.
        const std::size_t echoed = response.size() - 1;
        return echoed <= request.size() && echoed >= std::min<std::size_t>(request.size(), 4) &&
               std::equal(response.begin() + 1, response.end(), request.begin());
    }
    if (expected.size == 0) {
        const std::size_t head =
            request[0] == protocol::kSubsysCommand ? std::min<std::size_t>(request.size(), 4) : 1;
        return response.size() >= head &&
               std::equal(request.begin(), request.begin() + head, response.begin());
    }
    return response.size() == expected.size && response.size() >= 4 &&
           response[0] == protocol::kSubsysCommand && response[1] == protocol::kSubsystem &&
           (response[2] | response[3] << 8) == expected.code;
}

Link::Link(Address address, int timeoutMs, int retries)
    : mAddress(std::move(address)), mTimeoutMs(timeoutMs), mRetries(retries) {}

Link::~Link() {
    disconnect();
}

void Link::disconnect() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
    mDeframer = hdlc::Deframer();
    mPending.clear();
}

// The phone's serial diag port, raw and ours alone.
bool Link::openSerial(std::string& error) {
    const std::string& path = mAddress.serial;
    mFd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (mFd < 0) {
        error = "cannot open the serial port " + path + ": " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const std::string& why) {
        error = why;
        close(mFd);
        mFd = -1;
        return false;
    };
    if (!isatty(mFd)) return fail(path + " is not a serial port (not a tty)");
    // Two stations never share a port: the advisory lock holds for root too,
    // TIOCEXCL keeps other programs' opens out.
    if (flock(mFd, LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? path + " is in use by another station"
                                         : "cannot lock " + path + ": " + std::strerror(errno));
    }
    if (ioctl(mFd, TIOCEXCL) != 0) return fail("cannot take " + path + ": " + std::strerror(errno));
    termios tio{};
    if (tcgetattr(mFd, &tio) != 0)
        return fail("cannot set up " + path + ": " + std::strerror(errno));
    cfmakeraw(&tio);  // no echo, no canonical mode, 8 bits, no parity
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | PARENB);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;  // reads never block: waits are poll's
    tio.c_cc[VTIME] = 0;
    const speed_t speed = speedOf(mAddress.baud);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(mFd, TCSANOW, &tio) != 0) {
        return fail("cannot set up " + path + ": " + std::strerror(errno));
    }
    // What waited on the line (a boot message, an earlier station's answers) is not ours.
    tcflush(mFd, TCIOFLUSH);
    return true;
}

// After a failed request on a serial line the phone may still answer it: wait
// until the line has been quiet for a while, dropping what comes.
void Link::quiet() {
    if (!mLateAnswers || mFd < 0) return;
    mLateAnswers = false;
    const int quietMs = std::min(mTimeoutMs, 50);
    const auto giveUp = Clock::now() + std::chrono::milliseconds(std::max(mTimeoutMs, 200));
    uint8_t buf[8192];
    while (Clock::now() < giveUp) {
        pollfd p{mFd, POLLIN, 0};
        const int n = poll(&p, 1, quietMs);
        if (n == 0) return;  // quiet
        if (n < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
        if (read(mFd, buf, sizeof buf) <= 0) return;
    }
}

bool Link::connect(std::string& error, bool finishing) {
    if (mAddress.isSerial()) return openSerial(error);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(mAddress.host.c_str(), std::to_string(mAddress.port).c_str(), &hints, &found) !=
            0 ||
        found == nullptr) {
        error = "cannot resolve " + mAddress.host;
        return false;
    }
    mFd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = mFd < 0 ? -1 : ::connect(mFd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (rc != 0 && errno == EINPROGRESS) {
        // Bounded by the request's time: a phone whose backlog is full never answers the SYN.
        const auto deadline = Clock::now() + std::chrono::milliseconds(mTimeoutMs);
        for (;;) {
            if (stopped() && !finishing) {
                error = "interrupted";
                disconnect();
                return false;
            }
            const int wait = msLeft(deadline);
            if (wait == 0) {
                error = "cannot connect to " + mAddress.text() + " within " +
                        std::to_string(mTimeoutMs) + " ms";
                disconnect();
                return false;
            }
            pollfd p{mFd, POLLOUT, 0};
            const int n = poll(&p, 1, wait);
            if (n > 0) break;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(mFd, SOL_SOCKET, SO_ERROR, &soError, &len);
        errno = soError;
        rc = soError == 0 ? 0 : -1;
    }
    if (rc != 0) {
        error = "cannot connect to " + mAddress.text() + ": " + std::strerror(errno);
        disconnect();
        return false;
    }
    const int on = 1;
    setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

void Link::drain() {
    mPending.clear();
    mDeframer = hdlc::Deframer();
    if (mFd < 0) return;
    quiet();
    uint8_t buf[8192];
    for (;;) {
        // Counted first: on a tty an empty read waits for the kernel to hand over
        // input still in flight, dearer than a round trip's own work. Such bytes
        // are no different from those a moment later, which no drain sees; the
        // late answers that matter, to a failed request, quiet() has waited out.
        int waiting = 0;
        if (mAddress.isSerial() && ioctl(mFd, FIONREAD, &waiting) == 0 && waiting == 0) return;
        const ssize_t n = mAddress.isSerial() ? read(mFd, buf, sizeof buf)
                                              : recv(mFd, buf, sizeof buf, MSG_DONTWAIT);
        // A serial line reads 0 when nothing is there; only an error ends it.
        if (n == 0 && mAddress.isSerial()) return;
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // Closed by the phone while idle: the next request starts on a new connection.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) disconnect();
        return;
    }
}

bool Link::sendAll(const std::vector<uint8_t>& frame, std::string& error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(mTimeoutMs);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = mAddress.isSerial() ? write(mFd, frame.data() + sent, frame.size() - sent)
                                              : send(mFd, frame.data() + sent, frame.size() - sent,
                                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait = msLeft(deadline);
            if (wait == 0) {
                error = "cannot send to " + mAddress.text() + " within " +
                        std::to_string(mTimeoutMs) + " ms";
                return false;
            }
            pollfd p{mFd, POLLOUT, 0};
            poll(&p, 1, wait);
            continue;
        }
        if (mAddress.isSerial()) {
            error = "the phone on " + mAddress.serial + " went away (" + std::strerror(errno) + ")";
            mGone = true;
            return false;
        }
        error =
            (errno == EPIPE ? "connection closed by " : "connection reset by ") + mAddress.text();
        return false;
    }
    return true;
}

bool Link::await(const std::vector<uint8_t>& packet, const Expected& expected,
                 std::vector<uint8_t>& response, std::string& error, bool finishing) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(mTimeoutMs);
    const unsigned badBefore = mDeframer.badFrames();
    unsigned strangers = 0;
    for (;;) {
        while (!mPending.empty()) {
            std::vector<uint8_t> frame = std::move(mPending.front());
            mPending.erase(mPending.begin());
            if (belongs(packet, frame, expected)) {
                response = std::move(frame);
                return true;
            }
            ++strangers;  // a late or duplicated answer, or one for another command
        }
        if (stopped() && !finishing) {
            error = "interrupted";
            return false;
        }
        const int wait = msLeft(deadline);
        if (wait == 0) {
            error = "no answer from " + mAddress.text() + " within " + std::to_string(mTimeoutMs) +
                    " ms";
            const unsigned bad = mDeframer.badFrames() - badBefore;
            if (bad > 0) error += " (" + std::to_string(bad) + " frames with a bad CRC dropped)";
            if (strangers > 0) {
                error += " (" + std::to_string(strangers) +
                         " answers that were not to this request dropped)";
            }
            return false;
        }
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, wait) <= 0) continue;
        uint8_t buf[8192];
        if (mAddress.isSerial()) {
            // Unplugged: EIO or ENODEV, or a hang-up with nothing left to read.
            const ssize_t n = read(mFd, buf, sizeof buf);
            if (n > 0) {
                mDeframer.feed(buf, static_cast<std::size_t>(n), mPending);
                continue;
            }
            const bool hungUp = (p.revents & (POLLHUP | POLLERR)) != 0;
            if (n < 0 && (errno == EINTR || (errno == EAGAIN && !hungUp))) continue;
            if (n == 0 && !hungUp) continue;
            error = "the phone on " + mAddress.serial + " went away (" +
                    (n < 0 ? std::strerror(errno) : "hang-up") + ")";
            mGone = true;
            return false;
        }
        const ssize_t n = recv(mFd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            error = "connection closed by " + mAddress.text();
            return false;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            error = errno == ECONNRESET
                        ? "connection reset by " + mAddress.text()
                        : "connection to " + mAddress.text() + " failed: " + std::strerror(errno);
            return false;
        }
        mDeframer.feed(buf, static_cast<std::size_t>(n), mPending);
    }
}

bool Link::request(const std::vector<uint8_t>& packet, const Expected& expected,
                   std::vector<uint8_t>& response, std::string& error, bool finishing) {
    mFrame.clear();  // its room stays: a transfer frames thousands of chunks alike
    hdlc::frameInto(packet.data(), packet.size(), mFrame);
    mSent = false;
    for (int attempt = 0; attempt <= mRetries; ++attempt) {
        if (stopped() && !finishing) {
            error = "interrupted";
            return false;
        }
        drain();
        // Nothing has left yet: trying the connection again is safe for any request.
        if (mFd < 0) {
            if (!connect(error, finishing)) continue;
            ++mConnections;
        }
        mSent = true;
        mGone = false;
        const bool ok =
            sendAll(mFrame, error) && await(packet, expected, response, error, finishing);
        if (ok) return true;
        if (mAddress.isSerial() && !mGone) {
            // The port stays ours; what the phone says late is drained before the next request.
            mLateAnswers = true;
        } else {
            // A fresh connection next: an answer that comes late goes to a closed socket.
            disconnect();
        }
        if (expected.retry == Retry::Never || (stopped() && !finishing)) return false;
    }
    return false;
}

}  // namespace diaglink
