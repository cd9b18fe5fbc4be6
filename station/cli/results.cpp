// history, report and flush: the results store read back, and its journal written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "station/cli/cli.h"
#include "station/core/json.h"
#include "station/report/report.h"
#include "station/store/columns.h"
#include "station/store/run_json.h"

namespace station::cli {

namespace {

// Local time to the second; the milliseconds are dropped, so 1999 ms shows as second 1.
std::string showTime(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return buf;
}

// --since, --until: YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], in local time, or
// with Z or an offset (+HH:MM, -HHMM) after a time, in that zone.
bool parseSince(const std::string& given, int64_t& ms) {
    // Works in two steps: a zone at the end is cut off into offsetMin, then the rest is tried
    // against the date-time formats, longest first. ms is written only on success. A bare date
    // gives midnight at its start, so --until with a bare date passes the beginning of that day,
    // not its end.
    std::string text = given;
    std::optional<int> offsetMin;  // set when the text gives its zone
    // More than 10 characters means something follows the date. A date with just a Z loses the Z
    // here but is still turned down below, where the date-only format is skipped once a zone is
    // set.
    if (text.size() > 10 && (text.back() == 'Z' || text.back() == 'z')) {
        text.pop_back();
        offsetMin = 0;
    } else if (text.size() > 16) {
        const std::size_t sign = text.find_last_of("+-");
        // The date's own dashes lie before index 10, so only a sign after them can begin an
        // offset.
        if (sign != std::string::npos && sign > 10) {
            std::string zone = text.substr(sign + 1);
            zone.erase(std::remove(zone.begin(), zone.end(), ':'), zone.end());
            if (zone.size() != 4 || zone.find_first_not_of("0123456789") != std::string::npos)
                return false;
            // With the colon gone, +05:30 and +0530 both read as 5 * 60 + 30 = 330 minutes.
            const int minutes = std::stoi(zone.substr(0, 2)) * 60 + std::stoi(zone.substr(2));
            offsetMin = text[sign] == '-' ? -minutes : minutes;
            text.resize(sign);
        }
    }
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr || *end != '\0') {
        // A failed strptime can leave some fields filled in, so each new try starts from a cleared
        // tm.
        tm = std::tm{};
        end = strptime(text.c_str(), "%Y-%m-%dT%H:%M", &tm);
    }
    if ((end == nullptr || *end != '\0') && !offsetMin) {
        tm = std::tm{};
        end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    }
    if (end == nullptr || *end != '\0') return false;
    std::time_t t = 0;
    if (offsetMin) {
        // An offset east of UTC is ahead of it, so it is subtracted: 10:00+05:30 is 10:00 less 330
        // minutes, 04:30 UTC. timegm reads the fields as UTC, whatever the station's own zone.
        t = timegm(&tm) - static_cast<std::time_t>(*offsetMin) * 60;
    } else {
        // Lets mktime work out whether daylight saving held on that date; the 0 from clearing tm
        // would claim that it did not.
        tm.tm_isdst = -1;
        t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1)) return false;
    }
    ms = static_cast<int64_t>(t) * 1000;
    return true;
}

// A run with no end time shows a dash. Under a minute it is seconds with one decimal, from there
// whole minutes and seconds: 12340 ms is 12.3s and 75400 ms is 1m15s, the rest of the second cut
// off.
std::string showDuration(const RunRecord& r) {
    if (!r.endedMs) return "-";
    const int64_t ms = *r.endedMs - r.startedMs;
    char buf[32];
    if (ms < 60000) {
        std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000);
    } else {
        std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(ms / 60000),
                      static_cast<long long>(ms / 1000 % 60));
    }
    return buf;
}

// The run an id or a unique prefix of one names: exit 2 when none does, or
// several (they are listed).
int findRun(const Options& o, Store& store, const std::string& target, RunRecord& found) {
    // A full id wins outright, even if it is also the start of other ids. The -1 tells the caller
    // to go on with found; other results are exit codes.
    if (std::optional<RunRecord> exact = store.run(o.runId)) {
        found = *exact;
        return -1;
    }
    RunFilter f;
    f.idPrefix = o.runId;
    // One more than the list shows: an eleventh match is enough to say "more than 10" without
    // reading them all.
    f.limit = 11;
    // An empty id is kept from the prefix search, where it would be the start of every id; it ends
    // as "no run" instead.
    const std::vector<RunRecord> some = o.runId.empty() ? std::vector<RunRecord>{} : store.runs(f);
    if (some.empty())
        return usageError("no run " + printable(o.runId) + " in " + showTarget(target));
    if (some.size() == 1) {
        found = some[0];
        return -1;
    }
    std::string list;
    for (std::size_t i = 0; i < some.size() && i < 10; ++i)
        list += "\n  " + some[i].id + "  " + showTime(some[i].startedMs) + "  " +
                toText(some[i].outcome);
    if (some.size() > 10) list += "\n  ...";
    return usageError(
        "run " + printable(o.runId) + " is ambiguous: it starts " +
        (some.size() > 10 ? std::string("more than 10") : std::to_string(some.size())) +
        " runs' ids" + list);
}

int showReport(const Options& o, Store& store, const std::string& target) {
    RunRecord found;
    if (const int told = findRun(o, store, target, found); told >= 0) return told;
    const PhoneReport r = reportOf(found, store.steps(found.id));
    if (o.json) {
        std::cout << jsonReport({r});
    } else {
        std::cout << "run " << found.id << "  " << toText(found.outcome) << "  started "
                  << showTime(found.startedMs) << "  sequence " << printable(found.sequence)
                  << "  station " << printable(found.station)
                  << (found.operatorId.empty() ? "" : "  operator " + printable(found.operatorId))
                  << "\n"
                  << textReport(r);
    }
    if (!o.junit.empty()) {
        if (base::Status written = writeJUnit({r}, o.junit); !written) {
            tell(written.message());
            return kFailed;
        }
    }
    return kPassed;
}

int showHistory(const Options& o, Store& store, const RunFilter& filter,
                const std::string& target) {
    const std::vector<RunRecord> runs = store.runs(filter);
    // Nothing printed would read as a history that could not be read.
    if (runs.empty() && !o.json) {
        const bool filtered = !filter.serial.empty() || !filter.phone.empty() ||
                              filter.sinceMs.has_value() || filter.failedOnly;
        tell((filtered ? "no run in " + showTarget(target) + " matches"
                       : "no runs yet in " + showTarget(target)));
        return kPassed;
    }
    if (o.json) {
        nlohmann::json all = nlohmann::json::array();
        for (const RunRecord& r : runs) all.push_back(runJson(r));
        std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        for (const RunRecord& r : runs) {
            std::string failed;
            if (r.outcome != RunOutcome::Passed) {
                for (const StepRecord& st : store.steps(r.id)) {
                    if (st.step.status == StepStatus::Fail || st.step.status == StepStatus::Error) {
                        failed = "  failed at " + printable(st.step.text);
                        break;
                    }
                }
            }
            std::cout << r.id << "  " << showTime(r.startedMs) << "  " << showDuration(r) << "  "
                      << toText(r.outcome) << "  " << printable(r.phone)
                      << (r.serial.empty() ? "" : "  serial " + printable(r.serial))
                      << (r.station.empty() ? "" : "  station " + printable(r.station))
                      << (r.operatorId.empty() ? "" : "  operator " + printable(r.operatorId))
                      << "  " << printable(r.sequence) << failed << "\n";
        }
    }
    return kPassed;
}

}  // namespace

int doHistory(const Options& o) {
    std::string target;
    const base::Status chosen = chooseStore(o, target);
    if (!chosen) return fail(chosen);
    // A bad --since is told before the store is reached.
    RunFilter filter = o.filter;
    if (!o.since.empty()) {
        int64_t ms = 0;
        if (!parseSince(o.since, ms))
            return usageError("--since takes YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM]");
        filter.sinceMs = ms;
    }
    try {
        std::unique_ptr<Store> store = openStore(target);
        store->migrate();
        return o.subcommand == Subcommand::Report ? showReport(o, *store, target)
                                                  : showHistory(o, *store, filter, target);
    } catch (const StoreError& e) {
        return fail({base::ErrorKind::Store, e.what()});
    }
}

namespace {

// A CSV cell: quoted when it holds a comma, a quote or a line break; texts
// that are not UTF-8 shown with U+FFFD, as the store's text columns show them.
std::string csvCell(const std::string& bytes) {
    std::string text = cleanText(bytes);
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// As a person writes it: the fewest digits that read back as the same
// number (0.2, not 0.20000000000000001).
std::string number(double v) {
    char buf[40];
    // A whole number as one (10, not 1e+01).
    if (std::nearbyint(v) == v && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

// For people: one decimal, 2 of 3 being 66.7%, and a dash when there is nothing to divide by.
std::string percent(int part, int whole) {
    if (whole == 0) return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * part / whole);
    return buf;
}

// The same ratio for programs, as a fraction: 2 of 3 is 0.666..., and an empty group gives 0
// rather than NaN, which JSON can't hold.
double share(int part, int whole) {
    return whole == 0 ? 0.0 : static_cast<double>(part) / whole;
}

// A failing step's field as the text report says it: a number's range, a
// text's most common value.
std::string failedFieldText(const FailedField& f) {
    const std::string unit = f.unit.empty() ? "" : " " + printable(f.unit);
    if (f.min)
        return printable(f.name) + " min " + number(*f.min) + ", median " + number(*f.median) +
               ", max " + number(*f.max) + unit;
    return printable(f.name) + " most often " + printable(f.common) + unit;
}

void printFailures(const std::vector<FailingStep>& failures, const std::string& group,
                   const std::string& indent) {
    bool first = true;
    for (const FailingStep& f : failures) {
        if (f.group != group) continue;
        if (first)
            std::cout << indent
                      << "failing steps (failed runs; each failed field: a number's min, median "
                         "and max, a text's most common value):\n";
        first = false;
        std::cout << indent << "  " << f.count << "  " << printable(f.step);
        for (std::size_t i = 0; i < f.fields.size(); ++i)
            std::cout << (i == 0 ? "  " : "; ") << failedFieldText(f.fields[i]);
        std::cout << "\n";
    }
}

int showYield(const Options& o, const YieldReport& y) {
    using nlohmann::json;
    const auto optional = [](const std::optional<double>& v) { return v ? json(*v) : json(); };
    if (o.json) {
        json groups = json::array();
        for (const YieldGroup& g : y.groups) {
            json runs = json::object();
            for (const auto& [outcome, n] : g.runs) runs[toText(outcome)] = n;
            groups.push_back({{"key", cleanText(g.key)},
                              {"units", g.units},
                              {"first_pass", g.firstPass},
                              {"final_pass", g.finalPass},
                              {"first_pass_yield", share(g.firstPass, g.units)},
                              {"final_yield", share(g.finalPass, g.units)},
                              {"runs", runs}});
        }
        json failures = json::array();
        for (const FailingStep& f : y.failures) {
            json fields = json::array();
            for (const FailedField& ff : f.fields) {
                json field = {{"field", cleanText(ff.name)},
                              {"failed", ff.count},
                              {"unit", cleanText(ff.unit)}};
                if (ff.min) {
                    field.update(
                        {{"min", *ff.min}, {"median", optional(ff.median)}, {"max", *ff.max}});
                } else {
                    field["common_value"] = cleanText(ff.common);
                }
                fields.push_back(field);
            }
            failures.push_back({{"group", cleanText(f.group)},
                                {"step", cleanText(f.step)},
                                {"count", f.count},
                                {"fields", fields}});
        }
        json marginal = json::array();
        for (const MarginalField& m : y.marginal) {
            marginal.push_back(
                {{"step", cleanText(m.step)}, {"field", cleanText(m.field)}, {"count", m.count}});
        }
        std::cout << json{{"by", toText(o.by)},
                          {"groups", groups},
                          {"failures", failures},
                          {"marginal_units", y.marginalUnits},
                          {"marginal", marginal}}
                         .dump(2)
                  << "\n";
        return kPassed;
    }
    if (o.csv) {
        const auto cell = [](const std::optional<double>& v) { return v ? number(*v) : ""; };
        std::cout << "group,units,first_pass,final_pass,first_pass_yield,final_yield";
        for (const auto& n : Names<RunOutcome>::table) std::cout << "," << csvCell(n.text);
        std::cout << "\n";
        for (const YieldGroup& g : y.groups) {
            std::cout << csvCell(g.key) << "," << g.units << "," << g.firstPass << ","
                      << g.finalPass << "," << number(share(g.firstPass, g.units)) << ","
                      << number(share(g.finalPass, g.units));
            for (const auto& run : g.runs) std::cout << "," << run.second;
            std::cout << "\n";
        }
        // A row a failing step and failed field; a step no limited field failed, one row.
        std::cout << "\ngroup,step,failed_runs,field,failed,unit,min,median,max,common_value\n";
        for (const FailingStep& f : y.failures) {
            const std::string step =
                csvCell(f.group) + "," + csvCell(f.step) + "," + std::to_string(f.count);
            if (f.fields.empty()) std::cout << step << ",,,,,,,\n";
            for (const FailedField& ff : f.fields)
                std::cout << step << "," << csvCell(ff.name) << "," << ff.count << ","
                          << csvCell(ff.unit) << "," << cell(ff.min) << "," << cell(ff.median)
                          << "," << cell(ff.max) << "," << (ff.min ? "" : csvCell(ff.common))
                          << "\n";
        }
        // The marginal passes, when there are any: a third table after a blank line.
        if (!y.marginal.empty()) {
            std::cout << "\nstep,field,marginal_passes,marginal_units\n";
            for (const MarginalField& m : y.marginal)
                std::cout << csvCell(m.step) << "," << csvCell(m.field) << "," << m.count << ","
                          << y.marginalUnits << "\n";
        }
        return kPassed;
    }
    const bool perGroup = ranksPerGroup(o.by);
    for (const YieldGroup& g : y.groups) {
        if (o.by != YieldBy::All) std::cout << printable(g.key) << "\n  ";
        std::cout << "units " << g.units << "  first pass " << g.firstPass << " ("
                  << percent(g.firstPass, g.units) << ")  final " << g.finalPass << " ("
                  << percent(g.finalPass, g.units) << ")\n  runs:";
        for (const auto& [outcome, n] : g.runs) std::cout << "  " << toText(outcome) << " " << n;
        std::cout << "\n";
        if (perGroup) printFailures(y.failures, g.key, "  ");
    }
    if (y.groups.empty()) std::cout << "no runs\n";
    if (!perGroup) printFailures(y.failures, "", "");
    if (!y.marginal.empty()) {
        std::cout << "marginal: " << y.marginalUnits << (y.marginalUnits == 1 ? " unit" : " units")
                  << " passed within a marginal band; the fields (marginal passes):\n";
    }
    for (const MarginalField& m : y.marginal)
        std::cout << "  " << m.count << "  " << printable(m.step) << "  " << printable(m.field)
                  << "\n";
    return kPassed;
}

// Each row written as it is read: a store's worth is never in memory, and
// a signal ends the export between two rows.
int exportMeasurements(const Options& o, Store& store, const Span& span) {
    using nlohmann::json;
    const auto optional = [](const std::optional<Decimal>& v) { return v ? v->text() : ""; };
    long rows = 0;
    if (!o.json)
        std::cout
            << "run,serial,station,started,step,step_text,field,value,low,high,unit,outcome\n";
    store.stopWhen(&gInterrupted);
    bool whole = false;
    try {
        whole = store.eachMeasurement(span, o.serial, [&](const Measurement& m) {
            if (gInterrupted) return false;
            if (o.json) {
                const json row = {{"run", m.runId},
                                  {"serial", cleanText(m.serial)},
                                  {"station", cleanText(m.station)},
                                  {"started", isoTime(m.startedMs)},
                                  {"step", m.step},
                                  {"step_text", cleanText(m.stepText)},
                                  {"field", cleanText(m.name)},
                                  {"value", m.number ? json(*m.number) : json(cleanText(m.text))},
                                  {"low", m.low ? json(*m.low) : json()},
                                  {"high", m.high ? json(*m.high) : json()},
                                  {"unit", cleanText(m.unit)},
                                  {"outcome", m.outcomeText()}};
                // As one array's dump(2) would write it, a row at a time.
                std::string text = row.dump(2);
                std::string indented = "  ";
                for (char c : text) {
                    indented += c;
                    if (c == '\n') indented += "  ";
                }
                std::cout << (rows == 0 ? "[\n" : ",\n") << indented;
            } else {
                std::cout << m.runId << "," << csvCell(m.serial) << "," << csvCell(m.station) << ","
                          << isoTime(m.startedMs) << "," << m.step << "," << csvCell(m.stepText)
                          << "," << csvCell(m.name) << "," << csvCell(m.text) << ","
                          << optional(m.low) << "," << optional(m.high) << "," << csvCell(m.unit)
                          << "," << m.outcomeText() << "\n";
            }
            ++rows;
            return static_cast<bool>(std::cout);
        });
    } catch (const StoreError& e) {
        if (!gInterrupted) throw;
    }
    store.stopWhen(nullptr);
    // Cut short, a JSON export is left unclosed: no reader takes it for all of it.
    if (o.json && !gInterrupted) std::cout << (rows == 0 ? "[]\n" : "\n]\n");
    std::cout.flush();
    if (gInterrupted) {
        tell("export stopped by a signal after " + std::to_string(rows) +
             " rows: what was written is not all of it");
        return kLinkFailure;
    }
    if (!whole || !std::cout) {
        tell("cannot write the export: " + std::string(std::strerror(errno)));
        return kFailed;
    }
    return kPassed;
}

}  // namespace

int doYield(const Options& o) {
    std::string target;
    const base::Status chosen = chooseStore(o, target);
    if (!chosen) return fail(chosen);
    if (o.csv && o.json) return usageError("--csv and --json: give one");
    Span span;
    for (const auto& [text, into, name] :
         {std::tuple<const std::string&, std::optional<int64_t>&, const char*>{
              o.since, span.sinceMs, "--since"},
          {o.until, span.untilMs, "--until"}}) {
        if (text.empty()) continue;
        int64_t ms = 0;
        if (!parseSince(text, ms))
            return usageError(std::string(name) + " takes YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM]");
        into = ms;
    }
    try {
        std::unique_ptr<Store> store = openStore(target);
        store->migrate();
        if (o.subcommand == Subcommand::Export) return exportMeasurements(o, *store, span);
        store->stopWhen(&gInterrupted);
        return showYield(o, store->yield(span, o.by));
    } catch (const StoreError& e) {
        if (gInterrupted) {
            tell(std::string(o.subcommand == Subcommand::Export ? "export" : "yield") +
                 " stopped by a signal");
            return kLinkFailure;
        }
        return fail({base::ErrorKind::Store, e.what()});
    }
}

int doFlush(const Options& o) {
    std::string target;
    const base::Status chosen = chooseStore(o, target);
    if (!chosen) return fail(chosen);
    Recorder rec(target, journalPathFor(target));
    std::string error;
    // A signal ends it between two batches: what is not stored stays in the journal.
    const long n = rec.flush(error, &gInterrupted);
    if (n < 0) return fail({base::ErrorKind::Store, error});
    std::cout << n << " records written to " << showTarget(target) << "\n";
    if (gInterrupted) {
        tell("flush stopped by a signal; " + std::to_string(rec.waiting()) + " records wait in " +
             rec.journalPath());
        return kLinkFailure;
    }
    if (!error.empty()) tell(error);  // records it kept back, or could not empty
    return kPassed;
}

}  // namespace station::cli

namespace station::cli {

int doCheck(const Options& o) {
    std::string target;
    const base::Status chosen = chooseStore(o, target);
    if (!chosen) return fail(chosen);
    std::error_code ec;
    if (!isPostgres(target) && !std::filesystem::exists(target, ec))
        return usageError("no results store at " + target);
    try {
        std::unique_ptr<Store> store = openStore(target);
        const std::vector<std::string> problems = store->check();
        if (problems.empty()) {
            std::cout << showTarget(target) << ": whole\n";
            return kPassed;
        }
        for (const std::string& p : problems) std::cout << showTarget(target) << ": " << p << "\n";
        return fail({base::ErrorKind::Store, "the results store " + showTarget(target) +
                                                 " is damaged: " + std::to_string(problems.size()) +
                                                 " problem(s)"});
    } catch (const StoreError& e) {
        return fail({base::ErrorKind::Store, e.what()});
    }
}

}  // namespace station::cli
