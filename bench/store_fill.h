#pragma once
// A results store filled to a line's size by direct inserts, the database
// making the rows itself. Each run: serial SN<i/2> (two runs a unit), phone
// one of 64, station one of 4, one every 7 s from firstSecond (Unix time); a
// step that passes and one that fails one run in twenty, each with two fields.
#include <sqlite3.h>

#include <cstdio>
#include <string>

namespace bench {

inline bool fillSqlite(const std::string& path, long runs, long firstSecond) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // A cache that holds the indexes while they are filled.
    sqlite3_exec(db,
                 "PRAGMA cache_size = -1000000; PRAGMA synchronous = OFF; PRAGMA temp_store = "
                 "MEMORY",
                 nullptr, nullptr, nullptr);
    const std::string n = std::to_string(runs);
    const std::string b = std::to_string(firstSecond);
    // Rows in the order a line writes them, by time: a day's runs lie together.
    const std::string id = "printf('%08x%024x', (i * 2654435761) % 4294967296, i)";
    const std::string sql =
        "BEGIN;"
        "CREATE TEMP TABLE n AS WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c "
        "WHERE i < " +
        n + " - 1) SELECT " + id + " AS id, i FROM c;" +
        "INSERT INTO runs SELECT id, 'st-' || (i % 4), '10.0.0.' || (i % 64) || "
        "':2500', 'SN' || printf('%07d', i / 2), 'op', '/out/' || i, 'factory.seq', "
        "'00c0ffee12345678', strftime('%Y-%m-%dT%H:%M:%fZ', " +
        b + " + i * 7, 'unixepoch'), strftime('%Y-%m-%dT%H:%M:%fZ', " + b +
        " + i * 7 + 6, 'unixepoch'), CASE WHEN i % 20 = 7 "
        "THEN 'failed' ELSE 'passed' END, '', NULL, NULL FROM n;"
        "INSERT INTO steps SELECT id, s, 3 + s, "
        "'main', CASE s WHEN 0 THEN "
        "'GetMaxVolume' ELSE 'ReadBattery' END, CASE WHEN s = 1 AND i % 20 = 7 THEN 'fail' ELSE "
        "'pass' END, '', 0.1, 1, '[]', '[]', NULL, NULL, NULL, NULL FROM n, (SELECT 0 AS s UNION "
        "ALL SELECT 1);"
        "INSERT INTO measurements SELECT id, s, "
        "p, CASE p WHEN 0 THEN 'result' "
        "ELSE "
        "'level' END, v, v, CASE p WHEN 1 THEN 10 END, NULL, CASE p WHEN 1 THEN '>=10' END, NULL, "
        "CASE WHEN p = 1 AND v < 10 THEN 'fail' ELSE 'pass' END, NULL FROM (SELECT id, i, s, p, "
        "CASE WHEN p = 0 THEN 0 WHEN s = 1 AND i % 20 = 7 THEN 4 ELSE 80 END AS v FROM n, (SELECT "
        "0 AS s UNION ALL SELECT 1), (SELECT 0 AS p UNION ALL SELECT 1));"
        "INSERT INTO units SELECT serial, substr(f, 25, 32), substr(f, -1) = '1', "
        "substr(l, 25, 32), substr(l, -1) = '1' FROM (SELECT serial, min(started || id || "
        "(outcome = 'passed')) AS f, max(started || id || (outcome = 'passed')) AS l FROM runs "
        "WHERE serial <> '' AND outcome <> 'refused' GROUP BY serial);"
        "DROP TABLE n; COMMIT; ANALYZE;";
    char* err = nullptr;
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "bench: fill: %s\n", err ? err : "?");
    sqlite3_free(err);
    sqlite3_close(db);
    return ok;
}

}  // namespace bench
