// The results store in an SQLite file: WAL, so readers never wait for the
// station's writers, and a busy timeout, so several stations can share a file.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "station/store/columns.h"
#include "station/store/reading.h"
#include "station/store/run_json.h"
#include "station/store/store.h"

namespace station {

namespace {

// The schema before it was readable, version by version: what a store of
// those versions is brought up to before it is converted.
const char* const kOldMigrations[] = {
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
    "ALTER TABLE steps ADD COLUMN section TEXT NOT NULL DEFAULT 'main';"
    "ALTER TABLE steps ADD COLUMN limits BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE steps ADD COLUMN answer_by BLOB;"
    "ALTER TABLE steps ADD COLUMN answer_ms INTEGER;"
    "ALTER TABLE steps ADD COLUMN tries INTEGER NOT NULL DEFAULT 1;",
};
constexpr int kOldVersion = static_cast<int>(std::size(kOldMigrations));
// Texts as text, times as ISO-8601 text in UTC, each field a measurement row.
// The readable schema's changes since it was made, in order: a store of
// kReadable or later is brought up by them, in the migration's transaction.
constexpr int kReadable = 3;
const char* const kMigrations[] = {
    // 4: the hash covers the whole expanded plan, and is named for it.
    "ALTER TABLE runs RENAME COLUMN sequence_hash TO plan_hash;",
    // 5: where a prompt was answered; older answers keep none.
    "ALTER TABLE steps ADD COLUMN answer_channel TEXT;",
    // 6: the fixture address the run's exec steps were given; older runs had none.
    "ALTER TABLE runs ADD COLUMN fixture TEXT;",
};
constexpr int kVersion = kReadable + static_cast<int>(std::size(kMigrations));
constexpr const char* kSchema =
    "CREATE TABLE runs ("
    " id TEXT PRIMARY KEY, station TEXT NOT NULL, phone TEXT NOT NULL, serial TEXT NOT NULL,"
    " operator TEXT NOT NULL, folder TEXT NOT NULL, sequence TEXT NOT NULL,"
    " plan_hash TEXT NOT NULL, started TEXT NOT NULL, ended TEXT, outcome TEXT NOT NULL,"
    " refusal TEXT NOT NULL, raw BLOB, fixture TEXT);"
    "CREATE INDEX runs_started ON runs(started);"
    "CREATE INDEX runs_serial_started ON runs(serial, started, outcome, id);"
    "CREATE INDEX runs_phone_started ON runs(phone, started);"
    "CREATE INDEX runs_outcome ON runs(outcome);"
    "CREATE TABLE steps ("
    " run_id TEXT NOT NULL REFERENCES runs(id), step INTEGER NOT NULL, line INTEGER NOT NULL,"
    " section TEXT NOT NULL, text TEXT NOT NULL, status TEXT NOT NULL, message TEXT NOT NULL,"
    " seconds REAL NOT NULL, tries INTEGER NOT NULL, repeats TEXT NOT NULL,"
    " limits TEXT NOT NULL, answer_by TEXT, answer_at TEXT, answer_channel TEXT, raw BLOB,"
    " PRIMARY KEY (run_id, step));"
    "CREATE TABLE measurements ("
    " run_id TEXT NOT NULL, step INTEGER NOT NULL, position INTEGER NOT NULL,"
    " name TEXT NOT NULL, value NUMERIC, value_text TEXT NOT NULL, low NUMERIC, high NUMERIC,"
    " rule TEXT, unit TEXT, outcome TEXT NOT NULL, raw BLOB,"
    " PRIMARY KEY (run_id, step, position),"
    " FOREIGN KEY (run_id, step) REFERENCES steps(run_id, step));"
    // The failures' Pareto reads the failed rows only.
    "CREATE INDEX steps_failed ON steps(text, run_id, step) WHERE status = 'fail';"
    "CREATE INDEX measurements_failed ON measurements(run_id, step, name, value_text)"
    " WHERE outcome = 'fail' AND rule IS NOT NULL;"
    "CREATE INDEX measurements_marginal ON measurements(run_id, step) WHERE outcome = 'marginal';"
    // Each unit's first and last run, kept as runs are written: yield over
    // the whole store reads a row a unit, not every run.
    "CREATE TABLE units (serial TEXT PRIMARY KEY, first_run TEXT NOT NULL,"
    " first_passed INTEGER NOT NULL, last_run TEXT NOT NULL, last_passed INTEGER NOT NULL);"
    "CREATE INDEX units_passed ON units(first_passed, last_passed);"
    "CREATE TABLE schema_version (version INTEGER NOT NULL);";

constexpr const char* kRunColumns =
    "id, station, phone, serial, operator, folder, sequence, plan_hash, started, ended, "
    "outcome, refusal, raw, fixture";

// SQLite's last error as a StoreError; a file found damaged says so, and
// names the file and the check a person runs on it.
[[noreturn]] void fail(sqlite3* db) {
    const int code = sqlite3_errcode(db);
    if (code == SQLITE_INTERRUPT) throw StoreError("stopped");
    const std::string why = std::string("SQLite: ") + sqlite3_errmsg(db);
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
        const char* name = sqlite3_db_filename(db, "main");
        const std::string path = name != nullptr ? name : "";
        throw StoreDamaged("the results store " + path + " is damaged (" + why +
                           "); run kolvane-station check --db " + path);
    }
    throw StoreError(why);
}

class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : mDb(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr) != SQLITE_OK) fail(db);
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
        fail(mDb);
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
        if (rc != SQLITE_OK) fail(mDb);
    }
    sqlite3* mDb;
    sqlite3_stmt* mStmt = nullptr;
};

// SQLite keeps memory statistics under one lock for the whole process,
// taken by every allocation of every connection: with 64 runs storing
// their steps at once, threads spent more time queued on it than working.
// Off, before the library starts, as nothing here reads them.
void configureOnce() {
    // The initializer of a local static runs once, even when several threads open stores at the
    // same moment, and the others wait for it. That matters because sqlite3_config is not
    // thread-safe itself and is refused once the library is initialized.
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

class SqliteStore : public Store {
  public:
    explicit SqliteStore(const std::string& path) : mPath(path) {
        configureOnce();
        // Operators' ids are in it: a new store is the station user's alone
        // (SQLite gives its -wal and -shm files the same mode).
        if (path.rfind("file:", 0) != 0 && path != ":memory:") {
            const int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (made >= 0) ::close(made);
        }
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
            // Each commit synced: the journal lets go of what the store committed,
            // so a commit a power cut could undo would lose acknowledged records.
            exec("PRAGMA synchronous=FULL");
            // LIKE compares bytes, as = does, so a prefix search uses the index.
            exec("PRAGMA case_sensitive_like=ON");
        } catch (const StoreDamaged&) {
            sqlite3_close(mDb);  // a file that is not a database: no destructor runs
            throw;
        } catch (const StoreError& e) {
            sqlite3_close(mDb);
            throw StoreError("cannot open the results store " + path + ": " + e.what());
        }
    }
    ~SqliteStore() override {
        mStartRun.reset();
        mAddStep.reset();
        mAddMeasure.reset();
        mRefreshUnit.reset();
        mDropUnit.reset();
        sqlite3_close(mDb);
    }

    void migrate() override {
        exec("BEGIN IMMEDIATE");
        try {
            const int version = currentVersion();
            if (version > kVersion) {
                throw StoreError("the results store has schema version " + std::to_string(version) +
                                 "; this station knows up to " + std::to_string(kVersion));
            }
            if (version == 0) {
                exec(kSchema);
                Statement(mDb, "INSERT INTO schema_version (version) VALUES (?)")
                    .integer(1, kVersion)
                    .step();
            } else if (version < kReadable) {
                for (int v = version; v < kOldVersion; ++v) exec(kOldMigrations[v]);
                convertFromOld();
            } else if (version < kVersion) {
                for (int v = version; v < kVersion; ++v) exec(kMigrations[v - kReadable]);
                Statement(mDb, "UPDATE schema_version SET version = ?").integer(1, kVersion).step();
            }
            // Indexes a newer station added, made where a store lacks them.
            exec(
                "CREATE INDEX IF NOT EXISTS failed_steps_by_run ON steps(run_id, step) "
                "WHERE status = 'fail'");
            exec(
                "CREATE INDEX IF NOT EXISTS measurements_marginal ON measurements(run_id, step) "
                "WHERE outcome = 'marginal'");
            exec("COMMIT");
        } catch (...) {
            sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    int schemaVersion() override { return currentVersion(); }
    std::vector<std::string> check() override {
        // Every page of the file read; what SQLite finds wrong, a line each.
        Statement s(mDb, "PRAGMA integrity_check(100)");
        std::vector<std::string> problems;
        while (s.step()) {
            const std::string text = s.blob(0);
            if (text == "ok") continue;
            std::size_t at = 0;
            for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
                problems.push_back(printable(text.substr(at, nl - at)));
            problems.push_back(printable(text.substr(at)));
        }
        return problems;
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
            return "the results store " + mPath +
                   " is damaged: it is no longer an SQLite file; run kolvane-station check --db " +
                   mPath;
        return "";
    }
    // IMMEDIATE: the write lock is taken (or waited for) at the start.
    void begin() override { exec("BEGIN IMMEDIATE"); }
    void commit() override { exec("COMMIT"); }
    void rollback() noexcept override { sqlite3_exec(mDb, "ROLLBACK", nullptr, nullptr, nullptr); }

    void startRun(const RunRecord& r) override {
        if (!mStartRun) {
            mStartRun = std::make_unique<Statement>(
                mDb,
                "INSERT OR IGNORE INTO runs (id, station, phone, serial, operator, folder, "
                "sequence, plan_hash, started, ended, outcome, refusal, raw, fixture) "
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        }
        RowTexts t;
        Statement& s = mStartRun->reset();
        s.text(1, t.put("id", r.id)).text(2, t.put("station", r.station));
        s.text(3, t.put("phone", r.phone)).text(4, t.put("serial", r.serial));
        s.text(5, t.put("operator", r.operatorId)).text(6, t.put("folder", r.folder));
        s.text(7, t.put("sequence", r.sequence)).text(8, t.put("plan_hash", r.planHash));
        s.text(9, isoTime(r.startedMs));
        if (r.endedMs) {
            s.text(10, isoTime(*r.endedMs));
        } else {
            s.null(10);
        }
        s.text(11, toText(r.outcome)).text(12, t.put("refusal", r.refusal));
        if (r.fixture.empty()) {
            s.null(14);
        } else {
            s.text(14, t.put("fixture", r.fixture));
        }
        optionalBytes(s, 13, t.raw());
        s.step();
        mStartRun->reset();
        refreshUnit(cleanText(r.serial));
    }
    void addStep(const std::string& runId, const StepRecord& st) override {
        // Prepared once: a run writes these for each step.
        if (!mAddStep) {
            mAddStep = std::make_unique<Statement>(
                mDb,
                "INSERT OR IGNORE INTO steps (run_id, step, line, section, text, status, message, "
                "seconds, tries, repeats, limits, answer_by, answer_at, answer_channel, raw) "
                "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
            mAddMeasure = std::make_unique<Statement>(
                mDb,
                "INSERT OR IGNORE INTO measurements (run_id, step, position, name, value, "
                "value_text, low, high, rule, unit, outcome, raw) VALUES "
                "(?,?,?,?,?,?,?,?,?,?,?,?)");
        }
        const StepReport& step = st.step;
        RowTexts t;
        Statement& s = mAddStep->reset();
        s.text(1, runId).integer(2, st.seq).integer(3, step.line).text(4, toText(step.section));
        s.text(5, t.put("text", step.text)).text(6, toText(step.status));
        s.text(7, t.put("message", step.message)).real(8, step.seconds).integer(9, step.tries);
        s.text(10, repeatsJson(step.repeats)).text(11, limitsJson(step.limits));
        t.put("repeats", encodeRepeats(step.repeats));  // its exact bytes, when not clean
        t.put("limits", encodeLimits(step.limits));
        if (step.answer) {
            s.text(12, t.put("answer_by", step.answer->by)).text(13, isoTime(step.answer->atMs));
            if (step.answer->channel) {
                s.text(14, toText(*step.answer->channel));
            } else {
                s.null(14);
            }
        } else {
            s.null(12).null(13).null(14);
        }
        optionalBytes(s, 15, t.raw());
        s.step();
        mAddStep->reset();
        for (const MeasureRow& m : measureRows(step)) {
            RowTexts mt;
            Statement& q = mAddMeasure->reset();
            q.text(1, runId).integer(2, st.seq).integer(3, m.position);
            q.text(4, mt.put("name", m.value.name));
            if (m.value.isText) {
                q.null(5).text(6, mt.put("value_text", m.value.text));
            } else {
                // The exact decimal stays in value_text; value is for SQL's sums and sorts.
                optionalNumber(q, 5, m.value.number);
                q.text(6, m.value.number.text());
            }
            optionalNumber(q, 7, m.low);
            optionalNumber(q, 8, m.high);
            if (m.rule) {
                q.text(9, mt.put("rule", *m.rule));
            } else {
                q.null(9);
            }
            if (m.unit.empty()) {
                q.null(10);
            } else {
                q.text(10, mt.put("unit", m.unit));
            }
            q.text(11, m.outcomeText());
            optionalBytes(q, 12, mt.raw());
            q.step();
            mAddMeasure->reset();
        }
    }
    void endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome) override {
        Statement(mDb, "UPDATE runs SET ended = ?, outcome = ? WHERE id = ?")
            .text(1, isoTime(endedMs))
            .text(2, toText(outcome))
            .text(3, runId)
            .step();
        Statement serial(mDb, "SELECT serial FROM runs WHERE id = ?");
        serial.text(1, runId);
        if (serial.step()) refreshUnit(serial.blob(0));
    }
    std::vector<RunRecord> runs(const RunFilter& f) override {
        // Only the filters given, so each combination has a plan of its own.
        std::string sql = std::string("SELECT ") + kRunColumns + " FROM runs WHERE 1";
        std::vector<std::string> binds;
        const std::string serial = cleanText(f.serial);
        if (!f.serial.empty() && f.serialPrefix) {
            sql += " AND serial LIKE ? ESCAPE '\\'";
            binds.push_back(likePrefix(f.serial));
        } else if (!f.serial.empty()) {
            sql += " AND serial = ?";
            binds.push_back(serial);
        }
        if (!f.phone.empty()) {
            sql += " AND phone = ?";
            binds.push_back(cleanText(f.phone));
        }
        if (!f.idPrefix.empty()) {
            sql += " AND id LIKE ? ESCAPE '\\'";
            binds.push_back(likePrefix(f.idPrefix));
        }
        if (f.sinceMs) {
            sql += " AND started >= ?";
            binds.push_back(isoTime(*f.sinceMs));
        }
        if (f.failedOnly) {
            sql += " AND outcome <> ?";
            binds.push_back(toText(RunOutcome::Passed));
        }
        sql += " ORDER BY started DESC, id LIMIT ?";
        Statement s(mDb, sql.c_str());
        int i = 1;
        for (const std::string& b : binds) s.text(i++, b);
        s.integer(i, f.limit);
        std::vector<RunRecord> out;
        while (s.step()) {
            RunRecord r = row(s);
            // A text shown with U+FFFD matches others so shown: the bytes decide.
            if (!f.serial.empty() &&
                !(f.serialPrefix ? r.serial.rfind(f.serial, 0) == 0 : r.serial == f.serial))
                continue;
            if (!f.phone.empty() && r.phone != f.phone) continue;
            out.push_back(std::move(r));
        }
        return out;
    }
    std::optional<RunRecord> run(const std::string& id) override {
        Statement s(mDb,
                    (std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = ?").c_str());
        s.text(1, cleanText(id));
        while (s.step()) {
            RunRecord r = row(s);
            if (r.id == id) return r;
        }
        return std::nullopt;
    }
    std::vector<StepRecord> steps(const std::string& runId) override {
        Statement s(mDb,
                    "SELECT step, line, section, text, status, message, seconds, tries, repeats, "
                    "limits, answer_by, answer_at, answer_channel, raw FROM steps WHERE run_id = ? "
                    "ORDER BY step");
        s.text(1, runId);
        std::vector<StepRecord> out;
        while (s.step()) {
            StepRecord r;
            const RawTexts raw(s.blob(13));
            r.seq = static_cast<int>(s.int64(0));
            r.step.line = static_cast<int>(s.int64(1));
            r.step.section = storedSection(s.blob(2));
            r.step.text = raw.get("text", s.blob(3));
            r.step.status = storedStatus(s.blob(4));
            r.step.message = raw.get("message", s.blob(5));
            r.step.seconds = s.dbl(6);
            r.step.tries = static_cast<int>(s.int64(7));
            r.step.repeats = raw.has("repeats") ? decodeRepeats(raw.get("repeats", ""))
                                                : repeatsFromJson(s.blob(8));
            r.step.limits = storedLimits(s.blob(9), raw);
            if (!s.isNull(10)) {
                r.step.answer =
                    Answer{raw.get("answer_by", s.blob(10)), parseIsoTime(s.blob(11)).value_or(0),
                           s.isNull(12) ? std::nullopt : fromText<Channel>(s.blob(12))};
            }
            out.push_back(std::move(r));
        }
        Statement m(mDb,
                    "SELECT step, name, value IS NULL, value, value_text, raw, unit FROM "
                    "measurements WHERE run_id = ? ORDER BY step, position");
        m.text(1, runId);
        std::size_t at = 0;
        while (m.step()) {
            const int step = static_cast<int>(m.int64(0));
            while (at < out.size() && out[at].seq < step) ++at;
            if (at == out.size() || out[at].seq != step) continue;
            const RawTexts raw(m.blob(5));
            const std::string name = raw.get("name", m.blob(1));
            out[at].step.fields.push_back(
                m.int64(2) != 0 ? Value::ofText(name, raw.get("value_text", m.blob(4)))
                                : Value::ofNumber(name, storedNumber(m.blob(4))));
            if (!m.isNull(6)) out[at].step.fields.back().unit = raw.get("unit", m.blob(6));
        }
        return out;
    }

    // The four questions a yield asks, as SQL. A span is read from its runs
    // (runs_started), and each failed step and measurement looked up from its
    // run: the answer costs what the span holds, not the store. With no span,
    // the units table answers the one-group form and the failed-rows indexes
    // the failures.
    static YieldSql yieldSql(const Span& span, YieldBy by) {
        const std::string key = by == YieldBy::Station    ? "r.station"
                                : by == YieldBy::Sequence ? "r.sequence"
                                : by == YieldBy::Day      ? "substr(r.started, 1, 10)"
                                : by == YieldBy::Hour     ? "substr(r.started, 1, 13)"
                                                          : "''";
        // The failing steps' group: the yield's, or one for the span.
        const std::string rank = ranksPerGroup(by) ? key : "''";
        const bool timed = span.sinceMs || span.untilMs;
        const bool spanned = timed || span.station;
        const std::string where = spanWhere(span, "r.");
        const std::string runs = timed ? "runs r INDEXED BY runs_started" : "runs r";
        YieldSql q;
        q.fromUnitsTable = by == YieldBy::All && !spanned;
        q.units = q.fromUnitsTable
                      ? "SELECT '', count(*), coalesce(sum(first_passed), 0), "
                        "coalesce(sum(last_passed), 0) FROM units"
                      // Each unit's first and last run in one pass: the smallest and
                      // largest of started, id and whether it passed, in that order.
                      : "SELECT k, count(*), sum(substr(f, -1) = '1'), sum(substr(l, -1) = '1') "
                        "FROM (SELECT " +
                            key +
                            " AS k, min(r.started || r.id || (r.outcome = 'passed')) AS f, "
                            "max(r.started || r.id || (r.outcome = 'passed')) AS l FROM " +
                            runs + " WHERE r.serial <> '' AND r.outcome <> 'refused'" + where +
                            " GROUP BY k, r.serial) GROUP BY k";
        q.outcomes = q.fromUnitsTable ? "SELECT '', outcome, count(*) FROM runs GROUP BY 2"
                                      : "SELECT " + key + ", r.outcome, count(*) FROM " + runs +
                                            " WHERE 1" + where + " GROUP BY 1, 2";
        // Each failed step with each of its fields that failed a limit: the
        // steps' runs and the fields' values counted here, in one pass over
        // the failed steps (SQLite has no median, nor grouping sets).
        const std::string fields =
            " LEFT JOIN measurements m INDEXED BY measurements_failed ON m.run_id = s.run_id AND "
            "m.step = s.step AND m.outcome = 'fail' AND m.rule IS NOT NULL";
        const std::string columns =
            "SELECT " + rank + ", s.text, s.run_id, m.name, m.value_text, m.value, m.unit FROM ";
        if (spanned) {
            // CROSS JOIN: SQLite keeps this order, the span's runs first.
            q.failures = columns + runs +
                         " CROSS JOIN steps s INDEXED BY failed_steps_by_run ON s.run_id = r.id" +
                         fields + " WHERE s.status = 'fail'" + where;
        } else {
            // Grouped, each failed step's run is looked up for its group.
            const std::string ofRun = ranksPerGroup(by) ? " JOIN runs r ON r.id = s.run_id" : "";
            q.failures = columns + "steps s" + ofRun + fields + " WHERE s.status = 'fail'";
        }
        // In order, so a step's runs are counted as they pass: none kept.
        q.failures += " ORDER BY 1, 2, 3";
        // What passed only within a marginal band: the units, and the fields
        // most marginal first; a span's from its runs, the store's from the
        // marginal rows' index.
        const std::string marginal =
            spanned ? runs +
                          " CROSS JOIN measurements m INDEXED BY measurements_marginal ON "
                          "m.run_id = r.id"
                    : "measurements m INDEXED BY measurements_marginal CROSS JOIN runs r ON "
                      "r.id = m.run_id";
        q.marginalUnits = "SELECT count(DISTINCT r.serial) FROM " + marginal +
                          " WHERE m.outcome = 'marginal' AND r.serial <> ''" + where;
        q.marginal = "SELECT s.text, m.name, count(*) FROM " + marginal +
                     " CROSS JOIN steps s ON s.run_id = m.run_id AND s.step = m.step WHERE "
                     "m.outcome = 'marginal'" +
                     where + " GROUP BY 1, 2 ORDER BY 3 DESC, 1, 2";
        return q;
    }

    std::string explainYield(const Span& span, YieldBy by) override {
        const YieldSql q = yieldSql(span, by);
        std::string out;
        for (const auto& [name, sql] : q.named()) {
            out += std::string(name) + ":\n";
            Statement s(mDb, ("EXPLAIN QUERY PLAN " + *sql).c_str());
            bindSpan(s, span, 1);
            while (s.step()) out += "  " + s.blob(3) + "\n";
        }
        return out;
    }

    YieldReport yield(const Span& span, YieldBy by) override {
        // A day's runs and their failed rows stay in memory across the four
        // questions of them; then SQLite's own 2 MiB again, as an export needs.
        exec("PRAGMA cache_size=-16384");
        struct Restore {
            sqlite3* db;
            ~Restore() { sqlite3_exec(db, "PRAGMA cache_size=-2000", nullptr, nullptr, nullptr); }
        } restore{mDb};
        const YieldSql q = yieldSql(span, by);
        YieldReport out;
        std::map<std::string, YieldGroup> groups;
        auto group = [&](const std::string& k) -> YieldGroup& {
            YieldGroup& g = groups[k];
            if (g.runs.empty()) {
                g.key = k;
                for (const auto& n : Names<RunOutcome>::table) g.runs.emplace_back(n.value, 0);
            }
            return g;
        };
        {
            Statement s(mDb, q.units.c_str());
            if (!q.fromUnitsTable) bindSpan(s, span, 1);
            while (s.step()) {
                if (s.int64(1) == 0) continue;  // the units table of an empty store
                YieldGroup& g = group(s.blob(0));
                g.units = static_cast<int>(s.int64(1));
                g.firstPass = static_cast<int>(s.int64(2));
                g.finalPass = static_cast<int>(s.int64(3));
            }
        }
        {
            Statement s(mDb, q.outcomes.c_str());
            bindSpan(s, span, 1);
            while (s.step()) {
                YieldGroup& g = group(s.blob(0));
                const RunOutcome o = storedOutcome(s.blob(1));
                for (auto& [outcome, n] : g.runs)
                    if (outcome == o) n = static_cast<int>(s.int64(2));
            }
        }
        for (auto& [k, g] : groups) out.groups.push_back(std::move(g));
        {
            Statement s(mDb, q.failures.c_str());
            bindSpan(s, span, 1);
            std::map<std::tuple<std::string, std::string, std::string, std::string>, FailedValue>
                values;
            std::string lastRun;
            while (s.step()) {
                const std::string key = s.blob(0), step = s.blob(1), run = s.blob(2);
                if (out.failures.empty() || out.failures.back().group != key ||
                    out.failures.back().step != step) {
                    out.failures.push_back({key, step, 0, {}});
                    lastRun.clear();
                }
                if (run != lastRun) ++out.failures.back().count;
                lastRun = run;
                if (s.isNull(3)) continue;  // a step no limited field failed
                FailedValue& v = values[{key, step, s.blob(3), s.blob(4)}];
                if (v.count++ > 0) continue;
                v.group = key;
                v.step = step;
                v.field = s.blob(3);
                v.text = s.blob(4);
                if (!s.isNull(5)) v.number = s.dbl(5);
                v.unit = s.blob(6);
            }
            // By group, then most failed first, then as the texts' bytes sort.
            std::sort(out.failures.begin(), out.failures.end(),
                      [](const FailingStep& a, const FailingStep& b) {
                          return std::tie(a.group, b.count, a.step) <
                                 std::tie(b.group, a.count, b.step);
                      });
            std::vector<FailedValue> counted;
            for (auto& kept : values) counted.push_back(std::move(kept.second));
            addFailedFields(out.failures, counted);
        }
        {
            Statement s(mDb, q.marginalUnits.c_str());
            bindSpan(s, span, 1);
            if (s.step()) out.marginalUnits = static_cast<int>(s.int64(0));
        }
        {
            Statement s(mDb, q.marginal.c_str());
            bindSpan(s, span, 1);
            while (s.step())
                out.marginal.push_back({s.blob(0), s.blob(1), static_cast<int>(s.int64(2))});
        }
        return out;
    }

    bool eachMeasurement(const Span& span, const std::string& serial,
                         const std::function<bool(const Measurement&)>& f) override {
        // Every step, so a failed one with no measurement has its row too.
        std::string sql =
            "SELECT r.id, r.serial, r.station, r.started, s.step, s.text, m.name, m.value, "
            "m.value_text, m.low, m.high, m.unit, m.outcome, r.raw, s.raw, m.raw, "
            "m.position IS NOT NULL, m.rule IS NOT NULL, s.status, s.message, r.outcome "
            "FROM runs r JOIN steps s ON s.run_id = r.id "
            "LEFT JOIN measurements m ON m.run_id = s.run_id AND m.step = s.step WHERE 1" +
            spanWhere(span, "r.");
        if (!serial.empty()) sql += " AND r.serial = ?";
        sql += " ORDER BY r.started, r.id, s.step, m.position";
        Statement s(mDb, sql.c_str());
        const int next = bindSpan(s, span, 1);
        if (!serial.empty()) s.text(next, cleanText(serial));
        ExportRows rows(f);
        while (s.step()) {
            const RawTexts run(s.blob(13)), step(s.blob(14)), field(s.blob(15));
            Measurement m;
            m.runId = s.blob(0);
            m.serial = run.get("serial", s.blob(1));
            if (!serial.empty() && m.serial != serial) continue;
            m.station = run.get("station", s.blob(2));
            if (span.station && m.station != *span.station) continue;
            m.startedMs = parseIsoTime(s.blob(3)).value_or(0);
            m.step = static_cast<int>(s.int64(4));
            m.stepText = step.get("text", s.blob(5));
            const bool hasField = s.int64(16) != 0;
            if (hasField) {
                m.name = field.get("name", s.blob(6));
                m.text = field.get("value_text", s.blob(8));
                if (!s.isNull(7)) m.number = storedNumber(s.blob(8));
                // A bound's REAL reads as text in 15 digits: a decimal's all.
                if (!s.isNull(9)) m.low = storedNumber(s.blob(9));
                if (!s.isNull(10)) m.high = storedNumber(s.blob(10));
                m.unit = s.blob(11);
                m.marginal = s.blob(12) == "marginal";
                m.outcome = m.marginal ? StepStatus::Pass : storedStatus(s.blob(12));
            }
            const ExportRows::Step of{storedStatus(s.blob(18)), step.get("message", s.blob(19)),
                                      storedOutcome(s.blob(20))};
            if (!rows.add(m, hasField,
                          hasField && s.int64(17) != 0 && m.outcome == StepStatus::Fail, of))
                return false;
        }
        return rows.finish();
    }

    void stopWhen(const std::atomic<bool>* flag) override {
        // Asked every few thousand steps of SQLite's machine: a sort or scan
        // of a whole store ends soon after the flag is set.
        sqlite3_progress_handler(
            mDb, flag != nullptr ? 10000 : 0,
            [](void* p) -> int { return static_cast<const std::atomic<bool>*>(p)->load() ? 1 : 0; },
            const_cast<std::atomic<bool>*>(flag));
    }

  private:
    static void optionalBytes(Statement& s, int i, const std::optional<std::string>& v) {
        if (v) {
            s.bytes(i, *v);
        } else {
            s.null(i);
        }
    }
    static void optionalNumber(Statement& s, int i, const std::optional<Decimal>& v) {
        if (!v) {
            s.null(i);
        } else if (v->whole()) {
            s.integer(i, v->wholeValue());
        } else {
            s.real(i, v->approx());
        }
    }
    // A number column's text, back to the decimal it holds.
    static Decimal storedNumber(const std::string& text) {
        Decimal d;
        if (parseDecimal(text, d).empty()) return d;
        // A REAL written as 1e-06 or 3.0: what the double stands for.
        if (!decimalOfDouble(std::strtod(text.c_str(), nullptr), d)) d = Decimal();
        return d;
    }
    static void optionalInt(Statement& s, int i, const std::optional<int64_t>& v) {
        if (v) {
            s.integer(i, *v);
        } else {
            s.null(i);
        }
    }
    // A unit's row in units, from its runs as they are now (none: no row).
    void refreshUnit(const std::string& serial) {
        if (serial.empty()) return;
        if (!mRefreshUnit) {
            mRefreshUnit = std::make_unique<Statement>(
                mDb,
                "INSERT OR REPLACE INTO units (serial, first_run, first_passed, last_run, "
                "last_passed) SELECT ?1, f.id, f.outcome = 'passed', l.id, l.outcome = 'passed' "
                "FROM (SELECT id, outcome FROM runs WHERE serial = ?1 AND outcome <> 'refused' "
                "ORDER BY started, id LIMIT 1) f, (SELECT id, outcome FROM runs WHERE serial = ?1 "
                "AND outcome <> 'refused' ORDER BY started DESC, id DESC LIMIT 1) l");
            mDropUnit = std::make_unique<Statement>(
                mDb,
                "DELETE FROM units WHERE serial = ?1 AND NOT EXISTS (SELECT 1 FROM runs WHERE "
                "serial = ?1 AND outcome <> 'refused')");
        }
        mRefreshUnit->reset().text(1, serial).step();
        mRefreshUnit->reset();
        mDropUnit->reset().text(1, serial).step();
        mDropUnit->reset();
    }
    static std::string spanWhere(const Span& span, const char* table) {
        std::string w;
        if (span.sinceMs) w += std::string(" AND ") + table + "started >= ?";
        if (span.untilMs) w += std::string(" AND ") + table + "started < ?";
        if (span.station) w += std::string(" AND ") + table + "station = ?";
        return w;
    }
    // The span's bounds from parameter i on; the next parameter's number.
    static int bindSpan(Statement& s, const Span& span, int i) {
        if (span.sinceMs) s.text(i++, isoTime(*span.sinceMs));
        if (span.untilMs) s.text(i++, isoTime(*span.untilMs));
        if (span.station) s.text(i++, cleanText(*span.station));
        return i;
    }
    static RunRecord row(Statement& s) {
        const RawTexts raw(s.blob(12));
        RunRecord r;
        r.id = raw.get("id", s.blob(0));
        r.station = raw.get("station", s.blob(1));
        r.phone = raw.get("phone", s.blob(2));
        r.serial = raw.get("serial", s.blob(3));
        r.operatorId = raw.get("operator", s.blob(4));
        r.folder = raw.get("folder", s.blob(5));
        r.sequence = raw.get("sequence", s.blob(6));
        r.planHash = raw.get("plan_hash", raw.get("sequence_hash", s.blob(7)));
        r.startedMs = parseIsoTime(s.blob(8)).value_or(0);
        if (!s.isNull(9)) r.endedMs = parseIsoTime(s.blob(9));
        r.outcome = storedOutcome(s.blob(10));
        r.refusal = raw.get("refusal", s.blob(11));
        if (!s.isNull(13)) r.fixture = raw.get("fixture", s.blob(13));
        return r;
    }
    bool tableExists(const char* name) {
        Statement s(mDb, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
        s.text(1, name).step();
        return s.int64(0) > 0;
    }
    int currentVersion() {
        const char* table = tableExists("schema_version")   ? "schema_version"
                            : tableExists("kolvane_schema") ? "kolvane_schema"
                                                            : nullptr;
        if (table == nullptr) return 0;
        Statement s(mDb, (std::string("SELECT version FROM ") + table).c_str());
        return s.step() ? static_cast<int>(s.int64(0)) : 0;
    }
    // A store of the schema before, converted in place: its rows read as that
    // schema wrote them, written again as this one writes them.
    void convertFromOld() {
        exec(
            "DROP INDEX IF EXISTS runs_started; DROP INDEX IF EXISTS runs_serial;"
            "ALTER TABLE runs RENAME TO old_runs; ALTER TABLE steps RENAME TO old_steps;");
        exec(kSchema);
        {
            Statement s(mDb,
                        "SELECT id, station, phone, serial, folder, sequence, sequence_hash, "
                        "started_ms, ended_ms, outcome FROM old_runs");
            while (s.step()) {
                RunRecord r;
                r.id = s.blob(0);
                r.station = s.blob(1);
                r.phone = s.blob(2);
                r.serial = s.blob(3);
                r.folder = s.blob(4);
                r.sequence = s.blob(5);
                r.planHash = s.blob(6);
                r.startedMs = s.int64(7);
                if (!s.isNull(8)) r.endedMs = s.int64(8);
                r.outcome = storedOutcome(s.blob(9));
                startRun(r);
            }
        }
        {
            Statement s(mDb,
                        "SELECT run_id, seq, line, text, status, fields, message, seconds, "
                        "section, limits, answer_by, answer_ms, tries FROM old_steps");
            while (s.step()) {
                StepRecord r;
                r.seq = static_cast<int>(s.int64(1));
                r.step.line = static_cast<int>(s.int64(2));
                r.step.text = s.blob(3);
                r.step.status = storedStatus(s.blob(4));
                r.step.fields = decodeFields(s.blob(5));
                r.step.message = s.blob(6);
                r.step.seconds = s.dbl(7);
                r.step.section = storedSection(s.blob(8));
                r.step.limits = decodeLimits(s.blob(9));
                if (!s.isNull(10)) r.step.answer = Answer{s.blob(10), s.int64(11)};
                r.step.tries = static_cast<int>(s.int64(12));
                addStep(s.blob(0), r);
            }
        }
        mStartRun.reset();
        mAddStep.reset();
        mAddMeasure.reset();
        mRefreshUnit.reset();
        mDropUnit.reset();
        exec("DROP TABLE old_steps; DROP TABLE old_runs; DROP TABLE kolvane_schema;");
        Statement(mDb, "INSERT INTO schema_version (version) VALUES (?)")
            .integer(1, kVersion)
            .step();
    }
    void exec(const char* sql) {
        if (sqlite3_exec(mDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(mDb);
    }
    std::string mPath;
    sqlite3* mDb = nullptr;
    // Prepared once, finalized before the database closes.
    std::unique_ptr<Statement> mStartRun, mAddStep, mAddMeasure, mRefreshUnit, mDropUnit;
};
}  // namespace

// Opens or creates the file and throws StoreError when it cannot. The tables are not made here:
// the caller runs migrate() first.
std::unique_ptr<Store> openSqlite(const std::string& path) {
    return std::make_unique<SqliteStore>(path);
}

}  // namespace station
