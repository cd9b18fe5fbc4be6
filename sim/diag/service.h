#pragma once
// The diag service: one dispatcher thread of its own, never attached to a
// Java VM, that waits on the transport and runs every handler, and the
// requests tests hand it as if the PC had sent them.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "sim/diag/dispatch.h"
#include "sim/diag/transport.h"

namespace diagsim {

class Service {
  public:
    ~Service();
    bool start();
    void stop();
    bool running() const { return mRunning; }
    unsigned long threadId() const { return mThreadId; }
    Dispatcher& dispatcher() { return mDispatcher; }
    const Transport& transport() const { return mTransport; }
    // A request run on the dispatcher thread; see diagsim_request.
    long inject(const uint8_t* req, std::size_t len, uint8_t* rsp, std::size_t cap, int timeoutMs);
    // Requests queued at once and run back to back; see diagsim_request_batch.
    long injectBatch(std::vector<std::vector<uint8_t>> requests, int timeoutMs);

  private:
    struct Job {
        std::vector<uint8_t> request;
        std::vector<uint8_t> response;
        std::atomic<bool> done{false};
        bool awaited = true;  // someone waits for this one's end (a batch: its last)
    };
    void queue(std::vector<std::shared_ptr<Job>> jobs);
    void loop();
    void runJobs();

    Dispatcher mDispatcher;
    Transport mTransport;

    std::mutex mLock;  // guards mJobs
    std::deque<std::shared_ptr<Job>> mJobs;
    std::condition_variable mJobDone;
    std::atomic<int> mPending{0};        // jobs queued, seen by the dispatcher without the lock
    std::atomic<bool> mSleeping{false};  // the dispatcher is (about to be) in a blocking poll

    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mStop{false};
    std::atomic<unsigned long> mThreadId{0};
    base::Fd mWake[2];  // the pipe that wakes the dispatcher: read end, write end
};

Service& service();

// Calls counted since the process started, and the inits a test makes fail.
extern std::atomic<unsigned> gInitCalls;
extern std::atomic<unsigned> gDeinitCalls;
extern std::atomic<unsigned> gRegisterCalls;
extern std::atomic<int> gFailInits;

}  // namespace diagsim
