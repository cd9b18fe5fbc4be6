// The results store on a PostgreSQL server, for a line of stations writing to
// one database: the same tables as the SQLite file, every value a parameter.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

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
    " id TEXT PRIMARY KEY, station BYTEA NOT NULL, phone BYTEA NOT NULL, serial BYTEA NOT NULL,"
    " folder BYTEA NOT NULL, sequence BYTEA NOT NULL, sequence_hash TEXT NOT NULL,"
    " started_ms BIGINT NOT NULL, ended_ms BIGINT, outcome TEXT NOT NULL);"
    "CREATE INDEX runs_started ON runs(started_ms);"
    "CREATE INDEX runs_serial ON runs(serial);"
    "CREATE TABLE steps ("
    " run_id TEXT NOT NULL REFERENCES runs(id), seq INTEGER NOT NULL, line INTEGER NOT NULL,"
    " text BYTEA NOT NULL, status TEXT NOT NULL, fields BYTEA NOT NULL, message BYTEA NOT NULL,"
    " seconds DOUBLE PRECISION NOT NULL, PRIMARY KEY (run_id, seq));",
    "ALTER TABLE steps ADD COLUMN section TEXT NOT NULL DEFAULT 'main',"
    " ADD COLUMN limits BYTEA NOT NULL DEFAULT '\\x', ADD COLUMN answer_by BYTEA,"
    " ADD COLUMN answer_ms BIGINT, ADD COLUMN tries INTEGER NOT NULL DEFAULT 1;",
};
constexpr int kOldVersion = static_cast<int>(std::size(kOldMigrations));
// Texts as text (ids, serials and phones compared as bytes, so a prefix search
// uses the index whatever the database's collation), times as timestamptz,
// each field a measurement row.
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
    " id TEXT COLLATE \"C\" PRIMARY KEY, station TEXT NOT NULL, phone TEXT COLLATE \"C\" NOT NULL,"
    " serial TEXT COLLATE \"C\" NOT NULL, operator TEXT NOT NULL, folder TEXT NOT NULL,"
    " sequence TEXT NOT NULL, plan_hash TEXT NOT NULL, started TIMESTAMPTZ NOT NULL,"
    " ended TIMESTAMPTZ, outcome TEXT NOT NULL, refusal TEXT NOT NULL, raw BYTEA, fixture TEXT);"
    "CREATE INDEX runs_started ON runs(started);"
    "CREATE INDEX runs_serial_started ON runs(serial, started);"
    "CREATE INDEX runs_phone_started ON runs(phone, started);"
    "CREATE INDEX runs_outcome ON runs(outcome);"
    "CREATE TABLE steps ("
    " run_id TEXT COLLATE \"C\" NOT NULL REFERENCES runs(id), step INTEGER NOT NULL,"
    " line INTEGER NOT NULL, section TEXT NOT NULL, text TEXT NOT NULL, status TEXT NOT NULL,"
    " message TEXT NOT NULL, seconds DOUBLE PRECISION NOT NULL, tries INTEGER NOT NULL,"
    " repeats JSONB NOT NULL, limits JSONB NOT NULL, answer_by TEXT, answer_at TIMESTAMPTZ,"
    " answer_channel TEXT, raw BYTEA, PRIMARY KEY (run_id, step));"
    "CREATE TABLE measurements ("
    " run_id TEXT COLLATE \"C\" NOT NULL, step INTEGER NOT NULL, position INTEGER NOT NULL,"
    " name TEXT NOT NULL, value NUMERIC, value_text TEXT NOT NULL, low NUMERIC, high NUMERIC,"
    " rule TEXT, unit TEXT, outcome TEXT NOT NULL, raw BYTEA,"
    " PRIMARY KEY (run_id, step, position),"
    " FOREIGN KEY (run_id, step) REFERENCES steps(run_id, step));"
    // The failures' Pareto reads the failed rows only.
    "CREATE INDEX steps_failed ON steps(text, run_id, step) WHERE status = 'fail';"
    "CREATE INDEX measurements_failed ON measurements(run_id, step, name, value_text)"
    " WHERE outcome = 'fail' AND rule IS NOT NULL;"
    "CREATE INDEX measurements_marginal ON measurements(run_id, step) WHERE outcome = 'marginal';"
    // Each unit's first and last run, kept as runs are written: yield over
    // the whole store reads a row a unit, not every run.
    "CREATE TABLE units (serial TEXT COLLATE \"C\" PRIMARY KEY, first_run TEXT NOT NULL,"
    " first_passed BOOLEAN NOT NULL, last_run TEXT NOT NULL, last_passed BOOLEAN NOT NULL);"
    "CREATE INDEX units_passed ON units(first_passed, last_passed);"
    "CREATE TABLE schema_version (version INTEGER NOT NULL);";

// Unix ms to a timestamptz and back, exactly.
#define KV_TIME(p) "('epoch'::timestamptz + " p "::bigint * interval '1 millisecond')"
#define KV_MS(c) "(extract(epoch FROM " c ") * 1000)::bigint"

constexpr const char* kRunColumns =
    "id, station, phone, serial, operator, folder, sequence, plan_hash, " KV_MS(
        "started") ", " KV_MS("ended") ", outcome, refusal, raw, fixture";

// A server that holds a statement up (another client's lock, a stall) must not
// hold the station: the server gives up on a lock after kLockTimeout and on a
// statement after kStatementTimeout; a server that does not answer at all is
// given up on here after kAnswerTimeout. The URI's own options win.
constexpr const char* kSessionOptions = "-c lock_timeout=5s -c statement_timeout=10s";
// Longer than the server's statement_timeout of 10 s, so a single slow statement is normally ended
// by the server and reported with the server's own message, while the connection stays in step.
// This limit is for when no such message comes.
constexpr auto kAnswerTimeout = std::chrono::seconds(15);
// Statements in one pipeline: their results must fit the socket's buffers while
// the requests are still being sent.
constexpr std::size_t kPipelineAtMost = 1000;

// Any fixed number: the lock that makes one station at a time migrate.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(20261223)";
// Indexes of this version that stores made before them lack, by name.
const std::pair<const char*, const char*> kLaterIndexes[] = {
    // A span's failed steps, looked up run by run.
    {"failed_steps_by_run",
     "CREATE INDEX failed_steps_by_run ON steps(run_id, step) WHERE status = 'fail'"},
    // The marginal rows, which yield counts: without it, every measurement read.
    {"measurements_marginal",
     "CREATE INDEX measurements_marginal ON measurements(run_id, step) WHERE outcome = 'marginal'"},
};

// Owns one PGresult and clears it once. Copying is deleted because two owners would clear the same
// result twice. Values are read by row and column with no range check here, so callers stay within
// rows() and the columns they selected.
class Result {
  public:
    explicit Result(PGresult* r) : mR(r) {}
    ~Result() { PQclear(mR); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return mR; }
    int rows() const { return PQntuples(mR); }
    bool isNull(int row, int col) const { return PQgetisnull(mR, row, col) != 0; }
    // Built from the length and not up to a zero byte, so binary BYTEA keeps all its bytes. A null
    // comes back as an empty string; where null and empty differ, ask isNull first.
    std::string text(int row, int col) const {
        return std::string(PQgetvalue(mR, row, col),
                           static_cast<std::size_t>(PQgetlength(mR, row, col)));
    }
    // Binary results: BYTEA as it is, integers in network order.
    int64_t int64(int row, int col) const {
        // Takes INTEGER and BIGINT alike, by the length the server sent. The high byte comes
        // first: 00 00 01 02 gives 258. Four bytes must be widened through int32_t to keep the
        // sign: FF FF FF FE is 4294967294 as unsigned and becomes -2. A null has length 0 and
        // reads as 0. NUMERIC has another binary layout and must be cast in the SQL before it is
        // read here.
        const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(mR, row, col));
        const int n = PQgetlength(mR, row, col);
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | p[i];
        if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
        return static_cast<int64_t>(v);
    }
    double dbl(int row, int col) const {
        // A float8 arrives as eight bytes in network order, so int64 puts the bits into host order
        // and memcpy reinterprets them without breaking aliasing rules. The column must really be
        // float8, hence the ::float8 casts in measurements().
        const uint64_t bits = static_cast<uint64_t>(int64(row, col));
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

  private:
    PGresult* mR;
};

// Parameters, all sent as text except BYTEA, which goes as binary.
class Params {
  public:
    // The order of the calls is the numbering: the first value added is $1. Each adder appends to
    // all three vectors, so one index describes one parameter, and returning *this lets a
    // statement's values be written in the order of its placeholders.
    Params& text(std::string v) {
        add(std::move(v), 0);
        return *this;
    }
    Params& bytes(std::string v) {
        // Format 1 tells the server to take the value as raw bytes of the given length, so zero
        // bytes and backslashes need no escaping.
        add(std::move(v), 1);
        return *this;
    }
    Params& integer(int64_t v) { return text(std::to_string(v)); }
    Params& real(double v) {
        char buf[40];
        // Seventeen significant digits are enough for any finite double to come back as the same
        // value: 0.1 is sent as 0.10000000000000001. The longest such text, with sign and
        // exponent, is well under 40 characters.
        std::snprintf(buf, sizeof buf, "%.17g", v);
        return text(buf);
    }
    Params& null() {
        // The empty string only holds the place, so that the indexes of the three vectors stay
        // equal; mNull is what tells a null from an empty text.
        mValues.emplace_back();
        mNull.push_back(true);
        mFormats.push_back(0);
        return *this;
    }
    int count() const { return static_cast<int>(mValues.size()); }
    void fill(std::vector<const char*>& values, std::vector<int>& lengths) const {
        // The pointers lead into mValues, so this object must stay alive and unchanged until libpq
        // has taken the statement. Values are appended to the caller's vectors, which therefore
        // start empty. A null pointer is how libpq is told of an SQL null, and lengths count for
        // the binary values only.
        for (std::size_t i = 0; i < mValues.size(); ++i) {
            values.push_back(mNull[i] ? nullptr : mValues[i].data());
            lengths.push_back(static_cast<int>(mValues[i].size()));
        }
    }
    const int* formats() const { return mFormats.data(); }

  private:
    void add(std::string v, int format) {
        mValues.push_back(std::move(v));
        mNull.push_back(false);
        mFormats.push_back(format);
    }
    std::vector<std::string> mValues;
    std::vector<bool> mNull;
    std::vector<int> mFormats;
};

// The writes, one statement each (a step's measurements one more each), alone or in a pipeline.
constexpr const char* kStartRun =
    "INSERT INTO runs (id, station, phone, serial, operator, folder, sequence, plan_hash, "
    "started, ended, outcome, refusal, raw, fixture) VALUES ($1,$2,$3,$4,$5,$6,$7,$8," KV_TIME(
        "$9") "," KV_TIME("$10") ",$11,$12,$13,$14) ON CONFLICT (id) DO NOTHING";
constexpr const char* kAddStep =
    "INSERT INTO steps (run_id, step, line, section, text, status, message, seconds, tries, "
    "repeats, limits, answer_by, answer_at, answer_channel, raw) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12," KV_TIME(
        "$13") ",$14,$15) ON CONFLICT (run_id, step) DO NOTHING";
// Low, high and value are sent as text and cast to numeric by the server. The value is null for a
// text field, and value_text is filled for both kinds, so a reader can tell them apart and still
// have something to show.
constexpr const char* kAddMeasure =
    "INSERT INTO measurements (run_id, step, position, name, value, value_text, low, high, rule, "
    "unit, outcome, raw) VALUES "
    "($1,$2,$3,$4,$5::numeric,$6,$7::numeric,$8::numeric,$9,$10,$11,$12) "
    "ON CONFLICT (run_id, step, position) DO NOTHING";
// Writing the same end twice gives the same row, so repeating it does no harm. An id with no row
// updates nothing and is not reported as an error. The parameters are in the order time, outcome,
// id.
constexpr const char* kEndRun =
    "UPDATE runs SET ended = " KV_TIME("$1") ", outcome = $2 WHERE id = $3";

using Statements = std::vector<std::pair<const char*, Params>>;

// The units of the runs $1 (a text array of ids) made again from their runs, at
// the end of each batch: each unit's lock first, in one order, so two stations
// writing one unit at once take turns and neither waits on the other's lock.
constexpr const char* kLockUnits =
    "SELECT count(pg_advisory_xact_lock(20261224, h)) FROM (SELECT DISTINCT hashtext(serial) AS "
    "h FROM runs WHERE id = ANY($1::text[]) AND serial <> '' ORDER BY h) x";
// Computed afresh from runs and not adjusted, so repeated or late records still give the right
// row. A unit with runs refused, failed, passed in that order gets the failed run as its first and
// the passed one as its last. It is a statement of its own after kLockUnits so that, at the
// default isolation level, it sees what another station committed while this one waited. A unit
// with only refused runs gives no row from the LATERAL parts.
constexpr const char* kRefreshUnits =
    "INSERT INTO units (serial, first_run, first_passed, last_run, last_passed) "
    "SELECT u.serial, f.id, f.outcome = 'passed', l.id, l.outcome = 'passed' FROM "
    "(SELECT DISTINCT serial FROM runs WHERE id = ANY($1::text[]) AND serial <> '') u, "
    "LATERAL (SELECT id, outcome FROM runs x WHERE x.serial = u.serial AND x.outcome <> 'refused' "
    "ORDER BY started, id LIMIT 1) f, "
    "LATERAL (SELECT id, outcome FROM runs x WHERE x.serial = u.serial AND x.outcome <> 'refused' "
    "ORDER BY started DESC, id DESC LIMIT 1) l "
    "ON CONFLICT (serial) DO UPDATE SET first_run = EXCLUDED.first_run, first_passed = "
    "EXCLUDED.first_passed, last_run = EXCLUDED.last_run, last_passed = EXCLUDED.last_passed";
// Ending a run can turn it into a refused one, and a unit may then have no run left that counts.
// kRefreshUnits yields nothing for such a unit and would leave its old row behind, so this takes
// the row away.
constexpr const char* kDropUnits =
    "DELETE FROM units WHERE serial IN (SELECT serial FROM runs WHERE id = ANY($1::text[])) AND "
    "NOT EXISTS (SELECT 1 FROM runs x WHERE x.serial = units.serial AND x.outcome <> 'refused')";

// Texts as a PostgreSQL text array, each quoted, so any bytes stay in it.
std::string textArray(const std::vector<std::string>& texts) {
    // The ids c and a"b become {"c","a\"b"}. An empty list gives {}, which matches no row. A size
    // above 1 means an element is already written, since even an empty text adds its two quotes.
    std::string list = "{";
    for (const std::string& t : texts) {
        if (list.size() > 1) list += ',';
        list += '"';
        for (char c : t) {
            // A bare quote would end the element and a bare backslash would swallow the next
            // character; within the quotes, commas and braces need no escape.
            if (c == '"' || c == '\\') list += '\\';
            list += c;
        }
        list += '"';
    }
    return list + "}";
}

// An empty text that is present is sent as an empty text; only an absent one becomes null. The
// binary and integer forms below keep the same distinction.
void optionalText(Params& p, const std::optional<std::string>& v) {
    if (v) {
        p.text(*v);
    } else {
        p.null();
    }
}

void optionalBytes(Params& p, const std::optional<std::string>& v) {
    if (v) {
        p.bytes(*v);
    } else {
        p.null();
    }
}

void optionalInt(Params& p, const std::optional<int64_t>& v) {
    if (v) {
        p.integer(*v);
    } else {
        p.null();
    }
}

void optionalNumber(Params& p, const std::optional<Decimal>& v) {
    if (v) {
        p.text(v->text());
    } else {
        p.null();
    }
}

// A NUMERIC column read as its text (exact), back to the decimal it holds.
Decimal storedNumber(const std::string& text) {
    Decimal d;
    parseDecimal(text, d);
    return d;
}

void runStatements(const RunRecord& r, Statements& out) {
    RowTexts t;
    Params p;
    p.text(t.put("id", r.id)).text(t.put("station", r.station)).text(t.put("phone", r.phone));
    p.text(t.put("serial", r.serial)).text(t.put("operator", r.operatorId));
    p.text(t.put("folder", r.folder)).text(t.put("sequence", r.sequence));
    p.text(t.put("plan_hash", r.planHash)).integer(r.startedMs);
    optionalInt(p, r.endedMs);
    p.text(toText(r.outcome)).text(t.put("refusal", r.refusal));
    const std::optional<std::string> fixture =
        r.fixture.empty() ? std::nullopt : std::optional<std::string>(t.put("fixture", r.fixture));
    optionalBytes(p, t.raw());
    optionalText(p, fixture);
    out.emplace_back(kStartRun, std::move(p));
}

void stepStatements(const std::string& runId, const StepRecord& st, Statements& out) {
    const StepReport& step = st.step;
    RowTexts t;
    Params p;
    p.text(runId).integer(st.seq).integer(step.line).text(toText(step.section));
    p.text(t.put("text", step.text)).text(toText(step.status)).text(t.put("message", step.message));
    p.real(step.seconds).integer(step.tries);
    p.text(repeatsJson(step.repeats)).text(limitsJson(step.limits));
    t.put("repeats", encodeRepeats(step.repeats));  // its exact bytes, when not clean
    t.put("limits", encodeLimits(step.limits));
    if (step.answer) {
        p.text(t.put("answer_by", step.answer->by)).integer(step.answer->atMs);
        if (step.answer->channel) {
            p.text(toText(*step.answer->channel));
        } else {
            p.null();
        }
    } else {
        p.null().null().null();
    }
    optionalBytes(p, t.raw());
    out.emplace_back(kAddStep, std::move(p));
    for (const MeasureRow& m : measureRows(step)) {
        RowTexts mt;
        Params q;
        q.text(runId).integer(st.seq).integer(m.position).text(mt.put("name", m.value.name));
        if (m.value.isText) {
            q.null().text(mt.put("value_text", m.value.text));
        } else {
            // NUMERIC is exact: the decimal's text goes in and comes back as written.
            q.text(m.value.number.text()).text(m.value.number.text());
        }
        optionalNumber(q, m.low);
        optionalNumber(q, m.high);
        optionalText(q,
                     m.rule ? std::optional<std::string>(mt.put("rule", *m.rule)) : std::nullopt);
        optionalText(
            q, m.unit.empty() ? std::nullopt : std::optional<std::string>(mt.put("unit", m.unit)));
        q.text(m.outcomeText());
        optionalBytes(q, mt.raw());
        out.emplace_back(kAddMeasure, std::move(q));
    }
}

void recordStatements(const Record& rec, Statements& out) {
    // A run or an end makes one statement; a step with three measurement rows makes four. They are
    // added in the order of the records, so a run must come before its steps in the batch.
    switch (rec.kind) {
        case Record::Kind::Run:
            runStatements(rec.run, out);
            break;
        case Record::Kind::Step:
            stepStatements(rec.runId, rec.step, out);
            break;
        case Record::Kind::End:
            out.emplace_back(
                kEndRun, Params().integer(rec.endedMs).text(toText(rec.outcome)).text(rec.runId));
            break;
    }
}

class PostgresStore : public Store {
  public:
    explicit PostgresStore(const std::string& uri) : mUri(uri) {
        // A server that does not answer must not hold a run up for the system's TCP
        // timeout: ten seconds unless the URI says otherwise (it comes later, and wins).
        const char* keys[] = {"connect_timeout", "options", "dbname", nullptr};
        const char* values[] = {"10", kSessionOptions, uri.c_str(), nullptr};
        mConn = PQconnectdbParams(keys, values, 1);
        if (mConn == nullptr || PQstatus(mConn) != CONNECTION_OK) {
            std::string why = mConn ? PQerrorMessage(mConn) : "out of memory";
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            PQfinish(mConn);
            mConn = nullptr;
            throw StoreError("cannot reach the results store " + showTarget(uri) + ": " + why);
        }
        // Every wait for the server has a deadline of ours (see await).
        if (PQsetnonblocking(mConn, 1) != 0) {
            PQfinish(mConn);
            mConn = nullptr;
            throw StoreError("cannot use the results store " + showTarget(uri) +
                             ": no non-blocking connection");
        }
        exec("SET client_min_messages = warning", {});
    }
    ~PostgresStore() override { PQfinish(mConn); }

    void migrate() override {
        exec("BEGIN", {});
        try {
            exec(kMigrationLock, {});
            const int version = currentVersion();
            if (version > kVersion) {
                throw StoreError("the results store has schema version " + std::to_string(version) +
                                 "; this station knows up to " + std::to_string(kVersion));
            }
            if (version == 0) {
                exec(kSchema, {});
                exec("INSERT INTO schema_version (version) VALUES ($1)",
                     Params().integer(kVersion));
            } else if (version < kReadable) {
                for (int v = version; v < kOldVersion; ++v) exec(kOldMigrations[v], {});
                convertFromOld();
            } else if (version < kVersion) {
                for (int v = version; v < kVersion; ++v) exec(kMigrations[v - kReadable], {});
                exec("UPDATE schema_version SET version = $1", Params().integer(kVersion));
            }
            // Indexes a newer station added: asked first, as a CREATE INDEX
            // that finds its index there still locks out every writer a moment.
            for (const auto& [name, sql] : kLaterIndexes) {
                const auto r = query("SELECT (to_regclass($1) IS NULL)::int", Params().text(name));
                if (r->int64(0, 0) != 0) exec(sql, {});
            }
            exec("COMMIT", {});
        } catch (...) {
            rollback();
            throw;
        }
    }
    int schemaVersion() override { return currentVersion(); }
    std::vector<std::string> check() override {
        // Every row of every table read through: the server says which page it
        // cannot read (its own checksums, when the cluster has them).
        std::vector<std::string> problems;
        for (const char* table : {"runs", "steps", "measurements", "units"}) {
            try {
                exec(("SELECT count(*), sum(length(t::text)) FROM " + std::string(table) + " t")
                         .c_str(),
                     {});
            } catch (const StoreError& e) {
                problems.push_back(std::string(table) + ": " + e.what());
            }
        }
        return problems;
    }
    void begin() override { exec("BEGIN", {}); }
    void commit() override { exec("COMMIT", {}); }
    void rollback() noexcept override {
        try {
            exec("ROLLBACK", {});
        } catch (const StoreError&) {
            // a connection that is gone has nothing to roll back
        }
    }

    // Each in one pipeline, so a step and its measurements land together.
    void startRun(const RunRecord& r) override {
        Record rec;
        rec.kind = Record::Kind::Run;
        rec.runId = r.id;
        rec.run = r;
        write({rec});
    }
    void addStep(const std::string& runId, const StepRecord& st) override {
        Record rec;
        rec.kind = Record::Kind::Step;
        rec.runId = runId;
        rec.step = st;
        write({rec});
    }
    void endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome) override {
        Record rec;
        rec.kind = Record::Kind::End;
        rec.runId = runId;
        rec.endedMs = endedMs;
        rec.outcome = outcome;
        write({rec});
    }
    std::vector<RunRecord> runs(const RunFilter& f) override {
        // Only the filters given, so each combination has a plan of its own.
        std::string sql = std::string("SELECT ") + kRunColumns + " FROM runs WHERE true";
        Params p;
        int n = 0;
        const auto param = [&](const std::string& v, const char* cast = "") {
            p.text(v);
            return "$" + std::to_string(++n) + cast;
        };
        if (!f.serial.empty() && f.serialPrefix) {
            sql += " AND serial LIKE " + param(likePrefix(f.serial));
        } else if (!f.serial.empty()) {
            sql += " AND serial = " + param(cleanText(f.serial));
        }
        if (!f.phone.empty()) sql += " AND phone = " + param(cleanText(f.phone));
        if (!f.idPrefix.empty()) sql += " AND id LIKE " + param(likePrefix(f.idPrefix));
        if (f.sinceMs) {
            sql += " AND started >= ('epoch'::timestamptz + " +
                   param(std::to_string(*f.sinceMs), "::bigint") + " * interval '1 millisecond')";
        }
        if (f.failedOnly) sql += " AND outcome <> " + param(toText(RunOutcome::Passed));
        sql += " ORDER BY started DESC, id LIMIT " + param(std::to_string(f.limit), "::int");
        const auto r = query(sql.c_str(), p);
        std::vector<RunRecord> out;
        for (int i = 0; i < r->rows(); ++i) {
            RunRecord run = row(*r, i);
            // A text shown with U+FFFD matches others so shown: the bytes decide.
            if (!f.serial.empty() &&
                !(f.serialPrefix ? run.serial.rfind(f.serial, 0) == 0 : run.serial == f.serial))
                continue;
            if (!f.phone.empty() && run.phone != f.phone) continue;
            out.push_back(std::move(run));
        }
        return out;
    }
    std::optional<RunRecord> run(const std::string& id) override {
        const auto r =
            query((std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = $1").c_str(),
                  Params().text(cleanText(id)));
        for (int i = 0; i < r->rows(); ++i) {
            RunRecord run = row(*r, i);
            if (run.id == id) return run;
        }
        return std::nullopt;
    }
    std::vector<StepRecord> steps(const std::string& runId) override {
        const auto r = query(
            "SELECT step, line, section, text, status, message, seconds, tries, repeats::text, "
            "limits::text, answer_by, " KV_MS("answer_at") ", answer_channel, raw FROM steps "
            "WHERE run_id = $1 "
            "ORDER BY step",
            Params().text(runId));
        std::vector<StepRecord> out;
        for (int i = 0; i < r->rows(); ++i) {
            StepRecord s;
            const RawTexts raw(r->text(i, 13));
            s.seq = static_cast<int>(r->int64(i, 0));
            s.step.line = static_cast<int>(r->int64(i, 1));
            s.step.section = storedSection(r->text(i, 2));
            s.step.text = raw.get("text", r->text(i, 3));
            s.step.status = storedStatus(r->text(i, 4));
            s.step.message = raw.get("message", r->text(i, 5));
            s.step.seconds = r->dbl(i, 6);
            s.step.tries = static_cast<int>(r->int64(i, 7));
            s.step.repeats = raw.has("repeats") ? decodeRepeats(raw.get("repeats", ""))
                                                : repeatsFromJson(r->text(i, 8));
            s.step.limits = storedLimits(r->text(i, 9), raw);
            if (!r->isNull(i, 10))
                s.step.answer =
                    Answer{raw.get("answer_by", r->text(i, 10)), r->int64(i, 11),
                           r->isNull(i, 12) ? std::nullopt : fromText<Channel>(r->text(i, 12))};
            out.push_back(std::move(s));
        }
        const auto m = query(
            "SELECT step, name, (value IS NULL)::int, value_text, raw, unit FROM measurements "
            "WHERE run_id = $1 ORDER BY step, position",
            Params().text(runId));
        std::size_t at = 0;
        for (int i = 0; i < m->rows(); ++i) {
            const int step = static_cast<int>(m->int64(i, 0));
            while (at < out.size() && out[at].seq < step) ++at;
            if (at == out.size() || out[at].seq != step) continue;
            const RawTexts raw(m->text(i, 4));
            const std::string name = raw.get("name", m->text(i, 1));
            const std::string text = raw.get("value_text", m->text(i, 3));
            out[at].step.fields.push_back(m->int64(i, 2) != 0
                                              ? Value::ofText(name, text)
                                              : Value::ofNumber(name, storedNumber(text)));
            if (!m->isNull(i, 5)) out[at].step.fields.back().unit = raw.get("unit", m->text(i, 5));
        }
        return out;
    }

    // The four questions a yield asks, as SQL. A span is read from its runs
    // (runs_started), each failed step and measurement found from its run
    // (failed_steps_by_run, measurements_failed): the planner, knowing the
    // span's share of the store, joins them as that share wants. With no span,
    // the units table answers the one-group form and the failed-rows indexes
    // the failures.
    static YieldSql yieldSql(const Span& span, YieldBy by, Params& p) {
        const std::string key =
            by == YieldBy::Station    ? "r.station"
            : by == YieldBy::Sequence ? "r.sequence"
            : by == YieldBy::Day      ? "to_char(r.started AT TIME ZONE 'UTC', 'YYYY-MM-DD')"
            : by == YieldBy::Hour ? "to_char(r.started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24')"
                                  : "''::text";
        // The failing steps' group: the yield's, or one for the span.
        const std::string rank = ranksPerGroup(by) ? key : "''::text";
        const bool spanned = span.sinceMs || span.untilMs || span.station;
        const std::string where = spanWhere(span, p);
        YieldSql q;
        q.fromUnitsTable = by == YieldBy::All && !spanned;
        q.units =
            q.fromUnitsTable
                ? "SELECT ''::text, count(*), count(*) FILTER (WHERE first_passed), "
                  "count(*) FILTER (WHERE last_passed) FROM units"
                : "SELECT k, count(*) FILTER (WHERE first = 1), count(*) FILTER (WHERE first = "
                  "1 AND outcome = 'passed'), count(*) FILTER (WHERE last = 1 AND outcome = "
                  "'passed') FROM (SELECT " +
                      key + " AS k, r.outcome, row_number() OVER (PARTITION BY " + key +
                      ", r.serial ORDER BY r.started, r.id) AS first, row_number() OVER "
                      "(PARTITION BY " +
                      key +
                      ", r.serial ORDER BY r.started DESC, r.id DESC) AS last FROM runs r "
                      "WHERE r.serial <> '' AND r.outcome <> 'refused'" +
                      where + ") u GROUP BY k";
        q.outcomes = q.fromUnitsTable
                         ? "SELECT ''::text, outcome, count(*) FROM runs GROUP BY 2"
                         : "SELECT " + key + ", r.outcome, count(*) FROM runs r WHERE true" +
                               where + " GROUP BY 1, 2";
        const std::string runs =
            spanned || ranksPerGroup(by) ? " JOIN runs r ON r.id = s.run_id" : "";
        // The failing steps and their failed limited fields' values, counted,
        // in one pass over the failed steps: a row a step (the grouping set
        // without the field, GROUPING 3) and a row a field's value, summed into
        // ranges and most common values by the station.
        q.failures = "SELECT " + rank +
                     ", s.text, m.name, m.value_text, min(m.value)::float8, max(m.unit), "
                     "count(m.run_id), count(DISTINCT s.run_id), GROUPING(m.name, m.value_text) "
                     "FROM steps s" +
                     runs +
                     " LEFT JOIN measurements m ON m.run_id = s.run_id AND m.step = s.step AND "
                     "m.outcome = 'fail' AND m.rule IS NOT NULL WHERE s.status = 'fail'" +
                     where + " GROUP BY GROUPING SETS ((1, 2), (1, 2, 3, 4))";
        // What passed only within a marginal band: the units, and the fields most marginal first.
        q.marginalUnits =
            "SELECT count(DISTINCT r.serial) FROM measurements m JOIN runs r ON r.id = m.run_id "
            "WHERE m.outcome = 'marginal' AND r.serial <> ''" +
            where;
        q.marginal =
            "SELECT s.text, m.name, count(*) FROM measurements m JOIN steps s ON s.run_id = "
            "m.run_id AND s.step = m.step JOIN runs r ON r.id = m.run_id WHERE m.outcome = "
            "'marginal'" +
            where + " GROUP BY 1, 2 ORDER BY 3 DESC, s.text COLLATE \"C\", m.name COLLATE \"C\"";
        return q;
    }

    std::string explainYield(const Span& span, YieldBy by) override {
        Params p;
        const YieldSql q = yieldSql(span, by, p);
        const Params none;
        std::string out;
        exec("BEGIN", {});
        try {
            if (span.sinceMs || span.untilMs || span.station)
                exec("SET LOCAL max_parallel_workers_per_gather = 0", {});
            for (const auto& [name, sql] : q.named()) {
                out += std::string(name) + ":\n";
                const bool bound = !q.fromUnitsTable || sql != &q.units;
                const auto r = execute(("EXPLAIN " + *sql).c_str(), bound ? p : none, 0);
                for (int i = 0; i < r->rows(); ++i) out += "  " + r->text(i, 0) + "\n";
            }
        } catch (...) {
            rollback();
            throw;
        }
        rollback();
        return out;
    }

    YieldReport yield(const Span& span, YieldBy by) override {
        // A span's rows are a few thousand: starting parallel workers for
        // them costs more than it saves, most of all on a busy server.
        const bool spanned = span.sinceMs || span.untilMs || span.station;
        if (!spanned) return yieldOf(span, by);
        exec("BEGIN", {});
        try {
            exec("SET LOCAL max_parallel_workers_per_gather = 0", {});
            YieldReport out = yieldOf(span, by);
            rollback();  // it only read
            return out;
        } catch (...) {
            rollback();
            throw;
        }
    }
    YieldReport yieldOf(const Span& span, YieldBy by) {
        Params p;
        const YieldSql q = yieldSql(span, by, p);
        const Params none;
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
            const auto r = query(q.units.c_str(), q.fromUnitsTable ? none : p);
            for (int i = 0; i < r->rows(); ++i) {
                if (r->int64(i, 1) == 0) continue;  // the units table of an empty store
                YieldGroup& g = group(r->text(i, 0));
                g.units = static_cast<int>(r->int64(i, 1));
                g.firstPass = static_cast<int>(r->int64(i, 2));
                g.finalPass = static_cast<int>(r->int64(i, 3));
            }
        }
        {
            const auto r = query(q.outcomes.c_str(), p);
            for (int i = 0; i < r->rows(); ++i) {
                YieldGroup& g = group(r->text(i, 0));
                const RunOutcome o = storedOutcome(r->text(i, 1));
                for (auto& [outcome, n] : g.runs)
                    if (outcome == o) n = static_cast<int>(r->int64(i, 2));
            }
        }
        for (auto& [k, g] : groups) out.groups.push_back(std::move(g));
        {
            const auto r = query(q.failures.c_str(), p);
            std::vector<FailedValue> values;
            for (int i = 0; i < r->rows(); ++i) {
                if (r->int64(i, 8) != 0) {
                    FailingStep f;
                    f.group = r->text(i, 0);
                    f.step = r->text(i, 1);
                    f.count = static_cast<int>(r->int64(i, 7));
                    out.failures.push_back(std::move(f));
                } else if (!r->isNull(i, 2)) {  // null: a step no limited field failed
                    FailedValue v;
                    v.group = r->text(i, 0);
                    v.step = r->text(i, 1);
                    v.field = r->text(i, 2);
                    v.text = r->text(i, 3);
                    if (!r->isNull(i, 4)) v.number = r->dbl(i, 4);
                    v.unit = r->text(i, 5);
                    v.count = static_cast<int>(r->int64(i, 6));
                    values.push_back(std::move(v));
                }
            }
            // By group, then most failed first, then as the texts' bytes sort.
            std::sort(out.failures.begin(), out.failures.end(),
                      [](const FailingStep& a, const FailingStep& b) {
                          return std::tie(a.group, b.count, a.step) <
                                 std::tie(b.group, a.count, b.step);
                      });
            addFailedFields(out.failures, values);
        }
        {
            const auto r = query(q.marginalUnits.c_str(), p);
            if (r->rows() > 0) out.marginalUnits = static_cast<int>(r->int64(0, 0));
        }
        {
            const auto r = query(q.marginal.c_str(), p);
            for (int i = 0; i < r->rows(); ++i)
                out.marginal.push_back(
                    {r->text(i, 0), r->text(i, 1), static_cast<int>(r->int64(i, 2))});
        }
        return out;
    }

    bool eachMeasurement(const Span& span, const std::string& serial,
                         const std::function<bool(const Measurement&)>& f) override {
        Params p;
        // Every step, so a failed one with no measurement has its row too.
        std::string sql =
            "SELECT r.id, r.serial, r.station, " KV_MS("r.started") ", s.step, s.text, m.name, "
            "m.value::text, m.value_text, m.low::text, m.high::text, m.unit, m.outcome, "
            "r.raw, s.raw, m.raw, (m.position IS NOT NULL)::int, (m.rule IS NOT NULL)::int, "
            "s.status, s.message, r.outcome FROM runs r JOIN steps s ON s.run_id = r.id "
            "LEFT JOIN measurements m ON m.run_id = s.run_id AND m.step = s.step WHERE true" +
            spanWhere(span, p);
        if (!serial.empty()) {
            p.text(cleanText(serial));
            sql += " AND r.serial = $" + std::to_string(p.count());
        }
        sql += " ORDER BY r.started, r.id, s.step, m.position";
        // A cursor read a thousand rows at a time: the server keeps the rest.
        exec("BEGIN", {});
        try {
            exec(("DECLARE export NO SCROLL CURSOR FOR " + sql).c_str(), p);
            ExportRows rows(f);
            for (;;) {
                const auto r = query("FETCH 1000 FROM export", {});
                if (r->rows() == 0) break;
                for (int i = 0; i < r->rows(); ++i) {
                    const RawTexts run(r->text(i, 13)), step(r->text(i, 14)), field(r->text(i, 15));
                    Measurement m;
                    m.runId = r->text(i, 0);
                    m.serial = run.get("serial", r->text(i, 1));
                    if (!serial.empty() && m.serial != serial) continue;
                    m.station = run.get("station", r->text(i, 2));
                    if (span.station && m.station != *span.station) continue;
                    m.startedMs = r->int64(i, 3);
                    m.step = static_cast<int>(r->int64(i, 4));
                    m.stepText = step.get("text", r->text(i, 5));
                    const bool hasField = r->int64(i, 16) != 0;
                    if (hasField) {
                        m.name = field.get("name", r->text(i, 6));
                        if (!r->isNull(i, 7)) m.number = storedNumber(r->text(i, 7));
                        m.text = field.get("value_text", r->text(i, 8));
                        if (!r->isNull(i, 9)) m.low = storedNumber(r->text(i, 9));
                        if (!r->isNull(i, 10)) m.high = storedNumber(r->text(i, 10));
                        m.unit = r->text(i, 11);
                        m.marginal = r->text(i, 12) == "marginal";
                        m.outcome = m.marginal ? StepStatus::Pass : storedStatus(r->text(i, 12));
                    }
                    const ExportRows::Step of{storedStatus(r->text(i, 18)),
                                              step.get("message", r->text(i, 19)),
                                              storedOutcome(r->text(i, 20))};
                    const bool failedLimit =
                        hasField && r->int64(i, 17) != 0 && m.outcome == StepStatus::Fail;
                    if (!rows.add(m, hasField, failedLimit, of)) {
                        rollback();
                        return false;
                    }
                }
            }
            if (!rows.finish()) {
                rollback();
                return false;
            }
        } catch (...) {
            rollback();
            throw;
        }
        rollback();  // it only read
        return true;
    }

    void stopWhen(const std::atomic<bool>* flag) override { mStopFlag = flag; }

    // One pipeline: every statement sent, then every result read, in one
    // implicit transaction that commits at its sync or not at all.
    void write(const std::vector<Record>& batch) override {
        // A batch of 2500 records goes out as 1000, 1000 and 500. Unless the caller has a
        // transaction open, each part commits by itself: when the second fails, the first stays.
        // Writing the whole batch again is then harmless, as rows already there are left alone. An
        // empty batch sends nothing.
        for (std::size_t from = 0; from < batch.size(); from += kPipelineAtMost) {
            const std::size_t to = std::min(batch.size(), from + kPipelineAtMost);
            Statements st;
            std::vector<std::string> ids;
            for (std::size_t i = from; i < to; ++i) {
                recordStatements(batch[i], st);
                // A step cannot change which run is a unit's first or last, nor its outcome, so
                // only starts and ends call for a refresh. The id is cleaned to match what the id
                // column holds.
                if (batch[i].kind != Record::Kind::Step) ids.push_back(cleanText(batch[i].runId));
            }
            // These go after the writes, since they read the runs just written, and in this order:
            // lock, refresh, drop. A part with steps alone skips them and takes no unit locks.
            if (!ids.empty()) {
                const std::string list = textArray(ids);
                st.emplace_back(kLockUnits, Params().text(list));
                st.emplace_back(kRefreshUnits, Params().text(list));
                st.emplace_back(kDropUnits, Params().text(list));
            }
            pipeline(st);
        }
    }
    std::set<std::string> knownRuns(const std::vector<std::string>& ids) override {
        // Ids without a run are simply absent from the answer, and an empty list gives an empty
        // set.
        const std::string list = textArray(ids);
        const auto r = query("SELECT id FROM runs WHERE id = ANY($1::text[])", Params().text(list));
        std::set<std::string> known;
        for (int i = 0; i < r->rows(); ++i) known.insert(r->text(i, 0));
        return known;
    }

  private:
    static RunRecord row(const Result& r, int i) {
        const RawTexts raw(r.text(i, 12));
        RunRecord out;
        out.id = raw.get("id", r.text(i, 0));
        out.station = raw.get("station", r.text(i, 1));
        out.phone = raw.get("phone", r.text(i, 2));
        out.serial = raw.get("serial", r.text(i, 3));
        out.operatorId = raw.get("operator", r.text(i, 4));
        out.folder = raw.get("folder", r.text(i, 5));
        out.sequence = raw.get("sequence", r.text(i, 6));
        out.planHash = raw.get("plan_hash", raw.get("sequence_hash", r.text(i, 7)));
        out.startedMs = r.int64(i, 8);
        if (!r.isNull(i, 9)) out.endedMs = r.int64(i, 9);
        out.outcome = storedOutcome(r.text(i, 10));
        out.refusal = raw.get("refusal", r.text(i, 11));
        if (!r.isNull(i, 13)) out.fixture = raw.get("fixture", r.text(i, 13));
        return out;
    }
    // The span's bounds as parameters after those in p.
    static std::string spanWhere(const Span& span, Params& p) {
        std::string w;
        if (span.sinceMs) {
            p.integer(*span.sinceMs);
            w += " AND r.started >= " + std::string("('epoch'::timestamptz + $") +
                 std::to_string(p.count()) + "::bigint * interval '1 millisecond')";
        }
        if (span.untilMs) {
            p.integer(*span.untilMs);
            w += " AND r.started < " + std::string("('epoch'::timestamptz + $") +
                 std::to_string(p.count()) + "::bigint * interval '1 millisecond')";
        }
        if (span.station) {
            p.text(cleanText(*span.station));
            w += " AND r.station = $" + std::to_string(p.count());
        }
        return w;
    }
    int currentVersion() {
        const auto t = query(
            "SELECT (to_regclass('schema_version') IS NOT NULL)::int, "
            "(to_regclass('kolvane_schema') IS NOT NULL)::int",
            {});
        const char* table = t->int64(0, 0) != 0   ? "schema_version"
                            : t->int64(0, 1) != 0 ? "kolvane_schema"
                                                  : nullptr;
        if (table == nullptr) return 0;
        const auto r = query((std::string("SELECT version FROM ") + table).c_str(), {});
        return r->rows() > 0 ? static_cast<int>(r->int64(0, 0)) : 0;
    }
    // A store of the schema before, converted in place: its rows read as that
    // schema wrote them, written again as this one writes them. In the
    // migration's transaction, under its lock.
    void convertFromOld() {
        exec(
            "DROP INDEX IF EXISTS runs_started; DROP INDEX IF EXISTS runs_serial;"
            "ALTER TABLE runs RENAME TO old_runs; ALTER INDEX IF EXISTS runs_pkey RENAME TO "
            "old_runs_pkey;"
            "ALTER TABLE steps RENAME TO old_steps;"
            "ALTER INDEX IF EXISTS steps_pkey RENAME TO old_steps_pkey;",
            {});
        exec(kSchema, {});
        std::vector<Record> records;
        {
            const auto r = query(
                "SELECT id, station, phone, serial, folder, sequence, sequence_hash, started_ms, "
                "ended_ms, outcome FROM old_runs",
                {});
            for (int i = 0; i < r->rows(); ++i) {
                Record rec;
                rec.kind = Record::Kind::Run;
                RunRecord& run = rec.run;
                run.id = r->text(i, 0);
                run.station = r->text(i, 1);
                run.phone = r->text(i, 2);
                run.serial = r->text(i, 3);
                run.folder = r->text(i, 4);
                run.sequence = r->text(i, 5);
                run.planHash = r->text(i, 6);
                run.startedMs = r->int64(i, 7);
                if (!r->isNull(i, 8)) run.endedMs = r->int64(i, 8);
                run.outcome = storedOutcome(r->text(i, 9));
                rec.runId = run.id;
                records.push_back(std::move(rec));
            }
        }
        {
            const auto r = query(
                "SELECT run_id, seq, line, text, status, fields, message, seconds, section, "
                "limits, "
                "answer_by, answer_ms, tries FROM old_steps",
                {});
            for (int i = 0; i < r->rows(); ++i) {
                Record rec;
                rec.kind = Record::Kind::Step;
                rec.runId = r->text(i, 0);
                StepRecord& s = rec.step;
                s.seq = static_cast<int>(r->int64(i, 1));
                s.step.line = static_cast<int>(r->int64(i, 2));
                s.step.text = r->text(i, 3);
                s.step.status = storedStatus(r->text(i, 4));
                s.step.fields = decodeFields(r->text(i, 5));
                s.step.message = r->text(i, 6);
                s.step.seconds = r->dbl(i, 7);
                s.step.section = storedSection(r->text(i, 8));
                s.step.limits = decodeLimits(r->text(i, 9));
                if (!r->isNull(i, 10)) s.step.answer = Answer{r->text(i, 10), r->int64(i, 11)};
                s.step.tries = static_cast<int>(r->int64(i, 12));
                records.push_back(std::move(rec));
            }
        }
        write(records);
        exec("DROP TABLE old_steps; DROP TABLE old_runs; DROP TABLE kolvane_schema;", {});
        exec("INSERT INTO schema_version (version) VALUES ($1)", Params().integer(kVersion));
    }
    using Deadline = std::chrono::steady_clock::time_point;
    static Deadline deadline() { return std::chrono::steady_clock::now() + kAnswerTimeout; }
    [[noreturn]] void lost(const std::string& what) {
        std::string why = PQerrorMessage(mConn);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        throw StoreError("PostgreSQL: " + (why.empty() ? what : what + ": " + why));
    }
    // Waits for the socket, at most until the deadline.
    void await(short events, Deadline until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw StoreError("PostgreSQL: no answer from the server within " +
                             std::to_string(kAnswerTimeout.count()) + " s");
        }
        pollfd p{PQsocket(mConn), events, 0};
        if (p.fd < 0) lost("the connection is gone");
        // In slices, when a flag may stop the wait: the server is asked to
        // cancel, and the connection, mid-statement, is given up.
        const int slice = mStopFlag != nullptr ? std::min<int>(100, static_cast<int>(left.count()))
                                               : static_cast<int>(left.count());
        const int n = poll(&p, 1, slice);
        if (n < 0 && errno != EINTR) lost("cannot wait for the server");
        if (mStopFlag != nullptr && mStopFlag->load()) {
            if (PGcancel* cancel = PQgetCancel(mConn)) {
                char why[256];
                PQcancel(cancel, why, sizeof why);
                PQfreeCancel(cancel);
            }
            throw StoreError("stopped");
        }
    }
    // Everything queued goes out, reading what comes meanwhile.
    void send(Deadline until) {
        for (;;) {
            const int rc = PQflush(mConn);
            if (rc == 0) return;
            if (rc < 0) lost("cannot send");
            await(POLLIN | POLLOUT, until);
            if (PQconsumeInput(mConn) == 0) lost("the connection broke");
        }
    }
    // The next result, or nullptr at the end of one statement's results.
    PGresult* next(Deadline until) {
        while (PQisBusy(mConn)) {
            await(POLLIN, until);
            if (PQconsumeInput(mConn) == 0) lost("the connection broke");
        }
        return PQgetResult(mConn);
    }
    static bool failed(PGresult* r) {
        const ExecStatusType st = PQresultStatus(r);
        return st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_PIPELINE_SYNC;
    }
    static std::string message(PGresult* r) {
        std::string why = PQresultErrorMessage(r);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        return "PostgreSQL: " + why;
    }
    // The server's own word that a table or index it read is damaged.
    static bool damaged(PGresult* r) {
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        return state != nullptr &&
               (std::strcmp(state, "XX001") == 0 || std::strcmp(state, "XX002") == 0);
    }
    [[noreturn]] void throwError(const std::string& error, bool isDamage) const {
        if (isDamage)
            throw StoreDamaged("the results store " + showTarget(mUri) + " is damaged (" + error +
                               "); run kolvane-station check --db URI");
        throw StoreError(error);
    }

    // Results in binary, so BYTEA comes back byte for byte.
    // Without parameters, the simple protocol: a migration holds several statements.
    std::unique_ptr<Result> execute(const char* sql, const Params& p, int resultFormat) {
        std::vector<const char*> values;
        std::vector<int> lengths;
        p.fill(values, lengths);
        const int sent = p.count() == 0 && resultFormat == 0
                             ? PQsendQuery(mConn, sql)
                             : PQsendQueryParams(mConn, sql, p.count(), nullptr, values.data(),
                                                 lengths.data(), p.formats(), resultFormat);
        if (sent != 1) lost("cannot send");
        const Deadline until = deadline();
        send(until);
        // Each statement's result; the first failure is the one told.
        std::unique_ptr<Result> last;
        std::string error;
        bool isDamage = false;
        for (PGresult* r; (r = next(until)) != nullptr;) {
            auto held = std::make_unique<Result>(r);
            if (error.empty() && failed(r)) {
                error = message(r);
                isDamage = damaged(r);
            }
            last = std::move(held);
        }
        if (!error.empty()) throwError(error, isDamage);
        if (last == nullptr) lost("no result");
        return last;
    }
    // Each write's SQL (a constant of this file) is parsed and planned once per
    // connection: a replay's thousands of rows are then only their values.
    void pipeline(const Statements& statements) {
        if (PQenterPipelineMode(mConn) != 1) lost("cannot start a pipeline");
        const Deadline until = deadline();
        std::string error;
        bool isDamage = false;
        std::map<const char*, std::string> preparing;
        try {
            for (const auto& [sql, p] : statements) {
                auto named = mPrepared.find(sql);
                if (named == mPrepared.end()) {
                    named = preparing.find(sql);
                    if (named == preparing.end()) {
                        // A name of its own each time: one whose pipeline failed may exist.
                        named =
                            preparing.emplace(sql, "kv" + std::to_string(++mPreparedCount)).first;
                        if (PQsendPrepare(mConn, named->second.c_str(), sql, p.count(), nullptr) !=
                            1)
                            lost("cannot queue a write");
                    }
                }
                std::vector<const char*> values;
                std::vector<int> lengths;
                p.fill(values, lengths);
                if (PQsendQueryPrepared(mConn, named->second.c_str(), p.count(), values.data(),
                                        lengths.data(), p.formats(), 0) != 1) {
                    lost("cannot queue a write");
                }
            }
            if (PQpipelineSync(mConn) != 1) lost("cannot end a pipeline");
            send(until);
            for (std::size_t i = 0; i < statements.size() + preparing.size(); ++i) {
                for (PGresult* r; (r = next(until)) != nullptr;) {
                    if (error.empty() && failed(r) && PQresultStatus(r) != PGRES_PIPELINE_ABORTED) {
                        error = message(r);
                        isDamage = damaged(r);
                    }
                    PQclear(r);
                }
            }
            PGresult* sync = next(until);
            const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
            PQclear(sync);
            if (!synced) lost("the pipeline did not end");
        } catch (...) {
            PQexitPipelineMode(mConn);
            throw;
        }
        if (PQexitPipelineMode(mConn) != 1) lost("cannot end a pipeline");
        if (!error.empty()) throwError(error, isDamage);
        mPrepared.insert(preparing.begin(), preparing.end());
    }
    void exec(const char* sql, const Params& p) { execute(sql, p, 0); }
    std::unique_ptr<Result> query(const char* sql, const Params& p) { return execute(sql, p, 1); }
    std::string mUri;
    PGconn* mConn = nullptr;
    std::map<const char*, std::string> mPrepared;  // SQL to its prepared statement's name
    int mPreparedCount = 0;
    const std::atomic<bool>* mStopFlag = nullptr;
};

}  // namespace

// The class is hidden in this file, so this is the way to make one. It connects at once and throws
// StoreError when that fails; the schema is neither checked nor created until migrate() is called.
std::unique_ptr<Store> openPostgres(const std::string& uri) {
    return std::make_unique<PostgresStore>(uri);
}

}  // namespace station
