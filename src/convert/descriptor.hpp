#pragma once
// The "KEY value" descriptors of the BES3T (.DSC) and ESP (.par) pairs, as a
// map from key to value, and the checked reads of one key.  Every refusal
// names the file and the key.
#include <map>
#include <string>

namespace pf::imp::detail {

using Keys = std::map<std::string, std::string>;

// The keys of a descriptor: the first of a repeated key wins, quotes around a
// value are dropped.  A BES3T descriptor's comments (*) and section marks (#)
// are passed over, and its reading ends at the manipulation history (#MHL).
Keys parseDescriptor(const std::string& text, bool bes3t);
// The value of a key that must be there.
const std::string& need(const Keys& k, const std::string& key, const std::string& file);
// The value as a finite number.
double numberKey(const Keys& k, const std::string& key, const std::string& file);
// The value as a point count (a whole number from 1 to 10^8).
long countKey(const Keys& k, const std::string& key, const std::string& file);
// The value, or `fallback` when the key is not there.
std::string keyOr(const Keys& k, const std::string& key, const std::string& fallback = "");

}  // namespace pf::imp::detail
