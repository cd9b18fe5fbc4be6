#pragma once
// What one expectation asks of one field, as data: typed once, where the
// plan reads the sequence, and read as it is by the runner that judges it,
// the reports, the store's measurement rows and the panel.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "station/core/catalog.h"
#include "station/core/decimal.h"
#include "station/core/states.h"

namespace station {

// Compare: FIELD OP VALUE. Range: FIELD in LOW..HIGH, both included.
// Has: FIELD has A,B,C, a list field that holds every one, in any order.
enum class LimitKind { Compare, Range, Has };

struct Limit {
    std::string field;
    LimitKind kind = LimitKind::Compare;
    Op op = Op::Eq;                // Compare
    bool text = false;             // a text field: value is compared as text (== and != only)
    std::string value;             // Compare: as written (a text's bytes, a number's digits)
    Decimal number;                // Compare on a number field: value read
    Decimal low, high;             // Range
    std::vector<int64_t> members;  // Has: key codes, each once
    // Range: `marginal OUTERLOW..OUTERHIGH`, a band around low..high where a
    // value still passes, marked marginal (drifting before it fails).
    bool marginal = false;
    Decimal outerLow, outerHigh;
    // The unit the sequence names ("mA", "0.1°C"), which the field's must be; empty: none named.
    std::string unit;

    // "==", "!=", "<", "<=", ">", ">=", "in", "has".
    std::string opText() const;
    // The rule as kept with the step: "==0", "1..15", "has 114,115,116",
    // "80..120 marginal 70..130".
    std::string rule() const;
    // "value==0", "value in 1..15", "keys has 114,115,116", "current in 80..120 mA".
    std::string show() const;
    // The numbers it lets through, as bounds both included: in gives both,
    // == both the one, >= a low, <= a high, > and < on a whole number the next
    // whole number in; none for a strict bound on a decimal (no next one),
    // !=, has or a text.
    std::optional<Decimal> lowBound() const;
    std::optional<Decimal> highBound() const;
};

// Whether a decoded value meets the limit. For Has, v's text is every key
// code the step has seen, space separated (0 is no key). A marginal value
// meets it.
bool holds(const Value& v, const Limit& limit);
// Whether v meets the limit only within its marginal band.
bool isMarginal(const Value& v, const Limit& limit);
// The fields of a passed step that met a limit only within its marginal
// band, in the fields' order: what drifts before it fails.
std::vector<std::string> marginalFields(const std::vector<Value>& fields,
                                        const std::vector<Limit>& limits);
// Whether a unit as a field carries it ("0.1 °C") is the one a limit names
// ("0.1°C": a limit's unit is one word).
bool sameUnit(const std::string& field, const std::string& named);

// {"field", "op", "rule", and by its kind "value" (a number, or a text),
// "members", and "low" and "high" where it gives bounds}: the one JSON form,
// in the reports, the panel's events and the store's limits column.
nlohmann::json limitJson(const Limit& limit);
// The same back; an object an older station wrote ({"field", "rule"}) is
// read from its rule. nullopt for anything else.
std::optional<Limit> limitFromJson(const nlohmann::json& j);
// A rule as rule() writes it, back: for what older stations stored as text.
// text says whether the field is a text, where the store knows it; else a
// compared value that is not a number is taken for a text.
std::optional<Limit> limitOfRule(const std::string& field, const std::string& rule,
                                 std::optional<bool> text = std::nullopt);

}  // namespace station
