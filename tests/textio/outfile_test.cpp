#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "testutil.hpp"
#include "textio/errors.hpp"
#include "textio/outfile.hpp"

using namespace pf;
namespace fs = std::filesystem;

namespace {

std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const TextError& e) {
        return e.what();
    }
    return "";
}

void write(const std::string& name, const std::string& rec) {
    OutFile out(name);
    out.record(rec);
    out.commit();
}

int entries(const fs::path& p) { return static_cast<int>(std::distance(fs::directory_iterator(p), {})); }

mode_t modeOf(const fs::path& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

// The temporary file cannot be guessed and is never opened through a link: a
// link planted under the name it used to have (NAME.tmpPID) leads nowhere.
TEST(OutFile, TemporaryNameIsUnpredictableAndExclusive) {
    pft::TempDir dir;
    const std::string target = dir.path("sim.txt").string();
    const std::string victim = dir.file("victim.txt", "precious\n");
    fs::create_symlink(victim, target + ".tmp" + std::to_string(getpid()));
    {
        OutFile a(target), b(target);  // two at once: two temporary files
        a.record("first");
        b.record("second");
        EXPECT_EQ(entries(dir.path("")), 4);
        for (const auto& e : fs::directory_iterator(dir.path("")))
            if (e.path().filename().string().rfind("sim.txt.tmp", 0) == 0 && !fs::is_symlink(e.symlink_status())) {
                EXPECT_EQ(e.path().filename().string().size(), std::string("sim.txt.tmp").size() + 10);
            }
        a.commit();
        b.commit();
    }
    EXPECT_EQ(pft::TempDir::read(target), "second\r\n");
    EXPECT_EQ(pft::TempDir::read(victim), "precious\n");
    EXPECT_EQ(entries(dir.path("")), 3);  // target, victim, the planted link
}

TEST(OutFile, KeepsTheTargetsPermissionsAndGivesNewFilesTheUmasksMode) {
    pft::TempDir dir;
    struct C {
        const char* name;
        mode_t old;  // 0: no old file
        mode_t mask;
        mode_t expected;
    } cases[] = {
        {"wide", 0666, 022, 0666},    // the umask does not narrow an existing file's mode
        {"narrow", 0600, 000, 0600},  // nor does an empty umask widen it
        {"new", 0, 022, 0644},        // a new file: 0666 less the umask
        {"private", 0, 077, 0600},
    };
    for (const C& c : cases) {
        const fs::path p = dir.path(c.name);
        if (c.old) {
            dir.file(c.name, "old");
            chmod(p.c_str(), c.old);
        }
        const mode_t saved = umask(c.mask);
        write(p.string(), "new");
        umask(saved);
        EXPECT_EQ(modeOf(p), c.expected) << p;
        EXPECT_EQ(pft::TempDir::read(p), "new\r\n");
    }
}

// Links are followed to the final target, where the file is renamed; the links stay.
TEST(OutFile, FollowsLinksToTheFinalTarget) {
    pft::TempDir dir;
    fs::create_directories(dir.path("a/b"));
    dir.file("a/b/real.txt", "old\r\n");
    fs::create_symlink("b/real.txt", dir.path("a/link2"));  // relative to its own folder
    fs::create_symlink("a/link2", dir.path("link1"));
    fs::create_symlink("a/b/new.txt", dir.path("dangling"));
    write(dir.path("link1").string(), "through two links");
    write(dir.path("dangling").string(), "a new file at the link's target");
    EXPECT_EQ(pft::TempDir::read(dir.path("a/b/real.txt")), "through two links\r\n");
    EXPECT_EQ(pft::TempDir::read(dir.path("a/b/new.txt")), "a new file at the link's target\r\n");
    EXPECT_TRUE(fs::is_symlink(dir.path("link1")) && fs::is_symlink(dir.path("a/link2")) && fs::is_symlink(dir.path("dangling")));
    EXPECT_EQ(entries(dir.path("a/b")), 2);
}

TEST(OutFile, NamesThatCannotBeWritten) {
    pft::TempDir dir;
    fs::create_directory(dir.path("d"));
    fs::create_symlink("loop2", dir.path("loop1"));
    fs::create_symlink("loop1", dir.path("loop2"));
    struct C {
        std::string name, error;
    } cases[] = {
        {dir.path("d").string(), "': Is a directory"},                    // never replaced by a file
        {dir.path("loop1").string(), "': Too many levels of symbolic links"},
        {dir.path("no/such/x.txt").string(), "': No such file or directory"},
        {std::string("x\0y", 3), "x...': the name contains a NUL byte"},  // the system would cut the name
    };
    for (const C& c : cases) {
        const std::string e = errorOf([&] { write(c.name, "x"); });
        EXPECT_EQ(e.rfind("*ERR* cannot create file '", 0), 0u) << e;
        EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
    EXPECT_EQ(entries(dir.path("")), 3);
}

// A FIFO is written directly (a reader takes the bytes) and stays a FIFO.
TEST(OutFile, WritesAFifoDirectly) {
    pft::TempDir dir;
    const fs::path fifo = dir.path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = pft::TempDir::read(fifo); });
    write(fifo.string(), "through the pipe");
    reader.join();
    EXPECT_EQ(got, "through the pipe\r\n");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(entries(dir.path("")), 1);
}
