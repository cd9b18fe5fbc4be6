#pragma once
// The PC's side for tests that are not about the protocol itself: the one link
// client, asked for the answer that starts as each request does.

#include <cstdint>
#include <string>
#include <vector>

#include "link/client.h"

namespace testkit {

class Peer {
  public:
    explicit Peer(int port, int timeoutMs = 5000) : mLink(address(port), timeoutMs, 0) {}
    // The answer, or an empty packet when none came.
    std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& packet) {
        std::vector<uint8_t> rsp;
        std::string error;
        if (!mLink.request(packet, diaglink::Expected{}, rsp, error)) {
            lastError = error;
            rsp.clear();
        }
        return rsp;
    }
    std::string lastError;

  private:
    static diaglink::Address address(int port) {
        diaglink::Address a;
        a.port = port;
        return a;
    }
    diaglink::Link mLink;
};

}  // namespace testkit
