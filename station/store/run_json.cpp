#include "station/store/run_json.h"

#include <stdexcept>

namespace station {

nlohmann::json runJson(const RunRecord& r) {
    return {{"id", r.id},
            {"station", r.station},
            {"phone", r.phone},
            {"serial", r.serial},
            {"folder", r.folder},
            {"sequence", r.sequence},
            {"sequence_hash", r.sequenceHash},
            {"started_ms", r.startedMs},
            {"ended_ms", r.endedMs ? nlohmann::json(*r.endedMs) : nlohmann::json()},
            {"outcome", toText(r.outcome)}};
}

std::string encodeLimits(const std::vector<Limit>& limits) {
    std::vector<Value> asValues;
    for (const Limit& l : limits) asValues.push_back(Value::ofText(l.field, l.rule));
    return encodeFields(asValues);
}

std::vector<Limit> decodeLimits(const std::string& bytes) {
    std::vector<Limit> out;
    for (const Value& v : decodeFields(bytes)) out.push_back({v.name, v.text});
    return out;
}

namespace {

std::string toHex(const std::string& b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Only what toHex writes: anything else is not ours.
std::string fromHex(const std::string& h) {
    auto v = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument("not hex");
    };
    if (h.size() % 2 != 0) throw std::invalid_argument("odd hex");
    std::string out;
    for (std::size_t i = 0; i < h.size(); i += 2)
        out += static_cast<char>(v(h[i]) << 4 | v(h[i + 1]));
    return out;
}

}  // namespace

void addStepKeys(nlohmann::json& line, const StepReport& s) {
    line["section"] = toText(s.section);
    line["limits"] = toHex(encodeLimits(s.limits));
    line["tries"] = s.tries;
    if (s.answer) {
        line["answer_by"] = toHex(s.answer->by);
        line["answer_ms"] = s.answer->atMs;
    }
}

bool readStepKeys(const nlohmann::json& line, StepReport& s) {
    if (line.contains("section")) {
        const auto section = fromText<Section>(line.at("section").get<std::string>());
        if (!section) return false;
        s.section = *section;
    }
    if (line.contains("limits"))
        s.limits = decodeLimits(fromHex(line.at("limits").get<std::string>()));
    if (line.contains("tries")) s.tries = line.at("tries").get<int>();
    if (line.contains("answer_by")) {
        s.answer = Answer{fromHex(line.at("answer_by").get<std::string>()),
                          line.at("answer_ms").get<int64_t>()};
    }
    return true;
}

}  // namespace station
