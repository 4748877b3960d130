/*
 * Prints the console program's banner, prompts for the parameter file name and reads it as a fixed
 * 32-character field, checks that name, and writes a FileError's message as one console record cut
 * to the record length.
 */
#include "powderfit/program.hpp"

#include "model/model.hpp"
#include "textio/fixed.hpp"
#include "textio/records.hpp"

namespace powderfit {

// printFileError cuts messages to kRecordLength, so it must match the text layer's record length.
static_assert(kRecordLength == pf::RECLEN);

void printBanner(Console& con) {
    con.record("");
    con.record(" --------------------------------------------");
    con.record(" |      K.O.R.A.         V e l d i n        |");
    con.record(" |  EPR powder data simulation and fitting  |");
    con.record(" |       ORBEX  --  TAL  --  QZ Lab.        |");
    con.record(" --------------------------------------------");
}

std::string askParameterFileName(std::istream& in, Console& con) {
    using namespace pf::lay;
    pf::writeFixed(con, {skip(1), lit("Enter parameter filename : "), open()}, {});
    std::string line;
    if (!std::getline(in, line)) throw FileError("*ERR* standard input: unexpected end of file at the file name prompt");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Longer input is cut to 32 characters and shorter input is blank-padded, so "a.par" comes
    // back as those 5 characters and 27 blanks.
    std::string field = line.substr(0, 32);
    field.resize(32, ' ');
    return field;
}

void checkParameterFileName(std::string_view name) {
    const std::string problem = pf::nameProblem(name, "parameter file name");
    if (!problem.empty()) throw FileError("*ERR* " + problem);
}

void printFileError(const FileError& e, Console& con) { con.record(std::string_view(e.what()).substr(0, kRecordLength)); }

}  // namespace powderfit
