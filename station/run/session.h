#pragma once
// A unit's whole turn at a station, whoever starts it (the command line or
// the operator panel): admitted once, by every check; its run's folder
// claimed; its run; its report handed to the upload; its records settled in
// the store. The callers choose the phones, pass listeners and show what the
// session says: a refusal, a station fault, or the run's report.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/run/run.h"

namespace station {

// What every unit's session on one station shares: the plan (its sequence,
// its one admission, its uploader), where the records go, and the serials
// under test now, each on one phone at a time.
class Sessions {
  public:
    // plan and recorder outlive this; target is the store recorder writes to.
    Sessions(const RunPlan& plan, Recorder& recorder, std::string target);
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    const RunPlan& plan() const { return mPlan; }
    Recorder& recorder() { return mRecorder; }
    // What the station lacks to keep a run's records, if anything: its journal,
    // and an SQLite store's file and folder, must be writable.
    std::optional<StationFault> storeFault() const;

    // Waits while the store takes every record so far, never on a store that
    // does not: false when they wait in the journal (the recorder's why()).
    bool settle();
    // Waits, at most about atMostMs, while the plan's uploader tries each
    // run's report once: the runs still queued, each with why.
    std::vector<std::pair<std::string, std::string>> settleUploads(int64_t atMostMs);

  private:
    friend class RunSession;
    // Takes serial for holder; false, with who holds it, when another has it.
    bool hold(const std::string& serial, const std::string& holder, std::string& heldBy);
    void release(const std::string& serial);

    const RunPlan& mPlan;
    Recorder& mRecorder;
    const std::string mTarget;
    std::mutex mMutex;
    std::map<std::string, std::string> mHeld;  // serial: who holds it
};

// What a session tells its caller while its unit runs.
struct RunListeners {
    const std::atomic<bool>* stop = nullptr;  // ends the run as an interrupt does
    Operator* oper = nullptr;                 // answers prompts, sees notes
    // The run is recorded and about to send its first step: its identity as stored.
    std::function<void(const RunIdentity&)> started;
    StepListener step;  // each step as it ends, once it is recorded
    Progress progress;  // a push's or pull's bytes (transfer.h)
};

// One unit on one phone: made, admitted, then run once.
class RunSession {
  public:
    enum class State { New, Admitted, Refused, StationFault, Ran };

    // A unit on phone, started by operatorId (empty: the plan's), its folder
    // to be under root. holder names the phone to another session that finds
    // this one holding its serial ("Phone 2", an address).
    // plan, when given, is the one this unit runs (a panel's plan read again
    // for its Start); else the sessions' own.
    RunSession(Sessions& sessions, const Phone& phone, const std::string& operatorId,
               const std::string& root, std::string holder,
               std::shared_ptr<const RunPlan> plan = nullptr);
    ~RunSession();  // lets its serial go
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;

    // Checks the unit once: its serial on no other session's phone (held from
    // here until this session ends), then each of the plan's checks in turn.
    // A refusal is recorded as a run of its own and given to the upload; a
    // station fault (a check that cannot be made, a refusal that cannot be
    // kept) is neither.
    State admit();
    // For an admitted unit: the store checked, its folder claimed, the run
    // (recorded as each step ends), report.txt, the upload, the store
    // settled. A fault before the run ends it with nothing sent or stored;
    // a report runPhone gives with its fault set (its phone another
    // station's, a record the station could not keep) ends it so too.
    State run(const RunListeners& listeners);

    State state() const { return mState; }
    const RunIdentity& identity() const { return mReport; }
    // The refusal's, the fault's or the run's report.
    const PhoneReport& report() const { return mReport; }
    // After run(): whether the store took every record (else they wait in
    // the journal, and why() says why).
    bool stored() const { return mStored; }

  private:
    State fault(std::string need);
    const RunPlan& plan() const { return mPlan ? *mPlan : mSessions.plan(); }

    Sessions& mSessions;
    const std::shared_ptr<const RunPlan> mPlan;
    const Address mAddress;
    const FixturePosition mFixture;  // its place and fixture address, for exec steps
    const std::string mHolder;
    PhoneReport mReport;  // its identity from the start
    State mState = State::New;
    bool mHolds = false;
    bool mStored = false;
};

std::ostream& operator<<(std::ostream& out, RunSession::State state);

}  // namespace station
