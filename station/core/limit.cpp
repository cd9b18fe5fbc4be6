#include "station/core/limit.h"

#include <cstring>
#include <limits>
#include <set>
#include <sstream>

#include "station/core/json.h"

namespace station {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

bool wholeNumber(const std::string& text, int64_t& n) {
    return parseNumber(text, kMin, kMax, n);
}

bool number(const std::string& text, Decimal& n) {
    return parseDecimal(text, n).empty();
}

// A bound from JSON: a whole number, or a decimal.
bool jsonNumber(const nlohmann::json& j, Decimal& n) {
    if (j.is_number_float()) return decimalOfDouble(j.get<double>(), n);
    if (!j.is_number_integer()) return false;
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(kMax)) return false;
    n = Decimal(j.get<int64_t>());
    return true;
}

nlohmann::json boundJson(const Decimal& d) {
    return decimalJson(d);
}

// "1,2,3" as key codes; false for anything else.
bool memberList(const std::string& text, std::vector<int64_t>& members) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        int64_t n = 0;
        if (!wholeNumber(text.substr(from, comma == std::string::npos ? comma : comma - from), n))
            return false;
        members.push_back(n);
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

}  // namespace

std::string Limit::opText() const {
    switch (kind) {
        case LimitKind::Range:
            return "in";
        case LimitKind::Has:
            return "has";
        case LimitKind::Compare:
            break;
    }
    return toText(op);
}

std::string Limit::rule() const {
    switch (kind) {
        case LimitKind::Range:
            return low.text() + ".." + high.text() +
                   (marginal ? " marginal " + outerLow.text() + ".." + outerHigh.text() : "");
        case LimitKind::Has: {
            std::string list;
            for (int64_t m : members) list += (list.empty() ? "" : ",") + std::to_string(m);
            return "has " + list;
        }
        case LimitKind::Compare:
            break;
    }
    // Raw: it is kept as bytes, and every report escapes it once as it shows it.
    return toText(op) + value;
}

std::string Limit::show() const {
    switch (kind) {
        case LimitKind::Range:
            if (!unit.empty() && marginal) {
                return field + " in " + low.text() + ".." + high.text() + " " + unit +
                       " marginal " + outerLow.text() + ".." + outerHigh.text();
            }
            return field + " in " + rule() + (unit.empty() ? "" : " " + unit);
        case LimitKind::Has:
            return field + " " + rule();
        case LimitKind::Compare:
            break;
    }
    return field + rule() + (unit.empty() ? "" : " " + unit);
}

std::optional<Decimal> Limit::lowBound() const {
    if (kind == LimitKind::Range) return low;
    if (kind != LimitKind::Compare || text) return std::nullopt;
    if (op == Op::Eq || op == Op::Ge) return number;
    if (op == Op::Gt && number.whole() && number.wholeValue() < kMax)
        return Decimal(number.wholeValue() + 1);
    return std::nullopt;
}

std::optional<Decimal> Limit::highBound() const {
    if (kind == LimitKind::Range) return high;
    if (kind != LimitKind::Compare || text) return std::nullopt;
    if (op == Op::Eq || op == Op::Le) return number;
    if (op == Op::Lt && number.whole() && number.wholeValue() > kMin)
        return Decimal(number.wholeValue() - 1);
    return std::nullopt;
}

bool isMarginal(const Value& v, const Limit& l) {
    return l.kind == LimitKind::Range && l.marginal && holds(v, l) &&
           !(l.low <= v.number && v.number <= l.high);
}

std::vector<std::string> marginalFields(const std::vector<Value>& fields,
                                        const std::vector<Limit>& limits) {
    std::vector<std::string> out;
    for (const Value& v : fields) {
        bool marginal = false, met = true;
        for (const Limit& l : limits) {
            if (l.field != v.name) continue;
            met = met && holds(v, l);
            marginal = marginal || isMarginal(v, l);
        }
        if (met && marginal) out.push_back(v.name);
    }
    return out;
}

bool sameUnit(const std::string& field, const std::string& named) {
    std::string compact;
    for (char c : field) {
        if (c != ' ') compact += c;
    }
    return compact == named;
}

bool holds(const Value& v, const Limit& l) {
    switch (l.kind) {
        case LimitKind::Range:
            if (l.marginal) return !v.isText && l.outerLow <= v.number && v.number <= l.outerHigh;
            return !v.isText && l.low <= v.number && v.number <= l.high;
        case LimitKind::Has: {
            std::set<int64_t> seen;
            std::istringstream codes(v.text);
            for (int64_t code = 0; codes >> code;) seen.insert(code);
            for (int64_t m : l.members) {
                if (!seen.count(m)) return false;
            }
            return true;
        }
        case LimitKind::Compare:
            break;
    }
    if (v.isText != l.text) return false;
    if (v.isText) {
        const bool equal = v.text == l.value;
        return l.op == Op::Ne ? !equal : equal;
    }
    const int c = compare(v.number, l.number);
    switch (l.op) {
        case Op::Eq:
            return c == 0;
        case Op::Ne:
            return c != 0;
        case Op::Ge:
            return c >= 0;
        case Op::Le:
            return c <= 0;
        case Op::Gt:
            return c > 0;
        case Op::Lt:
            return c < 0;
    }
    return false;
}

nlohmann::json limitJson(const Limit& l) {
    nlohmann::json j = {{"field", l.field}, {"op", l.opText()}, {"rule", l.rule()}};
    switch (l.kind) {
        case LimitKind::Range:
            break;
        case LimitKind::Has:
            j["members"] = l.members;
            break;
        case LimitKind::Compare:
            if (l.text) {
                j["value"] = l.value;
            } else {
                j["value"] = boundJson(l.number);
            }
            break;
    }
    if (const auto low = l.lowBound()) j["low"] = boundJson(*low);
    if (const auto high = l.highBound()) j["high"] = boundJson(*high);
    if (l.marginal) j["marginal"] = {boundJson(l.outerLow), boundJson(l.outerHigh)};
    if (!l.unit.empty()) j["unit"] = l.unit;
    return j;
}

std::optional<Limit> limitFromJson(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> const std::string* {
        const auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const auto whole = [&](const char* key, Decimal& n) {
        const auto it = j.find(key);
        return it != j.end() && jsonNumber(*it, n);
    };
    const std::string* field = text("field");
    const std::string* op = text("op");
    if (field == nullptr) return std::nullopt;
    if (op == nullptr) {
        const std::string* rule = text("rule");
        if (rule == nullptr) return std::nullopt;
        return limitOfRule(*field, *rule);
    }
    Limit l;
    l.field = *field;
    if (const std::string* unit = text("unit")) l.unit = *unit;
    if (*op == "in") {
        l.kind = LimitKind::Range;
        if (!whole("low", l.low) || !whole("high", l.high)) return std::nullopt;
        const auto band = j.find("marginal");
        if (band != j.end()) {
            if (!band->is_array() || band->size() != 2 || !jsonNumber((*band)[0], l.outerLow) ||
                !jsonNumber((*band)[1], l.outerHigh))
                return std::nullopt;
            l.marginal = true;
        }
        return l;
    }
    if (*op == "has") {
        l.kind = LimitKind::Has;
        l.text = true;
        const auto it = j.find("members");
        if (it == j.end() || !it->is_array()) return std::nullopt;
        for (const nlohmann::json& m : *it) {
            if (!m.is_number_integer()) return std::nullopt;
            l.members.push_back(m.get<int64_t>());
        }
        return l;
    }
    const std::optional<Op> compared = fromText<Op>(*op);
    if (!compared) return std::nullopt;
    l.op = *compared;
    if (const std::string* value = text("value")) {
        if (l.op != Op::Eq && l.op != Op::Ne) return std::nullopt;
        l.text = true;
        l.value = *value;
        return l;
    }
    if (!whole("value", l.number)) return std::nullopt;
    // The number as the sequence wrote it (0x10), where the rule still says so.
    l.value = l.number.text();
    Decimal written;
    if (const std::string* rule = text("rule"); rule != nullptr && rule->rfind(*op, 0) == 0 &&
                                                number(rule->substr(op->size()), written) &&
                                                written == l.number)
        l.value = rule->substr(op->size());
    return l;
}

std::optional<Limit> limitOfRule(const std::string& field, const std::string& rule,
                                 std::optional<bool> text) {
    Limit l;
    l.field = field;
    if (rule.rfind("has ", 0) == 0) {
        l.kind = LimitKind::Has;
        l.text = true;
        if (!memberList(rule.substr(4), l.members)) return std::nullopt;
        return l;
    }
    // The longest operator that starts it.
    std::size_t length = 0;
    for (const Named<Op>& n : Names<Op>::table) {
        const std::size_t k = std::strlen(n.text);
        if (rule.compare(0, k, n.text) == 0 && k > length) {
            length = k;
            l.op = n.value;
        }
    }
    if (length == 0) {
        const std::size_t dots = rule.find("..");
        if (text.value_or(false) || dots == std::string::npos) return std::nullopt;
        l.kind = LimitKind::Range;
        std::string inner = rule;
        const std::size_t band = rule.find(" marginal ");
        if (band != std::string::npos) {
            inner = rule.substr(0, band);
            const std::string outer = rule.substr(band + 10);
            const std::size_t outerDots = outer.find("..");
            if (outerDots == std::string::npos || !number(outer.substr(0, outerDots), l.outerLow) ||
                !number(outer.substr(outerDots + 2), l.outerHigh))
                return std::nullopt;
            l.marginal = true;
        }
        const std::size_t innerDots = inner.find("..");
        if (innerDots == std::string::npos || !number(inner.substr(0, innerDots), l.low) ||
            !number(inner.substr(innerDots + 2), l.high))
            return std::nullopt;
        return l;
    }
    l.value = rule.substr(length);
    const bool isNumber = number(l.value, l.number);
    l.text = text.value_or(!isNumber);
    if (!l.text && !isNumber) return std::nullopt;
    if (l.text && l.op != Op::Eq && l.op != Op::Ne) return std::nullopt;
    if (l.text) l.number = Decimal();
    return l;
}

}  // namespace station
