#pragma once
// Everything the command line says, typed: what CLI11 reads into it is
// already checked (numbers in range, a command's arguments well formed).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/addresses.h"
#include "station/core/catalog.h"
#include "station/core/rules.h"
#include "station/run/hooks.h"
#include "station/run/transfer.h"
#include "station/store/store.h"

namespace station::cli {

// Where the config file set an option: its errors name the file and line.
struct ConfigPlace {
    std::string file;
    int line = 0;
};

enum class Subcommand {
    Command,
    Raw,
    Push,
    Pull,
    Run,
    Serve,
    History,
    Report,
    Flush,
    Check,
    Ports,
    Yield,
    Export
};

struct Options {
    Subcommand subcommand = Subcommand::Command;

    // For every subcommand that talks to phones or the store.
    std::vector<std::string> addrs;
    std::string addrFile;
    int timeoutMs = kDefaultTimeoutMs;
    int retries = kDefaultRetries;
    uint64_t maxBytes = kDefaultMaxBytes;
    int window = kDefaultWindow;  // push, pull, run, serve
    bool json = false;
    std::string db;  // empty: KOLVANE_STATION_DB, else the default file
    std::string serial;
    std::string junit;
    bool continueOnFail = false;
    std::string out;  // empty: a folder of its own (run), kolvane-runs (serve)

    // A catalogued command and its arguments as typed (checked against the catalogue).
    const Command* command = nullptr;
    std::map<std::string, std::string> args;

    std::vector<std::string> rawBytes;  // raw

    std::string remote;  // push, pull
    std::string local;
    bool verify = false;

    std::string sequence;                           // run, serve
    std::map<std::string, std::string> defines;     // run, serve: --define NAME=VALUE, over a set
    std::string fixtures;                           // run, serve: --fixtures DIR, exec's programs
    int promptTimeoutMs = kDefaultPromptTimeoutMs;  // run, serve
    std::string answers;                            // run: --answers FILE
    bool yes = false;                               // run: every prompt passes
    HookOptions hooks;                              // run, serve
    std::string serialPattern;                      // run, serve: empty for the default
    std::string station;                            // run, serve: empty for the host name
    std::string operatorId;                         // run

    std::string listen = std::string(protocol::kDefaultPanelHost) + ":" +
                         std::to_string(protocol::kDefaultPanelPort);  // serve
    std::string token;
    std::string tokenFile;                // serve: the token is its first line
    std::vector<std::string> allowHosts;  // serve

    RunFilter filter;           // history
    std::string since;          // history, yield, export: an ISO-8601 date or date-time
    std::string until;          // yield
    YieldBy by = YieldBy::All;  // yield
    bool csv = false;           // yield, export
    std::string runId;          // report: the run's id, or a unique prefix of it

    std::string sysfs = "/sys";  // ports
    std::string dev = "/dev";
    std::string addressFile;  // ports: the ports found, written as --addr-file reads them

    // The options the config file set, by key (sequence, addr-file, ...).
    std::map<std::string, ConfigPlace> configured;
};

// Reads the command line into options. -1 when it is to be carried out, else
// the exit code (help was shown, or a usage error was told).
int parseCommandLine(int argc, char** argv, Options& options);

// A key the config file takes: section empty for the global options, else
// the subcommand's name; catalogued for a catalogued command's arguments.
struct ConfigKey {
    std::string section;
    std::string key;
    std::string description;
    bool catalogued = false;
};
// Every key, in the order --help shows the options.
std::vector<ConfigKey> configKeys();

// The names most like a mistyped one (station/core/text.h).
using station::nearestNames;

// The text a number option is given, made decimal for CLI11 to convert, or
// the error CLI11 shows: decimal or 0x hex within [low, high], as parseNumber reads it.
std::string checkNumber(std::string& text, int64_t low, int64_t high);

}  // namespace station::cli
