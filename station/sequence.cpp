// Factory sequences: one step a line, with expectations on decoded fields,
// read and checked whole before anything is sent; their reports as text,
// JSON and JUnit XML.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "station/json.h"
#include "station/station.h"

namespace station {

namespace fs = std::filesystem;

// Each comparison adds 1 or 0, so the count takes in only steps that ran and ended as "pass";
// steps skipped after an early stop are not in the list.
int PhoneReport::passed() const {
    int n = 0;
    for (const StepReport& s : steps) n += s.status == "pass";
    return n;
}

// Whatever did not pass counts here, link errors included. With 5 steps ending in 3 pass, 1 fail
// and 1 error this gives 2, while junitReport shows 1 failure and 1 error.
int PhoneReport::failed() const {
    return static_cast<int>(steps.size()) - passed();
}

// Cuts a line into words at blanks, with quoted and bare parts that touch joined into one word:
// a"b c"d is the single word ab cd. A pair of empty quotes still makes a word, with empty text. On
// an unclosed quote it returns false and words holds only those finished before it. The caller
// adds file and line to the error.
bool splitLine(const std::string& line, std::vector<Word>& words, std::string& error) {
    words.clear();
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < n) {
        while (i < n && space(line[i])) ++i;
        // Only a # where a word would start opens a comment; in a#b it is an ordinary character.
        if (i >= n || line[i] == '#') break;  // a comment runs to the end of the line
        Word w;
        while (i < n && !space(line[i])) {
            const char c = line[i];
            if (c == '"' || c == '\'') {
                // plain is how many bytes of the text come before the first quote, so it is set
                // once and later quotes in the same word leave it alone. For value=="a b" the text
                // is value==a b and plain is 7. parseExpectations looks for operators only in that
                // part.
                if (!w.quoted) w.plain = w.text.size();
                w.quoted = true;
                const std::size_t open = i++;
                bool closed = false;
                while (i < n) {
                    if (line[i] == c) {
                        closed = true;
                        ++i;
                        break;
                    }
                    // Only double quotes know an escape, and only for a quote or a backslash. A
                    // backslash before another character stays in the text, as does every
                    // backslash between single quotes.
                    if (c == '"' && line[i] == '\\' && i + 1 < n &&
                        (line[i + 1] == '"' || line[i + 1] == '\\')) {
                        ++i;
                    }
                    w.text += line[i++];
                }
                if (!closed) {
                    // open counts from 0, the message from 1.
                    error =
                        "a quote opened at column " + std::to_string(open + 1) + " is not closed";
                    return false;
                }
                // The closing quote does not end the word; only a blank or the end of the line
                // does.
                continue;
            }
            w.text += c;
            ++i;
        }
        // A word without quotes is plain from end to end.
        if (!w.quoted) w.plain = w.text.size();
        words.push_back(std::move(w));
    }
    return true;
}

namespace {

// The longest line a sequence may have; memory stays bounded whatever the file.
constexpr std::size_t kMaxLine = 64 * 1024;

// What an expectation may be checked against while the sequence is loaded: the name, whether it
// compares as text, and for a number the lowest and highest value accepted.
struct FieldInfo {
    std::string name;
    bool text = false;
    int64_t low = 0;
    int64_t high = 0;
};

// Lists the fields a step can be expected to answer with, so that a misspelt name is refused on
// loading. The names have to match those in the step's Outcome, because runSequence looks them up
// by name and fails the step when one is absent.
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
            // Without --verify there is no such field, so an expectation on it is refused. The
            // fall through then adds bytes, which push and pull share.
            if (step.verify) out.push_back({"verified", false, 0, 1});
            [[fallthrough]];
        case StepKind::Pull:
            out.push_back({"bytes", false, 0, INT64_MAX});
            break;
        case StepKind::Compare:
            break;
    }
    return out;
}

// Two-character operators stand first, because operatorAt takes the first that fits: with ">"
// ahead of ">=", value>=5 would be read as value > "=5".
const char* const kOperators[] = {">=", "<=", "==", "!=", ">", "<", "="};

// The operator a text starts with, or null.
const char* operatorAt(const std::string& s, std::size_t at) {
    for (const char* o : kOperators) {
        if (s.compare(at, std::strlen(o), o) == 0) return o;
    }
    return nullptr;
}

// For the error message on an unknown field; a step without fields, such as compare, shows "none".
std::string fieldNames(const std::vector<FieldInfo>& fields) {
    std::string names;
    for (const FieldInfo& f : fields) names += (names.empty() ? "" : ", ") + f.name;
    return names.empty() ? "none" : names;
}

// "FIELD OP VALUE", written together or apart: value==15, value == 15, type!= (an empty text).
bool parseExpectations(const std::vector<Word>& words, const std::vector<FieldInfo>& fields,
                       std::vector<Expectation>& out, std::string& error) {
    // Walks the words with a state saying which part comes next, as one word may hold one, two or
    // all three parts. value==15 is finished within its word. For value == 15 the first word
    // leaves the state at Op, the second leaves it at Value and the third ends the expectation.
    // Several expectations may follow one another; each finish() goes back to Field.
    if (words.empty()) {
        error = "expect needs FIELD OP VALUE";
        return false;
    }
    enum { Field, Op, Value } want = Field;
    Expectation e;
    // Completes the expectation with its value, checks it against the step's fields and stores it.
    // It resets e and the state, so the next word starts a new expectation.
    auto finish = [&](std::string value) -> bool {
        e.value = std::move(value);
        const FieldInfo* info = nullptr;
        // The last field of that name wins, the same choice runSequence makes among the answer's
        // values.
        for (const FieldInfo& f : fields) info = f.name == e.field ? &f : info;
        if (info == nullptr) {
            error = "this step has no field '" + printable(e.field) + "' (it has " +
                    fieldNames(fields) + ")";
            return false;
        }
        // One spelling from here on: the text check below, holds() and the failure message then
        // have only "==" to deal with.
        if (e.op == "=") e.op = "==";
        e.text = info->text;
        if (e.text && e.op != "==" && e.op != "!=") {
            error = "'" + e.field + "' is a text: only == and != compare it";
            return false;
        }
        // The field's own range bounds the number, so a value the field could never have is an
        // error on loading and not a step that fails on the phone. For verified the range is 0 to
        // 1.
        if (!e.text && !parseNumber(e.value, info->low, info->high, e.number)) {
            error = "'" + printable(e.value) + "' is not a number from " +
                    std::to_string(info->low) + " to " + std::to_string(info->high) + " for '" +
                    e.field + "'";
            return false;
        }
        out.push_back(e);
        e = Expectation{};
        want = Field;
        return true;
    };
    for (const Word& w : words) {
        const std::string& t = w.text;
        // The whole word is the value here, even if it looks like an operator or holds one.
        if (want == Value) {
            if (!finish(t)) return false;
            continue;
        }
        // Operators are looked for only outside quotes.
        std::size_t at = 0;
        if (want == Field) {
            while (at < w.plain && operatorAt(t.substr(0, w.plain), at) == nullptr) ++at;
            // Nothing stands before the operator, or the word begins with a quote and so has no
            // plain part to search.
            if (at == 0) {
                error = "expectation '" + printable(t) + "' has no field";
                return false;
            }
            e.field = t.substr(0, at);
            if (at == t.size() || at == w.plain) {
                want = Op;
                continue;
            }
        }
        // In state Op the search starts at 0, so the word must begin with the operator; in state
        // Field it starts right after the name.
        const char* op = at < w.plain ? operatorAt(t.substr(0, w.plain), at) : nullptr;
        if (op == nullptr) {
            error = "expected an operator (== != >= <= > <) after '" + printable(e.field) +
                    "', got '" + printable(t.substr(at)) + "'";
            return false;
        }
        e.op = op;
        // What follows the operator in the same word is the value, quoted parts included. If
        // nothing follows, the next word is taken.
        const std::string rest = t.substr(at + std::strlen(op));
        if (!rest.empty()) {
            if (!finish(rest)) return false;
        } else {
            want = Value;
        }
    }
    if (want == Op) {
        error = "expectation on '" + printable(e.field) + "' has no operator";
        return false;
    }
    // An operator at the very end compares with the empty text (type!=).
    if (want == Value && !finish("")) return false;
    return true;
}

// Writes a word so that splitLine reads the same text back: 'a "b' becomes "a \"b". An empty text
// needs its quotes, or the word would vanish.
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

// Compares whole path components, so a..b is fine, while a/../b is refused although it would end
// inside the folder.
bool hasDotDot(const std::string& path) {
    for (const fs::path& part : fs::path(path)) {
        if (part == "..") return true;
    }
    return false;
}

// Turns the words of one line into a step that is ready to run: paths checked, request built,
// expectations parsed. Nothing is sent. The step must be fresh, since its text is appended to, and
// seq must already hold its folder and the outputs of the earlier lines.
bool parseStep(const std::vector<Word>& words, const Sequence& seq, Step& step,
               std::string& error) {
    std::vector<Word> body;
    std::vector<Word> expects;
    bool inExpect = false;
    for (const Word& w : words) {
        // The first bare expect splits the line. A quoted "expect" stays an argument, and a second
        // bare one is handed on as part of the expectations.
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
    // A quoted first word never selects pull, push or compare.
    const std::string what = body[0].quoted ? "" : body[0].text;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < body.size(); ++i) rest.push_back(body[i].text);

    if (what == "pull" || what == "push" || what == "compare") {
        step.kind = what == "pull"   ? StepKind::Pull
                    : what == "push" ? StepKind::Push
                                     : StepKind::Compare;
        std::vector<std::string> paths;
        for (std::size_t i = 1; i < body.size(); ++i) {
            // The flag may stand anywhere after push. In quotes it is a path, so a file of that
            // name can still be pushed.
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
            // A relative file that an earlier pull writes does not exist yet, so it cannot be
            // checked now. Names are normalised on both sides: a pull to ./out/a.bin covers a
            // later compare of out/a.bin. Other inputs must pass their check before the run
            // starts.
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
        // A relative target is joined to the phone's folder when the step runs, and ".." could
        // lead out of it. Absolute targets pass here; checkForPhones limits them when there are
        // several phones.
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
        // Built while loading, so a bad argument stops the sequence before its first step and
        // runStep only has to send the result.
        const auto req = buildRequest(*step.command, args, error);
        if (!req) return false;
        step.request = *req;
    }
    // Must come last: fieldsOf reads the kind, command and verify flag set above.
    if (inExpect && !parseExpectations(expects, fieldsOf(step), step.expects, error)) return false;
    return true;
}

// Text values know only equal and not equal, which parseExpectations has already made sure of. For
// numbers the final return stands for "==".
bool holds(const Value& v, const Expectation& e) {
    if (v.isText) {
        const bool equal = v.text == e.value;
        return e.op == "!=" ? !equal : equal;
    }
    const int64_t w = e.number;
    if (e.op == ">=") return v.number >= w;
    if (e.op == "<=") return v.number <= w;
    if (e.op == ">") return v.number > w;
    if (e.op == "<") return v.number < w;
    if (e.op == "!=") return v.number != w;
    return v.number == w;
}

// Compares block by block, so memory stays the same for files of any size. The common part is
// compared before the lengths, so a differing byte is reported ahead of a differing length.
bool sameFiles(const std::string& a, const std::string& b, std::string& why) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) {
        why = "cannot read " + (!x ? a : b);
        return false;
    }
    std::vector<char> p(64 * 1024), q(64 * 1024);
    uint64_t at = 0;
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // The counts, not the stream states, drive the loop, as the last block is usually short.
        // Two equal files of 70000 bytes give 65536, then 4464, then 0, which ends it.
        const std::streamsize m = x.gcount(), n = y.gcount();
        for (std::streamsize i = 0; i < std::min(m, n); ++i) {
            if (p[static_cast<std::size_t>(i)] != q[static_cast<std::size_t>(i)]) {
                // Offsets count from 0 over the whole file: in the second block at is 65536, so i
                // = 4464 is reported as byte 70000.
                why = a + " and " + b + " differ at byte " +
                      std::to_string(at + static_cast<uint64_t>(i));
                return false;
            }
        }
        if (m != n) {
            why = a + " and " + b + " differ in length";
            return false;
        }
        if (m == 0) return true;
        at += static_cast<uint64_t>(m);
    }
}

// An absolute path stays as it is. A relative one is looked up in the phone's folder if it is the
// target of a pull in the sequence, otherwise beside the sequence file.
std::string localPath(const Sequence& seq, const std::string& folder, const std::string& p) {
    if (fs::path(p).is_absolute()) return p;
    if (seq.outputs.count(fs::path(p).lexically_normal().string()))
        return (fs::path(folder) / p).string();
    return (fs::path(seq.folder) / p).string();
}

Outcome runStep(Link& link, const Sequence& seq, const Step& step, const std::string& folder,
                const TransferOptions& base) {
    TransferOptions opt = base;
    // verify belongs to the step and replaces whatever the caller's options say; window, limits
    // and progress are taken over from them.
    opt.verify = step.verify;
    switch (step.kind) {
        case StepKind::Command:
            return runRequest(link, *step.command, step.request);
        case StepKind::Pull: {
            const std::string local = fs::path(step.paths[1]).is_absolute()
                                          ? step.paths[1]
                                          : (fs::path(folder) / step.paths[1]).string();
            std::error_code ec;
            // A target such as logs/a.bin needs its directory first. With ec the call reports
            // trouble there instead of throwing.
            fs::create_directories(fs::path(local).parent_path(), ec);
            return pull(link, step.paths[0], local, opt);
        }
        case StepKind::Push:
            return push(link, localPath(seq, folder, step.paths[0]), step.paths[1], opt);
        case StepKind::Compare: {
            std::string why;
            if (sameFiles(localPath(seq, folder, step.paths[0]),
                          localPath(seq, folder, step.paths[1]), why)) {
                return Outcome{};
            }
            return Outcome{kFailed, why, {}};
        }
    }
    return Outcome{};
}

}  // namespace

// Reads and checks every line before the caller can run one, and stops at the first error, named
// as path:line. On failure seq may hold the steps read so far and must not be run.
bool loadSequence(const std::string& path, Sequence& seq, std::string& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read the sequence " + path + ": " + std::strerror(errno);
        return false;
    }
    // Checked before opening, because opening a named pipe for reading would wait for a writer.
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (!S_ISREG(st.st_mode)) {
        error = "the sequence " + path + " is not a file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the sequence " + path;
        return false;
    }
    seq = Sequence{};
    seq.path = path;
    // Made absolute so that relative inputs are found beside the sequence file, whatever the
    // working directory is later.
    seq.folder = fs::absolute(fs::path(path)).parent_path().string();
    std::vector<char> buf(kMaxLine + 2);
    std::vector<Word> words;
    for (int number = 1;; ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
        // getline sets the fail bit when the buffer fills up before a line end. The count tells
        // this case from other failures, which are dealt with after the line is parsed.
        if (in.fail() && !in.eof() && in.gcount() == static_cast<std::streamsize>(buf.size()) - 1) {
            error = where + "longer than " + std::to_string(kMaxLine) + " bytes";
            return false;
        }
        // Nothing was read and the file is at its end: the last line had a line end. An empty line
        // in the middle has a count of 1 for its line end and goes on.
        if (in.gcount() == 0 && in.eof()) break;
        // gcount includes the line end that getline takes but does not store, so "pull" with its
        // line end counts 5 and the line is 4 long. A last line without one has nothing to
        // subtract.
        const bool delimited = !in.eof() && !in.fail();
        const std::string line(buf.data(), static_cast<std::size_t>(in.gcount()) - delimited);
        if (!splitLine(line, words, error)) {
            error = where + error;
            return false;
        }
        // Blank and comment lines make no step but still count, so the numbers in messages match
        // the file.
        if (!words.empty()) {
            Step step;
            step.line = number;
            if (!parseStep(words, seq, step, error)) {
                error = where + error;
                return false;
            }
            // Entered only after the step is parsed, so parseStep excuses a missing input only if
            // a pull on an earlier line writes it.
            if (step.kind == StepKind::Pull && fs::path(step.paths[1]).is_relative()) {
                seq.outputs.insert(fs::path(step.paths[1]).lexically_normal().string());
            }
            seq.steps.push_back(std::move(step));
        }
        // Reached by a last line without a line end, which has just been handled as a full line.
        if (in.eof()) break;
        if (in.fail()) {
            error = where + "cannot be read";
            return false;
        }
    }
    if (seq.steps.empty()) {
        error = path + ": no steps";
        return false;
    }
    return true;
}

// Relative targets go below the folder given for each run, but an absolute one is the same file
// for all phones, and they would overwrite each other's result. With fewer than two phones there
// is nothing to collide. Push and compare only read their local files, so just pulls matter.
bool checkForPhones(const Sequence& seq, std::size_t phones, std::string& error) {
    if (phones < 2) return true;
    for (const Step& s : seq.steps) {
        if (s.kind == StepKind::Pull && fs::path(s.paths[1]).is_absolute()) {
            error = seq.path + ":" + std::to_string(s.line) + ": pull to the absolute path " +
                    printable(s.paths[1]) + " would be written by every phone; name it relative " +
                    "to the phone's folder";
            return false;
        }
    }
    return true;
}

// Runs the steps in order, and for each one records the result, writes it to the log and then
// tells the listener. The report's exit code ends as the worst result seen. The serial is not
// filled in here, and the reports leave it out while it is empty.
PhoneReport runSequence(Link& link, const Sequence& seq, const std::string& folder,
                        bool continueOnFail, const TransferOptions& transfers,
                        const StepListener& onStep) {
    PhoneReport report;
    report.phone = link.address().text();
    report.folder = folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Appending keeps the lines of earlier runs in the same folder.
    std::ofstream log(fs::path(folder) / "log.txt", std::ios::app);
    if (ec || !log) {
        StepReport r{0, "(the phone's folder)", "fail", "cannot make " + folder, 0, {}};
        report.steps.push_back(r);
        if (onStep) onStep(r);
        report.exit = kFailed;
        return report;
    }
    for (const Step& step : seq.steps) {
        const auto start = std::chrono::steady_clock::now();
        Outcome o = runStep(link, seq, step, folder, transfers);
        StepReport r;
        r.line = step.line;
        r.text = step.text;
        r.fields = o.fields;
        r.message = o.message;
        r.status = o.exit == kPassed ? "pass" : o.exit == kLinkFailure ? "error" : "fail";
        // Expectations count only for a step that itself passed; otherwise its own message is
        // kept.
        if (o.exit == kPassed) {
            for (const Expectation& e : step.expects) {
                const Value* found = nullptr;
                for (const Value& val : o.fields) found = val.name == e.field ? &val : found;
                // A field absent from the answer fails the step, as a wrong value does. The first
                // unmet expectation supplies the message and the rest are not looked at.
                if (found == nullptr || !holds(*found, e)) {
                    r.status = "fail";
                    // Raw here: every report escapes its texts once, as it shows them.
                    r.message = "expected " + e.field + e.op + e.value + ", got " +
                                (!found          ? "no field " + e.field
                                 : found->isText ? e.field + "=" + found->text
                                                 : e.field + "=" + std::to_string(found->number));
                    break;
                }
            }
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report.steps.push_back(r);
        // endl flushes after each step, so the log is complete up to the last finished step if the
        // program dies.
        log << stepLine(r) << std::endl;
        if (onStep) onStep(r);
        // A link failure ends the run even with continueOnFail; only failed steps can be passed
        // over.
        if (r.status == "error") {
            report.exit = kLinkFailure;
            break;
        }
        if (r.status == "fail") {
            report.exit = std::max(report.exit, static_cast<int>(kFailed));
            if (!continueOnFail) break;
        }
    }
    return report;
}

// One line without a line end, used by both log.txt and textReport; callers add the line end
// themselves.
std::string stepLine(const StepReport& s) {
    std::string out = s.status == "pass" ? "PASS " : s.status == "fail" ? "FAIL " : "ERROR ";
    out += printable(s.text);
    for (const Value& v : s.fields) out += "  " + v.name + "=" + v.show();
    if (!s.message.empty()) out += "  -- " + printable(s.message);
    return out;
}

std::string textReport(const PhoneReport& r) {
    std::ostringstream out;
    out << "phone " << r.phone;
    if (!r.serial.empty()) out << " serial " << printable(r.serial);
    out << "  (files in " << r.folder << ")\n";
    for (const StepReport& s : r.steps) out << "  " << stepLine(s) << "\n";
    out << r.phone << ": " << r.passed() << " passed, " << r.failed() << " failed\n";
    return out.str();
}

std::string jsonReport(const std::vector<PhoneReport>& reports) {
    nlohmann::json all = nlohmann::json::array();
    for (const PhoneReport& r : reports) {
        nlohmann::json steps = nlohmann::json::array();
        for (const StepReport& s : r.steps) {
            steps.push_back({{"line", s.line},
                             {"step", s.text},
                             {"status", s.status},
                             {"message", s.message},
                             {"seconds", s.seconds},
                             {"fields", fieldsJson(s.fields)}});
        }
        nlohmann::json phone = {{"phone", r.phone},     {"folder", r.folder},
                                {"passed", r.passed()}, {"failed", r.failed()},
                                {"exit", r.exit},       {"steps", steps}};
        // The key is present only when a serial is known, so readers must not rely on it.
        if (!r.serial.empty()) phone["serial"] = r.serial;
        all.push_back(phone);
    }
    // Texts from the phone need not be UTF-8: replace what is not rather than fail.
    return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Gives each phone a testsuite and each step a testcase. Failed steps and link errors are counted
// and tagged separately, as JUnit readers expect. pugixml copies the strings it is given, so
// passing c_str() of a temporary is fine.
std::string junitReport(const std::vector<PhoneReport>& reports) {
    // Every text goes through printable(): XML 1.0 has no form for most control bytes.
    pugi::xml_document doc;
    pugi::xml_node suites = doc.append_child("testsuites");
    for (const PhoneReport& r : reports) {
        pugi::xml_node suite = suites.append_child("testsuite");
        suite.append_attribute("name") = ("kolvane " + r.phone).c_str();
        suite.append_attribute("tests") = static_cast<int>(r.steps.size());
        int failures = 0, errors = 0;
        // Counted in a pass of their own, so that the totals are set on the suite before its
        // testcases are added.
        for (const StepReport& s : r.steps) {
            failures += s.status == "fail";
            errors += s.status == "error";
        }
        suite.append_attribute("failures") = failures;
        suite.append_attribute("errors") = errors;
        pugi::xml_node props = suite.append_child("properties");
        auto property = [&](const char* name, const std::string& value) {
            pugi::xml_node p = props.append_child("property");
            p.append_attribute("name") = name;
            p.append_attribute("value") = printable(value).c_str();
        };
        property("address", r.phone);
        if (!r.serial.empty()) property("serial", r.serial);
        property("folder", r.folder);
        double total = 0;
        for (const StepReport& s : r.steps) {
            pugi::xml_node c = suite.append_child("testcase");
            c.append_attribute("classname") = printable(r.phone).c_str();
            c.append_attribute("name") =
                ("line " + std::to_string(s.line) + ": " + printable(s.text)).c_str();
            c.append_attribute("time") = s.seconds;
            total += s.seconds;
            if (s.status != "pass") {
                pugi::xml_node f = c.append_child(s.status == "error" ? "error" : "failure");
                f.append_attribute("message") = printable(s.message).c_str();
            }
        }
        // Set last, since the total is summed up while the testcases are written.
        suite.append_attribute("time") = total;
    }
    std::ostringstream out;
    doc.save(out);
    return out.str();
}

bool writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path,
                std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << junitReport(reports);
    // Closing first flushes the buffer, so a full disk shows in the stream state. A failed open
    // leaves the same mark, and the one check below covers opening, writing and closing.
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace station
