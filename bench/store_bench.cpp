// What keeping results costs a run: factory.seq on the simulated phone with
// every step recorded in an SQLite store, against the same run with no store,
// in interleaved rounds. Target: at most 5% more. Then history, report,
// yield, open and export on a million stored runs against ten thousand, on
// SQLite and PostgreSQL; a journal's replay; recording at 1 and 64 phones.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "bench/bench_support.h"
#include "bench/phone_process.h"
#include "bench/store_fill.h"
#include "station/plan/sequence.h"
#include "station/run/durable_steps.h"
#include "station/run/sequence_run.h"
#include "station/store/journal.h"
#include "station/store/store.h"
#include "testkit/postgres_server.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The benchmark functions receive nothing but the State, so main hands them their inputs through
// these globals. All four must be set before the benchmarks run: gDir points at a local of main,
// and runOnce uses gRecorder without a check.
testkit::TempDir* gDir = nullptr;
station::Sequence gSequence;
int gPort = 0;
std::unique_ptr<station::Recorder> gRecorder;

// Reads gPort at the time of the call, so it gives a usable address only once main has the phone's
// port. The other fields keep the defaults of Address.
station::Address phone() {
    station::Address a;
    a.port = gPort;
    return a;
}

void runOnce(benchmark::State& state, bool record) {
    station::Link link(phone(), 5000, 1);
    int round = 0;
    for (auto _ : state) {
        const std::string folder = gDir->path() + "/out-" + std::to_string(round++ % 4);
        station::RunRecord run;
        station::StepListener onStep;
        std::optional<station::DurableSteps> steps;
        if (record) {
            run.id = station::newRunId();
            run.station = "bench";
            run.phone = link.address().text();
            run.folder = folder;
            run.sequence = "factory.seq";
            run.startedMs = 0;
            gRecorder->startRun(run);
            // As a station's run records: each step synced while the phone
            // runs the next, the end after every step is durable.
            steps.emplace(*gRecorder, run.id, nullptr);
            onStep = [&](const station::StepReport& s) { steps->add(s); };
        }
        const station::PhoneReport r = station::runSequence(link, gSequence, folder, {}, onStep);
        if (record) {
            const station::Recorder::Pending end =
                gRecorder->endRunLater(run.id, 1, station::outcomeOf(r.exit));
            steps->settle();
            end.wait();
        }
        if (r.exit != station::kPassed) {
            state.SkipWithError("the factory sequence failed");
            break;
        }
    }
}

void BM_NoStore(benchmark::State& state) {
    runOnce(state, false);
}
void BM_Sqlite(benchmark::State& state) {
    runOnce(state, true);
}

}  // namespace

// History and yield at scale: a store of one million runs and one of ten
// thousand, filled by direct inserts (the database makes the rows itself),
// the same questions asked of each.
namespace scale {

using Clock = std::chrono::steady_clock;

// Keeps fractions of a millisecond, which the shorter history questions need.
double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The same runs on PostgreSQL as bench::fillSqlite makes (store_fill.h).
void fillPostgres(const std::string& uri, long runs) {
    PGconn* c = PQconnectdb(uri.c_str());
    const std::string n = std::to_string(runs - 1);
    const std::string sql =
        "BEGIN;"
        "INSERT INTO runs SELECT lpad(to_hex((i * 2654435761) % 4294967296), 8, '0') || "
        "lpad(to_hex(i), 24, '0'), 'st-' || (i % 4), '10.0.0.' || (i % 64) "
        "|| ':2500', 'SN' || lpad(i / 2 || '', 7, '0'), 'op', '/out/' || i, 'factory.seq', "
        "'00c0ffee12345678', to_timestamp(1766448000 + i * 7), to_timestamp(1766448000 + i * 7 + "
        "6), CASE WHEN i % 20 = 7 THEN 'failed' ELSE 'passed' END, '', NULL FROM "
        "generate_series(0, " +
        n +
        ") i;"
        "INSERT INTO steps SELECT lpad(to_hex((i * 2654435761) % 4294967296), 8, '0') || "
        "lpad(to_hex(i), 24, '0'), s, 3 + s, 'main', CASE s WHEN 0 THEN "
        "'GetMaxVolume' ELSE 'ReadBattery' END, CASE WHEN s = 1 AND i % 20 = 7 THEN 'fail' ELSE "
        "'pass' END, '', 0.1, 1, '[]', '[]', NULL, NULL, NULL, NULL FROM generate_series(0, " +
        n +
        ") i, generate_series(0, 1) s;"
        "INSERT INTO measurements SELECT lpad(to_hex((i * 2654435761) % 4294967296), 8, '0') || "
        "lpad(to_hex(i), 24, '0'), s, p, CASE p WHEN 0 THEN "
        "'result' ELSE 'level' END, v, v::text, CASE p WHEN 1 THEN 10 END, NULL, CASE p WHEN 1 "
        "THEN "
        "'>=10' END, NULL, CASE WHEN p = 1 AND v < 10 THEN 'fail' ELSE 'pass' END, NULL FROM "
        "(SELECT i, s, p, CASE WHEN p = 0 THEN 0 WHEN s = 1 AND i % 20 = 7 THEN 4 ELSE 80 END AS v "
        "FROM generate_series(0, " +
        n +
        ") i, generate_series(0, 1) s, generate_series(0, 1) p) "
        "x;"
        "INSERT INTO units SELECT serial, (array_agg(id ORDER BY started, id))[1], "
        "(array_agg(outcome = 'passed' ORDER BY started, id))[1], (array_agg(id ORDER BY started "
        "DESC, id DESC))[1], (array_agg(outcome = 'passed' ORDER BY started DESC, id DESC))[1] "
        "FROM runs WHERE serial <> '' AND outcome <> 'refused' GROUP BY serial;"
        "COMMIT;";
    // The rows are made whole by the statements themselves: no key is checked row by row.
    for (const std::string& part : {std::string("SET session_replication_role = replica"), sql,
                                    std::string("VACUUM ANALYZE")}) {
        PGresult* r = PQexec(c, part.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            std::fprintf(stderr, "bench: fill: %s\n", PQerrorMessage(c));
        PQclear(r);
    }
    PQfinish(c);
}

// Median times in milliseconds for one store. ask() fills yield and count for the big store only;
// in the small store's figures they stay 0, and report() does not read them there.
struct Figures {
    double serial = 0, phone = 0, report = 0, yield = 0, count = 0;
};

// Takes a copy, so the caller's samples keep their order. The list must not be empty. With an even
// count it gives the upper of the two middle values: for 300 samples t[150], for 5 samples t[2].
double medianOf(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The history questions of each store in turn, a question of one then the same
// of the other, so a drift of the shared machine's speed meets both alike; the
// median of each. Then yield and the bare count on the big store, in turn.
void ask(station::Store& small, long smallRuns, station::Store& big, long bigRuns,
         const std::function<long()>& countBig, Figures& fs, Figures& fb) {
    // A fixed seed, so each backend is asked for the same sequence of rows. Both stores draw from
    // this one generator in turn, so within a round their row numbers differ.
    std::mt19937 rng(7);
    // Large enough for the longest text put into it, an id of 32 digits and its terminator.
    char buf[40];
    using Question = std::function<void(station::Store&, long, int)>;
    const Question serial = [&](station::Store& store, long runs, int) {
        station::RunFilter filter;  // as history --serial asks
        // Picks a run and halves its number, as the fill does: a draw of 7 gives SN0000003, a unit
        // with two runs. The number of matches is thus the same in both stores.
        std::snprintf(buf, sizeof buf, "SN%07ld", static_cast<long>(rng() % runs) / 2);
        filter.serial = buf;
        filter.serialPrefix = true;
        benchmark::DoNotOptimize(store.runs(filter));
    };
    const Question phone = [&](station::Store& store, long, int i) {
        station::RunFilter filter;  // as history --phone asks
        // Walks through the 64 addresses the fill uses. Each has about 156 of 10,000 runs but
        // 15,625 of a million, so here the number of matching rows grows with the store.
        filter.phone = "10.0.0." + std::to_string(i % 64) + ":2500";
        benchmark::DoNotOptimize(store.runs(filter));
    };
    const Question report = [&](station::Store& store, long runs, int) {
        // As report does with the first 12 digits of an id.
        const unsigned long i = static_cast<unsigned long>(rng() % runs);
        // Must build the id exactly as the fill does, or the lookup finds nothing. For i = 1 the
        // first 12 digits are 9e3779b10000: the 8 scattered ones and four leading zeros of the
        // counter.
        std::snprintf(buf, sizeof buf, "%08lx%024lx", i * 2654435761ul % 4294967296ul, i);
        station::RunFilter filter;
        filter.idPrefix = std::string(buf).substr(0, 12);
        filter.limit = 11;
        const auto found = store.runs(filter);
        if (!found.empty()) benchmark::DoNotOptimize(store.steps(found[0].id));
    };
    // The tuples hold references, so the medians assigned at the end of each pass land directly in
    // fs (small store) and fb (big store).
    for (const auto& [question, intoSmall, intoBig] :
         {std::tuple<const Question&, double&, double&>{serial, fs.serial, fb.serial},
          {phone, fs.phone, fb.phone},
          {report, fs.report, fb.report}}) {
        std::vector<double> ts, tb;
        for (int i = 0; i < 300; ++i) {
            auto start = Clock::now();
            question(small, smallRuns, i);
            ts.push_back(msSince(start));
            // Read again only after the small store's time has been saved, so that bookkeeping is
            // not counted against the big store.
            start = Clock::now();
            question(big, bigRuns, i);
            tb.push_back(msSince(start));
        }
        intoSmall = medianOf(ts);
        intoBig = medianOf(tb);
    }
    // Five samples instead of 300, since these two questions cover the whole big store. The count
    // is the yardstick for yield. Its time includes opening and closing a connection, which both
    // count functions do on each call.
    std::vector<double> yields, counts;
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(big.yield({}, station::YieldBy::All));
        yields.push_back(msSince(start));
        start = Clock::now();
        benchmark::DoNotOptimize(countBig());
        counts.push_back(msSince(start));
    }
    fb.yield = medianOf(yields);
    fb.count = medianOf(counts);
}

// Prints the figures and their ratios: 0.2 ms on the small store and 0.3 ms on the big one make
// 1.5, shown beside the target \"<= 2\". It compares nothing itself and returns nothing, so run()
// does not learn of a missed target.
void report(const char* backend, const Figures& small, const Figures& big) {
    std::printf(
        "\n%s: history --serial %.3f / %.3f ms, --phone %.3f / %.3f ms, report %.3f / %.3f "
        "ms (10k / 1M runs); yield %.0f ms, count(*) of measurements %.0f ms (1M)\n",
        backend, small.serial, big.serial, small.phone, big.phone, small.report, big.report,
        big.yield, big.count);
    const std::string name = backend;
    bench::printRatio((name + " history --serial, 1M / 10k runs").c_str(),
                      big.serial / small.serial, "<= 2");
    bench::printRatio((name + " history --phone, 1M / 10k runs").c_str(), big.phone / small.phone,
                      "<= 2");
    bench::printRatio((name + " report, 1M / 10k runs").c_str(), big.report / small.report, "<= 2");
    bench::printRatio((name + " yield / count(*) of the measurements, 1M runs").c_str(),
                      big.yield / big.count, "<= 5");
}

// Answers -1 when no row comes back, which filled() cannot mistake for the count of a positive
// number of runs.
long sqliteCount(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM measurements", -1, &st, nullptr);
    long n = sqlite3_step(st) == SQLITE_ROW ? static_cast<long>(sqlite3_column_int64(st, 0)) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

long postgresCount(const std::string& uri) {
    PGconn* c = PQconnectdb(uri.c_str());
    PGresult* r = PQexec(c, "SELECT count(*) FROM measurements");
    // The text belongs to the result, so it is turned into a number before PQclear. A failed query
    // gives -1, as in sqliteCount.
    const long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atol(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    PQfinish(c);
    return n;
}

// A store the fill left short would time questions of a small one as a big one's.
bool filled(long measurements, long runs) {
    // Two steps with two fields each make four measurements a run: 10,000 runs must give 40,000.
    if (measurements == 4 * runs) return true;
    std::fprintf(stderr, "bench: the store holds %ld measurements, not the %ld of %ld runs\n",
                 measurements, 4 * runs, runs);
    return false;
}

// What a store's size must not cost: opening it (the recorder's open, as
// every run and serve does), a one-day yield and a day's yield by station
// (the last day of each store's runs, a run every 7 s), asked of each store
// in turn; the median of each.
struct Sized {
    double open = 0, day = 0, dayByStation = 0;
};

void askSized(const std::string& small, long smallRuns, const std::string& big, long bigRuns,
              const std::string& dir, Sized& fs, Sized& fb) {
    const auto lastDay = [](long runs) {
        station::Span span;
        const int64_t end = (1766448000LL + runs * 7LL) * 1000;
        span.sinceMs = end - 86400000LL;
        span.untilMs = end + 1000;
        return span;
    };
    std::vector<double> t[2][3];
    for (int i = 0; i < 5; ++i) {
        for (int k = 0; k < 2; ++k) {
            const std::string& target = k == 0 ? small : big;
            const long runs = k == 0 ? smallRuns : bigRuns;
            auto start = Clock::now();
            {
                station::Recorder r(target, dir + "/open-" + std::to_string(k) + ".jsonl");
                benchmark::DoNotOptimize(r.reachable());
            }
            t[k][0].push_back(msSince(start));
            auto store = station::openStore(target);
            start = Clock::now();
            benchmark::DoNotOptimize(store->yield(lastDay(runs), station::YieldBy::All));
            t[k][1].push_back(msSince(start));
            start = Clock::now();
            benchmark::DoNotOptimize(store->yield(lastDay(runs), station::YieldBy::Station));
            t[k][2].push_back(msSince(start));
        }
    }
    for (int k = 0; k < 2; ++k) {
        Sized& f = k == 0 ? fs : fb;
        f.open = medianOf(t[k][0]);
        f.day = medianOf(t[k][1]);
        f.dayByStation = medianOf(t[k][2]);
    }
}

void reportSized(const char* backend, const Sized& small, const Sized& big, long bigRuns) {
    std::printf(
        "\n%s: open %.1f / %.1f ms, one-day yield %.1f / %.1f ms, a day --by station %.1f / %.1f "
        "ms (10k / %ld runs)\n",
        backend, small.open, big.open, small.day, big.day, small.dayByStation, big.dayByStation,
        bigRuns);
    const std::string name = std::string(backend) + " ";
    const std::string sizes = ", " + std::to_string(bigRuns / 1000) + "k / 10k runs";
    bench::printRatio((name + "open" + sizes).c_str(), big.open / small.open, "<= 2");
    bench::printRatio((name + "one-day yield" + sizes).c_str(), big.day / small.day, "<= 2");
    bench::printRatio((name + "a day's yield --by station" + sizes).c_str(),
                      big.dayByStation / small.dayByStation, "<= 2");
}

// The most memory `kolvane-station export` takes for a whole store, in KiB.
long exportRss(const std::string& target) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("KOLVANE_STATION_CONFIG", "", 1);
        setenv("KOLVANE_STATION_SPOOL", (target + ".spool").c_str(), 1);
        execl(KOLVANE_STATION, KOLVANE_STATION, "--db", target.c_str(), "export", "--csv", nullptr);
        _exit(127);
    }
    // Its own high-water mark, read while it runs: the child's rusage would
    // count the bench's pages it had between fork and exec.
    long most = 0;
    int status = 0;
    const std::string proc = "/proc/" + std::to_string(pid) + "/status";
    while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
        std::ifstream in(proc);
        bool execed = false;  // before its exec it is a copy of the bench
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Name:", 0) == 0)
                execed = line.find("kolvane-statio") != std::string::npos;
            if (execed && line.rfind("VmHWM:", 0) == 0)
                most = std::max(most, std::atol(line.c_str() + 6));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: export of %s failed\n", target.c_str());
        return -1;
    }
    return most;
}

void reportExport(const char* backend, long small, long big, long bigRuns) {
    std::printf("\n%s: export's most memory %ld / %ld KiB (10k / %ld runs)\n", backend, small, big,
                bigRuns);
    bench::printRatio(
        (std::string(backend) + " export RSS, " + std::to_string(bigRuns / 1000) + "k / 10k runs")
            .c_str(),
        static_cast<double>(big) / static_cast<double>(small), "<= 1.25");
}

// A journal left by an outage at 64 phones (runs of 60 steps each), then
// written by flush: its lines a second, and what 1,015,040 lines (five
// minutes of 64 phones) would take.
void replay(const char* backend, const std::string& target, const std::string& journal) {
    constexpr int kPhones = 64, kRuns = 50, kSteps = 60;
    {
        station::Journal j(journal);
        std::vector<std::string> lines;
        for (int p = 0; p < kPhones; ++p) {
            for (int r = 0; r < kRuns; ++r) {
                station::Record start;
                start.kind = station::Record::Kind::Run;
                start.runId = station::newRunId();
                start.run.id = start.runId;
                start.run.serial = "SN-replay-" + std::to_string(p) + "-" + std::to_string(r);
                start.run.station = "bench";
                start.run.startedMs = 1766448000000LL + (p * kRuns + r) * 1000LL;
                lines.push_back(station::journalLine(start));
                for (int s = 0; s < kSteps; ++s) {
                    station::Record step;
                    step.kind = station::Record::Kind::Step;
                    step.runId = start.runId;
                    step.step.seq = s;
                    step.step.step.text = "ReadBattery";
                    step.step.step.fields = {station::Value::ofNumber("level", 80),
                                             station::Value::ofNumber("result", 0)};
                    lines.push_back(station::journalLine(step));
                }
                station::Record end;
                end.kind = station::Record::Kind::End;
                end.runId = start.runId;
                end.endedMs = start.run.startedMs + 60000;
                end.outcome = station::RunOutcome::Passed;
                lines.push_back(station::journalLine(end));
            }
        }
        std::string error;
        if (!j.append(lines, error)) std::fprintf(stderr, "bench: %s\n", error.c_str());
    }
    station::Recorder rec(target, journal);
    std::string error;
    const auto start = Clock::now();
    const long n = rec.flush(error);
    const double s = msSince(start) / 1000;
    if (n <= 0) {
        std::fprintf(stderr, "bench: replay: %s\n", error.c_str());
        return;
    }
    std::printf("\n%s: replay of %ld journal lines in %.2f s: %.0f lines/s\n", backend, n, s,
                n / s);
    bench::printRatio((std::string(backend) + " replay of 1,015,040 lines, s").c_str(),
                      1015040.0 / (n / s), "< 60");
}

// Recording cost: phones runs at once through one recorder, each run 60 steps
// recorded as fast as the store allows, then the run's end (settle); the
// median time a step waits to be acknowledged, and the whole.
void recording(const char* backend, const std::string& target, const std::string& journal,
               int phones) {
    station::Recorder rec(target, journal);
    std::vector<std::vector<double>> waits(static_cast<std::size_t>(phones));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < phones; ++p) {
        threads.emplace_back([&, p] {
            station::RunRecord run;
            run.id = station::newRunId();
            run.station = "bench";
            run.serial = "SN-rec-" + std::to_string(p);
            run.startedMs = 1766448000000LL;
            rec.startRun(run);
            for (int s = 0; s < 60; ++s) {
                station::StepRecord step;
                step.seq = s;
                step.step.text = "ReadBattery";
                step.step.fields = {station::Value::ofNumber("level", 80)};
                const auto t = Clock::now();
                rec.addStep(run.id, step);
                waits[static_cast<std::size_t>(p)].push_back(msSince(t));
                // A step of a real run takes a few ms on the phone.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            rec.endRun(run.id, run.startedMs + 1000, station::RunOutcome::Passed);
        });
    }
    for (std::thread& t : threads) t.join();
    const double ran = msSince(start);
    const auto settling = Clock::now();
    const bool settled = rec.settle();
    const double settle = msSince(settling);
    std::vector<double> all;
    for (const auto& w : waits) all.insert(all.end(), w.begin(), w.end());
    std::printf(
        "%s, %d phone(s): a step acknowledged in %.3f ms (median), runs %.0f ms, the end's "
        "settle %.0f ms%s\n",
        backend, phones, medianOf(all), ran, settle, settled ? "" : " (not settled)");
}

int run(const std::string& dir, long bigRuns) {
    constexpr long kSmall = 10000;
    const long sizes[2] = {kSmall, bigRuns};
    {
        std::string paths[2];
        std::unique_ptr<station::Store> stores[2];
        for (int k = 0; k < 2; ++k) {
            paths[k] = dir + "/scale-" + std::to_string(sizes[k]) + ".db";
            stores[k] = station::openStore(paths[k]);
            stores[k]->migrate();
            const auto start = Clock::now();
            bench::fillSqlite(paths[k], sizes[k], 1766448000);
            if (!filled(sqliteCount(paths[k]), sizes[k])) return 1;
            std::printf("sqlite: %ld runs filled in %.1f s\n", sizes[k], msSince(start) / 1000);
        }
        Figures f[2];
        ask(
            *stores[0], sizes[0], *stores[1], sizes[1], [&] { return sqliteCount(paths[1]); }, f[0],
            f[1]);
        report("sqlite", f[0], f[1]);
        stores[0].reset();
        stores[1].reset();
        Sized z[2];
        askSized(paths[0], sizes[0], paths[1], sizes[1], dir, z[0], z[1]);
        reportSized("sqlite", z[0], z[1], sizes[1]);
        {
            station::Span day;
            day.sinceMs = (1766448000LL + sizes[1] * 7LL) * 1000 - 86400000LL;
            std::printf(
                "sqlite: the plans of a day's yield --by station:\n%s",
                station::openStore(paths[1])->explainYield(day, station::YieldBy::Station).c_str());
        }
        reportExport("sqlite", exportRss(paths[0]), exportRss(paths[1]), sizes[1]);
    }
    replay("sqlite", dir + "/replay.db", dir + "/replay.jsonl");
    std::printf("\n");
    for (const int phones : {1, 64})
        recording("sqlite", dir + "/recording-" + std::to_string(phones) + ".db",
                  dir + "/recording-" + std::to_string(phones) + ".jsonl", phones);
    testkit::PostgresServer pg;
    if (!pg.ready()) {
        std::fprintf(stderr, "bench: no PostgreSQL server: %s\n", pg.why().c_str());
        return 1;
    }
    std::string uris[2];
    std::unique_ptr<station::Store> stores[2];
    for (int k = 0; k < 2; ++k) {
        uris[k] = pg.freshDatabase();
        stores[k] = station::openStore(uris[k]);
        stores[k]->migrate();
        const auto start = Clock::now();
        fillPostgres(uris[k], sizes[k]);
        if (!filled(postgresCount(uris[k]), sizes[k])) return 1;
        std::printf("postgres: %ld runs filled in %.1f s\n", sizes[k], msSince(start) / 1000);
    }
    Figures f[2];
    ask(
        *stores[0], sizes[0], *stores[1], sizes[1], [&] { return postgresCount(uris[1]); }, f[0],
        f[1]);
    report("postgres", f[0], f[1]);
    Sized z[2];
    askSized(uris[0], sizes[0], uris[1], sizes[1], dir, z[0], z[1]);
    reportSized("postgres", z[0], z[1], sizes[1]);
    {
        station::Span day;
        day.sinceMs = (1766448000LL + sizes[1] * 7LL) * 1000 - 86400000LL;
        std::printf("postgres: the plans of a day's yield --by station:\n%s",
                    stores[1]->explainYield(day, station::YieldBy::Station).c_str());
    }
    reportExport("postgres", exportRss(uris[0]), exportRss(uris[1]), sizes[1]);
    {
        const std::string uri = pg.freshDatabase();
        station::openStore(uri)->migrate();
        replay("postgres", uri, dir + "/replay-pg.jsonl");
    }
    std::printf("\n");
    for (const int phones : {1, 64}) {
        const std::string uri = pg.freshDatabase();
        station::openStore(uri)->migrate();
        recording("postgres", uri, dir + "/recording-pg-" + std::to_string(phones) + ".jsonl",
                  phones);
    }
    return 0;
}

}  // namespace scale

int main(int argc, char** argv) {
    testkit::TempDir dir("kolvane-store-bench");
    gDir = &dir;
    const pid_t phonePid = bench::spawnPhone(dir.path() + "/phone");
    // spawnPhone answers 0 on failure and phonePort answers 0 after its minute of waiting, so one
    // check of gPort covers both.
    gPort = phonePid > 0 ? bench::phonePort(dir.path() + "/phone") : 0;
    if (gPort == 0) {
        std::fprintf(stderr, "bench: the simulated phone did not start\n");
        return 1;
    }
    fs::copy_file(KOLVANE_FACTORY_SEQ, dir.path() + "/factory.seq");
    {
        std::ofstream payload(dir.path() + "/payload.bin", std::ios::binary);
        // Writes 1 MiB that is the same every time. The byte is the low 8 bits of the sum: i = 1
        // gives 7, i = 999 gives 6994, kept as 82. Without i / 999 the content would repeat every
        // 256 bytes.
        for (int i = 0; i < (1 << 20); ++i) payload.put(static_cast<char>(i * 7 + i / 999));
    }
    if (const base::Status loaded = station::loadSequence(dir.path() + "/factory.seq", gSequence);
        !loaded) {
        std::fprintf(stderr, "bench: %s\n", loaded.message().c_str());
        return 1;
    }
    gRecorder = std::make_unique<station::Recorder>(dir.path() + "/results.db",
                                                    dir.path() + "/spool.jsonl");
    // Checked before anything is timed, so an unreachable store ends the program here instead of
    // yielding figures.
    if (!gRecorder->reachable()) {
        std::fprintf(stderr, "bench: %s\n", gRecorder->why().c_str());
        return 1;
    }
    // The two names are the keys by which the medians and the paired ratio are looked up below;
    // change them together.
    bench::interleave({{"factory_seq_no_store", BM_NoStore}, {"factory_seq_sqlite", BM_Sqlite}}, 9,
                      0.5, benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The phone is stopped and reaped once the sequence runs are over. The scale part talks only
    // to databases, so it has the machine without the phone.
    kill(phonePid, SIGTERM);
    waitpid(phonePid, nullptr, 0);
    const double plain = reporter.median("factory_seq_no_store");
    const double stored = reporter.median("factory_seq_sqlite");
    // Ends here before a ratio is made from a benchmark that left no usable time.
    if (plain <= 0 || stored <= 0) {
        std::fprintf(stderr, "bench: a benchmark failed\n");
        return 1;
    }
    std::printf("\nfactory.seq: %.1f ms without a store, %.1f ms recording into SQLite\n", plain,
                stored);
    bench::printRatio("recorded run / run without a store",
                      reporter.pairedRatio("factory_seq_sqlite", "factory_seq_no_store"),
                      "<= 1.05");
    benchmark::Shutdown();
    // KOLVANE_BENCH_RUNS: a smaller store for a quick look (one million by default).
    const char* runs = std::getenv("KOLVANE_BENCH_RUNS");
    return scale::run(dir.path(), runs != nullptr ? std::atol(runs) : 1000000);
}
