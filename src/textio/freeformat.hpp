#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "textio/records.hpp"

namespace pf {

// One target of a free-format read: a 32-bit integer, a single-precision real
// or a fixed-length text (the std::string keeps its length; values are cut or
// padded with blanks to it).
struct Target {
    enum Kind { Int, Real, Text } kind;
    void* p;
};
inline Target tgt(std::int32_t& v) { return {Target::Int, &v}; }
inline Target tgt(float& v) { return {Target::Real, &v}; }
inline Target tgt(std::string& v) { return {Target::Text, &v}; }

// Free-format read of the targets from the next record(s) of the file.
// Returns true when the operation ended normally.  At the end of the file it
// returns false when eofBranch is set (targets filled so far keep their new
// values) and is a fatal TextError otherwise.
bool readFree(RecordFile& in, std::initializer_list<Target> targets, bool eofBranch = false);
bool readFree(RecordFile& in, const Target* targets, std::size_t count, bool eofBranch);

}  // namespace pf
