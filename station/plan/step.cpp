// A sequence's line into a step: the command and its request, or the files
// a transfer or comparison uses; every local input checked on reading.
#include "station/plan/step.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "station/core/files.h"
#include "station/core/text.h"
#include "station/plan/sequence.h"

namespace station {

namespace fs = std::filesystem;

// Words are taken left to right: --NAME VALUE fills that name, and a bare word fills the first
// declared argument that has no value yet. With arguments a and b, "--a 1 7" gives a=1 and b=7,
// while "7 --a 1" fails, since 7 has already filled a. Names are stored as typed and not looked up
// in cmd here.
bool collectArgs(const Command& cmd, const std::vector<std::string>& words,
                 std::map<std::string, std::string>& args, std::string& error) {
    // Pad arguments are left out, so a bare word can never land in one.
    std::vector<const Argument*> positional;
    for (const Argument& a : cmd.args) {
        if (a.type != ArgType::Pad) positional.push_back(&a);
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A lone -- and a word such as -5 do not pass this test and are taken as bare values.
        if (w.rfind("--", 0) == 0 && w.size() > 2) {
            if (i + 1 >= words.size()) {
                error = std::string(cmd.name) + ": missing value after " + printable(w);
                return false;
            }
            const std::string name = w.substr(2);
            if (args.count(name)) {
                error = std::string(cmd.name) + ": " + printable(w) + " given twice";
                return false;
            }
            // The next word is the value whatever it looks like, even if it starts with --; ++i
            // keeps the loop from reading it again.
            args[name] = words[++i];
            continue;
        }
        while (next < positional.size() && args.count(positional[next]->name)) ++next;
        if (next >= positional.size()) {
            error = std::string(cmd.name) + ": too many arguments (at '" + printable(w) + "')";
            return false;
        }
        args[positional[next++]->name] = w;
    }
    return true;
}

// The text is cut at its first character that is not a digit: "10s" gives the number 10 and the
// unit s, so 10000. ms is written only on success; on failure the caller's value stays as it was.
bool parseDuration(const std::string& text, int& ms, std::string& error) {
    static const struct {
        const char* unit;
        int64_t ms;
    } kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60 * 1000}};
    // npos means there are digits only, or nothing at all; the empty text therefore needs its own
    // test below, as digits is not 0 for it.
    const std::size_t digits = text.find_first_not_of("0123456789");
    const std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    const std::string shown = "'" + printable(text) + "'";
    if (digits == 0 || text.empty()) {
        error = shown + " is not a duration (500ms, 10s, 2m)";
        return false;
    }
    if (unit.empty()) {
        error = shown + " has no unit (500ms, 10s, 2m)";
        return false;
    }
    for (const auto& u : kUnits) {
        if (unit != u.unit) continue;
        // The number is bounded before it is multiplied, so the product is at most 86400000 *
        // 60000, which an int64_t holds. 1440m is exactly the limit and passes; 1441m is refused.
        int64_t n = 0;
        // Digits past what a day holds are out of range however many there are.
        if (!parseNumber(text.substr(0, digits), 0, kMaxDurationMs, n) ||
            n * u.ms > kMaxDurationMs || n == 0) {
            error = shown + " is out of range (from 1ms to 24h)";
            return false;
        }
        // The cast loses nothing: the limit of 86400000 fits an int.
        ms = static_cast<int>(n * u.ms);
        return true;
    }
    // Both "1h" and "1.5s" end here, the second because its unit is read as ".5s".
    error = shown + " is not a duration: its unit is ms, s or m (500ms, 10s, 2m)";
    return false;
}

bool mayPoll(const Command& cmd) {
    return cmd.retry == Retry::Resend || collects(cmd);
}

// Matched by name, so this text and the catalog's name for the command have to change together.
bool collects(const Command& cmd) {
    return std::string(cmd.name) == "GetPressKeyValue";
}

std::vector<FieldInfo> fieldsOf(const Step& step) {
    std::vector<FieldInfo> out;
    switch (step.kind) {
        case StepKind::Command:
            for (const AnswerField& f : step.command->fields) {
                FieldInfo i{f.name, isTextField(f.type),       0,
                            0,      f.type == FieldType::Keys, unitText(f)};
                fieldRange(f.type, i.low, i.high);
                out.push_back(i);
            }
            break;
        case StepKind::Push:
            if (step.verify) out.push_back({"verified", false, 0, 1});
            [[fallthrough]];
        case StepKind::Pull:
            out.push_back({"bytes", false, 0, INT64_MAX});
            break;
        case StepKind::Ask:
            out.push_back(
                {step.valueName, !step.typedNumber, INT64_MIN, INT64_MAX, false, "", true});
            break;
        case StepKind::Exec:  // its program says them: its expectations are open
        case StepKind::Compare:
        case StepKind::Wait:
        case StepKind::Prompt:
        case StepKind::Note:
            break;
    }
    return out;
}

namespace {

// Writes a word so that splitLine would read the same text back. A quoted word stays quoted, so it
// cannot turn into a keyword; one that holds a \"b\" is written with its inner quotes escaped, and
// the empty word becomes a pair of quotes.
std::string quoteIfNeeded(const Word& w) {
    if (!w.quoted && !w.text.empty() && w.text.find_first_of(" \t\"'#") == std::string::npos) {
        return w.text;
    }
    std::string q = "\"";
    for (char c : w.text) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Whole path parts are compared, so "a..b" passes, while "x/../y" counts even though it ends up
// inside the folder.
bool hasDotDot(const std::string& path) {
    for (const fs::path& part : fs::path(path)) {
        if (part == "..") return true;
    }
    return false;
}

}  // namespace

namespace {

constexpr int kMaxTimeoutMs = 60 * 60 * 1000;  // as --timeout
constexpr int kMaxStepRetries = 10;
constexpr int kDefaultEveryMs = 500;

// The words of a step: the command with its arguments and options, the
// expectations on its last answer, and the condition it is polled until.
struct Clauses {
    std::vector<Word> body;
    std::vector<Word> options;
    // An optional tells a missing clause from an empty one: a bare expect at the end of a line
    // still gives a list, which goes on to be parsed.
    std::optional<std::vector<Word>> expects;
    std::optional<std::vector<Word>> until;
};

bool isOption(const Word& w) {
    return !w.quoted && (w.text == "continue" || w.text.rfind("timeout=", 0) == 0 ||
                         w.text.rfind("retries=", 0) == 0 || w.text.rfind("retest=", 0) == 0);
}

// One pass with a pointer to the list being filled; a keyword only moves the pointer. "X 7
// retries=2 expect a == 1 until b == 2 within 10s" gives the body X 7, the option retries=2, the
// expectations a == 1 and, for until, the rest after its keyword.
bool splitClauses(const std::vector<Word>& words, Clauses& c, std::string& error) {
    std::vector<Word>* into = &c.body;
    for (const Word& w : words) {
        const bool keyword = !w.quoted && (w.text == "expect" || w.text == "until");
        if (keyword && w.text == "until") {
            if (c.until) {
                error = "until is given twice";
                return false;
            }
            // The pointer is to the vector inside the optional, so c must not be moved or its
            // clauses emplaced again while the loop runs.
            into = &c.until.emplace();
            continue;
        }
        if (keyword && !c.expects) {
            into = &c.expects.emplace();
            continue;
        }
        // After expect, a second expect is a value (type == expect), as it always was.
        if (keyword && c.until && into == &*c.until) {
            error = "expect is given twice";
            return false;
        }
        into->push_back(w);
    }
    // Options close the command's words: a quoted word is never one.
    while (c.body.size() > 1 && isOption(c.body.back())) {
        // Options are taken from the end backwards and put in at the front, which keeps them in
        // written order. The loop stops at the first word that is no option and leaves the first
        // word of the body alone.
        c.options.insert(c.options.begin(), c.body.back());
        c.body.pop_back();
    }
    return true;
}

// timeout=DURATION retries=N retest=N continue, each at most once, where the
// step has a use for it. retries= is the link's (a read sent again after a
// link failure); retest= runs a step that failed on its own answer again.
bool parseOptions(const std::vector<Word>& options, Step& step, std::string& error) {
    const bool sends = step.kind == StepKind::Command || step.kind == StepKind::Pull ||
                       step.kind == StepKind::Push;
    const bool exec = step.kind == StepKind::Exec;
    for (const Word& w : options) {
        const std::string& t = w.text;
        const std::string name = t.substr(0, t.find('='));
        const bool given = name == "continue"  ? step.continueOnFail
                           : name == "timeout" ? step.timeoutMs.has_value()
                           : name == "retest"  ? step.retest.has_value()
                                               : step.retries.has_value();
        if (given) {
            error = name + " is given twice";
            return false;
        }
        const bool fits =
            name == "continue" ? step.kind != StepKind::Wait && step.kind != StepKind::Note
            : name == "timeout"
                ? sends || exec || step.kind == StepKind::Prompt || step.kind == StepKind::Ask
            : name == "retest" ? sends || exec || step.kind == StepKind::Compare
                               : sends;
        if (!fits) {
            error =
                std::string(toText(step.kind)) + " takes no " + name +
                (name == "continue"  ? " (it never fails)"
                 : name == "timeout" ? "= (only a command, a transfer, an exec or a question waits)"
                 : name == "retest"
                     ? "= (only a command, a transfer, an exec or a compare is tried again)"
                 : exec ? "= (an exec runs its program again with retest=N)"
                        : "= (only a command or a transfer is sent again)");
            return false;
        }
        if (name == "continue") {
            step.continueOnFail = true;
            continue;
        }
        const std::string value = t.substr(name.size() + 1);
        const std::string hint = "; quote the word if it is an argument";
        if (name == "timeout") {
            int ms = 0;
            // A prompt waits for a person, a command for the phone's answer.
            const bool person = step.kind == StepKind::Prompt || step.kind == StepKind::Ask;
            const int most = person ? kMaxDurationMs : kMaxTimeoutMs;
            if (!parseDuration(value, ms, error)) {
                error = t + ": " + error + hint;
                return false;
            }
            if (ms > most) {
                error = t + ": at most " + std::to_string(most / 60000) + "m";
                return false;
            }
            step.timeoutMs = ms;
            continue;
        }
        int64_t n = 0;
        if (!parseNumber(value, 0, kMaxStepRetries, n)) {
            error = t + ": '" + printable(value) + "' is not a whole number from 0 to " +
                    std::to_string(kMaxStepRetries) + hint;
            return false;
        }
        (name == "retest" ? step.retest : step.retries) = static_cast<int>(n);
    }
    return true;
}

// EXPECTATIONS within DURATION [every DURATION], on a step that may be sent again.
bool parseUntil(const std::vector<Word>& words, Step& step, std::string& error) {
    // This test has to come before the next one, because only a step of kind Command has a command
    // to look at.
    if (step.kind != StepKind::Command) {
        error = std::string("until: ") + toText(step.kind) +
                " is not polled; until takes a command that may be sent again";
        return false;
    }
    if (!mayPoll(*step.command)) {
        error = "until: " + std::string(step.command->name) +
                " changes the phone, so it is never sent twice; until takes a read or "
                "GetPressKeyValue";
        return false;
    }
    // Finds the first unquoted within; a quoted one is a value that an expectation may compare
    // with.
    std::size_t within = 0;
    while (within < words.size() && (words[within].quoted || words[within].text != "within"))
        ++within;
    if (within == words.size()) {
        error = "until needs within DURATION";
        return false;
    }
    if (within == 0) {
        error = "until needs EXPECTATIONS before within";
        return false;
    }
    // Built on the side and moved into the step at the end, so a failure on the way leaves
    // step.until unset.
    Until u;
    const std::vector<Word> expects(words.begin(), words.begin() + within);
    if (!parseExpectations(expects, fieldsOf(step), u.expects, error)) return false;
    const std::vector<Word> after(words.begin() + within + 1, words.end());
    // After within there is either one word, as in "10s", or three, as in "10s every 1s"; two
    // words or more than three are refused.
    const bool every = after.size() == 3 && !after[1].quoted && after[1].text == "every";
    if (after.empty() || (after.size() != 1 && !every)) {
        error = "until: within takes one DURATION, then every DURATION or nothing";
        return false;
    }
    if (!parseDuration(after[0].text, u.withinMs, error)) {
        error = "within: " + error;
        return false;
    }
    // Without every, the pause is cut to the whole time when that is shorter: within 200ms gives
    // 200, not 500. This keeps everyMs no greater than withinMs.
    u.everyMs = std::min(kDefaultEveryMs, u.withinMs);
    if (every) {
        if (!parseDuration(after[2].text, u.everyMs, error)) {
            error = "every: " + error;
            return false;
        }
        // A pause given by hand is refused when too long, not shortened like the default.
        if (u.everyMs > u.withinMs) {
            error = "every " + after[2].text + " is longer than within " + after[0].text;
            return false;
        }
    }
    step.until = std::move(u);
    return true;
}

}  // namespace

bool parseStep(const std::vector<Word>& words, const Sequence& seq, Step& step,
               std::string& error) {
    for (const Word& w : words) step.text += (step.text.empty() ? "" : " ") + quoteIfNeeded(w);
    Clauses clauses;
    if (!splitClauses(words, clauses, error)) return false;
    const std::vector<Word>& body = clauses.body;
    if (body.empty()) {
        error = "a step needs a command";
        return false;
    }
    const std::string what = body[0].quoted ? "" : body[0].text;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < body.size(); ++i) rest.push_back(body[i].text);
    // A line of an included file names its inputs from that file's folder.
    const std::string folder =
        step.file.empty() ? seq.folder : fs::absolute(step.file).parent_path().string();

    // A command's name is never a keyword: only the kinds' own words are.
    const StepKind kind = fromText<StepKind>(what).value_or(StepKind::Command);
    if (kind == StepKind::Wait || kind == StepKind::Prompt || kind == StepKind::Note) {
        step.kind = kind;
        if (rest.size() != 1) {
            error = what + (what == "wait" ? " takes one DURATION" : " takes one \"TEXT\"");
            return false;
        }
        if (clauses.expects) {
            error = what + " has no answer to expect";
            return false;
        }
        if (step.kind == StepKind::Wait) {
            if (!parseDuration(rest[0], step.waitMs, error)) return false;
        } else if (rest[0].empty()) {
            error = what + " needs a text";
            return false;
        } else {
            step.message = rest[0];
        }
    } else if (kind == StepKind::Exec) {
        step.kind = kind;
        if (body.size() < 2 || body[1].text.empty()) {
            error = "exec takes NAME [ARGS...]: a program of the fixtures folder";
            return false;
        }
        const std::string why = findFixture(seq.fixtures, body[1].text, step.program);
        if (!why.empty()) {
            error = "exec: " + why;
            return false;
        }
        step.args.assign(rest.begin() + 1, rest.end());
        if (clauses.until) {
            error = "until: an exec is not polled; until takes a command that may be sent again";
            return false;
        }
        if (!parseOptions(clauses.options, step, error)) return false;
        return !clauses.expects ||
               parseExpectations(*clauses.expects, {}, step.expects, error, /*open=*/true);
    } else if (kind == StepKind::Ask) {
        step.kind = kind;
        // ask "TEXT" as NAME number|text
        const bool shaped = body.size() == 5 && !body[2].quoted && body[2].text == "as" &&
                            !body[4].quoted && (body[4].text == "number" || body[4].text == "text");
        if (!shaped) {
            error = "ask takes \"TEXT\" as NAME number|text";
            return false;
        }
        if (body[1].text.empty()) {
            error = "ask needs a text";
            return false;
        }
        if (!isValueName(body[3].text)) {
            error = "ask: '" + printable(body[3].text) +
                    "' is not a field's name (letters, digits and _)";
            return false;
        }
        step.message = body[1].text;
        step.valueName = body[3].text;
        step.typedNumber = body[4].text == "number";
    } else if (kind == StepKind::Pull || kind == StepKind::Push || kind == StepKind::Compare) {
        step.kind = kind;
        std::vector<std::string> paths;
        for (std::size_t i = 1; i < body.size(); ++i) {
            if (what == "push" && !body[i].quoted && body[i].text == "--verify") {
                step.verify = true;
            } else {
                paths.push_back(body[i].text);
            }
        }
        if (paths.size() != 2 || paths[0].empty() || paths[1].empty()) {
            error = what + (what == "compare" ? " takes two local files" : " takes two paths");
            return false;
        }
        // Which of the paths are local files to read, and whether a pull of
        // this sequence writes them (then they are in the phone's folder).
        std::vector<std::size_t> inputs;
        if (step.kind == StepKind::Push) inputs = {0};
        if (step.kind == StepKind::Compare) inputs = {0, 1};
        for (std::size_t k : inputs) {
            std::string& p = paths[k];
            if (fs::path(p).is_relative() &&
                seq.outputs.count(fs::path(p).lexically_normal().string())) {
                continue;
            }
            const std::string full =
                fs::path(p).is_absolute() ? p : (fs::path(folder) / p).string();
            const std::string why = checkPushSource(full);
            if (!why.empty()) {
                error = what + ": " + why;
                return false;
            }
            // The run reads relative inputs from the sequence's folder.
            if (folder != seq.folder) p = full;
        }
        if (step.kind == StepKind::Pull && fs::path(paths[1]).is_relative() &&
            hasDotDot(paths[1])) {
            error = "pull: '" + printable(paths[1]) + "' leaves the phone's folder";
            return false;
        }
        step.paths = paths;
    } else {
        step.command = findCommand(what);
        if (step.command == nullptr) {
            std::vector<std::string> names;
            for (const Command& c : catalog()) names.push_back(c.name);
            error = "unknown command " + printable(body[0].text) + didYouMean(body[0].text, names);
            return false;
        }
        std::map<std::string, std::string> args;
        if (!collectArgs(*step.command, rest, args, error)) return false;
        const auto req = buildRequest(*step.command, args, error);
        if (!req) return false;
        step.request = *req;
    }
    if (!parseOptions(clauses.options, step, error)) return false;
    if (clauses.expects &&
        !parseExpectations(*clauses.expects, fieldsOf(step), step.expects, error)) {
        return false;
    }
    if (clauses.until && !parseUntil(*clauses.until, step, error)) return false;
    return true;
}

}  // namespace station
