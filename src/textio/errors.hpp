#pragma once
// A fatal condition found by the text record layer: a missing input file, a
// malformed value, an unexpected end of file, an overlong output record.  The
// message is the whole diagnostic record and always begins with "*ERR*".  It
// is the library's FileError (powderfit/errors.hpp).
#include "powderfit/errors.hpp"

namespace pf {

using TextError = powderfit::FileError;

}  // namespace pf
