#include "link/client.h"

#include <algorithm>
#include <chrono>

#include "base/address.h"
#include "base/bytes.h"
#include "link/serial_transport.h"
#include "link/tcp_transport.h"
#include "link/wait.h"
#include "protocol/wire.h"

namespace diaglink {

std::atomic<bool> gInterrupted{false};
std::atomic<int> gInterrupts{0};

using base::ErrorKind;
using base::Status;

std::string Address::text() const {
    if (isSerial()) return "serial:" + serial;
    return base::HostPort{host, static_cast<uint16_t>(port)}.text();
}

bool parseAddress(const std::string& text, Address& out) {
    if (text.rfind("serial:", 0) == 0) {
        std::string path = text.substr(7);
        long baud = protocol::kDefaultBaud;
        // The last '@' splits off the baud: "serial:/dev/ttyS1@9600" gives path /dev/ttyS1 and
        // baud 9600. A path that holds an '@' itself therefore needs an explicit baud after it.
        const std::size_t at = path.rfind('@');
        if (at != std::string::npos) {
            const std::string b = path.substr(at + 1);
            // At most seven digits, so std::stol cannot go out of range and throw.
            if (b.empty() || b.size() > 7 ||
                b.find_first_not_of("0123456789") != std::string::npos) {
                return false;
            }
            baud = std::stol(b);
            path = path.substr(0, at);
        }
        if (path.empty() || path[0] != '/' || !isBaudRate(baud)) return false;
        // out is written only once the text has passed, so a caller keeps its old address on
        // false.
        out = Address{};
        out.serial = path;
        out.baud = static_cast<int>(baud);
        return true;
    }
    const std::optional<base::HostPort> hostPort = base::parseHostPort(text);
    if (!hostPort) return false;
    out = Address{};
    out.host = hostPort->host;
    out.port = hostPort->port;
    return true;
}

std::unique_ptr<Transport> makeTransport(const Address& address, int timeoutMs) {
    if (address.isSerial()) {
        return std::make_unique<SerialTransport>(address.serial, address.baud, timeoutMs);
    }
    return std::make_unique<TcpTransport>(address.host, address.port);
}

bool belongs(const std::vector<uint8_t>& request, const std::vector<uint8_t>& response,
             const Expected& expected) {
    if (response.empty() || request.empty()) return false;
    if (protocol::isErrorReply(response[0]) && response.size() > 1) {
        // The reply repeats the request as the phone received it.
        const std::size_t echoed = response.size() - 1;
        // The echo may be cut short but has to cover the header, or the whole request when that is
        // shorter; a reply with a briefer echo could otherwise match the wrong request.
        return echoed <= request.size() &&
               echoed >= std::min(request.size(), protocol::kHeaderBytes) &&
               std::equal(response.begin() + 1, response.end(), request.begin());
    }
    if (expected.size == 0) {
        const std::size_t head = request[0] == protocol::kSubsysCommand
                                     ? std::min(request.size(), protocol::kHeaderBytes)
                                     : 1;
        return response.size() >= head &&
               std::equal(request.begin(), request.begin() + head, response.begin());
    }
    return response.size() == expected.size && response.size() >= protocol::kHeaderBytes &&
           response[0] == protocol::kSubsysCommand && response[1] == protocol::kSubsystem &&
           base::le16(response.data() + 2) == expected.code;
}

Link::Link(const Address& address, int timeoutMs, int retries)
    : Link(makeTransport(address, timeoutMs), address, timeoutMs, retries) {}

Link::Link(std::unique_ptr<Transport> transport, Address address, int timeoutMs, int retries)
    : mAddress(std::move(address)),
      mTimeoutMs(timeoutMs),
      mRetries(retries),
      mTransport(std::move(transport)) {}

Link::~Link() = default;

// Forgets everything from earlier exchanges, including a half-received frame in the deframer that
// would otherwise run into the next answer, and gives up any open window.
void Link::drain() {
    mPending.clear();
    mPendingAt = 0;
    mInFlight = 0;
    mDeframer = hdlc::Deframer();
    mTransport->drain();
}

Status Link::connect(bool finishing) {
    if (mTransport->isOpen()) return Status::ok();
    Status status = mTransport->open(mTimeoutMs, [&] { return stopped() && !finishing; });
    if (status) ++mConnections;
    return status;
}

Status Link::await(const std::vector<uint8_t>& packet, const Expected& expected,
                   std::vector<uint8_t>& response, bool finishing, bool strict) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(mTimeoutMs);
    const unsigned badBefore = mDeframer.badFrames();
    unsigned strangers = 0;
    uint8_t buf[8192];
    for (;;) {
        // Frames already here are tried before the clock is read, so an answer that came in with
        // the last receive still counts at the deadline. One receive can bring several frames;
        // those after the match stay for the next answer().
        while (mPendingAt < mPending.size()) {
            std::vector<uint8_t>& frame = mPending[mPendingAt++];
            const bool ours = belongs(packet, frame, expected);
            if (ours) response = std::move(frame);
            // The answer is moved out first, because clear() destroys the frame that the reference
            // names.
            if (mPendingAt == mPending.size()) {
                mPending.clear();
                mPendingAt = 0;
            }
            if (ours) return Status::ok();
            // A late or duplicated answer, or one for another command: in a
            // window it has taken some request's place.
            if (strict) {
                return {ErrorKind::Link, "an answer from " + mTransport->text() +
                                             " that was not to the request it came for "
                                             "(late, duplicated or another command's)"};
            }
            ++strangers;
        }
        if (stopped() && !finishing) return {ErrorKind::Link, "interrupted"};
        const int wait = sliceLeft(deadline);
        if (wait == 0) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            std::string error = "no answer from " + mTransport->text() + " in " +
                                std::to_string(waited.count()) + " ms";
            const unsigned bad = mDeframer.badFrames() - badBefore;
            if (bad > 0) error += " (" + std::to_string(bad) + " frames with a bad CRC dropped)";
            if (strangers > 0) {
                error += " (" + std::to_string(strangers) +
                         " answers that were not to this request dropped)";
            }
            return {ErrorKind::Link, error};
        }
        std::size_t got = 0;
        Status received = mTransport->receive(buf, sizeof buf, wait, got);
        if (!received) return received;
        // A receive may bring nothing or only part of a frame; the loop then checks for a stop and
        // the deadline again.
        if (got > 0) mDeframer.feed(buf, got, mPending);
    }
}

bool Link::request(const std::vector<uint8_t>& packet, const Expected& expected,
                   std::vector<uint8_t>& response, std::string& error, bool finishing) {
    Status status = request(packet, expected, response, finishing);
    if (status) return true;
    error = status.message();
    return false;
}

// With mRetries at 2 the packet goes out at most three times. Each attempt drains, connects, sends
// and waits; the reason for a failure is kept in mRetried when the next attempt starts.
Status Link::request(const std::vector<uint8_t>& packet, const Expected& expected,
                     std::vector<uint8_t>& response, bool finishing) {
    finishing = finishing || mFinishing;
    mFrame.clear();  // its room stays: a transfer frames thousands of chunks alike
    hdlc::frameInto(packet.data(), packet.size(), mFrame);
    mSent = false;
    mRetried.clear();
    Status status;
    for (int attempt = 0; attempt <= mRetries; ++attempt) {
        if (attempt > 0) mRetried.push_back(status.message());
        if (stopped() && !finishing) return {ErrorKind::Link, "interrupted"};
        drain();
        // Nothing has left yet: trying the connection again is safe for any request.
        status = connect(finishing);
        if (!status) continue;
        mSent = true;
        status = mTransport->send(mFrame.data(), mFrame.size(), mTimeoutMs);
        if (status) status = await(packet, expected, response, finishing, false);
        if (status) return status;
        mTransport->requestFailed();
        // Once bytes may have left, the phone may have acted on the request although no answer
        // came, so a request marked Never does not go round again.
        if (expected.retry == Retry::Never || (stopped() && !finishing)) return status;
    }
    // Each finished attempt leaves a failed status, so an ok one here means that the loop never
    // ran, as with a negative mRetries.
    if (status) status = {ErrorKind::Link, "no attempt made to reach " + mTransport->text()};
    return status;
}

Status Link::send(const std::vector<uint8_t>& packet, bool finishing) {
    finishing = finishing || mFinishing;
    if (stopped() && !finishing) {
        if (mInFlight > 0) mTransport->requestFailed();
        drain();
        return {ErrorKind::Link, "interrupted"};
    }
    // Nothing is dropped first: what came since the last answer is held against
    // this request, so an extra answer is found out.
    if (mInFlight == 0) {
        // Connecting happens only at the start of a window: a new connection in the middle would
        // lose the answers still owed on the old one.
        mSent = false;
        if (Status status = connect(finishing); !status) return status;
    }
    mFrame.clear();
    hdlc::frameInto(packet.data(), packet.size(), mFrame);
    mSent = true;
    Status status = mTransport->send(mFrame.data(), mFrame.size(), mTimeoutMs);
    if (!status) {
        mTransport->requestFailed();
        mInFlight = 0;
        return status;
    }
    ++mInFlight;
    return status;
}

// The link keeps no copy of the window's requests, so the caller passes the oldest unanswered
// packet again, with what it expects. After sends A, B, C the calls must be for A, B, C; asking
// for B first meets A's answer, and unless that also fits B, the window is dropped.
Status Link::answer(const std::vector<uint8_t>& packet, const Expected& expected,
                    std::vector<uint8_t>& response, bool finishing) {
    finishing = finishing || mFinishing;
    if (mInFlight == 0) return {ErrorKind::Link, "no request in flight to " + mTransport->text()};
    Status status = await(packet, expected, response, finishing, true);
    if (!status) {
        // The rest of the window is given up: a connection closes, a serial
        // port waits out what is still coming before the next request.
        mTransport->requestFailed();
        mInFlight = 0;
        return status;
    }
    --mInFlight;
    return status;
}

}  // namespace diaglink
