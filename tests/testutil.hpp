#pragma once
#include <filesystem>
#include <string>

namespace pft {

// A fresh scratch directory per test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    std::string file(const std::string& name, const std::string& contents) const;
    static std::string read(const std::filesystem::path& p);

private:
    std::filesystem::path dir_;
};

// Runs a shell command; its exit status and its output (stdout and stderr).
struct Proc {
    int status;
    std::string out;
    std::string err;  // standard error, when it was kept apart (shSplit)
};
Proc sh(const std::string& cmd);
// The same with standard output in `out` and standard error in `err`.
Proc shSplit(const std::string& cmd);

}  // namespace pft
