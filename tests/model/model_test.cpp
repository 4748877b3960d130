#include <gtest/gtest.h>

#include <cstdint>

#include "model/model.hpp"

namespace {

// Where entry (s, j) of a table with species running fastest lies (both
// 1-based), worked out here rather than taken from the model.
std::size_t place(int s, int j) { return static_cast<std::size_t>((s - 1) + pf::MAXSPEC * (j - 1)); }

// Every entry of every table is written through the writable accessors with
// a value of its own, then read back through a const model: a const accessor
// that looked at another entry, or another table, reads a different value.
TEST(ModelTables, ConstAccessorsReadEveryEntryWhereTheWritableOnesPutIt) {
    pf::Model m;
    int next = 1;
    for (int s = 1; s <= pf::MAXSPEC; ++s) {
        m.ITHETA(s) = next++;
        m.NPHI(s) = next++;
        m.ILSHAPE(s) = next++;
        m.NNUC(s) = next++;
        for (int n = 1; n <= pf::MAXNUC; ++n) m.ISPIN2(s, n) = next++;
        for (int c = 1; c <= pf::MAXPAR; ++c) {
            m.X(s, c) = static_cast<float>(next++);
            m.IFIT(s, c) = next++;
        }
    }
    const pf::Model& k = m;
    for (int s = 1; s <= pf::MAXSPEC; ++s) {
        const std::size_t at = place(s, 1);
        EXPECT_EQ(k.ITHETA(s), k.ITHETA_[at]) << "species " << s;
        EXPECT_EQ(k.NPHI(s), k.NPHI_[at]) << "species " << s;
        EXPECT_EQ(k.ILSHAPE(s), k.ILSHAPE_[at]) << "species " << s;
        EXPECT_EQ(k.NNUC(s), k.NNUC_[at]) << "species " << s;
        for (int n = 1; n <= pf::MAXNUC; ++n) EXPECT_EQ(k.ISPIN2(s, n), k.ISPIN2_[place(s, n)]) << s << "," << n;
        for (int c = 1; c <= pf::MAXPAR; ++c) {
            EXPECT_EQ(k.X(s, c), k.X_[place(s, c)]) << s << "," << c;
            EXPECT_EQ(k.IFIT(s, c), k.IFIT_[place(s, c)]) << s << "," << c;
        }
    }
    // and the writable ones put every value in a place of its own
    std::int64_t sum = 0;
    for (std::int32_t v : m.IFIT_) sum += v;
    for (float v : m.X_) sum += static_cast<std::int64_t>(v);
    for (std::int32_t v : m.ISPIN2_) sum += v;
    for (const auto* t : {&m.ITHETA_, &m.NPHI_, &m.ILSHAPE_, &m.NNUC_})
        for (std::int32_t v : *t) sum += v;
    const std::int64_t last = next - 1;
    EXPECT_EQ(sum, last * (last + 1) / 2);
}

}  // namespace
