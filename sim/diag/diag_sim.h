#pragma once
// The test interface of the diag service stand-in (not part of libkolvane.so).

#include <cstddef>
#include <cstdint>

extern "C" {

// Hands a request to the dispatcher thread as if it had come from the PC and
// waits for what the service would send back (the packet, unframed).
// Returns the response length, 0 when the handler gave nothing to send,
// -1 when the service is not running or the wait timed out, -2 when cap is too small.
long diagsim_request(const uint8_t* request, std::size_t length, uint8_t* response, std::size_t cap,
                     int timeout_ms);

// Hands n requests (laid end to end; lengths[i] bytes each) to the dispatcher
// thread at once, as if the PC had sent them back to back and never waited,
// and waits until all have run. Returns the bytes of all responses together,
// -1 when the service is not running or the wait timed out.
long diagsim_request_batch(const uint8_t* requests, const std::size_t* lengths, std::size_t n,
                           int timeout_ms);
// Called on the dispatcher thread each time the PC's connection goes (closed,
// dropped, or taken over by a new one), before anything of the next is read:
// the simulated phone ends that client's file session there. Null: nothing.
void diagsim_on_client_gone(void (*hook)(void));

// The next n calls of diagpkt_subsys_alloc return null.
void diagsim_fail_next_allocs(int n);
// The next n calls of Diag_LSM_Init fail.
void diagsim_fail_next_inits(int n);
// New response buffers are filled with this byte (-1: zeros, the default), so a
// test sees every byte a handler did not write.
void diagsim_set_poison(int byte);

// The size of a packet from diagpkt_subsys_alloc or diagpkt_err_rsp, 0 for any other pointer.
std::size_t diagsim_packet_size(const void* packet);
// Releases such a packet (for tests that call handlers themselves).
void diagsim_free(void* packet);
// Packets allocated and not yet released.
std::size_t diagsim_live_packets(void);

int diagsim_running(void);
// The TCP port the link listens on (useful with port 0 in KOLVANE_DIAG_ADDR).
int diagsim_port(void);
// Where the link is, as KOLVANE_DIAG_PORT_FILE gets it (the port, or the
// pseudo-terminal's path), copied to out with its zero: its length, or -1
// when the service is not running or cap is too small.
long diagsim_where(char* out, std::size_t cap);
// Frames dropped for a bad CRC, and commands dispatched, since the service started.
unsigned diagsim_bad_frames(void);
unsigned long diagsim_dispatched(void);
// The table registered last, or null.
const void* diagsim_table(void);
// Calls counted since the process started.
unsigned diagsim_init_calls(void);
unsigned diagsim_deinit_calls(void);
unsigned diagsim_register_calls(void);
// The thread that runs the handlers, or 0 when none.
unsigned long diagsim_dispatcher_thread(void);

}  // extern "C"
