#pragma once
// What both back ends make of the rows their yield and export queries read:
// the failed values summed into each failing step's fields, and the export's
// rows with a row of its own for a step no field's limit failed.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/store/store.h"

namespace station {

// The questions a yield asks, as each back end spells them in SQL.
struct YieldSql {
    std::string units, outcomes, failures, marginalUnits, marginal;
    bool fromUnitsTable = false;
    // Each with its name, as explainYield shows them.
    std::vector<std::pair<const char*, const std::string*>> named() const {
        return {{"units", &units},
                {"outcomes", &outcomes},
                {"failures", &failures},
                {"marginal units", &marginalUnits},
                {"marginal", &marginal}};
    }
};

// One row of yield's failed-values query: a failed limited field of a failed
// step, one of its values, and how often it failed with it.
struct FailedValue {
    std::string group;  // the failing step's group ("" unless ranksPerGroup)
    std::string step;
    std::string field;
    std::string text;              // the value as text
    std::optional<double> number;  // when it is a number
    std::string unit;
    int count = 0;
};

// Each failing step's fields from its failed values, in any order.
void addFailedFields(std::vector<FailingStep>& failures, const std::vector<FailedValue>& values);

// The export's rows from a walk of runs, each run's steps in order and each
// step's measurements in order (a step with none: one row without a field).
// Each measurement is given to f as it comes, and after a step's last, the
// step's own row when it failed or met a link failure and no field of it
// failed its own limit.
class ExportRows {
  public:
    explicit ExportRows(const std::function<bool(const Measurement&)>& f) : mF(f) {}
    struct Step {
        StepStatus status = StepStatus::Pass;
        std::string message;
        RunOutcome run = RunOutcome::Passed;  // its run's outcome
    };
    // row: the run and step, and the field when field is true; failedLimit:
    // that field failed a limit of its own. False once f has stopped it.
    bool add(const Measurement& row, bool field, bool failedLimit, const Step& step);
    // The last step's own row, when it has one. False once f has stopped it.
    bool finish();

  private:
    const std::function<bool(const Measurement&)>& mF;
    std::optional<Measurement> mPending;  // the current step's own row, until a field fails
    std::string mRun;
    int mStep = -1;
};

}  // namespace station
