#include "OverloadGuard.h"

namespace rrm {

bool OverloadGuard::count(int64_t now_s)
{
    std::lock_guard<std::mutex> guard(lock);
    ++texts;
    if (now_s - window_s <= 0)
        return false;
    window_s = now_s;
    const bool fire =
        (texts >= OVERLOAD_TEXTS || bytes >= OVERLOAD_BYTES) && now_s - fired_s > HOLD_OFF_S;
    if (fire)
        fired_s = now_s;
    texts = 0;
    bytes = 0;
    return fire;
}

void OverloadGuard::count_sent(uint64_t sent, int64_t now_s)
{
    std::lock_guard<std::mutex> guard(lock);
    // The texts that caused them opened the window; the first one with
    // none open opens it.
    if (window_s == 0)
        window_s = now_s;
    bytes += sent;
}

}  // namespace rrm
