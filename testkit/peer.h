#pragma once
// The PC's side for tests that are not about the protocol itself: the one link
// client, asked for the answer that starts as each request does.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "link/client.h"
#include "testkit/answer.h"

namespace testkit {

class Peer {
  public:
    // The wait for each answer: long enough for a loaded machine, ended by the answer.
    explicit Peer(int port, int timeoutMs = 20000)
        : mLink(address(port), timeoutMs, 0), mTimeoutMs(timeoutMs) {}
    // The answer, or an empty packet when none came.
    Answer roundTrip(const std::vector<uint8_t>& packet) {
        std::vector<uint8_t> rsp;
        std::string error;
        if (!mLink.request(packet, diaglink::Expected{}, rsp, error)) {
            lastError = error;
            rsp.clear();
        }
        return {std::move(rsp), describeRequest(packet) + " within " + std::to_string(mTimeoutMs) +
                                    " ms" + (error.empty() ? "" : ": " + error)};
    }
    std::string lastError;

  private:
    static diaglink::Address address(int port) {
        diaglink::Address a;
        a.port = port;
        return a;
    }
    diaglink::Link mLink;
    int mTimeoutMs;
};

}  // namespace testkit
