#pragma once
// The test interface of the OEM remote-API stand-in.

#include <cstddef>
#include <cstdint>

extern "C" {

// NV item 114 as the service keeps it (at most 100 bytes).
void qvrpcsim_set_nv114(const uint8_t* bytes, std::size_t length);
std::size_t qvrpcsim_nv114(uint8_t* out, std::size_t cap);
// The next read answers these reply bytes and this reply length instead.
void qvrpcsim_script_read(const uint8_t* bytes, std::size_t length, int reply_length);
// The next write answers this result byte instead (and stores nothing).
void qvrpcsim_script_write_result(int result_byte);
// The last call as the service received it.
struct QvrpcCall {
    int event;
    int arg2;
    int arg3;
    int input_length;
    uint8_t input[128];
    int reply_length_in;
    int reply_byte_in;  // the first reply byte as passed in
};
int qvrpcsim_calls(void);
QvrpcCall qvrpcsim_last_call(void);
void qvrpcsim_reset(void);

}  // extern "C"
