// The names most like a mistyped one.
#include "station/core/names.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace station {

namespace {

// Optimal string alignment distance, case aside.
std::size_t editDistance(const std::string& a, const std::string& b) {
    auto low = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> nearestNames(const std::string& typed,
                                      const std::vector<std::string>& names) {
    const std::size_t close = std::max<std::size_t>(1, typed.size() / 3);
    std::size_t best = close + 1;
    std::vector<std::string> nearest;
    for (const std::string& name : names) {
        const std::size_t d = editDistance(typed, name);
        if (d > close || d > best) continue;
        if (d < best) nearest.clear();
        best = d;
        nearest.push_back(name);
    }
    return nearest;
}

std::string didYouMean(const std::string& typed, const std::vector<std::string>& names) {
    const std::vector<std::string> near = nearestNames(typed, names);
    std::string why;
    for (std::size_t i = 0; i < near.size(); ++i)
        why += (i == 0 ? ": did you mean " : " or ") + near[i];
    return near.empty() ? why : why + "?";
}

}  // namespace station
