// Factory sequences: one step a line, with expectations on decoded fields,
// and their reports as text, JSON and JUnit XML.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "station/station.h"

namespace station {

int PhoneReport::passed() const {
    int n = 0;
    for (const StepReport& s : steps) n += s.status == "pass";
    return n;
}

int PhoneReport::failed() const {
    return static_cast<int>(steps.size()) - passed();
}

namespace {

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

const char* const kOperators[] = {">=", "<=", "==", "!=", ">", "<", "="};

// "field OP value" into its three parts.
bool splitExpect(const std::string& e, std::string& field, std::string& op, std::string& value) {
    for (const char* o : kOperators) {
        const std::size_t at = e.find(o);
        if (at != std::string::npos && at > 0) {
            field = e.substr(0, at);
            op = o;
            value = e.substr(at + std::string(o).size());
            return true;
        }
    }
    return false;
}

bool holds(const Value& v, const std::string& op, const std::string& want) {
    if (v.isText) {
        const bool equal = v.text == want;
        return op == "!=" ? !equal : (op == "==" || op == "=") && equal;
    }
    char* end = nullptr;
    const long long w = std::strtoll(want.c_str(), &end, 0);
    if (end == want.c_str() || *end != '\0') return false;
    if (op == ">=") return v.number >= w;
    if (op == "<=") return v.number <= w;
    if (op == ">") return v.number > w;
    if (op == "<") return v.number < w;
    if (op == "!=") return v.number != w;
    return v.number == w;
}

bool sameFiles(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    if (!x || !y) return false;
    return std::string(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>()) ==
           std::string(std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

Outcome runStep(Link& link, const Step& step) {
    const std::vector<std::string>& w = step.words;
    if (w[0] == "pull" || w[0] == "push") {
        if (w.size() != 3) return Outcome{kUsage, w[0] + " takes two paths", {}};
        return w[0] == "pull" ? pull(link, w[1], w[2], nullptr) : push(link, w[1], w[2], nullptr);
    }
    if (w[0] == "compare") {
        if (w.size() != 3) return Outcome{kUsage, "compare takes two local files", {}};
        return sameFiles(w[1], w[2]) ? Outcome{}
                                     : Outcome{kFailed, w[1] + " and " + w[2] + " differ", {}};
    }
    const CommandSpec* cmd = findCommand(w[0]);
    if (cmd == nullptr) return Outcome{kUsage, "unknown command " + w[0], {}};
    std::map<std::string, std::string> args;
    std::string error;
    if (!collectArgs(*cmd, std::vector<std::string>(w.begin() + 1, w.end()), args, error)) {
        return Outcome{kUsage, error, {}};
    }
    return runCommand(link, *cmd, args);
}

}  // namespace

bool parseSequence(const std::string& path, std::vector<Step>& steps, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the sequence " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::size_t hash = line.find('#');
        const std::string body = hash == std::string::npos ? line : line.substr(0, hash);
        std::vector<std::string> words = split(body);
        if (words.empty()) continue;
        Step step;
        step.line = number;
        for (const std::string& w : words) step.text += (step.text.empty() ? "" : " ") + w;
        auto expect = std::find(words.begin(), words.end(), "expect");
        step.words.assign(words.begin(), expect);
        if (expect != words.end()) step.expects.assign(expect + 1, words.end());
        std::string f, op, v;
        for (const std::string& e : step.expects) {
            if (!splitExpect(e, f, op, v)) {
                error = path + ":" + std::to_string(number) + ": expectation '" + e +
                        "' is not FIELD OP VALUE";
                return false;
            }
        }
        if (step.words.empty()) {
            error = path + ":" + std::to_string(number) + ": a step needs a command";
            return false;
        }
        const std::string& c = step.words[0];
        if (c != "pull" && c != "push" && c != "compare" && findCommand(c) == nullptr) {
            error = path + ":" + std::to_string(number) + ": unknown command " + c;
            return false;
        }
        steps.push_back(step);
    }
    return true;
}

PhoneReport runSequence(Link& link, const std::vector<Step>& steps, bool continueOnFail) {
    PhoneReport report;
    report.phone = link.address().text();
    for (const Step& step : steps) {
        const auto start = std::chrono::steady_clock::now();
        Outcome o = runStep(link, step);
        StepReport r;
        r.line = step.line;
        r.text = step.text;
        r.fields = o.fields;
        r.message = o.message;
        r.status = o.exit == kPassed ? "pass" : o.exit == kLinkFailure ? "error" : "fail";
        if (o.exit == kPassed) {
            for (const std::string& e : step.expects) {
                std::string f, op, v;
                splitExpect(e, f, op, v);
                const Value* found = nullptr;
                for (const Value& val : o.fields) found = val.name == f ? &val : found;
                if (found == nullptr || !holds(*found, op, v)) {
                    r.status = "fail";
                    r.message = "expected " + e + ", got " +
                                (found ? f + "=" + found->show() : "no field " + f);
                    break;
                }
            }
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        report.steps.push_back(r);
        if (r.status == "error") {
            report.exit = kLinkFailure;
            break;
        }
        if (r.status == "fail") {
            report.exit = o.exit == kUsage ? kUsage : kFailed;
            if (!continueOnFail) break;
        }
    }
    return report;
}

std::string textReport(const PhoneReport& r) {
    std::ostringstream out;
    out << "phone " << r.phone << "\n";
    for (const StepReport& s : r.steps) {
        out << (s.status == "pass"   ? "  PASS "
                : s.status == "fail" ? "  FAIL "
                                     : "  ERROR ")
            << s.text;
        for (const Value& v : s.fields) out << "  " << v.name << "=" << v.show();
        if (!s.message.empty()) out << "  -- " << s.message;
        out << "\n";
    }
    out << r.phone << ": " << r.passed() << " passed, " << r.failed() << " failed\n";
    return out.str();
}

std::string jsonReport(const std::vector<PhoneReport>& reports) {
    nlohmann::json all = nlohmann::json::array();
    for (const PhoneReport& r : reports) {
        nlohmann::json steps = nlohmann::json::array();
        for (const StepReport& s : r.steps) {
            nlohmann::json fields = nlohmann::json::object();
            for (const Value& v : s.fields) {
                if (v.isText) {
                    fields[v.name] = v.text;
                } else {
                    fields[v.name] = v.number;
                }
            }
            steps.push_back({{"line", s.line},
                             {"step", s.text},
                             {"status", s.status},
                             {"message", s.message},
                             {"seconds", s.seconds},
                             {"fields", fields}});
        }
        all.push_back({{"phone", r.phone},
                       {"passed", r.passed()},
                       {"failed", r.failed()},
                       {"exit", r.exit},
                       {"steps", steps}});
    }
    // Texts from the phone need not be UTF-8: replace what is not rather than fail.
    return all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool writeJUnit(const std::vector<PhoneReport>& reports, const std::string& path,
                std::string& error) {
    pugi::xml_document doc;
    pugi::xml_node suites = doc.append_child("testsuites");
    for (const PhoneReport& r : reports) {
        pugi::xml_node suite = suites.append_child("testsuite");
        suite.append_attribute("name") = ("kolvane " + r.phone).c_str();
        suite.append_attribute("tests") = static_cast<int>(r.steps.size());
        suite.append_attribute("failures") = r.failed();
        double total = 0;
        for (const StepReport& s : r.steps) {
            pugi::xml_node c = suite.append_child("testcase");
            c.append_attribute("classname") = r.phone.c_str();
            c.append_attribute("name") = ("line " + std::to_string(s.line) + ": " + s.text).c_str();
            c.append_attribute("time") = s.seconds;
            total += s.seconds;
            if (s.status != "pass") {
                pugi::xml_node f = c.append_child(s.status == "error" ? "error" : "failure");
                f.append_attribute("message") = s.message.c_str();
            }
        }
        suite.append_attribute("time") = total;
    }
    if (!doc.save_file(path.c_str())) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace station
