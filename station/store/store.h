#pragma once
// Every run's results, kept: a run per phone and sequence, and its steps as
// each ends. Two back ends behind one interface: SQLite, a file that needs no
// set-up, and PostgreSQL, one server for a whole line of stations. Any bytes a
// phone or a file holds come back unchanged (columns.h says how).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/core/model.h"

namespace station {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The store's file (or server) answered that what it holds is damaged: no
// retry mends that. The message names the file and the check to run.
struct StoreDamaged : StoreError {
    using StoreError::StoreError;
};

// A run as the store keeps it: who it is, and how it ended.
struct RunRecord : RunIdentity {
    std::optional<int64_t> endedMs;
    RunOutcome outcome = RunOutcome::Incomplete;
    std::string refusal;  // why it was refused (outcome Refused)
};

struct StepRecord {
    int seq = 0;  // its place in the run, from 0
    StepReport step;
};

// One record as the journal keeps it and the store takes it.
struct Record {
    enum class Kind { Run, Step, End };
    Kind kind = Kind::Run;
    std::string runId;
    RunRecord run;                                // Run
    StepRecord step;                              // Step
    int64_t endedMs = 0;                          // End
    RunOutcome outcome = RunOutcome::Incomplete;  // End
};
struct RunFilter {
    std::string serial;
    bool serialPrefix = false;  // serial is a prefix of the runs' serials, not the whole
    std::string idPrefix;       // only runs whose id starts with this
    std::string phone;
    std::optional<int64_t> sinceMs;
    bool failedOnly = false;  // anything but passed
    int limit = 100;
};

// A line's questions of its results, over runs started in [sinceMs, untilMs),
// of one station's runs when station is given.
struct Span {
    std::optional<int64_t> sinceMs;
    std::optional<int64_t> untilMs;
    std::optional<std::string> station;
};

// How yield is grouped: one group in all, or by station, sequence, UTC day
// ("2026-12-23") or UTC hour ("2026-12-23T14").
enum class YieldBy { All, Station, Sequence, Day, Hour };

template <>
struct Names<YieldBy> {
    static constexpr Named<YieldBy> table[] = {{YieldBy::All, "all"},
                                               {YieldBy::Station, "station"},
                                               {YieldBy::Sequence, "sequence"},
                                               {YieldBy::Day, "day"},
                                               {YieldBy::Hour, "hour"}};
};

struct YieldGroup {
    std::string key;                               // the group's name; "" when YieldBy::All
    int units = 0;                                 // serials tested
    int firstPass = 0;                             // units whose first run passed
    int finalPass = 0;                             // units whose last run passed
    std::vector<std::pair<RunOutcome, int>> runs;  // runs by outcome, every outcome once
};

// Whether yield ranks the failing steps per group (a station's or a
// sequence's steps are their own), or once over the span (days and hours
// are slices of the same line).
bool ranksPerGroup(YieldBy by);

// A field of a failing step that failed its limit, over the step's failed
// runs: a number's range (min, median, max), a text's most common value.
struct FailedField {
    std::string name;
    int count = 0;                           // its failed measurements
    std::string unit;                        // where known
    std::optional<double> min, median, max;  // when every failed value is a number
    std::string common;                      // else the most common failed value
};

// A step that failed, for a Pareto of failures: most failed first.
struct FailingStep {
    std::string group;                // the group it is ranked in (ranksPerGroup), else ""
    std::string step;                 // the step's text as the sequence had it
    int count = 0;                    // failed runs of it
    std::vector<FailedField> fields;  // most failed first
};

// A field that passed within its marginal band, for what drifts before it
// fails: most often first.
struct MarginalField {
    std::string step;  // the step's text
    std::string field;
    int count = 0;  // its marginal measurements
};

struct YieldReport {
    std::vector<YieldGroup> groups;
    std::vector<FailingStep> failures;  // by group (ranksPerGroup), then most failed first
    int marginalUnits = 0;              // serials with a marginal measurement in the span
    std::vector<MarginalField> marginal;
};

// One measured field of one step, as a line's tools want it: a row of
// `export --csv`, and of the store's measurements table. Or a row of a step
// that failed (or met a link failure) with no field failing its own limit:
// its name says what failed (whatFailed), its text is the step's message.
struct Measurement {
    std::string runId;
    std::string serial;
    std::string station;
    int64_t startedMs = 0;
    int step = 0;  // the step's place in its run
    std::string stepText;
    std::string name;               // the field
    std::optional<Decimal> number;  // the value when the field is a number, exactly
    std::string text;               // the value as text, always
    std::optional<Decimal> low;     // its limits, when an expectation gave them
    std::optional<Decimal> high;
    std::string unit;  // where known
    StepStatus outcome = StepStatus::Pass;
    bool marginal = false;  // passed, only within its limit's marginal band
    bool ofStep = false;    // the failed step's own row, not a field's
    // pass, fail, ..., or marginal: as the outcome column and the export say it.
    std::string outcomeText() const { return marginal ? "marginal" : toText(outcome); }
};

class Store {
  public:
    virtual ~Store() = default;
    // Brings the schema up to this version; safe while other stations do the same.
    virtual void migrate() = 0;
    virtual int schemaVersion() = 0;
    // Each write stands alone and may be repeated: a second copy changes nothing.
    virtual void startRun(const RunRecord& run) = 0;
    virtual void addStep(const std::string& runId, const StepRecord& step) = 0;
    virtual void endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome) = 0;
    // Writes between these two land together.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    virtual std::vector<RunRecord> runs(const RunFilter& filter) = 0;
    virtual std::optional<RunRecord> run(const std::string& id) = 0;
    virtual std::vector<StepRecord> steps(const std::string& runId) = 0;
    // Yield and the failures' Pareto over a span, grouped as asked.
    virtual YieldReport yield(const Span& span, YieldBy by) = 0;
    // The plans the back end gives yield's queries for this form, each query
    // named ("units:", "outcomes:", "failures:" with their fields' values,
    // "marginal units:", "marginal:") and its plan's lines after it: for
    // tests and the bench to show which indexes answer.
    virtual std::string explainYield(const Span& span, YieldBy by) = 0;
    // Every measurement of the runs in a span (of one serial when not empty),
    // and a row for each step that failed with no field failing its limit, in
    // the order of their runs' start and their steps (a step's own row after
    // its fields'), each given to f as it is read (a store's worth never in
    // memory); f returns false to stop. False when f stopped it.
    virtual bool eachMeasurement(const Span& span, const std::string& serial,
                                 const std::function<bool(const Measurement&)>& f) = 0;
    std::vector<Measurement> measurements(const Span& span, const std::string& serial);
    // A long query stops soon after *flag is set (a StoreError, "stopped").
    virtual void stopWhen(const std::atomic<bool>* flag) = 0;

    // Writes a batch in one transaction (and, over a network, one round trip).
    virtual void write(const std::vector<Record>& batch);
    // Of these run ids, those the store holds; one query.
    virtual std::set<std::string> knownRuns(const std::vector<std::string>& ids);
    // Reads the whole store through and says what is wrong, a line each
    // (nothing: it is whole). As long as the store is large: a person's
    // command, never part of opening it.
    virtual std::vector<std::string> check() = 0;
    // Empty while the store's file is still one (SQLite: its header, read from
    // the file, not a cache); else what became of it.
    virtual std::string changed() { return ""; }
};

// The store a --db value names: postgresql://... or postgres://... (libpq's
// URI), else the path of an SQLite file. Throws StoreError when it cannot be
// opened, with a message that shows no password.
std::unique_ptr<Store> openStore(const std::string& target);
std::unique_ptr<Store> openSqlite(const std::string& path);
std::unique_ptr<Store> openPostgres(const std::string& uri);
bool isPostgres(const std::string& target);
// The target as it may be shown: a URI's password replaced by ***.
std::string showTarget(const std::string& target);

// --db, else KOLVANE_STATION_DB, else results.db in the user's data folder
// ($XDG_DATA_HOME/kolvane, or ~/.local/share/kolvane).
std::string defaultTarget();
std::string dataFolder();

// Field values as bytes that decode back to the same values.
std::string encodeFields(const std::vector<Value>& fields);
std::vector<Value> decodeFields(const std::string& bytes);
std::string newRunId();

// A record as one journal line (no newline), and back: nullopt with why for a
// line this station cannot apply (not JSON, a key missing or of another type,
// a state it does not know).
std::string journalLine(const Record& record);
std::optional<Record> parseJournalLine(const std::string& line, std::string& why);

// Records kept first in a local journal file, then in the store. Each record
// is appended to the journal and synced to the disk before the call returns
// (so a station killed, or a power cut, keeps every step acknowledged); records
// that come at once from many threads share one sync (a thread of its own
// writes them). When the journal cannot take a record (its disk full, its
// file unwritable), the store takes it at once; when neither can, the call
// says so and the recorder is at fault (fault()): nothing it takes from then
// on is acknowledged, but a later run's start, which tries again (a damaged
// store: nothing at all). Another thread applies the journal to the store, a batch per transaction,
// and cuts away what the store committed. While the store cannot take them it is tried again, with
// back-off, for as long as the recorder lives. A line that cannot be applied goes to the journal's
// .bad file. Any number of recorders, in any processes, may share one journal. Safe to use from
// many threads.
class Recorder {
    struct Impl;

  public:
    Recorder(std::string target, std::string journalPath);
    // Waits a moment for the writer, never for a stuck store: what it has not
    // written stays in the journal.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool reachable() const;
    std::string why() const;  // why the records are not (all) in the store
    const std::string& journalPath() const;
    std::string badPath() const;  // where lines that cannot be applied go

    // True once the record is durable; false: the station's fault (fault()).
    bool startRun(const RunRecord& run);
    bool addStep(const std::string& runId, const StepRecord& step);
    bool endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome);

    // A step's record handed to the journal's thread and not yet known to be
    // durable, so the run may go on while it syncs (records of one recorder
    // reach the disk in the order given; one behind another shares its sync).
    // wait() blocks until it is durable (true) or can no longer be (false:
    // fault()); an empty one is durable.
    class Pending {
      public:
        Pending() = default;
        bool wait() const;

      private:
        friend class Recorder;
        std::shared_ptr<Impl> mImpl;
        std::shared_ptr<void> mGroup;
    };
    Pending addStepLater(const std::string& runId, const StepRecord& step);
    Pending endRunLater(const std::string& runId, int64_t endedMs, RunOutcome outcome);

    // Called in the writer's thread each time the store commits the ends of
    // runs, with their ids: quick, and calling nothing of this recorder's.
    // Empty: none. Set or cleared at any time; once cleared, never called again.
    void onRunsStored(std::function<void(const std::vector<std::string>& runIds)> f);

    // For fault tables: called in the journal's thread before each append with
    // the records it holds; an error returned fails that append as a failed
    // write or sync does (the store is then tried), after whatever time the
    // call takes. Set before any record.
    using AppendFault = std::function<std::string(const std::vector<Record>&)>;
    void injectAppendFault(AppendFault fault);
    // Why this recorder is at fault: a record neither the journal nor the store
    // took, or the store found damaged (the message names the file and the
    // check to run). ok() while it is not. A run that meets it is a station
    // fault (exit 3), never the unit's failure.
    base::Status fault() const;

    // Records the journal holds that the store has not taken (any station's).
    std::size_t waiting() const;
    // Starts writing what the journal holds now, in the background.
    void wake();
    // Waits while the store takes this recorder's records, as long as it keeps
    // taking them: true once every record recorded so far is in the store and
    // the store is still the one opened, and readable (an SQLite file deleted,
    // replaced or corrupted meanwhile is not); false, with why(), when they
    // stay in the journal.
    bool settle();
    // Writes what the journal holds, in this thread: the number of records
    // written, or -1 with error. error also tells lines moved to the .bad file.
    // Stops between two batches once *stop is set.
    long flush(std::string& error, const std::atomic<bool>* stop = nullptr);

  private:
    Pending later(const Record& r);
    std::shared_ptr<Impl> mImpl;  // shared with the writer thread, which may outlive us
};

// The journal file for a store target: one per store, however its target is
// spelled (a PostgreSQL URI's host, port and database name it, not its text:
// another password or option reaches the same journal).
std::string journalPathFor(const std::string& target);
// What names the store in journalPathFor; and where older stations kept it.
std::string storeKey(const std::string& target);
std::string legacyJournalPathFor(const std::string& target);

// What a failed step's own export row names in its field column: `link`
// for a step the link or the phone's protocol ended (`stopped` in a run that
// was stopped), else the step's kind (`prompt`, `compare`, `push`, `pull`,
// `exec`, `ask`, `wait`), `command` for a command's failure no limit judged.
std::string whatFailed(const std::string& stepText, StepStatus status, RunOutcome run);

// A state as stored, back as its value: a text no station writes is a StoreError.
StepStatus storedStatus(const std::string& text);
RunOutcome storedOutcome(const std::string& text);
Section storedSection(const std::string& text);
// A stored run as the reports show it.
PhoneReport reportOf(const RunRecord& run, const std::vector<StepRecord>& steps);

}  // namespace station
