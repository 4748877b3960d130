/*
 * Checks how RecordFile splits a text into records. CR LF and LF both end a record, a lone CR
 * stays inside one, and byte 26 ends the text. A line longer than 256 characters is cut, and
 * rewind and line() restart the count. RecordFile::open trims the name and reports missing or
 * blank names as TextError.
 */
#include <gtest/gtest.h>

#include <vector>

#include "testutil.hpp"
#include "textio/records.hpp"

using namespace pf;

// Collects every record until next reports the end. Taking the RecordFile by value lets each check
// pass a freshly built one.
static std::vector<std::string> all(RecordFile f) {
    std::vector<std::string> r;
    std::string rec;
    while (f.next(rec)) r.push_back(rec);
    return r;
}

TEST(Records, LineEndsByteTwentySixAndCut) {
    using V = std::vector<std::string>;
    EXPECT_EQ(all(RecordFile("f", "a\r\nb\r\n")), (V{"a", "b"}));
    EXPECT_EQ(all(RecordFile("f", "a\nb\n")), (V{"a", "b"}));
    EXPECT_EQ(all(RecordFile("f", "a\nb")), (V{"a", "b"}));          // last line without a line end
    EXPECT_EQ(all(RecordFile("f", "a\rb\n\n")), (V{"a\rb", ""}));   // a lone CR is a character
    EXPECT_EQ(all(RecordFile("f", "a\nbc\x1a" "d\ne\n")), (V{"a", "bc"}));  // byte 26 ends the file
    // Byte 26 at the start of a line ends reading before that line becomes a record, so "b" is
    // never reached.
    EXPECT_EQ(all(RecordFile("f", "a\n\x1a\nb\n")), (V{"a"}));
    EXPECT_EQ(all(RecordFile("f", "")), (V{}));
    std::string longLine(300, 'x');
    // The 300-character line comes back as its first 256 characters. Its other 44 are dropped
    // rather than forming a record of their own, since the second record is "next".
    auto r = all(RecordFile("f", longLine + "\r\nnext\n"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], std::string(256, 'x'));
    EXPECT_EQ(r[1], "next");
}

TEST(Records, RewindStartsAgainAlsoAfterTheEnd) {
    RecordFile f("f", "one\ntwo\n");
    std::string rec;
    while (f.next(rec)) {
    }
    // After next has already returned false, rewind still goes back to the first record.
    f.rewind();
    ASSERT_TRUE(f.next(rec));
    EXPECT_EQ(rec, "one");
    EXPECT_EQ(f.line(), 1);
}

TEST(Records, OpenReportsMissingAndBlankNames) {
    pft::TempDir dir;
    std::string p = dir.file("x.txt", "1\n");
    EXPECT_NO_THROW(RecordFile::open("  " + p + "   "));  // surrounding blanks are removed
    try {
        RecordFile::open(dir.path("missing.txt").string());
        FAIL();
    } catch (const TextError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("*ERR* cannot open file", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("missing.txt"), std::string::npos);
    }
    EXPECT_THROW(RecordFile::open("      "), TextError);
}
