/*
 * Plays back recorded round trips over loopback TCP or a pseudo-terminal, as a lower bound for
 * benchmarks. Each class runs one background thread that reads a request, does the trip's Java
 * work and writes a response of the recorded size, cycling through the list until the peer goes
 * away. Trip lists are handed over under a mutex and copied, so traffic runs without the lock.
 * PtyFloor adds a condition variable to pass a pair to its thread and learn when it is done.
 */
#include "bench/floor_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "protocol/wire.h"
#include "testkit/net.h"

namespace bench {

namespace {

// A read may return fewer bytes than asked, so it goes on from the offset reached: for n = 10, a
// read of 4 is followed by one for 6. End of stream and errors both give false.
bool readExactly(int fd, std::vector<uint8_t>& buf, std::size_t n) {
    if (buf.size() < n) buf.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf.data() + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool sendAll(int fd, const std::vector<uint8_t>& buf, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n) {
        const ssize_t r = write(fd, buf.data() + sent, n - sent);
        if (r <= 0) return false;
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

// Without raw mode the terminal layer would echo, translate bytes and hold input until a newline,
// upsetting the exact byte counts.
void makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

void noDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

FloorServer::FloorServer(const Vm* vm) : mVm(vm) {
    mListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in addr lets the kernel pick a free port, which getsockname reads back. If a step
    // fails, mPort stays 0 and no thread starts.
    if (bind(mListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(mListen, 4) == 0 &&
        getsockname(mListen, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        mPort = ntohs(addr.sin_port);
        mThread = std::thread([this] { serve(); });
    }
}

// mThread is declared last, so the mutex, condition and flags exist before serve() runs.
PtyFloor::PtyFloor(const Vm* vm) : mVm(vm), mThread([this] { serve(); }) {}

PtyFloor::~PtyFloor() {
    // serve() checks mStop only between pairs, so the current pair must end before the join.
    close();
    {
        std::lock_guard<std::mutex> hold(mLock);
        mStop = true;
    }
    mChanged.notify_all();
    mThread.join();
}

int PtyFloor::open(std::vector<Trip> trips) {
    close();
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) ::close(master);
        return -1;
    }
    const std::string path = ptsname(master);
    const int hold = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int client = hold < 0 ? -1 : ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (client < 0) {
        if (hold >= 0) ::close(hold);
        ::close(master);
        return -1;
    }
    makeRaw(hold);
    makeRaw(client);
    {
        std::lock_guard<std::mutex> lock(mLock);
        mMaster = master;
        mHold = hold;
        mTrips = std::move(trips);
        mServing = true;
    }
    mChanged.notify_all();
    return client;
}

void PtyFloor::close() {
    std::unique_lock<std::mutex> lock(mLock);
    if (mMaster < 0) return;
    // With no other end left open the master reads EIO, and its pass ends.
    ::close(mHold);
    // The wait releases the lock, which serve() needs to clear mServing. The master is closed only
    // afterwards, so the thread cannot read from a reused descriptor number.
    mChanged.wait(lock, [this] { return !mServing; });
    ::close(mMaster);
    mMaster = mHold = -1;
}

void PtyFloor::serve() {
    for (;;) {
        int master = -1;
        std::vector<Trip> trips;
        {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait(lock, [this] { return mStop || mServing; });
            if (mStop) return;
            master = mMaster;
            trips = mTrips;
        }
        servePair(master, trips);
        {
            std::lock_guard<std::mutex> lock(mLock);
            mServing = false;
        }
        mChanged.notify_all();
    }
}

void PtyFloor::servePair(int master, const std::vector<Trip>& trips) {
    std::vector<uint8_t> buf(1 << 16, 0x55);
    // An empty list ends the pass at once instead of spinning. A break below leaves only the inner
    // loop; open being false then ends this one.
    for (bool open = !trips.empty(); open;) {
        for (const Trip& t : trips) {
            open = readExactly(master, buf, t.request);
            if (!open) break;
            // The phone's own Java work for the trip, where it is a file's.
            switch (t.work) {
                case JavaWork::Trivial:
                    for (int i = 0; i < t.javaCalls; ++i) attachCallDetach(*mVm);
                    break;
                case JavaWork::OpenWrite:
                    fileCall(*mVm, FileCall::OpenWrite);
                    break;
                case JavaWork::OpenRead:
                    fileCall(*mVm, FileCall::OpenRead);
                    break;
                case JavaWork::Write:
                    fileCall(*mVm, FileCall::Write);
                    break;
                case JavaWork::Read:
                    fileCall(*mVm, FileCall::Read);
                    break;
                case JavaWork::Close:
                    fileCall(*mVm, FileCall::Close);
                    break;
            }
            if (buf.size() < t.response) buf.resize(t.response, 0x55);
            open = sendAll(master, buf, t.response);
            if (!open) break;
        }
    }
}

FloorServer::~FloorServer() {
    // Shutting down the listening socket makes a blocked accept fail, so serve() returns. A
    // connection still being served delays the join until its client closes.
    shutdown(mListen, SHUT_RDWR);
    close(mListen);
    if (mThread.joinable()) mThread.join();
}

void FloorServer::setTrips(std::vector<Trip> trips) {
    std::lock_guard<std::mutex> hold(mLock);
    mTrips = std::move(trips);
}

void FloorServer::serve() {
    std::vector<uint8_t> buf(1 << 16, 0x55);
    for (;;) {
        const int fd = accept(mListen, nullptr, nullptr);
        if (fd < 0) return;
        noDelay(fd);
        std::vector<Trip> trips;
        {
            std::lock_guard<std::mutex> hold(mLock);
            // Copied once per connection: a later setTrips applies from the next accept, and an
            // empty list closes the connection immediately.
            trips = mTrips;
        }
        bool open = !trips.empty();
        while (open) {
            for (const Trip& t : trips) {
                open = readExactly(fd, buf, t.request);
                if (!open) break;
                for (int i = 0; i < t.javaCalls; ++i) attachCallDetach(*mVm);
                if (buf.size() < t.response) buf.resize(t.response, 0x55);
                open = sendAll(fd, buf, t.response);
                if (!open) break;
            }
        }
        close(fd);
    }
}

int FloorServer::connectTo(int port) {
    return testkit::connectLoopback(port);
}

// trips must match the server's list in order and sizes, or both ends can end up waiting for
// bytes. Response bytes are counted but not checked.
bool FloorServer::clientPass(int fd, const std::vector<Trip>& trips) {
    static thread_local std::vector<uint8_t> req(1 << 16, protocol::kSubsysCommand);
    static thread_local std::vector<uint8_t> rsp(1 << 16);
    for (const Trip& t : trips) {
        if (req.size() < t.request) req.resize(t.request, protocol::kSubsysCommand);
        if (!sendAll(fd, req, t.request) || !readExactly(fd, rsp, t.response)) return false;
    }
    return true;
}

}  // namespace bench
