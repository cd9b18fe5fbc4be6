#include "station/store/run_json.h"

#include <limits>

#include "station/store/hex.h"

namespace station {

using nlohmann::json;

json runJson(const RunRecord& r) {
    return {{"id", r.id},
            {"station", r.station},
            {"phone", r.phone},
            {"serial", r.serial},
            {"folder", r.folder},
            {"sequence", r.sequence},
            {"plan_hash", r.planHash},
            {"sequence_hash", r.planHash},  // its older name, for readers written against it
            {"started_ms", r.startedMs},
            {"ended_ms", r.endedMs ? json(*r.endedMs) : json()},
            {"outcome", toText(r.outcome)},
            {"operator", r.operatorId},
            {"fixture", r.fixture},
            {"refusal", r.refusal}};
}

json stepJournal(const StepReport& s) {
    json limits = json::array();
    for (const Limit& l : s.limits) {
        // Typed, as the reports write it, its texts as hex.
        json one = limitJson(l);
        one["rule"] = toHex(l.rule());
        one["field"] = toHex(l.field);
        if (l.kind == LimitKind::Compare && l.text) one["value"] = toHex(l.value);
        limits.push_back(std::move(one));
    }
    json j = {{"line", s.line},
              {"text", toHex(s.text)},
              {"status", toText(s.status)},
              {"fields", toHex(encodeFields(s.fields))},
              {"message", toHex(s.message)},
              {"seconds", s.seconds},
              {"section", toText(s.section)},
              {"limits", limits},
              {"tries", s.tries}};
    if (s.answer) {
        j["answer"] = {{"by", toHex(s.answer->by)}, {"at", s.answer->atMs}};
        if (s.answer->channel) j["answer"]["channel"] = toText(*s.answer->channel);
    }
    if (!s.repeats.empty()) {
        json repeats = json::array();
        for (const std::string& r : s.repeats) repeats.push_back(toHex(r));
        j["repeats"] = repeats;
    }
    return j;
}

std::string encodeLimits(const std::vector<Limit>& limits) {
    std::vector<Value> asValues;
    asValues.reserve(limits.size());
    for (const Limit& l : limits) asValues.push_back(Value::ofText(l.field, l.rule()));
    return encodeFields(asValues);
}

std::vector<Limit> decodeLimits(const std::string& bytes) {
    std::vector<Limit> out;
    for (const Value& v : decodeFields(bytes)) {
        if (std::optional<Limit> l = limitOfRule(v.name, v.text)) out.push_back(std::move(*l));
    }
    return out;
}

namespace {

// Checked reads of one object: each names the key that is missing or wrong.
class Reader {
  public:
    // Keeps references only: the object and the why text must outlive the Reader.
    Reader(const json& j, std::string& why) : mJ(j), mWhy(why) {}
    // A null result is an error only for a required key, and only then is why filled. That is why
    // the callers answer a null with !required. The pointer leads into the object read, not to a
    // copy.
    const json* find(const char* key, bool required) {
        const auto it = mJ.find(key);
        if (it == mJ.end()) {
            if (required) mWhy = std::string("no \"") + key + "\"";
            return nullptr;
        }
        return &*it;
    }
    bool integer(const char* key, int64_t lo, int64_t hi, int64_t& into, bool required = true) {
        const json* v = find(key, required);
        if (v == nullptr) return !required;
        if (!v->is_number_integer()) return bad(key, "is not a whole number");
        // The parser keeps numbers from 0 up as unsigned, so 9223372036854775808 is compared with
        // hi before get<int64_t>() could turn it negative. That branch leaves lo untested, which
        // holds as long as lo is not above 0, as with the limits passed here. A 3.0 has already
        // been refused, being a float to the parser.
        if (v->is_number_unsigned() ? v->get<uint64_t>() > static_cast<uint64_t>(hi)
                                    : v->get<int64_t>() < lo || v->get<int64_t>() > hi) {
            return bad(key, "is out of range");
        }
        into = v->get<int64_t>();
        return true;
    }
    bool integer(const char* key, int& into, bool required = true) {
        // Starts from the value already there, so an absent optional key writes the default back
        // unchanged. With int's own limits as the range the cast below cannot cut anything off:
        // 3000000000 is refused where int has 32 bits.
        int64_t v = into;
        if (!integer(key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v,
                     required)) {
            return false;
        }
        into = static_cast<int>(v);
        return true;
    }
    bool number(const char* key, double& into) {
        const json* v = find(key, true);
        if (v == nullptr) return false;
        if (!v->is_number()) return bad(key, "is not a number");
        into = v->get<double>();
        return true;
    }
    bool text(const char* key, std::string& into, bool required = true) {
        const json* v = find(key, required);
        if (v == nullptr) return !required;
        if (!v->is_string()) return bad(key, "is not a text");
        into = v->get<std::string>();
        return true;
    }
    bool bytes(const char* key, std::string& into, bool required = true) {
        std::string hex;
        if (!text(key, hex, required)) return false;
        // text() also succeeds for an absent optional key and leaves hex empty. Without this check
        // that empty text would be decoded and could replace the default in into. state() has the
        // same check for the same reason.
        if (!mJ.contains(key)) return true;
        std::optional<std::string> b = fromHex(hex);
        if (!b) return bad(key, "is not hex");
        into = std::move(*b);
        return true;
    }
    template <typename E>
    bool state(const char* key, E& into, bool required = true) {
        std::string t;
        if (!text(key, t, required)) return false;
        if (!mJ.contains(key)) return true;
        const std::optional<E> known = fromText<E>(t);
        if (!known) return bad(key, "is a state this station does not know");
        into = *known;
        return true;
    }
    bool bad(const char* key, const char* what) {
        mWhy = std::string("\"") + key + "\" " + what;
        return false;
    }

  private:
    const json& mJ;
    std::string& mWhy;
};

bool limitsFrom(const json& j, std::vector<Limit>& into, std::string& why) {
    const auto it = j.find("limits");
    if (it == j.end()) return true;
    if (!it->is_array()) return (why = "\"limits\" is not a list", false);
    for (const json& l : *it) {
        // An older station's: [field, rule], both hex.
        if (l.is_array() && l.size() == 2 && l[0].is_string() && l[1].is_string()) {
            std::optional<std::string> field = fromHex(l[0].get<std::string>());
            std::optional<std::string> rule = fromHex(l[1].get<std::string>());
            if (!field || !rule) return (why = "a limit is not hex", false);
            std::optional<Limit> limit = limitOfRule(*field, *rule);
            if (!limit) return (why = "a limit's rule is not one", false);
            into.push_back(std::move(*limit));
            continue;
        }
        if (!l.is_object()) return (why = "a limit is not an object", false);
        json plain = l;
        std::optional<std::string> field = l.contains("field") && l["field"].is_string()
                                               ? fromHex(l["field"].get<std::string>())
                                               : std::nullopt;
        if (!field) return (why = "a limit's field is not hex", false);
        plain["field"] = *field;
        if (l.contains("rule") && l["rule"].is_string()) {
            std::optional<std::string> rule = fromHex(l["rule"].get<std::string>());
            if (!rule) return (why = "a limit's rule is not hex", false);
            plain["rule"] = *rule;
        }
        std::optional<std::string> value;
        if (l.contains("value") && l["value"].is_string()) {
            value = fromHex(l["value"].get<std::string>());
            if (!value) return (why = "a limit's value is not hex", false);
            plain["value"] = *value;
        }
        std::optional<Limit> limit = limitFromJson(plain);
        if (!limit) return (why = "a limit is not one this station reads", false);
        into.push_back(std::move(*limit));
    }
    return true;
}

bool repeatsFrom(const json& j, std::vector<std::string>& into, std::string& why) {
    const auto it = j.find("repeats");
    if (it == j.end()) return true;
    if (!it->is_array()) return (why = "\"repeats\" is not a list", false);
    for (const json& r : *it) {
        std::optional<std::string> text =
            r.is_string() ? fromHex(r.get<std::string>()) : std::nullopt;
        if (!text) return (why = "a repeat is not hex", false);
        into.push_back(std::move(*text));
    }
    return true;
}

bool answerFrom(const json& j, std::optional<Answer>& into, std::string& why) {
    const auto it = j.find("answer");
    if (it == j.end()) return true;
    if (!it->is_object()) return (why = "\"answer\" is not an object", false);
    Reader r(*it, why);
    Answer a;
    if (!r.bytes("by", a.by) || !r.integer("at", std::numeric_limits<int64_t>::min(),
                                           std::numeric_limits<int64_t>::max(), a.atMs)) {
        return false;
    }
    // Lines written before the channel was kept have none.
    if (it->contains("channel")) {
        Channel c = Channel::Panel;
        if (!r.state("channel", c)) return false;
        a.channel = c;
    }
    into = std::move(a);
    return true;
}

}  // namespace

bool stepFromJournal(const json& j, StepReport& s, std::string& why) {
    if (!j.is_object()) return (why = "not an object", false);
    Reader r(j, why);
    std::string fields;
    // The chain stops at the first false, so why speaks of the first bad key. The keys read with
    // false, and the three lists and objects after them, may be missing.
    if (!r.integer("line", s.line) || !r.bytes("text", s.text) || !r.state("status", s.status) ||
        !r.bytes("fields", fields) || !r.bytes("message", s.message) ||
        !r.number("seconds", s.seconds) || !r.state("section", s.section, false) ||
        !r.integer("tries", s.tries, false) || !limitsFrom(j, s.limits, why) ||
        !answerFrom(j, s.answer, why) || !repeatsFrom(j, s.repeats, why)) {
        return false;
    }
    s.fields = decodeFields(fields);
    return true;
}

// The journal's records: one JSON object a line, "k" its kind.
std::string journalLine(const Record& rec) {
    json j;
    switch (rec.kind) {
        case Record::Kind::Run: {
            const RunRecord& r = rec.run;
            j = {{"k", "run"},
                 {"id", r.id},
                 {"station", toHex(r.station)},
                 {"phone", toHex(r.phone)},
                 {"serial", toHex(r.serial)},
                 {"folder", toHex(r.folder)},
                 {"sequence", toHex(r.sequence)},
                 {"hash", r.planHash},
                 {"started", r.startedMs},
                 {"outcome", toText(r.outcome)}};
            if (r.endedMs) j["ended"] = *r.endedMs;
            if (!r.operatorId.empty()) j["operator"] = toHex(r.operatorId);
            if (!r.refusal.empty()) j["refusal"] = toHex(r.refusal);
            if (!r.fixture.empty()) j["fixture"] = toHex(r.fixture);
            break;
        }
        case Record::Kind::Step:
            j = stepJournal(rec.step.step);
            j["k"] = "step";
            j["run"] = rec.runId;
            j["seq"] = rec.step.seq;
            break;
        case Record::Kind::End:
            j = {{"k", "end"},
                 {"run", rec.runId},
                 {"ended", rec.endedMs},
                 {"outcome", toText(rec.outcome)}};
            break;
    }
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Record> parseJournalLine(const std::string& line, std::string& why) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return (why = "not JSON", std::nullopt);
    if (!j.is_object()) return (why = "not an object", std::nullopt);
    Reader r(j, why);
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    std::string k;
    if (!r.text("k", k)) return std::nullopt;
    Record rec;
    if (k == "run") {
        rec.kind = Record::Kind::Run;
        RunRecord& run = rec.run;
        int64_t ended = 0;
        if (!r.text("id", run.id) || !r.bytes("station", run.station) ||
            !r.bytes("phone", run.phone) || !r.bytes("serial", run.serial) ||
            !r.bytes("folder", run.folder) || !r.bytes("sequence", run.sequence) ||
            !r.text("hash", run.planHash) || !r.integer("started", kMin, kMax, run.startedMs) ||
            !r.integer("ended", kMin, kMax, ended, false) || !r.state("outcome", run.outcome) ||
            !r.bytes("operator", run.operatorId, false) ||
            !r.bytes("refusal", run.refusal, false) || !r.bytes("fixture", run.fixture, false)) {
            return std::nullopt;
        }
        if (j.contains("ended")) run.endedMs = ended;
        rec.runId = run.id;
        return rec;
    }
    if (k == "step") {
        rec.kind = Record::Kind::Step;
        if (!r.text("run", rec.runId) || !r.integer("seq", rec.step.seq)) return std::nullopt;
        if (!stepFromJournal(j, rec.step.step, why)) return std::nullopt;
        return rec;
    }
    if (k == "end") {
        rec.kind = Record::Kind::End;
        if (!r.text("run", rec.runId) || !r.integer("ended", kMin, kMax, rec.endedMs) ||
            !r.state("outcome", rec.outcome)) {
            return std::nullopt;
        }
        return rec;
    }
    why = "a kind of record (\"" + printable(k) + "\") this station does not write";
    return std::nullopt;
}

}  // namespace station
