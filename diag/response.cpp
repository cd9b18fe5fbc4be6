#include "diag/response.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/log.h"

namespace Kolvane::diag {

namespace {

// Byte 4, the first after the header: an on/off rule's switch, the flash rule's mode.
constexpr std::size_t kSwitchAt = protocol::kHeaderBytes;
// The flash mode that also reads a 16-bit level after the mode.
constexpr uint8_t kFlashModeWithLevel = 2;
constexpr std::size_t kFlashLevelAt = kSwitchAt + 1;

// The refusal as the bad-length line says it.
void describe(Refusal why, const Rule& rule, char* out, std::size_t size) {
    switch (why.kind) {
        case Refusal::None:
        case Refusal::TooShort:
            std::snprintf(out, size, "request too short for its fields");
            return;
        case Refusal::NoTextEnd:
            std::snprintf(out, size, "text without its terminating zero");
            return;
        case Refusal::ChunkTooLong:
            std::snprintf(out, size, "chunk longer than the bytes after byte %u",
                          static_cast<unsigned>(rule.bytes));
            return;
    }
}

}  // namespace

void* allocFailed(const HandlerRow& cmd, const Request& req) {
    DLOGE("%s diagpkt_alloc fail\n", cmd.name);
    return diagpkt_err_rsp(protocol::kErrorAllocFailed, const_cast<void*>(req.raw()), req.length());
}

void* badRequest(const HandlerRow& cmd, const Request& req, Refusal why) {
    char text[64];
    describe(why, cmd.rule, text, sizeof text);
    DLOGE("%s: %s (%u bytes), answered as bad length\n", cmd.name, text,
          static_cast<unsigned>(req.length()));
    return diagpkt_err_rsp(protocol::kErrorBadLength, const_cast<void*>(req.raw()), req.length());
}

Refusal check(const HandlerRow& cmd, const Request& r) {
    const Rule& rule = cmd.rule;
    switch (rule.kind) {
        case Rule::Header:
            return Refusal::None;
        case Rule::Bytes:
            return r.has(rule.bytes) ? Refusal::None : Refusal::TooShort;
        case Rule::Text:
            return r.text(rule.textAt) != nullptr ? Refusal::None : Refusal::NoTextEnd;
        case Rule::BytesText:
            if (!r.has(rule.bytes)) return Refusal::TooShort;
            return r.text(rule.textAt) != nullptr ? Refusal::None : Refusal::NoTextEnd;
        case Rule::OnSwitch:
            if (!r.has(kSwitchAt + 1)) return Refusal::TooShort;
            return r.has(switchedOn(r.u8(kSwitchAt)) ? rule.bytesWhenOn : rule.bytes)
                       ? Refusal::None
                       : Refusal::TooShort;
        case Rule::FlashMode:
            if (!r.has(kSwitchAt + 1)) return Refusal::TooShort;
            return r.u8(kSwitchAt) != kFlashModeWithLevel || r.has(kFlashLevelAt + 2)
                       ? Refusal::None
                       : Refusal::TooShort;
        case Rule::Chunk: {
            // The chunk starts at byte rule.bytes; its 32-bit length is the four bytes before.
            const std::size_t dataAt = rule.bytes;
            if (!r.has(dataAt)) return Refusal::TooShort;
            return r.u32(dataAt - 4) > r.length() - dataAt ? Refusal::ChunkTooLong : Refusal::None;
        }
    }
    return Refusal::TooShort;
}

uint8_t* allocate(const HandlerRow& cmd, bool writeByte0) {
    auto* rsp =
        static_cast<uint8_t*>(diagpkt_subsys_alloc(protocol::kSubsystem, cmd.code, cmd.size));
    if (rsp == nullptr) return nullptr;
    // The buffer may hold earlier heap contents of the service: nothing past the
    // header it wrote goes to the PC unless a handler put it there.
    if (cmd.size > protocol::kHeaderBytes)
        std::memset(rsp + protocol::kHeaderBytes, 0, cmd.size - protocol::kHeaderBytes);
    if (writeByte0) rsp[0] = protocol::kSubsysCommand;
    return rsp;
}

void* textResponse(const HandlerRow& cmd, void* request, uint16_t length,
                   char* (SystemManager::*op)(), std::size_t width) {
    return respond(cmd, request, length, [&](const Request&, uint8_t* rsp) {
        std::unique_ptr<char[]> text((bridge().*op)());
        rsp[4] = 0;
        putText(rsp, 5, width, text.get());
        zero(rsp, 5 + width, cmd.size - 1);
    });
}

}  // namespace Kolvane::diag
