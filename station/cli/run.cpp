// run: a sequence on every phone at once, each step shown as it ends.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <thread>

#include "station/cli/cli.h"
#include "station/cli/operators.h"
#include "station/report/report.h"

namespace station::cli {

int doRun(const Options& o) {
    std::vector<Phone> phones;
    std::string target;
    Sequence sequence;
    RunPlan plan;
    base::Status ready = choosePhones(o, phones);
    if (ready) ready = chooseStore(o, target);
    if (ready) ready = makePlan(o, o.sequence, phones.size(), sequence, plan);
    // Who answers the prompts is settled, and an answers file read, before anything is sent.
    std::mutex printing;
    std::unique_ptr<Operator> oper;
    if (ready) ready = chooseOperator(o, sequence, phones.size(), printing, oper);
    if (!ready) return fail(ready);
    const std::unique_ptr<Uploader> uploader = applyHooks(o.hooks, target, plan);

    const std::string root =
        o.out.empty() ? "kolvane-runs/" + timeStamp() + "-" + std::to_string(getpid()) : o.out;
    const std::vector<std::string> folders = phoneFolders(root, phones);
    // Every record is in the journal as it happens, and in the store as soon as it takes it.
    Recorder recorder(target, journalPathFor(target));
    announceStore(recorder, target);
    std::vector<std::string> runIds(phones.size());
    std::vector<PhoneReport> reports(phones.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        runIds[i] = newRunId();
        threads.emplace_back([&, i] {
            const std::string who = phones[i].address.text();
            auto show = [&](const StepReport& s) {
                if (o.json) return;
                std::lock_guard<std::mutex> lock(printing);
                std::cout << who << "  " << stepLine(s) << std::endl;
            };
            if (auto refused =
                    admit(plan.admission, unitOf(plan, phones[i]), runIds[i], recorder)) {
                reports[i] = *refused;
            } else {
                reports[i] = runPhone(plan, phones[i], folders[i], runIds[i], recorder, nullptr,
                                      show, oper.get());
            }
            uploadReport(plan, reports[i]);
        });
    }
    for (std::thread& t : threads) t.join();
    int exit = kPassed;
    for (const PhoneReport& r : reports) exit = std::max(exit, r.exit);
    if (o.json) {
        std::cout << jsonReport(reports, &sequence);
    } else {
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const PhoneReport& r = reports[i];
            if (r.outcome == RunOutcome::Refused) {
                std::cout << r.phone << ": refused: " << printable(r.refusal) << "  (run "
                          << runIds[i] << ")\n";
                continue;
            }
            std::cout << r.phone << ": " << r.passed() << " passed, " << r.failed()
                      << (r.kept ? " failed  (files in " : " failed  (not kept in ") << r.folder
                      << ", run " << runIds[i] << ")\n";
        }
    }
    // Waits while the store takes the records, never on a store that does not.
    if (recorder.settle()) {
        std::cerr << "kolvane-station: results stored in " << showTarget(target)
                  << " (kolvane-station history)\n";
    } else {
        std::cerr << "kolvane-station: results kept in " << recorder.journalPath()
                  << " until the store takes them (kolvane-station flush)\n";
        if (const std::string why = recorder.why(); !why.empty()) tell(why);
    }
    for (const PhoneReport& r : reports)
        if (!r.kept) tell(r.kept.message());
    // The uploads are tried before the station exits; a failed one waits in the queue.
    if (uploader) {
        for (const auto& [run, why] :
             uploader->settle(int64_t{o.hooks.timeoutMs} * static_cast<int64_t>(phones.size() + 1)))
            tell("the upload of run " + run + " waits in " + uploader->queuePath() +
                 " for the next station started with --upload: " + why);
    }
    if (!o.junit.empty()) {
        if (base::Status written = writeJUnit(reports, o.junit, &sequence); !written) {
            tell(written.message());
            return std::max(exit, static_cast<int>(kFailed));
        }
    }
    return exit;
}

}  // namespace station::cli
