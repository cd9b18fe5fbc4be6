#pragma once
// Commands on one phone over its link: a catalogued command, or raw bytes.

#include <map>
#include <string>

#include "link/client.h"
#include "station/core/catalog.h"
#include "station/core/model.h"

namespace station {

using diaglink::Address;
using diaglink::belongs;
using diaglink::Expected;
using diaglink::gInterrupted;
using diaglink::Link;
using diaglink::parseAddress;

// What a command's answer must be: its code and size, and whether it may be sent twice.
inline Expected expectedOf(const Command& cmd) {
    return Expected{cmd.code, cmd.size, cmd.retry};
}

Outcome runCommand(Link& link, const Command& cmd, const std::map<std::string, std::string>& args);
// A request already built for cmd.
Outcome runRequest(Link& link, const Command& cmd, const Bytes& request);
Outcome runRaw(Link& link, const Bytes& packet);

}  // namespace station
