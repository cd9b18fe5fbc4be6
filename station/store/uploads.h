#pragma once
// The queue of run reports waiting for the line's upload command: a file
// beside the results journal, written and trimmed as the journal is (whole
// lines appended under its lock, what is done cut away), one JSON object a line:
//   {"queued": RUN, "at_ms": MS, "report": {...the run's JSON report...}}
//   {"delivering": RUN, "at_ms": MS, "try": N}   written before try N starts
//   {"delivered": RUN, "at_ms": MS, "tries": N}  its receipt, once the command took it
// A run is waiting while it has a "queued" line and no "delivered" one; one
// with a "delivering" line and no receipt may have been delivered (a station
// killed mid-upload), and its next try is told so by its number. The
// lines at the front whose runs were delivered are cut away; a line that is
// not one of these goes to the .bad file beside it.

#include <cstdint>
#include <string>
#include <vector>

#include "station/store/journal.h"

namespace station {

// The queue for a journal: <journal without .jsonl>.uploads.jsonl.
std::string uploadQueueFor(const std::string& journalPath);

class UploadQueue {
  public:
    explicit UploadQueue(std::string path) : mJournal(std::move(path)) {}
    const std::string& path() const { return mJournal.path(); }

    // reportJson is the run's report as one JSON object; false with error.
    bool queue(const std::string& runId, const std::string& reportJson, int64_t atMs,
               std::string& error) const;
    // Try tryNo of the run's upload starts now: written before the command runs.
    bool delivering(const std::string& runId, int tryNo, int64_t atMs, std::string& error) const;
    // The command took the run's report: it is never delivered again.
    bool delivered(const std::string& runId, int tries, int64_t atMs, std::string& error) const;

    struct Waiting {
        std::string runId;
        std::string report;  // as queued
        int64_t queuedMs = 0;
        int tries = 0;  // tries started already, by any station: each maybe delivered
    };
    // The runs waiting, first queued first; cuts away the delivered front.
    bool waiting(std::vector<Waiting>& out, std::string& error) const;

    // Held while one process delivers: a run's report goes out, and is marked
    // delivered, before any other process may read the queue to deliver it.
    class DeliveryLock {
      public:
        // Tries once; held() says whether it got it.
        explicit DeliveryLock(const UploadQueue& queue);
        ~DeliveryLock();
        DeliveryLock(const DeliveryLock&) = delete;
        DeliveryLock& operator=(const DeliveryLock&) = delete;
        bool held() const { return mFd >= 0; }

      private:
        int mFd = -1;
    };

  private:
    Journal mJournal;
};

}  // namespace station
