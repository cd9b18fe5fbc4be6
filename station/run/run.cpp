#include "station/run/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/bounded_read.h"
#include "station/core/files.h"
#include "station/plan/words.h"
#include "station/report/report.h"
#include "station/run/durable_steps.h"
#include "station/run/phone_lock.h"

namespace station {

namespace fs = std::filesystem;

std::string checkFixtureAddress(const std::string& address) {
    if (address.size() > kMaxFixtureAddress)
        return "a fixture address holds at most " + std::to_string(kMaxFixtureAddress) + " bytes";
    for (unsigned char c : address) {
        if (c <= 0x20 || c >= 0x7f)
            return "the fixture address '" + printable(address) +
                   "' is not printable text without spaces";
    }
    return "";
}

base::Status readAddressFile(const std::string& path, std::vector<Phone>& out) {
    using base::ErrorKind;
    using base::Status;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Status::lastErrno(ErrorKind::Io, "cannot read the address file " + path);
    if (!S_ISREG(st.st_mode)) return {ErrorKind::Io, "the address file " + path + " is not a file"};
    std::string text;
    if (Status read = base::readBounded(path, kAddressFileBound, text, "the address file " + path);
        !read)
        return read;
    std::istringstream in(text);
    std::string line;
    std::string error;
    const std::size_t before = out.size();
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        std::vector<Word> words;
        if (!splitLine(line, words, error)) return {ErrorKind::Usage, where + error};
        if (words.empty()) continue;
        Phone p;
        // The fixture's address is named, so a line without a serial can have one.
        if (words.size() > 1 && !words.back().quoted &&
            words.back().text.rfind("fixture=", 0) == 0) {
            p.fixture = words.back().text.substr(8);
            words.pop_back();
            if (p.fixture.empty()) return {ErrorKind::Usage, where + "fixture= needs an address"};
            if (const std::string bad = checkFixtureAddress(p.fixture); !bad.empty())
                return {ErrorKind::Usage, where + bad};
        }
        if (words.size() > 2 || !parseAddress(words[0].text, p.address)) {
            return {ErrorKind::Usage,
                    where + "not HOST:PORT [SERIAL] [fixture=ADDRESS]: " + printable(line)};
        }
        if (words.size() == 2) p.serial = words[1].text;
        out.push_back(p);
    }
    if (out.size() == before) return {ErrorKind::Usage, path + ": no phones"};
    return Status::ok();
}

std::string folderName(const Phone& p) {
    std::string name = !p.serial.empty() ? p.serial
                       : p.address.isSerial()
                           ? p.address.serial.substr(1)
                           : p.address.host + "_" + std::to_string(p.address.port);
    // Different serials can end up alike here: A/1 and A:1 both become A_1. The run ID that
    // runFolder appends keeps their folders apart.
    for (char& c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "phone";
    return name;
}

std::string runFolder(const std::string& root, const Phone& p, const std::string& runId) {
    return (fs::path(root) / (folderName(p) + "-" + runId)).string();
}

base::Status claimFolder(const std::string& folder) {
    // A run's folders are the station user's and its group's (0750 under any umask).
    const fs::path parent = fs::path(folder).parent_path();
    fs::path made;
    for (const fs::path& part : parent) {
        made /= part;
        // Named by the folder that refused it, as whoever mends it looks for it.
        if (mkdir(made.c_str(), 0750) != 0 && errno != EEXIST)
            return base::Status::lastErrno(base::ErrorKind::Io,
                                           "cannot write " + made.parent_path().string());
    }
    if (mkdir(folder.c_str(), 0750) != 0) {
        if (errno == EEXIST)
            return {base::ErrorKind::Io, "the run folder " + folder + " exists already"};
        return base::Status::lastErrno(base::ErrorKind::Io, "cannot write " + parent.string());
    }
    return base::Status::ok();
}

std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

// Wall-clock time, which can jump when the clock is set; fit for timestamps, not for measuring
// timeouts.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string hostName() {
    char name[256] = {};
    // The last byte stays zero, so a name cut to fit is still terminated.
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

PhoneReport runPhone(const RunPlan& plan, const Address& address, const RunIdentity& run,
                     Recorder& recorder, const std::atomic<bool>* stop, const StepListener& onStep,
                     Operator* oper, FixturePosition fixture) {
    // Held for the run (shared with this process's own claim, if it has one).
    std::shared_ptr<PhoneClaim> claim;
    if (const base::Status claimed = claimPhone(address, "run", claim); !claimed) {
        // Another station has the phone: nothing sent, nothing recorded.
        PhoneReport report;
        static_cast<RunIdentity&>(report) = run;
        report.fault = StationFault{"the station cannot use its phone: " + claimed.message()};
        report.exit = kStationFault;
        return report;
    }
    Link link(address, plan.timeoutMs, plan.retries);
    link.stopWhen(stop);
    RunRecord record;
    static_cast<RunIdentity&>(record) = run;
    const std::string& runId = run.id;
    // A record neither the journal nor the store took stops the run at once:
    // nothing more is shown as done, and the phone is asked nothing more.
    static const std::atomic<bool> kHalt{true};
    bool durable = recorder.startRun(record);
    if (!durable) link.stopWhen(&kHalt);
    // Each step is recorded as it ends and shown once it is on the disk (a
    // station killed, or a power cut, keeps every step it showed), while the
    // phone goes on to the next; a prompt, a note and the run's end wait for
    // the steps before them.
    DurableSteps steps(recorder, runId, onStep);
    auto recorded = [&](const StepReport& s) {
        if (!durable) return;
        durable = steps.add(s);
        if (!durable) link.stopWhen(&kHalt);
    };
    std::optional<SettlingOperator> settling;
    if (oper != nullptr) settling.emplace(*oper, steps);
    SequenceOptions options{plan.continueOnFail, plan.transfers, settling ? &*settling : nullptr,
                            plan.promptTimeoutMs};
    fixture.serial = run.serial;
    fixture.phone = address.text();
    fixture.runId = run.id;
    options.fixture = fixture;
    PhoneReport report = runSequence(link, *plan.sequence, run.folder, options, recorded);
    static_cast<RunIdentity&>(report) = run;
    report.endedMs = nowMs();
    const bool stopped = link.stopped() && report.exit == kLinkFailure;
    report.outcome = stopped ? RunOutcome::Stopped : outcomeOf(report.exit);
    // The end syncs with the last steps: after them in the journal, and never
    // kept after a step that was not.
    Recorder::Pending end;
    if (durable) end = recorder.endRunLater(runId, report.endedMs, report.outcome);
    if (!steps.settle()) durable = false;
    if (!end.wait()) durable = false;
    if (const base::Status fault = recorder.fault(); !durable || !fault) {
        // The station's fault, never the unit's: what it showed is in the journal.
        report.fault = StationFault{fault ? "a record of the run was not kept" : fault.message()};
        report.exit = kStationFault;
    }
    // The store has the run whatever happens here; the folder may not.
    const base::Status written =
        writeFile((fs::path(run.folder) / "report.txt").string(), textReport(report));
    if (!written) {
        report.kept = report.kept ? written
                                  : base::Status(base::ErrorKind::Io,
                                                 report.kept.message() + "; " + written.message());
    }
    return report;
}

}  // namespace station
