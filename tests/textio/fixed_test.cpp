/*
 * Checks the fixed-layout writers. fmtReal, fmtInt and fmtText render one value into a field of a
 * given width and fill it with asterisks when it does not fit. writeFixed walks a list of layout
 * elements against a list of items and writes records into a StringOut.
 */
#include <gtest/gtest.h>

#include "textio/errors.hpp"
#include "textio/fixed.hpp"

using namespace pf;
using namespace pf::lay;

struct RealCase {
    double v;
    int w, d;
    const char* want;
};

TEST(RealField, FormatsByWidthDecimalsAndRounding) {
    // Each case is value, width and decimals. The field must hold the sign, the integer digits,
    // the point and d decimals. So 10000.0 at w=8, d=3 needs nine columns and overflows, while 0.5
    // at w=4 drops its leading zero to fit.
    const RealCase cases[] = {
        {-400.0, 8, 3, "-400.000"},  // fills all eight columns
        {335.25, 8, 3, " 335.250"},
        {0.5, 8, 3, "   0.500"},
        {-0.0004, 8, 3, "   0.000"},  // rounds to zero: no sign
        {10000.0, 8, 3, "********"},
        {-1000.0, 8, 3, "********"},
        {0.5, 4, 3, ".500"},  // no column free for the zero
        {-0.5, 5, 3, "-.500"},
        {-0.5, 6, 3, "-0.500"},
        {-0.5, 4, 3, "****"},
        {37.0, 5, 0, "  37."},
        {0.0, 5, 0, "   0."},
        {0.125, 5, 2, " 0.12"},  // exact ties go to the even digit
        {0.375, 5, 2, " 0.38"},
        {2.5, 3, 0, " 2."},
        {3.5, 3, 0, " 4."},
        {-2.5, 3, 0, "-2."},
        {1.0f / 3.0f, 20, 10, "        0.3333333433"},  // the exact value of the REAL
        {12345678901234567.0, 21, 3, "12345678901234570.000"},  // 16 significant digits, then zeros
        {123456789.123456789, 20, 10, "123456789.1234568000"},
        {2.00750f, 7, 5, "2.00750"},
        {99999.99999, 10, 4, "**********"},
        {-123.45678, 10, 4, " -123.4568"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmtReal(c.v, c.w, c.d), c.want) << c.v << " w=" << c.w << " d=" << c.d;
}

TEST(IntegerAndTextFields, JustifyAndOverflow) {
    EXPECT_EQ(fmtInt(100000, 5), "*****");
    EXPECT_EQ(fmtInt(-10000, 5), "*****");  // the sign needs a sixth column
    EXPECT_EQ(fmtInt(-1000, 5), "-1000");
    EXPECT_EQ(fmtInt(0, 5), "    0");
    EXPECT_EQ(fmtInt(-1, 1), "*");
    EXPECT_EQ(fmtText("ab", 5), "   ab");
    EXPECT_EQ(fmtText("abcdef", 3), "abc");
    std::string name = "file.par" + std::string(120, ' ');
    EXPECT_EQ(fmtText(name, 34), "file.par" + std::string(26, ' '));
}

TEST(Layout, LiteralsSkipsBreaksAndTrailingSkip) {
    StringOut out;
    // I(3) right-justifies 7 in three columns. The first br() ends " A=  7", and the second ends
    // an empty record.
    writeFixed(out, {skip(1), lit("A="), I(3), br(), br(), lit("x"), skip(4)}, {iv(7)});
    EXPECT_EQ(out.str(), " A=  7\n\nx\n");  // a skip alone adds nothing to a record's end
}

TEST(Layout, ReversionRepeatsTheLastGroupForLeftoverItems) {
    StringOut out;
    std::vector<Item> items{rv(0.5)};
    for (int j = 1; j <= 4; ++j) {
        items.push_back(rv(10.0 * j));
        items.push_back(iv(j % 2));
    }
    // After the rep group has been used three times, items remain. Reversion starts a new record
    // at that group, so the fourth pair gets a line of its own without the A( prefix.
    writeFixed(out, {skip(3), lit("A("), F(3, 1), lit(")="), rep(3, {skip(1), F(7, 2), lit(" ("), I(1), lit(")")})},
               items);
    EXPECT_EQ(out.str(),
              "   A(0.5)=   10.00 (1)   20.00 (0)   30.00 (1)\n"
              "   40.00 (0)\n");
}

TEST(Layout, ItemsUsedUpStopAtTheNextDataElement) {
    StringOut out;
    // Output stops at the second I(2) because no item is left for it. The literal b before it is
    // still written, but c is not.
    writeFixed(out, {lit("a"), I(2), lit("b"), I(2), lit("c")}, {iv(1)});
    EXPECT_EQ(out.str(), "a 1b\n");
}

TEST(Layout, OpenLineMarkerLeavesTheRecordOpen) {
    StringOut out;
    writeFixed(out, {skip(1), lit("Enter parameter filename : "), open()}, {});
    EXPECT_EQ(out.str(), " Enter parameter filename : ");
}

TEST(Layout, FilesEndRecordsWithCrLf) {
    StringOut out("\r\n");
    writeFixed(out, {skip(1), lit("x")}, {});
    EXPECT_EQ(out.str(), " x\r\n");
}

TEST(Layout, RecordPastColumn256IsFatal) {
    StringOut out;
    // 250 skipped columns plus ten characters reach column 260. The limit is enforced both by
    // writeFixed and by StringOut::record.
    EXPECT_THROW(writeFixed(out, {skip(250), lit("0123456789")}, {}), TextError);
    EXPECT_THROW(out.record(std::string(257, 'x')), TextError);
    EXPECT_NO_THROW(out.record(std::string(256, 'x')));
}
