// What the subcommands share.
#include "station/cli/cli.h"

#include <filesystem>
#include <iostream>
#include <set>

#include "station/cli/config.h"
#include "station/plan/sequence.h"

namespace station::cli {

namespace fs = std::filesystem;

// Hands back the exit code, so a caller can return this call directly.
int usageError(const std::string& why) {
    std::cerr << "kolvane-station: " << why << "\n(see kolvane-station --help)\n";
    return kUsage;
}

// Prints each line of the message with the program's name in front. Blank lines are left out, but
// an entirely empty message still prints one line with the name alone.
void tell(const std::string& message) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t end = message.find('\n', from);
        std::string line = message.substr(from, end == std::string::npos ? end : end - from);
        // Lines that end in CR LF would otherwise keep the CR, and an empty one would not count as
        // blank.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A store's continuation lines start with a tab; it reads as an indent.
        std::size_t tabs = 0;
        while (tabs < line.size() && line[tabs] == '\t') ++tabs;
        if (!line.empty() || end == std::string::npos) {
            std::cerr << "kolvane-station: " << std::string(tabs * 4, ' ')
                      << printable(line.substr(tabs)) << "\n";
        }
        if (end == std::string::npos) return;
        from = end + 1;
        // A final newline ends the message. Going round again would find an empty last line and
        // print it.
        if (from == message.size()) return;
    }
}

// Prints the status and gives the exit code for it. Io and Refused count as a failure, while Link,
// Protocol and Store give kLinkFailure, so scripts can tell the two apart.
int fail(const base::Status& status) {
    switch (status.kind()) {
        case base::ErrorKind::None:
            return kPassed;
        case base::ErrorKind::Usage:
            return usageError(status.message());
        case base::ErrorKind::Io:
        case base::ErrorKind::Refused:
            tell(status.message());
            return kFailed;
        case base::ErrorKind::Link:
        case base::ErrorKind::Protocol:
        case base::ErrorKind::Store:
            break;
    }
    tell(status.message());
    return kLinkFailure;
}

base::Status choosePhones(const Options& o, std::vector<Phone>& phones) {
    using base::ErrorKind;
    for (const std::string& a : o.addrs) {
        Phone p;
        if (!parseAddress(a, p.address)) {
            return {ErrorKind::Usage,
                    "--addr takes HOST:PORT or serial:PATH[@BAUD], got " + printable(a)};
        }
        phones.push_back(p);
    }
    if (!o.addrFile.empty()) {
        if (base::Status read = readAddressFile(o.addrFile, phones); !read) {
            const bool configured = o.configured.count("addr-file") > 0;
            return {ErrorKind::Usage,
                    (configured ? optionName(o, "addr-file") + ": " : "") + read.message()};
        }
    }
    if (phones.empty()) {
        Phone p;
        const char* env = std::getenv("KOLVANE_STATION_ADDR");
        if (env != nullptr && *env != '\0' && !parseAddress(env, p.address))
            return {ErrorKind::Usage, "KOLVANE_STATION_ADDR is not HOST:PORT"};
        phones.push_back(p);
    }
    if (!o.serial.empty()) {
        if (phones.size() != 1)
            return {ErrorKind::Usage, "--serial names one phone; give serials in the address file"};
        phones[0].serial = o.serial;
    }
    for (std::size_t i = 0; i < phones.size(); ++i) phones[i].position = static_cast<int>(i) + 1;
    std::set<std::string> seen;
    for (const Phone& p : phones) {
        if (!seen.insert(p.address.text()).second)
            return {ErrorKind::Usage, "the phone " + p.address.text() + " is given twice"};
    }
    return base::Status::ok();
}

// target is set even when the folder is refused; the caller must go by the status.
base::Status chooseStore(const Options& o, std::string& target) {
    target = o.db.empty() ? defaultTarget() : o.db;
    if (target.empty() || isPostgres(target)) return base::Status::ok();
    // Named by the user (--db or KOLVANE_STATION_DB): a folder that is not there is a typing
    // mistake, not one to make, or the runs would go to a store nobody looks at.
    const fs::path folder = fs::path(target).parent_path();
    // A bare file name has no folder to check. The default store passes even while its folder does
    // not exist yet.
    if (folder.empty() || target == dataFolder() + "/results.db") return base::Status::ok();
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return base::Status::ok();
    const std::string what = o.db.empty() ? "KOLVANE_STATION_DB" : optionName(o, "db");
    // A folder that cannot be examined, for example for lack of permission, is reported with the
    // system's reason rather than as missing.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return {base::ErrorKind::Usage, what + " " + printable(target) + ": " +
                                            printable(folder.string()) + ": " + ec.message()};
    }
    return {base::ErrorKind::Usage,
            what + " " + printable(target) + ": the folder " + printable(folder.string()) +
                (fs::exists(folder, ec) ? " is not a folder" : " does not exist")};
}

base::Status makePlan(const Options& o, const std::string& path, std::size_t phones,
                      Sequence& sequence, RunPlan& plan) {
    if (base::Status loaded = loadSequence(path, sequence, o.defines, o.fixtures); !loaded) {
        // A path from the config file: which line named it.
        const bool configured = o.configured.count("sequence") > 0 && path == o.sequence;
        return {base::ErrorKind::Usage,
                (configured ? optionName(o, "sequence") + ": " : "") + loaded.message()};
    }
    std::string error;
    if (!checkForPhones(sequence, phones, error)) return {base::ErrorKind::Usage, error};
    plan = RunPlan{};
    plan.sequence = &sequence;
    plan.sequenceName = fs::path(path).filename().string();
    plan.planHash = sequence.planHash;
    plan.station = o.station.empty() ? hostName() : o.station;
    plan.operatorId = o.operatorId;
    plan.timeoutMs = o.timeoutMs;
    plan.retries = o.retries;
    plan.continueOnFail = o.continueOnFail;
    plan.transfers.maxBytes = o.maxBytes;
    plan.transfers.window = o.window;
    plan.promptTimeoutMs = o.promptTimeoutMs;
    return base::Status::ok();
}

base::Status makeAdmission(const Options& o, bool serialRequired, const std::string& target,
                           RunPlan& plan, std::unique_ptr<Uploader>& uploader) {
    SerialPattern pattern;
    if (base::Status parsed = parseSerialPattern(o.serialPattern, pattern); !parsed) return parsed;
    const bool required = serialRequired || !pattern.text.empty();
    // Each check a line: the first that refuses a unit names why.
    plan.admission.checks = {serialCheck(std::move(pattern), required)};
    uploader = applyHooks(o.hooks, target, plan);
    return base::Status::ok();
}

// An unreachable store is no error here: the user is told why, where the results wait and which
// subcommand sends them on.
void announceStore(Recorder& recorder, const std::string& target) {
    // What an earlier run left in the journal is written in the background, with
    // this run's records: a store that is slow to take it holds nothing up.
    const std::size_t waiting = recorder.waiting();
    if (recorder.reachable()) {
        if (waiting > 0) {
            std::cerr << "kolvane-station: " << waiting << " records an earlier run kept in "
                      << recorder.journalPath() << " go to the store too\n";
            recorder.wake();
        }
        std::cerr << "kolvane-station: results go to " << showTarget(target) << "\n";
    } else {
        tell(recorder.why() + "; the results wait in " + recorder.journalPath() +
             " (kolvane-station flush)");
    }
}

}  // namespace station::cli
