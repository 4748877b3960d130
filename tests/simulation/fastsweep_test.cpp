/*
 * Compares the fast powder sweep bit for bit with the point-by-point reference sweep. It covers a
 * table of model set-ups crossed with theta codes, line shapes, harmonics, thread counts and the
 * portable Gaussian kernel. Each combination copies one model, runs POWDER once with a reference
 * SimWork and once with a fast one, and compares the spectrum and the field axis with memcmp. A
 * second test forks a child under a one-process limit. There the sweep must fall back to the
 * calling thread, keep the same bits and report this once through the note callback.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "simulation/powder.hpp"
#include "simulation/simtest.hpp"

using namespace pf;

namespace {

// One row of the case table: a label for failure messages and a function that changes the
// one-species base model.
struct Case {
    const char* name;
    void (*setup)(Model&);
};

// Gives species 1 its first n nuclei, with spins taken in order from the table, so n stays within
// its five entries. Couplings shrink as 12/i and 40/i; nucleus 2, for example, gets 6 and 20.
void axialNuclei(Model& m, int n) {
    const float spins[] = {1.5f, 1.0f, 0.5f, 1.0f, 2.5f};
    for (int i = 1; i <= n; ++i) pft::setNucleus(m, 1, i, spins[i - 1], 12.0f / static_cast<float>(i), 0.0f, 40.0f / static_cast<float>(i), i == 1 ? 3.0f : 0.5f);
}

// Three distinct g values, an anisotropic width and seven phi points, on a narrower sweep around
// 3300 G.
void rhombicG(Model& m) {
    m.X(1, 4) = gToStored(2.09f);
    m.X(1, 5) = gToStored(2.05f);
    m.X(1, 6) = gToStored(2.01f);
    m.X(1, 3) = 5.0f;
    m.NPHI(1) = 7;
    m.HCENT = 3300.0f;
    m.HSWEEP = 300.0f;
}

// Twenty-one set-ups. They vary nuclei counts, axial or rhombic g, widths, reversed, empty and
// off-range sweeps, point counts and the sign of the intensity.
const Case kCases[] = {
    {"axial no nuclei", [](Model&) {}},
    {"axial 1 nucleus", [](Model& m) { axialNuclei(m, 1); }},
    {"axial 2 nuclei", [](Model& m) { axialNuclei(m, 2); }},
    {"axial 3 nuclei", [](Model& m) { axialNuclei(m, 3); }},
    {"axial 4 nuclei", [](Model& m) { axialNuclei(m, 4); }},
    {"axial 5 nuclei", [](Model& m) { axialNuclei(m, 5); }},
    {"anisotropic width", [](Model& m) { axialNuclei(m, 1); m.X(1, 3) = 9.0f; }},
    {"narrow lines", [](Model& m) { axialNuclei(m, 2); m.X(1, 2) = 0.2f; }},
    {"wide lines", [](Model& m) { m.X(1, 2) = 60.0f; }},
    {"rhombic no nuclei", [](Model& m) { rhombicG(m); }},
    {"rhombic 1 nucleus", [](Model& m) { rhombicG(m); pft::setNucleus(m, 1, 1, 1.0f, 8, 12, 20, 0); }},
    {"rhombic 2 nuclei", [](Model& m) { rhombicG(m); pft::setNucleus(m, 1, 1, 0.5f, 8, 12, 20, 0); pft::setNucleus(m, 1, 2, 1.0f, 3, 4, 5, 0); }},
    {"rhombic by nucleus", [](Model& m) { pft::setNucleus(m, 1, 1, 0.5f, 8, 12, 20, 0); m.NPHI(1) = 20; }},
    {"falling field axis", [](Model& m) { axialNuclei(m, 1); m.HSWEEP = -160.0f; }},
    {"zero sweep", [](Model& m) { m.HSWEEP = 0.0f; m.HCENT = 3380.0f; }},
    {"lines off the sweep", [](Model& m) { m.HCENT = 5000.0f; m.HSWEEP = 100.0f; }},
    {"128 points", [](Model& m) { axialNuclei(m, 1); m.NPTS = 128; }},
    {"all 524 points", [](Model& m) { axialNuclei(m, 1); m.NPTS = MAXPTS; m.HCENT = 3440.0f; }},
    {"negative intensity", [](Model& m) { axialNuclei(m, 1); m.X(1, 1) = -0.3f; }},
    // Field values with many significant bits: the quotients of the line
    // shapes hardly ever fall on a rounding tie, so nearly every Gaussian
    // point takes the vectorised path (round values above exercise the ties).
    {"irregular axis", [](Model& m) { axialNuclei(m, 2); m.HCENT = 3312.371f; m.HSWEEP = 287.3f; m.X(1, 2) = 3.17f; }},
    {"irregular rhombic", [](Model& m) { rhombicG(m); pft::setNucleus(m, 1, 1, 0.5f, 8.3f, 12.1f, 19.7f, 0); m.X(1, 2) = 4.41f; m.HSWEEP = 291.7f; }},
};

}  // namespace

TEST(FastSweep, BitIdenticalToThePointByPointSweep) {
    // Both work areas are reused for every combination, so later comparisons also run on work
    // areas that earlier cases have used.
    auto ref = std::make_unique<SimWork>();
    auto fast = std::make_unique<SimWork>();
    ref->reference = true;
    int compared = 0;
    for (const Case& c : kCases)
        for (int itheta : {0, 1, 2, 3, 4})
            for (int shape : {1, 0})
                for (int harm : {0, 1})
                    for (int threads : {1, 2, 3})
                    for (bool portable : {false, true}) {
                        if (threads > 1 && itheta != 4 && itheta != 1) continue;  // keep the table short
                        if (portable && shape != 0) continue;  // only Gaussian lines have two kernels
                        Model m = pft::oneSpeciesModel();
                        m.ITHETA(1) = itheta;
                        m.ILSHAPE(1) = shape;
                        m.IHARM = harm;
                        c.setup(m);
                        // The reference runs on a copy, so both sweeps start from the same model
                        // state.
                        Model r = m;
                        POWDER(r, 1, *ref);
                        fast->threads = threads;
                        fast->portableKernel = portable;
                        POWDER(m, 1, *fast);
                        // memcmp over NPTS floats demands identical bits, not a tolerance.
                        ASSERT_EQ(std::memcmp(m.YSIM_.data(), r.YSIM_.data(), sizeof(float) * m.NPTS), 0)
                            << c.name << " itheta " << itheta << " shape " << shape << " harmonic " << harm
                            << " threads " << threads << (portable ? " portable kernel" : "");
                        ASSERT_EQ(std::memcmp(m.HFIELD_.data(), r.HFIELD_.data(), sizeof(float) * m.NPTS), 0);
                        ++compared;
                    }
    // After the skips each case gives 54 comparisons: per harmonic, 9 for each of itheta 1 and 4
    // and 3 for each of 0, 2 and 3. Over 21 cases that makes 1134.
    EXPECT_GT(compared, 500);
}

// Under a process limit no worker thread can be started: the simulation goes
// on in the calling thread alone, with the same bits, and says so once.  The
// limit is set in a child process (as root, after dropping to an unused user,
// since root is exempt from it).
TEST(FastSweep, NoWorkerThreadsUnderAProcessLimitSameResults) {
    // The expected spectrum comes from a single thread in the parent, before the fork.
    Model m = pft::oneSpeciesModel();
    pft::setNucleus(m, 1, 1, 1.0f, 6.0f, 0.0f, 33.5f, 0.0f);
    auto one = std::make_unique<SimWork>();
    one->threads = 1;
    POWDER(m, 1, *one);
    const auto expected = m.YSIM_;

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root is exempt from RLIMIT_NPROC, so a root child first drops to another user. Failing
        // to do so or to set the limit exits with 3 or 4.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        const rlimit one_process{1, 1};
        if (setrlimit(RLIMIT_NPROC, &one_process) != 0) _exit(4);
        auto w = std::make_unique<SimWork>();
        // Two threads are requested, so a worker must be started and the limit refuses it.
        w->threads = 2;
        int notes = 0;
        w->note = [&](const std::string&) { ++notes; };
        Model c = m;
        for (int r = 0; r < 2; ++r) {
            // Cleared before each run, so a sweep that wrote nothing cannot pass on the previous
            // result.
            c.YSIM_.fill(0);
            POWDER(c, 1, *w);
            if (std::memcmp(c.YSIM_.data(), expected.data(), sizeof expected) != 0) _exit(1);
        }
        // Success needs exactly one note over both runs and the thread count lowered to 1: the
        // fallback is reported once and then kept.
        _exit(notes == 1 && w->threads == 1 ? 0 : 2);  // _exit: no leak check, which needs a thread
    }
    int status = 0;
    // The parent reaps the child; the exit code tells which check failed.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other bits, 2: not one note, 3/4: cannot set the limit";
}
