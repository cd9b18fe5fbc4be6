// libdiag.so for the PC: the phone's diag service, serving the registered
// command tables to a PC over loopback TCP. One dispatcher thread of its own,
// never attached to a Java VM, runs every handler.
#include <arpa/inet.h>
#include <diag_service.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "link/hdlc.h"
#include "link/wire.h"
#include "sim/diag/diag_sim.h"

namespace {

using wire::kBadCommand;
using wire::kSubsysCommand;
constexpr const char* kDefaultAddress = "127.0.0.1:2500";

// ---- packets handed to handlers and back ----

std::mutex gPacketLock;
std::unordered_map<const void*, std::size_t> gPackets;
std::atomic<int> gFailAllocs{0};
std::atomic<int> gFailInits{0};
std::atomic<int> gPoison{-1};

void* newPacket(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) return nullptr;
    const int poison = gPoison.load();
    std::memset(p, poison < 0 ? 0 : poison, n);
    std::lock_guard<std::mutex> hold(gPacketLock);
    gPackets[p] = n;
    return p;
}

bool takePacket(void* p, std::vector<uint8_t>* out) {
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> hold(gPacketLock);
        auto it = gPackets.find(p);
        if (it == gPackets.end()) return false;
        n = it->second;
        gPackets.erase(it);
    }
    if (out != nullptr) out->assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    std::free(p);
    return true;
}

// ---- the service ----

struct Job {
    std::vector<uint8_t> request;
    std::vector<uint8_t> response;
    std::atomic<bool> done{false};
};

class Service {
  public:
    ~Service();
    bool start();
    void stop();
    bool running() const { return mRunning; }
    int port() const { return mPort; }
    unsigned badFrames() const { return mBadFrames; }
    unsigned long dispatched() const { return mDispatched; }
    unsigned long threadId() const { return mThreadId; }

    void registerTable(const DiagCommandTable* table);
    const DiagCommandTable* lastTable() const { return mLastTable; }
    long inject(const uint8_t* req, std::size_t len, uint8_t* rsp, std::size_t cap, int timeoutMs);

  private:
    void loop();
    void runJobs();
    std::vector<uint8_t> dispatch(const std::vector<uint8_t>& request);
    DiagHandler find(uint8_t subsys, uint16_t code);
    void serveClient();
    bool startPty();
    void launch();
    void publish(const std::string& where);
    void sendAll(const std::vector<uint8_t>& bytes);
    void flush();
    void closeClient();

    std::mutex mLock;  // guards mTables, mJobs
    std::vector<const DiagCommandTable*> mTables;
    std::atomic<const DiagCommandTable*> mLastTable{nullptr};
    std::deque<std::shared_ptr<Job>> mJobs;
    std::condition_variable mJobDone;
    std::atomic<int> mPending{0};        // jobs queued, seen by the dispatcher without the lock
    std::atomic<bool> mSleeping{false};  // the dispatcher is (about to be) in a blocking poll

    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mStop{false};
    std::atomic<unsigned long> mThreadId{0};
    int mListen = -1;
    int mClient = -1;
    std::vector<uint8_t> mOut;  // answers the client has not taken yet
    std::size_t mOutAt = 0;
    bool mPty = false;  // the link is a pseudo-terminal's master: a phone's serial diag port
    int mPtyHold = -1;  // our own open of its other end, so the master never sees a hang-up
    int mWake[2] = {-1, -1};
    std::atomic<int> mPort{0};
    hdlc::Deframer mDeframer;
    std::atomic<unsigned> mBadFrames{0};
    std::atomic<unsigned long> mDispatched{0};
};

Service gService;
std::mutex gLifecycle;  // Init and DeInit
std::atomic<unsigned> gInitCalls{0};
std::atomic<unsigned> gDeinitCalls{0};
std::atomic<unsigned> gRegisterCalls{0};

bool parseAddress(const char* text, sockaddr_in& addr) {
    const std::string s = text;
    const std::size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = s.substr(0, colon);
    char* end = nullptr;
    const long port = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535 || colon + 1 == s.size()) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) ==
           1;
}

// Where the link is, for whoever started us: the port (with port 0 the
// system picks one) or the pseudo-terminal's path.
void Service::publish(const std::string& where) {
    if (const char* portFile = std::getenv("KOLVANE_DIAG_PORT_FILE")) {
        const std::string tmp = std::string(portFile) + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fprintf(f, "%s\n", where.c_str());
            std::fclose(f);
            std::rename(tmp.c_str(), portFile);
        }
    }
}

// KOLVANE_DIAG_ADDR=pty: the link on a new pseudo-terminal, as a phone's USB
// serial diag port reaches a PC; the station opens the path printed.
bool Service::startPty() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "diag service: cannot make a pseudo-terminal: %s\n",
                     std::strerror(errno));
        if (master >= 0) close(master);
        return false;
    }
    const char* name = ptsname(master);
    const std::string path = name != nullptr ? name : "";
    // Raw from the start, or the line discipline would echo our answers back to us.
    mPtyHold = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (mPtyHold < 0 || tcgetattr(mPtyHold, &tio) != 0) {
        std::fprintf(stderr, "diag service: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        close(master);
        if (mPtyHold >= 0) close(mPtyHold);
        mPtyHold = -1;
        return false;
    }
    cfmakeraw(&tio);
    tcsetattr(mPtyHold, TCSANOW, &tio);
    if (pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(master);
        close(mPtyHold);
        mPtyHold = -1;
        return false;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    mClient = master;
    mPty = true;
    std::fprintf(stderr, "diag service: serving on %s\n", path.c_str());
    publish(path);
    return true;
}

bool Service::start() {
    const char* setting = std::getenv("KOLVANE_DIAG_ADDR");
    mPty = false;
    if (setting != nullptr && std::strcmp(setting, "pty") == 0) {
        if (!startPty()) return false;
        launch();
        return true;
    }
    sockaddr_in addr;
    if (!parseAddress(setting != nullptr && *setting != '\0' ? setting : kDefaultAddress, addr)) {
        std::fprintf(stderr, "diag service: bad address in KOLVANE_DIAG_ADDR: %s\n", setting);
        return false;
    }
    mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0) return false;
    const int on = 1;
    setsockopt(mListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(mListen, 4) != 0 || pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "diag service: cannot listen: %s\n", std::strerror(errno));
        close(mListen);
        mListen = -1;
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len);
    mPort = ntohs(addr.sin_port);
    publish(std::to_string(mPort.load()));
    launch();
    return true;
}

// The dispatcher thread, once the link is there.
void Service::launch() {
    mDeframer = hdlc::Deframer();
    mBadFrames = 0;
    mDispatched = 0;
    mStop = false;
    mRunning = true;
    mThread = std::thread([this] { loop(); });
}

void Service::stop() {
    if (!mRunning) return;
    mStop = true;
    const char b = 1;
    (void)!write(mWake[1], &b, 1);
    mThread.join();
    closeClient();
    if (mPty) {
        close(mClient);
        close(mPtyHold);
        mClient = mPtyHold = -1;
        mPty = false;
    }
    close(mListen);
    close(mWake[0]);
    close(mWake[1]);
    mListen = mWake[0] = mWake[1] = -1;
    mPort = 0;
    mThreadId = 0;
    mRunning = false;
    // Injected requests still waiting get no answer.
    std::lock_guard<std::mutex> hold(mLock);
    mJobs.clear();
    mPending = 0;
    mJobDone.notify_all();
}

void Service::registerTable(const DiagCommandTable* table) {
    std::lock_guard<std::mutex> hold(mLock);
    for (const DiagCommandTable* t : mTables) {
        if (t == table) {
            mLastTable = table;
            return;
        }
    }
    mTables.push_back(table);
    mLastTable = table;
}

DiagHandler Service::find(uint8_t subsys, uint16_t code) {
    std::lock_guard<std::mutex> hold(mLock);
    for (const DiagCommandTable* t : mTables) {
        if (t->subsys_id != subsys) continue;
        for (uint16_t i = 0; i < t->count; ++i) {
            const DiagCommandEntry& e = t->entries[i];
            if (code >= e.first_code && code <= e.last_code) return e.handler;
        }
    }
    return nullptr;
}

std::vector<uint8_t> Service::dispatch(const std::vector<uint8_t>& request) {
    // The handler's length is 16 bits: a longer packet would reach it cut short.
    if (request.size() > 0xFFFF) {
        std::fprintf(stderr, "diag service: a packet of %zu bytes refused: longer than 65535\n",
                     request.size());
        return {};
    }
    ++mDispatched;
    DiagHandler handler = nullptr;
    if (request.size() >= 4 && request[0] == kSubsysCommand) {
        handler = find(request[1], static_cast<uint16_t>(request[2] | request[3] << 8));
    }
    std::vector<uint8_t> response;
    if (handler == nullptr) {
        // The standard reply to a command nobody handles: 0x13, then the request.
        response.assign(request.size() + 1, kBadCommand);
        if (!request.empty()) std::memcpy(response.data() + 1, request.data(), request.size());
        return response;
    }
    // The handler gets a buffer of exactly the request's length, so a read past
    // it is a read past an allocation (which AddressSanitizer reports).
    std::unique_ptr<uint8_t[]> copy(new uint8_t[request.size()]);
    if (!request.empty()) std::memcpy(copy.get(), request.data(), request.size());
    void* packet = handler(copy.get(), static_cast<uint16_t>(request.size()));
    if (packet != nullptr && !takePacket(packet, &response)) {
        std::fprintf(stderr, "diag service: handler returned a packet it did not get from us\n");
        response.clear();
    }
    return response;
}

// Answers wait here for a client that reads slowly; one that lets more than
// this pile up does not read at all, and is dropped: the link is never stuck
// on one client.
// A station has one answer outstanding at a time; this is hundreds of them.
constexpr std::size_t kMaxQueued = 256 * 1024;
// The kernel's share of the queue stays small too, so a stuck client shows soon.
constexpr int kSendBuffer = 64 * 1024;

void Service::sendAll(const std::vector<uint8_t>& bytes) {
    if (mClient < 0) return;
    mOut.insert(mOut.end(), bytes.begin(), bytes.end());
    flush();
    if (mClient >= 0 && mOut.size() - mOutAt > kMaxQueued) {
        std::fprintf(stderr,
                     "diag service: dropped a client that does not read its answers (%zu bytes "
                     "waiting)\n",
                     mOut.size() - mOutAt);
        closeClient();
    }
}

// Sends what the client can take now, never waiting.
void Service::flush() {
    while (mClient >= 0 && mOutAt < mOut.size()) {
        const std::size_t left = mOut.size() - mOutAt;
        const ssize_t n =
            mPty ? write(mClient, mOut.data() + mOutAt, left)
                 : send(mClient, mOut.data() + mOutAt, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            mOutAt += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closeClient();
        return;
    }
    mOut.clear();
    mOutAt = 0;
}

std::atomic<void (*)(void)> gClientGone{nullptr};

// A process that exits with automation running: the thread is stopped and
// joined here (a joinable thread's destructor would end in std::terminate),
// without calling back into a VM that may be going away.
Service::~Service() {
    gClientGone = nullptr;
    stop();
}

void Service::closeClient() {
    mOut.clear();
    mOutAt = 0;
    mDeframer = hdlc::Deframer();
    // A pseudo-terminal stays: the next station opens the same path.
    if (mPty || mClient < 0) return;
    close(mClient);
    mClient = -1;
    if (void (*hook)(void) = gClientGone.load()) hook();
}

void Service::serveClient() {
    uint8_t buf[8192];
    const ssize_t n = mPty ? read(mClient, buf, sizeof buf) : recv(mClient, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        closeClient();
        return;
    }
    std::vector<std::vector<uint8_t>> packets;
    mDeframer.feed(buf, static_cast<std::size_t>(n), packets);
    mBadFrames = mDeframer.badFrames() + mDeframer.oversizeFrames();
    for (const std::vector<uint8_t>& p : packets) {
        const std::vector<uint8_t> response = dispatch(p);
        if (!response.empty()) sendAll(hdlc::frame(response));
    }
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
        job->response = dispatch(job->request);
        std::lock_guard<std::mutex> hold(mLock);
        job->done.store(true, std::memory_order_release);
        mJobDone.notify_all();
    }
}

void Service::loop() {
    mThreadId = static_cast<unsigned long>(pthread_self());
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
        const short clientEvents =
            static_cast<short>(POLLIN | (mOutAt < mOut.size() ? POLLOUT : 0));
        pollfd fds[3] = {{mWake[0], POLLIN, 0}, {mListen, POLLIN, 0}, {mClient, clientEvents, 0}};
        const int nfds = mClient >= 0 ? 3 : 2;
        const int ready = poll(fds, nfds, -1);
        mSleeping.store(false);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(mWake[0], drain, sizeof drain) > 0) {
            }
        }
        if (mStop) break;
        if (fds[1].revents & POLLIN) {
            const int c = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                // One PC at a time: a new connection takes over the link.
                closeClient();
                mClient = c;
                const int on = 1;
                setsockopt(mClient, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                setsockopt(mClient, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
            }
        } else if (nfds == 3) {
            if (fds[2].revents & POLLOUT) flush();
            if (mClient >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) serveClient();
        }
    }
}

long Service::inject(const uint8_t* req, std::size_t len, uint8_t* rsp, std::size_t cap,
                     int timeoutMs) {
    if (!mRunning) return -1;
    auto job = std::make_shared<Job>();
    job->request.assign(req, req + len);
    {
        std::lock_guard<std::mutex> hold(mLock);
        mJobs.push_back(job);
        ++mPending;
    }
    if (mSleeping.load()) {
        const char b = 1;
        (void)!write(mWake[1], &b, 1);
    }
    std::unique_lock<std::mutex> hold(mLock);
    if (!mJobDone.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return job->done.load(std::memory_order_acquire); })) {
        return -1;
    }
    if (job->response.size() > cap) return -2;
    if (!job->response.empty()) std::memcpy(rsp, job->response.data(), job->response.size());
    return static_cast<long>(job->response.size());
}

}  // namespace

extern "C" {

int Diag_LSM_Init(void*) {
    ++gInitCalls;
    std::lock_guard<std::mutex> hold(gLifecycle);
    if (gFailInits > 0) {
        --gFailInits;
        return 0;
    }
    if (gService.running()) return 1;  // already attached
    return gService.start() ? 1 : 0;
}

int Diag_LSM_DeInit(void) {
    ++gDeinitCalls;
    std::lock_guard<std::mutex> hold(gLifecycle);
    gService.stop();
    return 1;
}

int diagpkt_tbl_reg(const DiagCommandTable* table) {
    ++gRegisterCalls;
    if (table == nullptr) return 0;
    gService.registerTable(table);
    return 1;
}

void* diagpkt_subsys_alloc(uint16_t subsys_id, uint16_t code, unsigned int length) {
    if (gFailAllocs > 0) {
        --gFailAllocs;
        return nullptr;
    }
    auto* p = static_cast<uint8_t*>(newPacket(length));
    if (p != nullptr && length >= 4) {
        p[0] = kSubsysCommand;
        p[1] = static_cast<uint8_t>(subsys_id);
        p[2] = static_cast<uint8_t>(code & 0xFF);
        p[3] = static_cast<uint8_t>(code >> 8);
    }
    return p;
}

void* diagpkt_err_rsp(uint8_t code, void* request, uint16_t length) {
    const std::size_t n = 1 + (request != nullptr ? length : 0);
    auto* p = static_cast<uint8_t*>(newPacket(n));
    if (p == nullptr) return nullptr;
    p[0] = code;
    if (request != nullptr && length > 0) std::memcpy(p + 1, request, length);
    return p;
}

long diagsim_request(const uint8_t* request, std::size_t length, uint8_t* response, std::size_t cap,
                     int timeout_ms) {
    return gService.inject(request, length, response, cap, timeout_ms);
}

void diagsim_on_client_gone(void (*hook)(void)) {
    gClientGone = hook;
}

void diagsim_fail_next_allocs(int n) {
    gFailAllocs = n;
}
void diagsim_fail_next_inits(int n) {
    gFailInits = n;
}
void diagsim_set_poison(int byte) {
    gPoison = byte;
}

std::size_t diagsim_packet_size(const void* packet) {
    std::lock_guard<std::mutex> hold(gPacketLock);
    auto it = gPackets.find(packet);
    return it == gPackets.end() ? 0 : it->second;
}

void diagsim_free(void* packet) {
    takePacket(packet, nullptr);
}

std::size_t diagsim_live_packets(void) {
    std::lock_guard<std::mutex> hold(gPacketLock);
    return gPackets.size();
}

int diagsim_running(void) {
    return gService.running() ? 1 : 0;
}
int diagsim_port(void) {
    return gService.port();
}
unsigned diagsim_bad_frames(void) {
    return gService.badFrames();
}
unsigned long diagsim_dispatched(void) {
    return gService.dispatched();
}
const void* diagsim_table(void) {
    return gService.lastTable();
}
unsigned diagsim_init_calls(void) {
    return gInitCalls;
}
unsigned diagsim_deinit_calls(void) {
    return gDeinitCalls;
}
unsigned diagsim_register_calls(void) {
    return gRegisterCalls;
}
unsigned long diagsim_dispatcher_thread(void) {
    return gService.threadId();
}

}  // extern "C"
