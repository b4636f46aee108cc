#pragma once
// The overload guard of one domain: the AP texts routed to its worker,
// counted over all sessions together. A window opens with a text and is
// looked at by the first text of a later second, which it still counts:
// when it then holds OVERLOAD_TEXTS or more, and more than HOLD_OFF_S
// seconds passed since the guard last fired, the guard fires (the registry
// then pauses that domain's steering).
//
// One guard per domain, so that texts for no domain, or for another one,
// pause nobody's steering but the domain they flood.
//
// Any thread: the parsing threads route at once.

#include <cstdint>
#include <mutex>

namespace rrm {

class OverloadGuard {
public:
    static constexpr uint32_t OVERLOAD_TEXTS = 1024;
    static constexpr int64_t HOLD_OFF_S = 29;

    // One text routed at now_s (seconds of CLOCK_MONOTONIC); true when the
    // guard fires.
    bool count(int64_t now_s);

private:
    std::mutex lock;
    uint32_t texts = 0;
    int64_t window_s = 0;
    int64_t fired_s = 0;
};

}  // namespace rrm
