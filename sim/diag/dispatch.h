#pragma once
// The dispatch half of the diag service: the registered command tables, the
// packets handed to handlers and back, and one request turned into its answer.

#include <diag_service.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace diagsim {

// Blocks of exactly the size asked for, each kept after use for the next
// request of its size: a transfer asks for the same few sizes thousands of
// times, and a new block of a kilobyte or more makes the allocator sweep the
// small ones the phone's Java calls free on this thread, which slows those
// calls. A kept block is poisoned for AddressSanitizer until it is handed out.
class BlockCache {
  public:
    ~BlockCache();
    uint8_t* get(std::size_t n);
    void put(uint8_t* p, std::size_t n);

  private:
    struct Slot {
        std::size_t size = 0;
        uint8_t* block = nullptr;
    };
    Slot mSlots[4];
    unsigned mNext = 0;  // the slot a new size replaces
};

// Packets from diagpkt_subsys_alloc and diagpkt_err_rsp: each one's size is
// kept, so an answer is exactly as long as its handler asked.
void* newPacket(std::size_t n);
// Releases a packet, its bytes copied to out first when out is given; false
// for a pointer that is not one of ours.
bool takePacket(void* p, std::vector<uint8_t>* out);
std::size_t packetSize(const void* p);
std::size_t livePackets();
extern std::atomic<int> gFailAllocs;  // the next n allocations fail
extern std::atomic<int> gPoison;      // new packets are filled with it (-1: zeros)

class Dispatcher {
  public:
    void registerTable(const DiagCommandTable* table);
    const DiagCommandTable* lastTable() const { return mLastTable; }
    // The answer to one request into response (its room kept), empty when
    // nothing is to be sent. Called from one thread at a time.
    void dispatch(const std::vector<uint8_t>& request, std::vector<uint8_t>& response);
    unsigned long dispatched() const { return mDispatched; }
    void restart() { mDispatched = 0; }

  private:
    DiagHandler find(uint8_t subsys, uint16_t code);

    std::mutex mLock;  // guards mTables
    std::vector<const DiagCommandTable*> mTables;
    std::atomic<const DiagCommandTable*> mLastTable{nullptr};
    std::atomic<unsigned long> mDispatched{0};
    BlockCache mCopies;  // the handlers' copies of requests
};

}  // namespace diagsim
