#include "station/run/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "station/core/files.h"
#include "station/plan/words.h"
#include "station/report/report.h"

namespace station {

namespace fs = std::filesystem;

base::Status readAddressFile(const std::string& path, std::vector<Phone>& out) {
    using base::ErrorKind;
    using base::Status;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Status::lastErrno(ErrorKind::Io, "cannot read the address file " + path);
    if (!S_ISREG(st.st_mode)) return {ErrorKind::Io, "the address file " + path + " is not a file"};
    errno = 0;
    std::ifstream in(path);
    if (!in) return Status::lastErrno(ErrorKind::Io, "cannot read the address file " + path);
    std::string line;
    std::string error;
    const std::size_t before = out.size();
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        std::vector<Word> words;
        if (!splitLine(line, words, error)) return {ErrorKind::Usage, where + error};
        if (words.empty()) continue;
        Phone p;
        if (words.size() > 2 || !parseAddress(words[0].text, p.address)) {
            return {ErrorKind::Usage, where + "not HOST:PORT [SERIAL]: " + printable(line)};
        }
        if (words.size() == 2) p.serial = words[1].text;
        out.push_back(p);
    }
    if (in.bad()) return Status::lastErrno(ErrorKind::Io, "cannot read the address file " + path);
    if (out.size() == before) return {ErrorKind::Usage, path + ": no phones"};
    return Status::ok();
}

std::string folderName(const Phone& p) {
    std::string name = !p.serial.empty() ? p.serial
                       : p.address.isSerial()
                           ? p.address.serial.substr(1)
                           : p.address.host + "_" + std::to_string(p.address.port);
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
    std::error_code ec;
    fs::create_directories(fs::path(folder).parent_path(), ec);
    if (ec) return {base::ErrorKind::Io, "cannot make " + folder + ": " + ec.message()};
    if (mkdir(folder.c_str(), 0755) != 0) {
        if (errno == EEXIST)
            return {base::ErrorKind::Io, "the run folder " + folder + " exists already"};
        return base::Status::lastErrno(base::ErrorKind::Io, "cannot make " + folder);
    }
    return base::Status::ok();
}

PhoneReport folderRefused(const Phone& p, const std::string& folder, const base::Status& why) {
    PhoneReport report;
    report.phone = p.address.text();
    report.serial = p.serial;
    report.folder = folder;
    report.kept = why;
    StepReport step;
    step.text = "(the phone's folder)";
    step.status = StepStatus::Fail;
    step.message = why.message();
    report.steps.push_back(step);
    report.exit = kFailed;
    return report;
}

std::string timeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return stamp;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

PhoneReport runPhone(const RunPlan& plan, const Phone& phone, const std::string& folder,
                     const std::string& runId, Recorder& recorder, const std::atomic<bool>* stop,
                     const StepListener& onStep, Operator* oper) {
    Link link(phone.address, plan.timeoutMs, plan.retries);
    link.stopWhen(stop);
    RunRecord record;
    record.id = runId;
    record.station = plan.station;
    record.phone = phone.address.text();
    record.serial = phone.serial;
    record.folder = folder;
    record.sequence = plan.sequenceName;
    record.sequenceHash = plan.sequenceHash;
    record.operatorId = plan.operatorId;
    record.startedMs = nowMs();
    // A record neither the journal nor the store took stops the run at once:
    // nothing more is shown as done, and the phone is asked nothing more.
    static const std::atomic<bool> kHalt{true};
    bool durable = recorder.startRun(record);
    if (!durable) link.stopWhen(&kHalt);
    int seqNo = 0;
    auto recorded = [&](const StepReport& s) {
        // Recorded as each step ends, and shown once it is on the disk: a
        // station killed, or a power cut, keeps every step it showed. Shown
        // before the next step starts, so a Stop or a prompt comes after it.
        if (!durable) return;
        durable = recorder.addStep(runId, StepRecord{seqNo++, s});
        if (!durable) {
            link.stopWhen(&kHalt);
            return;
        }
        if (onStep) onStep(s);
    };
    PhoneReport report = runSequence(
        link, *plan.sequence, folder,
        SequenceOptions{plan.continueOnFail, plan.transfers, oper, plan.promptTimeoutMs}, recorded);
    report.serial = phone.serial;
    report.runId = runId;
    report.station = record.station;
    report.operatorId = record.operatorId;
    report.sequence = record.sequence;
    report.sequenceHash = record.sequenceHash;
    report.startedMs = record.startedMs;
    report.endedMs = nowMs();
    const bool stopped = link.stopped() && report.exit == kLinkFailure;
    report.outcome = stopped ? RunOutcome::Stopped : outcomeOf(report.exit);
    if (durable) durable = recorder.endRun(runId, report.endedMs, report.outcome);
    report.recorded = recorder.fault();
    if (!durable || !report.recorded) {
        // The station's fault, not the unit's: its steps as far as they were kept.
        if (report.recorded) report.recorded = {base::ErrorKind::Store, "a record was not kept"};
        report.exit = kLinkFailure;
        report.outcome = RunOutcome::Incomplete;
    }
    // The store has the run whatever happens here; the folder may not.
    const base::Status written =
        writeFile((fs::path(folder) / "report.txt").string(), textReport(report));
    if (!written) {
        report.kept = report.kept ? written
                                  : base::Status(base::ErrorKind::Io,
                                                 report.kept.message() + "; " + written.message());
    }
    return report;
}

}  // namespace station
