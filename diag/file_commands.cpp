// File transfer between the PC and the phone's storage, in chunks of up to
// 2000 bytes. The open file lives on the Java side. These handlers leave bytes
// 0-3 as the allocator filled them; the rest starts zeroed.
#include "common/log.h"
#include "diag/handlers.h"
#include "diag/response.h"

using namespace Kolvane::diag;

namespace {

constexpr std::size_t kChunk = 2000;
constexpr uint8_t kOpenFailed = 3;
constexpr uint8_t kReadFailed = 4;

const Command& kOpen = cmd::qvdiag_open_sdcard_file;
const Command& kRead = cmd::qvdiag_read_sdcard_file;
const Command& kWrite = cmd::qvdiag_write_sdcard_file;
const Command& kDelete = cmd::qvdiag_delete_sdcard_file;
const Command& kClose = cmd::qvdiag_close_sdcard_file;

}  // namespace

void* qvdiag_open_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_open_sdcard_file() Enter\n");
    const Request req(request, length);
    if (request == nullptr) return allocFailed(kOpen, req);
    if (const char* why = check(kOpen, req)) return badRequest(kOpen, req, why);
    const char* path = req.text(5);
    uint8_t* rsp = allocate(kOpen, false);
    if (rsp == nullptr) return allocFailed(kOpen, req);

    if (bridge().openPhoneFile(req.u8(4), path) == 0) {
        DLOGE("Open sdcard file %s success.\n", path);
        rsp[4] = 0;
        zero(rsp, 9, 39);
        DLOGE("qvdiag_open_sdcard_file() Exit\n");
    } else {
        DLOGE("Open sdcard file %s fail.\n", path);
        rsp[4] = kOpenFailed;
    }
    return rsp;
}

void* qvdiag_read_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_read_sdcard_file() Enter\n");
    const Request req(request, length);
    if (const char* why = check(kRead, req)) return badRequest(kRead, req, why);
    uint8_t* rsp = allocate(kRead, false);
    if (rsp == nullptr) return allocFailed(kRead, req);

    uint8_t* data = rsp + 10;
    zero(rsp, 10, 10 + kChunk - 1);
    putResult(rsp, 5, bridge().hasMoreData());
    DLOGE("qvdiag_read_sdcard_file() rsp->moredata:%u\n", static_cast<unsigned>(rsp[5]));
    // moredata is sampled before the chunk is read, and is what Java's read receives.
    const int n = bridge().readFileDataFromPhone(rsp[5], data);
    DLOGE("qvdiag_read_sdcard_file() rsp->data:%.*s\n", static_cast<int>(kChunk),
          reinterpret_cast<const char*>(data));
    DLOGE("qvdiag_read_sdcard_file() read_num:%d\n", n);
    if (n < 0 || static_cast<std::size_t>(n) > kChunk) {
        // A count the data area cannot hold is a failed read as well: nothing is sent.
        if (n > 0) zero(rsp, 10, 10 + kChunk - 1);
        rsp[4] = kReadFailed;
        return rsp;
    }
    put32(rsp, 6, n);
    DLOGE("qvdiag_read_sdcard_file() rsp->datalen:%d\n", n);
    rsp[4] = 0;
    DLOGE("qvdiag_read_sdcard_file() Exit\n");
    return rsp;
}

void* qvdiag_write_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_write_sdcard_file() Enter\n");
    const Request req(request, length);
    if (const char* why = check(kWrite, req)) return badRequest(kWrite, req, why);
    const uint32_t chunk = req.u32(5);
    uint8_t* rsp = allocate(kWrite, false);
    if (rsp == nullptr) return allocFailed(kWrite, req);

    putResult(rsp, 4, bridge().writeFileToPhone(req.u8(4), static_cast<int>(chunk), req.at(9)));
    zero(rsp, 5, 35);
    DLOGE("qvdiag_write_sdcard_file() Exit\n");
    return rsp;
}

void* qvdiag_delete_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_delete_sdcard_file() Enter\n");
    const Request req(request, length);
    if (const char* why = check(kDelete, req)) return badRequest(kDelete, req, why);
    const char* path = req.text(4);
    uint8_t* rsp = allocate(kDelete, false);
    if (rsp == nullptr) return allocFailed(kDelete, req);

    putResult(rsp, 4, bridge().deleteFileInPhone(path));
    zero(rsp, 5, 35);
    DLOGE("qvdiag_delete_sdcard_file() Exit\n");
    return rsp;
}

void* qvdiag_close_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_close_sdcard_file() Enter\n");
    const Request req(request, length);
    if (request == nullptr) return allocFailed(kClose, req);
    if (const char* why = check(kClose, req)) return badRequest(kClose, req, why);
    uint8_t* rsp = allocate(kClose, false);
    if (rsp == nullptr) return allocFailed(kClose, req);

    putResult(rsp, 4, bridge().closeFileInPhone());
    zero(rsp, 5, 35);
    DLOGE("qvdiag_close_sdcard_file() Exit\n");
    return rsp;
}
