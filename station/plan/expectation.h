#pragma once
// The expectations a step puts on its answer's fields: FIELD OP VALUE.

#include <cstdint>
#include <string>
#include <vector>

#include "station/core/catalog.h"
#include "station/core/states.h"
#include "station/plan/words.h"

namespace station {

// A field a step's answer has, and the values it can take.
struct FieldInfo {
    std::string name;
    bool text = false;
    int64_t low = 0;
    int64_t high = 0;
    bool list = false;  // key codes, "114 115 0 ...": what `has` reads
};

// Compare: FIELD OP VALUE. Range: FIELD in LOW..HIGH, both included.
// Has: FIELD has A,B,C, a list field that holds every one, in any order.
enum class ExpectKind { Compare, Range, Has };

struct Expectation {
    std::string field;
    ExpectKind kind = ExpectKind::Compare;
    Op op = Op::Eq;
    std::string value;
    bool text = false;
    int64_t number = 0;
    int64_t low = 0, high = 0;     // Range
    std::vector<int64_t> members;  // Has
    // The rule as kept with the step: "==0", "1..15", "has 114,115,116".
    std::string limits() const;
    // "value==0", "value in 1..15", "keys has 114,115,116".
    std::string show() const;
};

// The words after `expect`, checked against the fields the step has: false
// with error for the first that cannot be one.
bool parseExpectations(const std::vector<Word>& words, const std::vector<FieldInfo>& fields,
                       std::vector<Expectation>& out, std::string& error);

// Whether a decoded value meets the expectation. For Has, v's text is every
// key code the step has seen, space separated (0 is no key).
bool holds(const Value& v, const Expectation& e);

}  // namespace station
