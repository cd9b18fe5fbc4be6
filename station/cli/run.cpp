// run: a sequence on every phone at once, each step shown as it ends.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "station/cli/cli.h"
#include "station/cli/operators.h"
#include "station/cli/progress.h"
#include "station/report/report.h"
#include "station/run/phone_lock.h"
#include "station/run/session.h"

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
    Reply askValue(const std::string& phone, const std::string& text, bool number, int timeoutMs,
                   const std::atomic<bool>* stop) override {
        Held held(*this);
        return mInner.askValue(phone, text, number, timeoutMs, stop);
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
    std::unique_ptr<Uploader> uploader;
    base::Status ready = choosePhones(o, phones);
    if (ready) ready = chooseStore(o, target);
    if (ready) ready = makePlan(o, o.sequence, phones.size(), sequence, plan);
    if (ready) ready = makeAdmission(o, false, target, plan, uploader);
    if (ready) ready = checkHooks(o.hooks);
    // Each phone this process's alone, or none is sent anything.
    std::vector<std::shared_ptr<PhoneClaim>> claims;
    if (ready) {
        std::vector<Address> addresses;
        for (const Phone& p : phones) addresses.push_back(p.address);
        ready = claimPhones(addresses, "run", claims);
    }
    // Who answers the prompts is settled, and an answers file read, before anything is sent.
    std::mutex printing;
    // With --json, standard output holds the report alone.
    Screen screen(o.json ? std::cerr : std::cout, printing, phones);
    std::unique_ptr<Operator> oper;
    if (ready) ready = chooseOperator(o, sequence, screen, oper);
    if (!ready) return fail(ready);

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
    Sessions station(plan, recorder, target);
    std::vector<std::unique_ptr<RunSession>> sessions;
    // Push and pull steps that last show on one line of stderr (summed over
    // the phones that move files at once), erased before each step's line.
    ProgressLine progress(stderr, isatty(2) == 1, phones.size(), printing);
    QuietProgress quiet(*oper, progress, printing);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        // Each unit admitted in turn before its run starts; a refusal is a run of its own.
        sessions.push_back(
            std::make_unique<RunSession>(station, phones[i], "", root, phones[i].address.text()));
        if (sessions[i]->admit() != RunSession::State::Admitted) continue;
        // Its own session, whatever the vector does as the next phones are added.
        RunSession* session = sessions[i].get();
        threads.emplace_back([&, i, session] {
            const std::string who = screen.nameOf(phones[i].address.text());
            RunListeners listen;
            listen.oper = &quiet;
            listen.progress = progress.callback(i);
            listen.step = [&](const StepReport& s) {
                std::lock_guard<std::mutex> lock(printing);
                progress.ended(i);
                progress.erase();
                if (!o.json) screen.line(who + "  " + stepLine(s));
            };
            session->run(listen);
        });
    }
    for (std::thread& t : threads) t.join();
    {
        std::lock_guard<std::mutex> lock(printing);
        progress.erase();
    }
    std::vector<PhoneReport> reports;
    for (const auto& s : sessions) reports.push_back(s->report());
    int exit = kPassed;
    for (const PhoneReport& r : reports) exit = std::max(exit, r.exit);
    if (o.json) {
        std::cout << jsonReport(reports, &sequence);
    } else {
        for (const PhoneReport& r : reports) {
            const std::string name = screen.fullNameOf(r.phone);
            if (r.fault) {
                std::cout << name << ": station fault: " << printable(r.fault->text()) << "\n";
            } else if (r.outcome == RunOutcome::Refused) {
                std::cout << name << ": refused: " << printable(r.refusal) << "  (run " << r.id
                          << ")\n";
            } else {
                std::cout << name << ": " << r.passed() << " passed, " << r.failed()
                          << (r.kept ? " failed  (files in " : " failed  (not kept in ") << r.folder
                          << ", run " << r.id << ")\n";
            }
        }
    }
    const bool settled = station.settle();
    if (const base::Status fault = recorder.fault(); !fault) {
        // Neither "stored" nor "kept": what was not acknowledged is in neither.
        tell("station fault: " + fault.message());
        exit = std::max(exit, static_cast<int>(kStationFault));
    } else if (settled) {
        std::cerr << "kolvane-station: results stored in " << showTarget(target)
                  << " (kolvane-station history)\n";
    } else {
        std::cerr << "kolvane-station: results kept in " << recorder.journalPath()
                  << " until the store takes them (kolvane-station flush)\n";
        if (const std::string why = recorder.why(); !why.empty()) tell(why);
    }
    for (const PhoneReport& r : reports) {
        if (r.fault)
            tell(screen.fullNameOf(r.phone) + ": " + r.fault->text());
        else if (r.outcome == RunOutcome::Refused)
            tell(screen.fullNameOf(r.phone) + ": refused: " + r.refusal);
        else if (!r.kept)
            tell(r.kept.message());
    }
    for (const auto& [run, why] : station.settleUploads(int64_t{o.hooks.timeoutMs} *
                                                        static_cast<int64_t>(phones.size() + 1)))
        tell("the upload of run " + run + " waits in " + uploader->queuePath() +
             " for the next station started with --upload: " + why);
    if (!o.junit.empty()) {
        if (base::Status written = writeJUnit(reports, o.junit, &sequence); !written) {
            tell(written.message());
            return std::max(exit, static_cast<int>(kFailed));
        }
    }
    return exit;
}

}  // namespace station::cli
