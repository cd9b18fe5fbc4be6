#pragma once
// A line's own systems reached through commands the station runs: one asked
// before a unit starts (--check-unit), one given each run's report after it
// (--upload), and the retest limit read from the store (--max-retests).
//
// A hook is `/bin/sh -c CMD` below a keeper process of its own, a child
// subreaper: whatever the hook starts stays in the keeper's tree however it
// forks or whatever session it makes, and the keeper kills that whole tree
// when the shell exits, at the hook's timeout, when the station stops and
// when the station dies. Its input is JSON on stdin; what it prints is kept
// to a bound and the rest read away. Its environment is the station's without
// any KOLVANE_* variable (the panel's token, the store's URI), PG*PASS*
// variable or CREDENTIALS_DIRECTORY, plus:
//   KOLVANE_HOOK        check-unit or upload
//   KOLVANE_RUN_ID      the run (upload)
//   KOLVANE_UPLOAD_TRY  1 on the first try of a run's upload, then 2, ...,
//                       counted across stations (the queue records each try)

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "station/run/admission.h"
#include "station/run/run.h"
#include "station/store/uploads.h"

namespace station {

constexpr int kDefaultHookTimeoutMs = 10000;
// What is kept of each of a hook's stdout and stderr.
constexpr std::size_t kHookOutputBound = 64 * 1024;

struct HookResult {
    bool started = false;   // false: it could not be run at all (error says why)
    bool timedOut = false;  // killed at its timeout
    bool stopped = false;   // killed because the station stops
    int exitCode = -1;      // when it exited
    int signal = 0;         // when a signal ended it
    std::string out, err;   // each up to kHookOutputBound
    bool cut = false;       // more was printed than was kept
    int64_t waitedMs = 0;   // from its start to its end (or its kill)
    std::string error;
    bool ok() const { return started && !timedOut && !stopped && signal == 0 && exitCode == 0; }
    // Its first line of output (stdout's, else stderr's), short, as it was written
    // (escaped where it is shown).
    std::string firstLine() const;
    // How it went, for a person: "exit 3: no such unit", "killed after 10 s", ...
    std::string describe() const;
};

// Runs command with input on its stdin and env added to its environment.
// stop (and an interrupt) kill it as its timeout does.
HookResult runHook(const std::string& command, const std::string& input, int timeoutMs,
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   const std::atomic<bool>* stop = nullptr);

// The environment a hook is given (NAME=VALUE), from the station's own.
std::vector<std::string> hookEnvironment(
    const std::vector<std::pair<std::string, std::string>>& added);

// {"serial", "station", "operator", "sequence", "plan_hash", "phone"}, and
// the hash again as "sequence_hash", its older name.
std::string unitJson(const RunIdentity& unit);

// Lets a unit start when command exits 0 with the unit's JSON on its stdin;
// another exit refuses it, naming the command's first line of output. A
// command that cannot be run (no shell, not found, not executable), gives no
// answer in time or dies by a signal is a station fault: the line system
// said nothing of the unit.
Check checkUnitHook(std::string command, int timeoutMs);
// Refuses a serial whose runs in the store include maxFailed failed ones
// (outcome failed; refused, stopped and link failures do not count). A store
// that cannot be read is a station fault: a limit that cannot be checked is none.
Check retestLimit(std::string target, int maxFailed);

// The hooks a station is given (run and serve alike).
struct HookOptions {
    std::string checkUnit;                  // --check-unit CMD
    std::string upload;                     // --upload CMD
    int maxRetests = 0;                     // --max-retests N; 0: no limit
    int timeoutMs = kDefaultHookTimeoutMs;  // --hook-timeout
};

// Each hook's program placed where only root or the station's user can
// change it (checkPlacement), else Usage naming it.
base::Status checkHooks(const HookOptions& hooks);

struct UploadTiming {
    int firstRetryMs = 1000;
    int lastRetryMs = 5 * 60 * 1000;
    int rescanMs = 5000;  // how often the queue is read again for another station's uploads
};

// Delivers each run's report to --upload CMD in the background: queued in
// the file beside the journal first, tried at once and, while the command
// fails, again with back-off; what a station started earlier left queued is
// tried as soon as one starts. One delivery at a time across every process
// on the queue (a lock file). Each try is recorded before its command starts
// and a receipt written once it exits 0: a receipted run is never sent again,
// and one whose station died mid-try is sent again under its run id with the
// next try's number, its receiver told it may have it already.
class Uploader {
  public:
    Uploader(std::string command, std::string queuePath, int timeoutMs, UploadTiming timing = {});
    // Kills a delivery under way (it stays queued) and returns.
    ~Uploader();
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    // Queues the run's report (the JSON object of jsonReport's array).
    void submit(const std::string& runId, const std::string& reportJson);
    // Waits, as long as no interrupt comes and at most about atMostMs, until each
    // run submitted here was delivered or tried once; the runs still queued,
    // each with why.
    std::vector<std::pair<std::string, std::string>> settle(int64_t atMostMs);
    const std::string& queuePath() const { return mQueue.path(); }

  private:
    void loop();
    // One pass over the queue, under the delivery lock (false when another
    // station holds it, or the queue cannot be read). Under no lock of ours.
    bool pass();

    const std::string mCommand;
    const UploadQueue mQueue;
    const int mTimeoutMs;
    const UploadTiming mTiming;
    std::atomic<bool> mStop{false};

    std::mutex mMutex;  // all below
    std::condition_variable mChanged;
    bool mWoken = true;  // a pass is due now: the queue may hold what an earlier station left
    struct Attempts {
        int tries = 0;
        int64_t retryAtMs = 0;
        std::string why;
    };
    std::map<std::string, Attempts> mAttempts;  // by run, while queued
    std::set<std::string> mMine;                // submitted here, not yet delivered or tried
    std::map<std::string, std::string> mHeld;   // runs the queue file could not take: report
    std::set<std::string> mSent;                // delivered by this station, marked or not
    std::thread mThread;                        // last: it reads the rest
};

// The checks the options ask for, added to the plan's admission, and the
// uploader (null without --upload), set as the plan's: queued beside
// target's journal. It must outlive every run of the plan.
std::unique_ptr<Uploader> applyHooks(const HookOptions& hooks, const std::string& target,
                                     RunPlan& plan);
// Gives a recorded run's report to the plan's uploader, if it has one.
void uploadReport(const RunPlan& plan, const PhoneReport& report);

}  // namespace station
