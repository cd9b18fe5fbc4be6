// Commands and file transfers on one phone.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "station/station.h"

namespace station {

bool collectArgs(const CommandSpec& cmd, const std::vector<std::string>& words,
                 std::map<std::string, std::string>& args, std::string& error) {
    std::vector<const ArgSpec*> positional;
    for (const ArgSpec& a : cmd.args) {
        if (a.type != Arg::Pad) positional.push_back(&a);
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.rfind("--", 0) == 0 && w.size() > 2) {
            if (i + 1 >= words.size()) {
                error = std::string(cmd.name) + ": missing value after " + w;
                return false;
            }
            args[w.substr(2)] = words[++i];
            continue;
        }
        while (next < positional.size() && args.count(positional[next]->name)) ++next;
        if (next >= positional.size()) {
            error = std::string(cmd.name) + ": too many arguments (at '" + w + "')";
            return false;
        }
        args[positional[next++]->name] = w;
    }
    return true;
}

namespace {

Outcome linkFailure(const std::string& why) {
    return Outcome{kLinkFailure, why, {}};
}

}  // namespace

Outcome runCommand(Link& link, const CommandSpec& cmd,
                   const std::map<std::string, std::string>& args) {
    std::string error;
    const auto req = buildRequest(cmd, args, error);
    if (!req) return Outcome{kUsage, error, {}};
    Bytes rsp;
    if (!link.request(*req, rsp, error)) return linkFailure(error);
    const auto fields = decode(cmd, rsp, error);
    if (!fields) return Outcome{errorReplyName(rsp).empty() ? kLinkFailure : kFailed, error, {}};
    return Outcome{kPassed, "", *fields};
}

Outcome runRaw(Link& link, const Bytes& packet) {
    Bytes rsp;
    std::string error;
    if (!link.request(packet, rsp, error)) return linkFailure(error);
    Outcome out;
    out.fields.push_back(Value::ofText("response", hex(rsp)));
    const std::string named = errorReplyName(rsp);
    if (!named.empty()) out.fields.push_back(Value::ofText("error", named));
    return out;
}

namespace {

constexpr std::size_t kChunk = 2000;
constexpr uint8_t kRead = 0;
constexpr uint8_t kWrite = 1;

Bytes pathPayload(uint8_t selector, const std::string& path) {
    Bytes p;
    p.reserve(path.size() + 2);
    p.push_back(selector);
    for (char c : path) p.push_back(static_cast<uint8_t>(c));
    p.push_back(0);
    return p;
}

bool roundTrip(Link& link, uint16_t code, const Bytes& payload, std::size_t size, Bytes& rsp,
               Outcome& fail) {
    Bytes req = header(code);
    req.insert(req.end(), payload.begin(), payload.end());
    std::string error;
    if (!link.request(req, rsp, error)) {
        fail = linkFailure(error);
        return false;
    }
    if (!errorReplyName(rsp).empty()) {
        fail = Outcome{kFailed, "the phone answered " + errorReplyName(rsp), {}};
        return false;
    }
    if (rsp.size() != size) {
        fail = linkFailure("unexpected response: " + hex(rsp));
        return false;
    }
    return true;
}

}  // namespace

Outcome pull(Link& link, const std::string& remote, const std::string& local,
             const Progress& progress) {
    Bytes rsp;
    Outcome fail;
    if (!roundTrip(link, 0xFF9D, pathPayload(kRead, remote), 40, rsp, fail)) return fail;
    if (rsp[4] != 0) return Outcome{kFailed, "the phone cannot open " + remote + " (status 3)", {}};

    // Written under a temporary name: a pull that fails part-way leaves nothing under the final
    // one.
    const std::string part = local + ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) return Outcome{kFailed, "cannot write " + part, {}};
    uint64_t total = 0;
    for (;;) {
        if (!roundTrip(link, 0xFF9E, {}, 2010, rsp, fail)) {
            std::remove(part.c_str());
            return fail;
        }
        if (rsp[4] != 0) {
            std::remove(part.c_str());
            return Outcome{kFailed, "reading " + remote + " failed on the phone (status 4)", {}};
        }
        const uint32_t n = le32(rsp.data() + 6);
        if (n > kChunk) {
            std::remove(part.c_str());
            return linkFailure("a chunk of " + std::to_string(n) + " bytes");
        }
        out.write(reinterpret_cast<const char*>(rsp.data() + 10), n);
        total += n;
        if (progress) progress(total, 0);
        if (rsp[5] == 0) break;  // sampled before the read: that chunk was the last
    }
    out.close();
    roundTrip(link, 0xFFA1, {}, 36, rsp, fail);
    if (!out || std::rename(part.c_str(), local.c_str()) != 0) {
        std::remove(part.c_str());
        return Outcome{kFailed, "cannot write " + local, {}};
    }
    struct stat st;
    if (stat(local.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != total) {
        return Outcome{kFailed, local + " does not hold the bytes received", {}};
    }
    return Outcome{kPassed, "", {Value::ofNumber("bytes", static_cast<int64_t>(total))}};
}

Outcome push(Link& link, const std::string& local, const std::string& remote,
             const Progress& progress) {
    std::ifstream in(local, std::ios::binary);
    if (!in) return Outcome{kFailed, "cannot read " + local, {}};
    const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    Bytes rsp;
    Outcome fail;
    if (!roundTrip(link, 0xFF9D, pathPayload(kWrite, remote), 40, rsp, fail)) return fail;
    if (rsp[4] != 0)
        return Outcome{kFailed, "the phone cannot create " + remote + " (status 3)", {}};
    uint64_t sent = 0;
    for (std::size_t at = 0; at < content.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, content.size() - at);
        Bytes payload;
        payload.reserve(n + 5);
        for (uint8_t b : {kWrite, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8),
                          uint8_t{0}, uint8_t{0}}) {
            payload.push_back(b);
        }
        payload.insert(payload.end(), content.begin() + static_cast<long>(at),
                       content.begin() + static_cast<long>(at + n));
        if (!roundTrip(link, 0xFF9F, payload, 36, rsp, fail)) return fail;
        if (rsp[4] != 0) {
            return Outcome{kFailed,
                           "writing " + remote + " failed at byte " + std::to_string(at) +
                               " (result " + std::to_string(static_cast<int8_t>(rsp[4])) + ")",
                           {}};
        }
        sent += n;
        if (progress) progress(sent, content.size());
    }
    if (!roundTrip(link, 0xFFA1, {}, 36, rsp, fail)) return fail;
    if (rsp[4] != 0) return Outcome{kFailed, "closing " + remote + " failed on the phone", {}};
    return Outcome{kPassed, "", {Value::ofNumber("bytes", static_cast<int64_t>(sent))}};
}

}  // namespace station
