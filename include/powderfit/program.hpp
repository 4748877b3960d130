#pragma once
// The console program's own records and manners, for a front end that runs
// parameter files as the console program does: the banner it opens with, the
// prompt for the parameter file's name, the check of a name given on the
// command line, the record a FileError ends a run with, and how standard
// output is set up and closed.  The records are the program's fixed-column
// lines, written here so that no front end spells them again.
#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "powderfit/console.hpp"
#include "powderfit/errors.hpp"

namespace powderfit {

// The capacity of a record, read or written (a Console refuses a longer one).
constexpr std::size_t kRecordLength = 256;

// The program's banner: a blank record and the five lines of the box.
void printBanner(Console& con);

// Writes the prompt "Enter parameter filename : " (the record left open) and
// reads the answer from `in`: the first 32 columns of the next line, padded
// with blanks (a carriage return before the line end is dropped).  Throws the
// FileError "*ERR* standard input: unexpected end of file at the file name
// prompt" when there is no line.
std::string askParameterFileName(std::istream& in, Console& con);

// Throws the FileError "*ERR* ..." that a name refused as a parameter file
// name gives (too long for a name of the model, or holding a NUL byte).
void checkParameterFileName(std::string_view name);

// The record a run ends with after a FileError: its message, cut at the
// record length.
void printFileError(const FileError& e, Console& con);

// How a program ends when its standard output fails.  A full device or an
// I/O error on standard output is a failure of the run: a message on standard
// error and a non-zero exit status.  A pipe whose reader has gone
// (`powderfit x.par | head -1`) is not: the rest of the console output is
// dropped without a word and the run goes on to write its files.  For that,
// SIGPIPE and SIGXFSZ are ignored, so that a closed pipe and the file size
// limit come back from write() as the errors EPIPE and EFBIG.
//
// openConsole ignores the two signals and sends std::cout through a buffer
// that remembers the first write error and drops what follows it (so the
// stream itself never fails and the run is not disturbed).  closeConsole
// flushes std::cout and C's stdout and returns `status` when everything was
// written or the reader of the pipe had gone; otherwise it writes "PROGRAM:
// error writing standard output: REASON" to standard error and returns
// `failStatus`, or `status` if that is already an error.
// REQUIRES: called once each, from the program's main thread, openConsole
// before anything is written to std::cout.
void openConsole();
int closeConsole(int status, int failStatus, const char* program);

}  // namespace powderfit
