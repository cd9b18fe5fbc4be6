#pragma once
// The expectations a step puts on its answer's fields: FIELD OP VALUE.

#include <cstdint>
#include <string>
#include <vector>

#include "station/core/catalog.h"
#include "station/core/limit.h"
#include "station/core/states.h"
#include "station/plan/words.h"

namespace station {

// A field a step's answer has, and the values it can take.
struct FieldInfo {
    std::string name;
    bool text = false;
    int64_t low = 0;
    int64_t high = 0;
    bool list = false;     // key codes, "114 115 0 ...": what `has` reads
    std::string unit;      // as its values carry it ("0.1 °C"), empty when none is known
    bool decimal = false;  // its values may be decimals (3.71): a fixture's, a typed one
};

// An expectation is read into its typed limit here, once: the runner
// judges with it, and every report and the store keep it as it is.
using Expectation = Limit;

// The words after `expect`, checked against the fields the step has: false
// with error for the first that cannot be one. A number's limit may name a
// unit after it (`current in 80..120 mA`), which must be its field's, and an
// `in` a marginal band around it (`in 80..120 marginal 70..130`). open: the
// fields are known only when the step runs (an exec's program says them):
// any name is one, a number or a text as its value reads.
bool parseExpectations(const std::vector<Word>& words, const std::vector<FieldInfo>& fields,
                       std::vector<Expectation>& out, std::string& error, bool open = false);

}  // namespace station
