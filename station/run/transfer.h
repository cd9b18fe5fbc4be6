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

struct TransferOptions {
    uint64_t maxBytes = kDefaultMaxBytes;
    bool verify = false;  // push: pull the file back and compare it byte for byte
    Progress progress;
};

// A transfer that meets a link failure starts again from its open, up to the
// link's retries; the phone's file is closed on every way out. A pull writes
// LOCAL only when every byte arrived and the phone closed the file. A push
// that fails after its open (interrupted, stopped, refused, cut off) deletes
// REMOTE on the phone, and its message says whether that worked.
Outcome pull(Link& link, const std::string& remote, const std::string& local,
             const TransferOptions& options);
Outcome push(Link& link, const std::string& local, const std::string& remote,
             const TransferOptions& options);

}  // namespace station
