// The phone's defects, and the ones a user asks for checked against them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/coverage/coverage.h"
#include "station/cli/options.h"

// Asks the simulated phone's program which defects it can have, then turns what the user asked for
// into a checked list of runs. listDefects starts the program through capture, which collects its
// stdout and exit status, and parses the JSON into Defects. chooseDefects looks each request up in
// that list and writes Chosen entries that point into it, so the list must outlive them and must
// not be resized meanwhile. Failures come back as a Status whose kind tells a bad request from a
// phone that could not be run or understood.
extern char** environ;

namespace coverage {

using base::ErrorKind;
using base::Status;

namespace {

// What a program printed on stdout, and how it ended.
Status capture(const std::vector<std::string>& argv, std::string& out, int& status) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the new program. The copy made as descriptor 1 does
    // not carry the flag, so the program holds the pipe through its stdout alone.
    if (pipe2(fds, O_CLOEXEC) != 0) return Status::lastErrno(ErrorKind::Io, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path without searching PATH, and returns the error number
    // itself.
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading: while it is open, read never reports
    // end of file and the loop below would hang.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return {ErrorKind::Io, "cannot run " + argv[0] + ": " + std::strerror(spawned)};
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    // The wait comes after the output is drained, since a program that fills the pipe blocks until
    // someone reads it. An ok Status says that the program ran, not that it succeeded; the caller
    // judges status.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Status::ok();
}

// A JSON null means the defect takes no value. at() throws on an absent key, which listDefects
// turns into a Protocol error.
std::optional<Range> rangeOf(const nlohmann::json& v) {
    if (v.is_null()) return std::nullopt;
    return Range{v.at("default").get<double>(), v.at("min").get<double>(),
                 v.at("max").get<double>(), v.at("unit").get<std::string>()};
}

// Stream formatting drops trailing zeros: 100 prints as 100, where std::to_string would give
// 100.000000.
std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

}  // namespace

std::string Chosen::argument() const {
    return value ? defect->name + "=" + *value : defect->name;
}

Status listDefects(const std::string& phone, std::vector<Defect>& out) {
    std::string text;
    int status = 0;
    if (Status ran = capture({phone, "--defects", "--json"}, text, status); !ran) return ran;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {ErrorKind::Io, phone + " --defects --json did not succeed"};
    try {
        for (const nlohmann::json& d : nlohmann::json::parse(text)) {
            Defect defect;
            defect.name = d.at("name").get<std::string>();
            defect.group = d.at("group").get<std::string>();
            defect.about = d.at("about").get<std::string>();
            defect.value = rangeOf(d.at("value"));
            if (!d.at("prompt").is_null()) defect.prompt = d.at("prompt").get<std::string>();
            out.push_back(defect);
        }
    } catch (const nlohmann::json::exception& e) {
        return {ErrorKind::Protocol,
                phone + " --defects --json: not a list of defects (" + e.what() + ")"};
    }
    return Status::ok();
}

Status chooseDefects(const std::vector<Defect>& all, const std::vector<std::string>& asked,
                     std::vector<Chosen>& chosen, std::vector<std::string>& twice) {
    std::map<std::string, const Defect*> byName;
    std::vector<std::string> names;
    for (const Defect& d : all) {
        byName[d.name] = &d;
        names.push_back(d.name);
    }
    if (asked.empty()) {
        for (const Defect& d : all) chosen.push_back(Chosen{&d, std::nullopt});
        return Status::ok();
    }
    std::map<std::string, std::size_t> at;  // a name's place in chosen
    for (const std::string& a : asked) {
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        const auto found = byName.find(name);
        if (found == byName.end()) {
            std::string why = "--defect " + station::printable(a) + ": no defect named " +
                              station::printable(name);
            const std::vector<std::string> near = station::cli::nearestNames(name, names);
            for (std::size_t i = 0; i < near.size(); ++i)
                why += (i == 0 ? ": did you mean " : " or ") + near[i];
            return {ErrorKind::Usage, why + " (kolvane-phone --defects lists them)"};
        }
        const Defect& d = *found->second;
        std::optional<std::string> value;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
            if (!d.value)
                return {ErrorKind::Usage,
                        "--defect " + station::printable(a) + ": " + name + " takes no value"};
            // A whole number, as the phone reads it.
            const Range& r = *d.value;
            const std::string& t = *value;
            const std::size_t digits = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
            // At most 18 digits, so std::stoll below cannot overflow. An empty value or a lone
            // sign has no digits and is refused. For "-12" digits is 1, and the two characters
            // after the sign are checked.
            bool whole = t.size() > digits && t.size() - digits <= 18;
            for (std::size_t i = digits; whole && i < t.size(); ++i)
                whole = std::isdigit(static_cast<unsigned char>(t[i])) != 0;
            const double v = whole ? static_cast<double>(std::stoll(t)) : 0;
            if (!whole || v < r.min || v > r.max) {
                return {ErrorKind::Usage, "--defect " + station::printable(a) + ": " + name +
                                              " takes a whole number in " + number(r.min) + ".." +
                                              number(r.max) + (r.unit.empty() ? "" : " " + r.unit)};
            }
        }
        // The later request takes over the earlier one's place, even when it has no value: A=5 and
        // then A runs A at its default. Each was checked above, so a bad earlier value is still
        // refused.
        if (const auto seen = at.find(name); seen != at.end()) {
            chosen[seen->second].value = value;
            bool told = false;
            for (const std::string& t : twice) told = told || t == name;
            if (!told) twice.push_back(name);
            continue;
        }
        at[name] = chosen.size();
        chosen.push_back(Chosen{&d, value});
    }
    return Status::ok();
}

}  // namespace coverage
