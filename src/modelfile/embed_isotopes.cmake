# Turns the nuclear data table into a C++ source holding its text.
# Usage: cmake -DCSV=data/isotopes.csv -DOUT=file.cpp -P embed_isotopes.cmake
file(READ "${CSV}" text)
string(FIND "${text}" ")csv\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${CSV} holds the raw string's closing sequence")
endif()
file(WRITE "${OUT}.tmp" "// Generated from data/isotopes.csv by embed_isotopes.cmake; do not edit.\n#include \"modelfile/isotopes.hpp\"\n\nnamespace pf::mf {\nconst char* const kIsotopesCsv = R\"csv(${text})csv\";\n}  // namespace pf::mf\n")
file(RENAME "${OUT}.tmp" "${OUT}")
