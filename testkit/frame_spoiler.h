#pragma once
// What goes wrong with one answer frame of the phone's on its way to the
// station, for the TCP fault proxy and the pty relay alike: the Nth frame
// seen (counted over the spoiler's life) is spoilt once, all others pass.
// A fault can wait for the station to have more requests out past that
// answer's (a window's faults): the frame and those after it are held until
// then, or until a short while has passed (a station that sends one request
// at a time never gets there).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link/hdlc.h"

namespace testkit {

enum class Fault {
    None,
    Delay,
    Drop,
    Duplicate,
    Cut,
    HalfFrame,
    Garbage,
    BadCrc,
    OtherCode,
    Swap,  // the frame goes after the next one
};

inline const char* faultName(Fault f) {
    switch (f) {
        case Fault::None:
            return "none";
        case Fault::Delay:
            return "delay";
        case Fault::Drop:
            return "drop";
        case Fault::Duplicate:
            return "duplicate";
        case Fault::Cut:
            return "cut";
        case Fault::HalfFrame:
            return "half_frame";
        case Fault::Garbage:
            return "garbage";
        case Fault::BadCrc:
            return "bad_crc";
        case Fault::OtherCode:
            return "other_code";
        case Fault::Swap:
            return "swap";
    }
    return "?";
}

// What the station gets for one frame.
struct Passed {
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds delay{0};  // held this long first (with what follows it)
    bool cut = false;                    // the connection ends after bytes
};

class FrameSpoiler {
  public:
    // ahead: the fault waits until the station has sent this many requests
    // past the one the spoilt answer is for.
    FrameSpoiler(Fault fault, int atAnswer, int delayMs = 0, int ahead = 0)
        : mFault(fault), mAt(atAnswer), mDelay(delayMs), mAhead(ahead) {}

    int answers() const { return mAnswers; }
    bool fired() const { return mFired; }
    // Requests seen on their way to the phone (the relays count their flags).
    void sawRequests(int n) { mRequests += n; }

    // frame ends with its flag.
    Passed pass(const std::vector<uint8_t>& frame) {
        const int index = mAnswers++;
        Passed out;
        if (mHolding) {
            if (mFault == Fault::Swap && mHeld.size() == 1) {
                // The next frame first, then the one held.
                out.bytes = frame;
                out.bytes.insert(out.bytes.end(), mHeld[0].begin(), mHeld[0].end());
                mHeld.clear();
                mHolding = false;
                return out;
            }
            mHeld.push_back(frame);
            return due();
        }
        if (index != mAt || mFault == Fault::None || mFired.exchange(true)) {
            out.bytes = frame;
            return out;
        }
        if (mFault == Fault::Swap || !aheadEnough()) {
            mHolding = true;
            mHeldUntil = std::chrono::steady_clock::now() + kMostHeld;
            mHeld.push_back(frame);
            return due();
        }
        return spoil(frame);
    }

    // What held frames may go now: once the station is far enough ahead (or
    // the wait is over), the spoilt frame and those behind it.
    Passed due() {
        if (!mHolding) return {};
        const bool over = std::chrono::steady_clock::now() >= mHeldUntil;
        if (mFault == Fault::Swap) {
            if (!over) return {};
            Passed out;  // no next frame came: nothing to swap with
            for (const auto& f : mHeld) out.bytes.insert(out.bytes.end(), f.begin(), f.end());
            mHeld.clear();
            mHolding = false;
            return out;
        }
        if (!over && !aheadEnough()) return {};
        Passed out = spoil(mHeld[0]);
        if (!out.cut) {
            for (std::size_t i = 1; i < mHeld.size(); ++i) {
                out.bytes.insert(out.bytes.end(), mHeld[i].begin(), mHeld[i].end());
            }
        }
        mHeld.clear();
        mHolding = false;
        return out;
    }

  private:
    static constexpr std::chrono::milliseconds kMostHeld{150};

    bool aheadEnough() const { return mRequests >= mAt + 1 + mAhead; }

    Passed spoil(const std::vector<uint8_t>& frame) {
        Passed out;
        switch (mFault) {
            case Fault::None:
            case Fault::Swap:
                out.bytes = frame;
                break;
            case Fault::Delay:
                out.bytes = frame;
                out.delay = mDelay;
                break;
            case Fault::Drop:
                break;
            case Fault::Duplicate:
                out.bytes = frame;
                out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
                break;
            case Fault::Cut:
                out.cut = true;
                break;
            case Fault::HalfFrame:
                out.bytes.assign(frame.begin(),
                                 frame.begin() + static_cast<long>(frame.size() / 2));
                break;
            case Fault::Garbage: {
                // Boot noise ending in a flag of its own: a frame that belongs to nothing.
                const std::string noise = "\r\nboot 2026.01 starting\x01\x02\xFF\r\n\x7E";
                out.bytes.assign(noise.begin(), noise.end());
                out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
                break;
            }
            case Fault::BadCrc:
                out.bytes = frame;
                out.bytes[0] ^= 0x01;  // the header byte 0x4B: never a flag or an escape
                break;
            case Fault::OtherCode: {
                // A well-formed answer to another command.
                hdlc::Deframer d;
                std::vector<std::vector<uint8_t>> packets;
                d.feed(frame.data(), frame.size(), packets);
                if (packets.empty() || packets[0].size() < 4) break;
                packets[0][2] ^= 0x01;
                out.bytes = hdlc::frame(packets[0]);
                break;
            }
        }
        return out;
    }

    Fault mFault;
    int mAt;
    std::chrono::milliseconds mDelay;
    int mAhead;
    std::atomic<int> mAnswers{0};
    std::atomic<bool> mFired{false};
    std::atomic<int> mRequests{0};
    // Frames held back (the answers' side only): the spoilt one first.
    bool mHolding = false;
    std::chrono::steady_clock::time_point mHeldUntil{};
    std::vector<std::vector<uint8_t>> mHeld;
};

}  // namespace testkit
