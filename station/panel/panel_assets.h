#pragma once
// The panel's page, script, style and icon, built into the station.

#include <cstddef>

namespace station {

struct Asset {
    const char* path;  // as requested: "/" for the page
    const char* type;
    const char* body;
    std::size_t size;
};

extern const Asset kPanelAssets[];
extern const std::size_t kPanelAssetCount;

}  // namespace station
