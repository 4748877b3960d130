#pragma once
// Readers of the spectrometer files of makers other than the BES3T and ESP
// ones, each in its own file (adani.cpp, ciqtek.cpp, jeol.cpp,
// magnettech_spe.cpp, magnettech_xml.cpp, activespectrum.cpp, specman.cpp).
// Each takes the bytes of the file (and of its companion, where the format has
// one) and returns a cw field sweep in gauss, or refuses with one line that
// says what the file is instead (a time trace, a pulse experiment, a second
// channel not asked for).  The names are
// for messages only; readAny picks the reader by the file's contents.
#include <string>

#include "convert/import.hpp"

namespace pf::imp {

// Adani e-Spinoza JSON: per point one modulation period of samples.
Spectrum adaniJsonFromBytes(const std::string& text, const std::string& name, const ImportOptions& o = {});
// Adani text export (.dat): Latin-1, decimal commas, columns index, field (mT), intensity.
Spectrum adaniTextFromBytes(const std::string& text, const std::string& name, const ImportOptions& o = {});
// CIQTEK .epr (JSON): lines of [field (G), value] pairs, real and imaginary.
Spectrum ciqtekFromBytes(const std::string& text, const std::string& name, const ImportOptions& o = {});
// JEOL binary (no extension): channel 1 (or 2) of a cw acquisition.
Spectrum jeolFromBytes(const std::string& data, const std::string& name, const ImportOptions& o = {});
// Magnettech .spe: int16 values and a 64-byte trailer.
Spectrum magnettechSpeFromBytes(const std::string& data, const std::string& name, const ImportOptions& o = {});
// Magnettech MS5000 XML: the absorption on the field measured during the sweep.
Spectrum magnettechXmlFromBytes(const std::string& text, const std::string& name, const ImportOptions& o = {});
// Active Spectrum .ESR: the averaged column of a tab-separated table.
Spectrum activeSpectrumFromBytes(const std::string& text, const std::string& name, const ImportOptions& o = {});
// SpecMan: the binary .d01 and its text description .exp.
Spectrum specmanFromBytes(const std::string& d01, const std::string& exp, const std::string& d01Name,
                          const std::string& expName, const ImportOptions& o = {});

// The formats readAny tells apart by their contents, before any extension.
enum class Vendor { None, AdaniJson, AdaniText, Ciqtek, Jeol, MagnettechSpe, MagnettechXml, ActiveSpectrum, SpecmanD01, SpecmanExp, EthD00 };
// The format of a file from its first bytes (and, for the .spe trailer, its
// last ones and its size; the name's extension only where the content
// alone is not enough: .spe, .d01 and .exp).
Vendor detectVendor(const std::string& contents, const std::string& path);

}  // namespace pf::imp
