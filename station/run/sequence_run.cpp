// A checked sequence run on one phone, step by step.
#include "station/run/sequence_run.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "station/report/report.h"
#include "station/run/commands.h"
#include "station/run/transfer.h"

namespace station {

namespace fs = std::filesystem;

namespace {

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
        const std::streamsize m = x.gcount(), n = y.gcount();
        for (std::streamsize i = 0; i < std::min(m, n); ++i) {
            if (p[static_cast<std::size_t>(i)] != q[static_cast<std::size_t>(i)]) {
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

std::string localPath(const Sequence& seq, const std::string& folder, const std::string& p) {
    if (fs::path(p).is_absolute()) return p;
    if (seq.outputs.count(fs::path(p).lexically_normal().string()))
        return (fs::path(folder) / p).string();
    return (fs::path(seq.folder) / p).string();
}

Outcome runStep(Link& link, const Sequence& seq, const Step& step, const std::string& folder,
                const TransferOptions& base) {
    TransferOptions opt = base;
    opt.verify = step.verify;
    switch (step.kind) {
        case StepKind::Command:
            return runRequest(link, *step.command, step.request);
        case StepKind::Pull: {
            const std::string local = fs::path(step.paths[1]).is_absolute()
                                          ? step.paths[1]
                                          : (fs::path(folder) / step.paths[1]).string();
            std::error_code ec;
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

PhoneReport runSequence(Link& link, const Sequence& seq, const std::string& folder,
                        bool continueOnFail, const TransferOptions& transfers,
                        const StepListener& onStep) {
    PhoneReport report;
    report.phone = link.address().text();
    report.folder = folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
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
        if (o.exit == kPassed) {
            for (const Expectation& e : step.expects) {
                const Value* found = nullptr;
                for (const Value& val : o.fields) found = val.name == e.field ? &val : found;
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
        log << stepLine(r) << std::endl;
        if (onStep) onStep(r);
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

}  // namespace station
