#pragma once
// A run's reports from the step model: a line a step, a phone's text report,
// and JSON and JUnit XML for one phone or many.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/core/model.h"

namespace station {

// text.cpp: "PASS GetMaxVolume  value=15" and the like, and a phone's report.
std::string stepLine(const StepReport& s);
std::string textReport(const PhoneReport& r);

// json.cpp: a step as `--json`, report.json and the panel's events show it:
// line, step, status, message, seconds, fields, section, limits ({field,
// rule}), tries, answer ({by, at_ms}, or null).
nlohmann::json stepJson(const StepReport& s);
std::string jsonReport(const std::vector<PhoneReport>& reports);

// junit.cpp: one <testsuite> per phone; a link failure (and a cleanup step
// not reached) is an <error>, a failed expectation a <failure>, each with the
// step's line as its text; a cleanup step's name starts "cleanup line".
std::string junitReport(const std::vector<PhoneReport>& reports);
// Io with the path and errno when the file cannot be written whole.
base::Status writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path);

}  // namespace station
