// The command line's options and subcommands, read into Options.
#include "station/cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include "station/cli/cli.h"
#include "station/cli/config.h"
#include "station/cli/order.h"
#include "station/core/rules.h"
#include "station/panel/panel.h"
#include "station/plan/sequence.h"
#include "station/plan/step.h"
#include "station/run/admission.h"

namespace station::cli {

namespace {

// These words stand as the argument's type in a command's help. Pad has none: makeParser skips
// such arguments, so the empty string is not shown.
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
    for (const AnswerField& f : c.fields) {
        const std::string unit = unitText(f);
        fields += (fields.empty() ? "" : " ") + std::string(f.name) +
                  (unit.empty() ? "" : " (" + unit + ")");
    }
    char code[8];
    std::snprintf(code, sizeof code, "0x%04X", c.code);
    return code + std::string(c.retry == Retry::Resend ? ", a read" : "") + "; answers: " + fields;
}

// The one validator of every number option; help shows description after the type.
CLI::Validator numberIn(int64_t low, int64_t high, const std::string& description = "") {
    // The bounds are captured by value because the validator lives on in the option after this
    // call. It must be attached with transform(): checkNumber rewrites the text as plain decimal,
    // and check() would throw that rewriting away.
    return CLI::Validator([low, high](std::string& v) { return checkNumber(v, low, high); },
                          description);
}

// The one validator of every duration option: 500ms, 10s, 2m, made milliseconds.
CLI::Validator durationMs() {
    // Rewrites the text for CLI11 to convert into the option's int: 2m becomes 120000. Like
    // numberIn it works only through transform(), as 2m itself is no int.
    return CLI::Validator(
        [](std::string& v) {
            int ms = 0;
            std::string error;
            if (!parseDuration(v, ms, error)) return error;
            v = std::to_string(ms);
            return std::string();
        },
        "");
}

// A station's or an operator's id: stored with each run and shown in reports.
CLI::Validator shortName(const std::string& what) {
    return CLI::Validator([what](std::string& v) { return idMisfit(what, v); }, "");
}

// A variable that is set but empty counts as unset, so the fallback is used for it too.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

// Follows CLI11's rule for validators: an empty string accepts and any other is the message. An
// accepted number is written back in plain decimal, so that whatever form parseNumber took, the
// conversion to the option's type sees digits only.
std::string checkNumber(std::string& text, int64_t low, int64_t high) {
    int64_t n = 0;
    if (!parseNumber(text, low, high, n)) {
        return "'" + printable(text) + "' is not a whole number from " + std::to_string(low) +
               " to " + std::to_string(high);
    }
    text = std::to_string(n);
    return "";
}

namespace {

// The parser and what parseCommandLine reads out of it once it has parsed.
struct Parser {
    CLI::App app{
        "kolvane-station: the PC test station. Sends the diag commands of subsystem 201 to "
        "phones, moves files, runs factory sequences.\n"
        "Exit: 0 passed, 1 a step failed or a unit was refused, 2 usage error, 3 link or "
        "protocol failure, or a station fault (the unit was not tested).",
        "kolvane-station"};
    std::vector<std::string> defines;
    std::vector<std::string> names;  // of the subcommands, for a mistyped one
    std::vector<std::pair<CLI::App*, const Command*>> commands;
    std::vector<std::pair<CLI::App*, Subcommand>> subs;
};

std::unique_ptr<Parser> makeParser(Options& o, bool withConfig);

// A parser of its own options, for the config file's values to be tried on.
std::shared_ptr<CLI::App> scratchApp() {
    // The parser is declared after the options so that it is destroyed first: its App holds
    // references into them.
    struct Held {
        Options options;
        std::unique_ptr<Parser> parser;
    };
    auto held = std::make_shared<Held>();
    // Built without the config option, so trying the file's values on it can't lead to reading a
    // config file again.
    held->parser = makeParser(held->options, false);
    // The pointer handed out is the App, but what it keeps alive is the whole Held. The options
    // that the App writes to thus last as long as the caller keeps the pointer.
    return std::shared_ptr<CLI::App>(held, &held->parser->app);
}

std::unique_ptr<Parser> makeParser(Options& o, bool withConfig) {
    auto parser = std::make_unique<Parser>();
    CLI::App& app = parser->app;
    std::vector<std::string>& names = parser->names;
    auto& commands = parser->commands;
    auto& subs = parser->subs;
    std::vector<std::string>& defines = parser->defines;
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kolvane-station ") + KOLVANE_VERSION,
                         "the station's version");
    app.get_formatter()->column_width(34);

    const std::string diagDefault =
        std::string(protocol::kDefaultDiagHost) + ":" + std::to_string(protocol::kDefaultDiagPort);
    app.add_option("--addr", o.addrs,
                   "a phone, HOST:PORT (again for several; else KOLVANE_STATION_ADDR, else " +
                       diagDefault + ")")
        ->type_name("HOST:PORT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::Validator(
            [](std::string& v) {
                Address a;
                if (parseAddress(v, a)) return std::string();
                return "--addr takes HOST:PORT or serial:PATH[@BAUD], got " + printable(v);
            },
            ""));
    app.add_option("--addr-file", o.addrFile, "phones, HOST:PORT [SERIAL] a line")
        ->type_name("FILE");
    app.add_option(
           "--timeout", o.timeoutMs,
           "milliseconds for each answer and each connect (" + std::to_string(o.timeoutMs) + ")")
        ->type_name("MS")
        ->transform(numberIn(1, 3600000));
    app.add_option("--retries", o.retries,
                   "tries again after a link failure (" + std::to_string(o.retries) +
                       "): a read is sent again, a transfer starts again from its open")
        ->type_name("N")
        ->transform(numberIn(0, 1000));
    app.add_option("--max-bytes", o.maxBytes, "the most a pull takes (1 GiB)")
        ->type_name("BYTES")
        ->transform(numberIn(0, INT64_MAX));
    app.add_flag("--json", o.json, "answers and reports as JSON");
    app.add_option("--db", o.db,
                   "the results store: an SQLite file, or postgresql://USER@HOST/DB for a line "
                   "of stations (else KOLVANE_STATION_DB, else ~/.local/share/kolvane/results.db)")
        ->type_name("PATH|URI");
    app.add_option("--serial", o.serial, "run: the phone's serial, with one phone")
        ->type_name("TEXT");
    app.add_option("--junit", o.junit, "run: the report as JUnit XML as well")->type_name("FILE");
    app.add_flag("--continue-on-fail", o.continueOnFail, "run: a failed step does not end the run");
    app.add_option("--out", o.out,
                   "run: each run's files (pulled files, log, report) go to a folder of its "
                   "own under this, NAME-RUNID (kolvane-runs/DATE-TIME-PID)")
        ->type_name("DIR");

    for (const Command& c : catalog()) {
        CLI::App* sub = app.add_subcommand(c.name, describe(c));
        sub->group("Commands");
        for (const Argument& a : c.args) {
            if (a.type == ArgType::Pad) continue;
            const Argument* arg = &a;  // the catalogue outlives the parser
            CLI::Option* opt = sub->add_option(std::string(a.name) + ",--" + a.name);
            opt->description(a.optional ? "optional, 0 when absent" : "");
            opt->type_name(argType(a.type));
            opt->check(CLI::Validator([arg](std::string& v) { return checkArg(*arg, v); }, ""));
            if (!a.optional) opt->required();
        }
        commands.emplace_back(sub, &c);
        names.push_back(c.name);
    }

    auto add = [&](const char* name, const char* what, Subcommand which) {
        CLI::App* sub = app.add_subcommand(name, what);
        subs.emplace_back(sub, which);
        names.push_back(name);
        return sub;
    };
    CLI::App* raw = add("raw", "send one packet as hex bytes, show the answer", Subcommand::Raw);
    raw->add_option("bytes", o.rawBytes, "hex bytes, 4B C9 CC FF")->required();
    CLI::App* pull = add("pull", "copy a phone file to a local file", Subcommand::Pull);
    pull->add_option("remote", o.remote, "the file on the phone")->required();
    pull->add_option("local", o.local, "the local file")->required();
    CLI::App* push = add("push", "copy a local file to the phone", Subcommand::Push);
    push->add_option("local", o.local, "a local regular file")->required();
    push->add_option("remote", o.remote, "the file on the phone")->required();
    push->add_flag("--verify", o.verify,
                   "pull the file back and compare it byte for byte; the only end-to-end "
                   "check the commands allow: it doubles the transfer's time");
    CLI::App* run = add("run", "run a sequence on every phone at once", Subcommand::Run);
    run->add_option("sequence", o.sequence,
                    "one step a line: COMMAND [ARGS] | pull REMOTE LOCAL | push [--verify] "
                    "LOCAL REMOTE | compare A B | wait DURATION | prompt \"TEXT\" | note "
                    "\"TEXT\", then [timeout=DURATION] [retries=N] [continue] [expect FIELD OP "
                    "VALUE ...] [until FIELD OP VALUE ... within DURATION [every DURATION]]; "
                    "also set NAME VALUE, include FILE, cleanup:")
        ->required();
    run->add_option("--answers", o.answers,
                    "the prompts' answers, pass or fail a line, each phone's from the first")
        ->type_name("FILE");
    run->add_flag("--yes", o.yes, "every prompt passes, nobody asked")->excludes("--answers");
    run->add_option("--operator", o.operatorId, "who runs the station, stored with each run")
        ->type_name("ID")
        ->check(shortName("--operator"));

    CLI::App* serve =
        add("serve", "the operator panel in a browser: a tile per phone, runs started from it",
            Subcommand::Serve);
    serve
        ->add_option("--listen", o.listen,
                     "where the panel listens (" + o.listen + "); off loopback it needs a token")
        ->type_name("HOST:PORT")
        ->check(CLI::Validator(
            [](std::string& v) {
                std::string host;
                int port = 0;
                if (parseListen(v, host, port)) return std::string();
                return "--listen takes HOST:PORT, got " + printable(v);
            },
            ""));
    serve->add_option("--token", o.token,
                      "asked of every start and stop; required off loopback (else --token-file, "
                      "else KOLVANE_STATION_TOKEN, which other users cannot see in ps, else the "
                      "service's credential $CREDENTIALS_DIRECTORY/token)");
    serve
        ->add_option("--token-file", o.tokenFile,
                     "the token is this file's first line; refused when its group or others "
                     "may read or write it (chmod 600)")
        ->type_name("FILE");
    serve
        ->add_option("--allow-host", o.allowHosts,
                     "a name the panel is reached by besides its address (and localhost on "
                     "loopback); requests giving any other Host are refused (repeatable)")
        ->type_name("NAME")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    serve->add_option("--sequence", o.sequence, "the sequence each Start runs")
        ->type_name("FILE")
        ->required();

    for (CLI::App* sub : {push, pull, run, serve}) {
        sub->add_option("--window", o.window,
                        "chunk requests a transfer keeps in flight (" + std::to_string(o.window) +
                            "; 1: each waits for the one before; a pull " +
                            std::to_string(kMaxReadWindow) + " at most)")
            ->type_name("N")
            ->transform(numberIn(1, kMaxWindow));
    }

    for (CLI::App* sub : {run, serve}) {
        sub->add_option("--fixtures", o.fixtures,
                        "the folder of the programs exec steps run (else fixtures beside the "
                        "sequence)")
            ->type_name("DIR");
        sub->add_option("--define", defines,
                        "a value for the sequence's ${NAME}, over its set NAME VALUE (again for "
                        "several)")
            ->type_name("NAME=VALUE")
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->check(CLI::Validator(
                [](std::string& v) {
                    const std::size_t eq = v.find('=');
                    if (eq != std::string::npos && isValueName(v.substr(0, eq)))
                        return std::string();
                    return "'" + printable(v) +
                           "' is not NAME=VALUE (a NAME is letters, digits and _, not starting "
                           "with a digit)";
                },
                ""));
        sub->add_option("--check-unit", o.hooks.checkUnit,
                        "a command asked before each unit starts, the unit as JSON on its "
                        "stdin (serial, station, operator, sequence): exit 0 lets it start, "
                        "anything else refuses it, its first line of output told")
            ->type_name("CMD");
        sub->add_option("--upload", o.hooks.upload,
                        "a command given each run's JSON report on its stdin once the run "
                        "ends; while it fails (an exit but 0, its time out) the report stays "
                        "queued beside the journal and is tried again, with back-off")
            ->type_name("CMD");
        sub->add_option("--max-retests", o.hooks.maxRetests,
                        "refuses a serial that has failed this many runs already (read from "
                        "the store; refused runs do not count)")
            ->type_name("N")
            ->transform(numberIn(1, 1000000));
        sub->add_option("--hook-timeout", o.hooks.timeoutMs,
                        "how long --check-unit and --upload may run before they are killed (10s)")
            ->type_name("DURATION")
            ->transform(durationMs());
        sub->add_option("--serial-pattern", o.serialPattern,
                        "a regular expression each phone's whole serial must match before its "
                        "run starts (else any " +
                            std::string(kIdRule) +
                            "; run: a phone "
                            "without a serial runs unless this is given)")
            ->type_name("REGEX")
            ->check(CLI::Validator(
                [](std::string& v) {
                    SerialPattern pattern;
                    return parseSerialPattern(v, pattern).message();
                },
                ""));
        sub->add_option("--station", o.station,
                        "this station's id, stored with each run (the host name)")
            ->type_name("ID")
            ->check(shortName("--station"));
        sub->add_option("--prompt-timeout", o.promptTimeoutMs,
                        "how long a prompt waits for its answer before it fails (" +
                            std::to_string(o.promptTimeoutMs / 60000) + "m)")
            ->type_name("DURATION")
            ->transform(durationMs());
    }

    const std::string when = "YYYY-MM-DD[THH:MM[:SS]][Z|+HH:MM]";
    CLI::App* history =
        add("history", "the runs in the results store, newest first", Subcommand::History);
    history->add_option("--serial", o.filter.serial, "only serials that start with this");
    history->add_option("--phone", o.filter.phone, "only this phone address");
    history->add_option("--since", o.since, "only runs that started then or later")
        ->type_name(when);
    history->add_flag("--failed", o.filter.failedOnly, "only runs that did not pass");
    history
        ->add_option("--limit", o.filter.limit,
                     "at most this many (" + std::to_string(o.filter.limit) + ")")
        ->type_name("INT")
        ->transform(numberIn(1, 1000000, "INT in [1 - 1000000]"));
    o.filter.serialPrefix = true;
    CLI::App* report = add("report", "a stored run's report again", Subcommand::Report);
    report->add_option("run", o.runId, "the run's id as history shows it, or its first digits")
        ->required();
    CLI::App* yield = add("yield",
                          "units tested, first-pass and final yield, runs by outcome, and the "
                          "steps that failed most",
                          Subcommand::Yield);
    yield->add_option("--since", o.since, "only runs that started then or later")->type_name(when);
    yield->add_option("--until", o.until, "only runs that started before then")->type_name(when);
    yield->add_option("--by", o.by, "one group per station, sequence, UTC day or UTC hour")
        ->type_name("station|sequence|day|hour")
        ->transform(CLI::Validator(
            [](std::string& v) {
                const std::optional<YieldBy> by = fromText<YieldBy>(v);
                if (!by || *by == YieldBy::All)
                    return "'" + printable(v) + "' is not station, sequence, day or hour";
                v = std::to_string(static_cast<int>(*by));
                return std::string();
            },
            ""));
    yield->add_flag("--csv", o.csv, "as CSV: the groups, a blank line, the failing steps");
    CLI::App* exported =
        add("export", "every measurement of the stored runs, one row each", Subcommand::Export);
    exported->add_flag("--csv", o.csv, "as CSV (the default; --json for JSON)");
    exported->add_option("--since", o.since, "only runs that started then or later")
        ->type_name(when);
    exported->add_option("--until", o.until, "only runs that started before then")->type_name(when);
    exported->add_option("--serial", o.serial, "only this serial's runs");
    add("flush", "write what waits in the journal to the results store", Subcommand::Flush);
    add("check",
        "read the whole results store through and say what is damaged (as long as the store is "
        "large)",
        Subcommand::Check);
    o.sysfs = envOr("KOLVANE_STATION_SYSFS", "/sys");
    o.dev = envOr("KOLVANE_STATION_DEV", "/dev");
    CLI::App* ports =
        add("ports", "the USB serial ports a phone's diag interface can be on (--addr serial:PATH)",
            Subcommand::Ports);
    ports->add_option("--sysfs", o.sysfs, "where sysfs is (/sys, or KOLVANE_STATION_SYSFS)");
    ports->add_option("--dev", o.dev, "where the devices are (/dev, or KOLVANE_STATION_DEV)");
    ports
        ->add_option("--address-file", o.addressFile,
                     "writes the ports as --addr-file reads them, serial:PATH [SERIAL] a line, "
                     "each by its stable name where it has one")
        ->type_name("FILE");

    if (withConfig) addConfigOption(app, o, scratchApp);
    return parser;
}

}  // namespace

// Lists the keys by building a real parser on throwaway options, so an option added to makeParser
// turns up here by itself. The section is empty for the main parser's options and the subcommand's
// name for the others.
std::vector<ConfigKey> configKeys() {
    Options o;
    const std::unique_ptr<Parser> parser = makeParser(o, false);
    std::vector<ConfigKey> keys;
    auto add = [&](const CLI::App& app, const std::string& section, bool catalogued) {
        for (const CLI::Option* op : app.get_options()) {
            // Leaves out the options CLI11 doesn't take from a config file, such as the help and
            // version flags.
            if (op->get_configurable())
                keys.push_back({section, op->get_single_name(), op->get_description(), catalogued});
        }
    };
    add(parser->app, "", false);
    for (const auto& [sub, cmd] : parser->commands) add(*sub, sub->get_name(), true);
    for (const auto& [sub, which] : parser->subs) add(*sub, sub->get_name(), false);
    return keys;
}

namespace {

// Help without the default config file's path after --config: it is said in
// the description, and which file it is depends on the environment.
// CLI11 puts the option before a validator's why, which may name it already:
// "--station: --station is 1 to 64 bytes..." is said once.
std::string namedOnce(const std::string& why) {
    const std::size_t colon = why.find(": ");
    // Only an option's message can carry its name twice. One about a positional argument, or
    // without a colon and space, goes back unchanged.
    if (colon == std::string::npos || why.rfind("--", 0) != 0) return why;
    const std::string option = why.substr(0, colon);
    // The space after the name is part of the comparison, so a reason that opens with a longer
    // option, --addr-file after --addr:, is not cut. In the --station case the colon is at 9, and
    // the text from 11 on is returned.
    if (why.compare(colon + 2, option.size() + 1, option + " ") != 0) return why;
    return why.substr(colon + 2);
}

int showHelp(CLI::App& app, const CLI::Error& e) {
    // There is no config option on a parser built without one, hence the null test.
    if (CLI::Option* config = app.get_config_ptr(); config != nullptr) config->default_str("");
    return app.exit(e);
}

}  // namespace

int parseCommandLine(int argc, char** argv, Options& o) {
    const std::unique_ptr<Parser> parser = makeParser(o, true);
    CLI::App& app = parser->app;
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    if (const std::string why = takeOptionsBefore(app, args); !why.empty()) return usageError(why);
    std::reverse(args.begin(), args.end());  // as CLI11 takes a vector
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& e) {
        return showHelp(app, e);
    } catch (const CLI::CallForAllHelp& e) {
        return showHelp(app, e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ConfigError& e) {
        return usageError(e.what());  // the config reader's: FILE:LINE: what
    } catch (const CLI::FileError&) {
        return usageError(configFileError(app));
    } catch (const CLI::ParseError& e) {
        // The default config file left out may be why the rest did not parse.
        if (const std::string problem = defaultConfigProblem(app); !problem.empty())
            return usageError(problem);
        // A first word that names no subcommand is a command mistyped; any other
        // mistake (a bad --timeout, say) is told as it is.
        const bool noCommand = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr ||
                               dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
        const std::vector<std::string> left = app.remaining();
        if (noCommand && app.get_subcommands().empty() && !left.empty() && !left[0].empty() &&
            left[0][0] != '-') {
            const std::vector<std::string> near = nearestNames(left[0], parser->names);
            std::string why = "unknown command " + printable(left[0]);
            for (std::size_t i = 0; i < near.size(); ++i)
                why += (i == 0 ? ": did you mean " : " or ") + near[i];
            return usageError(near.empty() ? why : why + "?");
        }
        return usageError(namedOnce(plainParseError(e, app)));
    }
    if (const std::string problem = defaultConfigProblem(app); !problem.empty())
        return usageError(problem);

    for (const auto& [sub, which] : parser->subs) {
        if (sub->parsed()) o.subcommand = which;
    }
    // A later --define of a name stands over an earlier one.
    for (const std::string& d : parser->defines) {
        const std::size_t eq = d.find('=');
        o.defines[d.substr(0, eq)] = d.substr(eq + 1);
    }
    for (const auto& [sub, cmd] : parser->commands) {
        if (!sub->parsed()) continue;
        o.subcommand = Subcommand::Command;
        o.command = cmd;
        for (const CLI::Option* opt : sub->get_options()) {
            if (opt->count() > 0 && !opt->get_lnames().empty())
                o.args[opt->get_lnames()[0]] = opt->results().back();
        }
    }
    return -1;
}

}  // namespace station::cli
