// FIELD OP VALUE, written together or apart.
#include "station/plan/expectation.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

namespace station {

namespace {

struct FoundOp {
    Op op;
    std::size_t length;
};

// The operator a text has at `at`, the longest that matches; a lone = is ==.
std::optional<FoundOp> operatorAt(const std::string& s, std::size_t at) {
    std::optional<FoundOp> found;
    for (const Named<Op>& n : Names<Op>::table) {
        const std::size_t length = std::strlen(n.text);
        if (s.compare(at, length, n.text) == 0 && (!found || length > found->length)) {
            found = FoundOp{n.value, length};
        }
    }
    if (!found && s.compare(at, 1, "=") == 0) found = FoundOp{Op::Eq, 1};
    return found;
}

// What operators are written with.
constexpr const char* kOperatorChars = "=!<>";

// "== != >= <= > <"
std::string operatorList() {
    std::string list;
    for (const Named<Op>& n : Names<Op>::table)
        list += (list.empty() ? "" : " ") + std::string(n.text);
    return list;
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
    enum class Want { Field, Op, Value } want = Want::Field;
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
        e.text = info->text;
        if (e.text && e.op != Op::Eq && e.op != Op::Ne) {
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
        want = Want::Field;
        return true;
    };
    for (const Word& w : words) {
        const std::string& t = w.text;
        if (want == Want::Value) {
            if (!finish(t)) return false;
            continue;
        }
        // Operators are looked for only outside quotes.
        std::size_t at = 0;
        if (want == Want::Field) {
            while (at < w.unquotedPrefix && !operatorAt(t.substr(0, w.unquotedPrefix), at)) ++at;
            if (at == 0) {
                error = "expectation '" + printable(t) + "' has no field";
                return false;
            }
            e.field = t.substr(0, at);
            if (at == t.size() || at == w.unquotedPrefix) {
                want = Want::Op;
                continue;
            }
        }
        const std::string bare = t.substr(0, w.unquotedPrefix);
        const std::optional<FoundOp> op = at < bare.size() ? operatorAt(bare, at) : std::nullopt;
        // An operator is all of its run of operator characters: value=>1 is not = with ">1".
        const std::size_t run = bare.find_first_not_of(kOperatorChars, at);
        const std::size_t runLength = (run == std::string::npos ? bare.size() : run) - at;
        if (op && runLength > op->length) {
            error = "unknown operator '" + bare.substr(at, runLength) + "' after '" +
                    printable(e.field) + "' (the operators are " + operatorList() + ")";
            return false;
        }
        if (!op) {
            error = "expected an operator (" + operatorList() + ") after '" + printable(e.field) +
                    "', got '" + printable(t.substr(at)) + "'";
            return false;
        }
        e.op = op->op;
        const std::string rest = t.substr(at + op->length);
        if (!rest.empty()) {
            if (!finish(rest)) return false;
        } else {
            want = Want::Value;
        }
    }
    if (want == Want::Op) {
        error = "expectation on '" + printable(e.field) + "' has no operator";
        return false;
    }
    // An operator at the very end compares with the empty text (type!=).
    if (want == Want::Value && !finish("")) return false;
    return true;
}

std::string Expectation::limits() const {
    switch (kind) {
        case ExpectKind::Range:
            return std::to_string(low) + ".." + std::to_string(high);
        case ExpectKind::Has: {
            std::string list;
            for (int64_t m : members) list += (list.empty() ? "" : ",") + std::to_string(m);
            return "has " + list;
        }
        case ExpectKind::Compare:
            break;
    }
    return toText(op) + printable(value);
}

bool holds(const Value& v, const Expectation& e) {
    if (e.kind == ExpectKind::Range) return !v.isText && v.number >= e.low && v.number <= e.high;
    if (e.kind == ExpectKind::Has) {
        std::vector<int64_t> seen;
        std::istringstream words(v.isText ? v.text : std::to_string(v.number));
        for (std::string w; words >> w;) {
            int64_t n = 0;
            if (parseNumber(w, INT64_MIN, INT64_MAX, n)) seen.push_back(n);
        }
        for (int64_t m : e.members) {
            if (std::find(seen.begin(), seen.end(), m) == seen.end()) return false;
        }
        return true;
    }
    if (v.isText) {
        const bool equal = v.text == e.value;
        return e.op == Op::Ne ? !equal : equal;
    }
    return compare(e.op, v.number, e.number);
}

}  // namespace station
