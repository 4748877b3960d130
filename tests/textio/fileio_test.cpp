#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "convert/import.hpp"
#include "driver/run.hpp"
#include "fitting/fitopts.hpp"
#include "plot/plot.hpp"
#include "powderfit/model.hpp"
#include "testutil.hpp"
#include "textio/fileio.hpp"
#include "textio/records.hpp"

using namespace pf;

namespace {

// The message a reader ends with, or "" when it read the input.
std::string failureOf(const std::function<void()>& read) {
    try {
        read();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Endless or huge inputs used to be read until memory ran out (an uncaught
// std::bad_alloc, status 134); every reader of outside files now stops at
// kInputLimit with its usual one-line error.
TEST(InputLimit, EveryReaderRefusesEndlessAndHugeInputsWithItsUsualError) {
    pft::TempDir dir;
    // A sparse regular file past the limit: refused by its size, without reading.
    const std::string huge = dir.path("huge.txt").string();
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kInputLimit) + 1), 0);
        ::close(fd);
    }
    // A BES3T pair whose data file is endless.
    const std::string dsc = dir.file("set.DSC", "#DESC\nXPTS 128\nXTYP IDX\nXMIN 3300\nXWID 100\nIRFMT D\n");
    std::filesystem::create_symlink("/dev/zero", dir.path("set.DTA"));
    // A console run whose measured spectrum is endless.
    const std::string par = dir.file("run.par",
        "t\nt\n'Exp' '/dev/zero'\n'Sim' '" + dir.path("run_sim.txt").string() + "'\n'Prt' '" +
        dir.path("run_prt.txt").string() + "'\n'Load' 1\nt\n'Opt' 0\n'Max' 500\n'Res' 1\n'Tol' 1e-4\nt\n"
        "'Freq' 9.5 3385 160\n'Pts' 128\n'Harm' 1\n'Species' 1\nspecies\n'Theta' 0\n'Phi' 0\n'Shape' 1\n'Nuc' 0\n"
        "'Int' 1 0\n'Lw' 3 0 0 0\n'g' 2.0 0 0 0 2.0 0\n");
    auto console = [](const std::vector<std::string>& args) {
        return [args] {
            std::istringstream in;
            StringOut con;
            std::ostringstream err;
            if (runProgram(args, in, con, FitClock::system(), {}, err) != EXIT_TEXTERROR)
                throw std::runtime_error("no text error: " + con.str());
            throw std::runtime_error(con.str().substr(con.str().rfind("*ERR*")));
        };
    };
    const struct {
        const char* reader;
        std::function<void()> read;
        std::string expected;  // the start of the message
    } cases[] = {
        {"parameter file", [] { RecordFile::open("/dev/zero"); }, "*ERR* cannot read file '/dev/zero': "},  // endless zeros
        {"parameter file", [] { RecordFile::open("/dev/urandom"); }, "*ERR* cannot read file '/dev/urandom': "},  // endless noise, lines and all
        {"parameter file", [&] { RecordFile::open(huge); }, "*ERR* cannot read file '" + huge + "': "},  // too big by its size
        {"console run", console({"/dev/zero"}), "*ERR* cannot read file '/dev/zero': "},  // the program's own end: status 2
        {"measured file", console({par}), "*ERR* cannot read file '/dev/zero': "},  // loaded by the console run
        {"imported file", [] { imp::readAny("/dev/zero", imp::ImportOptions{}); }, "/dev/zero: cannot read: "},  // a text file of columns
        {"imported file", [&] { imp::readAny(huge, imp::ImportOptions{}); }, huge + ": cannot read: "},  // too big by its size
        {"BES3T data file", [&] { imp::readAny(dsc, imp::ImportOptions{}); }, dir.path("set.DTA").string() + ": cannot read: "},  // the companion file
        {"spectrum file", [] { powderfit::readSpectrum("/dev/zero"); }, "*ERR* /dev/zero: cannot read: "},  // the library's loader, in the importer's words
        {"fit options", [] { readFitOptions("/dev/zero"); }, "*ERR* cannot read file '/dev/zero': "},  // TOML
        {"simulation file", [] { plot::readSimFile("/dev/zero"); }, "/dev/zero: cannot read: "},  // powderfit-plot's input
    };
    for (const auto& c : cases) {
        std::string msg = failureOf(c.read);
        if (!msg.empty() && msg.back() == '\n') msg.pop_back();
        EXPECT_EQ(msg.rfind(c.expected, 0), 0u) << c.reader << ": " << msg;
        EXPECT_NE(msg.find("larger than 256 MiB"), std::string::npos) << c.reader << ": " << msg;
        EXPECT_EQ(msg.find('\n'), std::string::npos) << c.reader << ": " << msg;
    }
}

TEST(InputLimit, AnInputOfExactlyTheLimitIsRead) {
    pft::TempDir dir;
    const std::string path = dir.path("full.txt").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kInputLimit)), 0);
    ::close(fd);
    std::string data;
    EXPECT_FALSE(readWholeFile(path, data));
    EXPECT_EQ(data.size(), kInputLimit);
}
