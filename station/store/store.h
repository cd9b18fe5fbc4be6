#pragma once
// Every run's results, kept: a run per phone and sequence, and its steps as
// each ends. Two back ends behind one interface: SQLite, a file that needs no
// set-up, and PostgreSQL, one server for a whole line of stations. Texts are
// kept as bytes, so whatever a phone or a file holds comes back unchanged.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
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

// Writes records to a store as they come, on a thread of its own so a run
// never waits for the disk or the network (what has queued is written in one
// transaction, within moments of its step's end); when the store cannot take
// them, to a spool file, whose records are written once each when the store
// answers again (flush, which a run calls first). Safe to use from many threads.
class Recorder {
  public:
    Recorder(std::string target, std::string spoolPath);
    ~Recorder();  // writes what is queued first
    bool reachable();
    std::string why();  // why it is not reachable
    const std::string& spoolPath() const { return mSpool; }
    bool spooled() const { return mSpooled; }
    // Returns once every record queued before the call is in the store or the spool.
    void drain();

    void startRun(const RunRecord& run);
    void addStep(const std::string& runId, const StepRecord& step);
    void endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome);
    // Writes what the spool holds; the number of records written, or -1 with error.
    long flush(std::string& error);

  private:
    // A record: how it goes to the store, and its spool line.
    struct Item {
        std::function<void(Store&)> direct;
        std::function<std::string()> line;
    };
    void record(Item item);
    void writer();
    void write(std::vector<Item>& batch);
    void spool(const std::string& line);
    // False for a whole line this station cannot apply (not ours, a state it does not know).
    // keptRuns: the runs whose own line was kept, whose steps and end stay too.
    bool apply(Store& store, const std::string& line, std::set<std::string>& keptRuns);
    bool applyRecord(Store& store, const nlohmann::json& record);

    std::mutex mLock;  // the store, the spool, why
    std::string mTarget;
    std::string mSpool;
    std::unique_ptr<Store> mStore;
    std::string mWhy;
    std::atomic<bool> mSpooled{false};

    std::mutex mQueueLock;
    std::condition_variable mQueued;
    std::condition_variable mDrained;
    std::deque<Item> mQueue;
    uint64_t mQueuedCount = 0;   // records queued since the start
    uint64_t mWrittenCount = 0;  // of those, written to the store or the spool
    bool mStop = false;
    std::thread mWriter;
};

// The spool file for a store target.
std::string spoolPathFor(const std::string& target);

// A state as stored, back as its value: a text no station writes is a StoreError.
StepStatus storedStatus(const std::string& text);
RunOutcome storedOutcome(const std::string& text);
Section storedSection(const std::string& text);
// A stored run as the reports show it.
PhoneReport reportOf(const RunRecord& run, const std::vector<StepRecord>& steps);

}  // namespace station
