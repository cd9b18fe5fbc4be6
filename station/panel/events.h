#pragma once
// The panel's event log: each change of a tile as one numbered event, the
// last ones kept for the pages that come back, and the pages that wait for
// the next. Numbers are this log's own: after a restart (a new epoch) a page
// reads the tiles afresh.
//
// An event is formatted once, as its stream frame, when it is published; a
// reader finds its place by number in a ring of the kept events. Readers take
// no lock a publisher holds while it builds an event: a slot is swapped or
// copied as one pointer. A publisher may take its number under its own lock
// (the board's, so numbers follow the changes) and build the event after
// letting that lock go: readers see an event once all before it are in.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace station {

struct Event {
    uint64_t n;
    std::string data;   // JSON
    std::string frame;  // as a stream sends it: "id: EPOCH-N\ndata: JSON\n\n"
};

class EventLog {
  public:
    explicit EventLog(std::size_t kept = 8192);

    // This log's name among the logs of earlier stations: a random number.
    const std::string& epoch() const { return mEpoch; }
    // Keeps the event data(n) gives for its number n and wakes every waiting
    // page (an event may carry its own number); n.
    uint64_t publish(const std::function<std::string(uint64_t n)>& data);
    // The same in two halves: the next number, then its data. Every number
    // reserved must be filled, and soon: readers wait for it.
    uint64_t reserve() { return mReserved.fetch_add(1, std::memory_order_relaxed) + 1; }
    void fill(uint64_t n, std::string data);
    // The last event readers see: every one up to it is in.
    uint64_t last() const { return mLast.load(std::memory_order_acquire); }
    // The last number given out, filled or not.
    uint64_t reserved() const { return mReserved.load(std::memory_order_relaxed); }
    // Where a page that last saw Last-Event-ID "EPOCH-N" goes on: after N when
    // it is this log's, else from now.
    uint64_t resumeFrom(const std::string& lastEventId) const;

    struct Batch {
        bool closed = false;  // the log is closing: the page is done
        bool reset = false;   // events after from were no longer kept: read the tiles afresh
        std::vector<Event> events;
    };
    // The events after from, waiting up to most for one; from moves past them.
    Batch wait(uint64_t& from, std::chrono::milliseconds most);

    struct Frames {
        bool closed = false;
        bool reset = false;
        std::vector<std::shared_ptr<const Event>> events;
    };
    // The events after from as they are kept, at once and without copying
    // them; from moves past them. What a stream reads on each wake.
    Frames read(uint64_t& from) const;

    // Ends every wait, now and later.
    void close();
    // Called on each publish and on close, from the thread that did it: it
    // must not block or publish.
    void onChange(std::function<void()> changed);

  private:
    const std::size_t mKept;
    const std::string mEpoch;
    // Fills one at a time: the last event moved on in order, onChange kept.
    std::mutex mPublishing;
    std::function<void()> mOnChange;
    // Slot n % kept holds event n; read and written with the atomic pointer
    // functions, read under no lock of the log's.
    std::vector<std::shared_ptr<const Event>> mRing;
    std::condition_variable mRoom;  // with mPublishing: the last event moved on
    std::atomic<uint64_t> mReserved{0};
    std::atomic<uint64_t> mStored{0};  // the newest event in a slot
    std::atomic<uint64_t> mLast{0};    // set once its slot and every one before hold theirs
    std::atomic<bool> mClosing{false};
    // For wait() alone.
    mutable std::mutex mWaiting;
    mutable std::condition_variable mChanged;
};

}  // namespace station
