// The results store in an SQLite file: WAL, so readers never wait for the
// station's writers, and a busy timeout, so several stations can share a file.
#include <sqlite3.h>

#include <cstring>

#include "station/store/run_json.h"
#include "station/store/store.h"

namespace station {

namespace {

// One entry per schema version, applied in order.
const char* const kMigrations[] = {
    "CREATE TABLE runs ("
    " id TEXT PRIMARY KEY, station BLOB NOT NULL, phone BLOB NOT NULL, serial BLOB NOT NULL,"
    " folder BLOB NOT NULL, sequence BLOB NOT NULL, sequence_hash TEXT NOT NULL,"
    " started_ms INTEGER NOT NULL, ended_ms INTEGER, outcome TEXT NOT NULL);"
    "CREATE INDEX runs_started ON runs(started_ms);"
    "CREATE INDEX runs_serial ON runs(serial);"
    "CREATE TABLE steps ("
    " run_id TEXT NOT NULL REFERENCES runs(id), seq INTEGER NOT NULL, line INTEGER NOT NULL,"
    " text BLOB NOT NULL, status TEXT NOT NULL, fields BLOB NOT NULL, message BLOB NOT NULL,"
    " seconds REAL NOT NULL, PRIMARY KEY (run_id, seq));",
    // A step's section, limits (run_json.h's encoding), prompt answer and tries;
    // the steps stored before read as main steps sent once.
    "ALTER TABLE steps ADD COLUMN section TEXT NOT NULL DEFAULT 'main';"
    "ALTER TABLE steps ADD COLUMN limits BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE steps ADD COLUMN answer_by BLOB;"
    "ALTER TABLE steps ADD COLUMN answer_ms INTEGER;"
    "ALTER TABLE steps ADD COLUMN tries INTEGER NOT NULL DEFAULT 1;",
};

class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : mDb(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr) != SQLITE_OK) {
            throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
        }
    }
    ~Statement() { sqlite3_finalize(mStmt); }
    // Ready to be bound and run again.
    Statement& reset() {
        sqlite3_reset(mStmt);
        sqlite3_clear_bindings(mStmt);
        return *this;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bytes(int i, const std::string& v) {
        check(sqlite3_bind_blob(mStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& text(int i, const std::string& v) {
        check(sqlite3_bind_text(mStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& integer(int i, int64_t v) {
        check(sqlite3_bind_int64(mStmt, i, v));
        return *this;
    }
    Statement& real(int i, double v) {
        check(sqlite3_bind_double(mStmt, i, v));
        return *this;
    }
    Statement& null(int i) {
        check(sqlite3_bind_null(mStmt, i));
        return *this;
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(mStmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(mDb));
    }
    std::string blob(int col) {
        const void* p = sqlite3_column_blob(mStmt, col);
        const int n = sqlite3_column_bytes(mStmt, col);
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : "";
    }
    int64_t int64(int col) { return sqlite3_column_int64(mStmt, col); }
    double dbl(int col) { return sqlite3_column_double(mStmt, col); }
    bool isNull(int col) { return sqlite3_column_type(mStmt, col) == SQLITE_NULL; }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(mDb));
    }
    sqlite3* mDb;
    sqlite3_stmt* mStmt = nullptr;
};

class SqliteStore : public Store {
  public:
    explicit SqliteStore(const std::string& path) : mPath(path) {
        if (sqlite3_open_v2(path.c_str(), &mDb,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            const std::string why = mDb ? sqlite3_errmsg(mDb) : "out of memory";
            sqlite3_close(mDb);
            throw StoreError("cannot open the results store " + path + ": " + why);
        }
        sqlite3_busy_timeout(mDb, 10000);
        try {
            exec("PRAGMA journal_mode=WAL");
            exec("PRAGMA foreign_keys=ON");
            exec("PRAGMA synchronous=NORMAL");
        } catch (const StoreError& e) {
            sqlite3_close(mDb);  // a file that is not a database: no destructor runs
            throw StoreError("cannot open the results store " + path + ": " + e.what());
        }
    }
    ~SqliteStore() override {
        mAddStep.reset();
        sqlite3_close(mDb);
    }

    void migrate() override {
        exec("BEGIN IMMEDIATE");
        try {
            exec("CREATE TABLE IF NOT EXISTS kolvane_schema (version INTEGER NOT NULL)");
            const int version = currentVersion();
            const int known = static_cast<int>(std::size(kMigrations));
            if (version > known) {
                throw StoreError("the results store has schema version " + std::to_string(version) +
                                 "; this station knows up to " + std::to_string(known));
            }
            for (int v = version; v < static_cast<int>(std::size(kMigrations)); ++v) {
                exec(kMigrations[v]);
            }
            if (version == 0) {
                exec("INSERT INTO kolvane_schema (version) VALUES (0)");
            }
            Statement(mDb, "UPDATE kolvane_schema SET version = ?")
                .integer(1, static_cast<int64_t>(std::size(kMigrations)))
                .step();
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    int schemaVersion() override { return currentVersion(); }
    void checkIntegrity() override {
        Statement s(mDb, "PRAGMA quick_check");
        const std::string first = s.step() ? s.blob(0) : "";
        if (first != "ok") {
            throw StoreError("the results store " + mPath + " is damaged: " + printable(first));
        }
    }
    std::string changed() override {
        // Through SQLite's own descriptor: one of ours, closed, would drop its locks.
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(mDb, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
            file == nullptr || file->pMethods == nullptr) {
            return "";
        }
        sqlite3_int64 size = 0;
        if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size == 0) return "";
        static const char kMagic[] = "SQLite format 3";  // with its NUL, the first 16 bytes
        char head[sizeof kMagic] = {};
        const int rc = file->pMethods->xRead(file, head, sizeof head, 0);
        if (rc != SQLITE_OK || std::memcmp(head, kMagic, sizeof head) != 0)
            return "the results store " + mPath + " is damaged: it is no longer an SQLite file";
        return "";
    }
    // IMMEDIATE: the write lock is taken (or waited for) at the start.
    void begin() override { exec("BEGIN IMMEDIATE"); }
    void commit() override { exec("COMMIT"); }
    void rollback() noexcept override { sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr); }

    void startRun(const RunRecord& r) override {
        Statement s(mDb,
                    "INSERT OR IGNORE INTO runs (id, station, phone, serial, folder, sequence, "
                    "sequence_hash, started_ms, ended_ms, outcome) VALUES (?,?,?,?,?,?,?,?,?,?)");
        s.text(1, r.id).bytes(2, r.station).bytes(3, r.phone).bytes(4, r.serial);
        s.bytes(5, r.folder).bytes(6, r.sequence).text(7, r.sequenceHash).integer(8, r.startedMs);
        if (r.endedMs) {
            s.integer(9, *r.endedMs);
        } else {
            s.null(9);
        }
        s.text(10, toText(r.outcome)).step();
    }
    void addStep(const std::string& runId, const StepRecord& st) override {
        // Prepared once: a run writes one of these per step.
        if (!mAddStep) {
            mAddStep = std::make_unique<Statement>(
                mDb,
                "INSERT OR IGNORE INTO steps (run_id, seq, line, text, status, fields, message, "
                "seconds, section, limits, answer_by, answer_ms, tries) "
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
        }
        Statement& s = mAddStep->reset()
                           .text(1, runId)
                           .integer(2, st.seq)
                           .integer(3, st.step.line)
                           .bytes(4, st.step.text)
                           .text(5, toText(st.step.status))
                           .bytes(6, encodeFields(st.step.fields))
                           .bytes(7, st.step.message)
                           .real(8, st.step.seconds)
                           .text(9, toText(st.step.section))
                           .bytes(10, encodeLimits(st.step.limits))
                           .integer(13, st.step.tries);
        if (st.step.answer) {
            s.bytes(11, st.step.answer->by).integer(12, st.step.answer->atMs);
        } else {
            s.null(11).null(12);
        }
        s.step();
        mAddStep->reset();
    }
    void endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome) override {
        Statement(mDb, "UPDATE runs SET ended_ms = ?, outcome = ? WHERE id = ?")
            .integer(1, endedMs)
            .text(2, toText(outcome))
            .text(3, runId)
            .step();
    }
    std::vector<RunRecord> runs(const RunFilter& f) override {
        Statement s(mDb,
                    "SELECT id, station, phone, serial, folder, sequence, sequence_hash, "
                    "started_ms, ended_ms, outcome FROM runs WHERE (? = 0 OR serial = ?) AND "
                    "(? = 0 OR phone = ?) AND started_ms >= ? AND (? = 0 OR outcome <> ?) "
                    "ORDER BY started_ms DESC, id LIMIT ?");
        s.integer(1, !f.serial.empty()).bytes(2, f.serial).integer(3, !f.phone.empty());
        s.bytes(4, f.phone).integer(5, f.sinceMs.value_or(INT64_MIN)).integer(6, f.failedOnly);
        s.text(7, toText(RunOutcome::Passed)).integer(8, f.limit);
        std::vector<RunRecord> out;
        while (s.step()) out.push_back(row(s));
        return out;
    }
    std::optional<RunRecord> run(const std::string& id) override {
        Statement s(mDb,
                    "SELECT id, station, phone, serial, folder, sequence, sequence_hash, "
                    "started_ms, ended_ms, outcome FROM runs WHERE id = ?");
        s.text(1, id);
        if (!s.step()) return std::nullopt;
        return row(s);
    }
    std::vector<StepRecord> steps(const std::string& runId) override {
        Statement s(mDb,
                    "SELECT seq, line, text, status, fields, message, seconds, section, limits, "
                    "answer_by, answer_ms, tries FROM steps WHERE run_id = ? ORDER BY seq");
        s.text(1, runId);
        std::vector<StepRecord> out;
        while (s.step()) {
            StepRecord r;
            r.seq = static_cast<int>(s.int64(0));
            r.step.line = static_cast<int>(s.int64(1));
            r.step.text = s.blob(2);
            r.step.status = storedStatus(s.blob(3));
            r.step.fields = decodeFields(s.blob(4));
            r.step.message = s.blob(5);
            r.step.seconds = s.dbl(6);
            r.step.section = storedSection(s.blob(7));
            r.step.limits = decodeLimits(s.blob(8));
            if (!s.isNull(9)) r.step.answer = Answer{s.blob(9), s.int64(10)};
            r.step.tries = static_cast<int>(s.int64(11));
            out.push_back(std::move(r));
        }
        return out;
    }

  private:
    static RunRecord row(Statement& s) {
        RunRecord r;
        r.id = s.blob(0);
        r.station = s.blob(1);
        r.phone = s.blob(2);
        r.serial = s.blob(3);
        r.folder = s.blob(4);
        r.sequence = s.blob(5);
        r.sequenceHash = s.blob(6);
        r.startedMs = s.int64(7);
        if (!s.isNull(8)) r.endedMs = s.int64(8);
        r.outcome = storedOutcome(s.blob(9));
        return r;
    }
    int currentVersion() {
        Statement exists(mDb, "SELECT count(*) FROM sqlite_master WHERE name = 'kolvane_schema'");
        exists.step();
        if (exists.int64(0) == 0) return 0;
        Statement s(mDb, "SELECT version FROM kolvane_schema");
        return s.step() ? static_cast<int>(s.int64(0)) : 0;
    }
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(mDb, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string why = err ? err : "?";
            sqlite3_free(err);
            throw StoreError("SQLite: " + why);
        }
    }
    std::string mPath;
    sqlite3* mDb = nullptr;
    std::unique_ptr<Statement> mAddStep;  // finalized before the database closes
};

}  // namespace

std::unique_ptr<Store> openSqlite(const std::string& path) {
    return std::make_unique<SqliteStore>(path);
}

}  // namespace station
