#pragma once
// The PC's end of the diag link: framed requests over a transport (a TCP
// connection to a phone, the phone's USB serial diag port), and for each the
// one answer that belongs to it within a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "link/hdlc.h"
#include "link/transport.h"
#include "protocol/addresses.h"
#include "protocol/wire.h"

namespace diaglink {

struct Address {
    std::string host = protocol::kDefaultDiagHost;  // an IPv6 address without brackets
    int port = protocol::kDefaultDiagPort;
    std::string serial;  // a serial port's path: the phone is there, not at host:port
    int baud = protocol::kDefaultBaud;
    bool isSerial() const { return !serial.empty(); }
    // As it may be typed again: [::1]:2500, serial:/dev/ttyUSB0.
    std::string text() const;
};

// HOST:PORT with a decimal port 1-65535 (an IPv6 host in brackets), or
// serial:PATH[@BAUD]; false when it is neither.
bool parseAddress(const std::string& text, Address& out);

// The transport an address names: TCP, or the serial port. timeoutMs is how
// long a phone may take to answer (a serial port waits out late answers).
std::unique_ptr<Transport> makeTransport(const Address& address, int timeoutMs);

// Set by SIGINT or SIGTERM: requests in flight end soon, transfers close
// their phone file on the way out.
extern std::atomic<bool> gInterrupted;
// How many of those came: after a second one, what is left of a run's cleanup is skipped.
extern std::atomic<int> gInterrupts;

// Whether a request may be sent again when its answer does not come (protocol/wire.h).
using Retry = protocol::Retry;

// What the answer to a request must be. A diag error reply that repeats the
// request always belongs to it.
struct Expected {
    uint16_t code = 0;
    uint16_t size = 0;  // 0: any answer that starts as the request does (raw packets)
    Retry retry = Retry::Never;
};

// Whether a response is the answer to a request.
bool belongs(const std::vector<uint8_t>& request, const std::vector<uint8_t>& response,
             const Expected& expected);

class Link {
  public:
    Link(const Address& address, int timeoutMs, int retries);
    // Over a transport of the caller's (a phone in the same process, for
    // tests); address is what address() reports.
    Link(std::unique_ptr<Transport> transport, Address address, int timeoutMs, int retries);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The answer to one request, or false with error set (a link failure).
    // What arrived before the request, and answers that do not belong to it,
    // are dropped. A request is sent again after a failure only when its row
    // says so, or when it never left. Finishing requests (a transfer's close)
    // are still sent after an interrupt.
    bool request(const std::vector<uint8_t>& packet, const Expected& expected,
                 std::vector<uint8_t>& response, std::string& error, bool finishing = false);
    // The same with the failure as a Status (ErrorKind::Link).
    base::Status request(const std::vector<uint8_t>& packet, const Expected& expected,
                         std::vector<uint8_t>& response, bool finishing = false);
    // Why the last request was sent again, a line each time ("no answer from ... in 3001 ms").
    const std::vector<std::string>& retried() const { return mRetried; }

    // Requests in a window (a transfer's): send() puts one on the wire without
    // waiting, answer() takes the answer to the oldest one not yet answered.
    // Answers come in order, one for one: a frame that is not the oldest
    // request's answer is a fault, as a missing one is. Nothing is sent again;
    // after a failure nothing is in flight and the caller starts over. Only
    // request() drops what came before it: a window's first send follows one.
    base::Status send(const std::vector<uint8_t>& packet, bool finishing = false);
    base::Status answer(const std::vector<uint8_t>& packet, const Expected& expected,
                        std::vector<uint8_t>& response, bool finishing = false);
    // Requests sent and not yet answered.
    std::size_t inFlight() const { return mInFlight; }
    const Address& address() const { return mAddress; }
    int timeoutMs() const { return mTimeoutMs; }
    int retries() const { return mRetries; }
    // Over the bounds the link was made with, for one step (see Bounds).
    void setTimeout(int ms) { mTimeoutMs = ms; }
    void setRetries(int n) { mRetries = n; }
    // Every request as a finishing one: a run's cleanup after a stop still goes out.
    void setFinishing(bool on) { mFinishing = on; }
    // A flag of the caller's that ends this link's requests as an interrupt does
    // (one phone's run stopped while the others go on); it must outlive the link.
    void stopWhen(const std::atomic<bool>* flag) { mStop = flag; }
    bool stopped() const { return gInterrupted || (mStop != nullptr && *mStop); }
    const std::atomic<bool>* stopFlag() const { return mStop; }
    // Whether the last request left for the phone (false when no connection was made).
    bool lastSent() const { return mSent; }
    // Counts the connections made: a phone's file session lives in one of them,
    // so a transfer that sees this change has lost its session.
    unsigned long connections() const { return mConnections; }

  private:
    void drain();
    // One answer to packet within the timeout. strict: a frame that is not
    // its answer is a fault; else it is dropped.
    base::Status await(const std::vector<uint8_t>& packet, const Expected& expected,
                       std::vector<uint8_t>& response, bool finishing, bool strict);
    base::Status connect(bool finishing);

    Address mAddress;
    int mTimeoutMs;
    int mRetries;
    bool mFinishing = false;
    std::unique_ptr<Transport> mTransport;
    bool mSent = false;
    unsigned long mConnections = 0;
    const std::atomic<bool>* mStop = nullptr;
    hdlc::Deframer mDeframer;
    std::vector<std::vector<uint8_t>> mPending;
    std::vector<uint8_t> mFrame;  // the request on the wire
    std::size_t mPendingAt = 0;   // mPending's frames before this are taken
    std::size_t mInFlight = 0;
    std::vector<std::string> mRetried;
};

// A link's timeout and retries for one step, the link's own again when it ends.
class Bounds {
  public:
    Bounds(Link& link, int timeoutMs, int retries)
        : mLink(link), mTimeoutMs(link.timeoutMs()), mRetries(link.retries()) {
        link.setTimeout(timeoutMs);
        link.setRetries(retries);
    }
    ~Bounds() {
        mLink.setTimeout(mTimeoutMs);
        mLink.setRetries(mRetries);
    }
    Bounds(const Bounds&) = delete;
    Bounds& operator=(const Bounds&) = delete;

  private:
    Link& mLink;
    int mTimeoutMs;
    int mRetries;
};

}  // namespace diaglink
