#pragma once
// The diag packets both ends of the link agree on: the header of every
// request and answer of the subsystem, and the error replies.

#include <cstddef>
#include <cstdint>

namespace protocol {

// A subsystem command: 4B, the subsystem, the command code (little-endian).
constexpr uint8_t kSubsysCommand = 0x4B;
constexpr uint8_t kSubsystem = 201;  // the automation subsystem
constexpr std::size_t kHeaderBytes = 4;

// The error replies: the byte, then the request as it was received.
// The diag service: no table handles the request's code.
constexpr uint8_t kErrorBadCommand = 0x13;
// The library: the service gave no packet for the answer.
constexpr uint8_t kErrorAllocFailed = 0x14;
// The library: the request lacks a field its handler reads.
constexpr uint8_t kErrorBadLength = 0x15;

// What an error reply means, or null for any other first byte.
constexpr const char* errorReplyName(uint8_t b) {
    switch (b) {
        case kErrorBadCommand:
            return "bad command";
        case kErrorAllocFailed:
            return "allocation failed";
        case kErrorBadLength:
            return "bad length";
        default:
            return nullptr;
    }
}

constexpr bool isErrorReply(uint8_t b) {
    return errorReplyName(b) != nullptr;
}

// Whether a request may be sent again when its answer does not come: a second
// copy of a read changes nothing; anything else may have run already.
enum class Retry : uint8_t { Resend, Never };

}  // namespace protocol
