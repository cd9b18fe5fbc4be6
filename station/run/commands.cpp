// Commands on one phone.
#include "station/run/commands.h"

namespace station {

Outcome runRequest(Link& link, const Command& cmd, const Bytes& request) {
    Bytes rsp;
    std::string error;
    if (!link.request(request, expectedOf(cmd), rsp, error)) return Outcome{Cause::Link, error};
    const auto fields = decode(cmd, rsp, error);
    if (!fields) {
        // A diag error reply is the phone saying no; anything else is not an answer.
        return Outcome{errorReplyName(rsp).empty() ? Cause::Protocol : Cause::Refused, error};
    }
    return Outcome{Cause::None, "", *fields};
}

Outcome runCommand(Link& link, const Command& cmd, const std::map<std::string, std::string>& args) {
    std::string error;
    const auto req = buildRequest(cmd, args, error);
    if (!req) return Outcome{Cause::Usage, error};
    return runRequest(link, cmd, *req);
}

Outcome runRaw(Link& link, const Bytes& packet) {
    Bytes rsp;
    std::string error;
    if (!link.request(packet, Expected{}, rsp, error)) return Outcome{Cause::Link, error};
    Outcome out;
    out.fields.push_back(Value::ofText("response", hex(rsp)));
    const std::string named = errorReplyName(rsp);
    if (named.empty()) return out;
    // The phone said no, as it does to a catalogued command: a failure, with the answer shown.
    out.fields.push_back(Value::ofText("error", named));
    return Outcome{Cause::Refused, "the phone answered " + named, out.fields};
}

}  // namespace station
