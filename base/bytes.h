/*
 * Moves values byte by byte with shifts, so p needs no alignment and the host's own byte order
 * does not matter.
 */
#pragma once
// Little-endian fields in byte buffers, the diag link's byte order.

#include <cstddef>
#include <cstdint>

namespace base {

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t* p) {
    // Each byte is widened before its shift: as an int, a top byte of 0x80 or more would overflow
    // at << 24.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace base
