#pragma once
// A run's steps shown as their records reach the disk, while the run goes on
// to the next step: the phone works on step N+1 while step N's record syncs.
// A thread of the run's own waits for each record and calls the listener, in
// the steps' order, only once it is durable. What must come after the steps
// before it are durable (a prompt, a note, the run's end) calls settle() first.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "station/core/model.h"
#include "station/run/operator.h"
#include "station/store/store.h"

namespace station {

class DurableSteps {
  public:
    DurableSteps(Recorder& recorder, std::string runId, StepListener onStep);
    ~DurableSteps();  // settles
    DurableSteps(const DurableSteps&) = delete;
    DurableSteps& operator=(const DurableSteps&) = delete;

    // Hands the step's record on (once fewer than a few steps wait for the
    // disk). False, and nothing recorded or shown, once an earlier record was
    // not kept: the run must ask the phone no more.
    bool add(const StepReport& step);
    // Waits until every step added is shown, or one was not kept (false: it
    // and every step after it are never shown).
    bool settle();
    // A record was not kept (known so far).
    bool lost() const;

  private:
    void show();

    Recorder& mRecorder;
    const std::string mRunId;
    const StepListener mOnStep;
    int mSeq = 0;  // the next step's place in the run
    mutable std::mutex mLock;
    std::condition_variable mChanged;
    std::deque<std::pair<Recorder::Pending, StepReport>> mQueue;  // added, not yet shown
    bool mShowing = false;  // the thread is past the queue's front, not yet done with it
    bool mLost = false;
    bool mEnd = false;
    std::thread mThread;  // started with the first step
};

// The operator of a run whose steps are shown as DurableSteps has it: a
// prompt or a note comes only after every step before it is shown, and none
// at all once a record was not kept (the prompt then ends as stopped).
class SettlingOperator : public Operator {
  public:
    SettlingOperator(Operator& inner, DurableSteps& steps) : mInner(inner), mSteps(steps) {}
    Reply ask(const std::string& phone, const std::string& text, int timeoutMs,
              const std::atomic<bool>* stop) override;
    Reply askValue(const std::string& phone, const std::string& text, bool number, int timeoutMs,
                   const std::atomic<bool>* stop) override;
    void note(const std::string& phone, const std::string& text) override;

  private:
    Operator& mInner;
    DurableSteps& mSteps;
};

}  // namespace station
