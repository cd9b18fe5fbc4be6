// The results store, the same table of cases on both back ends: an SQLite
// file and a real PostgreSQL server started for this binary.
#include "station/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "station/plan/expectation.h"
#include "station/report/report.h"
#include "station/store/journal.h"
#include "station/store/run_json.h"
#include "testkit/postgres_server.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace station {
namespace {

namespace fs = std::filesystem;

testkit::PostgresServer& postgres() {
    static testkit::PostgresServer server;
    return server;
}

enum class Backend { Sqlite, Postgres };

class StoreTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        if (GetParam() == Backend::Postgres) {
            ASSERT_TRUE(postgres().ready()) << postgres().why();
            target = postgres().freshDatabase();
        } else {
            target = dir.path() + "/results.db";
        }
    }
    std::unique_ptr<Store> open() {
        auto s = openStore(target);
        s->migrate();
        return s;
    }
    testkit::TempDir dir{"kolvane-store"};
    std::string target;
};

std::string backendName(const testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Sqlite ? "sqlite" : "postgres";
}

// settle gives up on a store that is slow for a moment, as a loaded machine's
// can be with many writers at once; what those tests ask is that nothing is
// lost, so they wait through such moments (not through a broken store).
bool settles(Recorder& rec) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!rec.settle())
        if (rec.why().find("has not answered") == std::string::npos ||
            std::chrono::steady_clock::now() > until)
            return false;
    return true;
}

RunRecord aRun(const std::string& serial, int64_t started,
               const std::string& phone = "127.0.0.1:2500") {
    RunRecord r;
    r.id = newRunId();
    r.station = "station-1";
    r.phone = phone;
    r.serial = serial;
    r.folder = "out/" + phone;
    r.sequence = "factory.seq";
    r.planHash = "0123456789abcdef";
    r.startedMs = started;
    return r;
}

StepRecord aStep(int seq, const std::string& text, StepStatus status = StepStatus::Pass) {
    StepRecord s;
    s.seq = seq;
    s.step.line = seq + 1;
    s.step.text = text;
    s.step.status = status;
    s.step.seconds = 0.25;
    s.step.fields = {Value::ofNumber("result", -1), Value::ofText("mac", text)};
    return s;
}

// A failing step's failed fields as one text: "level 3..9 median 4" for a
// number, "mode off" (its most common) for a text.
std::string failedFields(const FailingStep& f) {
    std::ostringstream out;
    for (const FailedField& ff : f.fields) {
        if (out.tellp() > 0) out << "; ";
        out << ff.name << " ";
        if (ff.min) {
            out << *ff.min << ".." << *ff.max << " median " << *ff.median;
        } else {
            out << ff.common;
        }
    }
    return out.str();
}

// Limits as a station keeps their text: field and rule (one no station writes is left out).
std::vector<Limit> ruled(std::initializer_list<std::pair<std::string, std::string>> rules) {
    std::vector<Limit> out;
    for (const auto& [field, rule] : rules) {
        if (std::optional<Limit> l = limitOfRule(field, rule)) out.push_back(*l);
    }
    return out;
}

// One failed run of the serial, a step per case with its value and limits, stored.
template <typename Case, std::size_t N>
RunRecord storeARunOf(Store& store, const std::string& serial, const Case (&cases)[N]) {
    RunRecord r = aRun(serial, 1000);
    store.startRun(r);
    for (std::size_t i = 0; i < N; ++i) {
        StepRecord s = aStep(static_cast<int>(i), "step " + std::to_string(i), cases[i].step);
        s.step.fields = {cases[i].value};
        s.step.limits = cases[i].limits;
        store.addStep(r.id, s);
    }
    store.endRun(r.id, 2000, RunOutcome::Failed);
    return r;
}

// The commands on a small store, as a line's scripts read them.
struct Ran {
    int exit = -1;
    std::string out;
};

// args split at blanks; stdout and stderr together.
Ran station(const std::string& db, const std::string& spool, const std::string& args) {
    testkit::Launch l;
    l.argv = {KOLVANE_STATION};
    std::istringstream words(args);
    for (std::string w; words >> w;) l.argv.push_back(w);
    l.home = spool;
    l.env = {"KOLVANE_STATION_DB=" + db, "KOLVANE_STATION_SPOOL=" + spool};
    l.out = l.err = spool + ".out";
    const testkit::Ran r = testkit::run(l);
    return {r.exit, r.out};
}

// Texts that break naive SQL, JSON or terminals come back byte for byte.
const std::string kNasty[] = {
    "it's \"quoted\"; DROP TABLE runs; --",
    "two\nlines\r\n\ttab",
    std::string("nul\0inside", 10),
    "\xFF\xFE not UTF-8 \xC3",
    "caf\xC3\xA9 \xE2\x82\xAC",
    "",
};

TEST_P(StoreTest, AnyBytesComeBackUnchanged) {
    auto store = open();
    for (const std::string& nasty : kNasty) {
        RunRecord r = aRun(nasty, 1000);
        r.phone = nasty;
        r.station = nasty;
        r.sequence = nasty;
        store->startRun(r);
        StepRecord s = aStep(0, nasty, StepStatus::Fail);
        s.step.message = nasty;
        store->addStep(r.id, s);
        store->endRun(r.id, 2000, RunOutcome::Failed);

        const std::optional<RunRecord> back = store->run(r.id);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->serial, nasty);
        EXPECT_EQ(back->phone, nasty);
        EXPECT_EQ(back->station, nasty);
        EXPECT_EQ(back->sequence, nasty);
        EXPECT_EQ(back->outcome, RunOutcome::Failed);
        EXPECT_EQ(back->endedMs, 2000);
        const std::vector<StepRecord> steps = store->steps(r.id);
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].step.text, nasty);
        EXPECT_EQ(steps[0].step.message, nasty);
        EXPECT_EQ(steps[0].step.status, StepStatus::Fail);
        EXPECT_EQ(steps[0].step.line, 1);
        EXPECT_DOUBLE_EQ(steps[0].step.seconds, 0.25);
        ASSERT_EQ(steps[0].step.fields.size(), 2u);
        EXPECT_EQ(steps[0].step.fields[0].number, -1);
        EXPECT_EQ(steps[0].step.fields[1].text, nasty);
        // By its serial too: the filter compares bytes (an empty one filters nothing).
        if (nasty.empty()) continue;
        RunFilter f;
        f.serial = nasty;
        const auto found = store->runs(f);
        ASSERT_EQ(found.size(), 1u) << "serial " << testing::PrintToString(nasty);
        EXPECT_EQ(found[0].id, r.id);
    }
}

TEST_P(StoreTest, RepeatedWritesChangeNothing) {
    auto store = open();
    const RunRecord r = aRun("SN1", 1000);
    store->startRun(r);
    store->startRun(r);
    store->addStep(r.id, aStep(0, "GetMaxVolume"));
    store->addStep(r.id, aStep(0, "GetMaxVolume"));
    store->addStep(r.id, aStep(1, "SetVolume 7"));
    store->endRun(r.id, 3000, RunOutcome::Passed);
    store->endRun(r.id, 3000, RunOutcome::Passed);
    EXPECT_EQ(store->steps(r.id).size(), 2u);
    EXPECT_EQ(store->runs({}).size(), 1u);
    EXPECT_EQ(store->run(r.id)->outcome, RunOutcome::Passed);
    EXPECT_FALSE(store->run("no-such-run").has_value());
}

TEST_P(StoreTest, HistoryFilters) {
    auto store = open();
    const RunRecord a = aRun("SN-A", 1000, "10.0.0.1:2500");
    const RunRecord b = aRun("SN-B", 2000, "10.0.0.2:2500");
    const RunRecord c = aRun("SN-A", 3000, "10.0.0.2:2500");
    for (const RunRecord& r : {a, b, c}) store->startRun(r);
    store->endRun(a.id, 1500, RunOutcome::Passed);
    store->endRun(b.id, 2500, RunOutcome::Failed);  // c never ended: incomplete
    struct Case {
        const char* what;
        RunFilter filter;
        std::vector<std::string> ids;  // newest first
    };
    auto with = [](std::function<void(RunFilter&)> f) {
        RunFilter r;
        f(r);
        return r;
    };
    const Case cases[] = {
        {"all", {}, {c.id, b.id, a.id}},
        {"serial", with([](RunFilter& f) { f.serial = "SN-A"; }), {c.id, a.id}},
        {"phone", with([](RunFilter& f) { f.phone = "10.0.0.2:2500"; }), {c.id, b.id}},
        {"since", with([](RunFilter& f) { f.sinceMs = 2000; }), {c.id, b.id}},
        {"failed or incomplete", with([](RunFilter& f) { f.failedOnly = true; }), {c.id, b.id}},
        {"limit", with([](RunFilter& f) { f.limit = 1; }), {c.id}},
        {"serial and phone",
         with([](RunFilter& f) {
             f.serial = "SN-A";
             f.phone = "10.0.0.1:2500";
         }),
         {a.id}},
        {"unknown serial", with([](RunFilter& f) { f.serial = "SN-Z"; }), {}},
    };
    for (const Case& k : cases) {
        std::vector<std::string> ids;
        for (const RunRecord& r : store->runs(k.filter)) ids.push_back(r.id);
        EXPECT_EQ(ids, k.ids) << k.what;
    }
    EXPECT_EQ(store->run(c.id)->outcome, RunOutcome::Incomplete);
    EXPECT_FALSE(store->run(c.id)->endedMs.has_value());
}

TEST_P(StoreTest, TheSchemaMigratesOnceAndKeepsItsData) {
    auto first = open();
    EXPECT_EQ(first->schemaVersion(), 6);
    const RunRecord r = aRun("SN1", 1000);
    first->startRun(r);
    first.reset();
    auto again = open();  // a second station, or the next run: nothing is lost
    EXPECT_EQ(again->schemaVersion(), 6);
    EXPECT_TRUE(again->run(r.id).has_value());
}

// What a step keeps beyond its line and fields: its section, the limits of
// its expectations, a prompt's answer (any bytes) and its tries.
TEST_P(StoreTest, AStepsSectionLimitsAnswerAndTriesComeBack) {
    auto store = open();
    const RunRecord r = aRun("SN-new", 1000);
    store->startRun(r);
    StepRecord plain = aStep(0, "GetMaxVolume");
    StepRecord full = aStep(1, "prompt");
    full.step.section = Section::Cleanup;
    full.step.limits =
        ruled({{"value", "1..15"}, {"keys", "has 114,115,116"}, {"mac", "==" + kNasty[0]}});
    full.step.answer = Answer{kNasty[3], 1798044001000};
    full.step.tries = 7;
    StepRecord notReached = aStep(2, "Setvibrator 0", StepStatus::NotReached);
    notReached.step.section = Section::Cleanup;
    notReached.step.tries = 0;
    const std::vector<StepRecord> written = {plain, full, notReached};
    for (const StepRecord& s : written) store->addStep(r.id, s);
    const std::vector<StepRecord> back = store->steps(r.id);
    ASSERT_EQ(back.size(), 3u);
    for (std::size_t i = 0; i < back.size(); ++i) {
        const StepReport& want = written[i].step;
        const StepReport& got = back[i].step;
        EXPECT_EQ(got.section, want.section) << i;
        EXPECT_EQ(got.status, want.status) << i;
        EXPECT_EQ(got.tries, want.tries) << i;
        ASSERT_EQ(got.limits.size(), want.limits.size()) << i;
        for (std::size_t k = 0; k < got.limits.size(); ++k) {
            EXPECT_EQ(got.limits[k].field, want.limits[k].field) << i;
            EXPECT_EQ(limitJson(got.limits[k]), limitJson(want.limits[k])) << i;
        }
        ASSERT_EQ(got.answer.has_value(), want.answer.has_value()) << i;
        if (got.answer) {
            EXPECT_EQ(got.answer->by, want.answer->by);
            EXPECT_EQ(got.answer->atMs, want.answer->atMs);
        }
    }
    // And as the reports show a stored run.
    const PhoneReport report = reportOf(*store->run(r.id), back);
    EXPECT_EQ(report.steps[1].section, Section::Cleanup);
    EXPECT_EQ(report.steps[1].tries, 7);
}

// The schema of a store written before steps kept their section, limits,
// answer and tries, as it was: BYTES, REAL and BIG are each back end's own.
std::string schemaOne(Backend b) {
    std::string sql =
        "CREATE TABLE runs ("
        " id TEXT PRIMARY KEY, station BYTES NOT NULL, phone BYTES NOT NULL, serial BYTES NOT "
        "NULL, folder BYTES NOT NULL, sequence BYTES NOT NULL, sequence_hash TEXT NOT NULL,"
        " started_ms BIG NOT NULL, ended_ms BIG, outcome TEXT NOT NULL);"
        "CREATE TABLE steps ("
        " run_id TEXT NOT NULL REFERENCES runs(id), seq INTEGER NOT NULL, line INTEGER NOT NULL,"
        " text BYTES NOT NULL, status TEXT NOT NULL, fields BYTES NOT NULL, message BYTES NOT "
        "NULL, seconds REAL NOT NULL, PRIMARY KEY (run_id, seq));"
        "CREATE TABLE kolvane_schema (version INTEGER NOT NULL);"
        "INSERT INTO kolvane_schema (version) VALUES (1);"
        "INSERT INTO runs VALUES ('R1', 's', 'p', 'SN-old', 'f', 'q', 'h', 1, 2, 'failed');"
        "INSERT INTO steps VALUES ('R1', 0, 3, 'GetMaxVolume', 'fail', '', 'expected', 0.5);";
    const bool pg = b == Backend::Postgres;
    for (const auto& [word, sqlite, postgres] :
         {std::tuple<std::string, std::string, std::string>{"BYTES", "BLOB", "BYTEA"},
          {"REAL", "REAL", "DOUBLE PRECISION"},
          {"BIG", "INTEGER", "BIGINT"}}) {
        const std::string& with = pg ? postgres : sqlite;
        for (std::size_t at = 0; (at = sql.find(" " + word, at)) != std::string::npos;) {
            const char after = sql[at + 1 + word.size()];
            if (after == ' ' || after == ',') sql.replace(at + 1, word.size(), with);
            at += 1 + with.size();
        }
    }
    return sql;
}

TEST_P(StoreTest, StepsStoredBeforeTheNewFieldsStillRead) {
    const std::string sql = schemaOne(GetParam());
    if (GetParam() == Backend::Postgres) {
        PGconn* c = PQconnectdb(target.c_str());
        ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PGresult* res = PQexec(c, sql.c_str());
        EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(res);
        PQfinish(c);
    } else {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }
    auto store = open();
    EXPECT_EQ(store->schemaVersion(), 6);
    std::vector<StepRecord> steps = store->steps("R1");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].step.text, "GetMaxVolume");
    EXPECT_EQ(steps[0].step.status, StepStatus::Fail);
    EXPECT_EQ(steps[0].step.section, Section::Main);
    EXPECT_TRUE(steps[0].step.limits.empty());
    EXPECT_FALSE(steps[0].step.answer.has_value());
    EXPECT_EQ(steps[0].step.tries, 1);
    // The old run takes a step of today's beside its old one.
    StepRecord added = aStep(1, "Setvibrator 0");
    added.step.section = Section::Cleanup;
    added.step.limits = ruled({{"result", "==0"}});
    store->addStep("R1", added);
    steps = store->steps("R1");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].step.section, Section::Cleanup);
    ASSERT_EQ(steps[1].step.limits.size(), 1u);
    EXPECT_EQ(steps[1].step.limits[0].rule(), "==0");
    EXPECT_EQ(store->run("R1")->serial, "SN-old");
}

TEST_P(StoreTest, ManyWritersAtOnceLoseNothing) {
    // Eight phones of one station (one recorder), and a second station (another) at once.
    constexpr int kRuns = 8, kSteps = 40;
    Recorder one(target, dir.path() + "/journal-1.jsonl");
    Recorder two(target, dir.path() + "/journal-2.jsonl");
    ASSERT_TRUE(one.reachable()) << one.why();
    ASSERT_TRUE(two.reachable()) << two.why();
    std::vector<std::string> ids;
    for (int i = 0; i < 2 * kRuns; ++i) ids.push_back(newRunId());
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * kRuns; ++i) {
        threads.emplace_back([&, i] {
            Recorder& rec = i < kRuns ? one : two;
            RunRecord r = aRun("SN" + std::to_string(i), 1000 + i);
            r.id = ids[static_cast<std::size_t>(i)];
            rec.startRun(r);
            for (int s = 0; s < kSteps; ++s) rec.addStep(r.id, aStep(s, "step"));
            rec.endRun(r.id, 5000, RunOutcome::Passed);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(settles(one)) << one.why();
    EXPECT_TRUE(settles(two)) << two.why();
    auto store = open();
    for (const std::string& id : ids) {
        EXPECT_EQ(store->steps(id).size(), static_cast<std::size_t>(kSteps)) << id;
        EXPECT_EQ(store->run(id)->outcome, RunOutcome::Passed);
    }
}

// Raw SQL on the store, as a line's tools would send it: each row's columns
// as text, joined by |.
std::vector<std::string> sql(Backend b, const std::string& target, const std::string& query) {
    std::vector<std::string> out;
    if (b == Backend::Postgres) {
        PGconn* c = PQconnectdb(target.c_str());
        EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PGresult* res = PQexec(c, query.c_str());
        const ExecStatusType st = PQresultStatus(res);
        EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) << PQerrorMessage(c);
        for (int i = 0; i < PQntuples(res); ++i) {
            std::string row;
            for (int k = 0; k < PQnfields(res); ++k)
                row += (k ? "|" : "") + std::string(PQgetvalue(res, i, k));
            out.push_back(row);
        }
        PQclear(res);
        PQfinish(c);
        return out;
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
    // LIKE as the store's own connection has it: bytes compared, as = does.
    sqlite3_exec(db, "PRAGMA case_sensitive_like=ON", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int k = 0; k < sqlite3_column_count(st); ++k) {
            const auto* t = sqlite3_column_text(st, k);
            row += (k ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// The runs tests/data/stores holds, as the station of schema version 2 wrote
// them (the same on both back ends).
std::vector<Record> fixtureRecords() {
    const std::string bytesy = std::string("it's \"q\"; \xFF\xFE caf\xC3\xA9 nul\0end\nline2", 32);
    struct R {
        const char* id;
        const char* serial;  // nullptr: the bytes above, in serial, station, sequence and a step
        int64_t start;
        RunOutcome out;
        bool ended;
    };
    const R runs[] = {
        {"0000000000000000000000000000f001", "SN-0001", 1766498400000, RunOutcome::Passed, true},
        {"0000000000000000000000000000f002", "SN-0002", 1766498460123, RunOutcome::Failed, true},
        {"0000000000000000000000000000f003", "SN-0002", 1766502000456, RunOutcome::Passed, true},
        {"0000000000000000000000000000f004", "SN-0003", 1766502060789, RunOutcome::LinkFailure,
         true},
        {"0000000000000000000000000000f005", "SN-0004", 1766505600001, RunOutcome::Stopped, true},
        {"0000000000000000000000000000f006", "", 1766505660002, RunOutcome::Incomplete, false},
        {"0000000000000000000000000000f007", "SN-0005", 1766505720003, RunOutcome::Refused, true},
        {"0000000000000000000000000000f008", nullptr, 1766509200004, RunOutcome::Failed, true},
    };
    std::vector<Record> out;
    for (const R& r : runs) {
        Record run;
        run.kind = Record::Kind::Run;
        run.runId = r.id;
        RunRecord& rr = run.run;
        rr.id = r.id;
        rr.station = r.serial == nullptr ? bytesy : "line1-st2";
        rr.phone = "127.0.0.1:25" + std::string(r.id).substr(30);
        rr.serial = r.serial == nullptr ? bytesy : r.serial;
        rr.folder = "/var/lib/kolvane/out/" + std::string(r.id);
        rr.sequence = r.serial == nullptr ? bytesy : "factory.seq";
        rr.planHash = "00c0ffee12345678";
        rr.startedMs = r.start;
        out.push_back(run);
        Record end;
        end.kind = Record::Kind::End;
        end.runId = r.id;
        end.outcome = r.out;
        if (r.out == RunOutcome::Refused || r.out == RunOutcome::Incomplete) {
            end.endedMs = r.start + 5;
            if (r.ended) out.push_back(end);
            continue;
        }
        const bool failed = r.out == RunOutcome::Failed;
        std::vector<StepRecord> steps(4);
        steps[0].step.line = 3;
        steps[0].step.text = "GetMaxVolume";
        steps[0].step.seconds = 0.125;
        steps[0].step.fields = {Value::ofNumber("result", 0), Value::ofNumber("value", 15)};
        steps[0].step.limits = ruled({{"result", "==0"}, {"value", "1..15"}});
        steps[1].step.line = 5;
        steps[1].step.text = r.serial == nullptr ? bytesy : "ReadBattery";
        steps[1].step.status = failed                             ? StepStatus::Fail
                               : r.out == RunOutcome::LinkFailure ? StepStatus::Error
                                                                  : StepStatus::Pass;
        steps[1].step.message = failed                             ? "value 4 is below 10"
                                : r.out == RunOutcome::LinkFailure ? "the link dropped"
                                                                   : "";
        steps[1].step.seconds = 1.5;
        steps[1].step.fields = {Value::ofNumber("result", 0),
                                Value::ofNumber("level", failed ? 4 : 87),
                                Value::ofText("state", r.serial == nullptr ? bytesy : "charging")};
        steps[1].step.limits = ruled({{"level", ">=10"}, {"state", "has charging,full"}});
        steps[1].step.tries = failed ? 3 : 1;
        steps[2].step.line = 7;
        steps[2].step.text = "Confirm the screen is lit";
        steps[2].step.status =
            r.out == RunOutcome::Stopped ? StepStatus::NotReached : StepStatus::Pass;
        steps[2].step.seconds = 2.25;
        if (r.out != RunOutcome::Stopped) steps[2].step.answer = Answer{"op-17", r.start + 4000};
        steps[3].step.line = 9;
        steps[3].step.text = "SetVolume 0";
        steps[3].step.section = Section::Cleanup;
        steps[3].step.seconds = 0.05;
        steps[3].step.fields = {Value::ofNumber("result", -2)};
        for (int i = 0; i < 4; ++i) {
            Record s;
            s.kind = Record::Kind::Step;
            s.runId = r.id;
            s.step = steps[static_cast<std::size_t>(i)];
            s.step.seq = i;
            out.push_back(s);
        }
        end.endedMs = r.start + 6789;
        out.push_back(end);
    }
    return out;
}

void expectSameStep(const StepRecord& got, const StepRecord& want, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(got.seq, want.seq);
    EXPECT_EQ(got.step.line, want.step.line);
    EXPECT_EQ(got.step.text, want.step.text);
    EXPECT_EQ(got.step.status, want.step.status);
    EXPECT_EQ(got.step.message, want.step.message);
    EXPECT_DOUBLE_EQ(got.step.seconds, want.step.seconds);
    EXPECT_EQ(got.step.section, want.step.section);
    EXPECT_EQ(got.step.tries, want.step.tries);
    EXPECT_EQ(got.step.repeats, want.step.repeats);
    ASSERT_EQ(got.step.fields.size(), want.step.fields.size());
    for (std::size_t i = 0; i < got.step.fields.size(); ++i) {
        EXPECT_EQ(got.step.fields[i].name, want.step.fields[i].name);
        EXPECT_EQ(got.step.fields[i].isText, want.step.fields[i].isText);
        EXPECT_EQ(got.step.fields[i].number, want.step.fields[i].number);
        EXPECT_EQ(got.step.fields[i].text, want.step.fields[i].text);
    }
    ASSERT_EQ(got.step.limits.size(), want.step.limits.size());
    for (std::size_t i = 0; i < got.step.limits.size(); ++i) {
        EXPECT_EQ(got.step.limits[i].field, want.step.limits[i].field);
        EXPECT_EQ(limitJson(got.step.limits[i]), limitJson(want.step.limits[i]));
    }
    ASSERT_EQ(got.step.answer.has_value(), want.step.answer.has_value());
    if (got.step.answer) {
        EXPECT_EQ(got.step.answer->by, want.step.answer->by);
        EXPECT_EQ(got.step.answer->atMs, want.step.answer->atMs);
    }
}

// Every run of the records, as the store holds them.
void expectStoreHolds(Store& store, const std::vector<Record>& records) {
    std::map<std::string, RunRecord> runs;
    std::map<std::string, std::vector<StepRecord>> steps;
    for (const Record& r : records) {
        if (r.kind == Record::Kind::Run) runs[r.runId] = r.run;
        if (r.kind == Record::Kind::Step) steps[r.runId].push_back(r.step);
        if (r.kind == Record::Kind::End) {
            runs[r.runId].endedMs = r.endedMs;
            runs[r.runId].outcome = r.outcome;
        }
    }
    for (const auto& [id, want] : runs) {
        SCOPED_TRACE(id);
        const std::optional<RunRecord> got = store.run(id);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->station, want.station);
        EXPECT_EQ(got->phone, want.phone);
        EXPECT_EQ(got->serial, want.serial);
        EXPECT_EQ(got->folder, want.folder);
        EXPECT_EQ(got->sequence, want.sequence);
        EXPECT_EQ(got->planHash, want.planHash);
        EXPECT_EQ(got->startedMs, want.startedMs);
        EXPECT_EQ(got->endedMs, want.endedMs);
        EXPECT_EQ(got->outcome, want.outcome);
        EXPECT_EQ(got->operatorId, want.operatorId);
        EXPECT_EQ(got->refusal, want.refusal);
        const std::vector<StepRecord> back = store.steps(id);
        const std::vector<StepRecord>& wantSteps = steps[id];
        ASSERT_EQ(back.size(), wantSteps.size());
        for (std::size_t i = 0; i < back.size(); ++i)
            expectSameStep(back[i], wantSteps[i], "step " + std::to_string(i));
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A store that today's station wrote, as its older station left it: opened,
// it is converted in place, every value kept, and read by SQL as text.
TEST_P(StoreTest, AStoreOfTheSchemaBeforeIsConvertedLosingNothing) {
    if (GetParam() == Backend::Postgres) {
        PGconn* c = PQconnectdb(target.c_str());
        ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        PGresult* res = PQexec(c, readFile(KOLVANE_STORES "/v2.pg.sql").c_str());
        EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(res);
        PQfinish(c);
    } else {
        fs::copy_file(KOLVANE_STORES "/v2.db", target);
    }
    ASSERT_EQ(sql(GetParam(), target, "SELECT version FROM kolvane_schema"),
              std::vector<std::string>{"2"});
    {
        // Two stations open it at once: one converts it, the other finds it converted.
        std::vector<std::thread> both;
        std::atomic<int> failed{0};
        for (int i = 0; i < 2; ++i) {
            both.emplace_back([&] {
                try {
                    open();
                } catch (const StoreError& e) {
                    ++failed;
                    ADD_FAILURE() << e.what();
                }
            });
        }
        for (std::thread& t : both) t.join();
        EXPECT_EQ(failed, 0);
    }
    auto store = open();
    EXPECT_EQ(store->schemaVersion(), 6);
    expectStoreHolds(*store, fixtureRecords());
    // Its units as yield counts them: five serials (the one with no serial and
    // the refused one are none), SN-0001 passed first, SN-0002 at last.
    for (const Span& span : {Span{}, Span{0, 1800000000000}}) {
        const YieldReport y = store->yield(span, YieldBy::All);
        ASSERT_EQ(y.groups.size(), 1u);
        EXPECT_EQ(y.groups[0].units, 5);
        EXPECT_EQ(y.groups[0].firstPass, 1);
        EXPECT_EQ(y.groups[0].finalPass, 2);
        ASSERT_EQ(y.failures.size(), 2u);
        EXPECT_EQ(failedFields(y.failures[0]), "level 4..4 median 4");
    }
    const Backend b = GetParam();
    EXPECT_EQ(sql(b, target, "SELECT version FROM schema_version"), std::vector<std::string>{"6"});
    // Plain SQL reads it: texts, times, measurements.
    EXPECT_EQ(
        sql(b, target, "SELECT serial FROM runs WHERE id = '0000000000000000000000000000f002'"),
        std::vector<std::string>{"SN-0002"});
    const std::string started =
        b == Backend::Postgres
            ? "SELECT to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS') FROM "
              "runs WHERE id = '0000000000000000000000000000f002'"
            : "SELECT started FROM runs WHERE id = '0000000000000000000000000000f002'";
    EXPECT_EQ(sql(b, target, started),
              std::vector<std::string>{b == Backend::Postgres ? "2025-12-23T14:01:00.123"
                                                              : "2025-12-23T14:01:00.123Z"});
    EXPECT_EQ(sql(b, target,
                  "SELECT value || ' ' || coalesce(low, -1) || ' ' || coalesce(high, -1) || ' ' "
                  "|| outcome FROM measurements WHERE run_id = '0000000000000000000000000000f002' "
                  "AND step = 1 AND name = 'level'"),
              std::vector<std::string>{"4 10 -1 fail"});
    // The texts that are not UTF-8 read as text with U+FFFD, their bytes in raw.
    EXPECT_EQ(
        sql(b, target, "SELECT serial FROM runs WHERE id = '0000000000000000000000000000f008'"),
        std::vector<std::string>{"it's \"q\"; \xEF\xBF\xBD\xEF\xBF\xBD caf\xC3\xA9 "
                                 "nul\xEF\xBF\xBD"
                                 "end\nline2"});
    EXPECT_TRUE(sql(b, target, "SELECT count(*) FROM runs WHERE raw IS NOT NULL") ==
                std::vector<std::string>{"1"});
    EXPECT_EQ(sql(b, target, "SELECT count(*) FROM measurements"),
              std::vector<std::string>{std::to_string(6 * 6)});
}

// A store of version 3 keeps each run's hash, now under plan_hash; and a
// run's hash reads back as it was written.
TEST_P(StoreTest, AStoreOfVersionThreeKeepsItsHashesAsPlanHashes) {
    RunRecord r = aRun("SN-h", 1000);
    r.planHash = "00ff00ff00ff00ff";  // an older station's hash of the top file
    open()->startRun(r);
    // Back as version 3 left it.
    sql(GetParam(), target, "ALTER TABLE runs RENAME COLUMN plan_hash TO sequence_hash");
    sql(GetParam(), target, "ALTER TABLE steps DROP COLUMN answer_channel");
    sql(GetParam(), target, "ALTER TABLE runs DROP COLUMN fixture");
    sql(GetParam(), target, "UPDATE schema_version SET version = 3");
    auto store = open();
    EXPECT_EQ(store->schemaVersion(), 6);
    EXPECT_EQ(store->run(r.id)->planHash, "00ff00ff00ff00ff");
    EXPECT_EQ(sql(GetParam(), target, "SELECT plan_hash FROM runs WHERE id = '" + r.id + "'"),
              std::vector<std::string>{"00ff00ff00ff00ff"});
    RunRecord now = aRun("SN-h", 2000);
    now.planHash = std::string(64, 'a');
    store->startRun(now);
    EXPECT_EQ(store->run(now.id)->planHash, now.planHash);
    EXPECT_EQ(runJson(*store->run(now.id))["plan_hash"], now.planHash);
    EXPECT_EQ(runJson(*store->run(now.id))["sequence_hash"], now.planHash)
        << "the older key, for readers written against it";
}

// Where each prompt was answered comes back from the store, the stored run's
// report and the journal as it went in; an answer without one keeps none.
TEST_P(StoreTest, EachAnswersChannelComesBackFromTheStoreAndTheJournal) {
    const std::optional<Channel> cases[] = {Channel::Panel, Channel::Terminal, Channel::AnswersFile,
                                            Channel::Yes, std::nullopt};
    auto store = open();
    const RunRecord r = aRun("SN-ch", 1000);
    store->startRun(r);
    std::vector<StepRecord> written;
    for (const std::optional<Channel>& c : cases) {
        StepRecord s = aStep(static_cast<int>(written.size()), "prompt");
        s.step.answer = Answer{"op-" + std::to_string(written.size()), 1798044001000, c};
        written.push_back(s);
        store->addStep(r.id, s);
    }
    const std::vector<StepRecord> back = store->steps(r.id);
    ASSERT_EQ(back.size(), written.size());
    const nlohmann::json report = phoneJson(reportOf(*store->run(r.id), back));
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::optional<Channel>& want = written[i].step.answer->channel;
        const std::string shown = want ? toText(*want) : "none";
        ASSERT_TRUE(back[i].step.answer.has_value()) << shown;
        EXPECT_EQ(back[i].step.answer->channel, want) << shown;
        EXPECT_EQ(back[i].step.answer->by, written[i].step.answer->by) << shown;
        const nlohmann::json& answer = report["steps"][i]["answer"];
        if (want) {
            EXPECT_EQ(answer["channel"], toText(*want)) << shown;
        } else {
            EXPECT_FALSE(answer.contains("channel")) << shown;
        }
        Record rec;
        rec.kind = Record::Kind::Step;
        rec.runId = r.id;
        rec.step = written[i];
        std::string why;
        const std::optional<Record> line = parseJournalLine(journalLine(rec), why);
        ASSERT_TRUE(line.has_value()) << shown << ": " << why;
        ASSERT_TRUE(line->step.step.answer.has_value()) << shown;
        EXPECT_EQ(line->step.step.answer->channel, want) << shown;
    }
    // Where the store keeps it, for a line's own queries.
    EXPECT_EQ(sql(GetParam(), target,
                  "SELECT coalesce(answer_channel, '-') FROM steps WHERE run_id = '" + r.id +
                      "' ORDER BY step"),
              (std::vector<std::string>{"panel", "terminal", "answers file", "--yes", "-"}));
}

// A store of version 4 kept no channel: it gains the column and reads its
// answers with none, beside new answers that keep theirs.
TEST_P(StoreTest, AStoreOfVersionFourReadsItsAnswersWithNoChannel) {
    const RunRecord r = aRun("SN-v4", 1000);
    StepRecord old = aStep(0, "prompt");
    old.step.answer = Answer{"op-4", 1798044001000, Channel::Panel};
    {
        auto store = open();
        store->startRun(r);
        store->addStep(r.id, old);
    }
    // Back as version 4 left it.
    sql(GetParam(), target, "ALTER TABLE steps DROP COLUMN answer_channel");
    sql(GetParam(), target, "ALTER TABLE runs DROP COLUMN fixture");
    sql(GetParam(), target, "UPDATE schema_version SET version = 4");
    auto store = open();
    EXPECT_EQ(store->schemaVersion(), 6);
    // Its runs had no fixture address; a run now keeps the one its exec steps were given.
    EXPECT_EQ(store->run(r.id)->fixture, "");
    RunRecord fixtured = aRun("SN-v6", 3000);
    fixtured.fixture = "tcp:10.0.0.9:5025";
    store->startRun(fixtured);
    EXPECT_EQ(store->run(fixtured.id)->fixture, "tcp:10.0.0.9:5025");
    EXPECT_EQ(runJson(*store->run(fixtured.id))["fixture"], "tcp:10.0.0.9:5025");
    StepRecord now = aStep(1, "prompt");
    now.step.answer = Answer{"op-5", 1798044002000, Channel::Terminal};
    store->addStep(r.id, now);
    const std::vector<StepRecord> back = store->steps(r.id);
    ASSERT_EQ(back.size(), 2u);
    ASSERT_TRUE(back[0].step.answer.has_value());
    EXPECT_EQ(back[0].step.answer->by, "op-4");
    EXPECT_EQ(back[0].step.answer->atMs, 1798044001000);
    EXPECT_FALSE(back[0].step.answer->channel.has_value());
    ASSERT_TRUE(back[1].step.answer.has_value());
    EXPECT_EQ(back[1].step.answer->channel, Channel::Terminal);
}

// Each field of a step as its measurement row: its value as a number or a
// text, the bounds its limit gives, and whether it was within them.
TEST_P(StoreTest, EachFieldIsAMeasurementRow) {
    struct Case {
        Value value;
        const char* rule;  // nullptr: no limit on it
        StepStatus step;
        std::optional<double> number, low, high;
        std::string text;
        StepStatus outcome;
    };
    const Case cases[] = {
        {Value::ofNumber("value", 7), "1..15", StepStatus::Pass, 7, 1, 15, "7", StepStatus::Pass},
        {Value::ofNumber("value", 16), "1..15", StepStatus::Fail, 16, 1, 15, "16",
         StepStatus::Fail},
        {Value::ofNumber("level", 0), ">=1", StepStatus::Fail, 0, 1, {}, "0", StepStatus::Fail},
        {Value::ofNumber("level", 2), ">1", StepStatus::Pass, 2, 2, {}, "2", StepStatus::Pass},
        {Value::ofNumber("temp", 5), "<5", StepStatus::Fail, 5, {}, 4, "5", StepStatus::Fail},
        {Value::ofNumber("result", 0), "==0", StepStatus::Pass, 0, 0, 0, "0", StepStatus::Pass},
        {Value::ofNumber("result", -3),
         "!=0",
         StepStatus::Pass,
         -3,
         {},
         {},
         "-3",
         StepStatus::Pass},
        {Value::ofNumber("keys", 114),
         "has 114,115",
         StepStatus::Fail,
         114,
         {},
         {},
         "114",
         StepStatus::Fail},
        // A field with no limit, in a step that failed on another: it takes the step's status.
        {Value::ofNumber("result", 0), nullptr, StepStatus::Fail, 0, {}, {}, "0", StepStatus::Fail},
        {Value::ofText("mac", "00:11:22"),
         "==00:11:22",
         StepStatus::Pass,
         {},
         {},
         {},
         "00:11:22",
         StepStatus::Pass},
        {Value::ofText("name", kNasty[3]),
         nullptr,
         StepStatus::Pass,
         {},
         {},
         {},
         kNasty[3],
         StepStatus::Pass},
        // A step never reached failed nothing, whatever its bounds say.
        {Value::ofNumber("value", 99), "1..15", StepStatus::NotReached, 99, 1, 15, "99",
         StepStatus::NotReached},
    };
    auto store = open();
    RunRecord r = aRun("SN-m", 1000);
    store->startRun(r);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        StepRecord s = aStep(static_cast<int>(i), "step " + std::to_string(i), cases[i].step);
        s.step.fields = {cases[i].value};
        if (cases[i].rule != nullptr) s.step.limits = ruled({{cases[i].value.name, cases[i].rule}});
        store->addStep(r.id, s);
    }
    std::vector<Measurement> rows;
    std::vector<std::pair<int, std::string>> ofSteps;  // the failed steps' own rows
    for (const Measurement& m : store->measurements({}, "SN-m")) {
        if (m.ofStep) {
            ofSteps.emplace_back(m.step, m.name);
        } else {
            rows.push_back(m);
        }
    }
    // Step 8 failed with no field failing a limit of its own: it has a row of its own.
    EXPECT_EQ(ofSteps, (std::vector<std::pair<int, std::string>>{{8, "command"}}));
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        EXPECT_EQ(rows[i].runId, r.id);
        EXPECT_EQ(rows[i].serial, "SN-m");
        EXPECT_EQ(rows[i].station, "station-1");
        EXPECT_EQ(rows[i].startedMs, 1000);
        EXPECT_EQ(rows[i].step, static_cast<int>(i));
        EXPECT_EQ(rows[i].stepText, "step " + std::to_string(i));
        EXPECT_EQ(rows[i].name, c.value.name);
        EXPECT_EQ(rows[i].number, c.number);
        EXPECT_EQ(rows[i].text, c.text);
        EXPECT_EQ(rows[i].low, c.low);
        EXPECT_EQ(rows[i].high, c.high);
        EXPECT_EQ(rows[i].unit, "");
        EXPECT_EQ(rows[i].outcome, c.outcome);
    }
    // And the step reads back with its fields as they were.
    const std::vector<StepRecord> back = store->steps(r.id);
    ASSERT_EQ(back.size(), std::size(cases));
    EXPECT_EQ(back[10].step.fields[0].text, kNasty[3]);
    EXPECT_TRUE(back[10].step.fields[0].isText);
    EXPECT_EQ(back[1].step.fields[0].number, 16);
    EXPECT_TRUE(store->measurements({}, "SN-other").empty());
}

// A step's repeats, a run's operator and refusal come back.
TEST_P(StoreTest, OperatorRefusalAndRepeatsComeBack) {
    auto store = open();
    RunRecord r = aRun("SN-r", 1000);
    r.operatorId = "op-" + kNasty[3];
    r.refusal = "serial SN-r is already running on 127.0.0.1:2501";
    store->startRun(r);
    StepRecord s = aStep(0, "PullFile");
    s.step.repeats = {"read 3 retried: no answer", "transfer restarted at its open: " + kNasty[2]};
    store->addStep(r.id, s);
    store->endRun(r.id, 1001, RunOutcome::Refused);
    std::vector<Record> want;
    Record run;
    run.kind = Record::Kind::Run;
    run.runId = r.id;
    run.run = r;
    run.run.endedMs = 1001;
    run.run.outcome = RunOutcome::Refused;
    want.push_back(run);
    Record step;
    step.kind = Record::Kind::Step;
    step.runId = r.id;
    step.step = s;
    want.push_back(step);
    expectStoreHolds(*store, want);
}

// Each row of a plain SQL answer, its cells as text; numbers in one spelling,
// so 80, 80.0 and 8e1 from either back end read alike.
using Rows = std::vector<std::vector<std::string>>;

std::string sameNumber(const std::string& cell) {
    char* end = nullptr;
    const double d = std::strtod(cell.c_str(), &end);
    if (cell.empty() || end != cell.c_str() + cell.size()) return cell;
    char text[32];
    std::snprintf(text, sizeof text, "%g", d);
    return text;
}

Rows plainSql(Backend backend, const std::string& target, const std::string& sql) {
    Rows rows;
    if (backend == Backend::Postgres) {
        PGconn* c = PQconnectdb(target.c_str());
        PGresult* r = PQexec(c, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c) << sql;
        for (int i = 0; i < PQntuples(r); ++i) {
            rows.emplace_back();
            for (int j = 0; j < PQnfields(r); ++j)
                rows.back().push_back(sameNumber(PQgetvalue(r, i, j)));
        }
        PQclear(r);
        PQfinish(c);
        return rows;
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(target.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << sql;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        rows.emplace_back();
        for (int j = 0; j < sqlite3_column_count(st); ++j) {
            const unsigned char* v = sqlite3_column_text(st, j);
            rows.back().push_back(sameNumber(v != nullptr ? reinterpret_cast<const char*>(v) : ""));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Each field's row keeps every limit its expectations gave it, as the plan
// read them, and the outcome of those limits alone; the JSON report of the
// stored run gives the same limits with the same bounds.
TEST_P(StoreTest, EachMeasurementRowKeepsEveryLimitOfItsFieldAndItsOwnOutcome) {
    const std::vector<FieldInfo> fields = {{"result", false, -128, 127},
                                           {"value", false, -1000, 1000},
                                           {"keys", true, 0, 0, true},
                                           {"type", true}};
    auto n = [](const char* name, int64_t v) { return Value::ofNumber(name, v); };
    auto t = [](const char* name, const char* v) { return Value::ofText(name, v); };
    struct Row {
        std::string name, low, high, rule, outcome;  // "" for NULL
    };
    const struct Case {
        const char* what;
        const char* expect;  // as the sequence writes it
        std::vector<Value> answer;
        StepStatus status;  // as the runner judged the step
        std::vector<Row> rows;
        const char* json;  // each limit in the JSON report: field op low..high
    } cases[] = {
        {"two limits on one field, the first failing",
         "value>20 value<100",
         {n("value", 15)},
         StepStatus::Fail,
         {{"value", "21", "99", ">20, <100", "fail"}},
         "value > 21..; value < ..99"},
        {"two limits on one field, the second failing",
         "value>20 value<100",
         {n("value", 100)},
         StepStatus::Fail,
         {{"value", "21", "99", ">20, <100", "fail"}},
         "value > 21..; value < ..99"},
        {"two limits on one field, both met",
         "value>20 value<100",
         {n("value", 99)},
         StepStatus::Pass,
         {{"value", "21", "99", ">20, <100", "pass"}},
         "value > 21..; value < ..99"},
        {"in, the value on its low bound",
         "value in 15..30",
         {n("value", 15)},
         StepStatus::Pass,
         {{"value", "15", "30", "15..30", "pass"}},
         "value in 15..30"},
        {"in, the value on its high bound",
         "value in 15..30",
         {n("value", 30)},
         StepStatus::Pass,
         {{"value", "15", "30", "15..30", "pass"}},
         "value in 15..30"},
        {"in, one past its high bound",
         "value in 15..30",
         {n("value", 31)},
         StepStatus::Fail,
         {{"value", "15", "30", "15..30", "fail"}},
         "value in 15..30"},
        {"!= met",
         "result!=0",
         {n("result", -3)},
         StepStatus::Pass,
         {{"result", "", "", "!=0", "pass"}},
         "result != .."},
        {"!= not met",
         "result!=0",
         {n("result", 0)},
         StepStatus::Fail,
         {{"result", "", "", "!=0", "fail"}},
         "result != .."},
        {"has on keys met",
         "keys has 114,115",
         {t("keys", "115 0 114")},
         StepStatus::Pass,
         {{"keys", "", "", "has 114,115", "pass"}},
         "keys has .."},
        {"has on keys, one missing",
         "keys has 114,115",
         {t("keys", "114 0 0")},
         StepStatus::Fail,
         {{"keys", "", "", "has 114,115", "fail"}},
         "keys has .."},
        {"a text field met",
         "type==KV-PROX-01",
         {t("type", "KV-PROX-01")},
         StepStatus::Pass,
         {{"type", "", "", "==KV-PROX-01", "pass"}},
         "type == .."},
        {"a text field not met",
         "type==KV-PROX-01",
         {t("type", "")},
         StepStatus::Fail,
         {{"type", "", "", "==KV-PROX-01", "fail"}},
         "type == .."},
        {"a step failed by one field: the other passed its own",
         "result==0 value in 1..15",
         {n("result", 1), n("value", 5)},
         StepStatus::Fail,
         {{"result", "0", "0", "==0", "fail"}, {"value", "1", "15", "1..15", "pass"}},
         "result == 0..0; value in 1..15"},
        {"a field with no limit takes its step's status",
         "result==0",
         {n("result", 1), n("value", 5)},
         StepStatus::Fail,
         {{"result", "0", "0", "==0", "fail"}, {"value", "", "", "", "fail"}},
         "result == 0..0"},
        {"a step the link cut judged nothing",
         "value in 1..15",
         {n("value", 99)},
         StepStatus::Error,
         {{"value", "1", "15", "1..15", "error"}},
         "value in 1..15"},
    };
    auto store = open();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::vector<Word> words;
        std::string error;
        ASSERT_TRUE(splitLine(c.expect, words, error));
        StepRecord s = aStep(0, std::string("Read expect ") + c.expect, c.status);
        ASSERT_TRUE(parseExpectations(words, fields, s.step.limits, error)) << error;
        s.step.fields = c.answer;
        const RunRecord r = aRun("SN-limits", 1000 + static_cast<int64_t>(i));
        store->startRun(r);
        store->addStep(r.id, s);
        store->endRun(r.id, 2000,
                      c.status == StepStatus::Pass ? RunOutcome::Passed : RunOutcome::Failed);

        Rows want;
        for (const Row& w : c.rows) want.push_back({w.name, w.low, w.high, w.rule, w.outcome});
        EXPECT_EQ(
            plainSql(GetParam(), target,
                     "SELECT name, low, high, rule, outcome FROM measurements WHERE run_id = '" +
                         r.id + "' ORDER BY position"),
            want);
        // export --csv's rows: the same bounds and outcomes.
        std::vector<Measurement> exported;
        for (const Measurement& m : store->measurements({}, "SN-limits"))
            if (m.runId == r.id && !m.ofStep) exported.push_back(m);
        ASSERT_EQ(exported.size(), c.rows.size());
        for (std::size_t k = 0; k < c.rows.size(); ++k) {
            const Row& w = c.rows[k];
            EXPECT_EQ(exported[k].low,
                      w.low.empty() ? std::nullopt : std::optional<double>(std::stod(w.low)));
            EXPECT_EQ(exported[k].high,
                      w.high.empty() ? std::nullopt : std::optional<double>(std::stod(w.high)));
            EXPECT_EQ(toText(exported[k].outcome), w.outcome);
        }
        // The report of the stored run, as run --json and the upload give it.
        const nlohmann::json report = phoneJson(reportOf(*store->run(r.id), store->steps(r.id)));
        EXPECT_EQ(report["plan_hash"], r.planHash);
        const nlohmann::json& limits = report["steps"][0]["limits"];
        std::string shown;
        for (const nlohmann::json& l : limits) {
            const auto bound = [&](const char* key) {
                return l.contains(key) ? std::to_string(l[key].get<int64_t>()) : std::string();
            };
            shown += (shown.empty() ? "" : "; ") + l["field"].get<std::string>() + " " +
                     l["op"].get<std::string>() + " " + bound("low") + ".." + bound("high");
        }
        EXPECT_EQ(shown, c.json);
        ASSERT_EQ(limits.size(), s.step.limits.size());
        for (std::size_t k = 0; k < limits.size(); ++k)
            EXPECT_EQ(limits[k], limitJson(s.step.limits[k])) << "as the plan read it";
    }
}

// The results guide's queries (docs/results.md), as a reader copies them: each starts at its "-- "
// line.
std::vector<std::string> readmeQueries() {
    std::ifstream in(KOLVANE_RESULTS_DOC);
    std::vector<std::string> queries;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("Three questions in plain SQL", 0) == 0) inside = true;
        if (!inside) continue;
        if (line.rfind("    -- ", 0) == 0) {
            queries.emplace_back();
        } else if (line.rfind("    ", 0) == 0 && !queries.empty()) {
            queries.back() += line.substr(4) + "\n";
        } else if (!line.empty() && !queries.empty()) {
            break;
        }
    }
    return queries;
}

// What the results guide tells a line to ask in psql or sqlite3 runs on both and answers right.
TEST_P(StoreTest, TheReadmesQueriesAnswerOnAStoreTheStationWrote) {
    const std::vector<std::string> queries = readmeQueries();
    ASSERT_EQ(queries.size(), 3u);
    auto store = open();
    const int64_t day = 1797984000000;  // 2026-12-23T00:00:00Z, the guide's day
    const int64_t hour = 3600 * 1000;
    struct Run {
        const char* serial;
        int64_t started;
        int level;  // ReadBattery's level; below 10 fails the run
    };
    const Run runs[] = {{"SN123", day + 9 * hour, 80},
                        {"SN124", day + 9 * hour + 1, 4},
                        {"SN124", day + 10 * hour, 60},
                        {"SN123", day + 11 * hour, 3},
                        {"SN125", day - 3 * hour, 2}};  // the day before
    for (const Run& run : runs) {
        RunRecord r = aRun(run.serial, run.started);
        store->startRun(r);
        const bool low = run.level < 10;
        StepRecord s = aStep(0, "ReadBattery", low ? StepStatus::Fail : StepStatus::Pass);
        s.step.fields = {Value::ofNumber("result", 0), Value::ofNumber("level", run.level)};
        s.step.limits = ruled({{"level", ">=10"}});
        store->addStep(r.id, s);
        store->endRun(r.id, run.started + 500, low ? RunOutcome::Failed : RunOutcome::Passed);
    }
    store.reset();
    // Two units that day, SN123 passed first time.
    EXPECT_EQ(plainSql(GetParam(), target, queries[0]), (Rows{{"station-1", "2", "1"}}));
    // Three failed ReadBattery runs since the 21st, each with its own level.
    Rows failures = plainSql(GetParam(), target, queries[1]);
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, (Rows{{"ReadBattery", "level", "2", "1"},
                              {"ReadBattery", "level", "3", "1"},
                              {"ReadBattery", "level", "4", "1"}}));
    const Rows unit = plainSql(GetParam(), target, queries[2]);
    ASSERT_EQ(unit.size(), 2u);
    EXPECT_EQ((std::vector<std::string>(unit[0].begin() + 1, unit[0].end())),
              (std::vector<std::string>{"station-1", "passed", "80", "10"}));
    EXPECT_EQ((std::vector<std::string>(unit[1].begin() + 1, unit[1].end())),
              (std::vector<std::string>{"station-1", "failed", "3", "10"}));
    // 09:00 UTC is the 23rd in any zone the server may show it in.
    EXPECT_EQ(unit[0][0].substr(0, 10), "2026-12-23");
}

// A known small store: each figure of yield and each row of export.
TEST_P(StoreTest, YieldCountsUnitsFirstPassFinalAndFailures) {
    auto store = open();
    const int64_t day = 1766448000000;  // 2025-12-23T00:00:00Z
    const int64_t hour = 3600 * 1000;
    struct Run {
        const char* serial;
        const char* station;
        int64_t started;
        RunOutcome outcome;
        int level;  // ReadBattery's level; below 10 fails it
    };
    const Run runs[] = {
        {"A", "st-1", day + 9 * hour, RunOutcome::Passed, 80},        // A passes first time
        {"B", "st-1", day + 9 * hour + 1, RunOutcome::Failed, 4},     // B fails, then passes
        {"B", "st-2", day + 10 * hour, RunOutcome::Passed, 50},       //
        {"C", "st-2", day + 10 * hour + 1, RunOutcome::Failed, 3},    // C fails twice
        {"C", "st-2", day + 10 * hour + 2, RunOutcome::Failed, 4},    //
        {"D", "st-1", day + 10 * hour + 3, RunOutcome::Passed, 90},   // D passes, then fails
        {"D", "st-1", day + 11 * hour, RunOutcome::Failed, 4},        //
        {"", "st-1", day + 11 * hour + 1, RunOutcome::Passed, 70},    // no serial: runs only
        {"E", "st-1", day + 11 * hour + 2, RunOutcome::Refused, -1},  // refused: runs only
        {"F", "st-2", day + 11 * hour + 3, RunOutcome::LinkFailure, -1},
        {"A", "st-1", day + 30 * hour, RunOutcome::Passed, 80},  // the next day, outside --until
    };
    for (const Run& run : runs) {
        RunRecord r = aRun(run.serial, run.started);
        r.station = run.station;
        store->startRun(r);
        if (run.level >= 0) {
            StepRecord s =
                aStep(0, "ReadBattery", run.level < 10 ? StepStatus::Fail : StepStatus::Pass);
            s.step.fields = {Value::ofNumber("result", 0), Value::ofNumber("level", run.level)};
            s.step.limits = ruled({{"level", ">=10"}});
            store->addStep(r.id, s);
            StepRecord t = aStep(1, "GetMaxVolume", StepStatus::Pass);
            store->addStep(r.id, t);
        }
        store->endRun(r.id, run.started + 500, run.outcome);
    }
    const Span firstDay{day, day + 24 * hour};
    const YieldReport all = store->yield(firstDay, YieldBy::All);
    ASSERT_EQ(all.groups.size(), 1u);
    const YieldGroup& g = all.groups[0];
    EXPECT_EQ(g.key, "");
    EXPECT_EQ(g.units, 5);      // A B C D F: no serial and refused units are not tested
    EXPECT_EQ(g.firstPass, 2);  // A, D
    EXPECT_EQ(g.finalPass, 2);  // A, B
    const std::vector<std::pair<RunOutcome, int>> byOutcome = {
        {RunOutcome::Passed, 4},  {RunOutcome::Failed, 4},     {RunOutcome::LinkFailure, 1},
        {RunOutcome::Stopped, 0}, {RunOutcome::Incomplete, 0}, {RunOutcome::Refused, 1}};
    EXPECT_EQ(g.runs, byOutcome);
    ASSERT_EQ(all.failures.size(), 1u);
    EXPECT_EQ(all.failures[0].step, "ReadBattery");
    EXPECT_EQ(all.failures[0].count, 4);
    EXPECT_EQ(failedFields(all.failures[0]), "level 3..4 median 4");  // 4 3 4 4

    // By station: a unit counts where it ran, its first and last run there.
    const YieldReport stations = store->yield(firstDay, YieldBy::Station);
    ASSERT_EQ(stations.groups.size(), 2u);
    EXPECT_EQ(stations.groups[0].key, "st-1");
    EXPECT_EQ(stations.groups[0].units, 3);      // A B D
    EXPECT_EQ(stations.groups[0].firstPass, 2);  // A D
    EXPECT_EQ(stations.groups[0].finalPass, 1);  // A
    EXPECT_EQ(stations.groups[1].key, "st-2");
    EXPECT_EQ(stations.groups[1].units, 3);      // B C F
    EXPECT_EQ(stations.groups[1].firstPass, 1);  // B
    EXPECT_EQ(stations.groups[1].finalPass, 1);  // B

    // By hour, in UTC.
    const YieldReport hours = store->yield(firstDay, YieldBy::Hour);
    ASSERT_EQ(hours.groups.size(), 3u);
    EXPECT_EQ(hours.groups[0].key, "2025-12-23T09");
    EXPECT_EQ(hours.groups[0].units, 2);
    EXPECT_EQ(hours.groups[0].firstPass, 1);
    EXPECT_EQ(hours.groups[1].key, "2025-12-23T10");
    EXPECT_EQ(hours.groups[1].units, 3);  // B C D
    EXPECT_EQ(hours.groups[1].firstPass, 2);
    EXPECT_EQ(hours.groups[2].key, "2025-12-23T11");
    EXPECT_EQ(hours.groups[2].units, 2);  // D F
    EXPECT_EQ(hours.groups[2].firstPass, 0);

    // Everything, by day: the second day is a group of its own.
    const YieldReport days = store->yield({}, YieldBy::Day);
    ASSERT_EQ(days.groups.size(), 2u);
    EXPECT_EQ(days.groups[0].key, "2025-12-23");
    EXPECT_EQ(days.groups[1].key, "2025-12-24");
    EXPECT_EQ(days.groups[1].units, 1);
    EXPECT_EQ(days.groups[1].firstPass, 1);
    EXPECT_TRUE(store->yield({day + 48 * hour, {}}, YieldBy::All).groups.empty());

    // The whole store, as kept up as runs are written, and as asked of every run.
    const YieldReport whole = store->yield({}, YieldBy::All);
    const YieldReport asked = store->yield({day - 1000 * hour, day + 1000 * hour}, YieldBy::All);
    for (const YieldReport* y : {&whole, &asked}) {
        ASSERT_EQ(y->groups.size(), 1u);
        EXPECT_EQ(y->groups[0].units, 5);
        EXPECT_EQ(y->groups[0].firstPass, 2);  // A, D
        EXPECT_EQ(y->groups[0].finalPass, 2);  // A (again the next day), B
        EXPECT_EQ(y->groups[0].runs[0].second, 5);
        ASSERT_EQ(y->failures.size(), 1u);
        EXPECT_EQ(y->failures[0].count, 4);
        EXPECT_EQ(failedFields(y->failures[0]), "level 3..4 median 4");
    }
    // A unit whose only run is refused later, and one whose last run is refused.
    RunRecord refusedLater = aRun("G", day + 12 * hour);
    store->startRun(refusedLater);
    store->endRun(refusedLater.id, day + 12 * hour, RunOutcome::Refused);
    RunRecord dRefused = aRun("D", day + 13 * hour);
    store->startRun(dRefused);
    store->endRun(dRefused.id, day + 13 * hour, RunOutcome::Refused);
    EXPECT_EQ(store->yield({}, YieldBy::All).groups[0].units, 5);
    EXPECT_EQ(store->yield({}, YieldBy::All).groups[0].finalPass, 2);

    // Export: every measurement of a serial's runs, in order.
    const std::vector<Measurement> c = store->measurements(firstDay, "C");
    ASSERT_EQ(c.size(), 2u * 4u);  // two runs of two steps of two fields
    EXPECT_EQ(c[1].name, "level");
    EXPECT_EQ(c[1].number, 3);
    EXPECT_EQ(c[1].low, 10);
    EXPECT_FALSE(c[1].high.has_value());
    EXPECT_EQ(c[1].outcome, StepStatus::Fail);
    EXPECT_EQ(c[0].outcome, StepStatus::Fail);  // result: no limit, its step failed
    EXPECT_EQ(c[2].stepText, "GetMaxVolume");
    EXPECT_EQ(c[5].number, 4);
    EXPECT_LT(c[0].startedMs, c[4].startedMs);
    EXPECT_EQ(store->measurements({}, "").size(), 9u * 4u);
}

// The failing steps ranked per station (or sequence), each with its failed
// fields: a number's range of failed values, a text's most common one; a
// span of one station counts that station's runs alone.
TEST_P(StoreTest, YieldRanksFailuresPerStationWithEachFieldsFailedValues) {
    auto store = open();
    struct Run {
        const char* station;
        const char* sequence;
        const char* step;  // the failing step
        Value value;       // its field; none for a prompt
    };
    const Value none = Value::ofText("", "");
    const Run runs[] = {
        {"st-1", "a.seq", "ReadBattery", Value::ofNumber("level", 9)},
        {"st-1", "a.seq", "ReadBattery", Value::ofNumber("level", 3)},
        {"st-1", "a.seq", "ReadBattery", Value::ofNumber("level", 4)},
        {"st-1", "a.seq", "prompt \"LED on?\"", none},
        {"st-2", "b.seq", "ReadBattery", Value::ofNumber("level", 6)},
        {"st-2", "b.seq", "ReadBattery", Value::ofNumber("level", 2)},
        {"st-2", "b.seq", "ReadMode", Value::ofText("mode", "off")},
        {"st-2", "b.seq", "ReadMode", Value::ofText("mode", "eco")},
        {"st-2", "b.seq", "ReadMode", Value::ofText("mode", "off")},
    };
    int i = 0;
    for (const Run& run : runs) {
        RunRecord r = aRun("SN-" + std::to_string(i), 1000 + i);
        r.station = run.station;
        r.sequence = run.sequence;
        store->startRun(r);
        StepRecord s = aStep(0, run.step, StepStatus::Fail);
        s.step.fields.clear();
        if (!run.value.name.empty()) {
            s.step.fields = {run.value};
            s.step.limits = ruled({{run.value.name, run.value.isText ? "==normal" : ">=10"}});
        }
        store->addStep(r.id, s);
        store->endRun(r.id, 5000, RunOutcome::Failed);
        ++i;
    }
    struct Ranked {
        std::string group, step;
        int count;
        std::string fields;  // as failedFields says them
    };
    const std::vector<Ranked> perStation = {
        {"st-1", "ReadBattery", 3, "level 3..9 median 4"},
        {"st-1", "prompt \"LED on?\"", 1, ""},
        {"st-2", "ReadMode", 3, "mode off"},
        {"st-2", "ReadBattery", 2, "level 2..6 median 4"},  // the two middle ones' mean
    };
    std::vector<Ranked> perSequence = perStation;
    for (Ranked& r : perSequence) r.group = r.group == "st-1" ? "a.seq" : "b.seq";
    Span st1;
    st1.station = "st-1";
    Span st1Timed = st1;
    st1Timed.sinceMs = 0;
    const struct {
        const char* what;
        Span span;
        YieldBy by;
        std::vector<Ranked> failures;
        int units;  // in all groups
    } cases[] = {
        {"by station", {}, YieldBy::Station, perStation, 9},
        {"by station, over a span", {0, 9000}, YieldBy::Station, perStation, 9},
        {"by sequence", {0, 9000}, YieldBy::Sequence, perSequence, 9},
        {"all stations, one ranking",
         {0, 9000},
         YieldBy::All,
         {{"", "ReadBattery", 5, "level 2..9 median 4"},
          {"", "ReadMode", 3, "mode off"},
          {"", "prompt \"LED on?\"", 1, ""}},
         9},
        {"by hour, one ranking for the span",
         {},
         YieldBy::Hour,
         {{"", "ReadBattery", 5, "level 2..9 median 4"},
          {"", "ReadMode", 3, "mode off"},
          {"", "prompt \"LED on?\"", 1, ""}},
         9},
        {"one station's runs",
         st1,
         YieldBy::All,
         {{"", "ReadBattery", 3, "level 3..9 median 4"}, {"", "prompt \"LED on?\"", 1, ""}},
         4},
        {"one station's runs since a time",
         st1Timed,
         YieldBy::Hour,
         {{"", "ReadBattery", 3, "level 3..9 median 4"}, {"", "prompt \"LED on?\"", 1, ""}},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const YieldReport y = store->yield(c.span, c.by);
        std::vector<Ranked> got;
        for (const FailingStep& f : y.failures)
            got.push_back({f.group, f.step, f.count, failedFields(f)});
        ASSERT_EQ(got.size(), c.failures.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].group, c.failures[k].group) << k;
            EXPECT_EQ(got[k].step, c.failures[k].step) << k;
            EXPECT_EQ(got[k].count, c.failures[k].count) << k;
            EXPECT_EQ(got[k].fields, c.failures[k].fields) << k;
        }
        int units = 0;
        for (const YieldGroup& g : y.groups) units += g.units;
        EXPECT_EQ(units, c.units);
    }
    // The text report ranks each station's failures under it.
    const Ran text = station(target, dir.path() + "/spool", "yield --by station");
    EXPECT_EQ(text.exit, 0) << text.out;
    const std::size_t st2 = text.out.find("st-2\n");
    ASSERT_NE(st2, std::string::npos) << text.out;
    const std::size_t battery = text.out.find("  3  ReadBattery  level min 3, median 4, max 9\n");
    EXPECT_LT(battery, st2) << text.out;
    EXPECT_NE(text.out.find("  3  ReadMode  mode most often off\n", st2), std::string::npos)
        << text.out;
    const Ran csv = station(target, dir.path() + "/spool", "yield --by station --csv");
    EXPECT_NE(csv.out.find("group,step,failed_runs,field,failed,unit,min,median,max,common_value\n"
                           "st-1,ReadBattery,3,level,3,,3,4,9,\n"
                           "st-1,\"prompt \"\"LED on?\"\"\",1,,,,,,,\n"
                           "st-2,ReadMode,3,mode,3,,,,,off\n"),
              std::string::npos)
        << csv.out;
}

// export has a row for every step that failed: its fields' rows, and where
// no field failed a limit of its own, a row of the step's own whose field
// says what failed and whose value is why; so filtering the outcome column
// for fail finds every failed run, and error every link failure.
TEST_P(StoreTest, ExportHasARowForEveryFailedStep) {
    struct Row {
        std::string field, value, outcome;
    };
    const struct Case {
        const char* what;
        const char* text;
        StepStatus status;
        std::vector<Value> fields;
        const char* rule;  // on the first field; nullptr: none
        const char* message;
        RunOutcome run;
        std::vector<Row> rows;
    } cases[] = {
        {"a field out of its limit: its row says so",
         "GetMaxVolume expect value==15",
         StepStatus::Fail,
         {Value::ofNumber("value", 7)},
         "==15",
         "value is 7, expected ==15",
         RunOutcome::Failed,
         {{"value", "7", "fail"}}},
        {"a prompt failed",
         "prompt \"LED on?\"",
         StepStatus::Fail,
         {},
         nullptr,
         "answered fail by op-1",
         RunOutcome::Failed,
         {{"prompt", "answered fail by op-1", "fail"}}},
        {"two files that differ",
         "compare calib.bin calib.back",
         StepStatus::Fail,
         {},
         nullptr,
         "calib.bin and calib.back differ at byte 0",
         RunOutcome::Failed,
         {{"compare", "calib.bin and calib.back differ at byte 0", "fail"}}},
        {"a push whose copy reads back otherwise",
         "push payload.bin /data/payload.bin verify",
         StepStatus::Fail,
         {},
         nullptr,
         "the copy differs at byte 9",
         RunOutcome::Failed,
         {{"push", "the copy differs at byte 9", "fail"}}},
        {"a command the phone refused: its fields, and why",
         "SetLed 1",
         StepStatus::Fail,
         {Value::ofNumber("result", -1)},
         nullptr,
         "the phone said no (result -1)",
         RunOutcome::Failed,
         {{"result", "-1", "fail"}, {"command", "the phone said no (result -1)", "fail"}}},
        {"a limit met in a step failed by its exec program",
         "exec supply.sh 5V expect voltage in 4..6",
         StepStatus::Fail,
         {Value::ofNumber("voltage", 5)},
         "4..6",
         "supply.sh exited 2",
         RunOutcome::Failed,
         {{"voltage", "5", "pass"}, {"exec", "supply.sh exited 2", "fail"}}},
        {"the link lost",
         "GetMaxVolume",
         StepStatus::Error,
         {},
         nullptr,
         "no answer after 3 tries",
         RunOutcome::LinkFailure,
         {{"link", "no answer after 3 tries", "error"}}},
        {"a run stopped",
         "wait 10s",
         StepStatus::Error,
         {},
         nullptr,
         "stopped",
         RunOutcome::Stopped,
         {{"stopped", "stopped", "error"}}},
        {"a step that passed: its fields only",
         "GetMaxVolume",
         StepStatus::Pass,
         {Value::ofNumber("value", 15)},
         nullptr,
         "",
         RunOutcome::Passed,
         {{"value", "15", "pass"}}},
        {"a cleanup step not reached: no failure",
         "SetLed 0",
         StepStatus::NotReached,
         {},
         nullptr,
         "not reached: the link is gone",
         RunOutcome::LinkFailure,
         {}},
    };
    auto store = open();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        RunRecord r = aRun("SN-x", 1000 + static_cast<int64_t>(i));
        ids.push_back(r.id);
        store->startRun(r);
        // A passing step before, so the failed step is not the run's first.
        store->addStep(r.id, aStep(0, "GetSerial"));
        StepRecord s = aStep(1, c.text, c.status);
        s.step.fields = c.fields;
        s.step.message = c.message;
        if (c.rule != nullptr) s.step.limits = ruled({{c.fields.at(0).name, c.rule}});
        store->addStep(r.id, s);
        store->endRun(r.id, 5000, c.run);
    }
    const std::vector<Measurement> all = store->measurements({}, "SN-x");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::vector<Measurement> rows;
        for (const Measurement& m : all)
            if (m.runId == ids[i] && m.step == 1) rows.push_back(m);
        ASSERT_EQ(rows.size(), c.rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            EXPECT_EQ(rows[k].name, c.rows[k].field);
            EXPECT_EQ(rows[k].text, c.rows[k].value);
            EXPECT_EQ(rows[k].outcomeText(), c.rows[k].outcome);
            const bool field = k < c.fields.size();
            EXPECT_EQ(rows[k].ofStep, !field);
            EXPECT_EQ(rows[k].stepText, c.text);
        }
    }
    // The CSV a line filters, with the columns the results guide names.
    const Ran csv = station(target, dir.path() + "/spool", "export --csv --serial SN-x");
    ASSERT_EQ(csv.exit, 0) << csv.out;
    std::istringstream lines(csv.out);
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header,
              "run,serial,station,started,step,step_text,field,value,low,high,unit,outcome");
    {
        // The results guide names them so, on the line of its own after "with these columns".
        std::ifstream guide(KOLVANE_RESULTS_DOC);
        std::string line, named;
        for (bool next = false; std::getline(guide, line);) {
            if (next && line.rfind("    ", 0) == 0) {
                named = line.substr(4);
                break;
            }
            next = next || line.find("with these columns:") != std::string::npos;
        }
        EXPECT_EQ(named, header);
    }
    std::set<std::string> failing, erring;
    for (std::string line; std::getline(lines, line);) {
        const std::string outcome = line.substr(line.rfind(',') + 1);
        if (outcome == "fail") failing.insert(line.substr(0, 32));
        if (outcome == "error") erring.insert(line.substr(0, 32));
    }
    std::set<std::string> failed, linkLost;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].run == RunOutcome::Failed) failed.insert(ids[i]);
        if (cases[i].status == StepStatus::Error) linkLost.insert(ids[i]);
    }
    EXPECT_EQ(failing, failed);
    EXPECT_EQ(erring, linkLost);
    EXPECT_NE(csv.out.find(",1,\"prompt \"\"LED on?\"\"\",prompt,answered fail by op-1,,,,fail\n"),
              std::string::npos)
        << csv.out;
}

// Two stations on one SQLite file, ten on one PostgreSQL database, recording
// and asking for yield at once: every run counted once.
TEST_P(StoreTest, StationsRecordingAndAskingYieldAtOnceLoseAndDoubleNothing) {
    const int stations = GetParam() == Backend::Postgres ? 10 : 2;
    constexpr int kRuns = 6, kSteps = 3;
    std::atomic<bool> done{false};
    std::atomic<int> asked{0};
    std::vector<std::thread> threads;
    for (int st = 0; st < stations; ++st) {
        threads.emplace_back([&, st] {
            // Recording starts once yield has been asked, so the two overlap.
            while (asked == 0) std::this_thread::yield();
            Recorder rec(target, dir.path() + "/journal-" + std::to_string(st) + ".jsonl");
            for (int i = 0; i < kRuns; ++i) {
                RunRecord r = aRun("S" + std::to_string(st) + "-" + std::to_string(i), 1000 + i);
                r.station = "st-" + std::to_string(st);
                rec.startRun(r);
                for (int s = 0; s < kSteps; ++s) rec.addStep(r.id, aStep(s, "step"));
                rec.endRun(r.id, 5000, i % 2 == 0 ? RunOutcome::Passed : RunOutcome::Failed);
            }
            EXPECT_TRUE(settles(rec)) << rec.why();
        });
    }
    std::thread asker([&] {
        auto store = open();
        while (!done) {
            const YieldReport y = store->yield({}, YieldBy::Station);
            for (const YieldGroup& g : y.groups) EXPECT_LE(g.units, kRuns);
            ++asked;
        }
    });
    for (std::thread& t : threads) t.join();
    done = true;
    asker.join();
    EXPECT_GT(asked, 0);
    auto store = open();
    const YieldReport y = store->yield({}, YieldBy::All);
    ASSERT_EQ(y.groups.size(), 1u);
    EXPECT_EQ(y.groups[0].units, stations * kRuns);
    EXPECT_EQ(y.groups[0].firstPass, stations * kRuns / 2);
    EXPECT_EQ(y.groups[0].runs[0].second, stations * kRuns / 2);
    EXPECT_EQ(y.groups[0].runs[1].second, stations * kRuns / 2);
    EXPECT_EQ(store->measurements({}, "").size(),
              static_cast<std::size_t>(stations * kRuns * kSteps * 2));
    const YieldReport byStation = store->yield({}, YieldBy::Station);
    EXPECT_EQ(byStation.groups.size(), static_cast<std::size_t>(stations));
}

// history --serial takes a prefix, matched as bytes (LIKE's own characters
// are plain in it); report takes a prefix of an id.
TEST_P(StoreTest, PrefixesFindTheirRunsOnly) {
    auto store = open();
    const RunRecord a = aRun("SN-10", 1000), b = aRun("SN-100", 2000), c = aRun("SN_1", 3000),
                    d = aRun("sn-10", 4000), e = aRun("SN%1", 5000), f = aRun(kNasty[3], 6000);
    for (const RunRecord& r : {a, b, c, d, e, f}) store->startRun(r);
    const auto serials = [&](const std::string& prefix) {
        RunFilter filter;
        filter.serial = prefix;
        filter.serialPrefix = true;
        std::vector<std::string> out;
        for (const RunRecord& r : store->runs(filter)) out.push_back(r.serial);
        return out;
    };
    EXPECT_EQ(serials("SN-10"), (std::vector<std::string>{"SN-100", "SN-10"}));
    EXPECT_EQ(serials("SN_"), std::vector<std::string>{"SN_1"});
    EXPECT_EQ(serials("SN%"), std::vector<std::string>{"SN%1"});
    EXPECT_EQ(serials("sn"), std::vector<std::string>{"sn-10"});
    EXPECT_EQ(serials("\xFF"), std::vector<std::string>{kNasty[3]});
    EXPECT_EQ(serials("\xFE"), std::vector<std::string>{});
    RunFilter exact;
    exact.serial = "SN-10";
    ASSERT_EQ(store->runs(exact).size(), 1u);
    RunFilter id;
    id.idPrefix = a.id.substr(0, 12);
    ASSERT_EQ(store->runs(id).size(), 1u);
    EXPECT_EQ(store->runs(id)[0].id, a.id);
}

// The queries history sends use their own indexes: none reads the whole table
// or walks the runs by time.
TEST_P(StoreTest, HistoryQueriesUseTheirIndexes) {
    auto store = open();
    store->startRun(aRun("SN-1", 1000));
    const Backend b = GetParam();
    const std::string explain =
        b == Backend::Postgres ? "SET enable_seqscan = off; EXPLAIN " : "EXPLAIN QUERY PLAN ";
    const std::pair<std::string, std::string> cases[] = {
        {"serial = 'SN-1'", "runs_serial_started"},
        {"serial LIKE 'SN-%' ESCAPE '\\'", "runs_serial_started"},
        {"phone = '127.0.0.1:2500'", "runs_phone_started"},
        {"id LIKE '12ab%' ESCAPE '\\'",
         b == Backend::Postgres ? "runs_pkey" : "sqlite_autoindex_runs_1"},
    };
    for (const auto& [where, index] : cases) {
        std::string plan;
        for (const std::string& line : sql(b, target,
                                           explain + "SELECT id FROM runs WHERE " + where +
                                               " ORDER BY started DESC LIMIT 10"))
            plan += line + "\n";
        EXPECT_NE(plan.find(index), std::string::npos) << where << "\n" << plan;
        EXPECT_EQ(plan.find("runs_started"), std::string::npos) << where << "\n" << plan;
    }
}

// Each yield form over a span is read from the span's runs (runs_started)
// and looks each failed step and measurement up from its run (the steps' and
// measurements' keys), never scanning the failed rows of the whole store; the
// one-group form over the whole store reads the units table and the failed
// rows' indexes.
TEST_P(StoreTest, YieldQueriesReadTheirSpanThroughTheirIndexes) {
    auto store = open();
    // Twenty days of runs, one in twenty failing a step: a day is a small part
    // of the store, as on a line, and PostgreSQL's planner is told so.
    std::vector<Record> fill;
    for (int i = 0; i < 20000; ++i) {
        Record r;
        r.kind = Record::Kind::Run;
        r.run = aRun("SN-" + std::to_string(i / 2), int64_t{i} * 86400000 / 1000);
        r.runId = r.run.id;
        fill.push_back(r);
        Record s;
        s.kind = Record::Kind::Step;
        s.runId = r.runId;
        s.step = aStep(0, "ReadBattery", i % 20 == 7 ? StepStatus::Fail : StepStatus::Pass);
        s.step.step.fields = {Value::ofNumber("level", i % 20 == 7 ? 4 : 80)};
        s.step.step.limits = ruled({{"level", ">=10"}});
        fill.push_back(s);
    }
    store->write(fill);
    if (GetParam() == Backend::Postgres) sql(GetParam(), target, "ANALYZE");
    const std::string runsByStart = "runs_started";
    const std::string failedOfRun = "failed_steps_by_run";
    // Each query's plan, by its name.
    const auto plans = [](const std::string& text) {
        std::map<std::string, std::string> out;
        std::string name;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] != ' ') {
                name = line.substr(0, line.size() - 1);
            } else {
                out[name] += line + "\n";
            }
        }
        return out;
    };
    Span day;
    day.sinceMs = 86400000;
    day.untilMs = 2 * 86400000;
    Span since;  // the last day
    since.sinceMs = 19 * int64_t{86400000};
    Span ours = day;  // a day of one station's runs, as its panel asks
    ours.station = "station-1";
    const struct {
        const char* what;
        Span span;
        YieldBy by;
    } spanned[] = {{"a day", day, YieldBy::All},
                   {"since a time", since, YieldBy::All},
                   {"a day by hour", day, YieldBy::Hour},
                   {"a day by day", day, YieldBy::Day},
                   {"a day by station", day, YieldBy::Station},
                   {"a day by sequence", day, YieldBy::Sequence},
                   {"a day of one station", ours, YieldBy::All},
                   {"a day of one station by hour", ours, YieldBy::Hour}};
    const bool sqlite = GetParam() == Backend::Sqlite;
    for (const auto& c : spanned) {
        SCOPED_TRACE(c.what);
        const std::string text = store->explainYield(c.span, c.by);
        const auto plan = plans(text);
        for (const char* q : {"units", "outcomes", "failures"}) {
            ASSERT_EQ(plan.count(q), 1u) << text;
            EXPECT_NE(plan.at(q).find(runsByStart), std::string::npos) << q << "\n" << text;
            EXPECT_EQ(plan.at(q).find("steps_failed"), std::string::npos) << q << "\n" << text;
        }
        // The failing steps and their failed fields' values, in one query.
        EXPECT_NE(plan.at("failures").find(failedOfRun), std::string::npos) << text;
        EXPECT_NE(plan.at("failures").find("measurements_"), std::string::npos) << text;
        // The marginal passes: SQLite from the span's runs, PostgreSQL as its
        // planner likes from the span's runs or the marginal rows' own index;
        // never every measurement.
        for (const char* q : {"marginal units", "marginal"}) {
            ASSERT_EQ(plan.count(q), 1u) << text;
            EXPECT_NE(plan.at(q).find(sqlite ? runsByStart : "measurements_marginal"),
                      std::string::npos)
                << q << "\n"
                << text;
            EXPECT_EQ(plan.at(q).find("Seq Scan on measurements"), std::string::npos) << text;
        }
    }
    const std::string text = store->explainYield({}, YieldBy::All);
    const auto whole = plans(text);
    EXPECT_NE(whole.at("units").find("units"), std::string::npos) << text;
    EXPECT_EQ(whole.at("units").find("runs"), std::string::npos) << text;
    // Either index of the failed rows: they hold those alone.
    const std::string& failures = whole.at("failures");
    EXPECT_TRUE(failures.find("steps_failed") != std::string::npos ||
                failures.find(failedOfRun) != std::string::npos)
        << text;
    for (const char* q : {"marginal units", "marginal"})
        EXPECT_NE(whole.at(q).find("measurements_marginal"), std::string::npos) << q << text;
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         backendName);

// A store that cannot be reached: the records wait in the journal, and are
// written once each when it answers.
TEST(Journal, RecordsWaitAndAreWrittenOnceWhenTheServerIsBack) {
    auto& pg = postgres();
    ASSERT_TRUE(pg.ready()) << pg.why();
    const std::string target = pg.freshDatabase();
    testkit::TempDir dir("kolvane-journal");
    const std::string journal = dir.path() + "/journal.jsonl";
    pg.stop();
    const RunRecord r = aRun("SN-down", 1000);
    {
        Recorder rec(target, journal);
        EXPECT_FALSE(rec.reachable());
        EXPECT_NE(rec.why().find("cannot reach the results store"), std::string::npos) << rec.why();
        rec.startRun(r);
        for (int s = 0; s < 5; ++s) rec.addStep(r.id, aStep(s, "step " + std::to_string(s)));
        rec.endRun(r.id, 2000, RunOutcome::Passed);
        EXPECT_FALSE(rec.settle());
        EXPECT_EQ(rec.waiting(), 7u);
        std::string error;
        EXPECT_EQ(rec.flush(error), -1);  // still down
    }
    ASSERT_TRUE(pg.start()) << pg.why();
    Recorder later(target, journal);
    std::string error;
    EXPECT_EQ(later.flush(error), 7) << error;  // the run, five steps, its end
    EXPECT_EQ(later.flush(error), 0) << error;  // written once, not again
    auto store = openStore(target);
    EXPECT_EQ(store->steps(r.id).size(), 5u);
    EXPECT_EQ(store->run(r.id)->outcome, RunOutcome::Passed);
    EXPECT_EQ(store->runs({}).size(), 1u);
    EXPECT_EQ(fs::file_size(journal), 0u);
}

TEST(Journal, AFlushWritesEachRecordOnceEvenTwice) {
    testkit::TempDir dir("kolvane-journal");
    // An SQLite path under a file cannot be opened; once the file is a folder, it can.
    const std::string blocker = dir.path() + "/later";
    std::ofstream(blocker) << "x";
    const std::string target = blocker + "/results.db";
    const std::string journal = dir.path() + "/journal.jsonl";
    const RunRecord r = aRun("SN-file", 1000);
    {
        Recorder rec(target, journal);
        ASSERT_FALSE(rec.reachable());
        rec.startRun(r);
        rec.addStep(r.id, aStep(0, "GetMaxVolume"));
        rec.endRun(r.id, 2000, RunOutcome::Failed);
    }
    // A journal a crash cut short ends with half a line: it is no record.
    std::ofstream(journal, std::ios::app) << "{\"k\":\"st";
    fs::remove(blocker);
    fs::create_directory(blocker);
    Recorder rec(target, journal);
    ASSERT_TRUE(rec.reachable()) << rec.why();
    std::string error;
    EXPECT_EQ(rec.flush(error), 3) << error;
    EXPECT_EQ(rec.flush(error), 0) << error;
    auto store = openStore(target);
    EXPECT_EQ(store->steps(r.id).size(), 1u);
    EXPECT_EQ(store->run(r.id)->outcome, RunOutcome::Failed);
}

// A journal a test writes by hand, and the store it goes to.
class JournalLines : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
    void add(const std::vector<std::string>& lines) {
        std::ofstream out(journal, std::ios::app);
        for (const std::string& l : lines) out << l << "\n";
    }
    std::vector<std::string> bad() const {
        std::ifstream in(journal + ".bad");
        std::vector<std::string> left;
        for (std::string line; std::getline(in, line);) left.push_back(line);
        return left;
    }
    testkit::TempDir dir{"kolvane-journal"};
    const std::string target = dir.path() + "/results.db";
    const std::string journal = dir.path() + "/journal.jsonl";
};

std::string step(const std::string& run, int seq) {
    return "{\"k\":\"step\",\"run\":\"" + run + "\",\"seq\":" + std::to_string(seq) +
           ",\"line\":1,\"text\":\"\",\"status\":\"pass\",\"fields\":\"\",\"message\":\"\","
           "\"seconds\":0}";
}

// Each line this station cannot apply goes to the .bad file, read no further
// than it holds; the lines before and after it are written. Under ASan each
// row is a read past a buffer if a key or type goes unchecked.
TEST_F(JournalLines, EachMalformedLineGoesAsideAndTheRestIsWritten) {
    const std::string good =
        ",\"line\":2,\"text\":\"00\",\"status\":\"pass\",\"fields\":\"\",\"message\":\"\","
        "\"seconds\":0";
    const struct {
        const char* what;
        std::string line;  // $ is the run's id
    } cases[] = {
        {"not JSON", "{\"k\":\"st"},
        {"a list", "[1,2]"},
        {"a text", "\"a text\""},
        {"null", "null"},
        {"no kind", "{\"run\":\"$\"}"},
        {"a kind that is a number", "{\"k\":7}"},
        {"a kind this station does not write", "{\"k\":\"later\"}"},
        {"a run with keys missing", "{\"k\":\"run\"}"},
        {"a run with a state it does not know",
         "{\"k\":\"run\",\"id\":\"R2\",\"station\":\"\",\"phone\":\"\",\"serial\":\"\","
         "\"folder\":\"\",\"sequence\":\"\",\"hash\":\"h\",\"started\":1,\"outcome\":\"weird\"}"},
        {"an end with a state it does not know",
         "{\"k\":\"end\",\"run\":\"$\",\"ended\":2,\"outcome\":\"exploded\"}"},
        {"an end whose run is a number",
         "{\"k\":\"end\",\"run\":5,\"ended\":2,\"outcome\":\"passed\"}"},
        {"an end whose time is a text",
         "{\"k\":\"end\",\"run\":\"$\",\"ended\":\"2\",\"outcome\":\"passed\"}"},
        {"a step with odd hex",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1" +
             std::string(
                 ",\"line\":2,\"text\":\"0\",\"status\":\"pass\",\"fields\":\"\",\"message\":\"\","
                 "\"seconds\":0}")},
        {"a step with letters past f",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1,\"line\":2,\"text\":\"zz\",\"status\":\"pass\","
         "\"fields\":\"\",\"message\":\"\",\"seconds\":0}"},
        {"a step with bytes above 0x7f in its hex",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1,\"line\":2,\"text\":\"\xc3\xa9\xc3\xa9\","
         "\"status\":\"pass\",\"fields\":\"\",\"message\":\"\",\"seconds\":0}"},
        {"a step with a key missing", "{\"k\":\"step\",\"run\":\"$\",\"seq\":1}"},
        {"a step whose seq is past an int",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":4294967296" + good + "}"},
        {"a step whose seq is a fraction",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1.5" + good + "}"},
        {"a step whose seq is negative and huge",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":-9223372036854775808" + good + "}"},
        {"a step whose seconds is a text",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1,\"line\":2,\"text\":\"\",\"status\":\"pass\","
         "\"fields\":\"\",\"message\":\"\",\"seconds\":\"0\"}"},
        {"a step whose status is null",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1,\"line\":2,"
         "\"text\":\"\",\"status\":null,\"fields\":\"\","
         "\"message\":\"\",\"seconds\":0}"},
        {"a step whose limits are not a list",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1" + good + ",\"limits\":{\"a\":1}}"},
        {"a step whose limit is one text",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1" + good + ",\"limits\":[[\"61\"]]}"},
        {"a step whose answer is a text",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1" + good + ",\"answer\":\"yes\"}"},
        {"a step whose section is unknown",
         "{\"k\":\"step\",\"run\":\"$\",\"seq\":1" + good + ",\"section\":\"later\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        fs::remove(journal);
        fs::remove(journal + ".bad");
        const RunRecord r = aRun("SN-odd", 1000);
        std::string odd = c.line;
        for (std::size_t at; (at = odd.find('$')) != std::string::npos;) odd.replace(at, 1, r.id);
        {
            Recorder rec(dir.path() + "/no/such/folder/results.db", journal);  // never opens
            rec.startRun(r);
            rec.addStep(r.id, aStep(0, "GetMaxVolume"));
        }
        add({odd});
        {
            Recorder rec(dir.path() + "/no/such/folder/results.db", journal);
            rec.endRun(r.id, 2000, RunOutcome::Passed);  // after the odd line
        }
        Recorder rec(target, journal);
        ASSERT_TRUE(rec.reachable()) << rec.why();
        std::string error;
        EXPECT_EQ(rec.flush(error), 3);  // the run, its step, its end
        EXPECT_NE(error.find("1 record(s) that cannot be applied"), std::string::npos) << error;
        EXPECT_NE(error.find(journal + ".bad"), std::string::npos) << error;
        EXPECT_EQ(bad(), std::vector<std::string>{odd});
        EXPECT_EQ(rec.flush(error), 0);  // gone from the journal: never written, never again
        auto store = openStore(target);
        EXPECT_EQ(store->steps(r.id).size(), 1u);
        EXPECT_EQ(store->run(r.id)->outcome, RunOutcome::Passed);
    }
}

// A step or end whose run the store does not have would fail its foreign key:
// it goes aside, and neither this flush nor a later one nor the next run is
// held up by it.
TEST_F(JournalLines, ARunTheStoreDoesNotHaveGoesAsideAndStopsNothing) {
    add({step("0000feedfeed0000", 0),
         "{\"k\":\"end\",\"run\":\"0000feedfeed0000\",\"ended\":2,\"outcome\":\"passed\"}"});
    {
        Recorder rec(target, journal);
        ASSERT_TRUE(rec.reachable()) << rec.why();
        std::string error;
        EXPECT_EQ(rec.flush(error), 0);
        EXPECT_NE(error.find("2 record(s) that cannot be applied"), std::string::npos) << error;
        EXPECT_EQ(bad().size(), 2u);
    }
    add({step("0000feedfeed0001", 0)});  // and another after them
    Recorder rec(target, journal);
    const RunRecord r = aRun("SN-after", 1000);
    rec.startRun(r);
    rec.addStep(r.id, aStep(0, "GetMaxVolume"));
    rec.endRun(r.id, 2000, RunOutcome::Passed);
    EXPECT_TRUE(rec.settle()) << rec.why();
    EXPECT_EQ(rec.waiting(), 0u);
    EXPECT_EQ(bad().size(), 3u);
    EXPECT_EQ(openStore(target)->steps(r.id).size(), 1u);
}

Record runStart(const RunRecord& r) {
    Record rec;
    rec.kind = Record::Kind::Run;
    rec.runId = r.id;
    rec.run = r;
    return rec;
}
Record stepOf(const std::string& runId, int seq) {
    Record rec;
    rec.kind = Record::Kind::Step;
    rec.runId = runId;
    rec.step = aStep(seq, "s" + std::to_string(seq));
    return rec;
}
Record endOf(const std::string& runId, RunOutcome outcome) {
    Record rec;
    rec.kind = Record::Kind::End;
    rec.runId = runId;
    rec.endedMs = 2000;
    rec.outcome = outcome;
    return rec;
}

// A run's start later in the batch than its steps or end (lines kept in
// memory while the journal could not take them come after it): the store
// takes them all, the end's outcome too, and nothing goes aside.
TEST_F(JournalLines, AStepOrEndBeforeItsRunStartInOneBatchIsWritten) {
    const struct {
        const char* what;
        std::string order;  // r: the start, s: a step, e: the end
    } cases[] = {{"steps first", "ssre"}, {"the end first", "ersss"}, {"the start last", "sser"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(target);
        fs::remove(journal);
        fs::remove(journal + ".bad");
        const RunRecord r = aRun("SN-order", 1000);
        int seq = 0;
        for (char k : c.order)
            add({journalLine(k == 'r'   ? runStart(r)
                             : k == 's' ? stepOf(r.id, seq++)
                                        : endOf(r.id, RunOutcome::Failed))});
        Recorder rec(target, journal);
        std::string error;
        EXPECT_EQ(rec.flush(error), static_cast<long>(c.order.size())) << error;
        EXPECT_TRUE(bad().empty());
        auto store = openStore(target);
        EXPECT_EQ(store->steps(r.id).size(), static_cast<std::size_t>(seq));
        ASSERT_TRUE(store->run(r.id).has_value());
        EXPECT_EQ(store->run(r.id)->outcome, RunOutcome::Failed);
    }
}

// The journal cannot be opened (a folder in its place): a record the store
// takes in the caller's thread is acknowledged; one the store cannot take
// either is refused at once, the recorder at fault naming both, and nothing
// after it is acknowledged.
TEST_F(JournalLines, ARecordTheJournalCannotTakeGoesToTheStoreOrIsTheStationsFault) {
    const struct {
        const char* what;
        bool storeAnswers;
    } cases[] = {{"the store takes it", true}, {"the store cannot either", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(journal);
        fs::remove(target);
        const std::string db = c.storeAnswers ? target : dir.path() + "/no/such/folder/results.db";
        const RunRecord r = aRun("SN-direct", 1000);
        Recorder rec(db, journal);
        fs::create_directories(journal);
        EXPECT_EQ(rec.startRun(r), c.storeAnswers) << rec.why();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(rec.addStep(r.id, aStep(i, "s" + std::to_string(i))), c.storeAnswers);
        EXPECT_EQ(rec.endRun(r.id, 2000, RunOutcome::Passed), c.storeAnswers);
        if (c.storeAnswers) {
            EXPECT_TRUE(rec.fault()) << rec.fault().message();
            auto store = openStore(target);
            EXPECT_EQ(store->steps(r.id).size(), 3u);
            ASSERT_TRUE(store->run(r.id).has_value());
            EXPECT_EQ(store->run(r.id)->outcome, RunOutcome::Passed);
        } else {
            const base::Status fault = rec.fault();
            ASSERT_FALSE(fault);
            EXPECT_NE(fault.message().find(journal), std::string::npos) << fault.message();
            EXPECT_NE(fault.message().find(db), std::string::npos) << fault.message();
        }
        fs::remove_all(journal);
    }
}

// A store damaged past its header (every page but the first overwritten):
// met at open, or by the writes and read-back of a run, it is the station's
// fault naming the file and its check, and the records stay in the journal.
TEST_F(JournalLines, AStoreDamagedPastItsHeaderIsTheStationsFault) {
    const auto spoil = [](const std::string& db) {
        const auto size = fs::file_size(db);
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        f << std::string(size - 4096, '\x55');
    };
    for (const bool atOpen : {true, false}) {
        SCOPED_TRACE(atOpen ? "found at open" : "found by a run");
        fs::remove(target);
        fs::remove(target + "-wal");
        fs::remove(journal);
        {
            auto store = openStore(target);
            store->migrate();
            for (int i = 0; i < 200; ++i) store->startRun(aRun("SN-" + std::to_string(i), i));
        }  // closed: every page in the file itself
        if (atOpen) spoil(target);
        Recorder rec(target, journal);
        if (!atOpen) spoil(target);
        const RunRecord r = aRun("SN-damaged", 5000);
        const bool took = rec.startRun(r) && rec.addStep(r.id, aStep(0, "s0")) &&
                          rec.endRun(r.id, 6000, RunOutcome::Passed);
        if (took) {
            EXPECT_FALSE(rec.settle());
        }
        // A loaded machine's settle may give up before the writer meets the
        // damage; it meets it on its next batch.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rec.fault() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const base::Status fault = rec.fault();
        ASSERT_FALSE(fault) << rec.why();
        EXPECT_NE(fault.message().find("kolvane-station check --db " + target), std::string::npos)
            << fault.message();
        // Kept in the journal (a run may be there twice: a copy changes nothing).
        EXPECT_GE(rec.waiting(), took ? 3u : 0u);
    }
}

// A power cut while the last batch was being written: the journal is cut at
// every byte offset of that batch, and a station that starts again finds
// every acknowledged record there, once, the last batch's lines that were
// whole, and none cut short; the next record it writes is taken too.
TEST_F(JournalLines, APowerCutAtAnyByteOfTheLastBatchLosesNothingAcknowledged) {
    const RunRecord r = aRun("SN-cut", 1000);
    {
        Recorder down(dir.path() + "/no/such/folder/results.db", journal);
        ASSERT_TRUE(down.startRun(r));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(down.addStep(r.id, aStep(i, "s" + std::to_string(i))));
    }
    const auto acknowledged = fs::file_size(journal);
    const std::vector<std::string> last = {journalLine(stepOf(r.id, 3)),
                                           journalLine(endOf(r.id, RunOutcome::Passed))};
    std::ifstream in(journal, std::ios::binary);
    const std::string whole =
        std::string(std::istreambuf_iterator<char>(in), {}) + last[0] + "\n" + last[1] + "\n";
    const std::size_t firstEnds = acknowledged + last[0].size() + 1;
    const RunRecord next = aRun("SN-after-cut", 3000);
    for (std::size_t at = acknowledged; at <= whole.size(); ++at) {
        SCOPED_TRACE("cut at " + std::to_string(at));
        // A store of its own each time: the last recorder's writer may still
        // hold its file a moment after it is gone.
        const std::string db = dir.path() + "/cut-" + std::to_string(at) + ".db";
        fs::remove(journal + ".bad");
        fs::remove(journal + ".done");
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << whole.substr(0, at);
        Recorder again(db, journal);
        ASSERT_TRUE(again.startRun(next));
        std::string error;
        ASSERT_GE(again.flush(error), 0) << error;
        // A line whole but for its newline is whole: the next append ends it.
        const bool firstWhole = at + 1 >= firstEnds;
        const bool lastWhole = at + 1 >= whole.size();
        const bool cutShort = at != acknowledged && !(firstWhole && at <= firstEnds) && !lastWhole;
        auto store = openStore(db);
        EXPECT_EQ(store->steps(r.id).size(), firstWhole ? 4u : 3u);
        ASSERT_TRUE(store->run(r.id).has_value());
        EXPECT_EQ(store->run(r.id)->endedMs.has_value(), lastWhole);
        EXPECT_TRUE(store->run(next.id).has_value());
        EXPECT_EQ(bad().size(), cutShort ? 1u : 0u);
    }
}

// Another station's records applied by this one, the SQLite file's
// write-ahead log deleted under it: what the store cannot keep stays in the
// journal, and flush says why.
TEST_F(JournalLines, RecordsAFlushCannotKeepStayInTheJournal) {
    const RunRecord r = aRun("SN-wal", 1000);
    Recorder rec(target, journal);
    ASSERT_TRUE(rec.reachable()) << rec.why();
    fs::remove(target + "-wal");
    add({journalLine(runStart(r)), journalLine(stepOf(r.id, 0)),
         journalLine(endOf(r.id, RunOutcome::Passed))});
    std::string error;
    EXPECT_EQ(rec.flush(error), -1) << "the store took them, it said, but cannot read them back";
    EXPECT_NE(error.find(target), std::string::npos) << error;
    EXPECT_EQ(rec.waiting(), 3u);
}

// The store takes each batch but what it committed cannot be marked in the
// journal: flush says so and returns, and once the mark can be written every
// record is there once.
TEST_F(JournalLines, AJournalThatCannotBeMarkedStopsTheFlush) {
    const RunRecord r = aRun("SN-mark", 1000);
    constexpr int kSteps = 1200;  // more than one batch
    {
        Recorder down(dir.path() + "/no/such/folder/results.db", journal);
        down.startRun(r);
        for (int i = 0; i < kSteps; ++i) down.addStep(r.id, aStep(i, "s" + std::to_string(i)));
        down.endRun(r.id, 2000, RunOutcome::Passed);
    }
    // Neither the mark nor a cut's new file can be written.
    const std::string blockers[] = {journal + ".done.tmp", journal + ".tmp"};
    for (const std::string& b : blockers) fs::create_directories(b);
    Recorder rec(target, journal);
    ASSERT_TRUE(rec.reachable()) << rec.why();
    auto result = std::make_shared<std::pair<std::atomic<bool>, std::string>>();
    auto first = std::make_shared<long>(0);
    std::thread flushing([&rec, result, first] {
        *first = rec.flush(result->second);
        result->first = true;
    });
    for (int i = 0; i < 400 && !result->first; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(result->first) << "flush kept writing the same batch";
    for (const std::string& b : blockers) fs::remove(b);
    flushing.join();
    EXPECT_EQ(*first, -1);
    EXPECT_NE(result->second.find(journal + ".done"), std::string::npos) << result->second;
    std::string error;
    EXPECT_GE(rec.flush(error), 0) << error;
    EXPECT_EQ(rec.waiting(), 0u);
    auto store = openStore(target);
    EXPECT_EQ(store->steps(r.id).size(), static_cast<std::size_t>(kSteps));
    EXPECT_EQ(store->run(r.id)->outcome, RunOutcome::Passed);
}

// A journal that grew while the store was away: reading a batch of it, or
// counting what waits, holds a chunk of it in memory, not the whole file.
TEST_F(JournalLines, AHugeJournalIsReadABatchAtATime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit means nothing under a sanitizer";
#else
    constexpr std::size_t kLines = 300000, kLineBytes = 300;  // about 90 MB
    {
        std::ofstream out(journal, std::ios::binary);
        const std::string line = step("0000feedfeed0002", 0) + std::string(kLineBytes, ' ');
        for (std::size_t i = 0; i < kLines; ++i) out << line << '\n';
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto readUnderLimit = [&] {
        // Room for the batch and a few chunks, not for the file.
        std::ifstream status("/proc/self/status");
        rlim_t now = 0;
        for (std::string key; status >> key;)
            if (key == "VmSize:" && status >> now) break;
        const rlim_t limit = now * 1024 + (48u << 20);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_AS, &rl);
        const Journal j(journal);
        Journal::Batch b;
        std::string error;
        const bool read = j.read(500, b, error);
        const std::size_t waiting = j.waiting();
        std::exit(read && b.lines.size() == 500 && !b.toEnd && waiting == kLines ? 0 : 1);
    };
    EXPECT_EXIT(readUnderLimit(), testing::ExitedWithCode(0), "");
#endif
}

// Two recorders on one journal, each in the way of the other: one applies it
// (flush, again and again), the other appends to it and, when it can reach the
// store, applies it as well. Every step lands once; nothing stays behind.
TEST(Journal, ARecorderBesideAnotherLosesAndDoublesNothing) {
    constexpr int kSteps = 4000;
    const struct {
        const char* what;
        bool writerReaches;  // the appending recorder applies the journal too
    } cases[] = {{"flush beside a station that cannot reach the store", false},
                 {"flush beside a station that writes too", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testkit::TempDir dir("kolvane-journal");
        const std::string journal = dir.path() + "/journal.jsonl";
        std::ofstream(dir.path() + "/blocker") << "x";
        const std::string target = dir.path() + "/results.db";
        const std::string down = dir.path() + "/blocker/results.db";  // never opens
        const RunRecord r = aRun("SN-busy", 1000);
        {
            Recorder appending(c.writerReaches ? target : down, journal);
            ASSERT_EQ(appending.reachable(), c.writerReaches) << appending.why();
            Recorder flushing(target, journal);
            ASSERT_TRUE(flushing.reachable()) << flushing.why();
            std::atomic<bool> done{false};
            std::thread writer([&] {
                appending.startRun(r);
                for (int i = 0; i < kSteps; ++i)
                    appending.addStep(r.id, aStep(i, "s" + std::to_string(i)));
                appending.endRun(r.id, 2000, RunOutcome::Passed);
                done = true;
            });
            std::string error;
            while (!done) EXPECT_GE(flushing.flush(error), 0) << error;
            writer.join();
            if (c.writerReaches) {
                EXPECT_TRUE(appending.settle()) << appending.why();
            }
            EXPECT_GE(flushing.flush(error), 0) << error;
            EXPECT_TRUE(error.empty()) << error;
            EXPECT_EQ(flushing.waiting(), 0u);
        }
        EXPECT_EQ(fs::file_size(journal), 0u);
        EXPECT_FALSE(fs::exists(journal + ".bad"));
        auto store = openStore(target);
        const std::vector<StepRecord> steps = store->steps(r.id);
        ASSERT_EQ(steps.size(), static_cast<std::size_t>(kSteps));
        for (int i = 0; i < kSteps; ++i) EXPECT_EQ(steps[static_cast<std::size_t>(i)].seq, i);
        EXPECT_EQ(store->run(r.id)->outcome, RunOutcome::Passed);
    }
}

// Every field of a step comes back from the journal as it went in.
TEST(Journal, AStepComesBackWhole) {
    Record rec;
    rec.kind = Record::Kind::Step;
    rec.runId = "0123";
    rec.step = aStep(3, std::string("nul\0inside", 10));
    rec.step.step.message = "\xFF\xFE";
    rec.step.step.section = Section::Cleanup;
    rec.step.step.limits = ruled({{"value", "1..15"}, {"mac", "has 1,2"}, {"value", "<=0x10"}});
    rec.step.step.limits.push_back(*limitOfRule("mac", "!=" + kNasty[3], true));
    rec.step.step.answer = Answer{"operator 7", 1234, Channel::Terminal};
    rec.step.step.tries = 4;
    std::string why;
    const std::optional<Record> back = parseJournalLine(journalLine(rec), why);
    ASSERT_TRUE(back.has_value()) << why;
    const StepReport& s = back->step.step;
    EXPECT_EQ(back->runId, "0123");
    EXPECT_EQ(back->step.seq, 3);
    EXPECT_EQ(s.text, rec.step.step.text);
    EXPECT_EQ(s.message, rec.step.step.message);
    EXPECT_EQ(s.section, Section::Cleanup);
    ASSERT_EQ(s.limits.size(), 4u);
    for (std::size_t i = 0; i < s.limits.size(); ++i) {
        EXPECT_EQ(limitJson(s.limits[i]), limitJson(rec.step.step.limits[i])) << i;
        EXPECT_EQ(s.limits[i].value, rec.step.step.limits[i].value) << i;
    }
    // A line an older station wrote: each limit its field and rule, in hex.
    nlohmann::json old = nlohmann::json::parse(journalLine(rec));
    old["limits"] = nlohmann::json::array({nlohmann::json::array({"76616c7565", "312e2e3135"}),
                                           nlohmann::json::array({"6d6163", "3d3d6162"})});
    const std::optional<Record> older = parseJournalLine(old.dump(), why);
    ASSERT_TRUE(older.has_value()) << why;
    ASSERT_EQ(older->step.step.limits.size(), 2u);
    EXPECT_EQ(limitJson(older->step.step.limits[0]), limitJson(*limitOfRule("value", "1..15")));
    EXPECT_EQ(limitJson(older->step.step.limits[1]), limitJson(*limitOfRule("mac", "==ab", true)));
    ASSERT_TRUE(s.answer.has_value());
    EXPECT_EQ(s.answer->by, "operator 7");
    EXPECT_EQ(s.answer->atMs, 1234);
    EXPECT_EQ(s.answer->channel, Channel::Terminal);
    // An older station's answer names no channel: it reads with none.
    nlohmann::json noChannel = nlohmann::json::parse(journalLine(rec));
    noChannel["answer"].erase("channel");
    const std::optional<Record> before = parseJournalLine(noChannel.dump(), why);
    ASSERT_TRUE(before.has_value()) << why;
    ASSERT_TRUE(before->step.step.answer.has_value());
    EXPECT_EQ(before->step.step.answer->by, "operator 7");
    EXPECT_FALSE(before->step.step.answer->channel.has_value());
    // A channel this station does not know is not guessed at.
    nlohmann::json unknown = nlohmann::json::parse(journalLine(rec));
    unknown["answer"]["channel"] = "carrier pigeon";
    EXPECT_FALSE(parseJournalLine(unknown.dump(), why).has_value());
    EXPECT_NE(why.find("channel"), std::string::npos) << why;
    EXPECT_EQ(s.tries, 4);
    ASSERT_EQ(s.fields.size(), 2u);
    EXPECT_EQ(s.fields[1].text, rec.step.step.text);
}

// One store's journal however its URI is spelled: records kept under a
// spelling that could not log in are written under the corrected one; and a
// journal an older station kept under the URI's text is written too.
TEST(Journal, AJournalUnderOneSpellingIsFlushedUnderAnother) {
    auto& pg = postgres();
    ASSERT_TRUE(pg.ready()) << pg.why();
    const std::string right = pg.freshDatabase();
    const std::string db = right.substr(right.rfind('/') + 1);
    const std::string hostPort =
        right.substr(right.find('@') + 1, right.rfind('/') - right.find('@') - 1);
    const std::string port = hostPort.substr(hostPort.find(':') + 1);
    testkit::TempDir dir("kolvane-spool");
    setenv("KOLVANE_STATION_SPOOL", dir.path().c_str(), 1);
    struct Case {
        std::string spelling;
        bool same;
    };
    const Case cases[] = {
        {"postgresql://nobody:wrong@127.0.0.1:" + port + "/" + db + "?connect_timeout=3", true},
        {"postgres://postgres@localhost:" + port + "/" + db, true},
        {"postgresql://127.0.0.1:" + port + "/" + db + "?user=postgres&application_name=x", true},
        {"postgresql://postgres@127.0.0.1:" + port + "/other", false},
        {"postgresql://postgres@127.0.0.1:1/" + db, false},
        {"postgresql://postgres@127.0.0.2:" + port + "/" + db, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(journalPathFor(c.spelling) == journalPathFor(right), c.same) << c.spelling;
    EXPECT_EQ(journalPathFor("postgresql://a@db.example/results"),
              journalPathFor("postgresql://b:pw@db.example:5432/results"));

    const RunRecord kept = aRun("SN-spelled", 1000);
    {
        Recorder wrong(cases[0].spelling, journalPathFor(cases[0].spelling));
        EXPECT_FALSE(wrong.reachable());
        wrong.startRun(kept);
        wrong.addStep(kept.id, aStep(0, "GetMaxVolume"));
        wrong.endRun(kept.id, 2000, RunOutcome::Passed);
    }
    // An older station's journal, named by the URI's text.
    const RunRecord older = aRun("SN-older", 1500);
    Record start;
    start.kind = Record::Kind::Run;
    start.runId = older.id;
    start.run = older;
    std::string error;
    ASSERT_TRUE(Journal(legacyJournalPathFor(right)).append({journalLine(start)}, error)) << error;
    {
        Recorder corrected(right, journalPathFor(right));
        const long written = corrected.flush(error);
        EXPECT_EQ(written, 4) << error;
    }
    unsetenv("KOLVANE_STATION_SPOOL");
    auto store = openStore(right);
    store->migrate();
    ASSERT_TRUE(store->run(kept.id).has_value());
    EXPECT_EQ(store->run(kept.id)->outcome, RunOutcome::Passed);
    EXPECT_EQ(store->steps(kept.id).size(), 1u);
    EXPECT_TRUE(store->run(older.id).has_value());
}

TEST(ResultsCommands, YieldExportAndReportByPrefix) {
    testkit::TempDir dir("kolvane-results");
    const std::string db = dir.path() + "/results.db";
    const std::string spool = dir.path() + "/spool";
    {
        auto store = openStore(db);
        store->migrate();
        struct Run {
            const char* id;
            const char* serial;
            int64_t started;
            RunOutcome outcome;
            int level;
        };
        const Run runs[] = {
            {"ab120000000000000000000000000001", "U1", 1766448000000, RunOutcome::Failed, 4},
            {"ab120000000000000000000000000002", "U1", 1766448060000, RunOutcome::Passed, 80},
            {"cd340000000000000000000000000003", "U2", 1766448120000, RunOutcome::Passed, 90},
        };
        for (const Run& run : runs) {
            RunRecord r = aRun(run.serial, run.started);
            r.id = run.id;
            r.station = "st,\"1\"";
            store->startRun(r);
            StepRecord s =
                aStep(0, "ReadBattery", run.level < 10 ? StepStatus::Fail : StepStatus::Pass);
            s.step.fields = {Value::ofNumber("level", run.level)};
            s.step.limits = ruled({{"level", ">=10"}});
            store->addStep(r.id, s);
            store->endRun(r.id, run.started + 2500, run.outcome);
        }
    }
    const Ran yield = station(db, spool, "yield --csv");
    EXPECT_EQ(yield.exit, 0) << yield.out;
    EXPECT_EQ(yield.out,
              "group,units,first_pass,final_pass,first_pass_yield,final_yield,passed,failed,link "
              "failure,stopped,incomplete,refused\n"
              ",2,1,2,0.5,1,2,1,0,0,0,0\n"
              "\n"
              "group,step,failed_runs,field,failed,unit,min,median,max,common_value\n"
              ",ReadBattery,1,level,1,,4,4,4,\n");
    const Ran byStation = station(db, spool, "yield --by station --json");
    EXPECT_EQ(byStation.exit, 0) << byStation.out;
    const nlohmann::json j = nlohmann::json::parse(byStation.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << byStation.out;
    EXPECT_EQ(j["groups"][0]["key"], "st,\"1\"");
    EXPECT_EQ(j["groups"][0]["first_pass_yield"], 0.5);
    EXPECT_EQ(j["groups"][0]["runs"]["failed"], 1);

    const Ran exported = station(db, spool, "export --csv --serial U1");
    EXPECT_EQ(exported.exit, 0) << exported.out;
    EXPECT_EQ(exported.out,
              "run,serial,station,started,step,step_text,field,value,low,high,unit,outcome\n"
              "ab120000000000000000000000000001,U1,\"st,\"\"1\"\"\",2025-12-23T00:00:00.000Z,0,"
              "ReadBattery,level,4,10,,,fail\n"
              "ab120000000000000000000000000002,U1,\"st,\"\"1\"\"\",2025-12-23T00:01:00.000Z,0,"
              "ReadBattery,level,80,10,,,pass\n");
    const Ran asJson = station(db, spool, "export --json --serial U1");
    EXPECT_EQ(asJson.exit, 0) << asJson.out;
    const nlohmann::json rows = nlohmann::json::parse(asJson.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << asJson.out;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["value"], 80);
    EXPECT_EQ(rows.dump(2) + "\n", asJson.out);  // written a row at a time, as one array
    EXPECT_EQ(station(db, spool, "export --json --serial none").out, "[]\n");
    const Ran since = station(db, spool, "export --csv --since 2025-12-23T00:01:30Z");
    EXPECT_EQ(since.exit, 0) << since.out;
    EXPECT_NE(since.out.find("cd340000000000000000000000000003"), std::string::npos);
    EXPECT_EQ(since.out.find("ab12"), std::string::npos) << since.out;
    const Ran until = station(db, spool, "export --csv --until 2025-12-23T00:00:30Z");
    EXPECT_EQ(until.exit, 0) << until.out;
    EXPECT_NE(until.out.find("ab120000000000000000000000000001"), std::string::npos);
    EXPECT_EQ(until.out.find("ab120000000000000000000000000002"), std::string::npos) << until.out;
    EXPECT_EQ(until.out.find("cd34"), std::string::npos) << until.out;

    struct Case {
        std::string args;
        int exit;
        std::vector<std::string> shows;
    };
    const Case cases[] = {
        {"report ab12",
         2,
         {"ambiguous", "ab120000000000000000000000000001", "ab120000000000000000000000000002"}},
        {"report cd", 0, {"run cd340000000000000000000000000003"}},
        {"report ab120000000000000000000000000002", 0, {"run ab120000000000000000000000000002"}},
        {"report zz", 2, {"no run zz"}},
        {"report %", 2, {"no run %"}},
        {"yield --by week", 2, {"week"}},
        {"yield --since 2025-13-40", 2, {"--since"}},
        {"yield --csv --json", 2, {"--csv"}},
        {"history --serial U", 0, {"2.5s", "failed at ReadBattery", "serial U2", "station st,"}},
    };
    for (const Case& c : cases) {
        const Ran r = station(db, spool, c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args << "\n" << r.out;
        for (const std::string& s : c.shows)
            EXPECT_NE(r.out.find(s), std::string::npos) << c.args << ": " << s << "\n" << r.out;
    }
}

TEST(Targets, PasswordsAreNeverShown) {
    EXPECT_EQ(showTarget("postgresql://line:s3cret@db.example/results"),
              "postgresql://line:***@db.example/results");
    EXPECT_EQ(showTarget("postgresql://db.example/results?user=a&password=s3cret&x=1"),
              "postgresql://db.example/results?user=a&password=***&x=1");
    EXPECT_EQ(showTarget("/var/lib/kolvane/results.db"), "/var/lib/kolvane/results.db");
    try {
        openStore("postgresql://line:s3cret@127.0.0.1:1/results");
        ADD_FAILURE() << "port 1 answered";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
    EXPECT_THROW(openStore(""), StoreError);
    EXPECT_THROW(openStore("postgresql://[broken"), StoreError);
}

// A step's section, limits, answer and tries wait in the journal with the
// rest of it; a step line written before these keys reads as a main step
// sent once; one with a section this station does not know goes aside.
TEST(Journal, AStepsNewFieldsWaitInTheJournalToo) {
    testkit::TempDir dir("kolvane-journal");
    const std::string blocker = dir.path() + "/later";
    std::ofstream(blocker) << "x";
    const std::string target = blocker + "/results.db";
    const std::string journal = dir.path() + "/journal.jsonl";
    const RunRecord r = aRun("SN-new", 1000);
    StepRecord full = aStep(0, "prompt");
    full.step.section = Section::Cleanup;
    full.step.limits = ruled({{"value", "1..15"}, {"mac", "==" + kNasty[3]}});
    full.step.answer = Answer{kNasty[2], 1798044001000};
    full.step.tries = 4;
    {
        Recorder rec(target, journal);
        ASSERT_FALSE(rec.reachable());
        rec.startRun(r);
        rec.addStep(r.id, full);
    }
    const std::string id = "\"" + r.id + "\"";
    const std::string step = "{\"k\":\"step\",\"run\":" + id +
                             ",\"line\":2,\"text\":\"\",\"status\":\"pass\",\"fields\":\"\","
                             "\"message\":\"\",\"seconds\":0";
    const std::string unknown = step + ",\"seq\":2,\"section\":\"teardown\"}";
    std::ofstream(journal, std::ios::app) << step << ",\"seq\":1}\n" << unknown << "\n";
    fs::remove(blocker);
    fs::create_directory(blocker);
    Recorder rec(target, journal);
    std::string error;
    EXPECT_EQ(rec.flush(error), 3) << error;
    std::ifstream in(rec.badPath());
    std::string aside;
    std::getline(in, aside);
    EXPECT_EQ(aside, unknown);
    auto store = openStore(target);
    const std::vector<StepRecord> back = store->steps(r.id);
    ASSERT_EQ(back.size(), 2u);
    const StepReport& got = back[0].step;
    EXPECT_EQ(got.section, Section::Cleanup);
    ASSERT_EQ(got.limits.size(), 2u);
    EXPECT_EQ(got.limits[1].rule(), "==" + kNasty[3]);
    ASSERT_TRUE(got.answer.has_value());
    EXPECT_EQ(got.answer->by, kNasty[2]);
    EXPECT_EQ(got.answer->atMs, 1798044001000);
    EXPECT_EQ(got.tries, 4);
    EXPECT_EQ(back[1].step.section, Section::Main);
    EXPECT_EQ(back[1].step.tries, 1);
    EXPECT_TRUE(back[1].step.limits.empty());
    EXPECT_FALSE(back[1].step.answer.has_value());
}

// A field's unit (its own, or the one its limit names) and a pass within a
// marginal band reach its measurement row on both stores, the step's fields
// come back with their row's unit, and export --csv says both.
TEST_P(StoreTest, UnitsAndMarginalPassesAreKeptWithTheirRows) {
    auto limited = [](const char* field, const char* rule, const char* unit) {
        std::vector<Limit> l = ruled({{field, rule}});
        l.at(0).unit = unit;
        return l;
    };
    auto withUnit = [](Value v, const char* unit) {
        v.unit = unit;
        return v;
    };
    struct Case {
        Value value;
        std::vector<Limit> limits;
        StepStatus step;
        const char* unit;
        StepStatus outcome;
        bool marginal;
        const char* csv;  // the row's unit and outcome in export --csv
    };
    const Case cases[] = {
        {withUnit(Value::ofNumber("current", 95), "mA"),
         limited("current", "80..120 marginal 70..130", "mA"), StepStatus::Pass, "mA",
         StepStatus::Pass, false, "mA,pass"},
        {withUnit(Value::ofNumber("current", 75), "mA"),
         limited("current", "80..120 marginal 70..130", "mA"), StepStatus::Pass, "mA",
         StepStatus::Pass, true, "mA,marginal"},
        {withUnit(Value::ofNumber("current", 130), "mA"),
         limited("current", "80..120 marginal 70..130", "mA"), StepStatus::Pass, "mA",
         StepStatus::Pass, true, "mA,marginal"},
        {withUnit(Value::ofNumber("current", 65), "mA"),
         limited("current", "80..120 marginal 70..130", "mA"), StepStatus::Fail, "mA",
         StepStatus::Fail, false, "mA,fail"},
        // The protocol table's scaled unit, as the value carries it.
        {withUnit(Value::ofNumber("temperature", 598), "0.1 °C"),
         ruled({{"temperature", "100..450"}}), StepStatus::Fail, "0.1 °C", StepStatus::Fail, false,
         "0.1 °C,fail"},
        // A value with no unit of its own takes the one its limit names.
        {Value::ofNumber("tx_power", 20), limited("tx_power", "17..24", "dBm"), StepStatus::Pass,
         "dBm", StepStatus::Pass, false, "dBm,pass"},
        {Value::ofText("state", "on"), ruled({{"state", "==on"}}), StepStatus::Pass, "",
         StepStatus::Pass, false, ",pass"},
    };
    {
        auto store = open();
        const RunRecord r = storeARunOf(*store, "SN-u", cases);
        const std::vector<Measurement> rows = store->measurements({}, "SN-u");
        ASSERT_EQ(rows.size(), std::size(cases));
        const std::vector<StepRecord> back = store->steps(r.id);
        ASSERT_EQ(back.size(), std::size(cases));
        // Yield counts the unit that passed marginally and ranks its marginal fields, in
        // the span and not outside it.
        for (const Span& span : {Span{}, Span{0, 5000}, Span{5000, 9000}}) {
            const YieldReport y = store->yield(span, YieldBy::All);
            const bool in = span.untilMs != 9000;
            EXPECT_EQ(y.marginalUnits, in ? 1 : 0);
            ASSERT_EQ(y.marginal.size(), in ? 2u : 0u);
            if (!in) continue;
            EXPECT_EQ(y.marginal[0].step, "step 1");
            EXPECT_EQ(y.marginal[0].field, "current");
            EXPECT_EQ(y.marginal[0].count, 1);
            EXPECT_EQ(y.marginal[1].step, "step 2");
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i].unit, cases[i].unit);
            EXPECT_EQ(rows[i].outcome, cases[i].outcome);
            EXPECT_EQ(rows[i].marginal, cases[i].marginal);
            EXPECT_EQ(back[i].step.fields.at(0).unit, cases[i].unit);
            // The limit's unit and band come back with the step.
            EXPECT_EQ(back[i].step.limits.at(0).unit, cases[i].limits[0].unit);
            EXPECT_EQ(back[i].step.limits.at(0).marginal, cases[i].limits[0].marginal);
        }
    }
    // What the journal keeps of a value keeps its unit.
    std::vector<Value> kept =
        decodeFields(encodeFields({cases[0].value, cases[4].value, cases[6].value}));
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].unit, "mA");
    EXPECT_EQ(kept[0].number, 95);
    EXPECT_EQ(kept[1].unit, "0.1 °C");
    EXPECT_EQ(kept[2].text, "on");

    const Ran yield = station(target, dir.path() + "/spool", "yield");
    EXPECT_NE(yield.out.find("marginal: 1 unit passed within a marginal band; the fields "
                             "(marginal passes):\n  1  step 1  current\n  1  step 2  current\n"),
              std::string::npos)
        << yield.out;
    const Ran csv = station(target, dir.path() + "/spool", "export --csv --serial SN-u");
    ASSERT_EQ(csv.exit, 0) << csv.out;
    std::istringstream lines(csv.out);
    std::string line;
    std::getline(lines, line);  // the header
    for (const Case& c : cases) {
        ASSERT_TRUE(std::getline(lines, line)) << csv.out;
        EXPECT_EQ(line.substr(line.size() - std::string(c.csv).size()), c.csv) << line;
    }
}

// Decimal values and limits are kept exactly on both stores: each row's
// value and bounds, its outcome at and around each bound, the step's fields
// and limits back, the journal's fields, and export --csv as a person writes
// them (3.71, never 3.7100000000000000).
TEST_P(StoreTest, DecimalValuesAndLimitsComeBackAsWritten) {
    auto decimal = [](const char* text) {
        Decimal d;
        EXPECT_EQ(parseDecimal(text, d), "") << text;
        return d;
    };
    auto volts = [&](const char* text) {
        Value v = Value::ofNumber("v", decimal(text));
        v.unit = "V";
        return v;
    };
    const std::vector<Limit> band = ruled({{"v", "3.6..4.2 marginal 3.5..4.3"}});
    struct Case {
        Value value;
        std::vector<Limit> limits;
        StepStatus step;
        const char* csv;  // the row's value, low, high, unit and outcome in export --csv
    };
    const Case cases[] = {
        {volts("3.71"), band, StepStatus::Pass, "3.71,3.6,4.2,V,pass"},
        {volts("4.2"), band, StepStatus::Pass, "4.2,3.6,4.2,V,pass"},
        {volts("4.3"), band, StepStatus::Pass, "4.3,3.6,4.2,V,marginal"},
        {volts("4.300001"), band, StepStatus::Fail, "4.300001,3.6,4.2,V,fail"},
        {Value::ofNumber("offset", decimal("-0.5")), ruled({{"offset", "-1.25..-0.25"}}),
         StepStatus::Pass, "-0.5,-1.25,-0.25,,pass"},
        {Value::ofNumber("leak", decimal("0.000001")), ruled({{"leak", "<=0.000001"}}),
         StepStatus::Pass, "0.000001,,0.000001,,pass"},
        {Value::ofNumber("count", 95), ruled({{"count", "==95"}}), StepStatus::Pass,
         "95,95,95,,pass"},
    };
    {
        auto store = open();
        const RunRecord r = storeARunOf(*store, "SN-d", cases);
        const std::vector<Measurement> rows = store->measurements({}, "SN-d");
        ASSERT_EQ(rows.size(), std::size(cases));
        const std::vector<StepRecord> back = store->steps(r.id);
        ASSERT_EQ(back.size(), std::size(cases));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(rows[i].number.has_value());
            EXPECT_EQ(rows[i].number->text(), cases[i].value.number.text());
            EXPECT_EQ(rows[i].text, cases[i].value.number.text());
            EXPECT_EQ(back[i].step.fields.at(0).number.text(), cases[i].value.number.text());
            EXPECT_EQ(back[i].step.limits.at(0).rule(), cases[i].limits[0].rule());
            EXPECT_EQ(holds(back[i].step.fields.at(0), back[i].step.limits.at(0)),
                      cases[i].step == StepStatus::Pass);
        }
    }
    // The journal keeps each value's digits.
    std::vector<Value> values;
    for (const Case& c : cases) values.push_back(c.value);
    const std::vector<Value> kept = decodeFields(encodeFields(values));
    ASSERT_EQ(kept.size(), values.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].number, values[i].number);

    const Ran csv = station(target, dir.path() + "/spool", "export --csv --serial SN-d");
    ASSERT_EQ(csv.exit, 0) << csv.out;
    std::istringstream lines(csv.out);
    std::string line;
    std::getline(lines, line);  // the header
    for (const Case& c : cases) {
        ASSERT_TRUE(std::getline(lines, line)) << csv.out;
        EXPECT_EQ(line.substr(line.size() - std::string(c.csv).size()), c.csv) << line;
    }
    // The failing value in the yield's Pareto, as written.
    const Ran yield = station(target, dir.path() + "/spool", "yield");
    EXPECT_NE(yield.out.find("v min 4.300001, median 4.300001, max 4.300001 V"), std::string::npos)
        << yield.out;
    const Ran json = station(target, dir.path() + "/spool", "--json export --serial SN-d");
    ASSERT_EQ(json.exit, 0) << json.out;
    const nlohmann::json rows = nlohmann::json::parse(json.out);
    ASSERT_EQ(rows.size(), std::size(cases));
    EXPECT_EQ(rows[0]["value"].dump(), "3.71");
    EXPECT_EQ(rows[0]["low"].dump(), "3.6");
    EXPECT_EQ(rows[5]["high"].dump(), "1e-06");  // JSON's own spelling of 0.000001
}

// kolvane-station through testkit with the test's store and spool: its
// stdout a FIFO whose reading end is out (left unread, it fills as a pipe
// does), its stderr the file err.
testkit::Child startStation(const std::string& home, const std::string& db,
                            const std::string& spool, const std::vector<std::string>& args,
                            int& out, std::string& err) {
    static int started = 0;
    const std::string fifo = home + "/out-" + std::to_string(++started);
    err = home + "/err-" + std::to_string(started);
    out = -1;
    if (mkfifo(fifo.c_str(), 0600) == 0) {
        // Open for reading first, so the child's open for writing does not wait.
        out = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (out >= 0) fcntl(out, F_SETFL, fcntl(out, F_GETFL) & ~O_NONBLOCK);
    }
    testkit::Launch launch;
    launch.argv = {KOLVANE_STATION};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.home = home;
    launch.env = {"KOLVANE_STATION_DB=" + db, "KOLVANE_STATION_SPOOL=" + spool};
    launch.out = fifo;
    launch.err = err;
    return testkit::Child(std::move(launch));
}

// Whether fd has bytes to read within limit.
bool readable(int fd, std::chrono::seconds limit) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count() * 1000)) == 1 && (p.revents & POLLIN) != 0;
}

std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// An export whose reader reads nothing (its pipe full, the station blocked in
// a write), and one still sorting: SIGTERM or SIGINT ends it within seconds,
// saying it stopped and exiting 3, its JSON left unclosed.
TEST(ResultsCommands, AnExportEndsPromptlyOnASignal) {
    testkit::TempDir dir("kolvane-export");
    const std::string db = dir.path() + "/results.db";
    {
        auto store = openStore(db);
        store->migrate();
        store->begin();
        for (int i = 0; i < 3000; ++i) {
            RunRecord r = aRun("SN-" + std::to_string(i), 1000 + i);
            store->startRun(r);
            for (int s = 0; s < 10; ++s) {
                StepRecord st = aStep(s, "Measure");
                st.step.fields = {Value::ofNumber("a", s), Value::ofNumber("b", i)};
                store->addStep(r.id, st);
            }
        }
        store->commit();
    }
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        int out = -1;
        std::string err;
        testkit::Child station =
            startStation(dir.path(), db, dir.path() + "/spool", {"export", "--json"}, out, err);
        ASSERT_TRUE(station.started()) << station.why();
        ASSERT_GE(out, 0);
        // Its first rows, then nothing more read: the pipe fills.
        char buf[4096];
        ASSERT_TRUE(readable(out, std::chrono::seconds(20))) << "no rows from the export";
        ASSERT_GT(read(out, buf, sizeof buf), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        station.signal(sig);
        EXPECT_EQ(station.finish(std::chrono::seconds(10)), 3);
        close(out);
        const std::string told = testkit::slurp(err);
        EXPECT_NE(told.find("export stopped by a signal"), std::string::npos) << told;
    }
}

// A flush of a long journal ended by SIGTERM stops between two batches,
// says so and exits 3; the next flush writes what it had not, and every
// record is in the store once.
TEST(ResultsCommands, AFlushEndedByASignalKeepsWhatItHasNotWritten) {
    testkit::TempDir dir("kolvane-flush");
    const std::string db = dir.path() + "/results.db";
    const std::string spool = dir.path() + "/spool";
    openStore(db)->migrate();
    constexpr int kRuns = 2000, kSteps = 20;
    {
        std::vector<std::string> lines;
        for (int i = 0; i < kRuns; ++i) {
            Record start;
            start.kind = Record::Kind::Run;
            start.run = aRun("SN-" + std::to_string(i), 1000 + i);
            start.runId = start.run.id;
            lines.push_back(journalLine(start));
            for (int s = 0; s < kSteps; ++s) {
                Record step;
                step.kind = Record::Kind::Step;
                step.runId = start.runId;
                step.step = aStep(s, "s");
                lines.push_back(journalLine(step));
            }
        }
        std::string error;
        fs::create_directories(spool);
        setenv("KOLVANE_STATION_SPOOL", spool.c_str(), 1);
        const std::string journal = journalPathFor(db);
        unsetenv("KOLVANE_STATION_SPOOL");
        ASSERT_TRUE(Journal(journal).append(lines, error)) << error;
    }
    int out = -1;
    std::string err;
    testkit::Child flush = startStation(dir.path(), db, spool, {"flush"}, out, err);
    ASSERT_TRUE(flush.started()) << flush.why();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flush.signal(SIGTERM);
    const int exit = flush.finish(std::chrono::seconds(10));
    readAll(out);
    const std::string told = testkit::slurp(err);
    if (exit == 0) GTEST_SKIP() << "the flush ended before the signal came";
    EXPECT_EQ(exit, 3) << told;
    EXPECT_NE(told.find("flush stopped by a signal"), std::string::npos) << told;
    RunFilter all;
    all.limit = kRuns + 1;
    EXPECT_LT(openStore(db)->runs(all).size(), static_cast<std::size_t>(kRuns));
    testkit::Child again = startStation(dir.path(), db, spool, {"flush"}, out, err);
    ASSERT_TRUE(again.started()) << again.why();
    readAll(out);
    EXPECT_EQ(again.finish(std::chrono::seconds(60)), 0) << testkit::slurp(err);
    auto store = openStore(db);
    const std::vector<RunRecord> runs = store->runs(all);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRuns));
    for (const RunRecord& r : runs) EXPECT_EQ(store->steps(r.id).size(), std::size_t{kSteps});
}

}  // namespace
}  // namespace station
