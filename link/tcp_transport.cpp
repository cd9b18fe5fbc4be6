/*
 * Resolves a host name, connects to one of its addresses and moves bytes over the resulting
 * non-blocking socket. open() runs the lookup and hands the addresses to connectTo() in turn,
 * which leaves mFd set on success and empty on failure. The other methods share that descriptor:
 * drain() discards stale input, send() writes and receive() polls before it reads. An end of
 * stream closes the socket in drain(), while receive() reports it and leaves mFd open.
 */
#include "link/tcp_transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/address.h"
#include "link/wait.h"

namespace diaglink {

using base::ErrorKind;
using base::Status;

TcpTransport::TcpTransport(std::string host, int port)
    : mHost(std::move(host)),
      mPort(port),
      mText(base::HostPort{mHost, static_cast<uint16_t>(port)}.text()) {}

Status TcpTransport::open(int timeoutMs, const std::function<bool()>& interrupted) {
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;  // a name may have an IPv6 address, an IPv4 one, or both
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(mHost.c_str(), std::to_string(mPort).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        std::string why = rc == EAI_SYSTEM ? std::strerror(errno)
                          : rc != 0        ? gai_strerror(rc)
                                           : "no address";
        return {ErrorKind::Link, "cannot resolve " + mHost + ": " + why};
    }
    // Each address in the resolver's order, within one time for them all. Each
    // gets its share of what is left, so an address that never answers (IPv6
    // with no route, say) leaves the next one time to connect.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t left = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) ++left;
    Status last;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next, --left) {
        const auto now = Clock::now();
        // The divisor counts this address and those after it, so it is never zero. With 3000 ms
        // and two addresses the first gets 1500 ms; if it is refused after 100 ms, the second gets
        // all the remaining 2900.
        const Clock::time_point share =
            now >= deadline ? deadline : Clock::time_point(now + (deadline - now) / left);
        last = connectTo(*a, share, timeoutMs, interrupted);
        // Asked again here because an interrupted attempt returns the same kind of error as a
        // refused one, and no further address may be tried after it.
        if (last.isOk() || interrupted()) break;
    }
    freeaddrinfo(found);
    if (!last.isOk()) return last;
    const int on = 1;
    setsockopt(mFd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return Status::ok();
}

Status TcpTransport::connectTo(const addrinfo& to, Clock::time_point deadline, int timeoutMs,
                               const std::function<bool()>& interrupted) {
    mFd.reset(socket(to.ai_family, to.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int rc = mFd ? ::connect(mFd.get(), to.ai_addr, to.ai_addrlen) : -1;
    if (rc != 0 && errno == EINPROGRESS) {
        // Bounded by the request's time: a phone whose backlog is full never answers the SYN.
        for (;;) {
            if (interrupted()) {
                close();
                return {ErrorKind::Link, "interrupted"};
            }
            const int wait = sliceLeft(deadline);
            if (wait == 0) {
                close();
                return {ErrorKind::Link, "cannot connect to " + mText + " within " +
                                             std::to_string(timeoutMs) + " ms"};
            }
            pollfd p{mFd.get(), POLLOUT, 0};
            // A refused connection ends the wait too, as poll reports POLLERR unasked. A timeout
            // or a signal goes round again to check interrupted() and the deadline.
            if (poll(&p, 1, wait) > 0) break;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(mFd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
        // A delayed failure is put in errno so that it takes the same path below as one connect()
        // returned at once.
        errno = soError;
        rc = soError == 0 ? 0 : -1;
    }
    if (rc != 0) {
        // Saved first, since closing the socket may change errno.
        const int err = errno;
        close();
        return Status::fromErrno(ErrorKind::Link, "cannot connect to " + mText, err);
    }
    return Status::ok();
}

Status TcpTransport::send(const uint8_t* data, std::size_t size, int timeoutMs) {
    return sendWithin(
        mFd.get(), data, size, timeoutMs, mText,
        [&](const uint8_t* from, std::size_t n) {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which by default ends the process; with it the call fails with EPIPE.
            return ::send(mFd.get(), from, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        },
        [&](int err) -> Status {
            return {ErrorKind::Link,
                    (err == EPIPE ? "connection closed by " : "connection reset by ") + mText};
        });
}

Status TcpTransport::receive(uint8_t* buffer, std::size_t capacity, int waitMs, std::size_t& got) {
    got = 0;
    pollfd p{mFd.get(), POLLIN, 0};
    // A timeout and a poll cut short by a signal both return success with got at 0.
    if (poll(&p, 1, waitMs) <= 0) return Status::ok();
    const ssize_t n = recv(mFd.get(), buffer, capacity, MSG_DONTWAIT);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Status::ok();
    }
    if (n == 0) return {ErrorKind::Link, "connection closed by " + mText};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Status::ok();
    if (errno == ECONNRESET) return {ErrorKind::Link, "connection reset by " + mText};
    return Status::lastErrno(ErrorKind::Link, "connection to " + mText + " failed");
}

void TcpTransport::drain() {
    if (!mFd) return;
    uint8_t buf[8192];
    for (;;) {
        const ssize_t n = recv(mFd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        // errno is looked at only when n is negative: a return of 0 is the peer's end of stream
        // and does not set it.
        if (n < 0 && errno == EINTR) continue;
        // Closed by the phone while idle: the next request starts on a new connection.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close();
        return;
    }
}

}  // namespace diaglink
