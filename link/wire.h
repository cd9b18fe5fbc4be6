#pragma once
// The diag packets both ends of the link agree on.

#include <cstdint>

namespace wire {

constexpr uint8_t kSubsysCommand = 0x4B;  // a subsystem command: 4B, subsystem, code (LE)
constexpr uint8_t kSubsystem = 201;       // the automation subsystem

// The error replies, each followed by the request as received.
constexpr uint8_t kBadCommand = 0x13;
constexpr uint8_t kBadParameters = 0x14;
constexpr uint8_t kBadLength = 0x15;

inline bool isErrorReply(uint8_t b) {
    return b == kBadCommand || b == kBadParameters || b == kBadLength;
}

}  // namespace wire
