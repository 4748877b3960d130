#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.hpp"

using namespace pf::cli;

namespace {

// A program with a value option and a flag, as a reader of the table sees it.
struct Parsed {
    std::optional<int> status;
    std::vector<std::string> files;
    std::string out, err, results = "-";
    bool flag = false;
};

Parsed parseWords(const std::vector<std::string>& args) {
    Parsed p;
    const Program program{"prog",
                          "usage: prog FILE...\n",
                          {
                              {"--results", "FILE", [&](const std::string& v) { p.results = v; }},
                              {"--flag", "", [&](const std::string&) { p.flag = true; }},
                          },
                          1,
                          2};
    std::ostringstream out, err;
    p.status = parse(program, args, p.files, out, err);
    p.out = out.str();
    p.err = err.str();
    return p;
}

}  // namespace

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
        EXPECT_FALSE(p.status.has_value()) << c.args[0] << p.err;
        EXPECT_EQ(p.files, c.files) << c.args[0];
        EXPECT_EQ(p.results, c.results) << c.args[0];
        EXPECT_EQ(p.flag, c.flag) << c.args[0];
    }
}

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
        ASSERT_TRUE(p.status.has_value()) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(*p.status, c.status);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
}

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
            EXPECT_EQ(wholeNumber(c.text, "--seed", 2147483647), c.value) << c.text;
        } else {
            try {
                wholeNumber(c.text, "--seed", 2147483647);
                ADD_FAILURE() << c.text;
            } catch (const UsageError& e) {
                EXPECT_EQ(std::string(e.what()), "--seed needs a whole number from 0 to 2147483647, not '" +
                                                     std::string(c.text) + "'");
            }
        }
    }
}
