#pragma once
// A run's reports from the step model: a line a step, a phone's text report,
// and JSON and JUnit XML for one phone or many.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/core/model.h"
#include "station/core/times.h"
#include "station/plan/sequence.h"

namespace station {

// text.cpp: "PASS GetMaxVolume  value=15" and the like, and a phone's report.
std::string stepLine(const StepReport& s);
std::string textReport(const PhoneReport& r);

// The main steps of sequence a run never reached (an earlier step ended it,
// or it was refused before its first), as steps not reached, in order.
std::vector<StepReport> skippedSteps(const PhoneReport& r, const Sequence& sequence);

// json.cpp: a step as `--json`, report.json and the panel's events show it:
// line, step, status, message, seconds, fields, section, limits (each as
// limitJson writes it), tries, repeats (why
// each repeated attempt was made), answer ({by, at_ms}, or null).
nlohmann::json stepJson(const StepReport& s);
// A phone's run: run_id, phone, serial, station, operator, sequence,
// plan_hash (also as sequence_hash, its older name), started and ended
// (isoTime, or null when never stored), outcome, refusal (when refused),
// folder, passed, failed, exit, steps, and with the sequence, skipped: its
// main steps never reached ({line, step}).
nlohmann::json phoneJson(const PhoneReport& r, const Sequence* sequence = nullptr);
std::string jsonReport(const std::vector<PhoneReport>& reports, const Sequence* sequence = nullptr);

// junit.cpp: one <testsuite> per phone (its timestamp the run's start in UTC,
// hostname its station, time in seconds to the millisecond); each step a
// <testcase> whose classname is the sequence; a link failure (and a cleanup
// step not reached) is an <error>, a failed expectation a <failure>, each
// with the step's line as its text; a cleanup step's name starts "cleanup
// line"; with the sequence, its main steps never reached are <skipped/>.
std::string junitReport(const std::vector<PhoneReport>& reports,
                        const Sequence* sequence = nullptr);
// Io with the path and errno when the file cannot be written whole.
base::Status writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path,
                        const Sequence* sequence = nullptr);

}  // namespace station
