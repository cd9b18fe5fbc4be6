#pragma once
// Every run's results, kept: a run per phone and sequence, and its steps as
// each ends. Two back ends behind one interface: SQLite, a file that needs no
// set-up, and PostgreSQL, one server for a whole line of stations. Texts are
// kept as bytes, so whatever a phone or a file holds comes back unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "station/core/model.h"

namespace station {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RunRecord {
    std::string id;  // unique across stations: random, 32 hex digits
    std::string station;
    std::string phone;
    std::string serial;
    std::string folder;
    std::string sequence;
    std::string sequenceHash;
    int64_t startedMs = 0;  // Unix time in milliseconds
    std::optional<int64_t> endedMs;
    RunOutcome outcome = RunOutcome::Incomplete;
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
    std::string phone;
    std::optional<int64_t> sinceMs;
    bool failedOnly = false;  // anything but passed
    int limit = 100;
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

    // Writes a batch in one transaction (and, over a network, one round trip).
    virtual void write(const std::vector<Record>& batch);
    // Of these run ids, those the store holds; one query.
    virtual std::set<std::string> knownRuns(const std::vector<std::string>& ids);
    // Checks the store reads whole (SQLite's quick_check); throws StoreError.
    virtual void checkIntegrity() {}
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
// A short hash of a file's bytes, to tell sequences apart (FNV-1a, 64 bits).
std::string fileHash(const std::string& path);

// A record as one journal line (no newline), and back: nullopt with why for a
// line this station cannot apply (not JSON, a key missing or of another type,
// a state it does not know).
std::string journalLine(const Record& record);
std::optional<Record> parseJournalLine(const std::string& line, std::string& why);

// Records kept first in a local journal file, then in the store. Each record
// is appended to the journal before the call returns (so a station killed
// mid-run keeps every step that ended); a thread of its own applies the
// journal to the store, a batch per transaction, and cuts away what the store
// committed. While the store cannot take them it is tried again, with back-off,
// for as long as the recorder lives. A line that cannot be applied goes to the
// journal's .bad file. Any number of recorders, in any processes, may share one
// journal. Safe to use from many threads.
class Recorder {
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

    void startRun(const RunRecord& run);
    void addStep(const std::string& runId, const StepRecord& step);
    void endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome);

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
    long flush(std::string& error);

  private:
    struct Impl;
    std::shared_ptr<Impl> mImpl;  // shared with the writer thread, which may outlive us
};

// The journal file for a store target.
std::string journalPathFor(const std::string& target);

// A state as stored, back as its value: a text no station writes is a StoreError.
StepStatus storedStatus(const std::string& text);
RunOutcome storedOutcome(const std::string& text);
Section storedSection(const std::string& text);
// A stored run as the reports show it.
PhoneReport reportOf(const RunRecord& run, const std::vector<StepRecord>& steps);

}  // namespace station
