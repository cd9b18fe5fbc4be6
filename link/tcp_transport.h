/*
 * Holds one TCP socket in mFd, whose presence is the whole of the open or closed state: open()
 * fills it through connectTo(), and close(), requestFailed() or a drain() that finds the peer gone
 * empties it. Host and port are kept from construction, so a closed transport can be opened again.
 */
#pragma once
// The link over TCP: a phone (the simulated one) at HOST:PORT, IPv4 or IPv6.

#include <string>

struct addrinfo;

#include "base/fd.h"
#include "link/transport.h"
#include "link/wait.h"

namespace diaglink {

class TcpTransport final : public Transport {
  public:
    TcpTransport(std::string host, int port);

    base::Status open(int timeoutMs, const std::function<bool()>& interrupted) override;
    bool isOpen() const override { return static_cast<bool>(mFd); }
    void close() override { mFd.reset(); }
    base::Status send(const uint8_t* data, std::size_t size, int timeoutMs) override;
    base::Status receive(uint8_t* buffer, std::size_t capacity, int waitMs,
                         std::size_t& got) override;
    void drain() override;
    void requestFailed() override { close(); }
    bool gone() const override { return false; }
    std::string text() const override { return mText; }

  private:
    base::Status connectTo(const addrinfo& to, Clock::time_point deadline, int timeoutMs,
                           const std::function<bool()>& interrupted);

    std::string mHost;
    int mPort;
    // Built from mHost in the constructor, so it has to stay declared after it.
    std::string mText;
    base::Fd mFd;
};

}  // namespace diaglink
