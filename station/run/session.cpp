#include "station/run/session.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "station/core/text.h"
#include "station/run/hooks.h"

namespace station {

namespace fs = std::filesystem;

namespace {

// Why the station cannot write path (a file it appends to, or makes), or empty.
std::string unwritable(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) {
        if (fs::is_directory(path, ec)) return std::strerror(EISDIR);
        return access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
    }
    // Made when first written: the nearest folder that is there must take it.
    fs::path folder = path.parent_path();
    while (!folder.empty() && !fs::exists(folder, ec) && folder != folder.parent_path())
        folder = folder.parent_path();
    if (folder.empty()) folder = ".";
    if (!fs::is_directory(folder, ec)) return folder.string() + ": " + std::strerror(ENOTDIR);
    return access(folder.c_str(), W_OK | X_OK) == 0 ? ""
                                                    : folder.string() + ": " + std::strerror(errno);
}

}  // namespace

Sessions::Sessions(const RunPlan& plan, Recorder& recorder, std::string target)
    : mPlan(plan), mRecorder(recorder), mTarget(std::move(target)) {}

std::optional<StationFault> Sessions::storeFault() const {
    const std::string journal = mRecorder.journalPath();
    if (const std::string why = unwritable(journal); !why.empty())
        return StationFault{"the station cannot write its journal " + journal + ": " + why};
    if (!isPostgres(mTarget)) {
        // SQLite writes beside its file too (its rollback journal).
        std::string why = unwritable(mTarget);
        if (why.empty()) why = unwritable(fs::path(mTarget).parent_path() / ".kolvane-probe");
        if (!why.empty())
            return StationFault{"the station cannot write its results store " + mTarget + ": " +
                                why};
    }
    return std::nullopt;
}

bool Sessions::settle() {
    return mRecorder.settle();
}

std::vector<std::pair<std::string, std::string>> Sessions::settleUploads(int64_t atMostMs) {
    if (mPlan.uploader == nullptr) return {};
    return mPlan.uploader->settle(atMostMs);
}

bool Sessions::hold(const std::string& serial, const std::string& holder, std::string& heldBy) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto [at, taken] = mHeld.emplace(serial, holder);
    if (!taken) heldBy = at->second;
    return taken;
}

void Sessions::release(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld.erase(serial);
}

RunSession::RunSession(Sessions& sessions, const Phone& phone, const std::string& operatorId,
                       const std::string& root, std::string holder,
                       std::shared_ptr<const RunPlan> ownPlan)
    : mSessions(sessions),
      mPlan(std::move(ownPlan)),
      mAddress(phone.address),
      mFixture{"", "", phone.position, "", phone.fixture},
      mHolder(std::move(holder)) {
    const RunPlan& plan = this->plan();
    mReport.id = newRunId();
    mReport.station = plan.station;
    mReport.phone = phone.address.text();
    mReport.serial = phone.serial;
    mReport.fixture = phone.fixture;
    mReport.operatorId = operatorId.empty() ? plan.operatorId : operatorId;
    mReport.sequence = plan.sequenceName;
    mReport.planHash = plan.planHash;
    // Its own folder, named after its run: a rerun under the same root keeps the last.
    mReport.folder = runFolder(root, phone, mReport.id);
}

RunSession::~RunSession() {
    if (mHolds) mSessions.release(mReport.serial);
}

RunSession::State RunSession::fault(std::string need) {
    mReport.id.clear();  // nothing is stored under it
    mReport.fault = StationFault{std::move(need)};
    mReport.exit = kStationFault;
    mState = State::StationFault;
    return mState;
}

RunSession::State RunSession::admit() {
    if (mState != State::New) return mState;
    Ruling ruling;
    if (!mReport.serial.empty()) {
        std::string heldBy;
        mHolds = mSessions.hold(mReport.serial, mHolder, heldBy);
        if (!mHolds)
            ruling = Ruling::refuse("the serial " + printable(mReport.serial) + " is running on " +
                                    heldBy);
    }
    // Before anything is sent to the phone: a line system may be slow, and is asked once.
    if (ruling.admitted()) ruling = plan().admission.rule(mReport);
    switch (ruling.kind) {
        case Ruling::Kind::Admitted:
            mState = State::Admitted;
            return mState;
        case Ruling::Kind::StationFault:
            return fault(ruling.why);
        case Ruling::Kind::Refused:
            break;
    }
    // Kept as a run of its own that ended as it started: no folder, no step. A
    // refusal the station cannot keep is its fault: what is shown is stored.
    if (std::optional<StationFault> f = mSessions.storeFault()) return fault(f->need);
    RunRecord record;
    static_cast<RunIdentity&>(record) = mReport;
    record.folder.clear();
    record.refusal = ruling.why;
    record.startedMs = nowMs();
    record.endedMs = record.startedMs;
    record.outcome = RunOutcome::Refused;
    Recorder& recorder = mSessions.recorder();
    if (!recorder.startRun(record) ||
        !recorder.endRun(record.id, record.startedMs, RunOutcome::Refused))
        return fault(recorder.fault().message());
    mReport = reportOf(record, {});
    uploadReport(plan(), mReport);
    mState = State::Refused;
    return mState;
}

RunSession::State RunSession::run(const RunListeners& listeners) {
    if (mState != State::Admitted) return mState;
    if (std::optional<StationFault> f = mSessions.storeFault()) return fault(f->need);
    if (const base::Status claimed = claimFolder(mReport.folder); !claimed)
        return fault("the station " + claimed.message());
    RunPlan plan = this->plan();
    plan.transfers.progress = listeners.progress;
    mReport.startedMs = nowMs();
    const RunIdentity identity = mReport;
    if (listeners.started) listeners.started(identity);
    mReport = runPhone(plan, mAddress, identity, mSessions.recorder(), listeners.stop,
                       listeners.step, listeners.oper, mFixture);
    if (mReport.fault) return fault(mReport.fault->need);  // its phone another station's
    uploadReport(plan, mReport);
    // Stored before it is shown, so whoever sees it end finds it in the store; a
    // store that does not answer keeps it in the journal instead.
    mStored = mSessions.settle();
    mState = State::Ran;
    return mState;
}

std::ostream& operator<<(std::ostream& out, RunSession::State state) {
    static const char* const names[] = {"new", "admitted", "refused", "station fault", "ran"};
    return out << names[static_cast<int>(state)];
}

}  // namespace station
