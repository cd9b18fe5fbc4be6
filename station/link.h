#pragma once
// The station's end of the diag link: one TCP connection to a phone, framed
// requests, and answers within a time, tried again as asked.

#include <cstdint>
#include <string>
#include <vector>

#include "sim/diag/hdlc.h"

namespace station {

struct Address {
    std::string host = "127.0.0.1";
    int port = 2500;
    std::string text() const { return host + ":" + std::to_string(port); }
};

// HOST:PORT; false when it is not one.
bool parseAddress(const std::string& text, Address& out);

class Link {
  public:
    Link(Address address, int timeoutMs, int retries);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The response to one request, or false with error set (a link failure).
    bool request(const std::vector<uint8_t>& packet, std::vector<uint8_t>& response,
                 std::string& error);
    const Address& address() const { return mAddress; }

  private:
    bool connect(std::string& error);
    void disconnect();
    bool receive(std::vector<uint8_t>& response, int timeoutMs);

    Address mAddress;
    int mTimeoutMs;
    int mRetries;
    int mFd = -1;
    hdlc::Deframer mDeframer;
    std::vector<std::vector<uint8_t>> mPending;
};

}  // namespace station
