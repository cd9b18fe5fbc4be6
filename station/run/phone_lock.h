#pragma once
// One station process per phone: a process claims a phone's address by a
// lock file (flock) in the lock folder, and holds it while it uses the phone.
// Another process that asks is told who has it, and sends the phone nothing.
//
// The lock folder: /run/kolvane when this user may write there (the
// service's RuntimeDirectory, so the service and a hand run as kolvane share
// it), else $XDG_RUNTIME_DIR/kolvane, else /tmp/kolvane-UID. A serial port
// is locked by its device number (every name of one port is one lock), a
// TCP phone by each address its host resolves to, with its port (localhost,
// 127.1 and 127.0.0.1 are one phone; a host that does not resolve, as
// written).

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "link/client.h"

namespace station {

using diaglink::Address;

// The folder the locks are in (made when missing), or Io naming it.
base::Status phoneLockFolder(std::string& folder);

// A claim on a phone: the lock is held while any claim on it in this process
// lives (a panel's probe and its run share one).
class PhoneClaim;
// claim holds the phone for role ("run", "serve", ...); Link naming the
// holder ("phone A is in use by PID N (serve)") when another process has it.
base::Status claimPhone(const Address& address, const std::string& role,
                        std::shared_ptr<PhoneClaim>& claim);
// Every phone claimed, or none: the first busy one's error (each busy one named).
base::Status claimPhones(const std::vector<Address>& addresses, const std::string& role,
                         std::vector<std::shared_ptr<PhoneClaim>>& claims);

}  // namespace station
