#pragma once
#include <ostream>

namespace pf {

// How the programs end when their standard output fails.  A full device or
// an I/O error on standard output is a failure of the run: a message on
// standard error and a non-zero exit status.  A pipe whose reader has gone
// (`powderfit x.par | head -1`) is not: the rest of the console output is
// dropped without a word and the run goes on to write its files.  For that,
// SIGPIPE and SIGXFSZ are ignored, so that a closed pipe and the file size
// limit come back from write() as the errors EPIPE and EFBIG.

// Ignores the two signals, and sends std::cout through a buffer that
// remembers the first write error and drops what follows it (so the stream
// itself never fails and the run is not disturbed).
void openConsole();

// Flushes std::cout and C's stdout.  Returns status when everything was
// written or the reader of the pipe had gone; otherwise writes
// "PROGRAM: error writing standard output: REASON" to standard error and
// returns failStatus, or status if that is already an error.
int closeConsole(int status, int failStatus, const char* program);

}  // namespace pf
