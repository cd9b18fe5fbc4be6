#pragma once
// Sends the framed answers to the PC on a thread of its own, as a phone's
// diag driver takes an answer and moves it over USB while the service goes on
// to the next request. On the dispatcher's thread a pull's writes, and its
// waits for a port that takes a few kilobytes at a time, came to a twentieth
// of the pull. An answer with nothing before it still goes at once from the
// caller: a lone command's answer does not wait for this thread to wake.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace diagsim {

class PortWriter {
  public:
    ~PortWriter() { stop(); }
    // Starts writing to fd (not owned: it outlives stop()); socket: with
    // send(), so a peer that went away is an error and not a signal. False
    // when the thread or its descriptors cannot be made.
    bool start(int fd, bool socket);
    // Waits for the thread to end; what it had not sent is dropped.
    void stop();
    bool running() const { return mThread.joinable(); }
    // Takes bytes (bytes is left empty) to send after those before them;
    // returns how many now wait to be sent. now: nothing follows them soon,
    // so with none waiting they are written at once on the caller's thread.
    std::size_t send(std::vector<uint8_t>& bytes, bool now);
    // Readable once a write to a socket failed: the PC's end is gone, nothing
    // more goes. A pty never fails: its station's end comes from the reader.
    int failedFd() const { return mFailed.get(); }

  private:
    void loop();
    void run();
    ssize_t writeSome(const uint8_t* bytes, std::size_t n) const;
    void fail();
    bool waitFor(short events);
    bool woken();
    bool pause();

    int mFd = -1;
    bool mSocket = false;
    base::Fd mWake;    // eventfd: bytes came to a thread with none, or stop()
    base::Fd mFailed;  // eventfd: written once when a socket's write fails
    std::mutex mLock;
    std::vector<uint8_t> mIn;  // given, not yet taken by the thread
    bool mIdle = false;        // the thread waits for bytes: the next ones wake it
    // stop(), the thread ended on its own, or not started: bytes given are dropped.
    std::atomic<bool> mStop{true};
    std::atomic<std::size_t> mWaiting{0};  // given and not yet written
    std::thread mThread;
};

}  // namespace diagsim
