#pragma once
// What goes wrong with one answer frame of the phone's on its way to the
// station, for the TCP fault proxy and the pty relay alike: the Nth frame
// seen (counted over the spoiler's life) is spoilt once, all others pass.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link/hdlc.h"

namespace testkit {

enum class Fault { None, Delay, Drop, Duplicate, Cut, HalfFrame, Garbage, BadCrc, OtherCode };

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
    FrameSpoiler(Fault fault, int atAnswer, int delayMs = 0)
        : mFault(fault), mAt(atAnswer), mDelay(delayMs) {}

    int answers() const { return mAnswers; }
    bool fired() const { return mFired; }

    // frame ends with its flag.
    Passed pass(const std::vector<uint8_t>& frame) {
        const int index = mAnswers++;
        Passed out;
        if (index != mAt || mFault == Fault::None || mFired.exchange(true)) {
            out.bytes = frame;
            return out;
        }
        switch (mFault) {
            case Fault::None:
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

  private:
    Fault mFault;
    int mAt;
    std::chrono::milliseconds mDelay;
    std::atomic<int> mAnswers{0};
    std::atomic<bool> mFired{false};
};

}  // namespace testkit
