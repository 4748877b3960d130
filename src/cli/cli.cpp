#include "cli.hpp"

#include <algorithm>

namespace pf::cli {

namespace {

// What a single program and a command have in common: the rules one
// command line is read by.
struct Rules {
    const std::string& name;   // the program's, for --version
    const std::string& usage;  // shown by --help
    const std::vector<Option>& options;
    std::size_t minFiles, maxFiles;
    const std::string& operand;
    bool passThrough;
};

const Option* find(const std::vector<Option>& options, const std::string& name) {
    auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    return it == options.end() ? nullptr : &*it;
}

// Goes through the arguments; throws UsageError for anything it cannot take.
// Returns true when --help or --version was answered.
bool scan(const Rules& r, const std::vector<std::string>& args, std::size_t first, std::vector<std::string>& files,
          std::vector<std::string>& rest, std::ostream& out) {
    bool optionsEnded = false;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "-" alone names standard input or output in many programs: a file name here too.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            files.push_back(a);
            continue;
        }
        if (a == "--") {
            if (r.passThrough) {
                rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
                break;
            }
            optionsEnded = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            out << r.usage;
            return true;
        }
        if (a == "--version") {
            out << r.name << " " << POWDERFIT_VERSION << "\n";
            return true;
        }
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        const Option* o = a.rfind("--", 0) == 0 ? find(r.options, name) : nullptr;
        if (!o && r.passThrough) {
            rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (!o) throw UsageError("unknown option '" + name + "'");
        if (o->value.empty()) {
            if (eq != std::string::npos) throw UsageError(name + " takes no value");
            o->set("");
        } else if (eq != std::string::npos) {
            o->set(a.substr(eq + 1));
        } else if (i + 1 < args.size()) {
            o->set(args[++i]);
        } else {
            throw UsageError(name + " needs a value " + o->value);
        }
    }
    if (files.size() < r.minFiles) throw UsageError(files.empty() ? "no " + r.operand + " given" : "a " + r.operand + " is missing");
    if (files.size() > r.maxFiles) throw UsageError("unexpected argument '" + files[r.maxFiles] + "'");
    return false;
}

// Reads one command line by `r`; the status to end with, or none to go on.
std::optional<int> parseBy(const Rules& r, const std::vector<std::string>& args, std::size_t first,
                           std::vector<std::string>& files, std::vector<std::string>& rest, std::ostream& out,
                           std::ostream& err) {
    files.clear();
    rest.clear();
    try {
        if (scan(r, args, first, files, rest, out)) return 0;
    } catch (const UsageError& e) {
        err << r.name << ": " << e.what() << "\n" << r.usage;
        return EXIT_USAGE;
    }
    return std::nullopt;
}

// "run, slurm or collect": the commands a user may type.
std::string commandList(const Suite& s) {
    std::vector<const std::string*> names;
    for (const Command& c : s.commands)
        if (!c.hidden) names.push_back(&c.name);
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
        list += *names[i];
    }
    return list;
}

}  // namespace

std::optional<int> parse(const Program& p, const std::vector<std::string>& args, std::vector<std::string>& files,
                         std::ostream& out, std::ostream& err) {
    std::vector<std::string> rest;
    return parseBy({p.name, p.usage, p.options, p.minFiles, p.maxFiles, p.operand, false}, args, 0, files, rest, out, err);
}

std::optional<int> parse(const Suite& s, const std::vector<std::string>& args, Call& call, std::ostream& out,
                         std::ostream& err) {
    call = {};
    if (args.empty()) {
        err << s.usage;
        return EXIT_USAGE;
    }
    const std::string& word = args[0];
    if (word == "--help" || word == "-h") {
        out << s.usage;
        return 0;
    }
    if (word == "--version") {
        out << s.name << " " << POWDERFIT_VERSION << "\n";
        return 0;
    }
    auto it = std::find_if(s.commands.begin(), s.commands.end(), [&](const Command& c) { return c.name == word; });
    if (it == s.commands.end()) {
        err << s.name << ": unknown command \"" << word << "\" (" << commandList(s) << ")\n" << s.usage;
        return EXIT_USAGE;
    }
    call.command = &*it;
    const Command& c = *it;
    return parseBy({s.name, c.usage, c.options, c.minFiles, c.maxFiles, c.operand, c.passThrough}, args, 1, call.files,
                   call.rest, out, err);
}

std::uint32_t wholeNumber(const std::string& text, const std::string& option, std::uint32_t max) {
    const bool digits = !text.empty() && text.size() <= 10 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long long v = digits ? std::stoull(text) : 0;
    if (!digits || v > max)
        throw UsageError(option + " needs a whole number from 0 to " + std::to_string(max) + ", not '" + text + "'");
    return static_cast<std::uint32_t>(v);
}

}  // namespace pf::cli
