/*
 * Checks the powder simulation of one species against closed forms. An isotropic species must
 * equal its intensity times 2 g² times the theta block weight times a unit-area derivative line.
 * One spin-1/2 nucleus must split that line into two half-weight lines at the second-order fields
 * of the resonance tables. The line shape, the shape selector and the refusal messages are pinned
 * down as well. preparePowder fills the tables in SimWork and sweepReference then writes YSIM over
 * the field axis, so the table tests call preparePowder alone. Each test allocates one SimWork on
 * the heap and reuses it across its cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "report/errstop.hpp"
#include "simulation/powder.hpp"
#include "simulation/simdrv.hpp"
#include "simulation/simtest.hpp"

using namespace pf;

namespace {

// Derivative of a unit-area line of peak-to-peak width W at distance D.
double unitLine(bool lorentz, double D, double W) {
    // The Lorentzian branch uses q = 1 + 4D²/(3W²), whose derivative turns at D = ±W/2, so W is
    // the peak-to-peak width. The leading minus sign makes the value positive for D < 0.
    if (lorentz) {
        double q = 1 + 4 * D * D / (3 * W * W);
        return -(16 / (3 * std::sqrt(3.0) * M_PI)) * D / (W * W * W * q * q);
    }
    // The Gaussian derivative also turns at D = ±W/2. Both branches return 0 at D = 0.
    return -4 * std::sqrt(2 / M_PI) * D * std::exp(-2 * D * D / (W * W)) / (W * W * W);
}

// Sums the orientation weights THW over nodes NO..MO of the block that selectBlock picks for this
// theta code, then scales the sum by that block's FTH. This is the factor the isotropic tests
// expect a whole sweep to carry.
double blockWeight(int itheta) {
    ThetaBlock b = selectBlock(itheta);
    double s = 0;
    for (int i = b.NO; i <= b.MO; ++i) s += thetaTables().THW[i];
    return s * b.FTH;
}

// Runs both stages for species s and returns the largest |YSIM| over the 1-based points 1..NPTS,
// which the tests use to scale their tolerances. An all-zero spectrum gives 0.
double species(Model& m, SimWork& w, int s = 1) {
    preparePowder(m, s, w);
    sweepReference(m, s, w);
    double peak = 0;
    for (int i = 1; i <= m.NPTS; ++i) peak = std::max(peak, std::fabs(static_cast<double>(m.YSIM(i))));
    return peak;
}

// Returns every record of the ErrStop from preparePowder, each followed by a newline, and
// optionally stores the one-line what(). An empty string means the species was accepted.
// Exceptions of other types are not caught here.
std::string stopMessage(Model& m, SimWork& w, std::string* what = nullptr) {
    try {
        preparePowder(m, 1, w);
    } catch (const ErrStop& e) {
        std::string all;
        for (const auto& r : e.records()) all += r + "\n";
        if (what) *what = e.what();
        return all;
    }
    return "";
}

}  // namespace

TEST(Powder, IsotropicSpeciesIsTheUnitAreaDerivativeLine) {
    auto w = std::make_unique<SimWork>();
    // Covers five theta codes with both shapes. ILSHAPE 1 is Lorentzian and 0 is Gaussian,
    // matching the flag passed to unitLine below.
    for (int itheta : {0, 1, 2, 3, 4})
        for (int shape : {1, 0}) {
            Model m = pft::oneSpeciesModel();
            m.ITHETA(1) = itheta;
            m.ILSHAPE(1) = shape;
            m.X(1, 1) = 2.5f;
            // Equal stored g_x and g_z make the species isotropic, so every orientation resonates
            // at one field and the powder sum must collapse to a single line.
            m.X(1, 4) = m.X(1, 6) = gToStored(2.005f);
            double peak = species(m, *w);
            const double GX = w->v.GX;
            const double h0 = w->t.HZERO[0];  // HNU / g, as the table rounds it
            // HZERO matches HNU / g only to 2e-4, so the expected line below is centred on the
            // table value rather than on the exact quotient.
            EXPECT_NEAR(h0, w->v.HNU / GX, 2e-4);
            // Expected amplitude is intensity 2.5, times 2 g² (the transition probability; the
            // TPROB test finds 8 for g = 2), times the block weight.
            const double scale = 2.5 * 2 * GX * GX * blockWeight(itheta);
            for (int i = 1; i <= m.NPTS; ++i) {
                // The width 3.0 is the X(1, 2) linewidth that oneSpeciesModel sets.
                double want = scale * unitLine(shape == 1, m.HFIELD(i) - h0, 3.0);
                // The tolerance is 4e-5 of the spectrum's peak. For the check after the loop, the
                // axis starts at 3385 − 160/2 = 3305 G and steps 160/512 = 0.3125 G, so (h0 − 3 −
                // 3305) / 0.3125 + 1 is the point 3 G below resonance.
                ASSERT_NEAR(m.YSIM(i), want, 4e-5 * peak) << "itheta " << itheta << " shape " << shape << " i " << i;
            }
            // the positive lobe lies below the resonance field
            EXPECT_GT(m.YSIM(static_cast<int>((h0 - 3 - 3305) / 0.3125) + 1), 0);
        }
    EXPECT_NEAR(blockWeight(4), 1.0, 1e-6);  // the factor 0.1 takes the stored factor 10 back out
}

TEST(Powder, FieldAxisStepsBySweepOverPoints) {
    Model m = pft::oneSpeciesModel();
    m.HCENT = 340.0f;
    m.HSWEEP = 200.0f;
    m.NPTS = 200;
    m.X(1, 4) = m.X(1, 6) = gToStored(20.0f);  // resonance inside this low-field sweep
    auto w = std::make_unique<SimWork>();
    species(m, *w);
    // The axis starts at HCENT − HSWEEP/2 = 240 G and steps HSWEEP/NPTS = 1 G, so the last of the
    // 200 points is 439 G, not 440.
    EXPECT_EQ(m.HFIELD(1), 240.0f);
    EXPECT_EQ(m.HFIELD(200), 439.0f);
}

TEST(ResonanceTables, SecondOrderHyperfineOfOneSpinHalfNucleus) {
    Model m = pft::oneSpeciesModel();
    m.X(1, 4) = m.X(1, 6) = gToStored(2.0f);
    m.FREQ = static_cast<float>(680.0 / 0.7144844 / 1000.0);  // resonance of g = 2 at 340 G
    // Spin 1/2 with A_x = A_z = 10 G, no A_y and no quadrupole coupling gives an axial first-order
    // splitting of ±5 G.
    pft::setNucleus(m, 1, 1, 0.5f, 10.0f, 0.0f, 10.0f, 0.0f);
    auto w = std::make_unique<SimWork>();
    preparePowder(m, 1, *w);
    // All 72 orientation entries must hold the same values, because g and A are both isotropic.
    for (int k = 0; k < 72; ++k) {
        const double h0 = w->t.HZERO[k];
        EXPECT_NEAR(h0, 340.0, 1e-3);
        // For M = −1/2 the first-order field is h0 + 5, for M = +1/2 it is h0 − 5, and the
        // second-order term subtracts 25 divided by that field.
        EXPECT_NEAR(w->t.HNUC1[k][0], (h0 + 5) - 25 / (h0 + 5), 1e-4);  // M = -1/2
        EXPECT_NEAR(w->t.HNUC1[k][1], (h0 - 5) - 25 / (h0 - 5), 1e-4);  // M = +1/2
        EXPECT_FLOAT_EQ(w->t.TPROB[k], 8.0f);                           // 2 g^2
    }
}

TEST(Powder, OneSpinHalfNucleusGivesTwoLinesOfHalfWeight) {
    Model m = pft::oneSpeciesModel();
    m.X(1, 4) = m.X(1, 6) = gToStored(2.005f);
    pft::setNucleus(m, 1, 1, 0.5f, 20.0f, 0.0f, 20.0f, 0.0f);
    auto w = std::make_unique<SimWork>();
    double peak = species(m, *w);
    // There are 2 nuclear configurations for one spin-1/2 nucleus, so each line carries half the
    // weight.
    EXPECT_EQ(w->v.NCONF, 2.0f);
    const double GX = w->v.GX, scale = 2 * GX * GX * blockWeight(4);
    for (int i = 1; i <= m.NPTS; ++i) {
        double H = m.HFIELD(i);
        // Both lines use the default Lorentzian shape at the entry-0 table fields. Entry 0 stands
        // for every orientation since g and A are isotropic.
        double want = scale * 0.5 *
                      (unitLine(true, H - w->t.HNUC1[0][0], 3.0) + unitLine(true, H - w->t.HNUC1[0][1], 3.0));
        ASSERT_NEAR(m.YSIM(i), want, 2e-5 * peak) << i;
    }
}

TEST(ResonanceTables, NonaxialEqualGValuesGiveTprobGSquared) {
    Model m = pft::oneSpeciesModel();
    const float g = 2.0036f;
    m.X(1, 4) = m.X(1, 5) = m.X(1, 6) = gToStored(g);
    // A stored g_y above 0 makes the species nonaxial, which needs a positive NPHI. ISYM 3 marks
    // that case.
    m.NPHI(1) = 3;
    pft::setNucleus(m, 1, 1, 1.0f, 5.0f, 5.0f, 5.0f, 0.0f);
    auto w = std::make_unique<SimWork>();
    preparePowder(m, 1, *w);
    ASSERT_EQ(w->v.ISYM, 3);
    const double gg = static_cast<double>(w->v.GX) * w->v.GX;
    for (int k = 0; k < 72; ++k)
        for (int j = 0; j < 3; ++j) {
            // With equal g values, the transition probability at every theta entry and each of the
            // three phi points is g². The effective first-order coupling is the isotropic 5 G,
            // with no second-order coupling.
            EXPECT_NEAR(w->t.TPROBN[k][j], gg, 2e-6 * gg);
            EXPECT_NEAR(w->t.AKEFF1[k][j], 5.0, 1e-5);
            EXPECT_EQ(w->t.AKEFF2[k][j], 0.0f);
        }
}

TEST(ResonanceTables, VanishingFirstOrderCouplingLeavesLinesAtFirstOrder) {
    auto w = std::make_unique<SimWork>();
    // A_x = A_z = 0 with a quadrupole coupling: 0/0 everywhere.
    Model m = pft::oneSpeciesModel();
    // Spin 1 with all couplings zero but a quadrupole coupling of 5. Each of the three projections
    // must stay exactly at HZERO and the peak must remain finite.
    pft::setNucleus(m, 1, 1, 1.0f, 0.0f, 0.0f, 0.0f, 5.0f);
    double peak = species(m, *w);
    EXPECT_TRUE(std::isfinite(peak));
    for (int k = 0; k < 72; ++k)
        for (int r = 0; r < 3; ++r) EXPECT_EQ(w->t.HNUC1[k][r], w->t.HZERO[k]);
    // A_x = 0 vanishes only at the node 0 of the 35-point block.
    Model q = pft::oneSpeciesModel();
    // Theta code 1 selects the 35-point block. Both spin-1 nuclei have A_x = 0 but a nonzero A_z.
    q.ITHETA(1) = 1;
    pft::setNucleus(q, 1, 1, 1.0f, 0.0f, 0.0f, 20.0f, 2.0f);
    pft::setNucleus(q, 1, 2, 1.0f, 0.0f, 0.0f, 15.0f, 1.0f);
    peak = species(q, *w);
    EXPECT_TRUE(std::isfinite(peak));
    EXPECT_GT(peak, 0);
    for (int r = 0; r < 3; ++r) {
        // Entry 17 must keep all three lines at first order with no second-order shift, while
        // every point of the spectrum stays finite.
        EXPECT_EQ(w->t.HNUC1[17][r], w->t.HZERO[17]);
        EXPECT_EQ(w->t.SHIFT2[17][r], 0.0f);
    }
    for (int i = 1; i <= q.NPTS; ++i) ASSERT_TRUE(std::isfinite(q.YSIM(i)));
}

TEST(LineShape, HarmonicsShapesAndGaussianCutOff) {
    // Slot 0 of the line-width tables is filled by hand, without preparePowder.
    SpeciesValues v;
    v.lw.LWSQ[0] = 4.0f;
    v.lw.LWCUT[0] = 5.0f;
    // F starts at −1, so a call that wrote nothing could not pass the first value check.
    float F = -1;
    for (bool lor : {true, false}) {
        v.lorentz = lor;
        v.second = true;
        ASSERT_TRUE(lineShape(v, 0.0f, 0, F));
        // The second harmonic peaks at 1 on resonance, and the first harmonic is 0 there, for both
        // shapes.
        EXPECT_EQ(F, 1.0f);  // second harmonic at the resonance
        v.second = false;
        ASSERT_TRUE(lineShape(v, 0.0f, 0, F));
        EXPECT_EQ(F, 0.0f);
    }
    v.lorentz = false;
    EXPECT_TRUE(lineShape(v, 5.0f, 0, F));    // exactly at the cut-off: contributes
    EXPECT_GT(F, 0.0f);
    EXPECT_TRUE(lineShape(v, -5.0f, 0, F));
    // The smallest float above 5 lies past the cut-off and returns false, so the Gaussian bound
    // |x| ≤ 5 is inclusive.
    EXPECT_FALSE(lineShape(v, std::nextafter(5.0f, 6.0f), 0, F));
    v.lorentz = true;
    EXPECT_TRUE(lineShape(v, 1000.0f, 0, F));  // no cut-off for Lorentzian lines
    ASSERT_TRUE(lineShape(v, 1.0f, 0, F));
    // At offset 1 with LWSQ 4, the first-harmonic Lorentzian value is 1/(1 + 1/3)².
    EXPECT_FLOAT_EQ(F, 1.0 / std::pow(1 + 1.0 / 3.0, 2));
}

TEST(Powder, ShapeSelectorAndSecondHarmonic) {
    auto w = std::make_unique<SimWork>();
    // Any ILSHAPE above 0 selects Lorentzian, while 0 and negative values select Gaussian. IHARM 1
    // sets the second harmonic in every case.
    for (int shape : {2, 1, 0, -1}) {
        Model m = pft::oneSpeciesModel();
        m.ILSHAPE(1) = shape;
        m.IHARM = 1;
        preparePowder(m, 1, *w);
        EXPECT_EQ(w->v.lorentz, shape > 0);
        EXPECT_TRUE(w->v.second);
    }
}

TEST(Powder, InconsistentNonaxialSpeciesMessages) {
    auto w = std::make_unique<SimWork>();
    Model m = pft::oneSpeciesModel();
    // A stored g_y makes the species nonaxial. With NPHI 0 and three nuclei it breaks two rules,
    // and one ErrStop reports both, each as its own record block.
    m.X(1, 5) = gToStored(2.004f);
    m.NPHI(1) = 0;
    for (int n = 1; n <= 3; ++n) pft::setNucleus(m, 1, n, 0.5f, 1, 1, 1, 0);
    std::string what;
    EXPECT_EQ(stopMessage(m, *w, &what),
              "\n ERROR:     Species=  1\n NPHI CANNOT BE ZERO FOR NONAXIAL SYSTEM\n *** STOP ***\n\n\n"
              "\n ERROR:     Species=  1\n NNUC > 2 NOT ALLOWED FOR NONAXIAL SYSTEM\n *** STOP ***\n\n\n");
    // the one-line message (Python, batch, studio) carries every reason
    EXPECT_EQ(what, "inconsistent nonaxial species 1: NPHI CANNOT BE ZERO FOR NONAXIAL SYSTEM; "
                    "NNUC > 2 NOT ALLOWED FOR NONAXIAL SYSTEM (a g_y or an A_y above 0 makes a species nonaxial)");
    // a rhombic nucleus makes an axial-g species nonaxial
    Model a = pft::oneSpeciesModel();
    a.NPHI(1) = 4;
    // Only nucleus 2 has a nonzero A_y.
    for (int n = 1; n <= 3; ++n) pft::setNucleus(a, 1, n, 0.5f, 1, n == 2 ? 2.0f : 0.0f, 1, 0);
    std::string s = stopMessage(a, *w);
    // NPHI 4 satisfies the phi rule, so only the nucleus count is reported.
    EXPECT_EQ(s.find("NPHI"), std::string::npos);
    EXPECT_NE(s.find("NNUC > 2 NOT ALLOWED FOR NONAXIAL SYSTEM"), std::string::npos);
    // a negative count would leave the species out of the spectrum without a word
    Model n = pft::oneSpeciesModel();
    n.X(1, 5) = gToStored(2.004f);
    n.NPHI(1) = -3;
    EXPECT_EQ(stopMessage(n, *w), "\n ERROR:     Species=  1\n NPHI CANNOT BE NEGATIVE FOR NONAXIAL SYSTEM\n *** STOP ***\n\n\n");
}

TEST(Powder, RefusesSpeciesBeyondItsTables) {
    auto w = std::make_unique<SimWork>();
    // Each case spoils one default of the model, and its message must appear after " ERROR:  " in
    // the records.
    struct C {
        void (*setup)(Model&);
        const char* want;
    } cases[] = {
        {[](Model& m) { m.X(1, 5) = gToStored(2.004f); m.NPHI(1) = 21; }, "Species  1: more than 20 phi points"},
        {[](Model& m) { pft::setNucleus(m, 1, 1, 10.0f, 1, 0, 1, 0); }, "Species  1: nucleus 1 has more than 20 spin projections"},
        {[](Model& m) { pft::setNucleus(m, 1, 1, 0.5f, 1, 0, 1, 0); pft::setNucleus(m, 1, 2, -0.5f, 1, 0, 1, 0); },
         "Species  1: nucleus 2 has a negative spin"},
        {[](Model& m) { m.X(1, 2) = 0.0f; m.X(1, 3) = 0.0f; }, "Species  1: both linewidths are zero"},
    };
    for (const auto& c : cases) {
        Model m = pft::oneSpeciesModel();
        c.setup(m);
        EXPECT_NE(stopMessage(m, *w).find(std::string(" ERROR:  ") + c.want), std::string::npos) << c.want;
    }
    // at most 20 projections is fine, for every nucleus and symmetry
    Model ok = pft::oneSpeciesModel();
    // Spin 9.5 gives 2I + 1 = 20 projections, the largest count accepted.
    pft::setNucleus(ok, 1, 1, 9.5f, 1, 0, 1, 0);
    EXPECT_EQ(stopMessage(ok, *w), "");
    Model fifth = pft::oneSpeciesModel();
    // The limit also applies to a fifth nucleus, and a spin of 1e6 must still be reported as too
    // many projections.
    for (int n = 1; n <= 5; ++n) pft::setNucleus(fifth, 1, n, n == 5 ? 1.0e6f : 0.5f, 1, 0, 1, 0);
    EXPECT_NE(stopMessage(fifth, *w).find("Species  1: nucleus 5 has more than 20 spin projections"), std::string::npos);
    Model rh = pft::oneSpeciesModel();
    rh.NPHI(1) = 3;
    // A_y = 2 makes this species nonaxial with NPHI 3. Spin 50 gives 101 projections and is
    // refused on that path as well.
    pft::setNucleus(rh, 1, 1, 50.0f, 1, 2, 1, 0);
    EXPECT_NE(stopMessage(rh, *w).find("nucleus 1 has more than 20 spin projections"), std::string::npos);
}
