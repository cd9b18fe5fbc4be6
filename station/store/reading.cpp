#include "station/store/reading.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace station {

bool ranksPerGroup(YieldBy by) {
    return by == YieldBy::Station || by == YieldBy::Sequence;
}

std::string whatFailed(const std::string& stepText, StepStatus status, RunOutcome run) {
    if (status == StepStatus::Error) return run == RunOutcome::Stopped ? "stopped" : "link";
    const std::string word = stepText.substr(0, stepText.find(' '));
    for (const char* kind : {"prompt", "compare", "push", "pull", "exec", "ask", "wait"})
        if (word == kind) return kind;
    return "command";
}

namespace {

// The middle of n values counted in a histogram sorted by value: the one in
// the middle, or the mean of the two there.
double medianOf(const std::vector<const FailedValue*>& sorted, long n) {
    const long lower = (n - 1) / 2, upper = n / 2;
    std::optional<double> a, b;
    long seen = 0;
    for (const FailedValue* v : sorted) {
        seen += v->count;
        if (!a && seen > lower) a = *v->number;
        if (seen > upper) {
            b = *v->number;
            break;
        }
    }
    return (*a + *b) / 2;
}

FailedField summed(const std::string& name, std::vector<const FailedValue*> values) {
    FailedField f;
    f.name = name;
    long n = 0;
    bool numbers = true;
    for (const FailedValue* v : values) {
        n += v->count;
        numbers = numbers && v->number.has_value();
        if (f.unit.empty()) f.unit = v->unit;
    }
    f.count = static_cast<int>(n);
    if (n == 0) return f;
    if (numbers) {
        std::sort(values.begin(), values.end(), [](const FailedValue* a, const FailedValue* b) {
            return *a->number < *b->number;
        });
        f.min = *values.front()->number;
        f.max = *values.back()->number;
        f.median = medianOf(values, n);
    } else {
        // A value that is sometimes text is read as text: its most common, the first by
        // its bytes among as common.
        const FailedValue* most = *std::min_element(
            values.begin(), values.end(), [](const FailedValue* a, const FailedValue* b) {
                return std::tie(b->count, a->text) < std::tie(a->count, b->text);
            });
        f.common = most->text;
    }
    return f;
}

}  // namespace

void addFailedFields(std::vector<FailingStep>& failures, const std::vector<FailedValue>& values) {
    // By group and step, then field.
    std::map<std::pair<std::string, std::string>,
             std::map<std::string, std::vector<const FailedValue*>>>
        byStep;
    for (const FailedValue& v : values) byStep[{v.group, v.step}][v.field].push_back(&v);
    for (FailingStep& s : failures) {
        const auto it = byStep.find({s.group, s.step});
        if (it == byStep.end()) continue;
        for (const auto& [name, of] : it->second) s.fields.push_back(summed(name, of));
        std::stable_sort(
            s.fields.begin(), s.fields.end(),
            [](const FailedField& a, const FailedField& b) { return a.count > b.count; });
    }
}

bool ExportRows::add(const Measurement& row, bool field, bool failedLimit, const Step& step) {
    if (row.runId != mRun || row.step != mStep) {
        if (!finish()) return false;
        mRun = row.runId;
        mStep = row.step;
        if (step.status == StepStatus::Fail || step.status == StepStatus::Error) {
            Measurement own = row;
            own.ofStep = true;
            own.name = whatFailed(row.stepText, step.status, step.run);
            own.text = step.message;
            own.number.reset();
            own.low.reset();
            own.high.reset();
            own.unit.clear();
            own.marginal = false;
            own.outcome = step.status;
            mPending = std::move(own);
        }
    }
    if (!field) return true;
    if (failedLimit) mPending.reset();
    return mF(row);
}

bool ExportRows::finish() {
    if (!mPending) return true;
    const Measurement own = std::move(*mPending);
    mPending.reset();
    return mF(own);
}

}  // namespace station
