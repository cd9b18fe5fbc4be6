// FIELD OP VALUE, written together or apart.
#include "station/plan/expectation.h"

#include <cstring>

namespace station {

namespace {

const char* const kOperators[] = {">=", "<=", "==", "!=", ">", "<", "="};

// The operator a text starts with, or null.
const char* operatorAt(const std::string& s, std::size_t at) {
    for (const char* o : kOperators) {
        if (s.compare(at, std::strlen(o), o) == 0) return o;
    }
    return nullptr;
}

std::string fieldNames(const std::vector<FieldInfo>& fields) {
    std::string names;
    for (const FieldInfo& f : fields) names += (names.empty() ? "" : ", ") + f.name;
    return names.empty() ? "none" : names;
}

}  // namespace

// "FIELD OP VALUE", written together or apart: value==15, value == 15, type!= (an empty text).
bool parseExpectations(const std::vector<Word>& words, const std::vector<FieldInfo>& fields,
                       std::vector<Expectation>& out, std::string& error) {
    if (words.empty()) {
        error = "expect needs FIELD OP VALUE";
        return false;
    }
    enum { Field, Op, Value } want = Field;
    Expectation e;
    auto finish = [&](std::string value) -> bool {
        e.value = std::move(value);
        const FieldInfo* info = nullptr;
        for (const FieldInfo& f : fields) info = f.name == e.field ? &f : info;
        if (info == nullptr) {
            error = "this step has no field '" + printable(e.field) + "' (it has " +
                    fieldNames(fields) + ")";
            return false;
        }
        if (e.op == "=") e.op = "==";
        e.text = info->text;
        if (e.text && e.op != "==" && e.op != "!=") {
            error = "'" + e.field + "' is a text: only == and != compare it";
            return false;
        }
        if (!e.text && !parseNumber(e.value, info->low, info->high, e.number)) {
            error = "'" + printable(e.value) + "' is not a number from " +
                    std::to_string(info->low) + " to " + std::to_string(info->high) + " for '" +
                    e.field + "'";
            return false;
        }
        out.push_back(e);
        e = Expectation{};
        want = Field;
        return true;
    };
    for (const Word& w : words) {
        const std::string& t = w.text;
        if (want == Value) {
            if (!finish(t)) return false;
            continue;
        }
        // Operators are looked for only outside quotes.
        std::size_t at = 0;
        if (want == Field) {
            while (at < w.plain && operatorAt(t.substr(0, w.plain), at) == nullptr) ++at;
            if (at == 0) {
                error = "expectation '" + printable(t) + "' has no field";
                return false;
            }
            e.field = t.substr(0, at);
            if (at == t.size() || at == w.plain) {
                want = Op;
                continue;
            }
        }
        const char* op = at < w.plain ? operatorAt(t.substr(0, w.plain), at) : nullptr;
        if (op == nullptr) {
            error = "expected an operator (== != >= <= > <) after '" + printable(e.field) +
                    "', got '" + printable(t.substr(at)) + "'";
            return false;
        }
        e.op = op;
        const std::string rest = t.substr(at + std::strlen(op));
        if (!rest.empty()) {
            if (!finish(rest)) return false;
        } else {
            want = Value;
        }
    }
    if (want == Op) {
        error = "expectation on '" + printable(e.field) + "' has no operator";
        return false;
    }
    // An operator at the very end compares with the empty text (type!=).
    if (want == Value && !finish("")) return false;
    return true;
}

bool holds(const Value& v, const Expectation& e) {
    if (v.isText) {
        const bool equal = v.text == e.value;
        return e.op == "!=" ? !equal : equal;
    }
    const int64_t w = e.number;
    if (e.op == ">=") return v.number >= w;
    if (e.op == "<=") return v.number <= w;
    if (e.op == ">") return v.number > w;
    if (e.op == "<") return v.number < w;
    if (e.op == "!=") return v.number != w;
    return v.number == w;
}

}  // namespace station
