#include "StartAges.h"

#include <time.h>

namespace rrm {

namespace {

int64_t steady_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

// Read when the library is loaded, before main.
const int64_t started = steady_seconds();

}  // namespace

int64_t seconds_since_start()
{
    return steady_seconds() - started;
}

}  // namespace rrm
