#pragma once
// Every run's results, kept: a run per phone and sequence, and its steps as
// each ends. Two back ends behind one interface: SQLite, a file that needs no
// set-up, and PostgreSQL, one server for a whole line of stations. Texts are
// kept as bytes, so whatever a phone or a file holds comes back unchanged.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "station/station.h"

namespace station {

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a run ended; "incomplete" from its start until it ends.
constexpr const char* kIncomplete = "incomplete";
const char* outcomeOf(int exit);  // passed, failed, link failure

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
    std::string outcome = kIncomplete;
};

struct StepRecord {
    int seq = 0;  // its place in the run, from 0
    StepReport step;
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
    virtual void endRun(const std::string& runId, int64_t endedMs, const std::string& outcome) = 0;
    virtual std::vector<RunRecord> runs(const RunFilter& filter) = 0;
    virtual std::optional<RunRecord> run(const std::string& id) = 0;
    virtual std::vector<StepRecord> steps(const std::string& runId) = 0;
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

// Writes records to a store as they come; when the store cannot take them,
// to a spool file beside the default store, whose records are written once
// each when the store answers again (flush, which a run calls first). Safe to
// use from many threads.
class Recorder {
  public:
    Recorder(std::string target, std::string spoolPath);
    ~Recorder();
    bool reachable() const { return mStore != nullptr; }
    const std::string& why() const { return mWhy; }  // why it is not reachable
    const std::string& target() const { return mTarget; }
    const std::string& spoolPath() const { return mSpool; }
    bool spooled() const { return mSpooled; }

    void startRun(const RunRecord& run);
    void addStep(const std::string& runId, const StepRecord& step);
    void endRun(const std::string& runId, int64_t endedMs, const std::string& outcome);
    // Writes what the spool holds; the number of records written, or -1 with error.
    long flush(std::string& error);

  private:
    void record(const std::string& line);
    void apply(Store& store, const std::string& line);
    std::mutex mLock;
    std::string mTarget;
    std::string mSpool;
    std::unique_ptr<Store> mStore;
    std::string mWhy;
    bool mSpooled = false;
};

// The spool file for a store target.
std::string spoolPathFor(const std::string& target);

}  // namespace station
