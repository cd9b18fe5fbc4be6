// The results store on a PostgreSQL server, for a line of stations writing to
// one database: the same tables as the SQLite file, every value a parameter.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "station/store/run_json.h"
#include "station/store/store.h"

namespace station {

namespace {

const char* const kMigrations[] = {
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
    // A step's section, limits (run_json.h's encoding), prompt answer and tries;
    // the steps stored before read as main steps sent once.
    "ALTER TABLE steps ADD COLUMN section TEXT NOT NULL DEFAULT 'main',"
    " ADD COLUMN limits BYTEA NOT NULL DEFAULT '\\x', ADD COLUMN answer_by BYTEA,"
    " ADD COLUMN answer_ms BIGINT, ADD COLUMN tries INTEGER NOT NULL DEFAULT 1;",
};

// A server that holds a statement up (another client's lock, a stall) must not
// hold the station: the server gives up on a lock after kLockTimeout and on a
// statement after kStatementTimeout; a server that does not answer at all is
// given up on here after kAnswerTimeout. The URI's own options win.
constexpr const char* kSessionOptions = "-c lock_timeout=5s -c statement_timeout=10s";
constexpr auto kAnswerTimeout = std::chrono::seconds(15);
// Statements in one pipeline: their results must fit the socket's buffers while
// the requests are still being sent.
constexpr std::size_t kPipelineAtMost = 1000;

// Any fixed number: the lock that makes one station at a time migrate.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(20261223)";

class Result {
  public:
    explicit Result(PGresult* r) : mR(r) {}
    ~Result() { PQclear(mR); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return mR; }
    int rows() const { return PQntuples(mR); }
    bool isNull(int row, int col) const { return PQgetisnull(mR, row, col) != 0; }
    std::string text(int row, int col) const {
        return std::string(PQgetvalue(mR, row, col),
                           static_cast<std::size_t>(PQgetlength(mR, row, col)));
    }
    // Binary results: BYTEA as it is, integers in network order.
    int64_t int64(int row, int col) const {
        const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(mR, row, col));
        const int n = PQgetlength(mR, row, col);
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | p[i];
        if (n == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
        return static_cast<int64_t>(v);
    }
    double dbl(int row, int col) const {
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
    Params& text(std::string v) {
        add(std::move(v), 0);
        return *this;
    }
    Params& bytes(std::string v) {
        add(std::move(v), 1);
        return *this;
    }
    Params& integer(int64_t v) { return text(std::to_string(v)); }
    Params& real(double v) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        return text(buf);
    }
    Params& null() {
        mValues.emplace_back();
        mNull.push_back(true);
        mFormats.push_back(0);
        return *this;
    }
    int count() const { return static_cast<int>(mValues.size()); }
    void fill(std::vector<const char*>& values, std::vector<int>& lengths) const {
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

// The writes, one statement each, alone or in a pipeline.
constexpr const char* kStartRun =
    "INSERT INTO runs (id, station, phone, serial, folder, sequence, sequence_hash, "
    "started_ms, ended_ms, outcome) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) "
    "ON CONFLICT (id) DO NOTHING";
constexpr const char* kAddStep =
    "INSERT INTO steps (run_id, seq, line, text, status, fields, message, seconds, "
    "section, limits, answer_by, answer_ms, tries) "
    "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) ON CONFLICT (run_id, seq) DO NOTHING";
constexpr const char* kEndRun = "UPDATE runs SET ended_ms = $1, outcome = $2 WHERE id = $3";

void runParams(const RunRecord& r, Params& p) {
    p.text(r.id).bytes(r.station).bytes(r.phone).bytes(r.serial).bytes(r.folder);
    p.bytes(r.sequence).text(r.sequenceHash).integer(r.startedMs);
    if (r.endedMs) {
        p.integer(*r.endedMs);
    } else {
        p.null();
    }
    p.text(toText(r.outcome));
}

void stepParams(const std::string& runId, const StepRecord& st, Params& p) {
    p.text(runId)
        .integer(st.seq)
        .integer(st.step.line)
        .bytes(st.step.text)
        .text(toText(st.step.status))
        .bytes(encodeFields(st.step.fields))
        .bytes(st.step.message)
        .real(st.step.seconds)
        .text(toText(st.step.section))
        .bytes(encodeLimits(st.step.limits));
    // A prompt's answer, or two nulls.
    if (st.step.answer) {
        p.bytes(st.step.answer->by).integer(st.step.answer->atMs);
    } else {
        p.null().null();
    }
    p.integer(st.step.tries);
}

class PostgresStore : public Store {
  public:
    explicit PostgresStore(const std::string& uri) {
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
            exec("CREATE TABLE IF NOT EXISTS kolvane_schema (version INTEGER NOT NULL)", {});
            const int version = currentVersion();
            const int known = static_cast<int>(std::size(kMigrations));
            if (version > known) {
                throw StoreError("the results store has schema version " + std::to_string(version) +
                                 "; this station knows up to " + std::to_string(known));
            }
            for (int v = version; v < known; ++v) exec(kMigrations[v], {});
            if (version == 0) exec("INSERT INTO kolvane_schema (version) VALUES (0)", {});
            exec("UPDATE kolvane_schema SET version = $1", Params().integer(known));
            exec("COMMIT", {});
        } catch (...) {
            rollback();
            throw;
        }
    }
    int schemaVersion() override { return currentVersion(); }
    void begin() override { exec("BEGIN", {}); }
    void commit() override { exec("COMMIT", {}); }
    void rollback() noexcept override {
        try {
            exec("ROLLBACK", {});
        } catch (const StoreError&) {
            // a connection that is gone has nothing to roll back
        }
    }

    void startRun(const RunRecord& r) override {
        Params p;
        runParams(r, p);
        exec(kStartRun, p);
    }
    void addStep(const std::string& runId, const StepRecord& st) override {
        Params p;
        stepParams(runId, st, p);
        exec(kAddStep, p);
    }
    void endRun(const std::string& runId, int64_t endedMs, RunOutcome outcome) override {
        exec(kEndRun, Params().integer(endedMs).text(toText(outcome)).text(runId));
    }
    std::vector<RunRecord> runs(const RunFilter& f) override {
        Params p;
        p.text(f.serial.empty() ? "0" : "1").bytes(f.serial);
        p.text(f.phone.empty() ? "0" : "1").bytes(f.phone);
        p.integer(f.sinceMs.value_or(INT64_MIN)).text(f.failedOnly ? "1" : "0").integer(f.limit);
        p.text(toText(RunOutcome::Passed));
        const auto r = query(
            "SELECT id, station, phone, serial, folder, sequence, sequence_hash, started_ms, "
            "ended_ms, outcome FROM runs WHERE ($1::int = 0 OR serial = $2) AND "
            "($3::int = 0 OR phone = $4) AND started_ms >= $5::bigint AND "
            "($6::int = 0 OR outcome <> $8) ORDER BY started_ms DESC, id LIMIT $7::int",
            p);
        std::vector<RunRecord> out;
        for (int i = 0; i < r->rows(); ++i) out.push_back(row(*r, i));
        return out;
    }
    std::optional<RunRecord> run(const std::string& id) override {
        const auto r = query(
            "SELECT id, station, phone, serial, folder, sequence, sequence_hash, started_ms, "
            "ended_ms, outcome FROM runs WHERE id = $1",
            Params().text(id));
        if (r->rows() == 0) return std::nullopt;
        return row(*r, 0);
    }
    std::vector<StepRecord> steps(const std::string& runId) override {
        const auto r = query(
            "SELECT seq, line, text, status, fields, message, seconds, section, limits, answer_by, "
            "answer_ms, tries FROM steps WHERE run_id = $1 ORDER BY seq",
            Params().text(runId));
        std::vector<StepRecord> out;
        for (int i = 0; i < r->rows(); ++i) {
            StepRecord s;
            s.seq = static_cast<int>(r->int64(i, 0));
            s.step.line = static_cast<int>(r->int64(i, 1));
            s.step.text = r->text(i, 2);
            s.step.status = storedStatus(r->text(i, 3));
            s.step.fields = decodeFields(r->text(i, 4));
            s.step.message = r->text(i, 5);
            s.step.seconds = r->dbl(i, 6);
            s.step.section = storedSection(r->text(i, 7));
            s.step.limits = decodeLimits(r->text(i, 8));
            if (!r->isNull(i, 9)) s.step.answer = Answer{r->text(i, 9), r->int64(i, 10)};
            s.step.tries = static_cast<int>(r->int64(i, 11));
            out.push_back(std::move(s));
        }
        return out;
    }

    // One pipeline: every statement sent, then every result read, in one
    // implicit transaction that commits at its sync or not at all.
    void write(const std::vector<Record>& batch) override {
        for (std::size_t from = 0; from < batch.size(); from += kPipelineAtMost) {
            const std::size_t to = std::min(batch.size(), from + kPipelineAtMost);
            pipeline(batch, from, to);
        }
    }
    std::set<std::string> knownRuns(const std::vector<std::string>& ids) override {
        // A text array, each id quoted, so any bytes in an id stay in it.
        std::string list = "{";
        for (const std::string& id : ids) {
            if (list.size() > 1) list += ',';
            list += '"';
            for (char c : id) {
                if (c == '"' || c == '\\') list += '\\';
                list += c;
            }
            list += '"';
        }
        list += '}';
        const auto r = query("SELECT id FROM runs WHERE id = ANY($1::text[])", Params().text(list));
        std::set<std::string> known;
        for (int i = 0; i < r->rows(); ++i) known.insert(r->text(i, 0));
        return known;
    }

  private:
    static RunRecord row(const Result& r, int i) {
        RunRecord out;
        out.id = r.text(i, 0);
        out.station = r.text(i, 1);
        out.phone = r.text(i, 2);
        out.serial = r.text(i, 3);
        out.folder = r.text(i, 4);
        out.sequence = r.text(i, 5);
        out.sequenceHash = r.text(i, 6);
        out.startedMs = r.int64(i, 7);
        if (!r.isNull(i, 8)) out.endedMs = r.int64(i, 8);
        out.outcome = storedOutcome(r.text(i, 9));
        return out;
    }
    int currentVersion() {
        const auto r = query(
            "SELECT version FROM kolvane_schema WHERE to_regclass('kolvane_schema') IS NOT NULL",
            {});
        return r->rows() > 0 ? static_cast<int>(r->int64(0, 0)) : 0;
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
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) lost("cannot wait for the server");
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
        for (PGresult* r; (r = next(until)) != nullptr;) {
            auto held = std::make_unique<Result>(r);
            if (error.empty() && failed(r)) error = message(r);
            last = std::move(held);
        }
        if (!error.empty()) throw StoreError(error);
        if (last == nullptr) lost("no result");
        return last;
    }
    void pipeline(const std::vector<Record>& batch, std::size_t from, std::size_t to) {
        if (PQenterPipelineMode(mConn) != 1) lost("cannot start a pipeline");
        const Deadline until = deadline();
        std::string error;
        try {
            for (std::size_t i = from; i < to; ++i) queue(batch[i]);
            if (PQpipelineSync(mConn) != 1) lost("cannot end a pipeline");
            send(until);
            for (std::size_t i = from; i < to; ++i) {
                for (PGresult* r; (r = next(until)) != nullptr;) {
                    if (error.empty() && failed(r) && PQresultStatus(r) != PGRES_PIPELINE_ABORTED) {
                        error = message(r);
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
        if (!error.empty()) throw StoreError(error);
    }
    void queue(const Record& rec) {
        Params p;
        const char* sql = nullptr;
        switch (rec.kind) {
            case Record::Kind::Run:
                sql = kStartRun;
                runParams(rec.run, p);
                break;
            case Record::Kind::Step:
                sql = kAddStep;
                stepParams(rec.runId, rec.step, p);
                break;
            case Record::Kind::End:
                sql = kEndRun;
                p.integer(rec.endedMs).text(toText(rec.outcome)).text(rec.runId);
                break;
        }
        std::vector<const char*> values;
        std::vector<int> lengths;
        p.fill(values, lengths);
        if (PQsendQueryParams(mConn, sql, p.count(), nullptr, values.data(), lengths.data(),
                              p.formats(), 0) != 1) {
            lost("cannot queue a write");
        }
    }
    void exec(const char* sql, const Params& p) { execute(sql, p, 0); }
    std::unique_ptr<Result> query(const char* sql, const Params& p) { return execute(sql, p, 1); }
    PGconn* mConn = nullptr;
};

}  // namespace

std::unique_ptr<Store> openPostgres(const std::string& uri) {
    return std::make_unique<PostgresStore>(uri);
}

}  // namespace station
