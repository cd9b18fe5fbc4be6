// kolvane-station: the PC test station. Sends the diag commands of subsystem
// 201 to one or more phones, moves files, and runs factory sequences.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "station/station.h"

using namespace station;

namespace {

// What the options before the command set; the values here hold when an option is not given. An
// empty phones list is filled in main, and an empty junit means no XML report.
struct Options {
    std::vector<Address> phones;
    int timeoutMs = 3000;
    int retries = 1;
    bool json = false;
    std::string junit;
    bool continueOnFail = false;
};

// Writes the fixed help text, then a line for each command in catalog(), so a command added there
// shows up here. An optional U16 argument prints as [name:u16].
void usage(std::ostream& out) {
    out << "usage: kolvane-station [options] COMMAND [ARGS...]\n"
           "       kolvane-station [options] raw HEX...\n"
           "       kolvane-station [options] pull REMOTE LOCAL | push LOCAL REMOTE\n"
           "       kolvane-station [options] run SEQUENCE\n"
           "options:\n"
           "  --addr HOST:PORT   a phone (more than once for several; else KOLVANE_STATION_ADDR,\n"
           "                     else 127.0.0.1:2500)\n"
           "  --addr-file FILE   phones, one HOST:PORT a line\n"
           "  --timeout MS       per request (3000)      --retries N   per request (1)\n"
           "  --json             answers and reports as JSON\n"
           "  --junit FILE       the sequence report as JUnit XML as well\n"
           "  --continue-on-fail a failed step does not end the sequence\n"
           "exit: 0 passed, 1 a step failed, 2 usage error, 3 link or protocol failure\n"
           "commands (arguments by position or as --name VALUE; [optional]):\n";
    for (const CommandSpec& c : catalog()) {
        out << "  " << c.name;
        for (const ArgSpec& a : c.args) {
            // Pad has no type word below and would print as hex.
            if (a.type == Arg::Pad) continue;
            const char* type = a.type == Arg::U8       ? "byte"
                               : a.type == Arg::U16    ? "u16"
                               : a.type == Arg::U32    ? "u32"
                               : a.type == Arg::Switch ? "1|0"
                               : a.type == Arg::Text   ? "text"
                                                       : "hex";
            out << " " << (a.optional ? "[" : "") << a.name << ":" << type
                << (a.optional ? "]" : "");
        }
        out << "\n";
    }
}

// Returns the exit code so that main can report and leave in one statement. The text goes to
// stderr, which keeps stdout for answers and reports.
int usageError(const std::string& why) {
    std::cerr << "kolvane-station: " << why << "\n(see kolvane-station --help)\n";
    return kUsage;
}

// A progress bar on stderr when a person watches it.
Progress progressBar() {
    // An empty Progress means no drawing, and main tests the same value before it ends the bar's
    // line.
    if (!isatty(2)) return nullptr;
    const auto start = std::chrono::steady_clock::now();
    return [start](uint64_t done, uint64_t total) {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = s > 0 ? done / s : 0;
        // A total of 0 has no fraction to show, so the else branch prints bytes and rate alone.
        if (total > 0) {
            const int width = 30;
            // Whole-number division rounds down: 50 of 200 bytes gives 1500 / 200, so 7 of 30
            // marks.
            const int filled = static_cast<int>(width * done / total);
            const double left = rate > 0 ? (total - done) / rate : 0;
            std::fprintf(stderr, "\r[%-*s] %llu/%llu bytes %.1f KB/s %.0fs left", width,
                         std::string(static_cast<std::size_t>(filled), '#').c_str(),
                         static_cast<unsigned long long>(done),
                         static_cast<unsigned long long>(total), rate / 1000, left);
        } else {
            std::fprintf(stderr, "\r%llu bytes %.1f KB/s", static_cast<unsigned long long>(done),
                         rate / 1000);
        }
        std::fflush(stderr);
    };
}

// Fields go to stdout and a failure's message to stderr, in JSON mode too, where the object also
// carries it as "error".
void printOutcome(const Outcome& o, bool json) {
    if (json) {
        nlohmann::json fields = nlohmann::json::object();
        for (const Value& v : o.fields) {
            if (v.isText) {
                fields[v.name] = v.text;
            } else {
                fields[v.name] = v.number;
            }
        }
        nlohmann::json out = {{"exit", o.exit}, {"fields", fields}};
        if (!o.message.empty()) out["error"] = o.message;
        // The replace handler puts U+FFFD where text is not valid UTF-8; the default one would
        // throw.
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        for (const Value& v : o.fields) std::cout << v.name << "=" << v.show() << "\n";
    }
    if (o.exit != kPassed && !o.message.empty())
        std::cerr << "kolvane-station: " << o.message << "\n";
}

// Appends to out, so several files and --addr options add up. Addresses read before a bad line
// stay in out; main then leaves with a usage error.
bool readAddressFile(const std::string& path, std::vector<Address>& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        Address a;
        if (!parseAddress(line, a)) {
            error = path + ": not HOST:PORT: " + line;
            return false;
        }
        out.push_back(a);
    }
    return true;
}

}  // namespace

// Reads the options, fills in a default phone if none was given, then takes one of two paths: run
// drives all phones at once, and the other commands use a single one.
int main(int argc, char** argv) {
    Options opt;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as an
        // option; null when the option came last.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)what;
            return argv[++i];
        };
        // Once the command word is in, what follows goes to it untouched, so --name VALUE reaches
        // the command. The station's own options must stand before it: "run FILE --json" fails, as
        // run then has two words.
        if (!rest.empty()) {
            rest.push_back(a);
        } else if (a == "--help" || a == "-h") {
            usage(std::cout);
            return kPassed;
        } else if (a == "--addr") {
            const char* v = value("--addr");
            Address addr;
            if (v == nullptr || !parseAddress(v, addr)) return usageError("--addr takes HOST:PORT");
            opt.phones.push_back(addr);
        } else if (a == "--addr-file") {
            const char* v = value("--addr-file");
            std::string error;
            if (v == nullptr) return usageError("--addr-file takes a file");
            if (!readAddressFile(v, opt.phones, error)) return usageError(error);
        } else if (a == "--timeout" || a == "--retries") {
            const char* v = value(a.c_str());
            char* end = nullptr;
            const long n = v ? std::strtol(v, &end, 10) : -1;
            // The null test comes first because end stays null without a value. The upper limit,
            // an hour in ms, applies to --retries as well and keeps n within an int.
            if (v == nullptr || *end != '\0' || n < 0 || n > 3600000) {
                return usageError(a + " takes a whole number");
            }
            (a == "--timeout" ? opt.timeoutMs : opt.retries) = static_cast<int>(n);
        } else if (a == "--json") {
            opt.json = true;
        } else if (a == "--junit") {
            const char* v = value("--junit");
            if (v == nullptr) return usageError("--junit takes a file");
            opt.junit = v;
        } else if (a == "--continue-on-fail") {
            opt.continueOnFail = true;
        } else if (a.rfind("--", 0) == 0) {
            return usageError("unknown option " + a);
        } else {
            rest.push_back(a);
        }
    }
    if (rest.empty()) return usageError("no command given");
    if (opt.phones.empty()) {
        Address addr;
        const char* env = std::getenv("KOLVANE_STATION_ADDR");
        if (env != nullptr && *env != '\0' && !parseAddress(env, addr)) {
            return usageError("KOLVANE_STATION_ADDR is not HOST:PORT");
        }
        opt.phones.push_back(addr);
    }

    const std::string what = rest[0];
    const std::vector<std::string> words(rest.begin() + 1, rest.end());

    if (what == "run") {
        if (words.size() != 1) return usageError("run takes one sequence file");
        std::vector<Step> steps;
        std::string error;
        if (!parseSequence(words[0], steps, error)) return usageError(error);
        // Every phone at once, one report each.
        std::vector<PhoneReport> reports(opt.phones.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < opt.phones.size(); ++i) {
            // A thread writes to its own slot of reports, which has its full size before the first
            // one starts, so no slot moves. i is copied because the loop goes on changing it.
            threads.emplace_back([&, i] {
                Link link(opt.phones[i], opt.timeoutMs, opt.retries);
                reports[i] = runSequence(link, steps, opt.continueOnFail);
            });
        }
        // Joined before reports is read, and before the locals the threads hold by reference go
        // away.
        for (std::thread& t : threads) t.join();
        int exit = kPassed;
        // The highest exit decides: phones ending with 0, 1 and 3 give 3, so a link failure
        // outranks a failed step.
        for (const PhoneReport& r : reports) exit = std::max(exit, r.exit);
        if (opt.json) {
            std::cout << jsonReport(reports);
        } else {
            for (const PhoneReport& r : reports) std::cout << textReport(r);
        }
        if (!opt.junit.empty() && !writeJUnit(reports, opt.junit, error)) {
            std::cerr << "kolvane-station: " << error << "\n";
            // An unwritten report turns a passed run into 1 and leaves a link failure at 3.
            return std::max(exit, static_cast<int>(kFailed));
        }
        return exit;
    }

    if (opt.phones.size() != 1) return usageError("only run takes more than one phone");
    Link link(opt.phones[0], opt.timeoutMs, opt.retries);
    Outcome o;
    if (what == "pull" || what == "push") {
        if (words.size() != 2) return usageError(what + " takes two paths");
        const Progress bar = progressBar();
        o = what == "pull" ? pull(link, words[0], words[1], bar)
                           : push(link, words[0], words[1], bar);
        // Ends the line the bar kept redrawing, so a message starts on its own.
        if (bar) std::fputc('\n', stderr);
    } else if (what == "raw") {
        Bytes packet;
        for (const std::string& w : words) {
            char* end = nullptr;
            const long b = std::strtol(w.c_str(), &end, 16);
            // Base 16 takes 75 and 0x75 alike, both 117. An empty word would pass the *end test as
            // 0, hence its own check.
            if (w.empty() || *end != '\0' || b < 0 || b > 255)
                return usageError("raw takes hex bytes");
            packet.push_back(static_cast<uint8_t>(b));
        }
        if (packet.empty()) return usageError("raw takes at least one byte");
        o = runRaw(link, packet);
    } else {
        const CommandSpec* cmd = findCommand(what);
        if (cmd == nullptr) return usageError("unknown command " + what);
        std::map<std::string, std::string> args;
        std::string error;
        if (!collectArgs(*cmd, words, args, error)) return usageError(error);
        o = runCommand(link, *cmd, args);
        // A usage exit leaves before printOutcome, so it reads like the other usage errors even
        // with --json.
        if (o.exit == kUsage) return usageError(o.message);
    }
    printOutcome(o, opt.json);
    return o.exit;
}
