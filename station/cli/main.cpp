// kolvane-station: the PC test station. Sends the diag commands of subsystem
// 201 to one or more phones, moves files, and runs factory sequences.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "station/core/files.h"
#include "station/core/json.h"
#include "station/panel/panel.h"
#include "station/plan/sequence.h"
#include "station/report/report.h"
#include "station/run/commands.h"
#include "station/run/ports.h"
#include "station/run/run.h"
#include "station/run/transfer.h"
#include "station/store/run_json.h"
#include "station/store/store.h"

using namespace station;
namespace fs = std::filesystem;

namespace {

int usageError(const std::string& why) {
    std::cerr << "kolvane-station: " << why << "\n(see kolvane-station --help)\n";
    return kUsage;
}

// A progress bar on stderr when a person watches it, drawn at most ten times a second.
Progress progressBar() {
    if (!isatty(2)) return nullptr;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last = std::make_shared<Clock::time_point>(start - std::chrono::seconds(1));
    return [start, last](uint64_t done, uint64_t total) {
        const auto now = Clock::now();
        if (now - *last < std::chrono::milliseconds(100) && done != total) return;
        *last = now;
        const double s = std::chrono::duration<double>(now - start).count();
        const double rate = s > 0 ? done / s : 0;
        if (total > 0) {
            const int width = 30;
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

void printOutcome(const Outcome& o, bool json) {
    if (json) {
        nlohmann::json out = {{"exit", o.exit}, {"fields", fieldsJson(o.fields)}};
        if (!o.message.empty()) out["error"] = o.message;
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        for (const Value& v : o.fields) std::cout << v.name << "=" << v.show() << "\n";
    }
    if (o.exit != kPassed && !o.message.empty())
        std::cerr << "kolvane-station: " << printable(o.message) << "\n";
}

std::string defaultOut() {
    return "kolvane-runs/" + timeStamp() + "-" + std::to_string(getpid());
}

void onSignal(int) {
    gInterrupted = true;
}

std::string argType(ArgType t) {
    switch (t) {
        case ArgType::U8:
            return "BYTE";
        case ArgType::U16:
            return "U16";
        case ArgType::U32:
            return "U32";
        case ArgType::Switch:
            return "on|off|BYTE";
        case ArgType::Text:
            return "TEXT";
        case ArgType::Data:
            return "HEX";
        case ArgType::Pad:
            break;
    }
    return "";
}

std::string describe(const Command& c) {
    std::string fields;
    for (const AnswerField& f : c.fields)
        fields += (fields.empty() ? "" : " ") + std::string(f.name);
    char code[8];
    std::snprintf(code, sizeof code, "0x%04X", c.code);
    return code + std::string(c.retry == Retry::Resend ? ", a read" : "") + "; answers: " + fields;
}

// A whole number for an option: decimal or 0x hex within [low, high].
CLI::Validator numberIn(int64_t low, int64_t high) {
    return CLI::Validator(
        [low, high](std::string& v) -> std::string {
            int64_t n = 0;
            if (parseNumber(v, low, high, n)) return "";
            return "'" + printable(v) + "' is not a whole number from " + std::to_string(low) +
                   " to " + std::to_string(high);
        },
        "");
}

std::string showTime(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return buf;
}

// --since: YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] in local time.
bool parseSince(const std::string& text, int64_t& ms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr || *end != '\0') {
        tm = std::tm{};
        end = strptime(text.c_str(), "%Y-%m-%dT%H:%M", &tm);
    }
    if (end == nullptr || *end != '\0') {
        tm = std::tm{};
        end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    }
    if (end == nullptr || *end != '\0') return false;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return false;
    ms = static_cast<int64_t>(t) * 1000;
    return true;
}

int64_t number(const std::string& v) {
    int64_t n = 0;
    parseNumber(v, INT64_MIN, INT64_MAX, n);
    return n;
}

// Where a run's results go, said before it starts; what an earlier run could not write goes first.
void announceStore(Recorder& recorder, const std::string& target) {
    if (recorder.reachable()) {
        std::string flushError;
        const long waited = recorder.flush(flushError);
        if (waited > 0) {
            std::cerr << "kolvane-station: wrote " << waited << " records an earlier run kept in "
                      << recorder.spoolPath() << "\n";
        }
        std::cerr << "kolvane-station: results go to " << showTarget(target) << "\n";
    } else {
        std::cerr << "kolvane-station: " << printable(recorder.why()) << "; the results wait in "
                  << recorder.spoolPath() << " (kolvane-station flush)\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    CLI::App app{
        "kolvane-station: the PC test station. Sends the diag commands of subsystem 201 to "
        "phones, moves files, runs factory sequences.\n"
        "Exit: 0 passed, 1 a step failed, 2 usage error, 3 link or protocol failure.",
        "kolvane-station"};
    app.fallthrough();
    app.require_subcommand(1);
    app.get_formatter()->column_width(34);

    std::vector<std::string> addrs;
    std::string addrFile, junit, out, timeoutText = "3000", retriesText = "1", maxBytesText;
    std::string db, serial;
    bool json = false, continueOnFail = false;
    app.add_option("--addr", addrs,
                   "a phone, HOST:PORT (again for several; else KOLVANE_STATION_ADDR, else "
                   "127.0.0.1:2500)")
        ->type_name("HOST:PORT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--addr-file", addrFile, "phones, HOST:PORT [SERIAL] a line")->type_name("FILE");
    app.add_option("--timeout", timeoutText, "milliseconds for each answer and each connect (3000)")
        ->type_name("MS")
        ->check(numberIn(1, 3600000));
    app.add_option("--retries", retriesText,
                   "tries again after a link failure (1): a read is sent again, a transfer "
                   "starts again from its open")
        ->type_name("N")
        ->check(numberIn(0, 1000));
    app.add_option("--max-bytes", maxBytesText, "the most a pull takes (1 GiB)")
        ->type_name("BYTES")
        ->check(numberIn(0, INT64_MAX));
    app.add_flag("--json", json, "answers and reports as JSON");
    app.add_option("--db", db,
                   "the results store: an SQLite file, or postgresql://USER@HOST/DB for a line "
                   "of stations (else KOLVANE_STATION_DB, else ~/.local/share/kolvane/results.db)")
        ->type_name("PATH|URI");
    app.add_option("--serial", serial, "run: the phone's serial, with one phone")
        ->type_name("TEXT");
    app.add_option("--junit", junit, "run: the report as JUnit XML as well")->type_name("FILE");
    app.add_flag("--continue-on-fail", continueOnFail, "run: a failed step does not end the run");
    app.add_option("--out", out,
                   "run: each phone's files (pulled files, log, report) go to a folder of its "
                   "own under this (kolvane-runs/DATE-TIME-PID)")
        ->type_name("DIR");

    struct Chosen {
        CLI::App* sub;
        const Command* cmd;
    };
    std::vector<Chosen> commands;
    for (const Command& c : catalog()) {
        CLI::App* sub = app.add_subcommand(c.name, describe(c));
        sub->group("Commands");
        for (const Argument& a : c.args) {
            if (a.type == ArgType::Pad) continue;
            const Argument* arg = &a;  // the catalogue outlives the parser
            CLI::Option* o = sub->add_option(std::string(a.name) + ",--" + a.name);
            o->description(a.optional ? "optional, 0 when absent" : "");
            o->type_name(argType(a.type));
            o->check(CLI::Validator([arg](std::string& v) { return checkArg(*arg, v); }, ""));
            if (!a.optional) o->required();
        }
        commands.push_back({sub, &c});
    }

    std::vector<std::string> rawBytes;
    CLI::App* raw = app.add_subcommand("raw", "send one packet as hex bytes, show the answer");
    raw->add_option("bytes", rawBytes, "hex bytes, 4B C9 CC FF")->required();
    std::string remote, local;
    bool verify = false;
    CLI::App* pullCmd = app.add_subcommand("pull", "copy a phone file to a local file");
    pullCmd->add_option("remote", remote, "the file on the phone")->required();
    pullCmd->add_option("local", local, "the local file")->required();
    CLI::App* pushCmd = app.add_subcommand("push", "copy a local file to the phone");
    pushCmd->add_option("local", local, "a local regular file")->required();
    pushCmd->add_option("remote", remote, "the file on the phone")->required();
    pushCmd->add_flag("--verify", verify,
                      "pull the file back and compare it byte for byte; the only end-to-end "
                      "check the commands allow: it doubles the transfer's time");
    std::string sequencePath;
    CLI::App* run = app.add_subcommand("run", "run a sequence on every phone at once");
    run->add_option("sequence", sequencePath,
                    "one step a line: COMMAND [ARGS] | pull REMOTE LOCAL | push [--verify] "
                    "LOCAL REMOTE | compare A B, then [expect FIELD OP VALUE ...]")
        ->required();

    std::string listenText = "127.0.0.1:8080", token, serveSequence;
    CLI::App* serveCmd = app.add_subcommand(
        "serve", "the operator panel in a browser: a tile per phone, runs started from it");
    serveCmd
        ->add_option("--listen", listenText,
                     "where the panel listens (127.0.0.1:8080); off loopback it needs a token")
        ->type_name("HOST:PORT");
    serveCmd->add_option("--token", token,
                         "asked of every start and stop; required off loopback (else "
                         "KOLVANE_STATION_TOKEN, which other users cannot see in ps)");
    serveCmd->add_option("--sequence", serveSequence, "the sequence each Start runs")
        ->type_name("FILE")
        ->required();

    RunFilter filter;
    std::string sinceText;
    CLI::App* history =
        app.add_subcommand("history", "the runs in the results store, newest first");
    history->add_option("--serial", filter.serial, "only this phone serial");
    history->add_option("--phone", filter.phone, "only this phone address");
    history->add_option("--since", sinceText, "only runs that started then or later")
        ->type_name("YYYY-MM-DD[THH:MM[:SS]]");
    history->add_flag("--failed", filter.failedOnly, "only runs that did not pass");
    history->add_option("--limit", filter.limit, "at most this many (100)")
        ->check(CLI::Range(1, 1000000));
    std::string runId;
    CLI::App* reportCmd = app.add_subcommand("report", "a stored run's report again");
    reportCmd->add_option("run", runId, "the run's id, as history shows it")->required();
    CLI::App* flushCmd =
        app.add_subcommand("flush", "write what waits in the spool to the results store");
    const char* sysfsEnv = std::getenv("KOLVANE_STATION_SYSFS");
    const char* devEnv = std::getenv("KOLVANE_STATION_DEV");
    std::string sysfs = sysfsEnv != nullptr && *sysfsEnv != '\0' ? sysfsEnv : "/sys";
    std::string devRoot = devEnv != nullptr && *devEnv != '\0' ? devEnv : "/dev";
    CLI::App* portsCmd = app.add_subcommand(
        "ports", "the USB serial ports a phone's diag interface can be on (--addr serial:PATH)");
    portsCmd->add_option("--sysfs", sysfs, "where sysfs is (/sys, or KOLVANE_STATION_SYSFS)");
    portsCmd->add_option("--dev", devRoot, "where the devices are (/dev, or KOLVANE_STATION_DEV)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usageError(e.what());
    }

    const int timeoutMs = static_cast<int>(number(timeoutText));
    const int retries = static_cast<int>(number(retriesText));
    TransferOptions transfers;
    if (!maxBytesText.empty()) transfers.maxBytes = static_cast<uint64_t>(number(maxBytesText));

    const std::string target = db.empty() ? defaultTarget() : db;

    if (portsCmd->parsed()) {
        const std::vector<PortInfo> ports = listPorts(sysfs, devRoot);
        if (json) {
            nlohmann::json all = nlohmann::json::array();
            for (const PortInfo& p : ports) {
                all.push_back({{"device", p.device},
                               {"vendor", p.vendor},
                               {"product", p.product},
                               {"interface", p.interface},
                               {"serial", p.serial},
                               {"name", p.name},
                               {"by_id", p.byId}});
            }
            std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        } else if (ports.empty()) {
            std::cout << "no USB serial ports\n";
        } else {
            for (const PortInfo& p : ports) {
                std::cout << printable(p.device) << "  " << printable(p.vendor) << ":"
                          << printable(p.product) << "  interface " << printable(p.interface)
                          << (p.serial.empty() ? "" : "  serial " + printable(p.serial))
                          << (p.name.empty() ? "" : "  " + printable(p.name))
                          << (p.byId.empty() ? "" : "  " + printable(p.byId)) << "\n";
            }
        }
        return kPassed;
    }

    if (history->parsed() || reportCmd->parsed() || flushCmd->parsed()) {
        if (!sinceText.empty()) {
            int64_t ms = 0;
            if (!parseSince(sinceText, ms))
                return usageError("--since takes YYYY-MM-DD[THH:MM[:SS]]");
            filter.sinceMs = ms;
        }
        if (flushCmd->parsed()) {
            Recorder rec(target, spoolPathFor(target));
            std::string error;
            const long n = rec.flush(error);
            if (n < 0) {
                std::cerr << "kolvane-station: " << printable(error) << "\n";
                return kLinkFailure;
            }
            std::cout << n << " records written to " << showTarget(target) << "\n";
            return kPassed;
        }
        std::unique_ptr<Store> store;
        try {
            store = openStore(target);
            store->migrate();
        } catch (const StoreError& e) {
            std::cerr << "kolvane-station: " << printable(e.what()) << "\n";
            return kLinkFailure;
        }
        try {
            if (reportCmd->parsed()) {
                const std::optional<RunRecord> stored = store->run(runId);
                if (!stored) {
                    return usageError("no run " + printable(runId) + " in " + showTarget(target));
                }
                const RunRecord& found = *stored;
                const PhoneReport r = reportOf(found, store->steps(runId));
                if (json) {
                    std::cout << jsonReport({r});
                } else {
                    std::cout << "run " << found.id << "  " << toText(found.outcome) << "  started "
                              << showTime(found.startedMs) << "  sequence "
                              << printable(found.sequence) << "  station "
                              << printable(found.station) << "\n"
                              << textReport(r);
                }
                if (base::Status s = junit.empty() ? base::Status() : writeJUnit({r}, junit); !s) {
                    std::cerr << "kolvane-station: " << s.message() << "\n";
                    return kFailed;
                }
                return kPassed;
            }
            const std::vector<RunRecord> runs = store->runs(filter);
            if (json) {
                nlohmann::json all = nlohmann::json::array();
                for (const RunRecord& r : runs) all.push_back(runJson(r));
                std::cout << all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                          << "\n";
            } else {
                for (const RunRecord& r : runs) {
                    std::cout << r.id << "  " << showTime(r.startedMs) << "  " << toText(r.outcome)
                              << "  " << printable(r.phone)
                              << (r.serial.empty() ? "" : "  serial " + printable(r.serial)) << "  "
                              << printable(r.sequence) << "\n";
                }
            }
            return kPassed;
        } catch (const StoreError& e) {
            std::cerr << "kolvane-station: " << printable(e.what()) << "\n";
            return kLinkFailure;
        }
    }

    std::vector<Phone> phones;
    for (const std::string& a : addrs) {
        Phone p;
        if (!parseAddress(a, p.address)) {
            return usageError("--addr takes HOST:PORT or serial:PATH[@BAUD], got " + printable(a));
        }
        phones.push_back(p);
    }
    std::string error;
    if (base::Status s = addrFile.empty() ? base::Status() : readAddressFile(addrFile, phones); !s)
        return usageError(s.message());
    if (phones.empty()) {
        Phone p;
        const char* env = std::getenv("KOLVANE_STATION_ADDR");
        if (env != nullptr && *env != '\0' && !parseAddress(env, p.address)) {
            return usageError("KOLVANE_STATION_ADDR is not HOST:PORT");
        }
        phones.push_back(p);
    }
    if (!serial.empty()) {
        if (phones.size() != 1)
            return usageError("--serial names one phone; give serials in the address file");
        phones[0].serial = serial;
    }
    std::set<std::string> seen;
    for (const Phone& p : phones) {
        if (!seen.insert(p.address.text()).second) {
            return usageError("the phone " + p.address.text() + " is given twice");
        }
    }

    if (serveCmd->parsed()) {
        PanelOptions panelOptions;
        if (!parseListen(listenText, panelOptions.host, panelOptions.port)) {
            return usageError("--listen takes HOST:PORT, got " + printable(listenText));
        }
        const char* tokenEnv = std::getenv("KOLVANE_STATION_TOKEN");
        if (token.empty() && tokenEnv != nullptr) token = tokenEnv;
        if (!isLoopback(panelOptions.host) && token.empty()) {
            return usageError("the panel on " + printable(listenText) +
                              " can be reached from other machines: give it a --token (or "
                              "KOLVANE_STATION_TOKEN)");
        }
        Sequence seq;
        if (base::Status s = loadSequence(serveSequence, seq); !s) return usageError(s.message());
        if (!checkForPhones(seq, phones.size(), error)) return usageError(error);
        panelOptions.token = token;
        panelOptions.phones = phones;
        panelOptions.plan.sequence = &seq;
        panelOptions.plan.sequenceName = fs::path(serveSequence).filename().string();
        panelOptions.plan.sequenceHash = fileHash(serveSequence);
        panelOptions.plan.station = hostName();
        panelOptions.plan.timeoutMs = timeoutMs;
        panelOptions.plan.retries = retries;
        panelOptions.plan.continueOnFail = continueOnFail;
        panelOptions.plan.transfers = transfers;
        panelOptions.out = out.empty() ? "kolvane-runs" : out;
        panelOptions.target = target;
        Panel panel(panelOptions);
        announceStore(panel.recorder(), target);
        const int port = panel.bind(error);
        if (port < 0) {
            std::cerr << "kolvane-station: " << error << "\n";
            return kLinkFailure;
        }
        std::cerr << "kolvane-station: the panel is on http://" << panelOptions.host << ":" << port
                  << "/" << std::endl;
        std::atomic<bool> served{false};
        std::thread watcher([&] {
            while (!gInterrupted && !served)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            panel.stop();
        });
        panel.serve();
        served = true;
        watcher.join();
        return kPassed;
    }

    if (run->parsed()) {
        Sequence seq;
        if (base::Status s = loadSequence(sequencePath, seq); !s) return usageError(s.message());
        if (!checkForPhones(seq, phones.size(), error)) return usageError(error);
        const std::string root = out.empty() ? defaultOut() : out;
        const std::vector<std::string> folders = phoneFolders(root, phones);
        // Every run is kept; where the store cannot take it, in the spool until it can.
        Recorder recorder(target, spoolPathFor(target));
        announceStore(recorder, target);
        RunPlan plan;
        plan.sequence = &seq;
        plan.sequenceName = fs::path(sequencePath).filename().string();
        plan.sequenceHash = fileHash(sequencePath);
        plan.station = hostName();
        plan.timeoutMs = timeoutMs;
        plan.retries = retries;
        plan.continueOnFail = continueOnFail;
        plan.transfers = transfers;
        std::vector<std::string> runIds(phones.size());
        // Every phone at once; each step is shown as it ends.
        std::mutex printing;
        std::vector<PhoneReport> reports(phones.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < phones.size(); ++i) {
            runIds[i] = newRunId();
            threads.emplace_back([&, i] {
                const std::string who = phones[i].address.text();
                auto show = [&](const StepReport& s) {
                    if (json) return;
                    std::lock_guard<std::mutex> lock(printing);
                    std::cout << who << "  " << stepLine(s) << std::endl;
                };
                reports[i] =
                    runPhone(plan, phones[i], folders[i], runIds[i], recorder, nullptr, show);
            });
        }
        for (std::thread& t : threads) t.join();
        int exit = kPassed;
        for (const PhoneReport& r : reports) exit = std::max(exit, r.exit);
        if (json) {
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
                  << (recorder.spooled() ? "results kept in " + recorder.spoolPath() +
                                               " until the store answers (kolvane-station flush)"
                                         : "results stored in " + showTarget(target) +
                                               " (kolvane-station history)")
                  << "\n";
        for (const PhoneReport& r : reports)
            if (!r.kept) std::cerr << "kolvane-station: " << r.kept.message() << "\n";
        if (base::Status s = junit.empty() ? base::Status() : writeJUnit(reports, junit); !s) {
            std::cerr << "kolvane-station: " << s.message() << "\n";
            return std::max(exit, static_cast<int>(kFailed));
        }
        return exit;
    }

    if (phones.size() != 1) return usageError("only run takes more than one phone");
    Link link(phones[0].address, timeoutMs, retries);
    Outcome o;
    if (pullCmd->parsed() || pushCmd->parsed()) {
        if (pushCmd->parsed()) {
            const std::string bad = checkPushSource(local);
            if (!bad.empty()) return usageError(bad);
        }
        transfers.progress = progressBar();
        transfers.verify = verify;
        o = pullCmd->parsed() ? pull(link, remote, local, transfers)
                              : push(link, local, remote, transfers);
        if (transfers.progress) std::fputc('\n', stderr);
    } else if (raw->parsed()) {
        Bytes packet;
        for (const std::string& w : rawBytes) {
            int64_t b = 0;
            if (w.size() > 2 || !parseNumber("0x" + w, 0, 255, b)) {
                return usageError("raw takes hex bytes, got '" + printable(w) + "'");
            }
            packet.push_back(static_cast<uint8_t>(b));
        }
        o = runRaw(link, packet);
    } else {
        for (const Chosen& c : commands) {
            if (!c.sub->parsed()) continue;
            std::map<std::string, std::string> args;
            for (const CLI::Option* opt : c.sub->get_options()) {
                if (opt->count() > 0 && !opt->get_lnames().empty()) {
                    args[opt->get_lnames()[0]] = opt->results().back();
                }
            }
            o = runCommand(link, *c.cmd, args);
            if (o.exit == kUsage) return usageError(o.message);
            break;
        }
    }
    printOutcome(o, json);
    return o.exit;
}
