/*
 * Implements the single-program parser and the whole-number check. `parse` clears the file list
 * and runs `scan`, which walks the arguments once: it sends plain words to `files` and calls each
 * matched option's setter in command-line order. An answered `--help` or `--version` becomes
 * status 0. Any UsageError, whether from `scan` or from a setter, becomes the message plus usage
 * on `err` and status 2; setters that ran before the error keep their effect.
 */
#include "cli.hpp"

#include <algorithm>

namespace pf::cli {

namespace {

// Exact match on the name with its dashes; null when no option has it.
const Option* find(const Program& p, const std::string& name) {
    auto it = std::find_if(p.options.begin(), p.options.end(), [&](const Option& o) { return o.name == name; });
    return it == p.options.end() ? nullptr : &*it;
}

// Goes through the arguments; throws UsageError for anything it cannot take.
// Returns true when --help or --version was answered.
bool scan(const Program& p, const std::vector<std::string>& args, std::vector<std::string>& files, std::ostream& out) {
    // Once `--` is seen, every later argument, even `--help`, is taken as a file name.
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "-" alone names standard input or output in many programs: a file name here too.
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            files.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            out << p.usage;
            return true;
        }
        if (a == "--version") {
            out << p.name << " " << POWDERFIT_VERSION << "\n";
            return true;
        }
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        // Only words starting with `--` are looked up, so a single-dash word other than `-h` is
        // unknown. For `--seed=7`, `eq` is 6 and `name` is `--seed`; without `=`, `substr(0,
        // npos)` keeps the whole word.
        const Option* o = a.rfind("--", 0) == 0 ? find(p, name) : nullptr;
        if (!o) throw UsageError("unknown option '" + name + "'");
        // A flag's setter receives an empty string, and `--flag=x` is refused.
        if (o->value.empty()) {
            if (eq != std::string::npos) throw UsageError(name + " takes no value");
            o->set("");
        } else if (eq != std::string::npos) {
            o->set(a.substr(eq + 1));
        } else if (i + 1 < args.size()) {
            // The next argument is taken even if it starts with a dash, so `--out --seed` sets the
            // value `--seed`.
            o->set(args[++i]);
        } else {
            throw UsageError(name + " needs a value " + o->value);
        }
    }
    // File counts are checked only after all arguments, so `--help` answered earlier skips them.
    if (files.size() < p.minFiles) throw UsageError(files.empty() ? "no file name given" : "a file name is missing");
    // `files[maxFiles]` is the first surplus name.
    if (files.size() > p.maxFiles) throw UsageError("unexpected argument '" + files[p.maxFiles] + "'");
    return false;
}

}  // namespace

std::optional<int> parse(const Program& p, const std::vector<std::string>& args, std::vector<std::string>& files,
                         std::ostream& out, std::ostream& err) {
    files.clear();
    try {
        if (scan(p, args, files, out)) return 0;
    } catch (const UsageError& e) {
        err << p.name << ": " << e.what() << "\n" << p.usage;
        return EXIT_USAGE;
    }
    return std::nullopt;
}

std::uint32_t wholeNumber(const std::string& text, const std::string& option, std::uint32_t max) {
    // At most ten digits keeps `stoull` within range. Signs, spaces and empty text are refused.
    // With max 4294967295, "4294967296" passes the digit test but fails `v > max`.
    const bool digits = !text.empty() && text.size() <= 10 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long long v = digits ? std::stoull(text) : 0;
    if (!digits || v > max)
        throw UsageError(option + " needs a whole number from 0 to " + std::to_string(max) + ", not '" + text + "'");
    return static_cast<std::uint32_t>(v);
}

}  // namespace pf::cli
