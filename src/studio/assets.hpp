#pragma once
// The page's files (HTML, scripts, styles), built into the program so that
// the studio works offline and serves nothing from outside.  The table is
// generated at build time from src/studio/web by embed.cmake.
#include <cstddef>

namespace studio {

struct Asset {
    const char* name;  // file name, as requested: "app.js"
    const char* type;  // its media type
    const unsigned char* data;
    std::size_t size;
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

}  // namespace studio
