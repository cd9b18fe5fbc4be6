#include "sim/diag/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "link/wire.h"

namespace diagsim {

namespace {

std::mutex gPacketLock;
std::unordered_map<const void*, std::size_t> gPackets;

}  // namespace

std::atomic<int> gFailAllocs{0};
std::atomic<int> gPoison{-1};

void* newPacket(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) return nullptr;
    const int poison = gPoison.load();
    std::memset(p, poison < 0 ? 0 : poison, n);
    std::lock_guard<std::mutex> hold(gPacketLock);
    gPackets[p] = n;
    return p;
}

bool takePacket(void* p, std::vector<uint8_t>* out) {
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> hold(gPacketLock);
        auto it = gPackets.find(p);
        if (it == gPackets.end()) return false;
        n = it->second;
        gPackets.erase(it);
    }
    if (out != nullptr) out->assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    std::free(p);
    return true;
}

std::size_t packetSize(const void* p) {
    std::lock_guard<std::mutex> hold(gPacketLock);
    auto it = gPackets.find(p);
    return it == gPackets.end() ? 0 : it->second;
}

std::size_t livePackets() {
    std::lock_guard<std::mutex> hold(gPacketLock);
    return gPackets.size();
}

void Dispatcher::registerTable(const DiagCommandTable* table) {
    std::lock_guard<std::mutex> hold(mLock);
    for (const DiagCommandTable* t : mTables) {
        if (t == table) {
            mLastTable = table;
            return;
        }
    }
    mTables.push_back(table);
    mLastTable = table;
}

DiagHandler Dispatcher::find(uint8_t subsys, uint16_t code) {
    std::lock_guard<std::mutex> hold(mLock);
    for (const DiagCommandTable* t : mTables) {
        if (t->subsys_id != subsys) continue;
        for (uint16_t i = 0; i < t->count; ++i) {
            const DiagCommandEntry& e = t->entries[i];
            if (code >= e.first_code && code <= e.last_code) return e.handler;
        }
    }
    return nullptr;
}

std::vector<uint8_t> Dispatcher::dispatch(const std::vector<uint8_t>& request) {
    // The handler's length is 16 bits: a longer packet would reach it cut short.
    if (request.size() > 0xFFFF) {
        std::fprintf(stderr, "diag service: a packet of %zu bytes refused: longer than 65535\n",
                     request.size());
        return {};
    }
    ++mDispatched;
    DiagHandler handler = nullptr;
    if (request.size() >= 4 && request[0] == wire::kSubsysCommand) {
        handler = find(request[1], static_cast<uint16_t>(request[2] | request[3] << 8));
    }
    std::vector<uint8_t> response;
    if (handler == nullptr) {
        // The standard reply to a command nobody handles: 0x13, then the request.
        response.assign(request.size() + 1, wire::kBadCommand);
        if (!request.empty()) std::memcpy(response.data() + 1, request.data(), request.size());
        return response;
    }
    // The handler gets a buffer of exactly the request's length, so a read past
    // it is a read past an allocation (which AddressSanitizer reports).
    std::unique_ptr<uint8_t[]> copy(new uint8_t[request.size()]);
    if (!request.empty()) std::memcpy(copy.get(), request.data(), request.size());
    void* packet = handler(copy.get(), static_cast<uint16_t>(request.size()));
    if (packet != nullptr && !takePacket(packet, &response)) {
        std::fprintf(stderr, "diag service: handler returned a packet it did not get from us\n");
        response.clear();
    }
    return response;
}

}  // namespace diagsim
