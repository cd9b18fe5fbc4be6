// A checked sequence run on one phone, step by step.
#include "station/run/sequence_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "station/core/files.h"
#include "station/report/report.h"
#include "station/run/commands.h"
#include "station/run/transfer.h"

namespace station {

namespace fs = std::filesystem;

namespace {

// Passes when both files hold the same bytes.
Outcome compareFiles(const std::string& a, const std::string& b) {
    errno = 0;
    std::ifstream x(a, std::ios::binary);
    if (!x) return Outcome{Cause::Io, "cannot read " + a + ": " + std::strerror(errno)};
    std::ifstream y(b, std::ios::binary);
    if (!y) return Outcome{Cause::Io, "cannot read " + b + ": " + std::strerror(errno)};
    std::vector<char> p(64 * 1024), q(64 * 1024);
    uint64_t at = 0;
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.bad() || y.bad()) {
            return Outcome{Cause::Io,
                           "cannot read " + (x.bad() ? a : b) + ": " + std::strerror(errno)};
        }
        const std::streamsize m = x.gcount(), n = y.gcount();
        for (std::streamsize i = 0; i < std::min(m, n); ++i) {
            if (p[static_cast<std::size_t>(i)] != q[static_cast<std::size_t>(i)]) {
                return Outcome{Cause::Mismatch, a + " and " + b + " differ at byte " +
                                                    std::to_string(at + static_cast<uint64_t>(i))};
            }
        }
        if (m != n) return Outcome{Cause::Mismatch, a + " and " + b + " differ in length"};
        if (m == 0) return Outcome{};
        at += static_cast<uint64_t>(m);
    }
}

std::string localPath(const Sequence& seq, const std::string& folder, const std::string& p) {
    if (fs::path(p).is_absolute()) return p;
    if (seq.outputs.count(fs::path(p).lexically_normal().string()))
        return (fs::path(folder) / p).string();
    return (fs::path(seq.folder) / p).string();
}

// The pause between an until's tries when the step names none.
constexpr int kPollMs = 250;
// A cleanup request's bound once the run was stopped or the link is gone: an
// operator waits for it, and a phone that answers at all answers within it.
constexpr int kShortBoundMs = 1000;

// How the steps go: the main steps as the sequence says, the cleanup after a
// stop (sent all the same, each within the short bound) or after the link
// went (each within the short bound).
struct Mode {
    bool cleanup = false;
    bool afterStop = false;
    bool linkGone = false;
    bool shortBound() const { return afterStop || linkGone; }
};

// Sleeps ms, or less when the run is stopped (unless its cleanup goes on
// regardless): false then.
bool pause(const Link& link, int ms, bool regardless = false) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (regardless || !link.stopped()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return false;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const Value* fieldNamed(const std::vector<Value>& fields, const std::string& name) {
    const Value* found = nullptr;
    for (const Value& v : fields) found = v.name == name ? &v : found;
    return found;
}

// Raw here: every report escapes its texts once, as it shows them.
std::string rawValue(const Value& v) {
    return v.isText ? v.text : v.number.text();
}

std::string answerText(const std::vector<Value>& fields) {
    std::string out;
    for (const Value& v : fields) out += (out.empty() ? "" : " ") + v.name + "=" + rawValue(v);
    return out.empty() ? "(no fields)" : out;
}

// Whether v is in the unit the limit names (none named: any; none known: not it).
bool inItsUnit(const Value& v, const Expectation& e) {
    return e.unit.empty() || sameUnit(v.unit, e.unit);
}

// The first expectation the fields do not meet, or null.
const Expectation* unmet(const std::vector<Expectation>& expects,
                         const std::vector<Value>& fields) {
    for (const Expectation& e : expects) {
        const Value* found = fieldNamed(fields, e.field);
        if (found == nullptr || !inItsUnit(*found, e) || !holds(*found, e)) return &e;
    }
    return nullptr;
}

// "expected current in 80..120 mA, got current=95 A": why e is not met.
std::string whyUnmet(const Expectation& e, const std::vector<Value>& fields) {
    const Value* found = fieldNamed(fields, e.field);
    if (found == nullptr) return "expected " + e.show() + ", got no field " + e.field;
    const std::string unit = found->unit.empty() ? "" : " " + found->unit;
    std::string why = "expected " + e.show() + ", got " + e.field + "=" + rawValue(*found) + unit;
    if (!inItsUnit(*found, e))
        why += found->unit.empty() ? " (no unit)" : " (not in " + e.unit + ")";
    return why;
}

// GetPressKeyValue's polls: each answer's keys (0 is no key) added to what
// was seen, in the order they came; the answer's keys become all of them.
void collectKeys(std::vector<Value>& fields, std::vector<int64_t>& seen) {
    for (Value& v : fields) {
        if (!v.isText || v.name != "keys") continue;
        std::istringstream words(v.text);
        for (std::string w; words >> w;) {
            int64_t key = 0;
            if (parseNumber(w, 0, 255, key) && key != 0 &&
                std::find(seen.begin(), seen.end(), key) == seen.end()) {
                seen.push_back(key);
            }
        }
        v.text.clear();
        for (int64_t key : seen) v.text += (v.text.empty() ? "" : " ") + std::to_string(key);
    }
}

std::string triesText(int n) {
    return std::to_string(n) + (n == 1 ? " try" : " tries");
}

// A command, sent again every everyMs until its until holds or its time is up
// (in the short bound's mode, that bound).
Outcome poll(Link& link, const Step& step, const Mode& mode, int& tries) {
    const Until& until = *step.until;
    const int every = until.everyMs > 0 ? until.everyMs : kPollMs;
    const int withinMs =
        mode.shortBound() ? std::min(until.withinMs, kShortBoundMs) : until.withinMs;
    const auto start = std::chrono::steady_clock::now();
    std::vector<int64_t> seen;
    tries = 0;
    for (;;) {
        Outcome o = runRequest(link, *step.command, step.request);
        ++tries;
        if (o.cause != Cause::None) {
            if (tries > 1) o.message += " (at try " + std::to_string(tries) + ")";
            return o;
        }
        if (collects(*step.command)) collectKeys(o.fields, seen);
        const Expectation* missing = unmet(until.expects, o.fields);
        if (missing == nullptr) return o;
        const double elapsed = secondsSince(start);
        if (elapsed * 1000 + every > withinMs) {
            char in[32];
            std::snprintf(in, sizeof in, "%.1f", elapsed);
            return Outcome{Cause::Expectation,
                           missing->show() + " not met after " + triesText(tries) + " in " + in +
                               " s: last answer " + answerText(o.fields),
                           std::move(o.fields)};
        }
        if (!pause(link, every, mode.afterStop)) {
            return Outcome{Cause::Link,
                           std::string(gInterrupted ? "interrupted" : "stopped") + " after " +
                               triesText(tries),
                           std::move(o.fields)};
        }
    }
}

// "300 ms", "5 s": a duration as a person reads it.
std::string showMs(int ms) {
    return ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

Outcome askOperator(Link& link, const Step& step, const SequenceOptions& options,
                    std::optional<Answer>& answer) {
    if (options.oper == nullptr) return Outcome{Cause::Failed, "no operator to answer the prompt"};
    const int timeoutMs = step.timeoutMs.value_or(options.promptTimeoutMs);
    const Reply reply =
        options.oper->ask(link.address().text(), step.message, timeoutMs, link.stopFlag());
    switch (reply.verdict) {
        case Verdict::Pass:
            answer = reply.answer;
            return Outcome{};
        case Verdict::Fail:
            // Only a choice is an answer; answers that ran out are not one.
            if (!reply.message.empty()) return Outcome{Cause::Failed, reply.message};
            answer = reply.answer;
            return Outcome{Cause::Failed, "failed by " + reply.answer.by};
        case Verdict::TimedOut:
            return Outcome{Cause::Failed, "no answer within " + showMs(timeoutMs)};
        case Verdict::Stopped:
            break;
    }
    return Outcome{Cause::Link, "stopped while the prompt waited"};
}

std::string fieldList(const std::vector<Value>& fields) {
    std::string names;
    for (const Value& v : fields) names += (names.empty() ? "" : ", ") + v.name;
    return names.empty() ? "none" : names;
}

// An exec: its program run once (retest=N runs the step again, as any
// step's); a field an expectation names and the program did not print fails
// it, with its stderr.
Outcome runExec(Link& link, const Step& step, const SequenceOptions& options, const Mode& mode) {
    int timeoutMs = step.timeoutMs.value_or(kDefaultFixtureTimeoutMs);
    // After a stop the cleanup's fixtures still run, within the short bound.
    const std::atomic<bool>* stop = link.stopFlag();
    if (mode.shortBound()) timeoutMs = std::min(timeoutMs, kShortBoundMs);
    if (mode.afterStop) stop = nullptr;
    const std::string name = step.program.substr(step.program.find_last_of('/') + 1);
    std::string err;
    Outcome o =
        runFixture(step.program, step.args, options.fixture, options.folder, timeoutMs, stop, &err);
    if (o.cause != Cause::None) return o;
    for (const Expectation& e : step.expects) {
        if (fieldNamed(o.fields, e.field) != nullptr) continue;
        return Outcome{Cause::Failed,
                       "fixture " + name + " printed no field '" + e.field + "' (it printed " +
                           fieldList(o.fields) + ")" + (err.empty() ? "" : ": " + err),
                       std::move(o.fields)};
    }
    return o;
}

// An ask: the operator types the value, which becomes the step's field.
Outcome askValue(Link& link, const Step& step, const SequenceOptions& options,
                 std::optional<Answer>& answer) {
    if (options.oper == nullptr) return Outcome{Cause::Failed, "no operator to type the value"};
    const int timeoutMs = step.timeoutMs.value_or(options.promptTimeoutMs);
    const Reply reply = options.oper->askValue(link.address().text(), step.message,
                                               step.typedNumber, timeoutMs, link.stopFlag());
    switch (reply.verdict) {
        case Verdict::Pass: {
            answer = reply.answer;
            Outcome o;
            if (!step.typedNumber) {
                o.fields.push_back(Value::ofText(step.valueName, reply.value));
                return o;
            }
            Decimal n;
            if (const std::string why = parseDecimal(reply.value, n); !why.empty())
                return Outcome{Cause::Failed, "'" + printable(reply.value) + "' " + why};
            o.fields.push_back(Value::ofNumber(step.valueName, n));
            return o;
        }
        case Verdict::Fail:
            return Outcome{Cause::Failed, reply.message.empty() ? "no value typed" : reply.message};
        case Verdict::TimedOut:
            return Outcome{Cause::Failed, "no value typed within " + showMs(timeoutMs)};
        case Verdict::Stopped:
            break;
    }
    return Outcome{Cause::Link, "stopped while the question waited"};
}

Outcome runOneStep(Link& link, const Sequence& seq, const Step& step, const std::string& folder,
                   const SequenceOptions& options, const Mode& mode, std::optional<Answer>& answer,
                   int& tries) {
    TransferOptions opt = options.transfers;
    opt.verify = step.verify;
    switch (step.kind) {
        case StepKind::Command:
            if (step.until) return poll(link, step, mode, tries);
            return runRequest(link, *step.command, step.request);
        case StepKind::Pull: {
            const std::string local = fs::path(step.paths[1]).is_absolute()
                                          ? step.paths[1]
                                          : (fs::path(folder) / step.paths[1]).string();
            const fs::path into = fs::path(local).parent_path();
            std::error_code ec;
            fs::create_directories(into, ec);
            if (ec) return Outcome{Cause::Io, "cannot make " + into.string() + ": " + ec.message()};
            return pull(link, step.paths[0], local, opt);
        }
        case StepKind::Push:
            return push(link, localPath(seq, folder, step.paths[0]), step.paths[1], opt);
        case StepKind::Compare:
            return compareFiles(localPath(seq, folder, step.paths[0]),
                                localPath(seq, folder, step.paths[1]));
        case StepKind::Wait: {
            const int ms = mode.shortBound() ? std::min(step.waitMs, kShortBoundMs) : step.waitMs;
            return pause(link, ms, mode.afterStop) ? Outcome{} : Outcome{Cause::Link, "stopped"};
        }
        case StepKind::Prompt:
            // After a stop nobody is asked: the operator has turned to the next phone.
            if (mode.afterStop) return Outcome{Cause::Link, "the run was stopped"};
            return askOperator(link, step, options, answer);
        case StepKind::Note:
            if (options.oper != nullptr) options.oper->note(link.address().text(), step.message);
            return Outcome{};
        case StepKind::Exec: {
            SequenceOptions inFolder = options;
            inFolder.folder = folder;
            return runExec(link, step, inFolder, mode);
        }
        case StepKind::Ask:
            if (mode.afterStop) return Outcome{Cause::Link, "the run was stopped"};
            return askValue(link, step, options, answer);
    }
    return Outcome{};
}

// A push or a compare reads only the inputs the plan's hash read, before and
// after: else it is neither the unit's pass nor its failure (exit 3).
Outcome changedInputs(const Sequence& seq, const Step& step, const std::string& folder) {
    std::vector<std::size_t> inputs;
    if (step.kind == StepKind::Push) inputs = {0};
    if (step.kind == StepKind::Compare) inputs = {0, 1};
    for (std::size_t k : inputs) {
        if (const base::Status same = checkInput(seq, localPath(seq, folder, step.paths[k])); !same)
            return Outcome{Cause::Link, same.message()};
    }
    return Outcome{};
}

Outcome runStep(Link& link, const Sequence& seq, const Step& step, const std::string& folder,
                const SequenceOptions& options, const Mode& mode, std::optional<Answer>& answer,
                int& tries) {
    if (Outcome changed = changedInputs(seq, step, folder); changed.cause != Cause::None)
        return changed;
    Outcome o = runOneStep(link, seq, step, folder, options, mode, answer, tries);
    if (Outcome changed = changedInputs(seq, step, folder); changed.cause != Cause::None)
        return changed;
    return o;
}

// What the step's expectations ask, until's first: the limits it was judged by.
std::vector<Limit> limitsOf(const Step& step) {
    std::vector<Limit> out;
    if (step.until) out = step.until->expects;
    out.insert(out.end(), step.expects.begin(), step.expects.end());
    return out;
}

// One step as it ended, under its own timeout and retries (cut to the short
// bound where the mode says).
StepReport runOne(Link& link, const Sequence& seq, const Step& step, const std::string& folder,
                  const SequenceOptions& options, const Mode& mode) {
    int timeoutMs = step.timeoutMs.value_or(link.timeoutMs());
    int retries = step.retries.value_or(link.retries());
    if (mode.shortBound()) {
        timeoutMs = std::min(timeoutMs, kShortBoundMs);
        retries = 0;
    }
    const diaglink::Bounds bounds(link, timeoutMs, retries);
    const auto start = std::chrono::steady_clock::now();
    StepReport r;
    r.line = step.line;
    r.text = step.text;
    r.section = mode.cleanup ? Section::Cleanup : step.section;
    r.limits = limitsOf(step);
    // retest=N: a step the unit failed (its answer, a refusal, files that
    // differ) runs again, each failed try kept in repeats; a link failure, a
    // station fault or a stop is no reason to measure again.
    const int attempts = 1 + (mode.afterStop ? 0 : step.retest.value_or(0));
    std::vector<std::string> retested;
    Outcome o;
    r.tries = 0;
    for (int attempt = 1;; ++attempt) {
        int tries = 1;
        o = runStep(link, seq, step, folder, options, mode, r.answer, tries);
        r.tries += tries;
        if (o.cause == Cause::None) {
            if (const Expectation* e = unmet(step.expects, o.fields)) {
                std::string why = whyUnmet(*e, o.fields);
                o = Outcome{Cause::Expectation, std::move(why), std::move(o.fields)};
            }
        }
        const bool unitFailed = o.cause == Cause::Expectation || o.cause == Cause::Refused ||
                                o.cause == Cause::Mismatch || o.cause == Cause::Failed;
        const std::atomic<bool>* stop = link.stopFlag();
        if (!unitFailed || attempt >= attempts || (stop != nullptr && *stop)) break;
        retested.push_back("retest " + std::to_string(attempt + 1) + ": " + o.message);
    }
    r.repeats = std::move(o.repeats);
    r.repeats.insert(r.repeats.end(), retested.begin(), retested.end());
    r.fields = o.fields;
    r.message = o.message;
    r.status = statusOf(o.cause);
    // A cleanup request the link could not carry: the phone may still have it on.
    if (mode.cleanup && o.cause == Cause::Link) {
        r.status = StepStatus::NotReached;
        r.message = "not reached: " + o.message;
    }
    r.seconds = secondsSince(start);
    return r;
}

// A step's share of the run's exit.
int exitOfStep(const StepReport& r) {
    switch (r.status) {
        case StepStatus::Pass:
            return kPassed;
        case StepStatus::Fail:
            return kFailed;
        case StepStatus::Error:
        case StepStatus::NotReached:
            break;
    }
    return kLinkFailure;
}

}  // namespace

PhoneReport runSequence(Link& link, const Sequence& seq, const std::string& folder,
                        const SequenceOptions& options, const StepListener& onStep) {
    PhoneReport report;
    report.phone = link.address().text();
    report.folder = folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    base::Fd log;
    report.kept =
        ec ? base::Status(base::ErrorKind::Io, "cannot make " + folder + ": " + ec.message())
           : openToAppend((fs::path(folder) / "log.txt").string(), log);
    if (!report.kept) {
        // Nothing was sent: nothing to clean up.
        StepReport r{0, "(the phone's folder)", StepStatus::Fail, report.kept.message(), 0, {}};
        report.steps.push_back(r);
        if (onStep) onStep(r);
        report.exit = kFailed;
        return report;
    }
    bool noted = false;
    auto record = [&](const StepReport& r) {
        report.steps.push_back(r);
        // A log that cannot be written stops being written; the run goes on and says so.
        if (report.kept) {
            const std::string line = stepLine(r) + "\n";
            report.kept = writeAll(log.get(), line.data(), line.size(),
                                   (fs::path(folder) / "log.txt").string());
        }
        if (onStep) onStep(r);
    };
    for (const Step& step : seq.steps) {
        if (step.section != Section::Main) continue;
        noted = noted || step.kind == StepKind::Note;
        const StepReport r = runOne(link, seq, step, folder, options, Mode{});
        record(r);
        report.exit = std::max(report.exit, exitOfStep(r));
        if (r.status == StepStatus::Error) break;
        if (r.status == StepStatus::Fail && !options.continueOnFail && !step.continueOnFail) break;
    }
    // The cleanup, whatever ended the main steps. It never makes a failed run
    // pass; a passed run whose cleanup did not pass takes the cleanup's exit:
    // failed for a step that failed, a link failure for one not reached.
    Mode mode;
    mode.cleanup = true;
    int cleanupExit = kPassed;
    for (const Step& step : seq.steps) {
        if (step.section != Section::Cleanup) continue;
        if (diaglink::gInterrupts >= 2) {
            // A second Ctrl-C: the operator will not wait for the rest.
            StepReport r;
            r.line = step.line;
            r.text = step.text;
            r.section = Section::Cleanup;
            r.status = StepStatus::NotReached;
            r.message = "not reached: interrupted again";
            r.tries = 0;
            r.limits = limitsOf(step);
            record(r);
            cleanupExit = kLinkFailure;
            continue;
        }
        if (link.stopped() && !mode.afterStop) {
            mode.afterStop = true;
            link.setFinishing(true);
        }
        noted = noted || step.kind == StepKind::Note;
        const StepReport r = runOne(link, seq, step, folder, options, mode);
        record(r);
        mode.linkGone = mode.linkGone || r.status == StepStatus::NotReached;
        cleanupExit = std::max(cleanupExit, exitOfStep(r));
    }
    link.setFinishing(false);
    if (report.exit == kPassed) report.exit = cleanupExit;
    if (noted && options.oper != nullptr) options.oper->note(link.address().text(), "");
    return report;
}

}  // namespace station
