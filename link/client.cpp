#include "link/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "link/wire.h"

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

bool parseAddress(const std::string& text, Address& out) {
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
    out.host = host;
    out.port = n;
    return true;
}

bool belongs(const std::vector<uint8_t>& request, const std::vector<uint8_t>& response,
             const Expected& expected) {
    if (response.empty() || request.empty()) return false;
    if (wire::isErrorReply(response[0]) && response.size() > 1) {
        // The reply repeats the request as the phone received it.
        const std::size_t echoed = response.size() - 1;
        return echoed <= request.size() && echoed >= std::min<std::size_t>(request.size(), 4) &&
               std::equal(response.begin() + 1, response.end(), request.begin());
    }
    if (expected.size == 0) {
        const std::size_t head =
            request[0] == wire::kSubsysCommand ? std::min<std::size_t>(request.size(), 4) : 1;
        return response.size() >= head &&
               std::equal(request.begin(), request.begin() + head, response.begin());
    }
    return response.size() == expected.size && response.size() >= 4 &&
           response[0] == wire::kSubsysCommand && response[1] == wire::kSubsystem &&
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

bool Link::connect(std::string& error, bool finishing) {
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
            if (gInterrupted && !finishing) {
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
    uint8_t buf[8192];
    for (;;) {
        const ssize_t n = recv(mFd, buf, sizeof buf, MSG_DONTWAIT);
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
        const ssize_t n =
            send(mFd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
        if (gInterrupted && !finishing) {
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
        const ssize_t n = recv(mFd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) {
            error = "connection closed by " + mAddress.text();
            return false;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            error = (errno == ECONNRESET ? "connection reset by " : "connection to ") +
                    mAddress.text() + (errno == ECONNRESET ? "" : " failed: ") +
                    (errno == ECONNRESET ? "" : std::strerror(errno));
            return false;
        }
        mDeframer.feed(buf, static_cast<std::size_t>(n), mPending);
    }
}

bool Link::request(const std::vector<uint8_t>& packet, const Expected& expected,
                   std::vector<uint8_t>& response, std::string& error, bool finishing) {
    const std::vector<uint8_t> frame = hdlc::frame(packet);
    mSent = false;
    for (int attempt = 0; attempt <= mRetries; ++attempt) {
        if (gInterrupted && !finishing) {
            error = "interrupted";
            return false;
        }
        drain();
        // Nothing has left yet: trying the connection again is safe for any request.
        if (mFd < 0 && !connect(error, finishing)) continue;
        mSent = true;
        const bool ok =
            sendAll(frame, error) && await(packet, expected, response, error, finishing);
        if (ok) return true;
        // A fresh connection next: an answer that comes late goes to a closed socket.
        disconnect();
        if (expected.retry == Retry::Never || (gInterrupted && !finishing)) return false;
    }
    return false;
}

}  // namespace diaglink
