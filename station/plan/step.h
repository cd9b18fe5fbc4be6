#pragma once
// One step of a sequence: a command with its request built, or a transfer or
// comparison of files, with its expectations.

#include <map>
#include <string>
#include <vector>

#include "station/core/catalog.h"
#include "station/plan/expectation.h"
#include "station/plan/words.h"

namespace station {

struct Sequence;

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

// Named and positional arguments of a command as typed: "7" or "--switch 1".
bool collectArgs(const Command& cmd, const std::vector<std::string>& words,
                 std::map<std::string, std::string>& args, std::string& error);

// The fields a step's answer has, for its expectations.
std::vector<FieldInfo> fieldsOf(const Step& step);

// A line's words into a step of seq (the steps before it already read): false
// with error when it cannot run.
bool parseStep(const std::vector<Word>& words, const Sequence& seq, Step& step, std::string& error);

}  // namespace station
