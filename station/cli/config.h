#pragma once
// Where the options come from besides the command line: the config file,
// read by CLI11's own reader with each key checked against the file's line,
// and the panel's token, which is kept out of both.

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "station/cli/options.h"

namespace CLI {
class App;
}

namespace station::cli {

// The config file read when --config is not given: KOLVANE_STATION_CONFIG
// (set empty, none), else /etc/kolvane/station.conf when it is there.
struct DefaultConfig {
    std::string path;
    bool named = false;  // by KOLVANE_STATION_CONFIG: it must be there
};
DefaultConfig defaultConfig();

// An app of the same options bound to options of its own: every value of the
// file is tried on one before the real app takes it.
using ScratchApp = std::function<std::shared_ptr<CLI::App>()>;

// Adds --config to app; its file sets options (and o.configured) as the parse goes.
void addConfigOption(CLI::App& app, Options& o, ScratchApp scratch);

// The reader's own errors are CLI::ConfigError, told as they are
// (FILE:LINE: ...). CLI11's FileError for a --config it could not read
// says only "missing?": this says why, from the file itself.
std::string configFileError(const CLI::App& app);
// After a parse, why the default config file could not be read: empty when
// it was, or when it is the usual file and it is not there.
std::string defaultConfigProblem(const CLI::App& app);

// How an error names an option's value: "FILE:LINE: key" when the config
// file set it, else "--key".
std::string optionName(const Options& o, const std::string& key);

// The panel's token from the first of --token, --token-file,
// KOLVANE_STATION_TOKEN and the service's credential
// $CREDENTIALS_DIRECTORY/token (when that file is there); empty when none
// gives one. A file is refused when its group or others may read or write it.
base::Status chooseToken(const Options& o, std::string& token);
// A token file's first line, trailing blanks aside; shown names it in errors.
base::Status readTokenFile(const std::string& path, const std::string& shown, std::string& token);

}  // namespace station::cli
