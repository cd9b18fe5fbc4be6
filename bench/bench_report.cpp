/*
 * Collects the time of each successful run as the benchmark library reports it, then answers
 * medians and paired ratios by name. interleave registers every name once per round, so, with no
 * run failed, equal positions in two names' lists belong to the same round; pairedRatio depends on
 * that.
 */
#include <algorithm>
#include <cstdio>

#include "bench/bench_support.h"

namespace bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& r : runs) {
        if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
            // function_name leaves out suffixes such as the minimum time, so lookups use the name
            // as it was registered.
            mTimes[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

double RatioReporter::median(const std::string& name) const {
    auto it = mTimes.find(name);
    if (it == mTimes.end() || it->second.empty()) return 0;
    // Sorts a copy: mTimes has to stay in run order for pairedRatio.
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    // An even count takes the upper middle: v[2] of 4 times.
    return v[v.size() / 2];
}

double RatioReporter::pairedRatio(const std::string& a, const std::string& b) const {
    auto ia = mTimes.find(a);
    auto ib = mTimes.find(b);
    if (ia == mTimes.end() || ib == mTimes.end()) return 0;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ia->second.size() && i < ib->second.size(); ++i) {
        if (ib->second[i] > 0) ratios.push_back(ia->second[i] / ib->second[i]);
    }
    if (ratios.empty()) return 0;
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

void interleave(const std::vector<std::pair<std::string, void (*)(benchmark::State&)>>& benches,
                int rounds, double minTime, benchmark::TimeUnit unit) {
    for (int i = 0; i < rounds; ++i) {
        for (const auto& [name, fn] : benches) {
            benchmark::RegisterBenchmark(name.c_str(), fn)
                ->MinTime(minTime)
                ->UseRealTime()
                ->Unit(unit);
        }
    }
}

void printRatio(const char* what, double value, const char* target) {
    std::printf("%s = %.3f (target %s)\n", what, value, target);
}

}  // namespace bench
