// libdiag.so for the PC: the phone's diag service, serving the registered
// command tables to a PC over loopback TCP or a pseudo-terminal. The five
// functions the library imports are here; the link is transport.cpp, the
// tables and packets dispatch.cpp, the tests' own calls test_api.cpp.
#include "sim/diag/service.h"

#include <diag_service.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "protocol/wire.h"

namespace diagsim {

std::atomic<unsigned> gInitCalls{0};
std::atomic<unsigned> gDeinitCalls{0};
std::atomic<unsigned> gRegisterCalls{0};
std::atomic<int> gFailInits{0};

namespace {

Service gService;
std::mutex gLifecycle;  // Init and DeInit

}  // namespace

Service& service() {
    return gService;
}

bool Service::start() {
    if (!mTransport.open(std::getenv("KOLVANE_DIAG_ADDR"))) return false;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        mTransport.close();
        return false;
    }
    mWake[0].reset(wake[0]);
    mWake[1].reset(wake[1]);
    mDispatcher.restart();
    mStop = false;
    mRunning = true;
    mThread = std::thread([this] { loop(); });
    // Tables kept from before a restart answer at once.
    if (mDispatcher.lastTable() != nullptr && !mTransport.publish()) {
        stop();
        return false;
    }
    return true;
}

void Service::stop() {
    if (!mRunning) return;
    mStop = true;
    const char b = 1;
    (void)!write(mWake[1].get(), &b, 1);
    mThread.join();
    mTransport.close();
    mWake[0].reset();
    mWake[1].reset();
    mThreadId = 0;
    mRunning = false;
    // Injected requests still waiting get no answer.
    std::lock_guard<std::mutex> hold(mLock);
    mJobs.clear();
    mPending = 0;
    mJobDone.notify_all();
}

// A process that exits with automation running: the thread is stopped and
// joined here (a joinable thread's destructor would end in std::terminate),
// without calling back into a VM that may be going away.
Service::~Service() {
    setClientGone(nullptr);
    stop();
}

void Service::runJobs() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (mJobs.empty()) return;
            job = mJobs.front();
            mJobs.pop_front();
            --mPending;
        }
        mDispatcher.dispatch(job->request, job->response);
        std::lock_guard<std::mutex> hold(mLock);
        job->done.store(true, std::memory_order_release);
        if (job->awaited) mJobDone.notify_all();
    }
}

void Service::loop() {
    mThreadId = static_cast<unsigned long>(pthread_self());
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> response;
    // No busy waiting: the thread sleeps in poll until a packet, a client or an
    // injected request (which writes to the wake pipe) arrives.
    while (!mStop) {
        if (mPending.load() > 0) {
            runJobs();
            continue;
        }
        // Say so before sleeping: a request queued after this writes to the pipe.
        mSleeping.store(true);
        if (mPending.load() > 0) {
            mSleeping.store(false);
            continue;
        }
        pollfd fds[4] = {{mWake[0].get(), POLLIN, 0}, {}, {}, {}};
        const int nfds = 1 + mTransport.watch(fds + 1);
        const int ready = poll(fds, static_cast<nfds_t>(nfds), -1);
        mSleeping.store(false);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(mWake[0].get(), drain, sizeof drain) > 0) {
            }
        }
        if (mStop) break;
        mTransport.ready(fds + 1, nfds - 1, packets);
        for (std::size_t i = 0; i < packets.size(); ++i) {
            mDispatcher.dispatch(packets[i], response);
            // The answers to one read's requests (a station's window) go out
            // together, a few at a time (Transport::answer); what a client
            // sent before it was dropped is not run for it.
            const bool more = i + 1 < packets.size();
            if (!response.empty() && !mTransport.answer(response, more)) break;
            if (response.empty() && !more) mTransport.flush();
        }
        // Their room takes the next frames: a transfer runs without new buffers.
        for (std::vector<uint8_t>& p : packets) mTransport.recycle(std::move(p));
        packets.clear();
    }
}

void Service::queue(std::vector<std::shared_ptr<Job>> jobs) {
    {
        std::lock_guard<std::mutex> hold(mLock);
        for (std::shared_ptr<Job>& job : jobs) {
            mJobs.push_back(std::move(job));
            ++mPending;
        }
    }
    if (mSleeping.load()) {
        const char b = 1;
        (void)!write(mWake[1].get(), &b, 1);
    }
}

long Service::inject(const uint8_t* req, std::size_t len, uint8_t* rsp, std::size_t cap,
                     int timeoutMs) {
    if (!mRunning) return -1;
    auto job = std::make_shared<Job>();
    job->request.assign(req, req + len);
    queue({job});
    std::unique_lock<std::mutex> hold(mLock);
    if (!mJobDone.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return job->done.load(std::memory_order_acquire); })) {
        return -1;
    }
    if (job->response.size() > cap) return -2;
    if (!job->response.empty()) std::memcpy(rsp, job->response.data(), job->response.size());
    return static_cast<long>(job->response.size());
}

long Service::injectBatch(std::vector<std::vector<uint8_t>> requests, int timeoutMs) {
    if (!mRunning || requests.empty()) return -1;
    std::vector<std::shared_ptr<Job>> jobs;
    jobs.reserve(requests.size());
    for (std::vector<uint8_t>& r : requests) {
        jobs.push_back(std::make_shared<Job>());
        jobs.back()->request = std::move(r);
        jobs.back()->awaited = false;
    }
    // The jobs run in order: the last one's end is the batch's.
    const std::shared_ptr<Job> last = jobs.back();
    last->awaited = true;
    queue(jobs);
    std::unique_lock<std::mutex> hold(mLock);
    if (!mJobDone.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return last->done.load(std::memory_order_acquire); })) {
        return -1;
    }
    long bytes = 0;
    for (const std::shared_ptr<Job>& job : jobs) bytes += static_cast<long>(job->response.size());
    return bytes;
}

}  // namespace diagsim

using diagsim::gService;

extern "C" {

int Diag_LSM_Init(void*) {
    ++diagsim::gInitCalls;
    std::lock_guard<std::mutex> hold(diagsim::gLifecycle);
    if (diagsim::gFailInits > 0) {
        --diagsim::gFailInits;
        return 0;
    }
    if (gService.running()) return 1;  // already attached
    return gService.start() ? 1 : 0;
}

int Diag_LSM_DeInit(void) {
    ++diagsim::gDeinitCalls;
    std::lock_guard<std::mutex> hold(diagsim::gLifecycle);
    gService.stop();
    return 1;
}

int diagpkt_tbl_reg(const DiagCommandTable* table) {
    ++diagsim::gRegisterCalls;
    if (table == nullptr) return 0;
    gService.dispatcher().registerTable(table);
    {
        // Whoever waits for the port file would wait for ever, and the library
        // takes no answer from here: the simulated phone stops, as told.
        std::lock_guard<std::mutex> hold(diagsim::gLifecycle);
        if (gService.running() && !gService.transport().publish()) std::_Exit(1);
    }
    return 1;
}

void* diagpkt_subsys_alloc(uint16_t subsys_id, uint16_t code, unsigned int length) {
    if (diagsim::gFailAllocs > 0) {
        --diagsim::gFailAllocs;
        return nullptr;
    }
    auto* p = static_cast<uint8_t*>(diagsim::newPacket(length));
    if (p != nullptr && length >= protocol::kHeaderBytes) {
        p[0] = protocol::kSubsysCommand;
        p[1] = static_cast<uint8_t>(subsys_id);
        p[2] = static_cast<uint8_t>(code & 0xFF);
        p[3] = static_cast<uint8_t>(code >> 8);
    }
    return p;
}

void* diagpkt_err_rsp(uint8_t code, void* request, uint16_t length) {
    const std::size_t n = 1 + (request != nullptr ? length : 0);
    auto* p = static_cast<uint8_t*>(diagsim::newPacket(n));
    if (p == nullptr) return nullptr;
    p[0] = code;
    if (request != nullptr && length > 0) std::memcpy(p + 1, request, length);
    return p;
}

}  // extern "C"
