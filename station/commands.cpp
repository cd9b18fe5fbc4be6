// Commands on one phone.
#include "station/station.h"

namespace station {

// Named and positional words may be mixed: a positional word takes the next argument not yet in
// args. With arguments a, b, c the words "5 --b 7 9" give a=5, b=7, c=9. On false, args keeps what
// was read before the error.
bool collectArgs(const Command& cmd, const std::vector<std::string>& words,
                 std::map<std::string, std::string>& args, std::string& error) {
    std::vector<const Argument*> positional;
    for (const Argument& a : cmd.args) {
        if (a.type != ArgType::Pad) positional.push_back(&a);
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A lone "--" and a negative number such as -5 don't match and count as positional words.
        if (w.rfind("--", 0) == 0 && w.size() > 2) {
            if (i + 1 >= words.size()) {
                error = std::string(cmd.name) + ": missing value after " + printable(w);
                return false;
            }
            // The name is not looked up here; buildRequest refuses one the command lacks.
            const std::string name = w.substr(2);
            if (args.count(name)) {
                error = std::string(cmd.name) + ": " + printable(w) + " given twice";
                return false;
            }
            // The following word is taken as the value whatever it looks like, even if it starts
            // with "--".
            args[name] = words[++i];
            continue;
        }
        while (next < positional.size() && args.count(positional[next]->name)) ++next;
        if (next >= positional.size()) {
            error = std::string(cmd.name) + ": too many arguments (at '" + printable(w) + "')";
            return false;
        }
        args[positional[next++]->name] = w;
    }
    return true;
}

Outcome runRequest(Link& link, const Command& cmd, const Bytes& request) {
    Bytes rsp;
    std::string error;
    if (!link.request(request, expectedOf(cmd), rsp, error)) {
        return Outcome{kLinkFailure, error, {}};
    }
    const auto fields = decode(cmd, rsp, error);
    // A diag error reply means the phone did answer, so the command failed; any other undecodable
    // response counts as a link failure.
    if (!fields) return Outcome{errorReplyName(rsp).empty() ? kLinkFailure : kFailed, error, {}};
    return Outcome{kPassed, "", *fields};
}

Outcome runCommand(Link& link, const Command& cmd, const std::map<std::string, std::string>& args) {
    std::string error;
    const auto req = buildRequest(cmd, args, error);
    // Bad arguments end here, before anything is sent.
    if (!req) return Outcome{kUsage, error, {}};
    return runRequest(link, cmd, *req);
}

Outcome runRaw(Link& link, const Bytes& packet) {
    Bytes rsp;
    std::string error;
    // No command is known for a raw packet, so the default Expected is passed.
    if (!link.request(packet, Expected{}, rsp, error)) return Outcome{kLinkFailure, error, {}};
    Outcome out;
    out.fields.push_back(Value::ofText("response", hex(rsp)));
    const std::string named = errorReplyName(rsp);
    // An error reply is only reported as a further field: the outcome stays kPassed, since a
    // response came back.
    if (!named.empty()) out.fields.push_back(Value::ofText("error", named));
    return out;
}

}  // namespace station
