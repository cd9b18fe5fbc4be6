#pragma once
// A stored run as JSON, the same in `history --json` and the panel's API; and
// a step as the journal keeps it, and a step's limits as the store keeps them.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station/store/store.h"

namespace station {

nlohmann::json runJson(const RunRecord& run);

// Every field of a step, its texts as hex so any bytes come back: the one
// place a new StepReport field is added to the journal.
nlohmann::json stepJournal(const StepReport& step);
// Back, each key's type checked: false with why for what stepJournal did not
// write. Keys an older station did not write keep their defaults.
bool stepFromJournal(const nlohmann::json& j, StepReport& step, std::string& why);
// A step's limits as bytes that decode back to the same limits (field and
// rule each with its length, as encodeFields writes values).
std::string encodeLimits(const std::vector<Limit>& limits);
std::vector<Limit> decodeLimits(const std::string& bytes);

}  // namespace station
