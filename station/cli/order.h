#pragma once
// The command line as a person writes it: a subcommand's options put before
// the subcommand are taken, and CLI11's own messages are said in the station's
// words, naming the subcommand and what it takes.

#include <string>
#include <vector>

namespace CLI {
class App;
class Error;
}  // namespace CLI

namespace station::cli {

// Moves the options before the first word that names a subcommand (run,
// SetVolume) after that word when they are that subcommand's, with their
// values. args is the command line without the program's name. Returns why
// when one is another subcommand's, or no subcommand follows it; else empty.
std::string takeOptionsBefore(const CLI::App& app, std::vector<std::string>& args);

// A parse error of CLI11's, in words that say what to give: which subcommand
// an unexpected word or option came after, which value is missing.
std::string plainParseError(const CLI::Error& e, const CLI::App& app);

}  // namespace station::cli
