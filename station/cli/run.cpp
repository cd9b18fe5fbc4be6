// run: a sequence on every phone at once, each step shown as it ends.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "station/cli/cli.h"
#include "station/cli/operators.h"
#include "station/cli/progress.h"
#include "station/report/report.h"

namespace station::cli {

namespace {

// The run's operator with the progress line kept off the terminal while it
// asks or notes: the question stays whole on the screen.
class QuietProgress : public Operator {
  public:
    QuietProgress(Operator& inner, ProgressLine& progress, std::mutex& printing)
        : mInner(inner), mProgress(progress), mPrinting(printing) {}
    Reply ask(const std::string& phone, const std::string& text, int timeoutMs,
              const std::atomic<bool>* stop) override {
        Held held(*this);
        return mInner.ask(phone, text, timeoutMs, stop);
    }
    void note(const std::string& phone, const std::string& text) override {
        Held held(*this);
        mInner.note(phone, text);
    }

  private:
    struct Held {
        explicit Held(QuietProgress& of) : q(of) {
            std::lock_guard<std::mutex> lock(q.mPrinting);
            q.mProgress.hold(true);
            q.mProgress.erase();
        }
        ~Held() { q.mProgress.hold(false); }
        QuietProgress& q;
    };
    Operator& mInner;
    ProgressLine& mProgress;
    std::mutex& mPrinting;
};

}  // namespace

int doRun(const Options& o) {
    std::vector<Phone> phones;
    std::string target;
    Sequence sequence;
    RunPlan plan;
    base::Status ready = choosePhones(o, phones);
    if (ready) ready = chooseStore(o, target);
    if (ready) ready = makePlan(o, o.sequence, phones.size(), sequence, plan);
    Admission admission;
    if (ready) ready = makeAdmission(o, false, admission);
    // Who answers the prompts is settled, and an answers file read, before anything is sent.
    std::mutex printing;
    std::unique_ptr<Operator> oper;
    if (ready) ready = chooseOperator(o, sequence, phones.size(), printing, oper);
    if (!ready) return fail(ready);
    const std::unique_ptr<Uploader> uploader = applyHooks(o.hooks, target, plan);

    // Absolute, as the store keeps it: a run's folder is found from anywhere.
    std::error_code ec;
    const std::string root =
        std::filesystem::absolute(
            o.out.empty() ? "kolvane-runs/" + timeStamp() + "-" + std::to_string(getpid()) : o.out,
            ec)
            .lexically_normal()
            .string();
    // Every record is in the journal as it happens, and in the store as soon as it takes it.
    Recorder recorder(target, journalPathFor(target));
    announceStore(recorder, target);
    std::vector<std::string> runIds(phones.size());
    std::vector<PhoneReport> reports(phones.size());
    // Push and pull steps that last show on one line of stderr (summed over
    // the phones that move files at once), erased before each step's line.
    ProgressLine progress(stderr, isatty(2) == 1, phones.size(), printing);
    QuietProgress quiet(*oper, progress, printing);
    std::vector<std::thread> threads;
    std::set<std::string> serials;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        runIds[i] = newRunId();
        // Refused before anything is sent to the phone; the refusal is a run of its own.
        const Unit unit = unitOf(plan, phones[i]);
        std::string why = admission.refuse(unit);
        if (why.empty() && !unit.serial.empty() && !serials.insert(unit.serial).second)
            why = "the serial " + printable(unit.serial) + " is on another phone of this run";
        if (!why.empty()) {
            reports[i] = recordRefusal(recorder, runIds[i], unit, why);
            uploadReport(plan, reports[i]);
            continue;
        }
        // Its own folder, named after its run: a rerun with the same --out keeps the last.
        const std::string folder = runFolder(root, phones[i], runIds[i]);
        threads.emplace_back([&, i, folder] {
            const std::string who = phones[i].address.text();
            auto show = [&](const StepReport& s) {
                std::lock_guard<std::mutex> lock(printing);
                progress.ended(i);
                progress.erase();
                if (!o.json) std::cout << who << "  " << stepLine(s) << std::endl;
            };
            RunPlan mine = plan;
            mine.transfers.progress = progress.callback(i);
            if (auto refused =
                    admit(mine.admission, unitOf(mine, phones[i]), runIds[i], recorder)) {
                reports[i] = *refused;
            } else {
                const base::Status claimed = claimFolder(folder);
                reports[i] = claimed ? runPhone(mine, phones[i], folder, runIds[i], recorder,
                                                nullptr, show, &quiet)
                                     : folderRefused(phones[i], folder, claimed);
            }
            uploadReport(plan, reports[i]);
        });
    }
    for (std::thread& t : threads) t.join();
    {
        std::lock_guard<std::mutex> lock(printing);
        progress.erase();
    }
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
            if (!r.recorded) {
                std::cout << r.phone << ": station fault, its steps not all kept  (run "
                          << runIds[i] << ")\n";
                continue;
            }
            std::cout << r.phone << ": " << r.passed() << " passed, " << r.failed()
                      << (r.kept ? " failed  (files in " : " failed  (not kept in ") << r.folder
                      << ", run " << runIds[i] << ")\n";
        }
    }
    // Waits while the store takes the records, never on a store that does not.
    const bool settled = recorder.settle();
    base::Status fault = recorder.fault();
    for (const PhoneReport& r : reports)
        if (fault && !r.recorded) fault = r.recorded;
    if (!fault) {
        // Neither "stored" nor "kept": what was not acknowledged is in neither.
        tell("station fault: " + fault.message());
        exit = std::max(exit, static_cast<int>(kLinkFailure));
    } else if (settled) {
        std::cerr << "kolvane-station: results stored in " << showTarget(target)
                  << " (kolvane-station history)\n";
    } else {
        std::cerr << "kolvane-station: results kept in " << recorder.journalPath()
                  << " until the store takes them (kolvane-station flush)\n";
        if (const std::string why = recorder.why(); !why.empty()) tell(why);
    }
    for (const PhoneReport& r : reports) {
        if (r.outcome == RunOutcome::Refused)
            tell(r.phone + ": refused: " + r.refusal);
        else if (!r.kept)
            tell(r.kept.message());
    }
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
