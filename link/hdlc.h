#pragma once
// Diag framing as PC diag tools speak it: the packet, its CRC-16/X-25 (low
// byte first), 0x7D and 0x7E escaped as 0x7D followed by the byte XOR 0x20,
// then the 0x7E terminator. There is no opening flag.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hdlc {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeXor = 0x20;

// CRC-16/X-25: reflected polynomial 0x8408 (0x1021 reflected), initial 0xFFFF,
// final XOR 0xFFFF. Running it over a packet and its two CRC bytes leaves 0xF0B8.
uint16_t crc16(const uint8_t* data, std::size_t n, uint16_t crc = 0xFFFF);
uint16_t crc16Final(const uint8_t* data, std::size_t n);

// The whole frame for one packet, or appended to out.
void frameInto(const uint8_t* packet, std::size_t n, std::vector<uint8_t>& out);
std::vector<uint8_t> frame(const uint8_t* packet, std::size_t n);
inline std::vector<uint8_t> frame(const std::vector<uint8_t>& packet) {
    return frame(packet.data(), packet.size());
}

// Turns a byte stream, split anywhere, back into packets. A frame whose CRC is
// wrong (or that is too short to hold one) is dropped and counted; empty
// frames (a 0x7E with nothing before it) are ignored.
class Deframer {
  public:
    explicit Deframer(std::size_t maxFrame = 64 * 1024) : mMax(maxFrame) {}

    // Feeds bytes; each complete, valid packet is appended to out.
    void feed(const uint8_t* data, std::size_t n, std::vector<std::vector<uint8_t>>& out);
    // A packet feed() gave, done with: the next frame is gathered in its room.
    void recycle(std::vector<uint8_t>&& packet) {
        if (packet.capacity() > mSpare.capacity()) mSpare = std::move(packet);
    }

    unsigned badFrames() const { return mBad; }
    unsigned oversizeFrames() const { return mOversize; }

  private:
    std::vector<uint8_t> mBuf;
    std::vector<uint8_t> mSpare;
    bool mEscaped = false;
    bool mOverflow = false;
    std::size_t mMax;
    unsigned mBad = 0;
    unsigned mOversize = 0;
};

}  // namespace hdlc
