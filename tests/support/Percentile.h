#pragma once
// The figures of a benchmark's samples.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace testsupport {

// The sample at fraction q (0 the least, 0.5 the median, 1 the most) of
// `values`, the nearest rank; 0 where there is none.
inline double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// A sample's time: the milliseconds since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace testsupport
