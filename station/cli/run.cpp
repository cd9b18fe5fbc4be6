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

    const std::string root =
        o.out.empty() ? "kolvane-runs/" + timeStamp() + "-" + std::to_string(getpid()) : o.out;
    const std::vector<std::string> folders = phoneFolders(root, phones);
    // Every run is kept; where the store cannot take it, in the spool until it can.
    Recorder recorder(target, spoolPathFor(target));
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
            reports[i] = runPhone(plan, phones[i], folders[i], runIds[i], recorder, nullptr, show,
                                  oper.get());
        });
    }
    for (std::thread& t : threads) t.join();
    int exit = kPassed;
    for (const PhoneReport& r : reports) exit = std::max(exit, r.exit);
    if (o.json) {
        std::cout << jsonReport(reports);
    } else {
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const PhoneReport& r = reports[i];
            std::cout << r.phone << ": " << r.passed() << " passed, " << r.failed()
                      << (r.kept ? " failed  (files in " : " failed  (not kept in ") << r.folder
                      << ", run " << runIds[i] << ")\n";
        }
    }
    recorder.drain();
    std::cerr << "kolvane-station: "
              << (recorder.spooled()
                      ? "results kept in " + recorder.spoolPath() +
                            " until the store answers (kolvane-station flush)"
                      : "results stored in " + showTarget(target) + " (kolvane-station history)")
              << "\n";
    for (const PhoneReport& r : reports)
        if (!r.kept) tell(r.kept.message());
    if (!o.junit.empty()) {
        if (base::Status written = writeJUnit(reports, o.junit); !written) {
            tell(written.message());
            return std::max(exit, static_cast<int>(kFailed));
        }
    }
    return exit;
}

}  // namespace station::cli
