#pragma once
// A small PC-side client of the diag link: frames requests, deframes responses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "link/hdlc.h"
#include "testkit/answer.h"

namespace diagtest {

class LinkClient {
  public:
    explicit LinkClient(int port) {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(mFd);
            // -1 marks a client without a connection: connected() reports it, and the destructor
            // then closes nothing, so the descriptor is not closed twice.
            mFd = -1;
        }
        // Turns off Nagle's algorithm, so a small request does not wait for earlier data to be
        // acknowledged.
        const int on = 1;
        if (mFd >= 0) setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~LinkClient() {
        if (mFd >= 0) close(mFd);
    }
    LinkClient(const LinkClient&) = delete;
    LinkClient& operator=(const LinkClient&) = delete;

    bool connected() const { return mFd >= 0; }

    bool sendRaw(const std::vector<uint8_t>& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
            // to a closed connection into a false result instead of a SIGPIPE that would end the
            // process.
            const ssize_t n = ::send(mFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const std::vector<uint8_t>& packet) { return sendRaw(hdlc::frame(packet)); }

    // The next response packet, or an empty one after timeoutMs. Long enough for a
    // loaded machine: it ends as soon as the packet is in.
    std::vector<uint8_t> receive(int timeoutMs = kWaitMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (mPackets.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{mFd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            uint8_t buf[8192];
            const ssize_t n = recv(mFd, buf, sizeof buf, 0);
            if (n <= 0) return {};
            std::vector<std::vector<uint8_t>> got;
            mDeframer.feed(buf, static_cast<std::size_t>(n), got);
            for (auto& g : got) mPackets.push_back(std::move(g));
        }
        std::vector<uint8_t> out = std::move(mPackets.front());
        mPackets.pop_front();
        return out;
    }

    testkit::Answer roundTrip(const std::vector<uint8_t>& packet) {
        const std::string what =
            testkit::describeRequest(packet) + " within " + std::to_string(kWaitMs) + " ms";
        if (!send(packet)) return {{}, what + " (it could not be sent)"};
        return {receive(), what};
    }

    static constexpr int kWaitMs = 20000;

  private:
    int mFd = -1;
    hdlc::Deframer mDeframer;
    std::deque<std::vector<uint8_t>> mPackets;
};

}  // namespace diagtest
