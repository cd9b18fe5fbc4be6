// kolvane-coverage: runs a sequence on a good simulated phone and on one
// phone per defect, and tells which defects the sequence catches and where.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "sim/coverage/coverage.h"
#include "station/core/exit.h"
#include "station/plan/step.h"
#include "station/run/commands.h"

namespace {

namespace fs = std::filesystem;

// Checks everything the runs depend on before the first one starts: the options, the run timeout,
// the sequence, the phone's own list of defects, and then the requested defects against that list.
// What passes goes into one Setup, which runAll gets together with the chosen defects. Setup
// points at main's sequence and the chosen entries point into main's list, so both must stay in
// place until the rows are back. The table goes to stdout and complaints go to stderr, so the JSON
// can be piped. The text below is what --help shows above the options.
const char* const kAbout =
    R"(kolvane-coverage SEQUENCE [--defect NAME[=VALUE] ...] [--answers-by-defect]
    [--json] [--jobs N] [--run-timeout DURATION] [--keys FILE] [--timing FILE]

Runs SEQUENCE once on a good simulated phone and once per defect of the
simulated phone (all of them, or those --defect names), each on a phone of its
own, and prints a table: the defect, its state, and for one caught the line and
step that failed the unit, and SECONDS: how long into the run that step ended
(for the others, how long the run took).

States: passed (the good phone), false reject (the good phone failed: shown
first, and the catches below it prove little), caught, missed, timed out (the
run went past --run-timeout: not a catch), phone fault (the phone died or never
served: a fault of the simulator, not a catch).

Prompts: without --answers-by-defect every prompt is answered pass, so only what
the phone shows over the link can be caught: the sequence's automated checks on
their own. With it the operator's eye is simulated too: on a unit whose defect
only a person can see (kolvane-phone --defects says which prompt), that prompt
is failed, every other passes.

Each phone gets --keys and --timing; when not given, SEQUENCE's name with .keys
and .timing beside it, where those files are. Nothing goes to the results store.

Exit: 0 when the good phone passed and every defect was caught, 1 otherwise,
2 for a usage error.
)";

int usage(const std::string& why) {
    std::cerr << "kolvane-coverage: " << why << "\n(see kolvane-coverage --help)\n";
    return station::kUsage;
}

// Does no more than set a flag and raise a counter, because a signal can arrive in the middle of
// any code. main looks at the flag once the runs have returned.
void onSignal(int) {
    diaglink::gInterrupted = true;
    ++diaglink::gInterrupts;
}

// The file beside the sequence with its name and this extension, if there is one.
std::string beside(const std::string& sequence, const char* extension) {
    fs::path p(sequence);
    // The old extension is replaced, not added to: runs/a.seq with .keys gives runs/a.keys.
    p.replace_extension(extension);
    std::error_code ec;
    // With an error_code, a path that cannot be examined counts as no file instead of throwing.
    // The empty result is what Setup takes as none.
    return fs::is_regular_file(p, ec) ? p.string() : "";
}

// The kolvane-phone beside this program, as the build puts them.
std::string ownPhone() {
    std::error_code ec;
    // On Linux this link names the running program, so the phone is found whatever the current
    // directory is. If it cannot be read, the bare name is used.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? "kolvane-phone" : (self.parent_path() / "kolvane-phone").string();
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    CLI::App app(kAbout, "kolvane-coverage");
    app.get_formatter()->column_width(30);
    std::string sequencePath, keys, timing, runTimeout = "5m";
    std::vector<std::string> asked;
    bool answersByDefect = false, json = false;
    int jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string phone = ownPhone();
    app.add_option("SEQUENCE", sequencePath, "the sequence to try")->required();
    app.add_option("--defect", asked,
                   "a defect to run (repeatable; default: every defect at its default value)")
        ->type_name("NAME[=VALUE]")
        ->allow_extra_args(false);
    app.add_flag("--answers-by-defect", answersByDefect,
                 "fail the prompt a person would fail on each defect's unit (see above)");
    app.add_flag("--json", json, "print the table as JSON");
    app.add_option("--jobs", jobs, "phones at once (default: this machine's cores)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
    app.add_option("--run-timeout", runTimeout,
                   "the longest one run may take before it is reported as timed out (default 5m)")
        ->type_name("DURATION");
    app.add_option("--keys", keys, "the keys file each phone presses")->type_name("FILE");
    app.add_option("--timing", timing, "the timing file each phone takes")->type_name("FILE");
    app.add_option("--phone", phone, "the simulated phone to start (default: the one beside this)")
        ->type_name("PATH");
    // --defect is repeatable: each occurrence is one value, never a list. Any
    // other option given again takes its last value.
    app.get_option("--defect")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    for (const char* name : {"--jobs", "--run-timeout", "--keys", "--timing", "--phone"})
        app.get_option(name)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage(e.what());
    }

    coverage::Setup setup;
    std::string error;
    if (!station::parseDuration(runTimeout, setup.runTimeoutMs, error))
        return usage("--run-timeout " + station::printable(runTimeout) + ": " + error);
    station::Sequence sequence;
    if (base::Status loaded = station::loadSequence(sequencePath, sequence); !loaded)
        return usage(loaded.message());
    std::vector<coverage::Defect> all;
    if (base::Status listed = coverage::listDefects(phone, all); !listed) {
        std::cerr << "kolvane-coverage: " << listed.message() << "\n";
        return station::kFailed;
    }
    std::vector<coverage::Chosen> chosen;
    std::vector<std::string> twice;
    if (base::Status ok = coverage::chooseDefects(all, asked, chosen, twice); !ok)
        return usage(ok.message());
    for (const coverage::Chosen& c : chosen) {
        for (const std::string& t : twice) {
            if (t == c.defect->name)
                std::cerr << "kolvane-coverage: --defect " << t << " is given more than once; "
                          << c.argument() << " stands\n";
        }
    }

    // A file named on the command line that is not there is a mistake, not "no keys".
    for (const auto& [option, path] :
         {std::pair<const char*, const std::string&>{"--keys", keys}, {"--timing", timing}}) {
        if (!path.empty() && access(path.c_str(), R_OK) != 0)
            return usage(std::string(option) + " " + path + ": " + std::strerror(errno));
    }
    setup.sequence = &sequence;
    setup.phone = phone;
    setup.keys = keys.empty() ? beside(sequencePath, ".keys") : keys;
    setup.timing = timing.empty() ? beside(sequencePath, ".timing") : timing;
    setup.answersByDefect = answersByDefect;
    setup.jobs = std::min<int>(jobs, static_cast<int>(chosen.size()) + 1);
    const char* tmp = std::getenv("TMPDIR");
    std::string scratch =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kolvane-coverage-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
        std::cerr << "kolvane-coverage: cannot make " << scratch << ": " << std::strerror(errno)
                  << "\n";
        return station::kFailed;
    }
    setup.scratch = scratch;

    const auto started = std::chrono::steady_clock::now();
    const std::vector<coverage::Row> rows = coverage::runAll(setup, chosen);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    if (diaglink::gInterrupted) {
        std::cerr << "kolvane-coverage: interrupted; no table\n";
        return station::kFailed;
    }
    std::cout << (json ? coverage::tableJson(rows, wall, setup)
                       : coverage::tableText(rows, wall, setup));
    return coverage::exitOf(rows);
}
