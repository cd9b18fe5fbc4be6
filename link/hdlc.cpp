#include "link/hdlc.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define HDLC_CLMUL 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hdlc {

namespace {

// The reflected CRC eight bytes at a time (slicing-by-8): entry[0] is the
// byte-at-a-time table, entry[k] a byte's effect k bytes further on. Short
// packets, and long ones where the processor cannot multiply carry-less.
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
#if defined(__SSE2__)
    const __m128i flag = _mm_set1_epi8(static_cast<char>(kFlag));
    const __m128i escape = _mm_set1_epi8(static_cast<char>(kEscape));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const int special =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, flag), _mm_cmpeq_epi8(v, escape)));
        if (special != 0) return i + static_cast<std::size_t>(__builtin_ctz(special));
    }
#endif
    while (i + 8 <= n && !hasSpecial(load64(p + i))) i += 8;
    while (i < n && p[i] != kFlag && p[i] != kEscape) ++i;
    return i;
}

uint16_t crcTables(const uint8_t* data, std::size_t n, uint16_t crc) {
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

#if HDLC_CLMUL
// Long packets by carry-less multiplication: 16-byte blocks are folded forward
// (a block times x^D mod P lands on the block D bits on), four at a time, and
// the tables finish the last 16 bytes and the tail. A reflected block's low
// half holds its high-degree coefficients, and a product of reflected halves
// comes out one degree short, hence the constants' x^(D+63) and x^(D-1).
constexpr uint16_t kPoly = 0x1021;

// x^k mod P, as a reflected 64-bit operand (degree d at bit 63 - d).
constexpr uint64_t xPow(unsigned k) {
    uint32_t r = 1;
    for (unsigned i = 0; i < k; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= 0x10000 | kPoly;
    }
    uint64_t refl = 0;
    for (unsigned d = 0; d < 16; ++d) {
        if (r & (1u << d)) refl |= uint64_t{1} << (63 - d);
    }
    return refl;
}

struct Fold {
    uint64_t low, high;  // for the block's low half (x^(D+63)) and high half (x^(D-1))
};
constexpr Fold foldBy(unsigned bits) {
    return {xPow(bits + 63), xPow(bits - 1)};
}

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i constants(Fold f) {
    return _mm_set_epi64x(static_cast<long long>(f.high), static_cast<long long>(f.low));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

constexpr std::size_t kClmulMin = 64;

// n >= kClmulMin. The register goes into the first two bytes: a CRC from crc
// over the data is the CRC from zero over the data with crc XORed into them.
__attribute__((target("pclmul,sse2"))) uint16_t crcClmul(const uint8_t* p, std::size_t n,
                                                         uint16_t crc) {
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    n -= 64;
    static constexpr Fold k512 = foldBy(512), k384 = foldBy(384), k256 = foldBy(256),
                          k128 = foldBy(128);
    const __m128i by512 = constants(k512);
    for (; n >= 64; p += 64, n -= 64) {
        x0 = _mm_xor_si128(fold(x0, by512), load(p));
        x1 = _mm_xor_si128(fold(x1, by512), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, by512), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, by512), load(p + 48));
    }
    const __m128i by128 = constants(k128);
    __m128i x =
        _mm_xor_si128(x3, _mm_xor_si128(fold(x0, constants(k384)),
                                        _mm_xor_si128(fold(x1, constants(k256)), fold(x2, by128))));
    for (; n >= 16; p += 16, n -= 16) x = _mm_xor_si128(fold(x, by128), load(p));
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
    return crcTables(p, n, crcTables(last, sizeof last, 0));
}

bool haveClmul() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") != 0;  // SSE2 is in every x86-64
    }();
    return have;
}
#endif

}  // namespace

uint16_t crc16(const uint8_t* data, std::size_t n, uint16_t crc) {
#if HDLC_CLMUL
    if (n >= kClmulMin && haveClmul()) return crcClmul(data, n, crc);
#endif
    return crcTables(data, n, crc);
}

uint16_t crc16Final(const uint8_t* data, std::size_t n) {
    return static_cast<uint16_t>(crc16(data, n) ^ 0xFFFF);
}

void frameInto(const uint8_t* packet, std::size_t n, std::vector<uint8_t>& out) {
    const uint16_t crc = crc16Final(packet, n);
    const uint8_t tail[2] = {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
    // Room for every byte escaped, never filled first. It grows as push_back
    // would: an exact reserve on a buffer that keeps growing copies all of
    // it for each frame.
    const std::size_t need = out.size() + 2 * (n + 2) + 1;
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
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
}

std::vector<uint8_t> frame(const uint8_t* packet, std::size_t n) {
    std::vector<uint8_t> out;
    frameInto(packet, n, out);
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
                    mBuf = std::move(mSpare);
                    mSpare = std::vector<uint8_t>();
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
