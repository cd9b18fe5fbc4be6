#pragma once
// The panel's event log: each change of a tile as one numbered event, the
// last ones kept for the pages that come back, and the pages that wait for
// the next. Numbers are this log's own: after a restart (a new epoch) a page
// reads the tiles afresh.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace station {

struct Event {
    uint64_t n;
    std::string data;  // JSON
};

class EventLog {
  public:
    explicit EventLog(std::size_t kept = 8192);

    // This log's name among the logs of earlier stations: a random number.
    const std::string& epoch() const { return mEpoch; }
    // Keeps the event data(n) gives for its number n and wakes every waiting
    // page (an event may carry its own number); n.
    uint64_t publish(const std::function<std::string(uint64_t n)>& data);
    uint64_t last() const;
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
    // Ends every wait, now and later.
    void close();
    // Called on each publish and on close, from the thread that did it and
    // under the log's lock: it must not block or use the log.
    void onChange(std::function<void()> changed);

  private:
    const std::size_t mKept;
    const std::string mEpoch;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<Event> mEvents;
    uint64_t mLast = 0;
    bool mClosing = false;
    std::function<void()> mOnChange;
};

}  // namespace station
