#pragma once
// The file commands' packets: the open's selector, the read answer's and the
// write request's fields, the chunk limit and the statuses the phone answers.

#include <cstddef>
#include <cstdint>

namespace protocol::files {

// The most bytes one read answer or one write request carries.
constexpr std::size_t kChunkMax = 2000;

// The open's byte 4 (a write chunk repeats it): what the file is opened for.
enum Selector : uint8_t { kOpenToRead = 0, kOpenToWrite = 1, kOpenToAppend = 2 };

// Byte 4 of the open and read answers: a status below.
constexpr std::size_t kStatusAt = 4;
// The read answer after its status: whether more chunks follow, the chunk's length, the chunk.
constexpr std::size_t kReadMoreAt = 5;
constexpr std::size_t kReadLengthAt = 6;  // 32 bits
constexpr std::size_t kReadDataAt = 10;
constexpr std::size_t kReadAnswerBytes = kReadDataAt + kChunkMax;

// The write request: selector, the chunk's length, the chunk.
constexpr std::size_t kWriteSelectorAt = 4;
constexpr std::size_t kWriteLengthAt = 5;  // 32 bits
constexpr std::size_t kWriteDataAt = 9;

// The write's, delete's and close's answers: Java's result, 0 when done.
constexpr std::size_t kResultAt = 4;

// The open's and the read's status.
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusOpenFailed = 3;
constexpr uint8_t kStatusReadFailed = 4;

// What a status byte means, or null for one the library does not send.
constexpr const char* statusName(uint8_t status) {
    switch (status) {
        case kStatusOk:
            return "done";
        case kStatusOpenFailed:
            return "open failed";
        case kStatusReadFailed:
            return "read failed";
        default:
            return nullptr;
    }
}

}  // namespace protocol::files
