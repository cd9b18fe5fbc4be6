#include "diag/response.h"

#include <cstring>
#include <memory>

#include "common/log.h"

namespace Kolvane::diag {

void* allocFailed(const Command& cmd, const Request& req) {
    DLOGE("%s diagpkt_alloc fail\n", cmd.name);
    return diagpkt_err_rsp(kErrAllocFailed, const_cast<void*>(req.raw()), req.length());
}

void* badRequest(const Command& cmd, const Request& req, const char* why) {
    DLOGE("%s: %s (%u bytes), answered as bad length\n", cmd.name, why,
          static_cast<unsigned>(req.length()));
    return diagpkt_err_rsp(kErrBadLength, const_cast<void*>(req.raw()), req.length());
}

uint8_t* allocate(const Command& cmd, bool writeByte0) {
    auto* rsp = static_cast<uint8_t*>(diagpkt_subsys_alloc(kSubsysId, cmd.code, cmd.size));
    if (rsp == nullptr) return nullptr;
    // The buffer may hold earlier heap contents of the service: nothing past the
    // header it wrote goes to the PC unless a handler put it there.
    if (cmd.size > 4) std::memset(rsp + 4, 0, cmd.size - 4u);
    if (writeByte0) rsp[0] = kSubsysCommand;
    return rsp;
}

void* textResponse(const Command& cmd, void* request, uint16_t length, char* (SystemManager::*op)(),
                   std::size_t width) {
    return respond(cmd, request, length, headerOnly, [&](const Request&, uint8_t* rsp) {
        std::unique_ptr<char[]> text((phone().*op)());
        rsp[4] = 0;
        putText(rsp, 5, width, text.get());
        zero(rsp, 5 + width, cmd.size - 1);
    });
}

}  // namespace Kolvane::diag
