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

// Chunk requests a transfer keeps in flight. Over loopback and a pty 8 are
// as fast as the phone's own work allows; with 1 ms of latency each way a
// push chunk's 35-45 us of work needs about 60 in flight to keep the phone
// busy, and 96 leave room for the station's and the link's hiccups.
constexpr int kDefaultWindow = 96;
constexpr int kMaxWindow = 128;
// A pull's window is held lower: its answers carry the data, and the phone's
// service drops a client that leaves 256 KiB of answers waiting. 48 read
// answers are 94 KiB on the wire, 189 KiB with every byte escaped. A read
// chunk's 70 us of work needs about 30 in flight at 1 ms each way. A push's
// answers are a few bytes each.
constexpr int kMaxReadWindow = 48;

struct TransferOptions {
    uint64_t maxBytes = kDefaultMaxBytes;
    bool verify = false;          // push: pull the file back and compare it byte for byte
    int window = kDefaultWindow;  // chunk requests in flight, 1..kMaxWindow (1: one at a time);
                                  // a pull keeps kMaxReadWindow at most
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
