#include <gtest/gtest.h>

#include <sstream>

#include "powderfit/program.hpp"

namespace {

using powderfit::FileError;
using powderfit::StringConsole;

const std::string kPrompt = " Enter parameter filename : ";

}  // namespace

// The answer to the prompt is read as a fixed field of 32 columns: cut or
// padded, whatever the line holds.
TEST(ProgramRecords, ThePromptReadsThirtyTwoColumnsOfTheNextLine) {
    struct C {
        std::string input, name;
        const char* why;
    } cases[] = {
        {"a.par\n", "a.par" + std::string(27, ' '), "padded with blanks"},
        {"a.par\r\nb.par\n", "a.par" + std::string(27, ' '), "a CR before the line end is no column; one line only"},
        {std::string(40, 'x') + "\n", std::string(32, 'x'), "columns past 32 are dropped"},
        {"  b.par", "  b.par" + std::string(25, ' '), "leading blanks kept, a last line without its end"},
        {"\n", std::string(32, ' '), "an empty answer is 32 blanks"},
    };
    for (const C& c : cases) {
        std::istringstream in(c.input);
        StringConsole con;
        EXPECT_EQ(powderfit::askParameterFileName(in, con), c.name) << c.why;
        EXPECT_EQ(con.str(), kPrompt) << c.why;  // the record is left open
    }
}

TEST(ProgramRecords, EndOfInputAtThePromptIsAFileError) {
    std::istringstream in("");
    StringConsole con;
    try {
        powderfit::askParameterFileName(in, con);
        ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
        EXPECT_STREQ(e.what(), "*ERR* standard input: unexpected end of file at the file name prompt");
    }
}

// A run ends with its error's message as one record, never one the console
// would refuse as too long.
TEST(ProgramRecords, AFileErrorsRecordIsCutAtTheRecordLength) {
    struct C {
        std::size_t length, printed;
        const char* why;
    } cases[] = {
        {10, 10, "a short message as it is"},
        {powderfit::kRecordLength, powderfit::kRecordLength, "a full record"},
        {powderfit::kRecordLength + 1, powderfit::kRecordLength, "one column too many is cut"},
    };
    for (const C& c : cases) {
        StringConsole con;
        powderfit::printFileError(FileError(std::string(c.length, 'e')), con);
        EXPECT_EQ(con.str(), std::string(c.printed, 'e') + "\n") << c.why;
    }
}
