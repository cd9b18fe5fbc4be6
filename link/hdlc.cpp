#include "link/hdlc.h"

namespace hdlc {

namespace {

// One step of the reflected CRC for each byte value, so a byte costs one lookup.
struct CrcTable {
    uint16_t entry[256];
    CrcTable() {
        for (unsigned b = 0; b < 256; ++b) {
            uint16_t crc = static_cast<uint16_t>(b);
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
            entry[b] = crc;
        }
    }
};

const CrcTable kCrc;

}  // namespace

uint16_t crc16(const uint8_t* data, std::size_t n, uint16_t crc) {
    for (std::size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc.entry[(crc ^ data[i]) & 0xFF]);
    }
    return crc;
}

uint16_t crc16Final(const uint8_t* data, std::size_t n) {
    return static_cast<uint16_t>(crc16(data, n) ^ 0xFFFF);
}

std::vector<uint8_t> frame(const uint8_t* packet, std::size_t n) {
    const uint16_t crc = crc16Final(packet, n);
    const uint8_t tail[2] = {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
    std::vector<uint8_t> out(2 * (n + 2) + 1);  // room for every byte escaped
    uint8_t* o = out.data();
    auto put = [&o](uint8_t b) {
        if (b == kFlag || b == kEscape) {
            *o++ = kEscape;
            *o++ = static_cast<uint8_t>(b ^ kEscapeXor);
        } else {
            *o++ = b;
        }
    };
    for (std::size_t i = 0; i < n; ++i) put(packet[i]);
    put(tail[0]);
    put(tail[1]);
    *o++ = kFlag;
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

void Deframer::feed(const uint8_t* data, std::size_t n, std::vector<std::vector<uint8_t>>& out) {
    std::size_t i = 0;
    while (i < n) {
        // A run of plain bytes is taken whole.
        if (!mEscaped && !mOverflow) {
            std::size_t j = i;
            while (j < n && data[j] != kFlag && data[j] != kEscape) ++j;
            if (j > i) {
                mBuf.insert(mBuf.end(), data + i, data + j);
                i = j;
                if (mBuf.size() > mMax + 2) {
                    mOverflow = true;
                    mBuf.clear();
                }
                continue;
            }
        }
        const uint8_t b = data[i++];
        if (b == kFlag) {
            if (mOverflow) {
                ++mOversize;
            } else if (!mBuf.empty()) {
                // The CRC over the packet and its own two bytes leaves this residue.
                if (mBuf.size() >= 3 && !mEscaped && crc16(mBuf.data(), mBuf.size()) == 0xF0B8) {
                    mBuf.resize(mBuf.size() - 2);
                    out.push_back(mBuf);
                } else {
                    ++mBad;
                }
            }
            mBuf.clear();
            mEscaped = false;
            mOverflow = false;
            continue;
        }
        if (mOverflow) continue;
        if (b == kEscape && !mEscaped) {
            mEscaped = true;
            continue;
        }
        mBuf.push_back(mEscaped ? static_cast<uint8_t>(b ^ kEscapeXor) : b);
        mEscaped = false;
        if (mBuf.size() > mMax + 2) {
            mOverflow = true;
            mBuf.clear();
        }
    }
}

}  // namespace hdlc
