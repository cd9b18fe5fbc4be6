#pragma once
// A stored run as JSON, the same in `history --json` and the panel's API; and
// a step as the journal keeps it.

#include <nlohmann/json.hpp>

#include "station/store/store.h"

namespace station {

nlohmann::json runJson(const RunRecord& run);

// Every field of a step, its texts as hex so any bytes come back: the one
// place a new StepReport field is added to the journal.
nlohmann::json stepJournal(const StepReport& step);
// Back, each key's type checked: false with why for what stepJournal did not
// write. Keys an older station did not write keep their defaults.
bool stepFromJournal(const nlohmann::json& j, StepReport& step, std::string& why);

}  // namespace station
