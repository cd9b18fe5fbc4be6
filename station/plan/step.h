#pragma once
// One step of a sequence: a command with its request built, or a transfer or
// comparison of files, with its expectations.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "station/core/catalog.h"
#include "station/plan/expectation.h"
#include "station/plan/words.h"

namespace station {

struct Sequence;

// Wait: `wait DURATION`. Prompt: `prompt "TEXT"`, the operator passes or
// fails it. Note: `note "TEXT"`, shown until the next note or prompt.
// Exec: `exec NAME [ARGS...]`, a program of the fixtures folder whose JSON
// object gives the fields. Ask: `ask "TEXT" as NAME number|text`, a value
// the operator types, which is the field NAME.
enum class StepKind { Command, Pull, Push, Compare, Wait, Prompt, Note, Exec, Ask };

// The word each kind is written with; a command is named by itself.
template <>
struct Names<StepKind> {
    static constexpr Named<StepKind> table[] = {
        {StepKind::Command, "a command"}, {StepKind::Pull, "pull"}, {StepKind::Push, "push"},
        {StepKind::Compare, "compare"},   {StepKind::Wait, "wait"}, {StepKind::Prompt, "prompt"},
        {StepKind::Note, "note"},         {StepKind::Exec, "exec"}, {StepKind::Ask, "ask"}};
};

// `until EXPECTATIONS within DURATION [every DURATION]`: the command is sent
// again until every expectation holds or the time is up.
struct Until {
    std::vector<Expectation> expects;
    int withinMs = 0;
    int everyMs = 0;  // the pause between tries: 500ms unless given, never more than withinMs
};

struct Step {
    int line = 0;
    std::string file;  // the file the line is in (an include's, or the sequence's)
    std::string text;
    StepKind kind = StepKind::Command;
    Section section = Section::Main;
    const Command* command = nullptr;
    Bytes request;                   // a command's request, built and checked on reading
    std::vector<std::string> paths;  // pull REMOTE LOCAL, push LOCAL REMOTE, compare A B
    bool verify = false;
    std::vector<Expectation> expects;
    std::optional<Until> until;
    int waitMs = 0;                 // Wait
    std::string message;            // Prompt, Note, Ask: the text shown
    std::string program;            // Exec: the program's path in the fixtures folder
    std::vector<std::string> args;  // Exec: its arguments, as words
    std::string valueName;          // Ask: the field the typed value is
    bool typedNumber = false;       // Ask: a number, whole or decimal (else any text)
    // Options after the command's words. timeout=DURATION: each answer's (a
    // command, a transfer), or a prompt's own over --prompt-timeout.
    std::optional<int> timeoutMs;
    std::optional<int> retries;   // retries=N, over the station's (a command, a transfer)
    std::optional<int> retest;    // retest=N: run again while it fails, up to N more times
    bool continueOnFail = false;  // continue: the run goes on after it fails
};

// Whether a step may be sent again until its expectations hold: its command
// may be repeated (a second copy changes nothing), or its polls collect
// (GetPressKeyValue adds each answer's keys to what was seen).
bool mayPoll(const Command& cmd);
bool collects(const Command& cmd);

// The longest duration a sequence may give.
constexpr int kMaxDurationMs = 24 * 60 * 60 * 1000;

// "500ms", "10s", "2m" into milliseconds: false with error for a number with
// no unit, another unit, zero, or more than a day.
bool parseDuration(const std::string& text, int& ms, std::string& error);

// Named and positional arguments of a command as typed: "7" or "--switch 1".
bool collectArgs(const Command& cmd, const std::vector<std::string>& words,
                 std::map<std::string, std::string>& args, std::string& error);

// The fields a step's answer has, for its expectations.
std::vector<FieldInfo> fieldsOf(const Step& step);

// A line's words into a step of seq (the steps before it already read): false
// with error when it cannot run.
bool parseStep(const std::vector<Word>& words, const Sequence& seq, Step& step, std::string& error);

}  // namespace station
