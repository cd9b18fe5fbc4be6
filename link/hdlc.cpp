#include "link/hdlc.h"

#include <cstring>

namespace hdlc {

namespace {

// The reflected CRC eight bytes at a time (slicing-by-8): entry[0] is the
// byte-at-a-time table, entry[k] a byte's effect k bytes further on. A file
// chunk is framed on one side and checked on the other, so this is most of
// what the link costs per byte.
struct CrcTables {
    uint16_t entry[8][256];
    CrcTables() {
        for (unsigned b = 0; b < 256; ++b) {
            uint16_t crc = static_cast<uint16_t>(b);
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
            entry[0][b] = crc;
        }
        for (int k = 1; k < 8; ++k) {
            for (unsigned b = 0; b < 256; ++b) {
                const uint16_t prev = entry[k - 1][b];
                entry[k][b] = static_cast<uint16_t>((prev >> 8) ^ entry[0][prev & 0xFF]);
            }
        }
    }
};

const CrcTables kCrc;

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether any of the eight bytes of v is a flag or an escape.
bool hasSpecial(uint64_t v) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    const uint64_t f = v ^ (ones * kFlag);
    const uint64_t e = v ^ (ones * kEscape);
    return (((f - ones) & ~f) | ((e - ones) & ~e)) & highs;
}

// How many bytes from p on, up to n, are neither a flag nor an escape.
std::size_t plainRun(const uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i + 8 <= n && !hasSpecial(load64(p + i))) i += 8;
    while (i < n && p[i] != kFlag && p[i] != kEscape) ++i;
    return i;
}

}  // namespace

uint16_t crc16(const uint8_t* data, std::size_t n, uint16_t crc) {
    const auto& t = kCrc.entry;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint8_t* p = data + i;
        crc = static_cast<uint16_t>(t[7][(crc ^ p[0]) & 0xFF] ^ t[6][((crc >> 8) ^ p[1]) & 0xFF] ^
                                    t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^
                                    t[0][p[7]]);
    }
    for (; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t crc16Final(const uint8_t* data, std::size_t n) {
    return static_cast<uint16_t>(crc16(data, n) ^ 0xFFFF);
}

std::vector<uint8_t> frame(const uint8_t* packet, std::size_t n) {
    const uint16_t crc = crc16Final(packet, n);
    const uint8_t tail[2] = {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
    std::vector<uint8_t> out;
    out.reserve(2 * (n + 2) + 1);  // room for every byte escaped, never filled first
    auto put = [&out](uint8_t b) {
        if (b == kFlag || b == kEscape) {
            out.push_back(kEscape);
            out.push_back(static_cast<uint8_t>(b ^ kEscapeXor));
        } else {
            out.push_back(b);
        }
    };
    for (std::size_t i = 0; i < n;) {
        // Runs of plain bytes are copied whole.
        const std::size_t run = plainRun(packet + i, n - i);
        out.insert(out.end(), packet + i, packet + i + run);
        i += run;
        if (i < n) put(packet[i++]);
    }
    put(tail[0]);
    put(tail[1]);
    out.push_back(kFlag);
    return out;
}

void Deframer::feed(const uint8_t* data, std::size_t n, std::vector<std::vector<uint8_t>>& out) {
    std::size_t i = 0;
    while (i < n) {
        // A run of plain bytes is taken whole.
        if (!mEscaped && !mOverflow) {
            const std::size_t j = i + plainRun(data + i, n - i);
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
                    out.push_back(std::move(mBuf));
                    mBuf = std::vector<uint8_t>();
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
