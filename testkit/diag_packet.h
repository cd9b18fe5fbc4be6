#pragma once
// A request of subsystem 201 as the PC sends it: the header, then the payload.

#include <cstdint>
#include <vector>

#include "protocol/wire.h"

namespace testkit {

inline std::vector<uint8_t> request(uint16_t code, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> out;
    out.reserve(payload.size() + protocol::kHeaderBytes);
    for (uint8_t b : {protocol::kSubsysCommand, protocol::kSubsystem,
                      static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)}) {
        out.push_back(b);
    }
    for (uint8_t b : payload) out.push_back(b);
    return out;
}

}  // namespace testkit
