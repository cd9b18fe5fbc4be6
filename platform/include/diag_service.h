#pragma once
// What the library uses of the phone's diag service library, libdiag.so, and
// the command table it registers there. The service calls a handler on its own
// thread with the request as received and its length; the handler returns the
// packet to send, which the service sends and releases.

#include <cstdint>

extern "C" {

typedef void* (*DiagHandler)(void* request, uint16_t length);

struct DiagCommandEntry {
    uint16_t first_code;
    uint16_t last_code;  // equal to first_code in every entry
    DiagHandler handler;
};

struct DiagCommandTable {
    uint16_t fixed0;     // 0
    uint16_t fixed1;     // 0xFF
    uint16_t subsys_id;  // 201
    uint16_t count;
    uint16_t fixed2;  // 0; then padding up to the pointer
    const DiagCommandEntry* entries;
};

// Non-zero when the process is attached to the diag service.
int Diag_LSM_Init(void* env);
int Diag_LSM_DeInit(void);
// From now on requests of the table's subsystem within an entry's codes go to its handler.
int diagpkt_tbl_reg(const DiagCommandTable* table);
// A response of length bytes whose bytes 0-3 hold the subsystem header, or null.
void* diagpkt_subsys_alloc(uint16_t subsys_id, uint16_t code, unsigned int length);
// The complete error response: the code byte, then the request as received.
void* diagpkt_err_rsp(uint8_t code, void* request, uint16_t length);

}  // extern "C"
