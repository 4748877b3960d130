/*
 * Builds the error stop's console block and throws it: the message is cut to 64 characters and
 * padded, so every ERROR line is 73 characters wide.
 */
#include "report/errstop.hpp"

void powderfit::StopError::print(Console& con) const {
    for (const auto& r : records_) con.record(r);
}

namespace pf {

void ERRSTOP(std::string_view message) {
    std::string msg(message.substr(0, 64));
    std::string line = " ERROR:  " + msg + std::string(64 - msg.size(), ' ');
    throw ErrStop({"", "", line, "", " *** STOP ***", "", ""}, msg);
}

}  // namespace pf
