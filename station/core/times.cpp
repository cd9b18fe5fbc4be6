/*
 * Splits Unix milliseconds into whole seconds and a remainder and formats them as UTC text.
 */
#include "station/core/times.h"

#include <cstdio>
#include <ctime>

namespace station {

std::string isoTime(int64_t ms) {
    int64_t secs = ms / 1000, frac = ms % 1000;
    // Division truncates toward zero: -1 gives 0 and -1, borrowed into second -1 and 999 ms.
    if (frac < 0) {
        frac += 1000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(frac));
    return buf;
}

}  // namespace station
