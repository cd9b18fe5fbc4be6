#pragma once
// A transport whose phone is a function in the same process: each request
// the Link sends is deframed and handed to it, and what it answers is framed
// on the way back, so a test of the station's logic needs no socket and still
// runs the framing both ways.
//
//     auto transport = std::make_unique<testkit::MemoryTransport>(
//         [](const std::vector<uint8_t>& request, diaglink::MemoryLine& line) {
//             line.answer(request);  // an echo phone
//         });
//     diaglink::MemoryLine line = transport->line();  // the phone's end, kept by the test
//     diaglink::Link link(std::move(transport), diaglink::Address{}, 50, 2);
//
// A phone that answers nothing lets the request time out (after the Link's
// timeout: keep it short); one that answers a request it was not sent plays a
// late or stray answer.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/hdlc.h"
#include "link/transport.h"

namespace testkit {

using diaglink::Transport;

namespace memory {
struct State;
}

// The phone's end of a MemoryTransport. Copies share one line; any thread may
// answer on it.
class MemoryLine {
  public:
    // One packet to the station, framed as a phone frames it.
    void answer(const std::vector<uint8_t>& packet);
    // Bytes to the station as they are: a torn frame, a bad CRC, noise.
    void sendRaw(const std::vector<uint8_t>& bytes);
    // The phone ends the connection (on a serial line: the port goes away)
    // once the station has read what was sent before.
    void hangUp();
    // The next n opens fail (the phone not there yet).
    void failOpens(int n);

    unsigned long opens() const;
    // Every request packet the phone was handed, oldest first.
    std::vector<std::vector<uint8_t>> requests() const;

  private:
    friend class MemoryTransport;
    explicit MemoryLine(std::shared_ptr<memory::State> state) : mState(std::move(state)) {}
    std::shared_ptr<memory::State> mState;
};

class MemoryTransport final : public Transport {
  public:
    using Phone = std::function<void(const std::vector<uint8_t>& request, MemoryLine& line)>;
    struct Options {
        std::string name = "memory";  // the peer in messages
        // As a serial port: a failed request keeps the line open (a late
        // answer stays for the next drain), and a hang-up is the port going
        // away. Otherwise as a TCP connection: a failed request closes it.
        bool serial = false;
    };

    explicit MemoryTransport(Phone phone);
    MemoryTransport(Phone phone, Options options);
    ~MemoryTransport() override;

    MemoryLine line() const { return MemoryLine(mState); }

    base::Status open(int timeoutMs, const std::function<bool()>& interrupted) override;
    bool isOpen() const override;
    void close() override;
    base::Status send(const uint8_t* data, std::size_t size, int timeoutMs) override;
    base::Status receive(uint8_t* buffer, std::size_t capacity, int waitMs,
                         std::size_t& got) override;
    void drain() override;
    void requestFailed() override;
    bool gone() const override { return mGone; }
    std::string text() const override { return mOptions.name; }

  private:
    base::Status closedByPhone();

    Phone mPhone;
    Options mOptions;
    std::shared_ptr<memory::State> mState;
    MemoryLine mLine;
    hdlc::Deframer mDeframer;  // the phone's: requests as it receives them
    std::vector<std::vector<uint8_t>> mRequests;
    bool mGone = false;
};

}  // namespace testkit
