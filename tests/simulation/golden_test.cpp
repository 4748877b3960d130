#include <gtest/gtest.h>

#include <sstream>

#include "driver/run.hpp"
#include "fitting/clock.hpp"
#include "textio/fixed.hpp"
#include "testutil.hpp"

// The simulation files of the bundled examples, byte for byte as this program
// has always printed them: any change to where values are rounded shows here.
TEST(GoldenSimulation, ExamplesPrintTheirRecordedFiles) {
    for (std::string name : {"copper", "nitroxide", "organic_radical", "rhombic"}) {
        pft::TempDir dir;
        std::filesystem::copy_file(std::string(POWDERFIT_EXAMPLES) + "/" + name + ".par", dir.path(name + ".par"));
        auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path(""));
        std::istringstream in;
        pf::StringOut con;
        int st = pf::runProgram({name + ".par"}, in, con, pf::FitClock::system());
        std::filesystem::current_path(cwd);
        ASSERT_EQ(st, 0) << con.str();
        const std::string got = pft::TempDir::read(dir.path(name + "_sim.txt"));
        const std::string want = pft::TempDir::read(std::string(POWDERFIT_EXAMPLES) + "/../tests/golden/" + name + "_sim.txt");
        EXPECT_EQ(got, want) << name;
    }
}
