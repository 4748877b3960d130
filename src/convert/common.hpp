#pragma once
// Pieces every reader of the importer shares: reading a file, text lines and
// numbers, the checks of an axis and of values, and the choice of a slice.
// Each reader of a format lives in its own file beside import.cpp and builds
// on these, so that a refusal reads the same whatever the maker.
#include <map>
#include <string>
#include <vector>

#include "convert/import.hpp"

namespace pf::imp::detail {

// The whole file, or an ImportError naming the step that failed.
std::string readFile(const std::string& path);
// Reads a file, or hands back the contents of the one file read already (a
// FIFO cannot be read twice).
struct Reader {
    const std::string* path = nullptr;
    const std::string* contents = nullptr;
    std::string operator()(const std::string& name) const { return path && name == *path ? *contents : readFile(name); }
};
std::string lower(std::string s);
// The extension without its dot ("" when there is none), and the name without it.
std::string extension(const std::string& p);
std::string stem(const std::string& p);
// The companion file with the given extension, whatever the case of its
// extension; an ImportError when there is none.
std::string sibling(const std::string& path, const std::string& ext);
// Lines of a text with CR, LF or CR LF ends.
std::vector<std::string> splitLines(const std::string& text);
std::string trim(const std::string& s);
// A whole field of text as a finite number.
bool parseNumber(const std::string& s, double& v);
// Every intensity finite, else an ImportError naming the value.
void checkFinite(const Spectrum& s, const std::string& file);
// Refuses an axis unit that is a time or a frequency, and an experiment name
// that says ENDOR, echo, transient and the like.
void needFieldAxis(const std::string& unit, const std::string& experiment, const std::string& file);
// "time (ns)", "frequency (MHz)" for a unit that is not a field; "" otherwise.
std::string otherAxis(const std::string& unit);
// The entries of a text between separators, each trimmed ("CPLX,CPLX").
std::vector<std::string> listOf(const std::string& v, char separator = ',');
// The slice (1-based) to import of ny; refuses a 2D set without --slice.
long pickSlice(long ny, int slice, const std::string& along, const std::string& file);
// The microwave frequency in GHz a header line of a text file gives
// ("MWFQ 9.4787e9", "frequency = 9.4787 GHz"), or 0.
double headerFrequency(const std::string& line);
// A file of nothing (or, for text, nothing but blanks) says so.
void refuseEmpty(const std::string& contents, const std::string& file, bool text);

// The readers readAny chooses among, from the file named (its contents read
// through `read`): the BES3T pair (bes3t.cpp), the ESP pair (esp.cpp), and
// text columns already read (text.cpp).
Spectrum bes3tFiles(const std::string& path, const ImportOptions& o, const Reader& read);
Spectrum espFiles(const std::string& path, const ImportOptions& o, const Reader& read);
Spectrum textColumns(const std::string& path, const std::string& contents, int xcol, int ycol, const std::string& unit);

// What readAny looks at before the other makers' formats (detect.cpp): a
// BES3T descriptor, an ESP parameter file, and bytes no text file holds.
bool looksLikeBes3tDescriptor(const std::string& text);
bool looksLikeEspParameters(const std::string& text);
bool looksBinary(const std::string& text);

}  // namespace pf::imp::detail
