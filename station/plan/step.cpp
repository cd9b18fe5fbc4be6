// A sequence's line into a step: the command and its request, or the files
// a transfer or comparison uses; every local input checked on reading.
#include "station/plan/step.h"

#include <filesystem>

#include "station/core/files.h"
#include "station/plan/sequence.h"

namespace station {

namespace fs = std::filesystem;

bool collectArgs(const Command& cmd, const std::vector<std::string>& words,
                 std::map<std::string, std::string>& args, std::string& error) {
    std::vector<const Argument*> positional;
    for (const Argument& a : cmd.args) {
        if (a.type != ArgType::Pad) positional.push_back(&a);
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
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

bool parseDuration(const std::string& text, int& ms, std::string& error) {
    static const struct {
        const char* unit;
        int64_t ms;
    } kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60 * 1000}};
    constexpr int64_t kMaxMs = int64_t{24} * 60 * 60 * 1000;
    const std::size_t digits = text.find_first_not_of("0123456789");
    const std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    for (const auto& u : kUnits) {
        int64_t n = 0;
        if (unit != u.unit || digits == 0 || !parseNumber(text.substr(0, digits), 0, kMaxMs, n))
            continue;
        if (n * u.ms > kMaxMs) break;
        ms = static_cast<int>(n * u.ms);
        return true;
    }
    error = "'" + printable(text) + "' is not a duration (500ms, 10s, 2m; at most a day)";
    return false;
}

bool mayPoll(const Command& cmd) {
    return cmd.retry == Retry::Resend || collects(cmd);
}

bool collects(const Command& cmd) {
    return std::string(cmd.name) == "GetPressKeyValue";
}

std::vector<FieldInfo> fieldsOf(const Step& step) {
    std::vector<FieldInfo> out;
    switch (step.kind) {
        case StepKind::Command:
            for (const AnswerField& f : step.command->fields) {
                FieldInfo i{f.name, isTextField(f.type), 0, 0};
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
        case StepKind::Compare:
        case StepKind::Wait:
        case StepKind::Prompt:
        case StepKind::Note:
            break;
    }
    return out;
}

namespace {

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

bool hasDotDot(const std::string& path) {
    for (const fs::path& part : fs::path(path)) {
        if (part == "..") return true;
    }
    return false;
}

}  // namespace

bool parseStep(const std::vector<Word>& words, const Sequence& seq, Step& step,
               std::string& error) {
    std::vector<Word> body;
    std::vector<Word> expects;
    bool inExpect = false;
    for (const Word& w : words) {
        if (!inExpect && !w.quoted && w.text == "expect") {
            inExpect = true;
            continue;
        }
        (inExpect ? expects : body).push_back(w);
    }
    for (const Word& w : words) step.text += (step.text.empty() ? "" : " ") + quoteIfNeeded(w);
    if (body.empty()) {
        error = "a step needs a command";
        return false;
    }
    const std::string what = body[0].quoted ? "" : body[0].text;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < body.size(); ++i) rest.push_back(body[i].text);

    if (what == "wait" || what == "prompt" || what == "note") {
        step.kind = what == "wait"     ? StepKind::Wait
                    : what == "prompt" ? StepKind::Prompt
                                       : StepKind::Note;
        if (rest.size() != 1 || inExpect) {
            error = what + (what == "wait" ? " takes one DURATION" : " takes one \"TEXT\"");
            return false;
        }
        if (step.kind == StepKind::Wait) return parseDuration(rest[0], step.waitMs, error);
        if (rest[0].empty()) {
            error = what + " needs a text";
            return false;
        }
        step.message = rest[0];
        return true;
    }
    if (what == "pull" || what == "push" || what == "compare") {
        step.kind = what == "pull"   ? StepKind::Pull
                    : what == "push" ? StepKind::Push
                                     : StepKind::Compare;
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
        step.paths = paths;
        // Which of the paths are local files to read, and whether a pull of
        // this sequence writes them (then they are in the phone's folder).
        std::vector<std::size_t> inputs;
        if (step.kind == StepKind::Push) inputs = {0};
        if (step.kind == StepKind::Compare) inputs = {0, 1};
        for (std::size_t k : inputs) {
            const std::string& p = paths[k];
            if (fs::path(p).is_relative() &&
                seq.outputs.count(fs::path(p).lexically_normal().string())) {
                continue;
            }
            const std::string full =
                fs::path(p).is_absolute() ? p : (fs::path(seq.folder) / p).string();
            const std::string why = checkPushSource(full);
            if (!why.empty()) {
                error = what + ": " + why;
                return false;
            }
        }
        if (step.kind == StepKind::Pull && fs::path(paths[1]).is_relative() &&
            hasDotDot(paths[1])) {
            error = "pull: '" + printable(paths[1]) + "' leaves the phone's folder";
            return false;
        }
    } else {
        step.command = findCommand(what);
        if (step.command == nullptr) {
            error = "unknown command " + printable(body[0].text);
            return false;
        }
        std::map<std::string, std::string> args;
        if (!collectArgs(*step.command, rest, args, error)) return false;
        const auto req = buildRequest(*step.command, args, error);
        if (!req) return false;
        step.request = *req;
    }
    if (inExpect && !parseExpectations(expects, fieldsOf(step), step.expects, error)) return false;
    return true;
}

}  // namespace station
