/*
 * Tests readFree, which fills typed targets (float, int32 and fixed-length string) from a
 * RecordFile. Values are separated by blanks, tabs or commas, and the input may contain null
 * values, repeat counts, a slash that ends the read, and quoted texts spanning records. runErr
 * performs one read and returns its TextError message, or "" on success, so tables of bad inputs
 * can be compared with expected diagnostics.
 */
#include <gtest/gtest.h>

#include "textio/freeformat.hpp"

using namespace pf;

namespace {

std::string runErr(const std::string& text, std::initializer_list<Target> t, bool eof = false) {
    RecordFile f("in.par", text);
    try {
        // With eof set, running out of records returns false instead of throwing, as
        // EndOfFileBranchKeepsWhatWasRead shows.
        readFree(f, t, eof);
    } catch (const TextError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

struct RealsCase {
    const char* text;
    // Targets start at -1 so that any value left untouched by a null or an early slash shows as
    // -1.
    float a, b, c;  // targets start at -1
};

TEST(FreeFormat, ReadsThreeRealsByTheRules) {
    // In "2* 7", a repeat count with nothing after the star gives two nulls, so a and b stay at -1
    // and 7 goes to the third target. The trailing words and the next line's 9 in the first case
    // are never read, because a read drops the rest of its last record.
    const RealsCase cases[] = {
        {"335.0, 1.25,2 some words\n9\n", 335.0f, 1.25f, 2.0f},
        {"1.0,,3.0\n", 1.0f, -1.0f, 3.0f},                 // null value keeps the old contents
        {"3*1.5\n", 1.5f, 1.5f, 1.5f},                     // repeat count
        {"2* 7\n", -1.0f, -1.0f, 7.0f},                    // r* gives r null values
        {"1.0 /\n9 9\n", 1.0f, -1.0f, -1.0f},              // slash ends the operation
        {"\n   \n\t.5\n\n335 1.5E3\n", 0.5f, 335.0f, 1500.0f},  // blank lines passed over
        {"1.5D3 1.5+3 -2.5e-1\n", 1500.0f, 1500.0f, -0.25f},
        {"1\t2 ,3\n", 1.0f, 2.0f, 3.0f},
        {",5 6\n", -1.0f, 5.0f, 6.0f},
        {"1 2\n3 4 5\n", 1.0f, 2.0f, 3.0f},
    };
    for (const auto& c : cases) {
        RecordFile f("t", c.text);
        float a = -1, b = -1, d = -1;
        ASSERT_TRUE(readFree(f, {tgt(a), tgt(b), tgt(d)})) << c.text;
        EXPECT_EQ(a, c.a) << c.text;
        EXPECT_EQ(b, c.b) << c.text;
        EXPECT_EQ(d, c.c) << c.text;
    }
}

TEST(FreeFormat, OneOperationUsesWholeRecords) {
    // two reals from a line with one number take the next line's first value
    RecordFile f("t", "1.0\n2.0 3.0\n4.0\n");
    float a = 0, b = 0, c = 0;
    readFree(f, {tgt(a), tgt(b)});
    readFree(f, {tgt(c)});
    EXPECT_EQ(a, 1.0f);
    EXPECT_EQ(b, 2.0f);
    EXPECT_EQ(c, 4.0f);
    // an empty target list consumes exactly one (empty) record
    RecordFile g("t", "\n7\n");
    readFree(g, {});
    std::int32_t i = 0;
    readFree(g, {tgt(i)});
    EXPECT_EQ(i, 7);
}

TEST(FreeFormat, QuotedTexts) {
    RecordFile f("t", "'it''s' 'ab' 'abcdefgh'\n'across\nrecords' 5\n");
    std::string a(5, '?'), b(5, '?'), c(3, '?'), d(20, '?');
    std::int32_t n = 0;
    // Shorter texts are blank-padded and longer ones truncated to the target's length, and a
    // doubled quote stands for one quote.
    readFree(f, {tgt(a), tgt(b), tgt(c)});
    EXPECT_EQ(a, "it's ");
    EXPECT_EQ(b, "ab   ");
    EXPECT_EQ(c, "abc");
    // A quoted text broken by a line end is joined without the break.
    readFree(f, {tgt(d), tgt(n)});
    EXPECT_EQ(d, "acrossrecords       ");
    EXPECT_EQ(n, 5);
}

TEST(FreeFormat, IntegerTargets) {
    RecordFile f("t", "-12 +7 2147483647 -2147483648\n");
    std::int32_t a, b, c, d;
    // Both int32 extremes are accepted; 2147483648 is rejected as out of range in the next test.
    readFree(f, {tgt(a), tgt(b), tgt(c), tgt(d)});
    EXPECT_EQ(a, -12);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(c, 2147483647);
    EXPECT_EQ(d, INT32_MIN);
}

TEST(FreeFormat, FatalInputNamesFileLineAndProblem) {
    std::int32_t i = 0;
    float r = 0;
    std::string s(3, ' ');
    struct C {
        std::string text;
        std::string want;
        int kind;  // 0 int, 1 real, 2 text
    } cases[] = {
        {"\n512.0\n", "*ERR* in.par, line 2: an integer was expected and '512.0' was found", 0},
        {"1E3\n", "an integer was expected and '1E3' was found", 0},
        {"2147483648\n", "integer '2147483648' is out of range", 0},
        {"T\n", "a real number was expected and 'T' was found", 1},
        {".false.\n", "a real number was expected and '.false.' was found", 1},
        {"Width\n", "a real number was expected and 'Width' was found", 1},
        {"Frequency\n", "a real number was expected and 'Frequency' was found", 1},
        {"1.2.3\n", "a real number was expected and '1.2.3' was found", 1},
        {"12abc\n", "a real number was expected and '12abc' was found", 1},
        {"1e50\n", "real number '1e50' is out of range", 1},
        {"\"x\"\n", "a real number was expected", 1},
        {"'text'\n", "the quoted text 'text' was found", 1},
        {"0*5\n", "repeat count of 0", 1},
        {"Label 5\n", "a quoted text was expected and 'Label' was found (texts must be quoted)", 2},
        {"5\n", "a quoted text was expected and '5' was found", 2},
        {"", "*ERR* in.par, line 0: unexpected end of file", 1},
        {"\n\n", "unexpected end of file", 1},
        {"'open text\n", "unexpected end of file inside a quoted text", 2},
    };
    for (const auto& c : cases) {
        // kind picks the target type, because the same text gives a different message for an
        // integer, a real or a text target.
        Target t = c.kind == 0 ? tgt(i) : c.kind == 1 ? tgt(r) : tgt(s);
        std::string e = runErr(c.text, {t});
        // Every message begins with the file name and line; the line is 0 when the file has no
        // records at all.
        EXPECT_EQ(e.rfind("*ERR* in.par, line ", 0), 0u) << c.text << " -> " << e;
        EXPECT_NE(e.find(c.want), std::string::npos) << c.text << " -> " << e;
    }
}

TEST(FreeFormat, EndOfFileBranchKeepsWhatWasRead) {
    RecordFile f("t", "330.0 1.0\n350.0\n");
    float h = 0, y = 0;
    EXPECT_TRUE(readFree(f, {tgt(h), tgt(y)}, true));
    float h2 = -1, y2 = -1;
    // 350.0 goes into h2, then the end of the file is reached while looking for y2. The read
    // returns false, keeps h2 and leaves y2 at -1, and the following read returns false at once.
    EXPECT_FALSE(readFree(f, {tgt(h2), tgt(y2)}, true));
    EXPECT_EQ(h2, 350.0f);
    EXPECT_EQ(y2, -1.0f);
    EXPECT_FALSE(readFree(f, {tgt(h2)}, true));
}

// A value missing at the end of a line makes the read go on to the next one,
// where the error is found; the message then names the line it began on too.
TEST(FreeFormat, ErrorsPastTheFirstLineNameWhereTheValuesBegan) {
    std::string s(3, ' ');
    float a = 0, b = 0, z = 0;
    std::int32_t f1 = 0, f2 = 0, f3 = 0;
    struct C {
        std::string text;
        std::string want;  // the whole diagnostic
    } cases[] = {
        {"'g' 2.06 0 2.25\n'63Cu: I Ax' 1.5\n",
         "*ERR* in.par, line 2: an integer was expected and the quoted text '63Cu: I Ax' was found "
         "(values of line 1 continue on line 2)"},
        {"'g' 2.06 0\n\n  \n2.25 x\n",  // blank lines between do not change it
         "*ERR* in.par, line 4: an integer was expected and 'x' was found (values of line 1 continue on line 4)"},
        {"'g' 2.06 0 2.25\n",
         "*ERR* in.par, line 1: unexpected end of file while reading an integer "
         "(values of line 1 continue to the end of the file)"},
        {"'g' 2.06 0 2.25 0 2.0 Z\n", "*ERR* in.par, line 1: an integer was expected and 'Z' was found"},  // one line
        {"\n\n'g' 2.06 0 x\n", "*ERR* in.par, line 3: a real number was expected and 'x' was found"},  // values begin on 3
        {"", "*ERR* in.par, line 0: unexpected end of file"},  // no value at all
        {"\n  \n", "*ERR* in.par, line 2: unexpected end of file while reading a quoted text"},
        {"'g' 2.06 0 'open\ntext\n", "*ERR* in.par, line 2: unexpected end of file inside a quoted text "
                                     "(values of line 1 continue to the end of the file)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runErr(c.text, {tgt(s), tgt(a), tgt(f1), tgt(b), tgt(f2), tgt(z), tgt(f3)}), c.want) << c.text;
}
