#pragma once
// A sequence's run on one phone as the station keeps it, whoever starts it
// (the command line or the operator panel): its own folder with log and
// report, every step recorded in the results store as it ends.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/plan/sequence.h"
#include "station/run/admission.h"
#include "station/run/sequence_run.h"
#include "station/run/transfer.h"
#include "station/store/store.h"

namespace station {

struct Phone {
    Address address;
    std::string serial;
    std::string fixture;  // the position's fixture address (fixture=ADDRESS), or empty
    int position = 0;     // its place among the station's phones, from 1 (0: not placed)
};

// Why a fixture address cannot be one (empty when it can): what a fixture
// program is given as KOLVANE_FIXTURE, so printable, no spaces or control
// bytes, at most kMaxFixtureAddress bytes.
constexpr std::size_t kMaxFixtureAddress = 128;
std::string checkFixtureAddress(const std::string& address);

// ADDR [SERIAL] [fixture=ADDRESS] a line; # starts a comment. Appends to out; Io with the path
// and errno when it cannot be read, Usage with FILE:LINE for a bad line.
// An address file is read to this bound; a larger one is a usage error.
constexpr std::size_t kAddressFileBound = 1024 * 1024;
base::Status readAddressFile(const std::string& path, std::vector<Phone>& out);
// A folder name from a phone's serial or address, safe as one path component.
std::string folderName(const Phone& p);
// One run's own folder under root, NAME-RUNID: runs never share one, whatever
// their phones' serials.
std::string runFolder(const std::string& root, const Phone& p, const std::string& runId);
// Makes folder, and its parents as needed; Io naming it when it exists already
// (another run's) or cannot be made.
base::Status claimFolder(const std::string& folder);
// DATE-TIME in local time, for the folders of runs.
std::string timeStamp();
int64_t nowMs();
std::string hostName();

class Uploader;

// What every phone's run of one sequence shares.
struct RunPlan {
    const Sequence* sequence = nullptr;
    std::string sequenceName;
    std::string planHash;
    std::string station;
    std::string operatorId;
    int timeoutMs = kDefaultTimeoutMs;
    int retries = kDefaultRetries;
    bool continueOnFail = false;
    TransferOptions transfers;
    int promptTimeoutMs = kDefaultPromptTimeoutMs;
    // Asked once before each unit starts: by default, a serial given must be an id.
    Admission admission{{serialCheck({}, false)}};
    Uploader* uploader = nullptr;  // given each run's report when set (station/run/hooks.h)
};

// Runs the sequence on the run's phone (address), in its folder (claimed
// already): recorded under run.id as it goes, report.txt written in the folder
// at the end (the report's kept says whether log.txt and report.txt were).
// stop, when given, ends it as an interrupt does; a run so ended is stored as
// stopped. RunSession (session.h) is what calls it.
// fixture: the position's place and fixture address (its serial, phone and
// run are the run's own) for the sequence's exec steps.
PhoneReport runPhone(const RunPlan& plan, const Address& address, const RunIdentity& run,
                     Recorder& recorder, const std::atomic<bool>* stop, const StepListener& onStep,
                     Operator* oper = nullptr, FixturePosition fixture = {});

}  // namespace station
