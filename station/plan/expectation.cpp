// FIELD OP VALUE, written together or apart.
#include "station/plan/expectation.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "station/core/text.h"

namespace station {

namespace {

// Turns the words after `expect` into checked expectations, and later tests decoded values against
// them. Parsing walks the words with one state that says what the next word must supply: a field,
// an operator, a value, or the bound of in or has. A half-built expectation carries over from word
// to word and joins the output only once its last part has passed the field's own limits. The
// first error ends the parse, with expectations finished earlier still in the output. Testing
// leans on what parsing let through: a text comes only with == or !=, and has lists at least one
// code.
struct FoundOp {
    Op op;
    std::size_t length;
};

// The operator a text has at `at`, the longest that matches; a lone = is ==.
std::optional<FoundOp> operatorAt(const std::string& s, std::size_t at) {
    std::optional<FoundOp> found;
    for (const Named<Op>& n : Names<Op>::table) {
        const std::size_t length = std::strlen(n.text);
        // At the > of value>=1 both > and >= match; keeping the longer reads it as >= whatever
        // order the table is in.
        if (s.compare(at, length, n.text) == 0 && (!found || length > found->length)) {
            found = FoundOp{n.value, length};
        }
    }
    // Tried only when the table has no match, so the == of value==1 is not cut to = with =1 left
    // as the value.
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
    // A step without fields gives "none", so the error still reads as a sentence.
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
    std::vector<std::string> names;
    for (const FieldInfo& f : fields) names.push_back(f.name);
    const std::string near = didYouMean(name, names);
    error = "this step has no field '" + printable(name) + "'" +
            (near.empty() ? " (it has " + fieldNames(fields) + ")" : near);
    return nullptr;
}

std::string numberRange(const FieldInfo& f) {
    return std::to_string(f.low) + " to " + std::to_string(f.high);
}

// A limit's number for a field: a decimal where its values may be one, else
// a whole number within its range.
bool fieldNumber(const std::string& t, const FieldInfo& f, const std::string& name, Decimal& n,
                 std::string& error) {
    if (f.decimal) {
        const std::string why = parseDecimal(t, n);
        if (why.empty()) return true;
        error = "'" + printable(t) + "' " + why + " (for '" + name + "')";
        return false;
    }
    int64_t whole = 0;
    if (!parseNumber(t, f.low, f.high, whole)) {
        error = "'" + printable(t) + "' is not a " +
                (t.find('.') != std::string::npos ? "whole " : "") + "number from " +
                numberRange(f) + " for '" + name + "'";
        return false;
    }
    n = Decimal(whole);
    return true;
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
        if (!fieldNumber(*bound, f, e.field, bound == &low ? e.low : e.high, error)) return false;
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
        // The last item has no comma after it; npos as the length takes the rest of the text.
        const std::string item = t.substr(from, comma == std::string::npos ? comma : comma - from);
        int64_t n = 0;
        if (!parseNumber(item, 1, 255, n)) {
            error = "has " + printable(t) + ": '" + printable(item) +
                    "' is not a key code from 1 to 255";
            return false;
        }
        // Refusing repeats also bounds the list as it grows: with codes 1 to 255 it cannot pass
        // 255 entries before its size is checked after the loop.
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
                       std::vector<Expectation>& out, std::string& error, bool open) {
    if (words.empty()) {
        error = "expect needs FIELD OP VALUE";
        return false;
    }
    // After: a number's limit ended, and a unit or marginal may follow it.
    enum class Want { Field, Op, Value, Bound, After, Margin } want = Want::Field;
    Expectation e;
    FieldInfo some;  // an open step's field, as the limit on it reads
    auto field = [&](const std::string& value) -> const FieldInfo* {
        if (!open) return findField(fields, e.field, error);
        // A number, or a text that no number reads as (3.1234567 is a bad
        // number, not a text).
        Decimal n;
        const std::string why = parseDecimal(value, n);
        const bool number = e.kind != LimitKind::Compare || why != "is not a number";
        some =
            FieldInfo{e.field, !number, INT64_MIN, INT64_MAX, e.kind == LimitKind::Has, "", true};
        return &some;
    };
    auto finish = [&](std::string value) -> bool {
        e.value = std::move(value);
        const FieldInfo* info = field(e.value);
        if (info == nullptr) return false;
        e.text = info->text;
        if (e.text && e.op != Op::Eq && e.op != Op::Ne) {
            error = "'" + e.field + "' is a text: only == and != compare it";
            return false;
        }
        if (!e.text && !fieldNumber(e.value, *info, e.field, e.number, error)) return false;
        out.push_back(e);
        e = Expectation{};
        want = out.back().text ? Want::Field : Want::After;
        return true;
    };
    auto finishBound = [&](const std::string& t) -> bool {
        const FieldInfo* info = field(t);
        if (info == nullptr) return false;
        e.text = info->text;
        const bool ok = e.kind == LimitKind::Range ? parseRange(t, *info, e, error)
                                                   : parseMembers(t, *info, e, error);
        if (!ok) return false;
        out.push_back(e);
        e = Expectation{};
        want = out.back().kind == LimitKind::Range ? Want::After : Want::Field;
        return true;
    };
    // The field the last limit is on, to check a unit or a band against.
    auto lastField = [&]() -> const FieldInfo* {
        if (open) return nullptr;
        for (const FieldInfo& f : fields) {
            if (f.name == out.back().field) return &f;
        }
        return nullptr;
    };
    // A word that reads as a unit here: not a limit's start (a field then
    // an operator, in or has), nor a band.
    auto isUnit = [&](std::size_t i) {
        const Word& w = words[i];
        if (w.quoted || w.text.empty() || w.text == "marginal" || w.text == "expect" ||
            w.text.find_first_of(kOperatorChars) != std::string::npos ||
            w.text.find("..") != std::string::npos) {
            return false;
        }
        if (i + 1 == words.size()) return true;
        const Word& next = words[i + 1];
        return next.quoted || (next.text != "in" && next.text != "has" &&
                               next.text.find_first_of(kOperatorChars) != 0);
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Word& w = words[i];
        const std::string& t = w.text;
        if (want == Want::After) {
            Limit& last = out.back();
            if (!w.quoted && t == "marginal") {
                if (last.kind != LimitKind::Range) {
                    error =
                        "marginal follows an in LOW..HIGH, not '" + printable(last.show()) + "'";
                    return false;
                }
                want = Want::Margin;
                continue;
            }
            if (last.unit.empty() && isUnit(i)) {
                const FieldInfo* f = lastField();
                if (f != nullptr && f->unit.empty()) {
                    error = "'" + printable(t) + "': the field '" + last.field +
                            "' has no unit the station knows";
                    return false;
                }
                if (f != nullptr && !sameUnit(f->unit, t)) {
                    std::string named;
                    for (char c : f->unit) {
                        if (c != ' ') named += c;
                    }
                    error = "'" + printable(t) + "' is not the unit of '" + last.field + "' (" +
                            named + ")";
                    return false;
                }
                last.unit = t;
                continue;
            }
            want = Want::Field;
        }
        if (want == Want::Margin) {
            Limit& last = out.back();
            Limit band;
            band.field = last.field;
            const FieldInfo* f = lastField();
            const FieldInfo any{last.field, false, INT64_MIN, INT64_MAX, false, "", true};
            if (!parseRange(t, f != nullptr ? *f : any, band, error)) {
                error = "marginal: " + error;
                return false;
            }
            if (band.low > last.low || band.high < last.high) {
                error = "marginal " + printable(t) + " is not around " + last.low.text() + ".." +
                        last.high.text() + " (the marginal band holds the limit)";
                return false;
            }
            last.marginal = true;
            last.outerLow = band.low;
            last.outerHigh = band.high;
            want = Want::Field;
            continue;
        }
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
    if (want == Want::Margin) {
        error = "marginal needs LOW..HIGH";
        return false;
    }
    // An operator at the very end compares with the empty text (type!=).
    if (want == Want::Value && !finish("")) return false;
    return true;
}

}  // namespace station
