// A subcommand's options before it, and CLI11's parse errors in plain words.
#include "station/cli/order.h"

#include <CLI/CLI.hpp>

#include "station/cli/options.h"
#include "station/core/catalog.h"

namespace station::cli {

namespace {

std::vector<const CLI::App*> subcommandsOf(const CLI::App& app) {
    std::vector<const CLI::App*> subs;
    for (const CLI::App* s : const_cast<CLI::App&>(app).get_subcommands({})) subs.push_back(s);
    return subs;
}

const CLI::App* subcommandNamed(const CLI::App& app, const std::string& name) {
    for (const CLI::App* s : subcommandsOf(app)) {
        if (s->get_name() == name) return s;
    }
    return nullptr;
}

// The subcommands an option belongs to, their names.
std::vector<std::string> ownersOf(const CLI::App& app, const std::string& name) {
    std::vector<std::string> owners;
    for (const CLI::App* s : subcommandsOf(app)) {
        if (s->get_option_no_throw(name) != nullptr) owners.push_back(s->get_name());
    }
    return owners;
}

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    const std::size_t shown = std::min<std::size_t>(names.size(), 3);
    for (std::size_t i = 0; i < shown; ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    if (names.size() > shown) out += " and " + std::to_string(names.size() - shown) + " more";
    return out;
}

bool takesValue(const CLI::Option& op) {
    return op.get_expected_min() > 0;
}

}  // namespace

std::string takeOptionsBefore(const CLI::App& app, std::vector<std::string>& args) {
    struct Stray {
        std::size_t at, words;
        std::string name;
    };
    std::vector<Stray> strays;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& word = args[i];
        if (word == "--" || word.size() < 2 || word[0] != '-') break;
        const std::size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        const bool inlineValue = eq != std::string::npos;
        if (const CLI::Option* op = app.get_option_no_throw(name); op != nullptr) {
            i += 1 + (!inlineValue && takesValue(*op) && i + 1 < args.size() ? 1 : 0);
            continue;
        }
        const std::vector<std::string> owners = ownersOf(app, name);
        if (owners.empty()) {
            ++i;  // CLI11 says it is unknown
            continue;
        }
        const CLI::Option* op = subcommandNamed(app, owners[0])->get_option_no_throw(name);
        const std::size_t words = 1 + (!inlineValue && takesValue(*op) && i + 1 < args.size());
        strays.push_back({i, words, name});
        i += words;
    }
    if (strays.empty()) return "";
    const CLI::App* sub = i < args.size() ? subcommandNamed(app, args[i]) : nullptr;
    for (const Stray& s : strays) {
        if (sub != nullptr && sub->get_option_no_throw(s.name) != nullptr) continue;
        const std::vector<std::string> owners = ownersOf(app, s.name);
        const std::string of = s.name + " is an option of " + listed(owners);
        if (sub == nullptr)
            return of + ": give it after " + (owners.size() == 1 ? owners[0] : "its subcommand");
        return of + ", not of " + sub->get_name();
    }
    // Each stray goes right after the subcommand's name, in the order given.
    std::vector<std::string> moved, before;
    std::size_t next = 0;
    for (std::size_t k = 0; k < i; ++k) {
        if (next < strays.size() && k == strays[next].at) {
            for (std::size_t w = 0; w < strays[next].words; ++w) moved.push_back(args[k + w]);
            k += strays[next].words - 1;
            ++next;
            continue;
        }
        before.push_back(args[k]);
    }
    std::vector<std::string> out = before;
    out.push_back(args[i]);
    out.insert(out.end(), moved.begin(), moved.end());
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    args = std::move(out);
    return "";
}

namespace {

// The subcommand the parse reached, or null.
const CLI::App* reached(const CLI::App& app) {
    const std::vector<CLI::App*> parsed = app.get_subcommands();
    return parsed.empty() ? nullptr : parsed.back();
}

// What a person types for an option or a positional: --sequence FILE, SEQUENCE.
std::string shown(const CLI::Option& op) {
    if (op.get_lnames().empty()) {
        std::string name = op.get_name();
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return name;
    }
    std::string type = op.get_type_name();
    // CLI11 adds a validator's range after a colon (INT:INT in [1 - 100]).
    const std::size_t colon = type.rfind(':');
    if (colon != std::string::npos && type.find('[', colon) != std::string::npos)
        type.resize(colon);
    return "--" + op.get_lnames()[0] + (type.empty() || !takesValue(op) ? "" : " " + type);
}

// The option a message of CLI11's starts with ("--timeout: ..."), in the reached app.
const CLI::Option* optionNamedIn(const CLI::App& app, const CLI::App* sub,
                                 const std::string& text) {
    const std::string name = text.substr(0, text.find(':'));
    if (sub != nullptr) {
        if (const CLI::Option* op = sub->get_option_no_throw(name)) return op;
    }
    return app.get_option_no_throw(name);
}

}  // namespace

std::string plainParseError(const CLI::Error& e, const CLI::App& app) {
    const CLI::App* sub = reached(app);
    std::string what = e.what();
    const std::string where = sub == nullptr ? "" : " after " + sub->get_name();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // In the order given: CLI11 lists them last first.
        std::vector<std::string> extra = sub != nullptr ? sub->remaining() : app.remaining();
        if (extra.empty()) extra = app.remaining(true);
        for (const std::string& word : extra) {
            if (word.size() < 2 || word[0] != '-') continue;
            const std::string name = word.substr(0, word.find('='));
            std::vector<std::string> names;
            for (const CLI::Option* op : (sub != nullptr ? sub : &app)->get_options()) {
                for (const std::string& l : op->get_lnames()) names.push_back("--" + l);
            }
            const std::vector<std::string> near = nearestNames(name, names);
            std::string why = "unknown option " + printable(name) + where;
            if (!near.empty()) return why + ": did you mean " + listed(near) + "?";
            const std::vector<std::string> owners = ownersOf(app, name);
            if (!owners.empty() && (sub == nullptr || sub->get_option_no_throw(name) == nullptr))
                return why + " (an option of " + listed(owners) + ")";
            return why;
        }
        std::string words;
        for (const std::string& w : extra) words += (words.empty() ? "" : " ") + printable(w);
        return (extra.size() == 1 ? "one word too many"
                                  : std::to_string(extra.size()) + " words too many") +
               where + ": " + words;
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        if (sub == nullptr) {
            for (const std::string& word : app.remaining()) {
                if (word.size() > 1 && word[0] == '-')
                    return "unknown option " + printable(word.substr(0, word.find('=')));
            }
            return "give a command (GetMaxVolume, ...) or a subcommand (run, serve, history, ...)";
        }
        for (const CLI::Option* op : sub->get_options()) {
            if (op->get_required() && op->count() == 0)
                return sub->get_name() + " needs " + shown(*op);
        }
        return what;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        const CLI::Option* op = optionNamedIn(app, sub, what);
        if (op != nullptr && what.find(" missing") != std::string::npos)
            return shown(*op) + ": the value is missing";
        if (op != nullptr && what.find("At Most") != std::string::npos)
            return shown(*op) + " is given more than once; it takes one value";
        return what;
    }
    if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
        // A flag given a value: --json=maybe.
        const std::size_t colon = what.find(": ");
        const std::size_t eq = what.find(" = ");
        if (colon != std::string::npos && eq != std::string::npos && eq > colon) {
            return what.substr(colon + 2, eq - colon - 2) + " is on or off (true or false), got '" +
                   printable(what.substr(eq + 3)) + "'";
        }
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
        const std::size_t at = what.find(" excludes ");
        if (at != std::string::npos)
            return what.substr(0, at) + " and " + what.substr(at + 10) + " do not go together";
    }
    return what;
}

}  // namespace station::cli
