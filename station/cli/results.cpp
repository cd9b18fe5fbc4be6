// history, report and flush: the results store read back, and its journal written.
#include <ctime>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "station/cli/cli.h"
#include "station/report/report.h"
#include "station/store/run_json.h"

namespace station::cli {

namespace {

std::string showTime(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return buf;
}

// --since: YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] in local time.
bool parseSince(const std::string& text, int64_t& ms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr || *end != '\0') {
        tm = std::tm{};
        end = strptime(text.c_str(), "%Y-%m-%dT%H:%M", &tm);
    }
    if (end == nullptr || *end != '\0') {
        tm = std::tm{};
        end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    }
    if (end == nullptr || *end != '\0') return false;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return false;
    ms = static_cast<int64_t>(t) * 1000;
    return true;
}

int showReport(const Options& o, Store& store, const std::string& target) {
    const std::optional<RunRecord> stored = store.run(o.runId);
    if (!stored) return usageError("no run " + printable(o.runId) + " in " + showTarget(target));
    const RunRecord& found = *stored;
    const PhoneReport r = reportOf(found, store.steps(o.runId));
    if (o.json) {
        std::cout << jsonReport({r});
    } else {
        std::cout << "run " << found.id << "  " << toText(found.outcome) << "  started "
                  << showTime(found.startedMs) << "  sequence " << printable(found.sequence)
                  << "  station " << printable(found.station) << "\n"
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

int showHistory(const Options& o, Store& store, const RunFilter& filter) {
    const std::vector<RunRecord> runs = store.runs(filter);
    if (o.json) {
        nlohmann::json all = nlohmann::json::array();
        for (const RunRecord& r : runs) all.push_back(runJson(r));
        std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        for (const RunRecord& r : runs) {
            std::cout << r.id << "  " << showTime(r.startedMs) << "  " << toText(r.outcome) << "  "
                      << printable(r.phone)
                      << (r.serial.empty() ? "" : "  serial " + printable(r.serial)) << "  "
                      << printable(r.sequence) << "\n";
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
        if (!parseSince(o.since, ms)) return usageError("--since takes YYYY-MM-DD[THH:MM[:SS]]");
        filter.sinceMs = ms;
    }
    try {
        std::unique_ptr<Store> store = openStore(target);
        store->migrate();
        return o.subcommand == Subcommand::Report ? showReport(o, *store, target)
                                                  : showHistory(o, *store, filter);
    } catch (const StoreError& e) {
        return fail({base::ErrorKind::Store, e.what()});
    }
}

int doFlush(const Options& o) {
    std::string target;
    const base::Status chosen = chooseStore(o, target);
    if (!chosen) return fail(chosen);
    Recorder rec(target, journalPathFor(target));
    std::string error;
    const long n = rec.flush(error);
    if (n < 0) return fail({base::ErrorKind::Store, error});
    std::cout << n << " records written to " << showTarget(target) << "\n";
    if (!error.empty()) tell(error);  // records it kept back, or could not empty
    return kPassed;
}

}  // namespace station::cli
