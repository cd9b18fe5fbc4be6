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

EventLog::EventLog(std::size_t kept) : mKept(kept), mEpoch(randomEpoch()) {}

uint64_t EventLog::publish(const std::function<std::string(uint64_t n)>& data) {
    uint64_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        n = ++mLast;
        mEvents.push_back(Event{n, data(n)});
        if (mEvents.size() > mKept) mEvents.pop_front();
        if (mOnChange) mOnChange();
    }
    mChanged.notify_all();
    return n;
}

uint64_t EventLog::last() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLast;
}

uint64_t EventLog::resumeFrom(const std::string& lastEventId) const {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::size_t dash = lastEventId.find('-');
    if (dash != std::string::npos && lastEventId.substr(0, dash) == mEpoch) {
        int64_t n = 0;
        if (parseNumber(lastEventId.substr(dash + 1), 0, INT64_MAX, n) &&
            static_cast<uint64_t>(n) <= mLast)
            return static_cast<uint64_t>(n);
    }
    return mLast;
}

EventLog::Batch EventLog::wait(uint64_t& from, std::chrono::milliseconds most) {
    Batch batch;
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, most, [&] { return mClosing || mLast > from; });
    if (mClosing) {
        batch.closed = true;
        return batch;
    }
    if (!mEvents.empty() && mEvents.front().n > from + 1 && mLast > from) {
        batch.reset = true;
        from = mEvents.front().n - 1;
    }
    for (const Event& e : mEvents) {
        if (e.n <= from) continue;
        batch.events.push_back(e);
        from = e.n;
    }
    return batch;
}

void EventLog::onChange(std::function<void()> changed) {
    std::lock_guard<std::mutex> lock(mMutex);
    mOnChange = std::move(changed);
}

void EventLog::close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosing = true;
        if (mOnChange) mOnChange();
    }
    mChanged.notify_all();
}

}  // namespace station
