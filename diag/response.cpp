#include "diag/response.h"

#include <cstring>
#include <memory>

#include "common/log.h"

namespace Kolvane::diag {

namespace {
// The one request with a chunk; its line names the byte the chunk starts at.
constexpr std::size_t kChunkAt = 9;
static_assert(cmd::qvdiag_write_sdcard_file.rule.bytes == kChunkAt, "the chunk starts at byte 9");
}  // namespace

void* allocFailed(const HandlerRow& cmd, const Request& req) {
    DLOGE("%s diagpkt_alloc fail\n", cmd.name);
    return diagpkt_err_rsp(protocol::kErrorAllocFailed, const_cast<void*>(req.raw()), req.length());
}

void* badRequest(const HandlerRow& cmd, const Request& req, const char* why) {
    DLOGE("%s: %s (%u bytes), answered as bad length\n", cmd.name, why,
          static_cast<unsigned>(req.length()));
    return diagpkt_err_rsp(protocol::kErrorBadLength, const_cast<void*>(req.raw()), req.length());
}

const char* check(const HandlerRow& cmd, const Request& r) {
    const Rule& rule = cmd.rule;
    switch (rule.kind) {
        case Rule::Header:
            return nullptr;
        case Rule::Bytes:
            return r.has(rule.bytes) ? nullptr : kTooShort;
        case Rule::Text:
            return r.text(rule.textAt) != nullptr ? nullptr : kNoTextEnd;
        case Rule::BytesText:
            if (!r.has(rule.bytes)) return kTooShort;
            return r.text(rule.textAt) != nullptr ? nullptr : kNoTextEnd;
        case Rule::OnSwitch:
            return r.has(5) && r.has(r.u8(4) == 1 ? rule.bytesWhenOn : rule.bytes) ? nullptr
                                                                                   : kTooShort;
        case Rule::FlashMode:
            return r.has(5) && (r.u8(4) != 2 || r.has(7)) ? nullptr : kTooShort;
        case Rule::Chunk:
            if (!r.has(kChunkAt)) return kTooShort;
            return r.u32(kChunkAt - 4) > static_cast<uint32_t>(r.length() - kChunkAt)
                       ? "chunk longer than the bytes after byte 9"
                       : nullptr;
    }
    return kTooShort;
}

uint8_t* allocate(const HandlerRow& cmd, bool writeByte0) {
    auto* rsp =
        static_cast<uint8_t*>(diagpkt_subsys_alloc(protocol::kSubsystem, cmd.code, cmd.size));
    if (rsp == nullptr) return nullptr;
    // The buffer may hold earlier heap contents of the service: nothing past the
    // header it wrote goes to the PC unless a handler put it there.
    if (cmd.size > 4) std::memset(rsp + 4, 0, cmd.size - 4u);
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
