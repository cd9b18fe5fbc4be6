/*
 * Stands in for a real connection with a phone callback in the same process. send() deframes the
 * station's bytes and calls the phone for each request; the phone answers through a MemoryLine,
 * which queues bytes in the shared State for receive() to take. The serial option changes the
 * error texts and whether a failed request closes the connection.
 */
#include "testkit/memory_transport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace testkit {

namespace memory {

struct State {
    std::mutex lock;
    std::condition_variable arrived;
    bool open = false;
    // Set while open stays true: bytes queued before the hang-up can still be read, but new ones
    // are dropped.
    bool hungUp = false;
    int failOpens = 0;
    unsigned long opens = 0;
    std::vector<uint8_t> toStation;  // what the phone sent that the station has not read
    std::vector<std::vector<uint8_t>> requests;
};

}  // namespace memory

using base::ErrorKind;
using base::Status;

void MemoryLine::answer(const std::vector<uint8_t>& packet) {
    sendRaw(hdlc::frame(packet));
}

void MemoryLine::sendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> hold(mState->lock);
    // Nobody is there to hear it: a closed connection drops it.
    if (!mState->open || mState->hungUp) return;
    mState->toStation.insert(mState->toStation.end(), bytes.begin(), bytes.end());
    mState->arrived.notify_all();
}

void MemoryLine::hangUp() {
    std::lock_guard<std::mutex> hold(mState->lock);
    if (!mState->open) return;
    mState->hungUp = true;
    mState->arrived.notify_all();
}

void MemoryLine::failOpens(int n) {
    std::lock_guard<std::mutex> hold(mState->lock);
    // Counts down by one per failed open(). With 2, two attempts fail and the third succeeds, and
    // opens() then gives 1, since failures are not counted.
    mState->failOpens = n;
}

unsigned long MemoryLine::opens() const {
    std::lock_guard<std::mutex> hold(mState->lock);
    return mState->opens;
}

std::vector<std::vector<uint8_t>> MemoryLine::requests() const {
    std::lock_guard<std::mutex> hold(mState->lock);
    return mState->requests;
}

MemoryTransport::MemoryTransport(Phone phone) : MemoryTransport(std::move(phone), Options{}) {}

MemoryTransport::MemoryTransport(Phone phone, Options options)
    : mPhone(std::move(phone)),
      mOptions(std::move(options)),
      mState(std::make_shared<memory::State>()),
      mLine(mState) {}

MemoryTransport::~MemoryTransport() {
    close();
}

Status MemoryTransport::open(int, const std::function<bool()>&) {
    std::lock_guard<std::mutex> hold(mState->lock);
    if (mState->failOpens > 0) {
        --mState->failOpens;
        // The errno matches the kind of link: ENOENT as for a device node that is absent,
        // ECONNREFUSED as for a port nobody listens on.
        return Status::fromErrno(ErrorKind::Link, "cannot connect to " + mOptions.name,
                                 mOptions.serial ? ENOENT : ECONNREFUSED);
    }
    mState->open = true;
    mState->hungUp = false;
    mState->toStation.clear();
    ++mState->opens;
    // A fresh deframer, so half a request from the previous connection cannot join the first bytes
    // of this one.
    mDeframer = hdlc::Deframer();
    mGone = false;
    return Status::ok();
}

bool MemoryTransport::isOpen() const {
    std::lock_guard<std::mutex> hold(mState->lock);
    return mState->open;
}

void MemoryTransport::close() {
    std::lock_guard<std::mutex> hold(mState->lock);
    mState->open = false;
    mState->hungUp = false;
    mState->toStation.clear();
}

// Both callers hold the state lock, which is not recursive, so this must not call close(). For a
// serial line it sets mGone instead, and requestFailed() does the closing later.
Status MemoryTransport::closedByPhone() {
    if (!mOptions.serial) return {ErrorKind::Link, "connection closed by " + mOptions.name};
    mGone = true;
    return {ErrorKind::Link, "the phone on " + mOptions.name + " went away (hang-up)"};
}

Status MemoryTransport::send(const uint8_t* data, std::size_t size, int) {
    mGone = false;
    {
        std::lock_guard<std::mutex> hold(mState->lock);
        if (mState->hungUp) return closedByPhone();
    }
    mRequests.clear();
    mDeframer.feed(data, size, mRequests);
    for (const std::vector<uint8_t>& request : mRequests) {
        {
            std::lock_guard<std::mutex> hold(mState->lock);
            mState->requests.push_back(request);
        }
        // Unlocked: the phone answers through the line, which locks.
        mPhone(request, mLine);
    }
    return Status::ok();
}

Status MemoryTransport::receive(uint8_t* buffer, std::size_t capacity, int waitMs,
                                std::size_t& got) {
    got = 0;
    std::unique_lock<std::mutex> hold(mState->lock);
    // A hang-up ends the wait as well as data does. When the time runs out with neither, the
    // result is ok with got at 0.
    mState->arrived.wait_for(hold, std::chrono::milliseconds(waitMs),
                             [&] { return !mState->toStation.empty() || mState->hungUp; });
    std::vector<uint8_t>& in = mState->toStation;
    // Queued bytes come before the hang-up, which is reported only once they have all been read.
    if (in.empty()) return mState->hungUp ? closedByPhone() : Status::ok();
    // What does not fit stays queued: 10 bytes read with a capacity of 4 arrive as 4, 4 and 2,
    // regardless of frame boundaries.
    got = std::min(capacity, in.size());
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(got), buffer);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(got));
    return Status::ok();
}

void MemoryTransport::drain() {
    bool hungUp = false;
    {
        std::lock_guard<std::mutex> hold(mState->lock);
        mState->toStation.clear();
        // Copied out because close() takes the same lock and would deadlock if called inside this
        // block.
        hungUp = mState->hungUp;
    }
    // Gone while idle: the next request opens it again.
    if (hungUp) close();
}

void MemoryTransport::requestFailed() {
    // A serial line stays open after a failure such as a missing answer and closes only if the
    // phone was found gone; any other connection closes on every failed request.
    if (!mOptions.serial || mGone) close();
}

}  // namespace testkit
