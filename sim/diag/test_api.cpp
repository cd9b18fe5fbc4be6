// The stand-in's own calls for tests (sim/diag/diag_sim.h): requests injected
// as if from the PC, failures on demand, and what the service has seen.
#include <cstring>
#include <vector>

#include "sim/diag/diag_sim.h"
#include "sim/diag/service.h"

using diagsim::service;

extern "C" {

long diagsim_request(const uint8_t* request, std::size_t length, uint8_t* response, std::size_t cap,
                     int timeout_ms) {
    return service().inject(request, length, response, cap, timeout_ms);
}

// Splits one run of bytes into n requests by their lengths: with lengths {3, 5}, bytes 0-2 make
// the first and bytes 3-7 the second. Each is copied, so the caller's buffer need not outlast the
// call.
long diagsim_request_batch(const uint8_t* requests, const std::size_t* lengths, std::size_t n,
                           int timeout_ms) {
    std::vector<std::vector<uint8_t>> batch;
    batch.reserve(n);
    // The step adds the length of the packet just copied, i++ yielding the old index, so requests
    // and i move on together.
    for (std::size_t i = 0; i < n; requests += lengths[i++]) {
        batch.emplace_back(requests, requests + lengths[i]);
    }
    return service().injectBatch(std::move(batch), timeout_ms);
}

// One hook is held: a later call replaces it, and null turns the notice off.
void diagsim_on_client_gone(void (*hook)(void)) {
    diagsim::setClientGone(hook);
}

// Overwrites what is left of an earlier count rather than adding to it.
void diagsim_fail_next_allocs(int n) {
    diagsim::gFailAllocs = n;
}
void diagsim_fail_next_inits(int n) {
    diagsim::gFailInits = n;
}
void diagsim_set_poison(int byte) {
    diagsim::gPoison = byte;
}

std::size_t diagsim_packet_size(const void* packet) {
    return diagsim::packetSize(packet);
}

void diagsim_free(void* packet) {
    diagsim::takePacket(packet, nullptr);
}

std::size_t diagsim_live_packets(void) {
    return diagsim::livePackets();
}

int diagsim_running(void) {
    return service().running() ? 1 : 0;
}
int diagsim_port(void) {
    return service().transport().port();
}
long diagsim_where(char* out, std::size_t cap) {
    if (!service().running()) return -1;
    const std::string& where = service().transport().where();
    if (where.size() + 1 > cap) return -1;
    std::memcpy(out, where.c_str(), where.size() + 1);
    return static_cast<long>(where.size());
}
unsigned diagsim_bad_frames(void) {
    return service().transport().badFrames();
}
unsigned long diagsim_dispatched(void) {
    return service().dispatcher().dispatched();
}
const void* diagsim_table(void) {
    return service().dispatcher().lastTable();
}
unsigned diagsim_init_calls(void) {
    return diagsim::gInitCalls;
}
unsigned diagsim_deinit_calls(void) {
    return diagsim::gDeinitCalls;
}
unsigned diagsim_register_calls(void) {
    return diagsim::gRegisterCalls;
}
unsigned long diagsim_dispatcher_thread(void) {
    return service().threadId();
}

}  // extern "C"
