#pragma once
// The timing helpers and the result row that tools/bench.sh and
// bench/report.py read, shared by the end-to-end benchmarks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace nimbalos::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

inline double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// `goal` bounds the ratio ("<=3"), or is "-" when the figure has none.
inline void row(const std::string& name, double value, const char* unit, const std::string& ref, double refValue,
                const char* goal = "-") {
    std::printf("%s\t%.1f\t%s\t%s\t%.1f\t%.3f\tlower\t%s\n", name.c_str(), value, unit, ref.c_str(), refValue,
                refValue > 0 ? value / refValue : 0.0, goal);
    std::fflush(stdout);
}

}  // namespace nimbalos::bench
