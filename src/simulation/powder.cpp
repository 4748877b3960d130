/*
 * Prepares one species and sweeps the field for it. preparePowder fills w.v with the field axis, g
 * values, hyperfine values and symmetry, stops through ErrStop or ERRSTOP on inconsistent input,
 * and builds the orientation tables in w.t. sweepReference and the fast sweep only read those, so
 * POWDER always prepares first. The reference sweep rounds every intermediate to float with f,
 * which fixes the order and rounding of the point-by-point additions.
 */
#include "simulation/powder.hpp"

#include <cmath>
#include <string>

#include "report/errstop.hpp"

namespace pf {

namespace {

inline float f(double v) { return static_cast<float>(v); }

// Right-aligns the number in two columns: 3 gives "Species  3: " and 12 gives "Species 12: ".
std::string speciesTag(int s) {
    std::string n = std::to_string(s);
    return "Species " + std::string(n.size() < 2 ? 2 - n.size() : 0, ' ') + n + ": ";
}

// Message block of an inconsistent nonaxial species; `why` collects the
// reasons for the stop's one-line message.
void nonaxialBlock(std::vector<std::string>& r, std::string& why, int s, const char* text) {
    // Reasons are joined with "; " for the one-line message, and each also gets its own block of
    // message lines.
    why += (why.empty() ? "" : "; ") + std::string(text);
    r.push_back("");
    r.push_back(" ERROR:     Species= " + fmtInt(s, 2));
    r.push_back(std::string(" ") + text);
    r.push_back(" *** STOP ***");
    r.push_back("");
    r.push_back("");
}

}  // namespace

void preparePowder(Model& m, int s, SimWork& w) {
    SpeciesValues& v = w.v;
    // Step 1: field axis and constants.
    const FieldAxis axis = fieldAxis(m.HCENT, m.HSWEEP, m.NPTS);
    v.HSTART = axis.start;
    v.HSTEP = axis.step;
    // FREQ times 1000 is kept as FMHZ and scaled by FIELD_PER_MHZ into HNU.
    v.FMHZ = f(m.FREQ * 1000.0);
    v.HNU = f(v.FMHZ * FIELD_PER_MHZ);
    const float NORMG = f(4 * std::sqrt(0.6366197));
    const float NORML = f(16.0 / (std::sqrt(3.0) * 9.4247780));

    // Step 2: species values.
    v.blk = selectBlock(m.ITHETA(s));
    v.LWPP = m.X(s, 2);
    v.LWPERP = m.X(s, 3);
    buildLinewidths(v.LWPP, v.LWPERP, v.blk, v.lw);
    v.GX = f(0.01 * m.X(s, 4) + 2.0);
    v.GY = f(0.01 * m.X(s, 5) + 2.0);
    v.GZ = f(2.0 + 0.01 * m.X(s, 6));
    v.X1 = m.X(s, 1);
    v.lorentz = m.ILSHAPE(s) > 0;
    // Both normalisations are fixed constants; an ILSHAPE above 0 picks the Lorentzian one.
    v.FNORM = v.lorentz ? NORML : NORMG;
    v.second = m.IHARM > 0;
    // GY is 2 + 0.01 X(s,5), so only a parameter of -200 or less makes it non-positive. GY then
    // copies GX, and the species stays axial unless some nucleus has AY above 0.
    if (v.GY > 0) {
        v.ISYM = 3;
    } else {
        v.GY = v.GX;
        v.ISYM = 2;
    }
    v.NNUC = m.NNUC(s);
    v.NPHI = m.NPHI(s);
    v.NST.fill(1);
    v.NCONF = 1.0f;
    const double gx4 = [&] { double g = static_cast<double>(v.GX) * v.GX; return g * g; }();
    const double gy4 = [&] { double g = static_cast<double>(v.GY) * v.GY; return g * g; }();
    const double gz4 = [&] { double g = static_cast<double>(v.GZ) * v.GZ; return g * g; }();
    for (int n = 1; n <= v.NNUC; ++n) {
        const int i = n - 1;
        // Projections per nucleus: ISPIN2 = 1 gives 2. NCONF is their product, so nuclei with 2
        // and 3 projections give 6.
        v.NST[i] = m.ISPIN2(s, n) + 1;
        const int c = nucCol(n, 1);
        v.AX[i] = m.X(s, c);
        v.AY[i] = m.X(s, c + 1);
        v.AZ[i] = m.X(s, c + 2);
        v.AQ[i] = m.X(s, c + 3);
        if (v.AY[i] > 0) v.ISYM = 3;
        else v.AY[i] = v.AX[i];
        v.NCONF = f(static_cast<double>(v.NST[i]) * v.NCONF);
        // The squared hyperfine value times the fourth power of the matching g, formed in double
        // before rounding.
        v.TX[i] = f((static_cast<double>(v.AX[i]) * v.AX[i]) * gx4);
        v.TY[i] = f((static_cast<double>(v.AY[i]) * v.AY[i]) * gy4);
        v.TZ[i] = f((static_cast<double>(v.AZ[i]) * v.AZ[i]) * gz4);
        v.TXY[i] = f(static_cast<double>(v.TX[i]) - v.TY[i]);
    }

    // Step 3: checks and orientation tables.
    const std::string tag = speciesTag(s);
    if (v.ISYM == 3) {
        std::vector<std::string> r;
        std::string why;
        // All nonaxial problems are collected first, so one stop reports every one of them.
        if (v.NPHI == 0) nonaxialBlock(r, why, s, "NPHI CANNOT BE ZERO FOR NONAXIAL SYSTEM");
        // Without phi points the species would add nothing to the spectrum.
        if (v.NPHI < 0) nonaxialBlock(r, why, s, "NPHI CANNOT BE NEGATIVE FOR NONAXIAL SYSTEM");
        if (v.NNUC > 2) nonaxialBlock(r, why, s, "NNUC > 2 NOT ALLOWED FOR NONAXIAL SYSTEM");
        if (!r.empty())
            throw ErrStop(std::move(r), "inconsistent nonaxial species " + std::to_string(s) + ": " + why +
                                            " (a g_y or an A_y above 0 makes a species nonaxial)");
        if (v.NPHI > NTABROW) ERRSTOP(tag + "more than 20 phi points");
    }
    for (int n = 1; n <= v.NNUC; ++n) {
        if (m.ISPIN2(s, n) < 0) ERRSTOP(tag + "nucleus " + std::to_string(n) + " has a negative spin");
        // The tables hold 20 projections of nuclei 1 to 3; the same limit for
        // every nucleus keeps a run from looping for hours on a mistyped spin
        // (no nucleus has a spin above 9/2, that is 10 projections).
        if (v.NST[n - 1] > NTABROW)
            ERRSTOP(tag + "nucleus " + std::to_string(n) + " has more than 20 spin projections");
    }
    // The negated comparison also stops on NaN widths; LWPP = LWPERP = 0 gives an LWSQ of 0 at
    // every point.
    for (int k = 0; k < v.blk.NTH; ++k)
        if (!(v.lw.LWSQ[k] > 0.0f)) ERRSTOP(tag + "both linewidths are zero");
    if (v.ISYM == 3) {
        // cos2phi is filled before the nonaxial tables are built from v.
        phiPoints(v.NPHI, v.cos2phi.data());
        buildNonaxialTables(v, w.t);
    } else {
        buildAxialTables(v, w.t);
    }
}

void sweepReference(Model& m, int /*s*/, SimWork& w) {
    const SpeciesValues& v = w.v;
    const OrientTables& t = w.t;
    const ThetaTables& th = thetaTables();
    const int NO = v.blk.NO;
    for (int i = 1; i <= m.NPTS; ++i) {
        const float H = fieldPoint(v, i);
        m.HFIELD(i) = H;
        float SUM = 0;
        // The lambda runs once per combination from forEachProjection, and each combination
        // subtracts its LC from SUM.
        forEachProjection(v.NST, [&](int m1, int m2, int m3, int m4, int m5) {
            float LC = 0;
            if (v.ISYM == 2) {
                for (int k = 1; k <= v.blk.NTH; ++k) {
                    const float HR = axialResonance(v, t, k, m1, m2, m3, m4, m5);
                    // D is rounded to float before the line shape is evaluated.
                    const float D = f(static_cast<double>(H) - HR);
                    float F;
                    // F is added only when lineShape returns true for point k - 1.
                    if (lineShape(v, D, k - 1, F))
                        LC = f(LC + ((static_cast<double>(F) * t.TPROB[k - 1]) * th.THW[NO + k - 1]) *
                                        v.lw.RLW3[k - 1]);
                }
            } else {
                // Only the first two nuclei enter the nonaxial offset, in line with the NNUC ≤ 2
                // check.
                const double M1 = projection(m1, v.NST[0]), M2 = projection(m2, v.NST[1]);
                for (int k = 1; k <= v.blk.NTH; ++k) {
                    float PS = 0;
                    for (int j = 1; j <= v.NPHI; ++j) {
                        const float D = f(((static_cast<double>(H) - t.HZERON[k - 1][j - 1]) +
                                           M1 * t.AKEFF1[k - 1][j - 1]) +
                                          M2 * t.AKEFF2[k - 1][j - 1]);
                        float F;
                        if (lineShape(v, D, k - 1, F))
                            PS = f(PS + static_cast<double>(F) * t.TPROBN[k - 1][j - 1]);
                    }
                    // Each phi sum is weighted by the theta weight and by 1/w³ before it is added
                    // to LC.
                    LC = f(LC + (static_cast<double>(PS) * th.THW[NO + k - 1]) * v.lw.RLW3[k - 1]);
                }
            }
            SUM = f(static_cast<double>(SUM) - LC);
        });
        m.YSIM(i) = speciesValue(v, SUM);
    }
}

// Both sweeps read w.v and w.t, which preparePowder fills; w.reference chooses the point-by-point
// loop.
void POWDER(Model& m, int s, SimWork& w) {
    preparePowder(m, s, w);
    if (w.reference) sweepReference(m, s, w);
    else sweepFast(m, s, w);
}

}  // namespace pf
