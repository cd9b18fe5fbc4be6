#pragma once
// The steps every command handler shares and the few shapes of its response.

#include <diag_service.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bridge/SystemManager.h"
#include "common/vm.h"
#include "protocol/commands.h"

namespace Kolvane::diag {

// The bridge to the Java peer whose operations the handlers call.
inline SystemManager& bridge() {
    return Kolvane::gSystemManager;
}

// What a request must hold before its handler reads a field (protocol/layout.h).
using Rule = protocol::Rule;

// What the library keeps of a row of protocol/commands.inc.
struct HandlerRow {
    const char* name;  // in log lines
    uint16_t code;
    uint16_t size;  // response bytes
    Rule rule;
};

// A request as received. Every read is inside its length; fields are
// little-endian and unaligned, so they are assembled from single bytes.
class Request {
  public:
    Request(const void* bytes, uint16_t length)
        : mBytes(static_cast<const uint8_t*>(bytes)), mLength(bytes != nullptr ? length : 0) {}

    const void* raw() const { return mBytes; }
    uint16_t length() const { return mLength; }
    // Whether bytes 0 to n-1 are there.
    bool has(std::size_t n) const { return mLength >= n; }
    uint8_t u8(std::size_t at) const { return mBytes[at]; }
    uint16_t u16(std::size_t at) const {
        return static_cast<uint16_t>(mBytes[at] | mBytes[at + 1] << 8);
    }
    uint32_t u32(std::size_t at) const {
        return static_cast<uint32_t>(mBytes[at]) | static_cast<uint32_t>(mBytes[at + 1]) << 8 |
               static_cast<uint32_t>(mBytes[at + 2]) << 16 |
               static_cast<uint32_t>(mBytes[at + 3]) << 24;
    }
    // The same bytes as the Java int they are handed over as.
    int i32(std::size_t at) const { return static_cast<int>(u32(at)); }
    // The zero-terminated text from byte at, or null when no zero ends it inside the request.
    const char* text(std::size_t at) const {
        if (at >= mLength || std::memchr(mBytes + at, 0, mLength - at) == nullptr) return nullptr;
        return reinterpret_cast<const char*>(mBytes + at);
    }
    const uint8_t* at(std::size_t offset) const { return mBytes + offset; }

  private:
    const uint8_t* mBytes;
    uint16_t mLength;
};

// The result byte: the low 8 bits, -1 arriving as 0xFF.
inline void putResult(uint8_t* rsp, std::size_t at, int value) {
    rsp[at] = static_cast<uint8_t>(value & 0xFF);
}
// 32-bit value, two's complement, little-endian.
inline void put32(uint8_t* rsp, std::size_t at, int value) {
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) rsp[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// 16-bit value: the low 16 bits, little-endian.
inline void put16(uint8_t* rsp, std::size_t at, int value) {
    const auto v = static_cast<uint32_t>(value);
    rsp[at] = static_cast<uint8_t>(v & 0xFF);
    rsp[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
// Bytes first to last, both included.
inline void zero(uint8_t* rsp, std::size_t first, std::size_t last) {
    std::memset(rsp + first, 0, last - first + 1);
}
// A text field of width bytes: the text up to its zero, at most width bytes, zero-padded.
inline void putText(uint8_t* rsp, std::size_t at, std::size_t width, const char* text) {
    std::memset(rsp + at, 0, width);
    if (text != nullptr) std::memcpy(rsp + at, text, strnlen(text, width));
}

// Why a request is unusable; none when it holds every field its handler reads.
struct Refusal {
    enum Kind : uint8_t { None, TooShort, NoTextEnd, ChunkTooLong };
    constexpr Refusal(Kind k = None) : kind(k) {}  // implicit: check() returns a kind
    explicit operator bool() const { return kind != None; }
    Kind kind;
};

// The failure answers: the alloc-failure line and the allocation-failed reply,
// or a line saying why the request is unusable and the bad-length reply. No
// operation is called.
void* allocFailed(const HandlerRow& cmd, const Request& req);
void* badRequest(const HandlerRow& cmd, const Request& req, Refusal why);

// A fresh response with byte 0 set, or null.
uint8_t* allocate(const HandlerRow& cmd, bool writeByte0 = true);

// The one check of a request against its command's rule.
Refusal check(const HandlerRow& cmd, const Request& req);

// The common steps: check the request, allocate, byte 0, then fill reads the
// fields, calls the operations and writes the response.
template <typename Fill>
void* respond(const HandlerRow& cmd, void* request, uint16_t length, Fill&& fill) {
    const Request req(request, length);
    if (const Refusal why = check(cmd, req)) return badRequest(cmd, req, why);
    uint8_t* rsp = allocate(cmd);
    if (rsp == nullptr) return allocFailed(cmd, req);
    fill(req, rsp);
    return rsp;
}

// Status response: byte 4 the result byte of op, bytes 5-35 zero.
template <typename Op>
void* status(const HandlerRow& cmd, void* request, uint16_t length, Op&& op) {
    return respond(cmd, request, length, [&](const Request& r, uint8_t* rsp) {
        putResult(rsp, 4, op(r));
        zero(rsp, 5, 35);
    });
}

// A switch byte: exactly 1 means on; 0, 2, 0xFF and every other value mean off.
inline bool switchedOn(uint8_t b) {
    return b == 1;
}

// A status command whose operation takes nothing: the status of op.
inline void* statusOf(const HandlerRow& cmd, void* request, uint16_t length,
                      int (SystemManager::*op)()) {
    return status(cmd, request, length, [op](const Request&) { return (bridge().*op)(); });
}

// A status command switching something on or off by byte 4.
inline void* onOff(const HandlerRow& cmd, void* request, uint16_t length,
                   int (SystemManager::*on)(), int (SystemManager::*off)()) {
    return status(cmd, request, length, [on, off](const Request& r) {
        return switchedOn(r.u8(4)) ? (bridge().*on)() : (bridge().*off)();
    });
}

// Byte 4 = 0 and the operation's result byte in byte 5, the rest zero.
inline void* valueInByte5(const HandlerRow& cmd, void* request, uint16_t length,
                          int (SystemManager::*op)()) {
    return respond(cmd, request, length, [&](const Request&, uint8_t* rsp) {
        rsp[4] = 0;
        putResult(rsp, 5, (bridge().*op)());
        zero(rsp, 6, cmd.size - 1);
    });
}

// Byte 4 = 0, then the Java text in a zero-padded field of width bytes, the
// rest zero. The operation's text is released here.
void* textResponse(const HandlerRow& cmd, void* request, uint16_t length,
                   char* (SystemManager::*op)(), std::size_t width);

}  // namespace Kolvane::diag

// The rows, by handler name: Kolvane::diag::cmd::SetVolume and so on.
namespace Kolvane::diag::cmd {
#define DIAG_COMMAND(handler, ...)                                           \
    constexpr HandlerRow handler{#handler, protocol::commands::handler.code, \
                                 protocol::commands::handler.size,           \
                                 protocol::commands::handler.rule};
#include "protocol/commands.inc"
#undef DIAG_COMMAND
}  // namespace Kolvane::diag::cmd
