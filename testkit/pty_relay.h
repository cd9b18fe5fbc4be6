#pragma once
// A pseudo-terminal of a test's own between a station and a phone on a pty,
// doing one thing wrong to one answer frame (FrameSpoiler). A cut line goes
// quiet for good. The station opens path().

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "link/hdlc.h"
#include "testkit/frame_spoiler.h"

namespace testkit {

class PtyRelay {
  public:
    PtyRelay(const std::string& phonePty, Fault fault, int atAnswer, int delayMs = 0, int ahead = 0)
        : mSpoiler(fault, atAnswer, delayMs, ahead) {
        mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return;
        mPath = ptsname(mMaster);
        // Held open and raw, so the master never hangs up while the station reopens.
        mHold = open(mPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        raw(mHold);
        // Neither end blocks: a phone that clears its port between our poll
        // and our read would otherwise hold the relay, and the test, for good.
        mPhone = open(phonePty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        raw(mPhone);
        fcntl(mMaster, F_SETFL, fcntl(mMaster, F_GETFL) | O_NONBLOCK);
        if (mHold < 0 || mPhone < 0) return;
        mThread = std::thread([this] { pump(); });
    }
    ~PtyRelay() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        for (int fd : {mMaster, mHold, mPhone}) {
            if (fd >= 0) close(fd);
        }
    }
    PtyRelay(const PtyRelay&) = delete;
    PtyRelay& operator=(const PtyRelay&) = delete;

    const std::string& path() const { return mPath; }
    int answers() const { return mSpoiler.answers(); }
    bool fired() const { return mSpoiler.fired(); }

  private:
    static void raw(int fd) {
        termios t{};
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    void put(int fd, const std::vector<uint8_t>& b) const {
        std::size_t at = 0;
        while (at < b.size() && !mStop) {
            const ssize_t n = write(fd, b.data() + at, b.size() - at);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd room{fd, POLLOUT, 0};
                poll(&room, 1, 10);
                continue;
            }
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    // Answers wait in held while a delay runs, so requests still pass meanwhile.
    void pump() {
        using Clock = std::chrono::steady_clock;
        std::vector<uint8_t> frame;
        std::vector<uint8_t> held;
        Clock::time_point release{};
        bool quiet = false;
        uint8_t buf[16384];
        while (!mStop) {
            pollfd fds[2] = {{mMaster, POLLIN, 0}, {mPhone, POLLIN, 0}};
            const int ready = poll(fds, 2, 10);
            if (!quiet) {
                // Frames held for a window's fault may be due by now.
                const Passed p = mSpoiler.due();
                if (p.delay.count() > 0 && held.empty()) release = Clock::now() + p.delay;
                held.insert(held.end(), p.bytes.begin(), p.bytes.end());
                quiet = p.cut;
            }
            if (!held.empty() && Clock::now() >= release) {
                put(mMaster, held);
                held.clear();
            }
            if (ready <= 0) continue;
            if (fds[0].revents & POLLIN) {  // requests pass as they are
                const ssize_t n = read(mMaster, buf, sizeof buf);
                if (n > 0) put(mPhone, std::vector<uint8_t>(buf, buf + n));
                if (n > 0) {
                    mSpoiler.sawRequests(static_cast<int>(
                        std::count(buf, buf + n, static_cast<uint8_t>(hdlc::kFlag))));
                }
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = read(mPhone, buf, sizeof buf);
                for (ssize_t i = 0; i < n && !quiet; ++i) {
                    frame.push_back(buf[i]);
                    if (buf[i] != hdlc::kFlag) continue;
                    const Passed p = mSpoiler.pass(frame);
                    frame.clear();
                    if (p.delay.count() > 0) {
                        // What came before the delayed frame is not held with it.
                        if (Clock::now() >= release) {
                            put(mMaster, held);
                            held.clear();
                        }
                        if (held.empty()) release = Clock::now() + p.delay;
                    }
                    held.insert(held.end(), p.bytes.begin(), p.bytes.end());
                    quiet = p.cut;
                }
                if (!held.empty() && Clock::now() >= release) {
                    put(mMaster, held);
                    held.clear();
                }
            }
        }
    }

    FrameSpoiler mSpoiler;
    int mMaster = -1;
    int mHold = -1;
    int mPhone = -1;
    std::string mPath;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

}  // namespace testkit
