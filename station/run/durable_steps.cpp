#include "station/run/durable_steps.h"

#include <utility>

namespace station {

DurableSteps::DurableSteps(Recorder& recorder, std::string runId, StepListener onStep)
    : mRecorder(recorder), mRunId(std::move(runId)), mOnStep(std::move(onStep)) {}

DurableSteps::~DurableSteps() {
    settle();
    {
        std::lock_guard<std::mutex> l(mLock);
        mEnd = true;
    }
    mChanged.notify_all();
    if (mThread.joinable()) mThread.join();
}

// Steps the phone may run ahead of the disk: those whose records share a
// sync when the phone answers faster than the disk or the station's threads
// keep up. A slow disk holds up the run (and shows it), and an operator's
// Stop lands at most this many steps past the last one shown.
constexpr std::size_t kMostAhead = 4;

bool DurableSteps::add(const StepReport& step) {
    {
        std::unique_lock<std::mutex> l(mLock);
        mChanged.wait(l, [&] { return mQueue.size() + (mShowing ? 1 : 0) < kMostAhead || mLost; });
        if (mLost) return false;
    }
    // Handed on outside the lock: the journal's queue may wait on a fault.
    Recorder::Pending pending = mRecorder.addStepLater(mRunId, StepRecord{mSeq++, step});
    {
        std::lock_guard<std::mutex> l(mLock);
        if (mLost) return false;
        mQueue.emplace_back(std::move(pending), step);
        if (!mThread.joinable()) mThread = std::thread([this] { show(); });
    }
    mChanged.notify_all();
    return true;
}

bool DurableSteps::settle() {
    std::unique_lock<std::mutex> l(mLock);
    mChanged.wait(l, [&] { return mQueue.empty() && !mShowing; });
    return !mLost;
}

bool DurableSteps::lost() const {
    std::lock_guard<std::mutex> l(mLock);
    return mLost;
}

void DurableSteps::show() {
    std::unique_lock<std::mutex> l(mLock);
    for (;;) {
        mChanged.wait(l, [&] { return !mQueue.empty() || mEnd; });
        if (mQueue.empty()) return;
        mShowing = true;
        std::pair<Recorder::Pending, StepReport> next = std::move(mQueue.front());
        mQueue.pop_front();
        l.unlock();
        const bool durable = next.first.wait();
        if (durable && mOnStep) mOnStep(next.second);
        l.lock();
        if (!durable) {
            // Neither it nor any step after it is shown: none is durable before it.
            mLost = true;
            mQueue.clear();
        }
        mShowing = false;
        mChanged.notify_all();
    }
}

Reply SettlingOperator::ask(const std::string& phone, const std::string& text, int timeoutMs,
                            const std::atomic<bool>* stop) {
    if (!mSteps.settle())
        return Reply{Verdict::Stopped, {}, "a record of the run was not kept", ""};
    return mInner.ask(phone, text, timeoutMs, stop);
}

Reply SettlingOperator::askValue(const std::string& phone, const std::string& text, bool number,
                                 int timeoutMs, const std::atomic<bool>* stop) {
    if (!mSteps.settle())
        return Reply{Verdict::Stopped, {}, "a record of the run was not kept", ""};
    return mInner.askValue(phone, text, number, timeoutMs, stop);
}

void SettlingOperator::note(const std::string& phone, const std::string& text) {
    if (mSteps.settle()) mInner.note(phone, text);
}

}  // namespace station
