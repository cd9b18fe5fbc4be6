// A checked sequence run on one phone, step by step.
#include "station/run/sequence_run.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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

// Sleeps ms, or less when the run is stopped: false then.
bool pause(const Link& link, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!link.stopped()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return false;
}

Outcome askOperator(Link& link, const Step& step, const SequenceOptions& options,
                    std::optional<Answer>& answer) {
    if (options.oper == nullptr) return Outcome{Cause::Failed, "no operator to answer the prompt"};
    const Reply reply = options.oper->ask(link.address().text(), step.message,
                                          options.promptTimeoutMs, link.stopFlag());
    switch (reply.verdict) {
        case Verdict::Pass:
            answer = reply.answer;
            return Outcome{};
        case Verdict::Fail:
            answer = reply.answer;
            return Outcome{Cause::Failed,
                           reply.message.empty() ? "failed by " + reply.answer.by : reply.message};
        case Verdict::TimedOut:
            return Outcome{
                Cause::Failed,
                "no answer within " + std::to_string(options.promptTimeoutMs / 1000) + " s"};
        case Verdict::Stopped:
            break;
    }
    return Outcome{Cause::Link, "stopped while the prompt waited"};
}

Outcome runStep(Link& link, const Sequence& seq, const Step& step, const std::string& folder,
                const SequenceOptions& options, std::optional<Answer>& answer) {
    TransferOptions opt = options.transfers;
    opt.verify = step.verify;
    switch (step.kind) {
        case StepKind::Command:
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
        case StepKind::Wait:
            return pause(link, step.waitMs) ? Outcome{} : Outcome{Cause::Link, "stopped"};
        case StepKind::Prompt:
            return askOperator(link, step, options, answer);
        case StepKind::Note:
            if (options.oper != nullptr) options.oper->note(link.address().text(), step.message);
            return Outcome{};
    }
    return Outcome{};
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
        StepReport r{0, "(the phone's folder)", StepStatus::Fail, report.kept.message(), 0, {}};
        report.steps.push_back(r);
        if (onStep) onStep(r);
        report.exit = kFailed;
        return report;
    }
    for (const Step& step : seq.steps) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<Answer> answer;
        Outcome o = runStep(link, seq, step, folder, options, answer);
        if (o.cause == Cause::None) {
            for (const Expectation& e : step.expects) {
                const Value* found = nullptr;
                for (const Value& val : o.fields) found = val.name == e.field ? &val : found;
                if (found == nullptr || !holds(*found, e)) {
                    // Raw here: every report escapes its texts once, as it shows them.
                    std::string why =
                        "expected " + e.field + toText(e.op) + e.value + ", got " +
                        (!found          ? "no field " + e.field
                         : found->isText ? e.field + "=" + found->text
                                         : e.field + "=" + std::to_string(found->number));
                    o = Outcome{Cause::Expectation, std::move(why), std::move(o.fields)};
                    break;
                }
            }
        }
        StepReport r;
        r.line = step.line;
        r.text = step.text;
        r.fields = o.fields;
        r.message = o.message;
        r.answer = answer;
        r.status = statusOf(o.cause);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report.steps.push_back(r);
        // A log that cannot be written stops being written; the run goes on and says so.
        if (report.kept) {
            const std::string line = stepLine(r) + "\n";
            report.kept = writeAll(log.get(), line.data(), line.size(),
                                   (fs::path(folder) / "log.txt").string());
        }
        if (onStep) onStep(r);
        if (r.status == StepStatus::Error) {
            report.exit = kLinkFailure;
            break;
        }
        if (r.status == StepStatus::Fail) {
            report.exit = std::max(report.exit, static_cast<int>(kFailed));
            if (!options.continueOnFail) break;
        }
    }
    return report;
}

}  // namespace station
