#include "saving.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "message.hpp"

namespace studio {

namespace fs = std::filesystem;

namespace {

// What a file holds, to notice a change made by someone else: "" for no
// file, else "+" and its bytes (the size alone for one over 16 MiB, which no
// file the studio writes comes near).
std::string snapshot(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > (16u << 20)) return "+size " + std::to_string(ec ? 0 : size);
    std::string s = "+";
    s.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return s;
}

// The target of the symbolic link at path; "" when path is not a link.
std::string linkAt(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return "";
    const std::string target = std::filesystem::read_symlink(path, ec).string();
    return target.empty() ? "?" : target;
}

bool sameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Removes what a save killed half-way left beside a file: its temporary
// files, named as the writer of output files names them (the file's name,
// ".tmp" and ten letters and digits), regular files only.
void removeLeftovers(const std::string& path) {
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec) return;
    const std::string prefix = target.filename().string() + ".tmp";
    fs::directory_iterator it(target.parent_path(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.size() != prefix.size() + 10 || n.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(n.begin() + static_cast<std::ptrdiff_t>(prefix.size()), n.end(),
                         [](unsigned char c) { return std::isalnum(c); }))
            continue;
        std::error_code e2;
        if (fs::is_regular_file(it->symlink_status(e2)) && !e2) fs::remove(it->path(), e2);
    }
}

}  // namespace

std::string resultsPathFor(const std::string& parfile) {
    fs::path p(parfile);
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".json") return p.replace_extension(".results.json").string();
    return p.replace_extension(".json").string();
}

SaveGuard::SaveGuard(std::string parfile) : parfile_(std::move(parfile)), results_(resultsPathFor(parfile_)) {
    removeLeftovers(parfile_);
    removeLeftovers(results_);
    parLink_ = linkAt(parfile_);
    parSeen_ = snapshot(parfile_);
    resultsSeen_ = snapshot(results_);
}

void SaveGuard::check(const std::vector<std::string>& inputs, bool overwrite) const {
    const std::string parName = fs::path(parfile_).filename().string();
    const std::string resName = fs::path(results_).filename().string();
    if (linkAt(parfile_) != parLink_)
        refuse(409, "not saved: " + parName + (parLink_.empty() ? " has become a symbolic link" : " now links elsewhere") +
                        " since the studio opened it, and the studio writes through no link it was not opened with");
    if (!linkAt(results_).empty())
        refuse(409, "not saved: " + resName + " is a symbolic link, and the studio writes through no link it was not "
                    "opened with (remove the link and save again)");
    for (const std::string& in : inputs)
        if (sameFile(results_, in))
            refuse(409, "not saved: " + resName + " is the same file as " + in + ", which the studio reads");
    if (!overwrite) {
        std::string changed;
        if (snapshot(parfile_) != parSeen_) changed = parName;
        if (snapshot(results_) != resultsSeen_) changed += (changed.empty() ? "" : " and ") + resName;
        if (!changed.empty())
            refuse(412, changed + " changed outside the studio since it opened or last saved it: saving would undo that change");
    }
}

void SaveGuard::wroteParameterFile() { parSeen_ = snapshot(parfile_); }

void SaveGuard::wroteResults() { resultsSeen_ = snapshot(results_); }

}  // namespace studio
