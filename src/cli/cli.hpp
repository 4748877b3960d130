#pragma once
// Command-line parsing shared by powderfit and its companion programs.  Each
// program describes its options in a table; the parser then accepts them
// before or after the file names, takes an option's value either from the
// next argument or after an equals sign (`--seed 7`, `--seed=7`), and stops
// taking options after `--`.  Every program answers `--help` (and `-h`) with
// its usage text and `--version` with its name and version, both with status
// 0.  An unknown option, a missing or refused value, or a wrong number of
// file names is a usage error: the message and the usage text go to standard
// error and the status is 2.
//
// A program made of commands (`powderfit-batch run ...`, `... collect ...`)
// is a Suite: a table of commands, each with its own options, file-count
// rules and usage text.  The first argument picks the command; `--help` before
// it shows the program's usage, after it the command's.  A command may pass
// through what it does not know: from its first unknown option on (or
// everything after `--`) the arguments are handed back untouched, for the
// program to give to another one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pf::cli {

constexpr int EXIT_USAGE = 2;

// Thrown by an option's setter for a value it cannot take, or by a program
// for a fault of its command line the parser cannot see (a required option
// left out); the message says what is needed ("--seed needs a whole number
// from 0 to 2147483647").
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& m) : std::runtime_error(m) {}
};

struct Option {
    std::string name;   // with its dashes: "--seed"
    std::string value;  // what the value is called in the usage text ("N", "FILE"); empty for a flag
    // Receives the value (empty for a flag); may throw UsageError.
    std::function<void(const std::string&)> set;
};

struct Program {
    std::string name;   // "powderfit"
    std::string usage;  // the --help text, ending with a line end
    std::vector<Option> options;
    std::size_t minFiles = 0;  // file names (arguments that are not options)
    std::size_t maxFiles = 0;
    std::string operand = "file name";  // what a file name is called in messages
};

struct Command {
    std::string name;   // "run"
    std::string usage;  // the command's --help text, ending with a line end
    std::vector<Option> options;
    std::size_t minFiles = 0;
    std::size_t maxFiles = 0;
    std::string operand = "file name";
    // From the first unknown option on, and after `--`, the arguments are
    // handed back as they are instead of being a usage error.
    bool passThrough = false;
    // Left out of the list of commands in messages (a command the program
    // runs itself).
    bool hidden = false;
};

struct Suite {
    std::string name;   // "powderfit-batch"
    std::string usage;  // the program's --help text: every command's
    std::vector<Command> commands;
};

// What a command line asked for: the command, its file names and what it
// passes through.
struct Call {
    const Command* command = nullptr;
    std::vector<std::string> files;
    std::vector<std::string> rest;
};

// Parses the arguments after the program name.  Returns no value when the
// program should go on, with its file names in `files` and every option's
// setter called in command-line order.  Otherwise returns the exit status
// after --help or --version (0, text on `out`) or a usage error (2, message
// and usage on `err`).
std::optional<int> parse(const Program& p, const std::vector<std::string>& args, std::vector<std::string>& files,
                         std::ostream& out, std::ostream& err);

// The same for a program made of commands.  No arguments at all is a usage
// error that shows only the program's usage; an unknown command word is
// "unknown command \"WORD\" (run, slurm or collect)".  A usage error inside a
// command shows the command's usage.
std::optional<int> parse(const Suite& s, const std::vector<std::string>& args, Call& call, std::ostream& out,
                         std::ostream& err);

// A whole number from 0 to max written in decimal digits only; otherwise a
// UsageError "OPTION needs a whole number from 0 to MAX".
std::uint32_t wholeNumber(const std::string& text, const std::string& option, std::uint32_t max);

}  // namespace pf::cli
