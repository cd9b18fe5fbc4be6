/*
 * Turns one request into one answer. The dispatcher looks up a handler by subsystem and command
 * code, runs it on a private copy of the request, then claims the packet it returns and copies
 * that out as the response. Packets are tracked by address in a map shared by all threads under
 * one lock, while request copies come from a cache that belongs to the dispatcher and has no lock,
 * so dispatch must not run on two threads at once. No lock is held while a handler runs, so it can
 * allocate packets or register tables itself.
 */
#include "sim/diag/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "protocol/wire.h"

#if defined(__SANITIZE_ADDRESS__)
#define DIAGSIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DIAGSIM_ASAN 1
#endif
#endif
#if DIAGSIM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace diagsim {

namespace {

void poison(const uint8_t* p, std::size_t n) {
#if DIAGSIM_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void unpoison(const uint8_t* p, std::size_t n) {
#if DIAGSIM_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

std::mutex gPacketLock;  // guards gPackets and packetBlocks()
std::unordered_map<const void*, std::size_t> gPackets;

// Never destroyed: a dispatcher still running while the process exits may
// allocate after other statics are gone.
BlockCache& packetBlocks() {
    static BlockCache* blocks = new BlockCache;
    return *blocks;
}

}  // namespace

BlockCache::~BlockCache() {
    for (Slot& s : mSlots) {
        unpoison(s.block, s.size);
        std::free(s.block);
    }
}

// A hit empties the slot but leaves its size, which reserves the slot for the block's return.
uint8_t* BlockCache::get(std::size_t n) {
    for (Slot& s : mSlots) {
        if (s.block != nullptr && s.size == n) {
            uint8_t* p = s.block;
            s.block = nullptr;
            unpoison(p, n);
            return p;
        }
    }
    // Asks for at least one byte, since malloc(0) may return null and that would look like a
    // failure.
    return static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
}

// Takes ownership of p; n must be the size it was got with, because later hits trust it.
void BlockCache::put(uint8_t* p, std::size_t n) {
    if (p == nullptr) return;
    Slot* slot = nullptr;
    for (Slot& s : mSlots) {
        if (s.block == nullptr && (s.size == n || s.size == 0)) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        // Sizes come and go: the oldest slot makes room.
        slot = &mSlots[mNext];
        // Replacement goes round the four slots: 0, 1, 2, 3, then 0 again.
        mNext = (mNext + 1) % (sizeof mSlots / sizeof mSlots[0]);
        unpoison(slot->block, slot->size);
        std::free(slot->block);
    }
    slot->size = n;
    slot->block = p;
    poison(p, n);
}

std::atomic<int> gFailAllocs{0};
std::atomic<int> gPoison{-1};

// Null when malloc fails, and then nothing is recorded. Otherwise the block stays in gPackets
// until takePacket removes it.
void* newPacket(std::size_t n) {
    std::lock_guard<std::mutex> hold(gPacketLock);
    uint8_t* p = packetBlocks().get(n);
    if (p == nullptr) return nullptr;
    const int fill = gPoison.load();
    std::memset(p, fill < 0 ? 0 : fill, n);
    gPackets[p] = n;
    return p;
}

bool takePacket(void* p, std::vector<uint8_t>* out) {
    std::lock_guard<std::mutex> hold(gPacketLock);
    auto it = gPackets.find(p);
    if (it == gPackets.end()) return false;
    const std::size_t n = it->second;
    gPackets.erase(it);
    // Copied before put, which poisons the block and makes it available to the next newPacket.
    if (out != nullptr) out->assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    packetBlocks().put(static_cast<uint8_t*>(p), n);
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

// Keeps the pointer, not a copy, so the table must outlive its use here. Registering it again adds
// no second entry but still makes it the last table.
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

// The first match in registration order wins, so an earlier table hides a later one where their
// ranges overlap. Both ends of a range count.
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

void Dispatcher::dispatch(const std::vector<uint8_t>& request, std::vector<uint8_t>& response) {
    response.clear();
    // The handler's length is 16 bits: a longer packet would reach it cut short.
    if (request.size() > 0xFFFF) {
        std::fprintf(stderr, "diag service: a packet of %zu bytes refused: longer than 65535\n",
                     request.size());
        return;
    }
    ++mDispatched;
    DiagHandler handler = nullptr;
    if (request.size() >= protocol::kHeaderBytes && request[0] == protocol::kSubsysCommand) {
        // The code is little-endian: bytes 0x34, 0x12 give 0x1234.
        handler = find(request[1], static_cast<uint16_t>(request[2] | request[3] << 8));
    }
    if (handler == nullptr) {
        // The standard reply to a command nobody handles: bad command, then the request.
        response.assign(request.size() + 1, protocol::kErrorBadCommand);
        if (!request.empty()) std::memcpy(response.data() + 1, request.data(), request.size());
        return;
    }
    // The handler gets a buffer of exactly the request's length, so a read past
    // it is a read past an allocation (which AddressSanitizer reports).
    uint8_t* copy = mCopies.get(request.size());
    if (copy == nullptr) return;
    if (!request.empty()) std::memcpy(copy, request.data(), request.size());
    void* packet = handler(copy, static_cast<uint16_t>(request.size()));
    // The copy is reused from here on, so a handler must not keep a pointer into its request.
    mCopies.put(copy, request.size());
    if (packet != nullptr && !takePacket(packet, &response)) {
        std::fprintf(stderr, "diag service: handler returned a packet it did not get from us\n");
        response.clear();
    }
}

}  // namespace diagsim
