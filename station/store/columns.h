#pragma once
// How both back ends put a run's values in columns SQL tools read: texts as
// UTF-8 text, times as ISO-8601, each field of a step a measurement row.
//
// A text column holds UTF-8 only (PostgreSQL's text takes no NUL at all), so a
// text that is not valid UTF-8, or holds a NUL, is shown there with each such
// byte as U+FFFD, and its exact bytes go to the row's `raw` column under the
// column's name. Readers take raw's bytes where it has them: every byte comes
// back, and a tool reading the text columns reads text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "station/core/times.h"
#include "station/store/store.h"

namespace station {

// Valid UTF-8 without a NUL: a text column holds it as it is.
bool isCleanText(const std::string& bytes);
// The bytes as a text column shows them: each byte that is not part of valid
// UTF-8, and each NUL, as U+FFFD.
std::string cleanText(const std::string& bytes);

// One row's texts on their way to its columns, and its raw column.
class RowTexts {
  public:
    // What the column holds; the exact bytes are kept when it is not them.
    std::string put(const char* column, const std::string& bytes);
    // The raw column's value: nullopt (NULL) when every text was clean.
    std::optional<std::string> raw() const;

  private:
    std::vector<Value> mExact;
};

// A raw column read back: its texts by column name.
class RawTexts {
  public:
    explicit RawTexts(const std::string& raw = "");
    // The exact bytes of a column whose text is shown.
    std::string get(const char* column, const std::string& shown) const;
    bool has(const char* column) const { return mExact.count(column) > 0; }

  private:
    std::map<std::string, std::string> mExact;
};

// isoTime's text back as Unix ms.
std::optional<int64_t> parseIsoTime(const std::string& text);

// A step's field as its measurement row: one row a field, whatever number
// of expectations it has. Its bounds are the narrowest all its limits give
// together (value>20 value<100: low 21, high 99), its rule every limit's rule
// in order (">20, <100"), and its outcome that of its own limits: pass when
// the value meets every one, fail when not. A field with no limit, and any
// field of a step that neither passed nor failed (a link failure, a step not
// reached), takes its step's status.
struct MeasureRow {
    int position = 0;  // its place among the step's fields
    Value value;
    std::optional<Decimal> low;
    std::optional<Decimal> high;
    std::optional<std::string> rule;  // its limits' rules, when it has any
    std::string unit;                 // the value's own, else its limit's; none: NULL
    StepStatus outcome = StepStatus::Pass;
    bool marginal = false;  // passed only within a limit's marginal band
    // The outcome column's text: pass, fail, ..., or marginal.
    std::string outcomeText() const;
};
std::vector<MeasureRow> measureRows(const StepReport& step);

// A step's limits and repeats as the JSON text of their columns (their exact
// bytes, when not clean, go to raw under these names).
std::string limitsJson(const std::vector<Limit>& limits);
std::string repeatsJson(const std::vector<std::string>& repeats);
// A step's limits as stored: the limits column (each as limitJson writes
// it, or as an older station wrote it: field and rule), with the exact bytes
// of its texts from raw where it has them. What cannot be read is left out.
std::vector<Limit> storedLimits(const std::string& column, const RawTexts& raw);
// A repeats column back; a text that is not such JSON reads as none.
std::vector<std::string> repeatsFromJson(const std::string& text);

// Exact bytes of a list, for raw: limits as encodeLimits writes them, repeats likewise.
std::string encodeRepeats(const std::vector<std::string>& repeats);
std::vector<std::string> decodeRepeats(const std::string& bytes);

// A prefix of a text as a LIKE pattern with '\' its escape, and the part of
// the prefix a clean column can match (a multi-byte character cut at its end
// is left off; the exact bytes are compared after).
std::string likePrefix(const std::string& prefix);

}  // namespace station
