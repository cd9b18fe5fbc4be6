#pragma once
// A run's reports from the step model: a line a step, a phone's text report,
// and JSON and JUnit XML for one phone or many.

#include <string>
#include <vector>

#include "station/core/model.h"

namespace station {

// "PASS GetMaxVolume  value=15" and the like.
std::string stepLine(const StepReport& s);
std::string textReport(const PhoneReport& r);
std::string jsonReport(const std::vector<PhoneReport>& reports);
std::string junitReport(const std::vector<PhoneReport>& reports);
bool writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path,
                std::string& error);

}  // namespace station
