// The table of runs, as text and as JSON.
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/coverage/coverage.h"

namespace coverage {

namespace {

namespace fs = std::filesystem;

// Turns the finished rows into a text table with a summary line, or into JSON, and derives the
// exit code from the same rows. Both forms rely on the order runAll gives: the good phone's row
// first, then one row per defect, so rows must not be empty and loops over defects start at 1.
// failedUnit decides in both whether a row shows a line and a step. The small helpers shape the
// text columns, while the JSON keeps steps whole and numbers unrounded.
constexpr std::size_t kStepWidth = 44;

std::string defectText(const Row& r) {
    if (r.defect.empty()) return "(good phone)";
    return r.value.empty() ? r.defect : r.defect + "=" + r.value;
}

bool failedUnit(const Row& r) {
    return r.state == State::Caught || r.state == State::FalseReject;
}

// The step as the table shows it: cut short when long, the line keeps it whole.
std::string stepText(const Row& r) {
    if (!failedUnit(r) || r.line == 0) return "-";
    std::string text = station::printable(r.step);
    // The dots count towards the width: a step of 50 characters keeps its first 41 and gets three
    // dots, 44 in all.
    if (text.size() > kStepWidth) text = text.substr(0, kStepWidth - 3) + "...";
    return text;
}

std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", s);
    return text;
}

// Text longer than the width comes back uncut, so a column stays straight only if its width covers
// the longest entry.
std::string pad(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

std::string defects(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " defect" : " defects");
}

}  // namespace

std::string tableText(const std::vector<Row>& rows, double wallSeconds, const Setup& setup) {
    std::size_t width = 12;  // "(good phone)"
    // The defect column is measured with the values included, since NAME=VALUE is what gets
    // printed.
    for (const Row& r : rows) width = std::max(width, defectText(r).size());
    std::ostringstream out;
    out << fs::path(setup.sequence->path).filename().string() << " on a good phone and "
        << defects(rows.size() - 1) << ", " << setup.jobs << " phones at once; prompts "
        << (setup.answersByDefect ? "answered as at each defect's unit" : "all answered pass")
        << "\n\n";
    const Row& good = rows.front();
    if (good.state != State::Passed) {
        out << "The good phone did not pass (" << station::toText(good.state)
            << "): the sequence rejects a good unit, so what it catches below says little.\n";
    }
    out << pad("DEFECT", width) << "  " << pad("STATE", 12) << "  " << padLeft("LINE", 4) << "  "
        << pad("STEP", kStepWidth) << "  " << padLeft("SECONDS", 7) << "\n";
    // The state column's 12 fits "false reject", the longest state name. The message comes last
    // and unpadded, so its length cannot shift a column.
    for (const Row& r : rows) {
        std::string line =
            pad(defectText(r), width) + "  " + pad(station::toText(r.state), 12) + "  " +
            padLeft(failedUnit(r) && r.line > 0 ? std::to_string(r.line) : "-", 4) + "  " +
            pad(stepText(r), kStepWidth) + "  " + padLeft(seconds(r.seconds), 7);
        if (!r.message.empty()) line += "  " + station::printable(r.message);
        out << line << "\n";
    }
    std::map<State, std::vector<std::string>> by;
    // Names are grouped without their values. With one defect caught and one missed, the summary
    // begins "2 defects: 1 caught, 1 missed (NAME)".
    for (std::size_t i = 1; i < rows.size(); ++i) by[rows[i].state].push_back(rows[i].defect);
    out << "\n" << defects(rows.size() - 1) << ": " << by[State::Caught].size() << " caught";
    // A fixed list sets the order of the groups. Looking up a state that no row has creates an
    // empty group, which is skipped here and counts as 0 for caught above.
    for (State s : {State::Missed, State::TimedOut, State::PhoneFault}) {
        if (by[s].empty()) continue;
        out << ", " << by[s].size() << " " << station::toText(s) << " (";
        for (std::size_t i = 0; i < by[s].size(); ++i) out << (i ? " " : "") << by[s][i];
        out << ")";
    }
    out << "; the good phone "
        << (good.state == State::Passed ? "passed" : station::toText(good.state)) << "; "
        << seconds(wallSeconds) << " s\n";
    return out.str();
}

std::string tableJson(const std::vector<Row>& rows, double wallSeconds, const Setup& setup) {
    auto rowJson = [](const Row& r) {
        nlohmann::json j = {
            {"defect", r.defect.empty() ? nlohmann::json() : nlohmann::json(r.defect)},
            {"value", r.value.empty() ? nlohmann::json() : nlohmann::json(r.value)},
            {"state", station::toText(r.state)},
            {"line", nullptr},
            {"step", nullptr},
            {"status", nullptr},
            {"message", r.message},
            {"seconds", r.seconds},
            {"start_seconds", r.startSeconds},
            {"run_seconds", r.runSeconds}};
        // The three keys are already there as null, so a reader finds the same keys in each row
        // whatever its state.
        if (failedUnit(r) && r.line > 0) {
            j["line"] = r.line;
            j["step"] = r.step;
            j["status"] = station::toText(r.status);
        }
        return j;
    };
    // Made an array explicitly, so that a table without defects prints [] and not null.
    nlohmann::json defects = nlohmann::json::array();
    for (std::size_t i = 1; i < rows.size(); ++i) defects.push_back(rowJson(rows[i]));
    const nlohmann::json all = {{"sequence", setup.sequence->path},
                                {"answers_by_defect", setup.answersByDefect},
                                {"jobs", setup.jobs},
                                {"good", rowJson(rows.front())},
                                {"defects", defects},
                                {"seconds", wallSeconds},
                                {"exit", exitOf(rows)}};
    // By default dump throws on text that is not valid UTF-8. With replace, such bytes in a step
    // or message become the replacement character and the table still comes out.
    return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int exitOf(const std::vector<Row>& rows) {
    if (rows.empty() || rows.front().state != State::Passed) return 1;
    // A missed defect, a timeout and a phone fault all give 1. With no defect rows the good phone
    // alone decides.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].state != State::Caught) return 1;
    }
    return 0;
}

}  // namespace coverage
