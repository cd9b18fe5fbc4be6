#include "station/panel/events.h"

#include <random>

#include "station/core/catalog.h"

namespace station {

namespace {

std::string randomEpoch() {
    std::random_device random;
    return std::to_string(random() % 1000000000u);
}

}  // namespace

EventLog::EventLog(std::size_t kept)
    : mKept(kept > 0 ? kept : 1), mEpoch(randomEpoch()), mRing(mKept) {}

uint64_t EventLog::publish(const std::function<std::string(uint64_t n)>& data) {
    const uint64_t n = reserve();
    fill(n, data(n));
    return n;
}

void EventLog::fill(uint64_t n, std::string data) {
    auto e = std::make_shared<Event>();
    e->n = n;
    e->data = std::move(data);
    e->frame.reserve(e->data.size() + mEpoch.size() + 32);
    e->frame.append("id: ").append(mEpoch).append("-").append(std::to_string(n));
    e->frame.append("\ndata: ").append(e->data).append("\n\n");
    bool moved = false;
    {
        std::unique_lock<std::mutex> lock(mPublishing);
        // Its slot holds the event a ring before it, taken only once readers
        // can see that one: a publisher a ring ahead of a slow one waits.
        mRoom.wait(lock, [&] { return n <= mLast.load(std::memory_order_relaxed) + mKept; });
        std::atomic_store_explicit(&mRing[n % mKept], std::shared_ptr<const Event>(std::move(e)),
                                   std::memory_order_release);
        if (n > mStored.load(std::memory_order_relaxed))
            mStored.store(n, std::memory_order_release);
        uint64_t last = mLast.load(std::memory_order_relaxed);
        for (;;) {
            const std::shared_ptr<const Event> next =
                std::atomic_load_explicit(&mRing[(last + 1) % mKept], std::memory_order_acquire);
            if (!next || next->n != last + 1) break;
            ++last;
            moved = true;
        }
        if (moved) {
            mLast.store(last, std::memory_order_release);
            if (mOnChange) mOnChange();
            mRoom.notify_all();
        }
    }
    if (!moved) return;
    {
        // A waiter between its look and its sleep sees this after it sleeps.
        std::lock_guard<std::mutex> lock(mWaiting);
    }
    mChanged.notify_all();
}

uint64_t EventLog::resumeFrom(const std::string& lastEventId) const {
    const uint64_t now = last();
    const std::size_t dash = lastEventId.find('-');
    if (dash != std::string::npos && lastEventId.substr(0, dash) == mEpoch) {
        int64_t n = 0;
        if (parseNumber(lastEventId.substr(dash + 1), 0, INT64_MAX, n) &&
            static_cast<uint64_t>(n) <= now)
            return static_cast<uint64_t>(n);
    }
    return now;
}

EventLog::Frames EventLog::read(uint64_t& from) const {
    Frames out;
    if (mClosing.load(std::memory_order_acquire)) {
        out.closed = true;
        return out;
    }
    for (;;) {
        // Slots from a ring before the newest event stored on hold their own.
        // Stored is read first: a slot is filled only within a ring of the
        // last event, so the oldest kept is never past the last read after it.
        const uint64_t stored = mStored.load(std::memory_order_acquire);
        const uint64_t last = this->last();
        if (last <= from) return out;
        const uint64_t oldest = stored >= mKept ? stored - mKept + 1 : 1;
        if (from + 1 < oldest) {
            out.reset = true;
            from = oldest - 1;
        }
        out.events.clear();
        out.events.reserve(static_cast<std::size_t>(last - from));
        bool overtaken = false;
        for (uint64_t n = from + 1; n <= last && !overtaken; ++n) {
            std::shared_ptr<const Event> e =
                std::atomic_load_explicit(&mRing[n % mKept], std::memory_order_acquire);
            overtaken = !e || e->n != n;
            if (!overtaken) out.events.push_back(std::move(e));
        }
        if (!overtaken) {
            from = last;
            return out;
        }
        // The publishers went round the ring while this read: what it wanted
        // is gone, and the next look starts from the oldest kept then.
    }
}

EventLog::Batch EventLog::wait(uint64_t& from, std::chrono::milliseconds most) {
    {
        std::unique_lock<std::mutex> lock(mWaiting);
        mChanged.wait_for(lock, most, [&] { return mClosing.load() || last() > from; });
    }
    Batch batch;
    Frames frames = read(from);
    batch.closed = frames.closed;
    batch.reset = frames.reset;
    for (const auto& e : frames.events) batch.events.push_back(*e);
    return batch;
}

void EventLog::onChange(std::function<void()> changed) {
    std::lock_guard<std::mutex> lock(mPublishing);
    mOnChange = std::move(changed);
}

void EventLog::close() {
    {
        std::lock_guard<std::mutex> lock(mPublishing);
        mClosing = true;
        if (mOnChange) mOnChange();
    }
    { std::lock_guard<std::mutex> lock(mWaiting); }
    mChanged.notify_all();
}

}  // namespace station
