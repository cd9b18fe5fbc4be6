#pragma once
// The station's operations on one phone: commands, transfers and sequences.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "station/catalog.h"
#include "station/link.h"

namespace station {

enum Exit { kPassed = 0, kFailed = 1, kUsage = 2, kLinkFailure = 3 };

// One command's outcome.
struct Outcome {
    int exit = kPassed;
    std::string message;        // why it failed, for a person
    std::vector<Value> fields;  // the decoded answer
};

// Named and positional arguments of a command as typed: "7" or "--switch 1".
bool collectArgs(const CommandSpec& cmd, const std::vector<std::string>& words,
                 std::map<std::string, std::string>& args, std::string& error);

Outcome runCommand(Link& link, const CommandSpec& cmd,
                   const std::map<std::string, std::string>& args);
Outcome runRaw(Link& link, const Bytes& packet);

using Progress = std::function<void(uint64_t done, uint64_t total)>;
Outcome pull(Link& link, const std::string& remote, const std::string& local,
             const Progress& progress);
Outcome push(Link& link, const std::string& local, const std::string& remote,
             const Progress& progress);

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
    std::string phone;
    std::vector<StepReport> steps;
    int exit = kPassed;
    int passed() const;
    int failed() const;
};

struct Step {
    int line = 0;
    std::string text;
    std::vector<std::string> words;    // the command and its arguments
    std::vector<std::string> expects;  // field OP value
};

// The steps of a sequence file; false with error for a line that cannot be a step.
bool parseSequence(const std::string& path, std::vector<Step>& steps, std::string& error);
PhoneReport runSequence(Link& link, const std::vector<Step>& steps, bool continueOnFail);

std::string textReport(const PhoneReport& r);
std::string jsonReport(const std::vector<PhoneReport>& reports);
bool writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path,
                std::string& error);

}  // namespace station
