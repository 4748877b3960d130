/*
 * Gives tests a scratch directory and runs shell commands through popen, returning exit status and
 * output. The directory is named from two random numbers and is removed with everything in it when
 * its TempDir goes out of scope. sh merges standard error into the output. shSplit redirects
 * standard error to a file in a throwaway TempDir and reads it back into err once the command has
 * ended.
 */
#include "testutil.hpp"

#include <cstdio>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <random>

namespace pft {

TempDir::TempDir() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("pftest-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::file(const std::string& name, const std::string& contents) const {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
}

std::string TempDir::read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

Proc popenRead(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    // A command ended by a signal reports -1 instead of an exit code.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, ""};
}

}  // namespace

Proc sh(const std::string& cmd) { return popenRead(cmd + " 2>&1"); }

Proc shSplit(const std::string& cmd) {
    TempDir dir;
    const std::string errFile = dir.path("stderr").string();
    // The braces redirect the whole of a compound command. The newline before the closing brace
    // lets the command end without a semicolon, or in a comment.
    Proc r = popenRead("{ " + cmd + "\n} 2>'" + errFile + "'");
    r.err = TempDir::read(errFile);
    return r;
}

}  // namespace pft
