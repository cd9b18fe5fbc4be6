#pragma once
// Files to and from a phone with the file commands.

#include <cstdint>
#include <functional>
#include <string>

#include "station/run/commands.h"

namespace station {

using Progress = std::function<void(uint64_t done, uint64_t total)>;

// The most a pull takes from a phone unless told otherwise.
constexpr uint64_t kDefaultMaxBytes = uint64_t{1} << 30;

// Chunk requests a transfer keeps in flight. Past 4 a transfer over loopback
// or a pty is as fast as the phone's own work allows, and with 1 ms of
// latency each way 8 reach it too; 8 answers (32 KiB at most, every byte
// escaped) are far under the 256 KiB of answers the phone's service holds
// for a client before it drops it.
constexpr int kDefaultWindow = 8;
constexpr int kMaxWindow = 32;

struct TransferOptions {
    uint64_t maxBytes = kDefaultMaxBytes;
    bool verify = false;          // push: pull the file back and compare it byte for byte
    int window = kDefaultWindow;  // chunk requests in flight, 1..kMaxWindow (1: one at a time)
    Progress progress;
};

// A transfer keeps up to options.window chunk requests in flight, their
// answers taken in order, one for one. A transfer that meets a link failure
// (a missing, extra, late or foreign answer too) starts again from its open,
// up to the link's retries; the phone's file is closed on every way out.
// Outcome::repeats says why each attempt after the first was made. A pull writes
// LOCAL only when every byte arrived and the phone closed the file. A push
// that fails after its open (interrupted, stopped, refused, cut off) deletes
// REMOTE on the phone, and its message says whether that worked.
Outcome pull(Link& link, const std::string& remote, const std::string& local,
             const TransferOptions& options);
Outcome push(Link& link, const std::string& local, const std::string& remote,
             const TransferOptions& options);

}  // namespace station
