#pragma once
// Times as the reports and the results store write them.

#include <cstdint>
#include <string>

namespace station {

// Unix ms as "2026-12-23T14:05:09.123Z" (UTC, always 24 characters for the
// years 0000-9999, so they sort as they compare).
std::string isoTime(int64_t ms);

}  // namespace station
