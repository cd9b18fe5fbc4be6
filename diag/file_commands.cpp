// File transfer between the PC and the phone's storage, in chunks of up to
// files::kChunkMax bytes. The open file lives on the Java side. These handlers leave bytes
// 0-3 as the allocator filled them; the rest starts zeroed.
#include "common/log.h"
#include "diag/handlers.h"
#include "diag/response.h"
#include "protocol/files.h"

using namespace Kolvane::diag;
namespace files = protocol::files;

namespace {

constexpr std::size_t kChunk = files::kChunkMax;
constexpr std::size_t kDataAt = files::kReadDataAt;

const HandlerRow& kOpenCommand = cmd::qvdiag_open_sdcard_file;
const HandlerRow& kReadCommand = cmd::qvdiag_read_sdcard_file;
const HandlerRow& kWriteCommand = cmd::qvdiag_write_sdcard_file;
const HandlerRow& kDeleteCommand = cmd::qvdiag_delete_sdcard_file;
const HandlerRow& kCloseCommand = cmd::qvdiag_close_sdcard_file;

// check() takes the chunk's length from the four bytes before the chunk; the write reads it here.
static_assert(files::kWriteLengthAt + 4 == files::kWriteDataAt, "the chunk follows its length");

}  // namespace

void* qvdiag_open_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_open_sdcard_file() Enter\n");
    const Request req(request, length);
    if (request == nullptr) return allocFailed(kOpenCommand, req);
    if (const Refusal why = check(kOpenCommand, req)) return badRequest(kOpenCommand, req, why);
    const char* path = req.text(kOpenCommand.rule.textAt);
    uint8_t* rsp = allocate(kOpenCommand, false);
    if (rsp == nullptr) return allocFailed(kOpenCommand, req);

    if (bridge().openPhoneFile(req.u8(4), path) == 0) {
        DLOGE("Open sdcard file %s success.\n", path);
        rsp[files::kStatusAt] = files::kStatusOk;
        zero(rsp, 9, kOpenCommand.size - 1u);
        DLOGE("qvdiag_open_sdcard_file() Exit\n");
    } else {
        DLOGE("Open sdcard file %s fail.\n", path);
        rsp[files::kStatusAt] = files::kStatusOpenFailed;
    }
    return rsp;
}

void* qvdiag_read_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_read_sdcard_file() Enter\n");
    const Request req(request, length);
    if (const Refusal why = check(kReadCommand, req)) return badRequest(kReadCommand, req, why);
    uint8_t* rsp = allocate(kReadCommand, false);
    if (rsp == nullptr) return allocFailed(kReadCommand, req);

    uint8_t* data = rsp + kDataAt;
    zero(rsp, kDataAt, kDataAt + kChunk - 1);
    putResult(rsp, files::kReadMoreAt, bridge().hasMoreData());
    DLOGE("qvdiag_read_sdcard_file() rsp->moredata:%u\n",
          static_cast<unsigned>(rsp[files::kReadMoreAt]));
    // moredata is sampled before the chunk is read, and is what Java's read receives.
    const int n = bridge().readFileDataFromPhone(rsp[files::kReadMoreAt], data);
    DLOGE("qvdiag_read_sdcard_file() rsp->data:%.*s\n", static_cast<int>(kChunk),
          reinterpret_cast<const char*>(data));
    DLOGE("qvdiag_read_sdcard_file() read_num:%d\n", n);
    if (n < 0 || static_cast<std::size_t>(n) > kChunk) {
        // A count the data area cannot hold is a failed read as well: nothing is sent.
        if (n > 0) zero(rsp, kDataAt, kDataAt + kChunk - 1);
        rsp[files::kStatusAt] = files::kStatusReadFailed;
        return rsp;
    }
    put32(rsp, files::kReadLengthAt, n);
    DLOGE("qvdiag_read_sdcard_file() rsp->datalen:%d\n", n);
    rsp[files::kStatusAt] = files::kStatusOk;
    DLOGE("qvdiag_read_sdcard_file() Exit\n");
    return rsp;
}

void* qvdiag_write_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_write_sdcard_file() Enter\n");
    const Request req(request, length);
    if (const Refusal why = check(kWriteCommand, req)) return badRequest(kWriteCommand, req, why);
    const uint32_t chunk = req.u32(files::kWriteLengthAt);
    uint8_t* rsp = allocate(kWriteCommand, false);
    if (rsp == nullptr) return allocFailed(kWriteCommand, req);

    putResult(rsp, files::kResultAt,
              bridge().writeFileToPhone(req.u8(files::kWriteSelectorAt), static_cast<int>(chunk),
                                        req.at(files::kWriteDataAt)));
    zero(rsp, files::kResultAt + 1, kWriteCommand.size - 1u);
    DLOGE("qvdiag_write_sdcard_file() Exit\n");
    return rsp;
}

void* qvdiag_delete_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_delete_sdcard_file() Enter\n");
    const Request req(request, length);
    if (const Refusal why = check(kDeleteCommand, req)) return badRequest(kDeleteCommand, req, why);
    const char* path = req.text(kDeleteCommand.rule.textAt);
    uint8_t* rsp = allocate(kDeleteCommand, false);
    if (rsp == nullptr) return allocFailed(kDeleteCommand, req);

    putResult(rsp, files::kResultAt, bridge().deleteFileInPhone(path));
    zero(rsp, files::kResultAt + 1, kDeleteCommand.size - 1u);
    DLOGE("qvdiag_delete_sdcard_file() Exit\n");
    return rsp;
}

void* qvdiag_close_sdcard_file(void* request, uint16_t length) {
    DLOGE("qvdiag_close_sdcard_file() Enter\n");
    const Request req(request, length);
    if (request == nullptr) return allocFailed(kCloseCommand, req);
    if (const Refusal why = check(kCloseCommand, req)) return badRequest(kCloseCommand, req, why);
    uint8_t* rsp = allocate(kCloseCommand, false);
    if (rsp == nullptr) return allocFailed(kCloseCommand, req);

    putResult(rsp, files::kResultAt, bridge().closeFileInPhone());
    zero(rsp, files::kResultAt + 1, kCloseCommand.size - 1u);
    DLOGE("qvdiag_close_sdcard_file() Exit\n");
    return rsp;
}
