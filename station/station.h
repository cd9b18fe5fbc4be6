#pragma once
// The station's operations on one phone: commands, transfers and sequences.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "link/client.h"
#include "station/catalog.h"

namespace station {

using diaglink::Address;
using diaglink::belongs;
using diaglink::Expected;
using diaglink::gInterrupted;
using diaglink::Link;
using diaglink::parseAddress;

// What a command's answer must be: its code and size, and whether it may be sent twice.
inline Expected expectedOf(const Command& cmd) {
    return Expected{cmd.code, cmd.size, cmd.retry};
}

enum Exit { kPassed = 0, kFailed = 1, kUsage = 2, kLinkFailure = 3 };

// One command's outcome.
struct Outcome {
    int exit = kPassed;
    std::string message;        // why it failed, for a person
    std::vector<Value> fields;  // the decoded answer
};

// Named and positional arguments of a command as typed: "7" or "--switch 1".
bool collectArgs(const Command& cmd, const std::vector<std::string>& words,
                 std::map<std::string, std::string>& args, std::string& error);

Outcome runCommand(Link& link, const Command& cmd, const std::map<std::string, std::string>& args);
// A request already built for cmd.
Outcome runRequest(Link& link, const Command& cmd, const Bytes& request);
Outcome runRaw(Link& link, const Bytes& packet);

using Progress = std::function<void(uint64_t done, uint64_t total)>;

// The most a pull takes from a phone unless told otherwise.
constexpr uint64_t kDefaultMaxBytes = uint64_t{1} << 30;

struct TransferOptions {
    uint64_t maxBytes = kDefaultMaxBytes;
    bool verify = false;  // push: pull the file back and compare it byte for byte
    Progress progress;
};

// A transfer that meets a link failure starts again from its open, up to the
// link's retries; the phone's file is closed on every way out. A pull writes
// LOCAL only when every byte arrived and the phone closed the file.
Outcome pull(Link& link, const std::string& remote, const std::string& local,
             const TransferOptions& options);
Outcome push(Link& link, const std::string& local, const std::string& remote,
             const TransferOptions& options);
// Why a local path cannot be pushed (not a regular file, unreadable), or empty.
std::string checkPushSource(const std::string& path);

// One word of a step as written: quoted words are never split, never a
// comment, never the expect keyword.
struct Word {
    std::string text;
    bool quoted = false;
    std::size_t plain = 0;  // how many leading characters came from outside quotes
};

// A sequence line into words: spaces separate, "..." and '...' quote, a #
// at the start of a word starts a comment. False with error for an open quote.
bool splitLine(const std::string& line, std::vector<Word>& words, std::string& error);

struct Expectation {
    std::string field;
    std::string op;  // == != >= <= > <
    std::string value;
    bool text = false;
    int64_t number = 0;
    std::string show() const { return field + op + printable(value); }
};

enum class StepKind { Command, Pull, Push, Compare };

struct Step {
    int line = 0;
    std::string text;
    StepKind kind = StepKind::Command;
    const Command* command = nullptr;
    Bytes request;                   // a command's request, built and checked on reading
    std::vector<std::string> paths;  // pull REMOTE LOCAL, push LOCAL REMOTE, compare A B
    bool verify = false;
    std::vector<Expectation> expects;
};

struct Sequence {
    std::string path;
    std::string folder;  // where its own input files are
    std::vector<Step> steps;
    std::set<std::string> outputs;  // local files its pulls write, relative to a phone's folder
};

// The whole sequence, read and checked before anything is sent: false with
// "FILE:LINE: why" for the first line that cannot run.
bool loadSequence(const std::string& path, Sequence& sequence, std::string& error);
// What a sequence cannot do on several phones at once (a pull to one absolute path).
bool checkForPhones(const Sequence& sequence, std::size_t phones, std::string& error);

// One step of a sequence and how it went.
struct StepReport {
    int line = 0;
    std::string text;
    std::string status;  // "pass", "fail" or "error" (the link)
    std::string message;
    double seconds = 0;
    std::vector<Value> fields;
};

struct PhoneReport {
    std::string phone;   // its address
    std::string serial;  // when known
    std::string folder;  // where its local files went
    std::vector<StepReport> steps;
    int exit = kPassed;
    int passed() const;
    int failed() const;
};

using StepListener = std::function<void(const StepReport&)>;

// Runs every step on one phone; local files go to folder (made if missing).
PhoneReport runSequence(Link& link, const Sequence& sequence, const std::string& folder,
                        bool continueOnFail, const TransferOptions& transfers,
                        const StepListener& onStep);

// "PASS GetMaxVolume  value=15" and the like.
std::string stepLine(const StepReport& s);
std::string textReport(const PhoneReport& r);
std::string jsonReport(const std::vector<PhoneReport>& reports);
std::string junitReport(const std::vector<PhoneReport>& reports);
bool writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path,
                std::string& error);

}  // namespace station
