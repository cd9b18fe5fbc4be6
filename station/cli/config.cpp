// The config file and the panel's token.
//
// How CLI11 2.1 reads a config file, tried out, and what this makes of it:
// - A [serve] section sets serve's options even when another subcommand
//   runs, and run and serve share their Options fields (sequence, define,
//   the hooks...), so [serve] would leak into run. Marking the subcommands
//   configurable() does not help: a section then starts its subcommand too.
//   So each key is checked against the app whichever section it is in, and
//   only the global keys and the running subcommand's reach CLI11.
// - A value with spaces or commas is a list ("a, b", [a, b], or the key on
//   consecutive lines); a key repeated further down is dropped without a
//   word. Here a repeatable option (addr, define, allow-host) takes every
//   line's values and any other key given twice is an error.
// - A flag is a key alone or KEY = true|false|1|0|yes|no.
// - An option the command line gave is left as it was: the command line
//   wins, and a repeatable option given there replaces the file's values.
// - A # ends the value even inside quotes: refused rather than cut.
// - Its errors name no line, and a bad value in the default file stops
//   even --help; so every key is tried here first, on a scratch app, and
//   refused with its file and line, and nothing is checked when help is asked.
#include "station/cli/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fd.h"
#include "station/core/catalog.h"
#include "station/run/placement.h"

namespace station::cli {

namespace {

const char* const kDefaultConfig = "/etc/kolvane/station.conf";
// A config file is a page of settings: one larger is not one.
constexpr std::size_t kConfigBound = 1024 * 1024;

// Keys that stand for one thing: given on the command line, the file's are
// all dropped (the phones --addr names are all the phones; --yes excludes
// --answers).
const std::vector<std::vector<std::string>> kTogether = {
    {"addr", "addr-file"}, {"token", "token-file"}, {"yes", "answers"}};

class ConfigFileError : public CLI::ConfigError {
  public:
    explicit ConfigFileError(std::string message) : CLI::ConfigError(std::move(message)) {}
};

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The group's and others' read and write bits: a secret's file has none.
constexpr mode_t kShared = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The subcommand a section names, or null.
CLI::App* subcommandNamed(CLI::App& app, const std::string& name) {
    if (name.empty()) return nullptr;
    const std::vector<CLI::App*> found =
        app.get_subcommands([&](CLI::App* s) { return s->get_name() == name; });
    return found.empty() ? nullptr : found[0];
}

// The option a key names in its section, found as CLI11 finds it.
CLI::Option* optionFor(CLI::App& app, const std::string& name) {
    CLI::Option* op = app.get_option_no_throw("--" + name);
    if (op == nullptr && name.size() == 1) op = app.get_option_no_throw("-" + name);
    if (op == nullptr) op = app.get_option_no_throw(name);
    return op;
}

std::vector<std::string> keysOf(CLI::App& app) {
    std::vector<std::string> keys;
    for (const CLI::Option* op : app.get_options()) {
        if (op->get_configurable()) keys.push_back(op->get_single_name());
    }
    return keys;
}

// Whether the option takes several values: a repeatable one (--addr) or a list (raw's bytes).
bool takesSeveral(const CLI::Option& op) {
    return op.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ||
           op.get_items_expected_max() > 1;
}

std::string joined(const std::vector<std::string>& names, const char* between) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : between) + names[i];
    return out;
}

std::string configPath(const CLI::App& app) {
    const CLI::Option* c = app.get_config_ptr();
    if (c == nullptr) return "";
    return c->count() > 0 ? c->results().back() : c->get_default_str();
}

// Whether the command line asks for help or the version: they are given
// whatever the config file says.
bool helpAsked(const CLI::App& app) {
    auto given = [](const CLI::Option* op) { return op != nullptr && op->count() > 0; };
    if (given(app.get_help_ptr()) || given(app.get_help_all_ptr()) ||
        given(app.get_option_no_throw("--version"))) {
        return true;
    }
    for (const CLI::App* sub : app.get_subcommands()) {
        if (given(sub->get_help_ptr())) return true;
    }
    return false;
}

// Why path cannot be read as a config file, or empty; missing when it is not there.
std::string unreadable(const std::string& path, bool& missing) {
    missing = false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        missing = errno == ENOENT;
        return std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return "a folder, not a file";
    if (!S_ISREG(st.st_mode)) return "not a file";
    const base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::strerror(errno);
    return "";
}

class StationConfig : public CLI::ConfigBase {
  public:
    StationConfig(CLI::App& app, Options& o, ScratchApp scratch)
        : mApp(app), mOptions(o), mScratch(std::move(scratch)) {}

    std::vector<CLI::ConfigItem> from_config(std::istream& in) const override;

  private:
    struct Key {
        CLI::ConfigItem item;
        int line = 0;
        bool shared = false;  // a key of run and serve set before the first section
    };

    [[noreturn]] void refuse(int line, const std::string& why) const {
        throw ConfigFileError(printable(mFile) + (line > 0 ? ":" + std::to_string(line) : "") +
                              ": " + why);
    }
    CLI::App* sectionApp(CLI::App& app, const std::vector<std::string>& parents) const {
        if (parents.empty()) return &app;
        return parents.size() == 1 ? subcommandNamed(app, parents[0]) : nullptr;
    }
    void openSection(const std::string& header, int line) const;
    Key readKey(const std::string& header, const std::string& text, int line) const;
    std::string elsewhere(const CLI::ConfigItem& item, CLI::App& target) const;
    void tryValue(CLI::App& scratch, const CLI::ConfigItem& item, int line) const;
    bool partnerGiven(CLI::App& target, const std::string& name) const;

    CLI::App& mApp;
    Options& mOptions;
    ScratchApp mScratch;
    mutable std::string mFile;
};

void StationConfig::openSection(const std::string& header, int line) const {
    std::string name = header.substr(1, header.size() - 2);
    if (name.size() > 1 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (CLI::detail::to_lower(name) == "default") return;
    CLI::detail::remove_quotes(name);
    if (subcommandNamed(mApp, name) != nullptr) return;
    std::vector<std::string> names;
    for (const CLI::App* sub : mApp.get_subcommands({})) names.push_back(sub->get_name());
    const std::vector<std::string> near = nearestNames(name, names);
    refuse(line, "unknown section [" + printable(name) + "]" +
                     (near.empty() ? "" : ": did you mean [" + joined(near, "] or [") + "]?"));
}

StationConfig::Key StationConfig::readKey(const std::string& header, const std::string& text,
                                          int line) const {
    const std::string first = trim(text.substr(0, text.find('\n')));
    const std::size_t eq = first.find('=');
    const std::string name = trim(first.substr(0, eq));
    if (name.empty() || (eq == std::string::npos && name.find_first_of(" \t") != std::string::npos))
        refuse(line, "'" + printable(first) + "' is not KEY = VALUE");
    if (eq != std::string::npos) {
        const std::string value = first.substr(eq + 1);
        const std::size_t hash = value.find('#');
        if (hash != std::string::npos) {
            const std::string before = value.substr(0, hash);
            const auto quotes = [&](char q) { return std::count(before.begin(), before.end(), q); };
            if (quotes('"') % 2 == 1 || quotes('\'') % 2 == 1)
                refuse(line, printable(name) + ": a # starts a comment, even within quotes");
        }
    }
    // CLI11's reader on this one key: its value is split and unquoted as it would be.
    std::istringstream one((header.empty() ? "" : header + "\n") + text);
    std::vector<CLI::ConfigItem> got = CLI::ConfigBase::from_config(one);
    got.erase(
        std::remove_if(got.begin(), got.end(),
                       [](const CLI::ConfigItem& i) { return i.name == "++" || i.name == "--"; }),
        got.end());
    if (got.size() != 1) refuse(line, "'" + printable(first) + "' is not KEY = VALUE");
    return {got[0], line};
}

// Where a key that its section does not take belongs, if anywhere.
std::string StationConfig::elsewhere(const CLI::ConfigItem& item, CLI::App& target) const {
    const std::vector<std::string> near = nearestNames(item.name, keysOf(target));
    if (!near.empty()) return ": did you mean " + joined(near, " or ") + "?";
    if (&target != &mApp) {
        const CLI::Option* global = optionFor(mApp, item.name);
        if (global != nullptr && global->get_configurable())
            return ": a global option, set before the first section";
    }
    std::vector<std::string> owners;
    for (CLI::App* sub : mApp.get_subcommands({})) {
        if (sub == &target) continue;
        const CLI::Option* op = optionFor(*sub, item.name);
        if (op != nullptr && op->get_configurable()) owners.push_back(sub->get_name());
    }
    if (owners.empty() || owners.size() > 3) return "";
    return ": an option of " + joined(owners, ", ") + ", set under [" + owners[0] + "]";
}

// The value tried on the scratch app, so a bad one is refused with its line.
void StationConfig::tryValue(CLI::App& scratch, const CLI::ConfigItem& item, int line) const {
    CLI::App* target = sectionApp(scratch, item.parents);
    CLI::Option* op = target == nullptr ? nullptr : optionFor(*target, item.name);
    if (op == nullptr) return;  // the real app has it: the apps are built alike
    const std::string key = printable(item.name);
    const bool flag = op->get_expected_min() == 0;
    if (flag && item.inputs.size() != 1) refuse(line, key + ": true or false, one of them");
    if (!flag && item.inputs.size() > 1 && !takesSeveral(*op)) {
        refuse(line, key + ": one value, got " + std::to_string(item.inputs.size()) +
                         " (quote a value with spaces or commas)");
    }
    std::string why;
    try {
        op->clear();
        if (flag) {
            op->add_result(op->get_flag_value(item.name, to_flag(item)));
        } else {
            op->add_result(item.inputs);
        }
        op->run_callback();
        return;
    } catch (const CLI::Error& e) {
        why = e.what();
    }
    const std::string prefix = op->get_name() + ": ";
    if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
    if (flag) why = "'" + printable(item.inputs[0]) + "' is not true or false";
    // A why that names its option (--station is ...) reads with the key in its place.
    const std::string option = "--" + item.name + " ";
    if (why.rfind(option, 0) == 0) refuse(line, key + why.substr(option.size() - 1));
    refuse(line, key + ": " + why);
}

bool StationConfig::partnerGiven(CLI::App& target, const std::string& name) const {
    for (const std::vector<std::string>& group : kTogether) {
        if (std::find(group.begin(), group.end(), name) == group.end()) continue;
        for (const std::string& other : group) {
            const CLI::Option* op = optionFor(target, other);
            if (op != nullptr && op->count() > 0) return true;
        }
    }
    return false;
}

std::vector<CLI::ConfigItem> StationConfig::from_config(std::istream& in) const {
    mFile = configPath(mApp);
    if (helpAsked(mApp)) return {};
    struct stat st {};
    stat(mFile.c_str(), &st);
    // Its hooks are commands the station runs: only those who could run them
    // as the station anyway may choose them.
    if (const base::Status placed = checkPlacement(mFile, "the config file"); !placed)
        refuse(0, placed.message().substr(std::string("the config file: ").size()));
    std::string whole;
    char buf[16384];
    while (in.read(buf, sizeof buf), in.gcount() > 0) {
        whole.append(buf, static_cast<std::size_t>(in.gcount()));
        if (whole.size() > kConfigBound)
            refuse(0, "larger than " + std::to_string(kConfigBound) + " bytes");
    }
    std::vector<std::string> lines;
    std::istringstream split(whole);
    for (std::string line; std::getline(split, line);) lines.push_back(line);

    const std::shared_ptr<CLI::App> scratch = mScratch();
    std::vector<Key> keys;
    std::map<std::string, std::size_t> seen;  // a key's full name: its place in keys
    std::string header;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int line = static_cast<int>(i) + 1;
        const std::string t = trim(lines[i]);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            openSection(t, line);
            header = t;
            continue;
        }
        // A value that opens a list with [ goes on to the line that ends with ].
        std::string text = lines[i];
        const std::size_t eq = t.find('=');
        if (eq != std::string::npos) {
            std::string value = trim(t.substr(eq + 1));
            value = trim(value.substr(0, value.find('#')));
            // CLI11 takes a [ alone for the value itself.
            if (value == "[") {
                refuse(line, printable(trim(t.substr(0, eq))) +
                                 ": a list's first value goes on the line of its [");
            }
            if (value.size() > 1 && value.front() == '[') {
                while (value.back() != ']' && i + 1 < lines.size()) {
                    text += "\n" + lines[++i];
                    value += trim(lines[i]);
                }
            }
        }
        Key key = readKey(header, text, line);
        const CLI::ConfigItem& item = key.item;
        CLI::App* target = sectionApp(mApp, item.parents);
        if (target == nullptr)
            refuse(line, "unknown section [" + printable(joined(item.parents, ".")) + "]");
        const std::string inSection = item.parents.empty() ? "" : " in [" + item.parents[0] + "]";
        CLI::Option* op = optionFor(*target, item.name);
        if (op == nullptr && target == &mApp) {
            // run and serve both take it: set once before the first section, a
            // line's runs by hand and its panel's agree (station, serial-pattern).
            CLI::App* run = subcommandNamed(mApp, "run");
            CLI::App* serve = subcommandNamed(mApp, "serve");
            CLI::Option* inRun = run == nullptr ? nullptr : optionFor(*run, item.name);
            if (inRun != nullptr && serve != nullptr && optionFor(*serve, item.name) != nullptr) {
                op = inRun;
                key.shared = true;
                key.item.parents = {"run"};  // tried as run's; taken by whichever runs
            }
        }
        if (op == nullptr) {
            refuse(line, "unknown key '" + printable(item.name) + "'" + inSection +
                             elsewhere(item, *target));
        }
        if (!op->get_configurable())
            refuse(line, "'" + printable(item.name) + "' cannot be set in a config file");
        if (op->get_single_name() == "token" && (st.st_mode & kShared) != 0) {
            refuse(line, "token: the file is mode " + modeText(st.st_mode) +
                             ", which its group or others may read; give the panel's token "
                             "in a token-file of mode 0600");
        }
        tryValue(*scratch, key.item, line);
        const auto [at, fresh] =
            seen.emplace(key.shared ? "*." + item.name : item.fullname(), keys.size());
        if (fresh) {
            keys.push_back(std::move(key));
            continue;
        }
        Key& earlier = keys[at->second];
        if (!takesSeveral(*op)) {
            refuse(line, printable(item.name) + " is set twice" + inSection + " (first on line " +
                             std::to_string(earlier.line) + ")");
        }
        earlier.item.inputs.insert(earlier.item.inputs.end(), item.inputs.begin(),
                                   item.inputs.end());
    }

    std::vector<CLI::ConfigItem> out;
    for (Key& key : keys) {
        if (key.shared) {
            // The subcommand that runs takes it, unless its own section sets it.
            CLI::App* serve = subcommandNamed(mApp, "serve");
            const std::string sub = serve != nullptr && serve->parsed() ? "serve" : "run";
            if (seen.count(sub + "." + key.item.name) > 0) continue;
            key.item.parents = {sub};
        }
        CLI::App* target = sectionApp(mApp, key.item.parents);
        // Another subcommand's section: checked, and left for when that one runs.
        if (target != &mApp && !target->parsed()) continue;
        const CLI::Option* op = optionFor(*target, key.item.name);
        if (op->count() > 0 || partnerGiven(*target, key.item.name)) continue;
        mOptions.configured[key.item.name] = {mFile, key.line};
        out.push_back(key.item);
    }
    return out;
}

}  // namespace

DefaultConfig defaultConfig() {
    const char* env = std::getenv("KOLVANE_STATION_CONFIG");
    if (env != nullptr) return {env, *env != '\0'};
    return {kDefaultConfig, false};
}

void addConfigOption(CLI::App& app, Options& o, ScratchApp scratch) {
    app.set_config("--config", defaultConfig().path,
                   "the options as KEY = VALUE lines (long names without the dashes), a "
                   "subcommand's under [SUBCOMMAND]; the command line wins (else "
                   "KOLVANE_STATION_CONFIG, else " +
                       std::string(kDefaultConfig) + " when it is there)")
        ->type_name("FILE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        // Checked before CLI11 opens it: a FIFO's open waits for a writer for
        // good. Told as a file that cannot be read (configFileError).
        ->check(
            [](const std::string& path) -> std::string {
                struct stat st;
                if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
                    throw CLI::FileError(path + ": not a file");
                return "";
            },
            "");
    app.config_formatter(std::make_shared<StationConfig>(app, o, std::move(scratch)));
}

std::string configFileError(const CLI::App& app) {
    const std::string path = configPath(app);
    bool missing = false;
    std::string why = unreadable(path, missing);
    if (why.empty()) why = "cannot be read";
    return "--config " + printable(path) + ": " + why;
}

std::string defaultConfigProblem(const CLI::App& app) {
    const CLI::Option* c = app.get_config_ptr();
    if (c == nullptr || c->count() > 0) return "";
    const DefaultConfig d = defaultConfig();
    if (d.path.empty()) return "";
    bool missing = false;
    const std::string why = unreadable(d.path, missing);
    if (why.empty() || (missing && !d.named)) return "";
    return (d.named ? "KOLVANE_STATION_CONFIG " : "the config file ") + printable(d.path) + ": " +
           why + (d.named ? "" : " (--config FILE for another, KOLVANE_STATION_CONFIG= for none)");
}

std::string optionName(const Options& o, const std::string& key) {
    const auto at = o.configured.find(key);
    if (at == o.configured.end()) return "--" + key;
    return printable(at->second.file) + ":" + std::to_string(at->second.line) + ": " + key;
}

base::Status readTokenFile(const std::string& path, const std::string& shown, std::string& token) {
    using base::ErrorKind;
    const base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return base::Status::lastErrno(ErrorKind::Usage, shown);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return base::Status::lastErrno(ErrorKind::Usage, shown);
    if (!S_ISREG(st.st_mode)) return {ErrorKind::Usage, shown + " is not a file"};
    if ((st.st_mode & kShared) != 0) {
        return {ErrorKind::Usage, shown + " is mode " + modeText(st.st_mode) +
                                      ": its group or others may read or write it (chmod 600 " +
                                      printable(path) + ")"};
    }
    if (base::Status placed = checkPlacement(path, shown); !placed) return placed;
    constexpr std::size_t kMost = 64 * 1024;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Status::lastErrno(ErrorKind::Usage, shown);
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos) break;
        if (text.size() > kMost) return {ErrorKind::Usage, shown + ": its first line is too long"};
    }
    std::string first = text.substr(0, text.find('\n'));
    while (!first.empty() && std::isspace(static_cast<unsigned char>(first.back())))
        first.pop_back();
    if (first.empty()) return {ErrorKind::Usage, shown + ": its first line, the token, is empty"};
    token = std::move(first);
    return base::Status::ok();
}

base::Status chooseToken(const Options& o, std::string& token) {
    if (!o.token.empty()) {
        token = o.token;
        return base::Status::ok();
    }
    if (!o.tokenFile.empty())
        return readTokenFile(o.tokenFile,
                             optionName(o, "token-file") + " " + printable(o.tokenFile), token);
    const char* env = std::getenv("KOLVANE_STATION_TOKEN");
    if (env != nullptr && *env != '\0') {
        token = env;
        return base::Status::ok();
    }
    // systemd's LoadCredential=token:... puts it here for the service alone.
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    if (credentials != nullptr && *credentials != '\0') {
        const std::string path = std::string(credentials) + "/token";
        struct stat st;
        if (lstat(path.c_str(), &st) == 0)
            return readTokenFile(path, "the credential " + printable(path), token);
    }
    token.clear();
    return base::Status::ok();
}

}  // namespace station::cli
