#include "station/store/columns.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "station/store/run_json.h"

namespace station {

using nlohmann::json;

namespace {

// The length of the valid UTF-8 character at b[i] (not NUL, no overlong form,
// no surrogate), or 0.
std::size_t charAt(const std::string& b, std::size_t i) {
    const auto c = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
    const unsigned char lead = c(i);
    if (lead == 0) return 0;
    if (lead < 0x80) return 1;
    std::size_t n = 0;
    // The range of the second byte, which the lead may narrow: E0 needs A0 or more and F0 needs 90
    // or more (else an overlong form), ED stops at 9F (surrogates follow), F4 at 8F (U+10FFFF is
    // the last character).
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Comes before any later byte is read; a character cut off by the end of the text counts as
    // invalid.
    if (i + n > b.size()) return 0;
    if (c(i + 1) < lo || c(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (c(i + k) < 0x80 || c(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

bool isCleanText(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = charAt(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string cleanText(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = charAt(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves one byte, not the length the lead promised, so valid text after a broken
            // character survives: E2 82 41 becomes two U+FFFD and then "A".
            ++i;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

// Call it for each column before raw(), which encodes what has been kept up to then.
std::string RowTexts::put(const char* column, const std::string& bytes) {
    if (isCleanText(bytes)) return bytes;
    mExact.push_back(Value::ofText(column, bytes));
    return cleanText(bytes);
}

std::optional<std::string> RowTexts::raw() const {
    if (mExact.empty()) return std::nullopt;
    return encodeFields(mExact);
}

RawTexts::RawTexts(const std::string& raw) {
    for (Value& v : decodeFields(raw)) mExact[v.name] = std::move(v.text);
}

std::string RawTexts::get(const char* column, const std::string& shown) const {
    const auto it = mExact.find(column);
    return it == mExact.end() ? shown : it->second;
}

std::optional<int64_t> parseIsoTime(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, f = 0;
    char z = 0;
    // The widths in the format are maximums, so the length check is what refuses shorter numbers
    // and trailing text.
    if (text.size() != 24 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &f,
                    &z) != 8 ||
        z != 'Z') {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC whatever the machine's time zone: 1970-01-01T00:00:01.500Z
    // gives 1500.
    return static_cast<int64_t>(timegm(&tm)) * 1000 + f;
}

std::vector<MeasureRow> measureRows(const StepReport& step) {
    std::vector<MeasureRow> out;
    for (std::size_t i = 0; i < step.fields.size(); ++i) {
        MeasureRow m;
        m.position = static_cast<int>(i);
        m.value = step.fields[i];
        m.outcome = step.status;
        m.unit = m.value.unit;
        bool met = true, judged = false, marginal = false;
        std::string rules;
        for (const Limit& l : step.limits) {
            if (l.field != m.value.name) continue;
            judged = true;
            met = met && holds(m.value, l);
            marginal = marginal || isMarginal(m.value, l);
            if (m.unit.empty()) m.unit = l.unit;
            rules += (rules.empty() ? "" : ", ") + l.rule();
            if (const auto low = l.lowBound()) m.low = m.low ? std::max(*m.low, *low) : *low;
            if (const auto high = l.highBound()) m.high = m.high ? std::min(*m.high, *high) : *high;
        }
        if (judged) {
            m.rule = rules;
            if (step.status == StepStatus::Pass || step.status == StepStatus::Fail)
                m.outcome = met ? StepStatus::Pass : StepStatus::Fail;
            m.marginal = met && marginal && m.outcome == StepStatus::Pass;
        }
        out.push_back(std::move(m));
    }
    return out;
}

std::string MeasureRow::outcomeText() const {
    return marginal ? "marginal" : toText(outcome);
}

std::string limitsJson(const std::vector<Limit>& limits) {
    json j = json::array();
    for (const Limit& l : limits) {
        json one = limitJson(l);
        // A text column holds clean text: the exact bytes go to raw.
        for (const char* key : {"field", "rule", "value"}) {
            if (one.contains(key) && one[key].is_string())
                one[key] = cleanText(one[key].get<std::string>());
        }
        j.push_back(std::move(one));
    }
    return j.dump();
}

std::string repeatsJson(const std::vector<std::string>& repeats) {
    json j = json::array();
    for (const std::string& r : repeats) j.push_back(cleanText(r));
    return j.dump();
}

std::vector<Limit> storedLimits(const std::string& column, const RawTexts& raw) {
    std::vector<Limit> out;
    const json j = json::parse(column, nullptr, false);
    if (j.is_array()) {
        for (const json& l : j) {
            if (std::optional<Limit> limit = limitFromJson(l)) out.push_back(std::move(*limit));
        }
    }
    if (!raw.has("limits")) return out;
    // Texts that were not clean: their exact bytes, each limit's field and
    // rule, with what the column says of its type.
    std::vector<Limit> exact;
    const std::vector<Value> kept = decodeFields(raw.get("limits", ""));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::optional<bool> text =
            kept.size() == out.size() ? std::optional<bool>(out[i].text) : std::nullopt;
        if (std::optional<Limit> limit = limitOfRule(kept[i].name, kept[i].text, text))
            exact.push_back(std::move(*limit));
    }
    return exact;
}

std::vector<std::string> repeatsFromJson(const std::string& text) {
    std::vector<std::string> out;
    const json j = json::parse(text, nullptr, false);
    if (!j.is_array()) return out;
    for (const json& r : j)
        if (r.is_string()) out.push_back(r.get<std::string>());
    return out;
}

std::string encodeRepeats(const std::vector<std::string>& repeats) {
    std::vector<Value> values;
    // The name stays empty: order alone tells repeats apart, and decodeRepeats takes just the
    // text.
    for (const std::string& r : repeats) values.push_back(Value::ofText("", r));
    return encodeFields(values);
}

std::vector<std::string> decodeRepeats(const std::string& bytes) {
    std::vector<std::string> out;
    for (Value& v : decodeFields(bytes)) out.push_back(std::move(v.text));
    return out;
}

std::string likePrefix(const std::string& prefix) {
    std::string p = prefix;
    // A character cut short at the end: its whole form in a column is clean,
    // its cut form would not match it.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < p.size();) {
        const std::size_t n = charAt(p, i);
        if (n == 0) {
            // Not a cut character: a bad byte, shown as U+FFFD, matched as that.
            std::size_t k = i + 1;
            while (k < p.size() && (static_cast<unsigned char>(p[k]) & 0xC0) == 0x80) ++k;
            // "ab" followed by E2 82 ends in a cut character, so the pattern is "ab%"; a bad byte
            // with other text after it stays and becomes U+FFFD. Dropping the tail can only widen
            // the match.
            const bool cutAtEnd = k == p.size() && static_cast<unsigned char>(p[i]) >= 0xC2;
            if (cutAtEnd) break;
            ++i;
            keep = i;
            continue;
        }
        i += n;
        keep = i;
    }
    p.resize(keep);
    std::string out;
    for (char c : cleanText(p)) {
        // Escaped so that they match themselves: "5%_a" becomes "5\%\_a%", where just the last %
        // is a wildcard.
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out + "%";
}

}  // namespace station
