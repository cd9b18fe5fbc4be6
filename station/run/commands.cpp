// Commands on one phone.
#include "station/run/commands.h"

namespace station {

namespace {

// Why the link sent the last request again, a line each time.
Outcome withRepeats(Outcome o, const Link& link, const std::string& what) {
    for (const std::string& why : link.retried()) o.repeats.push_back(what + " retried: " + why);
    return o;
}

}  // namespace

Outcome runRequest(Link& link, const Command& cmd, const Bytes& request) {
    Bytes rsp;
    std::string error;
    if (!link.request(request, expectedOf(cmd), rsp, error)) {
        return withRepeats(Outcome{Cause::Link, error}, link, cmd.name);
    }
    const auto fields = decode(cmd, rsp, error);
    if (!fields) {
        // A diag error reply is the phone saying no; anything else is not an answer.
        return withRepeats(
            Outcome{errorReplyName(rsp).empty() ? Cause::Protocol : Cause::Refused, error}, link,
            cmd.name);
    }
    return withRepeats(Outcome{Cause::None, "", *fields}, link, cmd.name);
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
    if (!link.request(packet, Expected{}, rsp, error)) {
        return withRepeats(Outcome{Cause::Link, error}, link, "raw");
    }
    Outcome out = withRepeats(Outcome{}, link, "raw");
    out.fields.push_back(Value::ofText("response", hex(rsp)));
    const std::string named = errorReplyName(rsp);
    if (named.empty()) return out;
    // The phone said no, as it does to a catalogued command: a failure, with the answer shown.
    out.fields.push_back(Value::ofText("error", named));
    Outcome refused{Cause::Refused, "the phone answered " + named, out.fields};
    refused.repeats = std::move(out.repeats);
    return refused;
}

}  // namespace station
