#pragma once
// What carries the link's bytes to a phone and back: a TCP connection, the
// phone's serial diag port, or (for tests) a phone in the same process. A
// transport moves bytes; framing, retries and matching answers to requests
// are the Link's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/status.h"

namespace diaglink {

class Transport {
  public:
    virtual ~Transport() = default;

    // Connects or opens, within timeoutMs. interrupted is polled while it
    // waits: when it says so the open ends with "interrupted".
    virtual base::Status open(int timeoutMs, const std::function<bool()>& interrupted) = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;

    // Sends all of data within timeoutMs, or fails naming the peer.
    virtual base::Status send(const uint8_t* data, std::size_t size, int timeoutMs) = 0;
    // Waits at most waitMs for bytes; got is how many came (0: none yet). A
    // failure is the peer closing or going away, never a quiet wait.
    virtual base::Status receive(uint8_t* buffer, std::size_t capacity, int waitMs,
                                 std::size_t& got) = 0;
    // Drops what is waiting before a request goes out. A peer found gone
    // closes the transport, so the next request opens it again.
    virtual void drain() = 0;
    // A request failed on it. A connection closes, so a late answer goes to a
    // closed socket; a serial port stays ours unless it went away, and what
    // the phone says late is waited out by the next drain().
    virtual void requestFailed() = 0;
    // Whether the last failure was the port itself going away (unplugged).
    virtual bool gone() const = 0;
    // The peer as messages name it: HOST:PORT, serial:PATH.
    virtual std::string text() const = 0;
};

}  // namespace diaglink
