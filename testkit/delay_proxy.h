/*
 * Sits between a client and a server on loopback and passes bytes on late or not at all. The
 * accept thread pairs each client with a new server connection and starts four threads for it: a
 * reader and a writer per direction, joined by a queue of chunks stamped with the time they are
 * due. One mutex guards the queues, the stall flag and the lists of sockets and threads, and one
 * condition variable wakes the writers. The destructor stops and joins the threads before it
 * closes a socket.
 */
#pragma once
// A TCP proxy that holds what a server sends back (and, when asked, what is
// sent to it) for a while before passing it on (latency), or holds
// everything, both ways, until let go (a stalled server: connections stay
// open, nothing comes).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testkit/net.h"

namespace testkit {

class DelayProxy {
  public:
    DelayProxy(int serverPort, std::chrono::milliseconds answerDelay = {},
               std::chrono::milliseconds requestDelay = {})
        : mServerPort(serverPort), mDelay(answerDelay), mRequestDelay(requestDelay) {
        // The listener is set up before the accept thread starts, since that thread reads mListen
        // without the lock.
        mListen = listenLoopback(mPort);
        mAccept = std::thread([this] { acceptLoop(); });
    }
    ~DelayProxy() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
            // Ends a recv that would otherwise wait for its peer. The sockets are closed after the
            // joins, so no thread is left using a number the system may hand out again.
            for (int fd : mFds) shutdown(fd, SHUT_RDWR);
        }
        mWake.notify_all();
        // Joined first: this thread is the one that adds to mThreads and mFds, so afterwards both
        // can be walked without the lock.
        mAccept.join();
        for (std::thread& t : mThreads) t.join();
        for (int fd : mFds) close(fd);
        if (mListen >= 0) close(mListen);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    int port() const { return mPort; }
    // Nothing passes, either way, until stall(false).
    void stall(bool on) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStalled = on;
        }
        mWake.notify_all();
    }

  private:
    using Clock = std::chrono::steady_clock;
    // One direction of one connection: take() adds at the back, give() removes at the front.
    // closed means that nothing more will be added; chunks may still be waiting.
    struct Pipe {
        std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> chunks;
        bool closed = false;
    };

    void acceptLoop() {
        while (!mStop) {
            // A bounded wait, so that mStop is looked at again even when no client comes.
            if (!readable(mListen, 20)) continue;
            const int client = accept(mListen, nullptr, nullptr);
            if (client < 0) continue;
            const int server = connectLoopback(mServerPort);
            std::lock_guard<std::mutex> lock(mMutex);
            mFds.push_back(client);
            // With no server to reach, the client sees its connection end. Its descriptor is
            // already in mFds, so the destructor closes it.
            if (server < 0) {
                shutdown(client, SHUT_RDWR);
                continue;
            }
            // Otherwise the kernel may hold small writes back and add a delay of its own to the
            // one asked for.
            noDelay(client);
            noDelay(server);
            mFds.push_back(server);
            auto up = std::make_shared<Pipe>(), down = std::make_shared<Pipe>();
            // The lambdas copy the shared_ptr, so a Pipe lives until both its reader and its
            // writer are finished with it.
            mThreads.emplace_back([=] { take(client, *up, mRequestDelay); });
            mThreads.emplace_back([=] { give(*up, server); });
            mThreads.emplace_back([=] { take(server, *down, mDelay); });
            mThreads.emplace_back([=] { give(*down, client); });
        }
    }
    // Reads as it comes, each chunk due delay after it arrived.
    void take(int from, Pipe& pipe, Clock::duration delay) {
        uint8_t buf[16384];
        for (;;) {
            // Waits without the lock, so an idle connection does not hold up the others.
            const ssize_t n = recv(from, buf, sizeof buf, 0);
            std::lock_guard<std::mutex> lock(mMutex);
            if (n <= 0) {
                pipe.closed = true;
                break;
            }
            // With a delay of 100 ms, chunks arriving at 0 and 30 ms are due at 100 and 130 ms:
            // the stream comes late but keeps its pace.
            pipe.chunks.emplace_back(Clock::now() + delay, std::vector<uint8_t>(buf, buf + n));
            mWake.notify_all();
        }
        mWake.notify_all();
    }
    // Sends each chunk when it is due and nothing is stalled.
    void give(Pipe& pipe, int to) {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            if (mStop) break;
            if (mStalled || pipe.chunks.empty()) {
                // A closed pipe ends once its queue is empty, so the last bytes go out before the
                // end of the stream does.
                if (pipe.closed && pipe.chunks.empty()) break;
                mWake.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
            const Clock::time_point due = pipe.chunks.front().first;
            if (Clock::now() < due) {
                // A notification meant for another pipe can end this wait early, and a stall may
                // have begun meanwhile, so the loop checks everything again.
                mWake.wait_until(lock, due);
                continue;
            }
            // Moved out before the pop destroys it, then sent without the lock: a peer that does
            // not read blocks this thread and no other.
            std::vector<uint8_t> chunk = std::move(pipe.chunks.front().second);
            pipe.chunks.pop_front();
            lock.unlock();
            const bool sent = sendAll(to, chunk.data(), chunk.size());
            lock.lock();
            if (!sent) break;
        }
        // Closes the sending side alone, which passes the end of the stream on while the other
        // direction can go on.
        shutdown(to, SHUT_WR);
    }

    static void noDelay(int fd) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }

    int mServerPort;
    Clock::duration mDelay;
    Clock::duration mRequestDelay;
    int mListen = -1;
    int mPort = 0;
    std::mutex mMutex;  // everything below, and each pipe
    std::condition_variable mWake;
    // Atomic because acceptLoop() reads it without the mutex. It is still set under the mutex, so
    // a writer between its check and its wait cannot miss the wake-up.
    std::atomic<bool> mStop{false};
    bool mStalled = false;
    std::vector<int> mFds;
    std::vector<std::thread> mThreads;
    std::thread mAccept;
};

}  // namespace testkit
