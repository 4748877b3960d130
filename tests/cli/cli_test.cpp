/*
 * Tests the command-line parser through two harnesses that each build a fresh parser description,
 * hand it argument words and record the outcome. parseWords builds a single Program with one value
 * option and one flag, and callWords builds a Suite of commands. Both capture the returned status,
 * the collected file names, the passed-on tail and the text written to the out and err streams.
 * Table-driven cases then check three things: an empty status means parsing went through, help and
 * version return 0 with text on out, and usage errors return 2 with a message and the usage on
 * err. WholeNumbers checks the range that wholeNumber accepts and the UsageError it throws.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.hpp"

using namespace pf::cli;

namespace {

// A program with a value option and a flag, as a reader of the table sees it.
struct Parsed {
    // Empty when parse lets the program go on; otherwise it holds the exit status, which the cases
    // below expect to be 0 for help or version and 2 for a usage error.
    std::optional<int> status;
    std::vector<std::string> files;
    // results starts as "-" so a case can tell whether the --results callback ran at all, and
    // whether it ran with an empty value.
    std::string out, err, results = "-";
    bool flag = false;
};

// The option callbacks capture p by reference, so every call writes into its own Parsed and no
// state carries over between cases.
Parsed parseWords(const std::vector<std::string>& args) {
    Parsed p;
    // The cases treat 1 and 2 as the fewest and most file names: no file is refused as "no file
    // name given", and a third name is refused as an unexpected argument.
    const Program program{"prog",
                          "usage: prog FILE...\n",
                          {
                              {"--results", "FILE", [&](const std::string& v) { p.results = v; }},
                              {"--flag", "", [&](const std::string&) { p.flag = true; }},
                          },
                          1,
                          2};
    // Separate streams let each case check that help and version go to out while error messages
    // and usage go to err.
    std::ostringstream out, err;
    p.status = parse(program, args, p.files, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

}  // namespace

// Every case must parse without a status. The fifth case shows that the word after a value option
// is its value even when it looks like an option, so the flag stays false. The last case shows
// that a repeated option calls its callback again, so the final value wins.
TEST(CommandLineParser, OptionsAnywhereValuesSeparateOrAfterEquals) {
    struct C {
        std::vector<std::string> args;
        std::vector<std::string> files;
        std::string results;
        bool flag;
    } cases[] = {
        {{"a"}, {"a"}, "-", false},
        {{"--results", "r.json", "a"}, {"a"}, "r.json", false},  // before the file
        {{"a", "--results", "r.json"}, {"a"}, "r.json", false},  // after it
        {{"a", "--results=r=1.json", "b"}, {"a", "b"}, "r=1.json", false},  // the first '=' splits
        {{"--results", "--flag", "a"}, {"a"}, "--flag", false},  // a separate value is taken as it is
        {{"--results=", "a"}, {"a"}, "", false},                 // an empty value is the option's to judge
        {{"--flag", "a", "--flag"}, {"a"}, "-", true},
        {{"-", "--", "--flag"}, {"-", "--flag"}, "-", false},    // "-" is a file; "--" ends the options
        {{"a", "--results", "x", "--results", "y"}, {"a"}, "y", false},  // the last one counts
    };
    for (const auto& c : cases) {
        Parsed p = parseWords(c.args);
        // The arguments serve as the failure label, and every case here has at least one word, so
        // args[0] exists; err is appended to show why a status came back.
        EXPECT_FALSE(p.status.has_value()) << c.args[0] << p.err;
        EXPECT_EQ(p.files, c.files) << c.args[0];
        EXPECT_EQ(p.results, c.results) << c.args[0];
        EXPECT_EQ(p.flag, c.flag) << c.args[0];
    }
}

// Words are handled in order, so in the last case the unknown option ends parsing with status 2
// before --help is reached. An option given as name=value is still reported by its name alone.
TEST(CommandLineParser, HelpVersionAndUsageErrors) {
    struct C {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "usage: prog FILE...\n", ""},
        {{"a", "-h"}, 0, "usage: prog FILE...\n", ""},
        {{"--version"}, 0, std::string("prog ") + POWDERFIT_VERSION + "\n", ""},
        {{"a", "--nope"}, 2, "", "prog: unknown option '--nope'\nusage: prog FILE...\n"},
        {{"a", "--nope=1"}, 2, "", "prog: unknown option '--nope'\nusage: prog FILE...\n"},
        {{"a", "--res", "x"}, 2, "", "prog: unknown option '--res'\nusage: prog FILE...\n"},  // no abbreviations
        {{"a", "--flag=yes"}, 2, "", "prog: --flag takes no value\nusage: prog FILE...\n"},
        {{"a", "--results"}, 2, "", "prog: --results needs a value FILE\nusage: prog FILE...\n"},
        {{}, 2, "", "prog: no file name given\nusage: prog FILE...\n"},
        {{"--flag"}, 2, "", "prog: no file name given\nusage: prog FILE...\n"},
        {{"a", "b", "c"}, 2, "", "prog: unexpected argument 'c'\nusage: prog FILE...\n"},
        {{"--nope", "--help"}, 2, "", "prog: unknown option '--nope'\nusage: prog FILE...\n"},  // in order
    };
    for (const auto& c : cases) {
        Parsed p = parseWords(c.args);
        // ASSERT ends the test on a case with no status, because *p.status below would otherwise
        // read an empty optional. The label falls back to "(none)" because one case has no words.
        ASSERT_TRUE(p.status.has_value()) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(*p.status, c.status);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
}

// Only plain decimal digits pass, leading zeros included. A sign, whitespace, an exponent, an
// empty text or a value above the maximum throws a UsageError naming the option, the range and the
// text.
TEST(CommandLineParser, WholeNumbers) {
    struct C {
        const char* text;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"0", true, 0},
        {"2147483647", true, 2147483647},
        {"007", true, 7},
        {"2147483648", false, 0},   // past the maximum
        {"99999999999", false, 0},  // too many digits to read at all
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            // The third argument is the largest accepted value: 2147483647 passes and 2147483648
            // is refused with the same message as malformed text.
            EXPECT_EQ(wholeNumber(c.text, "--seed", 2147483647), c.value) << c.text;
        } else {
            try {
                wholeNumber(c.text, "--seed", 2147483647);
                // Reached only when no exception was thrown; ADD_FAILURE records the case and the
                // loop goes on.
                ADD_FAILURE() << c.text;
            } catch (const UsageError& e) {
                EXPECT_EQ(std::string(e.what()), "--seed needs a whole number from 0 to 2147483647, not '" +
                                                     std::string(c.text) + "'");
            }
        }
    }
}

namespace {

// A program of commands: `get` takes a value option and a flag, `send`
// passes what it does not know on, `internal` is run by the program itself.
struct Called {
    std::optional<int> status;
    std::string command;
    // files holds the command's own file names, and rest holds the words a passThrough command
    // hands on unchanged.
    std::vector<std::string> files, rest;
    // to starts as "-" so the cases can tell an unset --to from "--to=" giving an empty value.
    std::string out, err, to = "-";
    bool flag = false;
};

// Only get and send are listed, matching the hidden internal command being left out of help and of
// the unknown-command message.
const char* const kSuiteUsage = "usage: prog get THING\n       prog send THING [OTHER...]\n";
const char* const kGetUsage = "usage: prog get THING [--to T] [--flag]\n";
const char* const kSendUsage = "usage: prog send THING [--to T] [--flag] [OTHER...]\n";

// A command that fits no case leaves call.command null, and command then stays empty.
Called callWords(const std::vector<std::string>& args) {
    Called c;
    // A lambda rather than one shared vector gives each command its own Option list; all of them
    // write into the same Called.
    auto options = [&] {
        return std::vector<Option>{{"--to", "T", [&](const std::string& v) { c.to = v; }},
                                   {"--flag", "", [&](const std::string&) { c.flag = true; }}};
    };
    // send is built as a named value so passThrough can be set before it is copied into the suite.
    // get keeps the default, so the cases show it refusing an unknown option.
    Command send{"send", kSendUsage, options(), 1, 1, "thing"};
    send.passThrough = true;
    // SIZE_MAX as the upper count lets internal take any number of files; hidden keeps it out of
    // usage and error listings but still lets it run.
    Command internal{"internal", "usage: prog internal X...\n", {}, 1, SIZE_MAX};
    internal.hidden = true;
    const Suite suite{"prog", kSuiteUsage, {{"get", kGetUsage, options(), 1, 1, "thing"}, send, internal}};
    std::ostringstream out, err;
    Call call;
    c.status = parse(suite, args, call, out, err);
    // call.command is checked first because it is left unset when parsing stops before a command
    // word is matched.
    if (call.command) c.command = call.command->name;
    c.files = call.files;
    c.rest = call.rest;
    c.out = out.str();
    c.err = err.str();
    return c;
}

}  // namespace

// For send, known options are applied and files counted until the first unknown option or "--".
// From there on every word, including known options, files and --help, goes into rest as given. A
// "--" that ends the words adds nothing to rest.
TEST(CommandLineParser, CommandsTakeTheirOwnOptionsAndPassTheRestOn) {
    using V = std::vector<std::string>;
    struct C {
        V args;
        std::string command;
        V files, rest;
        std::string to;
        bool flag;
        const char* why;
    } cases[] = {
        {{"get", "--flag", "a", "--to=x=1"}, "get", {"a"}, {}, "x=1", true, "options either side, the first '=' splits"},
        {{"get", "--", "--flag"}, "get", {"--flag"}, {}, "-", false, "'--' ends the options of a command"},
        {{"send", "a", "--to", "x", "--part=short", "-J", "a b"}, "send", {"a"}, {"--part=short", "-J", "a b"}, "x", false,
         "from the first unknown option on, as they are"},
        {{"send", "a", "--part", "--to", "y", "b"}, "send", {"a"}, {"--part", "--to", "y", "b"}, "-", false,
         "known options and files after an unknown one pass too"},
        {{"send", "a", "--", "--to", "y"}, "send", {"a"}, {"--to", "y"}, "-", false, "after '--' everything passes"},
        {{"send", "a", "--"}, "send", {"a"}, {}, "-", false, "'--' with nothing after it"},
        {{"send", "--to=", "a", "-a0-9"}, "send", {"a"}, {"-a0-9"}, "", false, "a short option is unknown, so passed"},
        {{"send", "a", "--part", "--help"}, "send", {"a"}, {"--part", "--help"}, "-", false, "help after the tail is passed"},
        {{"send", "-", "--flag"}, "send", {"-"}, {}, "-", true, "'-' is a file"},
        {{"internal", "x", "y", "z"}, "internal", {"x", "y", "z"}, {}, "-", false, "a hidden command still runs"},
    };
    for (const auto& c : cases) {
        const Called r = callWords(c.args);
        EXPECT_FALSE(r.status.has_value()) << c.why << ": " << r.err;
        EXPECT_EQ(r.command, c.command) << c.why;
        EXPECT_EQ(r.files, c.files) << c.why;
        EXPECT_EQ(r.rest, c.rest) << c.why;
        EXPECT_EQ(r.to, c.to) << c.why;
        EXPECT_EQ(r.flag, c.flag) << c.why;
    }
}

// Help given before the command word prints the suite usage, and help given after it prints the
// command's usage. Errors inside a command end with that command's usage and call its files by the
// command's own name ("thing"). Options given before the command word are taken as an unknown
// command.
TEST(CommandLineParser, CommandsAnswerHelpAndRefuseWhatTheyDoNotTake) {
    const std::string suite = kSuiteUsage, get = kGetUsage, send = kSendUsage;
    struct C {
        std::vector<std::string> args;
        int status;
        std::string out, err;
        const char* why;
    } cases[] = {
        {{}, 2, "", suite, "no command: the usage alone"},
        {{"--help"}, 0, suite, "", "the program's help"},
        {{"-h", "get"}, 0, suite, "", "help before the command word"},
        {{"--version"}, 0, std::string("prog ") + POWDERFIT_VERSION + "\n", "", "the program's version"},
        {{"get", "--help"}, 0, get, "", "the command's help"},
        {{"send", "a", "-h"}, 0, send, "", "help before any unknown option is the command's"},
        {{"nope"}, 2, "", "prog: unknown command \"nope\" (get or send)\n" + suite, "hidden commands are not listed"},
        {{"--to", "x", "get"}, 2, "", "prog: unknown command \"--to\" (get or send)\n" + suite, "the command comes first"},
        {{"get", "a", "--part"}, 2, "", "prog: unknown option '--part'\n" + get, "only send passes options on"},
        {{"get"}, 2, "", "prog: no thing given\n" + get, "what the files are called"},
        {{"get", "a", "b"}, 2, "", "prog: unexpected argument 'b'\n" + get, "too many files"},
        {{"send"}, 2, "", "prog: no thing given\n" + send, "files are counted before the tail"},
        {{"send", "a", "--flag=1"}, 2, "", "prog: --flag takes no value\n" + send, "a known flag is still checked"},
        {{"send", "a", "--to"}, 2, "", "prog: --to needs a value T\n" + send, "a known option's value is required"},
    };
    for (const auto& c : cases) {
        const Called r = callWords(c.args);
        ASSERT_TRUE(r.status.has_value()) << c.why;
        EXPECT_EQ(*r.status, c.status) << c.why;
        EXPECT_EQ(r.out, c.out) << c.why;
        EXPECT_EQ(r.err, c.err) << c.why;
    }
}
