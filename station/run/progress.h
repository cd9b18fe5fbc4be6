#pragma once
// How far a transfer has come (bytes, rate, time left) and when to tell it:
// what the command line's progress line and the panel's tiles share.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace station {

// A transfer's figures at one moment; total 0 when its size is not known (a pull).
struct TransferFigures {
    uint64_t done = 0;
    uint64_t total = 0;
    double seconds = 0;  // since its attempt began

    double rate() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
    // Seconds left, or negative when that is not known.
    double left() const {
        if (total == 0 || rate() <= 0) return -1;
        return static_cast<double>(total > done ? total - done : 0) / rate();
    }
};

inline std::string showBytes(double bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    } else if (bytes < 1024.0 * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
    } else {
        std::snprintf(text, sizeof text, "%.2f GiB", bytes / (1024.0 * 1024 * 1024));
    }
    return text;
}

inline std::string showSeconds(double s) {
    const long whole = std::lround(s);
    char text[32];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%ld s", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    }
    return text;
}

// "12.3 MiB of 256.0 MiB, 21.8 MiB/s, 11 s left", without the size and time
// left when the size is not known, and "256.0 MiB in 11 s, 21.8 MiB/s" at the end.
inline std::string transferText(const TransferFigures& f) {
    if (f.total > 0 && f.done >= f.total) {
        return showBytes(static_cast<double>(f.done)) + " in " + showSeconds(f.seconds) + ", " +
               showBytes(f.rate()) + "/s";
    }
    std::string text = showBytes(static_cast<double>(f.done));
    if (f.total > 0) text += " of " + showBytes(static_cast<double>(f.total));
    text += ", " + showBytes(f.rate()) + "/s";
    if (f.left() >= 0) text += ", " + showSeconds(f.left()) + " left";
    return text;
}

// Follows one transfer's Progress calls. Says nothing for its first quiet
// (a short transfer shows nothing), then at most once per every, and its
// end once anything was shown. A call with fewer bytes than the last is a
// new attempt (a transfer starts again from its open), counted from zero.
class TransferPace {
  public:
    using Clock = std::chrono::steady_clock;
    TransferPace(Clock::duration quiet, Clock::duration every) : mQuiet(quiet), mEvery(every) {}

    // Whether the call (done, total) at now is one to show; f its figures.
    bool step(uint64_t done, uint64_t total, Clock::time_point now, TransferFigures& f) {
        if (!mGoing || done < mDone) {
            mGoing = true;
            mStart = now;
            mShown = false;
        }
        mDone = done;
        f.done = done;
        f.total = total;
        f.seconds = std::chrono::duration<double>(now - mStart).count();
        const bool end = total > 0 && done >= total;
        if (end) mGoing = false;  // the next call is another transfer's
        if (now - mStart < mQuiet && !mShown) return false;
        if (end) return true;
        if (mShown && now - mLast < mEvery) return false;
        mShown = true;
        mLast = now;
        return true;
    }
    // The transfer is over (its step ended): the next call begins another.
    void reset() { mGoing = false; }
    bool going() const { return mGoing; }

  private:
    const Clock::duration mQuiet, mEvery;
    bool mGoing = false;
    bool mShown = false;
    uint64_t mDone = 0;
    Clock::time_point mStart, mLast;
};

}  // namespace station
