#pragma once
// Reads a station's bytes off the serial diag port on a thread of its own,
// as a phone's USB port is read, and hands them to the dispatcher's thread.
// A pseudo-terminal's master gives at most a few kilobytes a read, and a read
// often waits for the kernel's worker to move the next ones in: on the
// dispatcher's thread those reads took a fifth of a push's time from the
// handlers.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace diagsim {

class PortReader {
  public:
    ~PortReader() { stop(); }
    // Starts reading fd (not owned: it outlives stop()). False when the
    // thread or its descriptors cannot be made.
    bool start(int fd);
    // Waits for the thread to end; what it read and nobody took is dropped.
    void stop();
    bool running() const { return mThread.joinable(); }
    // Readable while bytes or the port's end wait for take().
    int readyFd() const { return mReady.get(); }
    // What was read since the last take, in place of out's content. True
    // once the port has ended (the station's side closed) and every byte
    // read before the end has been taken.
    bool take(std::vector<uint8_t>& out);

  private:
    void loop();
    void signal();

    int mFd = -1;
    base::Fd mReady;  // eventfd: written after bytes or the end are kept
    base::Fd mWake;   // eventfd: stop() ends the thread's poll
    std::mutex mLock;
    std::condition_variable mRoom;
    std::vector<uint8_t> mIn;  // read, not yet taken
    bool mEnded = false;
    bool mStop = false;
    std::thread mThread;
};

}  // namespace diagsim
