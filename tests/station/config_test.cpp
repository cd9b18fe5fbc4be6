// The config file and the panel's token: every option from the file, the
// command line over it, each bad key and value named with its file and line,
// the sections of other subcommands, and the token file's modes.
#include "station/cli/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <sstream>

#include "station/cli/cli.h"
#include "station/cli/operators.h"
#include "station/cli/options.h"
#include "station/core/catalog.h"
#include "testkit/temp_dir.h"

namespace station::cli {
namespace {

// The stream is a temporary, so the text is flushed and the file closed before chmod runs. The
// chmod is needed because the umask can take bits from a new file's mode and an existing file
// keeps its old mode when rewritten.
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

std::string joinedWith(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

struct Parsed {
    // -1 means the command line was accepted and the command should now run. 0 means help or the
    // version was shown and nothing is left to do, and 2 is a usage error.
    int exit = 0;
    std::string out;
    std::string err;
    Options options;
    // Without a line break find gives npos, and the whole text is returned.
    std::string firstErr() const { return err.substr(0, err.find('\n')); }
};

// parseCommandLine as main() calls it, its stdout and stderr kept.
Parsed parse(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"kolvane-station"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so all must not grow after this loop and must
    // outlive the call. data() is used because argv takes writable text.
    for (std::string& a : all) argv.push_back(a.data());
    std::ostringstream out, err;
    // The buffers of cout and cerr are swapped just for the call. They must be put back before out
    // and err are destroyed, or later output would go through dangling pointers.
    std::streambuf* const oldOut = std::cout.rdbuf(out.rdbuf());
    std::streambuf* const oldErr = std::cerr.rdbuf(err.rdbuf());
    Parsed p;
    p.exit = parseCommandLine(static_cast<int>(argv.size()), argv.data(), p.options);
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    p.out = out.str();
    p.err = err.str();
    return p;
}

class Config : public ::testing::Test {
  protected:
    // Runs before each test, so an environment that one test changed does not reach the next.
    // KOLVANE_STATION_CONFIG is set to empty and not removed, because removing it would select the
    // default file, while empty means no file at all.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        // Not the machine's own /etc/kolvane/station.conf, nor what the shell set.
        setenv("KOLVANE_STATION_CONFIG", "", 1);
        for (const char* name : {"KOLVANE_STATION_TOKEN", "CREDENTIALS_DIRECTORY",
                                 "KOLVANE_STATION_SYSFS", "KOLVANE_STATION_DEV"}) {
            unsetenv(name);
        }
    }
    // The file holding text, and the command line with --config naming it.
    Parsed withFile(const std::string& text, std::vector<std::string> args, mode_t mode = 0644) {
        put(file, text, mode);
        // --config goes in front of everything else, so it is read as a global option ahead of any
        // subcommand in args.
        args.insert(args.begin(), {"--config", file});
        return parse(args);
    }

    // Must stay declared before file, which is built from its path: members are initialised in the
    // order of declaration.
    testkit::TempDir dir{"kolvane-config"};
    const std::string file = dir.path() + "/station.conf";
};

// What a subcommand needs besides the key tried: its required values, in its section.
const std::map<std::string, std::map<std::string, std::string>> kRequired = {
    {"raw", {{"bytes", "4B C9"}}},
    {"pull", {{"remote", "/data/a"}, {"local", "a"}}},
    {"push", {{"local", "b"}, {"remote", "/data/b"}}},
    {"run", {{"sequence", "r.seq"}}},
    {"serve", {{"sequence", "s.seq"}}},
    {"report", {{"run", "0123"}}},
};

std::string yesNo(bool b) {
    return b ? "true" : "false";
}

TEST_F(Config, EveryOptionCanBeSetFromTheFile) {
    struct Case {
        std::string section;  // empty: a global option
        std::string key;
        std::string value;  // as written in the file
        std::string seen;   // as Options holds it
        std::function<std::string(const Options&)> get;
    };
    std::vector<Case> cases = {
        {"", "addr", "10.0.0.7:2500, serial:/dev/ttyUSB0", "10.0.0.7:2500,serial:/dev/ttyUSB0",
         [](const Options& o) { return joinedWith(o.addrs); }},
        {"", "addr-file", "/etc/kolvane/phones", "/etc/kolvane/phones",
         [](const Options& o) { return o.addrFile; }},
        {"", "timeout", "0x10", "16", [](const Options& o) { return std::to_string(o.timeoutMs); }},
        {"", "retries", "4", "4", [](const Options& o) { return std::to_string(o.retries); }},
        {"", "max-bytes", "1048576", "1048576",
         [](const Options& o) { return std::to_string(o.maxBytes); }},
        {"", "json", "true", "true", [](const Options& o) { return yesNo(o.json); }},
        {"", "db", "postgresql://st@db/line", "postgresql://st@db/line",
         [](const Options& o) { return o.db; }},
        {"", "serial", "SN-7", "SN-7", [](const Options& o) { return o.serial; }},
        {"", "junit", "out.xml", "out.xml", [](const Options& o) { return o.junit; }},
        {"", "continue-on-fail", "yes", "true",
         [](const Options& o) { return yesNo(o.continueOnFail); }},
        {"", "out", "/var/lib/kolvane/runs", "/var/lib/kolvane/runs",
         [](const Options& o) { return o.out; }},
        {"raw", "bytes", "4B C9", "4B,C9", [](const Options& o) { return joinedWith(o.rawBytes); }},
        {"pull", "remote", "/data/log", "/data/log", [](const Options& o) { return o.remote; }},
        {"pull", "local", "log.txt", "log.txt", [](const Options& o) { return o.local; }},
        {"push", "local", "fw.bin", "fw.bin", [](const Options& o) { return o.local; }},
        {"push", "remote", "/data/fw.bin", "/data/fw.bin",
         [](const Options& o) { return o.remote; }},
        {"push", "verify", "", "true", [](const Options& o) { return yesNo(o.verify); }},
        {"run", "sequence", "factory.seq", "factory.seq",
         [](const Options& o) { return o.sequence; }},
        {"run", "answers", "answers.txt", "answers.txt",
         [](const Options& o) { return o.answers; }},
        {"run", "yes", "1", "true", [](const Options& o) { return yesNo(o.yes); }},
        {"run", "operator", "op-17", "op-17", [](const Options& o) { return o.operatorId; }},
        {"serve", "listen", "0.0.0.0:8080", "0.0.0.0:8080",
         [](const Options& o) { return o.listen; }},
        {"serve", "token", "s3cret", "s3cret", [](const Options& o) { return o.token; }},
        {"serve", "token-file", "/etc/kolvane/token", "/etc/kolvane/token",
         [](const Options& o) { return o.tokenFile; }},
        {"serve", "allow-host", "[panel.line4, panel]", "panel.line4,panel",
         [](const Options& o) { return joinedWith(o.allowHosts); }},
        {"serve", "sequence", "/etc/kolvane/factory.seq", "/etc/kolvane/factory.seq",
         [](const Options& o) { return o.sequence; }},
        {"history", "serial", "SN-", "SN-", [](const Options& o) { return o.filter.serial; }},
        {"history", "phone", "10.0.0.7:2500", "10.0.0.7:2500",
         [](const Options& o) { return o.filter.phone; }},
        {"history", "since", "2026-01-02", "2026-01-02", [](const Options& o) { return o.since; }},
        {"history", "failed", "on", "true",
         [](const Options& o) { return yesNo(o.filter.failedOnly); }},
        {"history", "limit", "7", "7",
         [](const Options& o) { return std::to_string(o.filter.limit); }},
        {"report", "run", "0123abc", "0123abc", [](const Options& o) { return o.runId; }},
        {"yield", "since", "2026-01-02", "2026-01-02", [](const Options& o) { return o.since; }},
        {"yield", "until", "2026-02-01T08:00", "2026-02-01T08:00",
         [](const Options& o) { return o.until; }},
        {"yield", "by", "hour", "hour", [](const Options& o) { return std::string(toText(o.by)); }},
        {"yield", "csv", "true", "true", [](const Options& o) { return yesNo(o.csv); }},
        {"export", "csv", "true", "true", [](const Options& o) { return yesNo(o.csv); }},
        {"export", "since", "2026-01-02", "2026-01-02", [](const Options& o) { return o.since; }},
        {"export", "until", "2026-02-01", "2026-02-01", [](const Options& o) { return o.until; }},
        {"export", "serial", "SN-9", "SN-9", [](const Options& o) { return o.serial; }},
        {"ports", "sysfs", "/srv/sys", "/srv/sys", [](const Options& o) { return o.sysfs; }},
        {"ports", "dev", "/srv/dev", "/srv/dev", [](const Options& o) { return o.dev; }},
        {"ports", "address-file", "/etc/kolvane/phones", "/etc/kolvane/phones",
         [](const Options& o) { return o.addressFile; }},
    };
    for (const char* sub : {"push", "pull", "run", "serve"}) {
        cases.push_back(
            {sub, "window", "4", "4", [](const Options& o) { return std::to_string(o.window); }});
    }
    for (const char* sub : {"run", "serve"}) {
        const std::vector<Case> shared = {
            {sub, "define", "[\"LINE=4\", \"BAND=b7\"]", "BAND=b7,LINE=4",
             [](const Options& o) {
                 std::vector<std::string> d;
                 for (const auto& [k, v] : o.defines) d.push_back(k + "=" + v);
                 return joinedWith(d);
             }},
            {sub, "fixtures", "/opt/line/fixtures", "/opt/line/fixtures",
             [](const Options& o) { return o.fixtures; }},
            {sub, "check-unit", "\"/usr/lib/kolvane/check --line 4\"",
             "/usr/lib/kolvane/check --line 4", [](const Options& o) { return o.hooks.checkUnit; }},
            {sub, "upload", "/usr/lib/kolvane/upload", "/usr/lib/kolvane/upload",
             [](const Options& o) { return o.hooks.upload; }},
            {sub, "max-retests", "3", "3",
             [](const Options& o) { return std::to_string(o.hooks.maxRetests); }},
            {sub, "hook-timeout", "2s", "2000",
             [](const Options& o) { return std::to_string(o.hooks.timeoutMs); }},
            {sub, "serial-pattern", "\"KV-[0-9]{4,8}\"", "KV-[0-9]{4,8}",
             [](const Options& o) { return o.serialPattern; }},
            {sub, "station", "line-4/st-2", "line-4/st-2",
             [](const Options& o) { return o.station; }},
            {sub, "prompt-timeout", "90s", "90000",
             [](const Options& o) { return std::to_string(o.promptTimeoutMs); }},
        };
        cases.insert(cases.end(), shared.begin(), shared.end());
    }

    // The table holds every key the command line has, so a new option is tried too.
    std::set<std::string> tried, all;
    for (const Case& c : cases) tried.insert(c.section + "." + c.key);
    for (const ConfigKey& k : configKeys()) {
        if (!k.catalogued) all.insert(k.section + "." + k.key);
    }
    EXPECT_EQ(tried, all);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.section + "." + c.key + " = " + c.value);
        std::string text;
        if (c.section.empty()) text = c.key + (c.value.empty() ? "" : " = " + c.value) + "\n";
        const std::string sub = c.section.empty() ? "flush" : c.section;
        text += "[" + sub + "]\n";
        const auto required = kRequired.find(sub);
        if (required != kRequired.end()) {
            for (const auto& [key, value] : required->second) {
                if (key != c.key) text += key + " = " + value + "\n";
            }
        }
        if (!c.section.empty()) text += c.key + (c.value.empty() ? "" : " = " + c.value) + "\n";
        // The token itself only in a file of the station's user alone.
        const Parsed p = withFile(text, {sub}, c.key == "token" ? 0600 : 0644);
        ASSERT_EQ(p.exit, -1) << p.err;
        EXPECT_EQ(c.get(p.options), c.seen);
        EXPECT_EQ(p.options.configured.count(c.key), 1u);
    }
}

// A catalogued command's arguments too: [SetVolume] level = 3.
TEST_F(Config, ACataloguedCommandsArgumentsCanBeSetFromTheFile) {
    // Walks the whole catalog, so a command added there is tried without a change to this test.
    for (const Command& c : catalog()) {
        std::string text = "[" + std::string(c.name) + "]\n";
        std::map<std::string, std::string> want;
        for (const Argument& a : c.args) {
            // Pad arguments are not something a user sets, so they are neither written to the file
            // nor expected in args.
            if (a.type == ArgType::Pad) continue;
            // Types not named here get 1, which every such argument must accept. One whose range
            // leaves out 1 would fail here and need a value of its own.
            const std::string v = a.type == ArgType::Switch ? "on"
                                  : a.type == ArgType::Text ? "abc"
                                  : a.type == ArgType::Data ? "0a0b"
                                                            : "1";
            text += std::string(a.name) + " = " + v + "\n";
            want[a.name] = v;
        }
        SCOPED_TRACE(text);
        const Parsed p = withFile(text, {c.name});
        ASSERT_EQ(p.exit, -1) << p.err;
        // Compares addresses: the options must point at the catalog's own entry and not at a copy.
        EXPECT_EQ(p.options.command, &c);
        EXPECT_EQ(p.options.args, want);
    }
}

// A repeatable option's values, however the file lists them; a flag's forms.
TEST_F(Config, ListsAndFlagsAsTheFileWritesThem) {
    struct Case {
        std::string text;
        std::string addrs;
        bool json;
    };
    const std::string two = "10.0.0.1:2500,10.0.0.2:2500";
    // The first five cases write the same two phones in different ways and must all give both, in
    // order. A bare json means true. In the last case [default] leads back from [serve] to the
    // global options, so the json below it is not looked up in serve.
    const Case cases[] = {
        {"addr = 10.0.0.1:2500, 10.0.0.2:2500\n", two, false},
        {"addr = [\"10.0.0.1:2500\", \"10.0.0.2:2500\"]\n", two, false},
        {"addr = [10.0.0.1:2500,\n  10.0.0.2:2500\n]\njson\n", two, true},
        {"addr = 10.0.0.1:2500\naddr = 10.0.0.2:2500\n", two, false},
        // Further down, CLI11 alone would drop the second.
        {"addr = 10.0.0.1:2500\njson = true\naddr = 10.0.0.2:2500\n", two, true},
        {"addr = 10.0.0.1:2500 # the bench phone\n", "10.0.0.1:2500", false},
        {"json\n", "", true},
        {"json = 1\n", "", true},
        {"json = on\n", "", true},
        {"json = yes\n", "", true},
        {"json = false\n", "", false},
        {"json = 0\n", "", false},
        {"json = off\n", "", false},
        {"; a comment\n# another\n[serve]\nlisten = 0.0.0.0:8080\n[default]\njson\n", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed p = withFile(c.text, {"flush"});
        ASSERT_EQ(p.exit, -1) << p.err;
        EXPECT_EQ(joinedWith(p.options.addrs), c.addrs);
        EXPECT_EQ(p.options.json, c.json);
    }
}

TEST_F(Config, TheCommandLineWinsOverTheFile) {
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::string> args;
        std::function<std::string(const Options&)> get;
        std::string seen;
    };
    // addr and addr-file are two ways to name the phones and count as one choice: giving either on
    // the command line drops both of the file's lines. The cases show them joined as
    // addrs|addrFile, so a leftover would be seen.
    const std::string both = "addr = 10.0.0.1:2500, 10.0.0.2:2500\naddr-file = phones.txt\n";
    // An option can also displace a different one: --yes empties the file's answers and --token
    // its token-file, as the empty text after the bar shows. Repeatable options are replaced whole
    // and not merged by name, so after --define LINE=5 the file's BAND=b7 is gone as well.
    const Case cases[] = {
        {"a value",
         "timeout = 5000\n",
         {"--timeout", "100", "flush"},
         [](const Options& o) { return std::to_string(o.timeoutMs); },
         "100"},
        {"after the subcommand too",
         "db = file.db\n",
         {"flush", "--db", "line.db"},
         [](const Options& o) { return o.db; },
         "line.db"},
        {"a flag turned off",
         "json = true\n",
         {"--json=false", "flush"},
         [](const Options& o) { return yesNo(o.json); },
         "false"},
        {"a flag the file leaves off",
         "json = false\n",
         {"--json", "flush"},
         [](const Options& o) { return yesNo(o.json); },
         "true"},
        {"a repeatable option replaces the file's values",
         both,
         {"--addr", "10.0.0.9:2500", "flush"},
         [](const Options& o) { return joinedWith(o.addrs) + "|" + o.addrFile; },
         "10.0.0.9:2500|"},
        {"the phones of an address file replace the file's",
         both,
         {"--addr-file", "mine.txt", "flush"},
         [](const Options& o) { return joinedWith(o.addrs) + "|" + o.addrFile; },
         "|mine.txt"},
        {"the file's phones stand when the command line names none",
         both,
         {"flush"},
         [](const Options& o) { return joinedWith(o.addrs) + "|" + o.addrFile; },
         "10.0.0.1:2500,10.0.0.2:2500|phones.txt"},
        {"defines",
         "[serve]\nsequence = s.seq\ndefine = LINE=4\ndefine = BAND=b7\n",
         {"serve", "--define", "LINE=5"},
         [](const Options& o) {
             std::string d;
             for (const auto& [k, v] : o.defines) d += k + "=" + v + ";";
             return d;
         },
         "LINE=5;"},
        {"--yes over the file's answers",
         "[run]\nsequence = r.seq\nanswers = a.txt\n",
         {"run", "--yes"},
         [](const Options& o) { return yesNo(o.yes) + "|" + o.answers; },
         "true|"},
        {"--token over the file's token-file",
         "[serve]\nsequence = s.seq\ntoken-file = /etc/kolvane/token\n",
         {"serve", "--token", "typed"},
         [](const Options& o) { return o.token + "|" + o.tokenFile; },
         "typed|"},
        {"a positional",
         "[run]\nsequence = from-file.seq\n",
         {"run", "typed.seq"},
         [](const Options& o) { return o.sequence; },
         "typed.seq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Parsed p = withFile(c.text, c.args);
        ASSERT_EQ(p.exit, -1) << p.err;
        EXPECT_EQ(c.get(p.options), c.seen);
    }
}

// One file serves run on the command line and serve in the service: the
// section of the other is checked and nothing of it is used.
TEST_F(Config, ASectionForAnotherSubcommandIsCheckedButNotUsed) {
    // station is run's and serve's: before the first section both take it,
    // and a subcommand's own section stands over it.
    const std::string good =
        "station = st-line\n"
        "[run]\nsequence = r.seq\ndefine = SIDE=run\nstation = st-run\n"
        "[serve]\nsequence = s.seq\ndefine = SIDE=serve\nlisten = 0.0.0.0:8080\n";
    struct Case {
        std::vector<std::string> args;
        Subcommand runs;
        std::string sequence, side, station, listen;
    };
    const std::string defaultListen = Options{}.listen;
    const Case cases[] = {
        {{"run"}, Subcommand::Run, "r.seq", "run", "st-run", defaultListen},
        {{"serve"}, Subcommand::Serve, "s.seq", "serve", "st-line", "0.0.0.0:8080"},
        {{"flush"}, Subcommand::Flush, "", "", "", defaultListen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Parsed p = withFile(good, c.args);
        ASSERT_EQ(p.exit, -1) << p.err;
        EXPECT_EQ(p.options.subcommand, c.runs);
        EXPECT_EQ(p.options.sequence, c.sequence);
        const auto side = p.options.defines.find("SIDE");
        EXPECT_EQ(side == p.options.defines.end() ? "" : side->second, c.side);
        EXPECT_EQ(p.options.station, c.station);
        EXPECT_EQ(p.options.listen, c.listen);
    }
    // A section does not start its subcommand: with none given, none runs.
    const Parsed none = withFile(good, {});
    EXPECT_EQ(none.exit, 2);
}

TEST_F(Config, BadKeysAndValuesNameTheFileTheKeyAndTheLine) {
    struct Case {
        std::string text;
        std::string says;  // after "FILE:"
        std::vector<std::string> args = {"flush"};
    };
    const Case cases[] = {
        {"[serve]\nlisten = 127.0.0.1:8080\nlisen = 0.0.0.0:80\n",
         "3: unknown key 'lisen' in [serve]: did you mean listen?"},
        {"timout = 5\n", "1: unknown key 'timout': did you mean timeout?"},
        {"frobnicate = 1\n", "1: unknown key 'frobnicate'"},
        {"listen = 0.0.0.0:8080\n",
         "1: unknown key 'listen': an option of serve, set under [serve]"},
        {"station = \"\"\n", "1: station is 1 to 64 bytes of printable text, got ''"},
        {"station = a\nstation = b\n", "2: station is set twice (first on line 1)"},
        {"[serve]\ndb = x.db\n",
         "2: unknown key 'db' in [serve]: a global option, set before the first section"},
        {"# the line's phones\n\n[srve]\n", "3: unknown section [srve]: did you mean [serve]?"},
        {"[serve.extra]\n", "1: unknown section [serve.extra]"},
        {"serve.lisen = 1\n", "1: unknown key 'lisen' in [serve]: did you mean listen?"},
        {"json = true\n\ntimeout = 3s\n",
         "3: timeout: '3s' is not a whole number from 1 to 3600000"},
        {"addr = [10.0.0.1:2500,\n  10.0.0.2:2500]\ntimeout = x\n",
         "3: timeout: 'x' is not a whole number from 1 to 3600000"},
        {"retries = -1\n", "1: retries: '-1' is not a whole number from 0 to 1000"},
        {"[run]\nprompt-timeout = 5q\n",
         "2: prompt-timeout: '5q' is not a duration: its unit is ms, s or m (500ms, 10s, 2m)"},
        {"[serve]\nhook-timeout = 0s\n", "2: hook-timeout: '0s' is out of range (from 1ms to 24h)"},
        {"[serve]\nserial-pattern = \"KV-(\"\n",
         "2: serial-pattern KV-( is no regular expression: Mismatched '(' and ')' in regular "
         "expression"},
        {"[serve]\nlisten = nowhere\n", "2: listen takes HOST:PORT, got nowhere"},
        {"addr = 10.0.0.1:2500\naddr = ttyUSB0\n",
         "2: addr takes HOST:PORT or serial:PATH[@BAUD], got ttyUSB0"},
        {"[run]\nstation = \"\"\n", "2: station is 1 to 64 bytes of printable text, got ''"},
        {"[yield]\nby = week\n", "2: by: 'week' is not station, sequence, day or hour"},
        {"[run]\ndefine = 1X=2\n",
         "2: define: '1X=2' is not NAME=VALUE (a NAME is letters, digits and _, not starting "
         "with a digit)"},
        {"json = maybe\n", "1: json: 'maybe' is not true or false"},
        {"timeout = 100\nretries = 2\ntimeout = 200\n",
         "3: timeout is set twice (first on line 1)"},
        {"[serve]\ncheck-unit = /usr/lib/check --line 4\n",
         "2: check-unit: one value, got 3 (quote a value with spaces or commas)"},
        {"[serve]\nserial-pattern = KV-[0-9]{4,8}\n",
         "2: serial-pattern: one value, got 2 (quote a value with spaces or commas)"},
        {"[serve]\nsequence = \"line#4.seq\"\n",
         "2: sequence: a # starts a comment, even within quotes"},
        {"addr = [\n  10.0.0.1:2500]\n", "1: addr: a list's first value goes on the line of its ["},
        {"listen 0.0.0.0:8080\n", "1: 'listen 0.0.0.0:8080' is not KEY = VALUE"},
        {"= 5\n", "1: '= 5' is not KEY = VALUE"},
        {"config = other.conf\n", "1: 'config' cannot be set in a config file"},
        {"help\n", "1: 'help' cannot be set in a config file"},
        // The section of a subcommand that does not run is checked all the same.
        {"[run]\nwindow = 0\n",
         "2: window: '0' is not a whole number from 1 to " + std::to_string(kMaxWindow),
         {"serve", "--sequence", "s.seq"}},
        {"[run]\nlisten = 0.0.0.0:80\n",
         "2: unknown key 'listen' in [run]: an option of serve, set under [serve]",
         {"serve", "--sequence", "s.seq"}},
        // Given again on the command line, a bad value in the file is still refused.
        {"timeout = never\n",
         "1: timeout: 'never' is not a whole number from 1 to 3600000",
         {"--timeout", "5", "flush"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed p = withFile(c.text, c.args);
        EXPECT_EQ(p.exit, 2);
        EXPECT_EQ(p.firstErr(), "kolvane-station: " + file + ":" + c.says);
        EXPECT_NE(p.err.find("(see kolvane-station --help)"), std::string::npos);
    }
}

// Which file is read, and what is said when it cannot be.
TEST_F(Config, TheFileReadAndOnesThatCannotBe) {
    put(file, "timeout = 1234\n");
    const std::string missing = dir.path() + "/none.conf";
    // A FIFO with no writer: opening it to read would wait for one for good.
    const std::string fifo = dir.path() + "/station.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* why;
        const char* env;  // KOLVANE_STATION_CONFIG; nullptr: unset (the default file)
        std::vector<std::string> args;
        int exit;
        std::string says;  // the first line on stderr, when it is a usage error
        int timeout;
    };
    const Case cases[] = {
        {"--config", "", {"--config", file, "flush"}, -1, "", 1234},
        {"the environment's", file.c_str(), {"flush"}, -1, "", 1234},
        {"--config over the environment's",
         missing.c_str(),
         {"--config", file, "flush"},
         -1,
         "",
         1234},
        {"none, set empty", "", {"flush"}, -1, "", 3000},
        {"--config missing",
         "",
         {"--config", missing, "flush"},
         2,
         "kolvane-station: --config " + missing + ": No such file or directory",
         0},
        {"--config a folder",
         "",
         {"--config", dir.path(), "flush"},
         2,
         "kolvane-station: --config " + dir.path() + ": a folder, not a file",
         0},
        {"--config a FIFO",
         "",
         {"--config", fifo, "flush"},
         2,
         "kolvane-station: --config " + fifo + ": not a file",
         0},
        {"the environment's missing",
         missing.c_str(),
         {"flush"},
         2,
         "kolvane-station: KOLVANE_STATION_CONFIG " + missing + ": No such file or directory",
         0},
        {"the environment's missing, and serve not given its sequence",
         missing.c_str(),
         {"serve"},
         2,
         "kolvane-station: KOLVANE_STATION_CONFIG " + missing + ": No such file or directory",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        setenv("KOLVANE_STATION_CONFIG", c.env, 1);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.exit, c.exit) << p.err;
        if (c.exit == -1) {
            EXPECT_EQ(p.options.timeoutMs, c.timeout);
        } else {
            EXPECT_EQ(p.firstErr(), c.says);
        }
    }
}

// Its hooks are commands the station runs: the file, and every folder above
// it, only root or the station's user may change. The rows that give a file
// to another owner need root (as the suite runs in CI).
TEST_F(Config, AFileOthersCouldChangeIsRefusedNamingWhereAndItsMode) {
    const uid_t other = 4242;
    const bool root = geteuid() == 0;
    const std::string safe = dir.mkdirs("safe");
    const std::string target = safe + "/station.conf";
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<std::string()> make;  // the path --config names
        std::string says;                   // a part of the error; empty: taken
    };
    const auto conf = [&](const std::string& path, mode_t mode) {
        put(path, "[serve]\ncheck-unit = /bin/true\n", mode);
        return path;
    };
    const auto folder = [&](const std::string& name, mode_t mode) {
        const std::string d = dir.mkdirs(name);
        chmod(d.c_str(), mode);
        return d;
    };
    const Case cases[] = {
        {"its owner's alone", false, [&] { return conf(target, 0644); }, ""},
        {"group-writable", false, [&] { return conf(target, 0664); },
         target + " is mode 0664: its group may write it"},
        {"anyone may write it", false, [&] { return conf(target, 0666); },
         target + " is mode 0666: anyone may write it"},
        {"in a folder its group may write", false,
         [&] { return conf(folder("group", 0775) + "/s.conf", 0644); },
         dir.path() + "/group is mode 0775: its group may write it"},
        {"reached through a symlink in a 0777 folder", false,
         [&] {
             conf(target, 0644);
             const std::string link = folder("open", 0777) + "/s.conf";
             symlink(target.c_str(), link.c_str());
             return link;
         },
         dir.path() + "/open is mode 0777: anyone may write it"},
        {"a symlink from a safe folder to a file in an unsafe one", false,
         [&] {
             const std::string far = conf(folder("far", 0777) + "/s.conf", 0644);
             const std::string link = safe + "/link.conf";
             symlink(far.c_str(), link.c_str());
             return link;
         },
         dir.path() + "/far is mode 0777: anyone may write it"},
        {"a symlink between safe folders", false,
         [&] {
             conf(target, 0644);
             const std::string link = folder("also", 0755) + "/s.conf";
             symlink("../safe/station.conf", link.c_str());
             return link;
         },
         ""},
        {"owned by another user", true,
         [&] {
             conf(target, 0644);
             chown(target.c_str(), other, other);
             return target;
         },
         target + " is owned by uid 4242 (mode 0644), not by root or root"},
        {"in a folder of another user", true,
         [&] {
             const std::string d = folder("theirs", 0755);
             const std::string f = conf(d + "/s.conf", 0644);
             chown(d.c_str(), other, other);
             return f;
         },
         dir.path() + "/theirs is owned by uid 4242 (mode 0755)"},
        {"another user's symlink in a sticky folder", true,
         [&] {
             conf(target, 0644);
             const std::string link = folder("sticky", 01777) + "/s.conf";
             symlink(target.c_str(), link.c_str());
             lchown(link.c_str(), other, other);
             return link;
         },
         "the symlink " + dir.path() + "/sticky/s.conf is owned by uid 4242"},
        {"one's own symlink in a sticky folder", false,
         [&] {
             conf(target, 0644);
             const std::string link = folder("sticky2", 01777) + "/s.conf";
             symlink(target.c_str(), link.c_str());
             return link;
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;
        const std::string path = c.make();
        const Parsed p = parse({"--config", path, "flush"});
        if (c.says.empty()) {
            EXPECT_EQ(p.exit, -1) << p.err;
        } else {
            EXPECT_EQ(p.exit, 2);
            EXPECT_EQ(p.firstErr().rfind("kolvane-station: " + path + ": ", 0), 0u) << p.err;
            EXPECT_NE(p.firstErr().find(c.says), std::string::npos) << p.err;
        }
        std::remove(path.c_str());
    }
}

// The files a station is given besides its config, each read to its bound:
// an endless device or a file over it is a usage error, read no further.
TEST_F(Config, AnswersAndAddressFilesAreReadToABound) {
    const std::string big = dir.path() + "/big";
    put(big, std::string(1024 * 1024 + 1, '#'));
    struct Case {
        const char* what;
        std::function<base::Status(const std::string&)> read;
        const char* device;  // what /dev/zero is told
    };
    const Case cases[] = {
        {"answers",
         [](const std::string& path) {
             std::vector<AnswerLine> passes;
             return readAnswers(path, passes);
         },
         "larger than 1048576 bytes"},
        {"address file",
         [](const std::string& path) {
             std::vector<Phone> phones;
             return readAddressFile(path, phones);
         },
         "is not a file"},
    };
    for (const Case& c : cases) {
        for (const std::string& path : {std::string("/dev/zero"), big}) {
            SCOPED_TRACE(std::string(c.what) + " " + path);
            const auto start = std::chrono::steady_clock::now();
            const base::Status read = c.read(path);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
            EXPECT_FALSE(read);
            const std::string says = path == big ? "larger than 1048576 bytes" : c.device;
            EXPECT_NE(read.message().find(says), std::string::npos) << read.message();
        }
    }
}

// A FIFO whose writer holds it open and writes nothing (or the operator's
// terminal) has no end: it is refused after a wait, never waited on for good.
TEST_F(Config, AFifoThatNeverEndsIsRefusedAfterAWait) {
    const std::string fifo = dir.path() + "/answers.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Both ends: a writer that never writes nor closes.
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "pass\n", 5), 5);
    std::future<base::Status> read = std::async(std::launch::async, [&] {
        std::vector<AnswerLine> passes;
        return readAnswers(fifo, passes);
    });
    const bool ended = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    close(writer);  // lets a read that waits for good end, so the test can tell it
    EXPECT_TRUE(ended) << "--answers waited on its FIFO for good";
    const base::Status status = read.get();
    EXPECT_FALSE(status);
    EXPECT_NE(status.message().find("--answers " + fifo + ": no end within"), std::string::npos)
        << status.message();
}

// A config file is read to a bound: a larger one, or an endless device, is refused.
TEST_F(Config, AFileOverItsBoundIsRefused) {
    put(file, "# " + std::string(1024 * 1024, 'x') + "\n");
    const Parsed big = parse({"--config", file, "flush"});
    EXPECT_EQ(big.exit, 2);
    EXPECT_EQ(big.firstErr(), "kolvane-station: " + file + ": larger than 1048576 bytes");
}

// Only a file no one else may read holds the token itself.
TEST_F(Config, ATokenInTheFileOnlyWhenNoOneElseMayReadIt) {
    const std::string text = "[serve]\nsequence = s.seq\ntoken = s3cret\n";
    // 0644 lets group and others read, 0640 the group alone and 0604 others alone, so each of the
    // two bits is shown to be enough for a refusal.
    for (const mode_t mode : {0644, 0640, 0604}) {
        const Parsed p = withFile(text, {"serve"}, mode);
        EXPECT_EQ(p.exit, 2);
        char shown[8];
        // Four octal digits with a leading zero, the form in which the message shows a mode.
        std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(p.firstErr(), "kolvane-station: " + file + ":3: token: the file is mode " +
                                    shown +
                                    ", which its group or others may read; give the panel's "
                                    "token in a token-file of mode 0600");
        // The complaint is about a secret, so no part of the output may repeat it.
        EXPECT_EQ(p.err.find("s3cret"), std::string::npos);
    }
    const Parsed p = withFile(text, {"serve"}, 0600);
    ASSERT_EQ(p.exit, -1) << p.err;
    EXPECT_EQ(p.options.token, "s3cret");
}

// A broken default file does not keep --help or --version from being given.
TEST_F(Config, HelpAndVersionWhateverTheFileSays) {
    // Holds a bad value and an unknown key, either of which is a usage error for an ordinary
    // command.
    put(file, "timeout = never\nlisen = 1\n");
    // Named through the environment and not with --config, so it is picked up without being asked
    // for on the command line, as the default file is.
    setenv("KOLVANE_STATION_CONFIG", file.c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        std::string shows;
    };
    const Case cases[] = {
        {{"--help"}, "--config FILE"},
        {{"serve", "--help"}, "--token-file FILE"},
        {{"--version"}, "kolvane-station "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Parsed p = parse(c.args);
        // 0 and not -1: the text was printed and no command is to run.
        EXPECT_EQ(p.exit, 0) << p.err;
        EXPECT_NE(p.out.find(c.shows), std::string::npos) << p.out;
    }
}

TEST_F(Config, VersionIsTheProjects) {
    const Parsed p = parse({"--version"});
    EXPECT_EQ(p.exit, 0);
    const std::string v = p.out;
    // rfind from position 0 can match nowhere but at the start, so this tests for a prefix. The
    // prefix with its blank is 16 characters long, which is where the number is cut from.
    ASSERT_EQ(v.rfind("kolvane-station ", 0), 0u) << v;
    // MAJOR.MINOR.PATCH and a newline, as help2man reads it.
    const std::string number = v.substr(16);
    int dots = 0;
    // Leaves out the last character, the line break that is checked separately below. What remains
    // may hold digits and dots, and two dots separate three parts.
    for (const char c : number.substr(0, number.size() - 1)) {
        if (c == '.')
            ++dots;
        else
            EXPECT_TRUE(c >= '0' && c <= '9') << v;
    }
    EXPECT_EQ(dots, 2) << v;
    EXPECT_EQ(number.back(), '\n');
}

// help2man makes the man page from --help: every option there with its words.
TEST_F(Config, HelpShowsEveryOptionWithItsDescription) {
    for (const ConfigKey& k : configKeys()) {
        if (k.catalogued) continue;
        SCOPED_TRACE(k.section + " " + k.key);
        EXPECT_FALSE(k.description.empty());
        // Global options are described in the top-level help, and those of a section in the help
        // of its subcommand.
        const Parsed p = parse(k.section.empty() ? std::vector<std::string>{"--help"}
                                                 : std::vector<std::string>{k.section, "--help"});
        EXPECT_EQ(p.exit, 0);
        EXPECT_NE(p.out.find(k.key), std::string::npos);
        // The description is looked for as one unbroken string, so help that wrapped its lines
        // would fail here.
        EXPECT_NE(p.out.find(k.description), std::string::npos);
    }
}

// A sequence that is not there: named, and so is the line of the file that named it.
TEST_F(Config, AMissingSequenceNamesItsFileAndTheLineThatNamedIt) {
    const std::string seq = dir.path() + "/gone.seq";
    struct Case {
        std::string text;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"[serve]\nsequence = " + seq + "\n",
         {"serve"},
         file + ":2: sequence: cannot read the sequence " + seq + ": No such file or directory"},
        {"db = x.db\n[run]\n\nsequence = " + seq + "\n",
         {"run"},
         file + ":4: sequence: cannot read the sequence " + seq + ": No such file or directory"},
        {"", {"run", seq}, "cannot read the sequence " + seq + ": No such file or directory"},
        {"",
         {"serve", "--sequence", seq},
         "cannot read the sequence " + seq + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Parsed p = withFile(c.text, c.args);
        // Parsing accepts a sequence that does not exist; the file is first missed when makePlan
        // reads it.
        ASSERT_EQ(p.exit, -1) << p.err;
        Sequence sequence;
        RunPlan plan;
        // makePlan gets the options along with the path, and its message can then say which line
        // of the config file the path came from.
        const base::Status made = makePlan(p.options, p.options.sequence, 1, sequence, plan);
        EXPECT_EQ(made.kind(), base::ErrorKind::Usage);
        EXPECT_EQ(made.message(), c.says);
    }
}

// The station as serve runs it: the same message, a usage error.
TEST_F(Config, ServeFromTheFileRefusesAMissingSequence) {
    const std::string seq = dir.path() + "/gone.seq";
    // The results database is put in the test's own folder, so the station started below does not
    // touch one in use.
    put(file, "db = " + dir.path() + "/results.db\n[serve]\nsequence = " + seq + "\n");
    const std::string err = dir.path() + "/err.txt";
    // Runs the real program in a child process, because the exit status and the printed line are
    // what is being checked.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Sends the child's stderr to a file that the parent reads once the child has ended, so no
        // pipe has to be drained while waiting.
        freopen(err.c_str(), "w", stderr);
        setenv("HOME", dir.path().c_str(), 1);
        execl(KOLVANE_STATION, KOLVANE_STATION, "--config", file.c_str(), "serve", nullptr);
        // Reached when execl fails, since it does not return otherwise. _exit ends the child
        // without running the test program's exit handlers or flushing its copied buffers a second
        // time.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only after a normal exit. A program that could not be started
    // shows as 127 and is not mistaken for the expected 2.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream in(err);
    std::string first;
    std::getline(in, first);
    // The program puts its name in front of the message, which makePlan returns without it in the
    // test above.
    EXPECT_EQ(first, "kolvane-station: " + file + ":3: sequence: cannot read the sequence " + seq +
                         ": No such file or directory");
}

class Token : public Config {
  protected:
    // Lies in the same temporary folder as the config file; the base class is constructed first,
    // so dir is ready here.
    const std::string tokenFile = dir.path() + "/token";
};

TEST_F(Token, TheFileIsReadOnlyWhenNoOneElseMayReadOrWriteIt) {
    struct Case {
        const char* why;
        std::string text;
        mode_t mode;
        std::string token;  // empty: refused
        std::string says;   // after the shown name
    };
    const Case cases[] = {
        {"0600", "s3cret\n", 0600, "s3cret", ""},
        {"0400, as systemd leaves a credential", "s3cret", 0400, "s3cret", ""},
        {"trailing blanks and a CR", "s3cret \t\r\nsecond line\n", 0600, "s3cret", ""},
        {"leading blanks are the token's", "  s3cret\n", 0600, "  s3cret", ""},
        {"the group may read", "s3cret\n", 0640, "",
         " is mode 0640: its group or others may read or write it (chmod 600 " + tokenFile + ")"},
        {"others may read", "s3cret\n", 0604, "",
         " is mode 0604: its group or others may read or write it (chmod 600 " + tokenFile + ")"},
        {"the group may write", "s3cret\n", 0660, "",
         " is mode 0660: its group or others may read or write it (chmod 600 " + tokenFile + ")"},
        {"others may write", "s3cret\n", 0602, "",
         " is mode 0602: its group or others may read or write it (chmod 600 " + tokenFile + ")"},
        {"empty", "", 0600, "", ": its first line, the token, is empty"},
        {"an empty first line", "\ns3cret\n", 0600, "", ": its first line, the token, is empty"},
        {"blanks only", "  \t\n", 0600, "", ": its first line, the token, is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        put(tokenFile, c.text, c.mode);
        std::string token = "before";
        const base::Status read = readTokenFile(tokenFile, "--token-file " + tokenFile, token);
        if (!c.token.empty()) {
            ASSERT_TRUE(read) << read.message();
            EXPECT_EQ(token, c.token);
            continue;
        }
        EXPECT_EQ(read.kind(), base::ErrorKind::Usage);
        EXPECT_EQ(read.message(), "--token-file " + tokenFile + c.says);
        EXPECT_EQ(read.message().find("s3cret"), std::string::npos);
        EXPECT_EQ(token, "before");
    }
    if (geteuid() == 0) {
        // Another user's file, 0600 or not, could hold their token.
        put(tokenFile, "s3cret\n", 0600);
        ASSERT_EQ(chown(tokenFile.c_str(), 4242, 4242), 0);
        std::string token = "before";
        const base::Status read = readTokenFile(tokenFile, "--token-file " + tokenFile, token);
        EXPECT_EQ(read.kind(), base::ErrorKind::Usage);
        EXPECT_NE(read.message().find(tokenFile + " is owned by uid 4242"), std::string::npos)
            << read.message();
        EXPECT_EQ(token, "before");
    }
    std::string token;
    EXPECT_EQ(readTokenFile(dir.path() + "/none", "--token-file none", token).message(),
              "--token-file none: No such file or directory");
    EXPECT_EQ(readTokenFile(dir.path(), "--token-file dir", token).message(),
              "--token-file dir is not a file");
}

TEST_F(Token, TheSourcesInTheirOrder) {
    const std::string credentials = dir.mkdirs("credentials");
    const std::string fromFile = "from-file", fromCredential = "from-credential";
    put(tokenFile, fromFile + "\n", 0600);
    struct Case {
        const char* why;
        std::string token, tokenFile, env;
        std::string credential;  // the credential's text; empty: no such file
        mode_t credentialMode;
        std::string chosen;
        std::string refused;  // the message when refused
    };
    const std::string credentialPath = credentials + "/token";
    // The first four rows each clear the source that won in the row before, so the next in order
    // shows. Finding none is not an error and gives an empty token. A source that is chosen but
    // cannot be used is refused and not passed over: in the last row the environment's token is
    // there and still not taken.
    const Case cases[] = {
        {"--token first", "typed", tokenFile, "from-env", fromCredential, 0400, "typed", ""},
        {"then --token-file", "", tokenFile, "from-env", fromCredential, 0400, fromFile, ""},
        {"then KOLVANE_STATION_TOKEN", "", "", "from-env", fromCredential, 0400, "from-env", ""},
        {"then the credential", "", "", "", fromCredential, 0400, fromCredential, ""},
        {"none at all", "", "", "", "", 0400, "", ""},
        {"a credential others may read", "", "", "", fromCredential, 0644, "",
         "the credential " + credentialPath +
             " is mode 0644: its group or others may read or write it (chmod 600 " +
             credentialPath + ")"},
        {"a --token-file that is not there", "", dir.path() + "/none", "from-env", "", 0400, "",
         "--token-file " + dir.path() + "/none: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Options o;
        o.token = c.token;
        o.tokenFile = c.tokenFile;
        // An empty variable counts as not set, as the credential row shows, where the search goes
        // on past it.
        setenv("KOLVANE_STATION_TOKEN", c.env.c_str(), 1);
        setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
        // Removes the credential of the case before. It may have mode 0400, which an ordinary user
        // could not open again for writing, and some cases need it to be absent.
        unlink(credentialPath.c_str());
        // The credential goes through the same checks of mode and first line as a token file, so
        // the line break added here is not part of the token.
        if (!c.credential.empty()) put(credentialPath, c.credential + "\n", c.credentialMode);
        std::string token;
        const base::Status chosen = chooseToken(o, token);
        if (c.refused.empty()) {
            ASSERT_TRUE(chosen) << chosen.message();
            EXPECT_EQ(token, c.chosen);
        } else {
            EXPECT_EQ(chosen.kind(), base::ErrorKind::Usage);
            EXPECT_EQ(chosen.message(), c.refused);
        }
    }
}

// A token-file the config file names is named by the file's line when refused.
TEST_F(Token, ATokenFileFromTheConfigIsNamedByItsLine) {
    // Mode 0644 makes the token file itself the thing refused; the config file may have that mode
    // because it holds just the path.
    put(tokenFile, "s3cret\n", 0644);
    const Parsed p =
        withFile("[serve]\nsequence = s.seq\ntoken-file = " + tokenFile + "\n", {"serve"});
    // Parsing succeeds because the token file is not read until chooseToken runs.
    ASSERT_EQ(p.exit, -1) << p.err;
    std::string token;
    // The message opens with the line of the config file and the key as written there, where a
    // path typed on the command line is shown as --token-file.
    EXPECT_EQ(chooseToken(p.options, token).message(),
              file + ":3: token-file " + tokenFile +
                  " is mode 0644: its group or others may read or write it (chmod 600 " +
                  tokenFile + ")");
}

}  // namespace
}  // namespace station::cli
