/*
 * Writes the parameter report header in fixed columns: an optional block of run settings and
 * spectral data, then one block per species with its parameters and fit flags. Each line goes
 * through writeFixed with a layout of literals, skips and numeric fields; the small helpers only
 * build the layouts that recur. The caller supplies the date, and today() reads the local calendar
 * date for that purpose.
 */
#include "report/report.hpp"

#include <ctime>

namespace pf {

using namespace lay;

Date today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, which the return line corrects.
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

namespace {

// A name is written in a 34-character text field after the label.
void nameLine(Out& out, const char* text, const std::string& name) {
    writeFixed(out, {skip(1), lit(text), A(34)}, {tv(name)});
}

void valueLine(Out& out, const char* text, double v, const char* unit) {
    writeFixed(out, {skip(1), lit(text), F(10, 4), lit(unit)}, {rv(v)});
}

// The lead layout is copied so that each caller can pass its own label and skip before the
// five-digit integer field.
void intLine(Out& out, const Layout& lead, long long v) {
    Layout l = lead;
    l.push_back(I(5));
    writeFixed(out, l, {iv(v)});
}

// Indented by three, with the parameter's fit flag as one digit in parentheses after the value.
void flaggedLine(Out& out, const char* text, double v, long long flag) {
    writeFixed(out, {skip(3), lit(text), F(10, 4), lit(" ("), I(1), lit(")")}, {rv(v), iv(flag)});
}

}  // namespace

void REPHDR(const Model& m, const std::string& parfile, const std::string& simfile,
            const std::string& expfile, const std::string& prtfile, int header, Out& out,
            const Date& date) {
    const std::string_view load = m.ILOAD == 1 ? "Y" : "N";
    const std::string_view opt = m.IOPT == 1 ? "Y" : "N";
    // Only header 1 writes the run block; the species blocks below are written for any value of
    // header.
    if (header == 1) {
        out.record("");
        writeFixed(out, {skip(1), lit("Date................: "), I(5), lit(" -"), I(3), lit(" -"), I(3)},
                   {iv(date.year), iv(date.month), iv(date.day)});
        out.record("");
        nameLine(out, "Parameter file .....: ", parfile);
        nameLine(out, "Experiment file ....: ", expfile);
        out.record("");
        nameLine(out, "Printout file ......: ", prtfile);
        nameLine(out, "Simulation file ....: ", simfile);
        out.record("");
        writeFixed(out, {skip(1), lit("Load exp. data ?....: "), skip(4), A(1)}, {tv(load)});
        writeFixed(out, {skip(1), lit("Optimize values ?...: "), skip(4), A(1)}, {tv(opt)});
        out.record("");
        writeFixed(out, {skip(1), lit("Spectral data : ")}, {});
        out.record("");
        valueLine(out, "Frequency           = ", m.FREQ, " GHz");
        valueLine(out, "Field center        = ", m.HCENT, " G");
        valueLine(out, "Sweep width         = ", m.HSWEEP, " G");
        intLine(out, {skip(1), lit("Data points         = ")}, m.NPTS);
        intLine(out, {skip(1), lit("Spectral harmonic   = ")}, m.IHARM + 1);
        intLine(out, {skip(1), lit("Radical species     = ")}, m.NSPEC);
    }
    for (int s = 1; s <= m.NSPEC; ++s) {
        ThetaRange tr = thetaRange(m.ITHETA(s));
        out.record("");
        writeFixed(out, {skip(1), lit("Species number : "), I(2)}, {iv(s)});
        writeFixed(out, {skip(3), lit("Theta parameters (NO, MO)    = "), I(5), lit(" , "), I(3)},
                   {iv(tr.NO), iv(tr.MO)});
        intLine(out, {skip(3), lit("Number of phi points         = ")}, m.NPHI(s));
        intLine(out, {skip(3), lit("Lineshape (1=Lor., 0=Gauss.) = ")}, m.ILSHAPE(s));
        intLine(out, {skip(3), lit("Number of nuclei             = ")}, m.NNUC(s));
        flaggedLine(out, "Relative intensity           = ", m.X(s, 1), m.IFIT(s, 1));
        flaggedLine(out, "Linewidth Peak to Peak       = ", m.X(s, 2), m.IFIT(s, 2));
        flaggedLine(out, "Linewidth Perpendicular      = ", m.X(s, 3), m.IFIT(s, 3));
        // The three stored g values are converted by storedToG before printing, each followed by
        // its flag.
        writeFixed(out, {skip(3), lit("G(xyz)="), rep(3, {skip(1), F(7, 5), lit(" ("), I(1), lit(")")})},
                   {rv(storedToG(m.X(s, 4))), iv(m.IFIT(s, 4)), rv(storedToG(m.X(s, 5))),
                    iv(m.IFIT(s, 5)), rv(storedToG(m.X(s, 6))), iv(m.IFIT(s, 6))});
        for (int n = 1; n <= m.NNUC(s); ++n) {
            const int c = nucCol(n, 1);
            // ISPIN2 holds twice the spin, so 1 prints as 0.5 and 3 as 1.5; four value-and-flag
            // pairs follow from the columns starting at nucCol(n, 1).
            std::vector<Item> items{rv(0.5 * m.ISPIN2(s, n))};
            for (int j = 0; j < 4; ++j) {
                items.push_back(rv(m.X(s, c + j)));
                items.push_back(iv(m.IFIT(s, c + j)));
            }
            writeFixed(out, {skip(3), lit("A("), F(3, 1), lit(")="), rep(3, {skip(1), F(7, 2), lit(" ("), I(1), lit(")")})},
                       items);
        }
    }
}

}  // namespace pf
