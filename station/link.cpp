/*
 * Sends one framed request at a time over a TCP connection and waits for its answer. request()
 * connects when there is no open socket, sends, and has receive() feed bytes through the deframer
 * until a whole packet is pending. A failed try drops the socket together with the deframer and
 * the pending packets, which belong to that connection alone. There is no lock, so one thread at a
 * time may use a Link.
 */
#include "station/link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace station {

bool parseAddress(const std::string& text, Address& out) {
    // The last colon splits host from port; out is left untouched on failure.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) return false;
    out.host = text.substr(0, colon);
    out.port = static_cast<int>(port);
    return true;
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

bool Link::connect(std::string& error) {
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
    mFd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    const int rc = mFd < 0 ? -1 : ::connect(mFd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    // rc is -1 also when no socket was made, so both failures end here.
    if (rc != 0) {
        error = "cannot connect to " + mAddress.text() + ": " + std::strerror(errno);
        disconnect();
        return false;
    }
    const int on = 1;
    // Small requests go out at once, not held back to be joined with later data.
    setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

bool Link::receive(std::vector<uint8_t>& response, int timeoutMs) {
    // One deadline covers the whole answer: with 3000 ms, a first piece after 2900 ms leaves 100
    // ms for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (mPending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        uint8_t buf[8192];
        const ssize_t n = recv(mFd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        mDeframer.feed(buf, static_cast<std::size_t>(n), mPending);
    }
    response = std::move(mPending.front());
    mPending.erase(mPending.begin());
    return true;
}

bool Link::request(const std::vector<uint8_t>& packet, std::vector<uint8_t>& response,
                   std::string& error) {
    const std::vector<uint8_t> frame = hdlc::frame(packet);
    // mRetries counts the tries after the first, so 1 allows two; a failed connect uses one up
    // too.
    for (int attempt = 0; attempt <= mRetries; ++attempt) {
        if (mFd < 0 && !connect(error)) continue;
        std::size_t sent = 0;
        while (sent < frame.size()) {
            // MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE would by default
            // end the process.
            const ssize_t n = send(mFd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Read within this try, since disconnect() replaces the deframer; a rise from here on
        // means a damaged frame, not silence.
        const unsigned badBefore = mDeframer.badFrames();
        if (sent == frame.size() && receive(response, mTimeoutMs)) return true;
        error = mDeframer.badFrames() > badBefore
                    ? "bad CRC on the link from " + mAddress.text()
                    : "no answer from " + mAddress.text() + " within " +
                          std::to_string(mTimeoutMs) + " ms";
        // A fresh connection for the next try: nothing late is taken for its answer.
        disconnect();
    }
    return false;
}

}  // namespace station
