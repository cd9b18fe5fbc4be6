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
};

struct Expectation {
    std::string field;
    Op op = Op::Eq;
    std::string value;
    bool text = false;
    int64_t number = 0;
    std::string show() const { return field + toText(op) + printable(value); }
};

// The words after `expect`, checked against the fields the step has: false
// with error for the first that cannot be one.
bool parseExpectations(const std::vector<Word>& words, const std::vector<FieldInfo>& fields,
                       std::vector<Expectation>& out, std::string& error);

// Whether a decoded value meets the expectation.
bool holds(const Value& v, const Expectation& e);

}  // namespace station
