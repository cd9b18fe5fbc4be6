#pragma once
// A stored run as JSON, the same in `history --json` and the panel's API; and
// what a step keeps beyond its line, text and fields, as the store and the
// spool's lines carry it.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station/store/store.h"

namespace station {

nlohmann::json runJson(const RunRecord& run);

// A step's limits as bytes that decode back to the same limits (field and
// rule each with its length, as encodeFields writes values).
std::string encodeLimits(const std::vector<Limit>& limits);
std::vector<Limit> decodeLimits(const std::string& bytes);

// A step's section, limits, tries and answer as keys of its spool line, texts
// in hex as the line's others.
void addStepKeys(nlohmann::json& line, const StepReport& step);
// Back from a line; a line written before these keys were reads as a main
// step sent once. False for a section this station does not know; a key of
// another type throws as the line's others do.
bool readStepKeys(const nlohmann::json& line, StepReport& step);

}  // namespace station
