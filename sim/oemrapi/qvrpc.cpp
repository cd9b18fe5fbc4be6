// libqvrpc.so for the PC: the maker's remote-API service keeping NV item 114.
// A read (event 7) answers the item's bytes; a write (event 11) of the record
// [index, length, data...] stores the data at offset index and answers 1.
#include <oem_rapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim/oemrapi/qvrpc_sim.h"

namespace {

// The item's capacity. It bounds where a write may end and how much of a set item or a scripted
// read is copied.
constexpr std::size_t kItemSize = 100;
constexpr int kRead = 7;
constexpr int kWrite = 11;

// Guards all the state below; each of the extern "C" functions takes it on entry and holds it
// until it returns.
std::mutex gLock;
std::vector<uint8_t> gItem = {'K', 'V', '-', '1', '1', '4'};
bool gReadScripted = false;
std::vector<uint8_t> gReadBytes;
int gReadLength = 0;
// -1 means no result is scripted; 0 or more overrides the next write.
int gWriteResult = -1;
int gCalls = 0;
QvrpcCall gLast{};

}  // namespace

extern "C" {

int qelvor_oem_rapi_streaming_function(int event, int arg2, int arg3, int input_length,
                                       unsigned char* input, int* reply_length,
                                       unsigned char* reply) {
    std::lock_guard<std::mutex> hold(gLock);
    ++gCalls;
    // Recorded before any check, so refused calls show up too. The reply length and first reply
    // byte are taken now, before the answer overwrites them; -1 stands for a null pointer.
    gLast = QvrpcCall{event,
                      arg2,
                      arg3,
                      input_length,
                      {},
                      reply_length ? *reply_length : -1,
                      reply ? reply[0] : -1};
    if (input != nullptr && input_length > 0) {
        // Input past the record's 128 bytes is cut, while input_length keeps the caller's full
        // count.
        std::memcpy(gLast.input, input, std::min<std::size_t>(input_length, sizeof gLast.input));
    }
    if (reply == nullptr || reply_length == nullptr) return -1;

    if (event == kRead) {
        if (gReadScripted) {
            gReadScripted = false;
            // The reported length is the scripted one as given, so a test can make it disagree
            // with the bytes copied.
            std::memcpy(reply, gReadBytes.data(), std::min(gReadBytes.size(), kItemSize));
            *reply_length = gReadLength;
        } else {
            std::memcpy(reply, gItem.data(), gItem.size());
            *reply_length = static_cast<int>(gItem.size());
        }
        return 0;
    }
    if (event == kWrite) {
        *reply_length = 1;
        // Comes before the record is checked, so even a malformed write gets the scripted byte,
        // once.
        if (gWriteResult >= 0) {
            reply[0] = static_cast<unsigned char>(gWriteResult);
            gWriteResult = -1;
            return 0;
        }
        // A refused record is told by reply byte 0; the call itself still returns 0.
        if (input == nullptr || input_length < 2) {
            reply[0] = 0;
            return 0;
        }
        const std::size_t index = input[0];
        const std::size_t length = input[1];
        // Index 90 with length 10 ends at 100 and fits; index 91 with length 10 is refused. The
        // input must also hold the two leading bytes plus the data.
        if (index + length > kItemSize || static_cast<std::size_t>(input_length) < length + 2) {
            reply[0] = 0;
            return 0;
        }
        // The item only grows here. Two bytes at index 10 of the 6-byte item make it 12 long, with
        // spaces at 6 to 9.
        if (gItem.size() < index + length) gItem.resize(index + length, ' ');
        std::memcpy(gItem.data() + index, input + 2, length);
        reply[0] = 1;
        return 0;
    }
    *reply_length = 0;
    return -1;
}

void qvrpcsim_set_nv114(const uint8_t* bytes, std::size_t length) {
    std::lock_guard<std::mutex> hold(gLock);
    gItem.assign(bytes, bytes + std::min(length, kItemSize));
}

std::size_t qvrpcsim_nv114(uint8_t* out, std::size_t cap) {
    std::lock_guard<std::mutex> hold(gLock);
    std::memcpy(out, gItem.data(), std::min(cap, gItem.size()));
    // The full size, even when cap cut the copy, so a caller can tell that bytes were left out.
    return gItem.size();
}

void qvrpcsim_script_read(const uint8_t* bytes, std::size_t length, int reply_length) {
    std::lock_guard<std::mutex> hold(gLock);
    gReadScripted = true;
    gReadBytes.assign(bytes, bytes + length);
    gReadLength = reply_length;
}

void qvrpcsim_script_write_result(int result_byte) {
    std::lock_guard<std::mutex> hold(gLock);
    gWriteResult = result_byte;
}

int qvrpcsim_calls(void) {
    std::lock_guard<std::mutex> hold(gLock);
    return gCalls;
}

QvrpcCall qvrpcsim_last_call(void) {
    std::lock_guard<std::mutex> hold(gLock);
    return gLast;
}

void qvrpcsim_reset(void) {
    std::lock_guard<std::mutex> hold(gLock);
    gItem = {'K', 'V', '-', '1', '1', '4'};
    gReadScripted = false;
    gWriteResult = -1;
    gCalls = 0;
    gLast = QvrpcCall{};
}

}  // extern "C"
