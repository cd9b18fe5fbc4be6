// FIELD OP VALUE, written together or apart.
#include "station/plan/expectation.h"

#include <algorithm>
#include <cstring>
#include <optional>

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

// The most members a `has` may list: more keys than a keypad has is a typing slip.
constexpr std::size_t kMaxMembers = 32;

// A field by name, or the error naming the fields there are.
const FieldInfo* findField(const std::vector<FieldInfo>& fields, const std::string& name,
                           std::string& error) {
    for (const FieldInfo& f : fields) {
        if (f.name == name) return &f;
    }
    error = "this step has no field '" + printable(name) + "' (it has " + fieldNames(fields) + ")";
    return nullptr;
}

std::string numberRange(const FieldInfo& f) {
    return std::to_string(f.low) + " to " + std::to_string(f.high);
}

// LOW..HIGH for a number field: both within its range, LOW at most HIGH.
bool parseRange(const std::string& t, const FieldInfo& f, Expectation& e, std::string& error) {
    if (f.text) {
        error = "'" + e.field + "' is a text: in takes a number field";
        return false;
    }
    const std::size_t dots = t.find("..");
    if (dots == std::string::npos) {
        error = "in takes LOW..HIGH, got '" + printable(t) + "'";
        return false;
    }
    const std::string low = t.substr(0, dots), high = t.substr(dots + 2);
    for (const std::string* bound : {&low, &high}) {
        int64_t n = 0;
        if (!parseNumber(*bound, f.low, f.high, n)) {
            error = "'" + printable(*bound) + "' is not a number from " + numberRange(f) +
                    " for '" + e.field + "'";
            return false;
        }
        (bound == &low ? e.low : e.high) = n;
    }
    if (e.low > e.high) {
        error = "in " + printable(t) + ": " + low + " is more than " + high;
        return false;
    }
    return true;
}

// A,B,C for a list field: key codes, each once.
bool parseMembers(const std::string& t, const FieldInfo& f, Expectation& e, std::string& error) {
    if (!f.list) {
        error = "'" + e.field + "' is not a list: has takes a field of key codes";
        return false;
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = t.find(',', from);
        const std::string item = t.substr(from, comma == std::string::npos ? comma : comma - from);
        int64_t n = 0;
        if (!parseNumber(item, 1, 255, n)) {
            error = "has " + printable(t) + ": '" + printable(item) +
                    "' is not a key code from 1 to 255";
            return false;
        }
        for (int64_t m : e.members) {
            if (m == n) {
                error = "has " + printable(t) + ": " + std::to_string(n) + " is listed twice";
                return false;
            }
        }
        e.members.push_back(n);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (e.members.size() > kMaxMembers) {
        error = "has " + printable(t) + ": more than " + std::to_string(kMaxMembers) + " keys";
        return false;
    }
    return true;
}

}  // namespace

// "FIELD OP VALUE", written together or apart: value==15, value == 15, type!= (an empty text);
// "FIELD in LOW..HIGH" and "FIELD has A,B,C", a word each.
bool parseExpectations(const std::vector<Word>& words, const std::vector<FieldInfo>& fields,
                       std::vector<Expectation>& out, std::string& error) {
    if (words.empty()) {
        error = "expect needs FIELD OP VALUE";
        return false;
    }
    enum class Want { Field, Op, Value, Bound } want = Want::Field;
    Expectation e;
    auto finish = [&](std::string value) -> bool {
        e.value = std::move(value);
        const FieldInfo* info = findField(fields, e.field, error);
        if (info == nullptr) return false;
        e.text = info->text;
        if (e.text && e.op != Op::Eq && e.op != Op::Ne) {
            error = "'" + e.field + "' is a text: only == and != compare it";
            return false;
        }
        if (!e.text && !parseNumber(e.value, info->low, info->high, e.number)) {
            error = "'" + printable(e.value) + "' is not a number from " + numberRange(*info) +
                    " for '" + e.field + "'";
            return false;
        }
        out.push_back(e);
        e = Expectation{};
        want = Want::Field;
        return true;
    };
    auto finishBound = [&](const std::string& t) -> bool {
        const FieldInfo* info = findField(fields, e.field, error);
        if (info == nullptr) return false;
        e.text = info->text;
        const bool ok = e.kind == LimitKind::Range ? parseRange(t, *info, e, error)
                                                   : parseMembers(t, *info, e, error);
        if (!ok) return false;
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
        if (want == Want::Bound) {
            if (!finishBound(t)) return false;
            continue;
        }
        if (want == Want::Op && !w.quoted && (t == "in" || t == "has")) {
            e.kind = t == "in" ? LimitKind::Range : LimitKind::Has;
            want = Want::Bound;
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
            error = "expected an operator (" + operatorList() + ", in, has) after '" +
                    printable(e.field) + "', got '" + printable(t.substr(at)) + "'";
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
    if (want == Want::Bound) {
        error = "'" + printable(e.field) +
                (e.kind == LimitKind::Range ? " in' needs LOW..HIGH" : " has' needs A,B,C");
        return false;
    }
    // An operator at the very end compares with the empty text (type!=).
    if (want == Want::Value && !finish("")) return false;
    return true;
}

}  // namespace station
