#pragma once
// A pseudo-terminal of a test's own between a station and a phone on a pty,
// doing one thing wrong to one answer frame: garbage before it, only its
// first half, nothing at all, or a spoiled CRC. The station opens path().

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "link/hdlc.h"

namespace testing_support {

enum class LineFault { None, Garbage, HalfFrame, Drop, BadCrc };

inline const char* lineFaultName(LineFault f) {
    switch (f) {
        case LineFault::None:
            return "none";
        case LineFault::Garbage:
            return "garbage";
        case LineFault::HalfFrame:
            return "half_frame";
        case LineFault::Drop:
            return "drop";
        case LineFault::BadCrc:
            return "bad_crc";
    }
    return "?";
}

class PtyRelay {
  public:
    PtyRelay(const std::string& phonePty, LineFault fault, int atAnswer)
        : mFault(fault), mAt(atAnswer) {
        mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) return;
        mPath = ptsname(mMaster);
        // Held open and raw, so the master never hangs up while the station reopens.
        mHold = open(mPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        raw(mHold);
        mPhone = open(phonePty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        raw(mPhone);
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
    int answers() const { return mAnswers; }
    bool fired() const { return mFired; }

  private:
    static void raw(int fd) {
        termios t{};
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    static void put(int fd, const std::vector<uint8_t>& b) {
        std::size_t at = 0;
        while (at < b.size()) {
            const ssize_t n = write(fd, b.data() + at, b.size() - at);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    void pump() {
        std::vector<uint8_t> frame;
        uint8_t buf[16384];
        while (!mStop) {
            pollfd fds[2] = {{mMaster, POLLIN, 0}, {mPhone, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {  // requests pass as they are
                const ssize_t n = read(mMaster, buf, sizeof buf);
                if (n > 0) put(mPhone, std::vector<uint8_t>(buf, buf + n));
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = read(mPhone, buf, sizeof buf);
                std::vector<uint8_t> out;
                for (ssize_t i = 0; i < n; ++i) {
                    frame.push_back(buf[i]);
                    if (buf[i] != hdlc::kFlag) continue;
                    pass(frame, out);
                    frame.clear();
                }
                if (!out.empty()) put(mMaster, out);
            }
        }
    }
    void pass(const std::vector<uint8_t>& frame, std::vector<uint8_t>& out) {
        const int index = mAnswers++;
        if (index != mAt || mFault == LineFault::None || mFired.exchange(true)) {
            out.insert(out.end(), frame.begin(), frame.end());
            return;
        }
        switch (mFault) {
            case LineFault::None:
            case LineFault::Drop:
                return;
            case LineFault::Garbage: {
                const std::string noise = "\r\nbootloader 2026.01 starting\r\n\x7E";
                out.insert(out.end(), noise.begin(), noise.end());
                out.insert(out.end(), frame.begin(), frame.end());
                return;
            }
            case LineFault::HalfFrame:
                out.insert(out.end(), frame.begin(),
                           frame.begin() + static_cast<long>(frame.size() / 2));
                return;
            case LineFault::BadCrc: {
                std::vector<uint8_t> bad = frame;
                bad[0] ^= 0x01;
                out.insert(out.end(), bad.begin(), bad.end());
                return;
            }
        }
    }

    LineFault mFault;
    int mAt;
    int mMaster = -1;
    int mHold = -1;
    int mPhone = -1;
    std::string mPath;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAnswers{0};
    std::atomic<bool> mFired{false};
    std::thread mThread;
};

}  // namespace testing_support
