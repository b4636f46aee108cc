#include "OverloadGuard.h"

namespace rrm {

bool OverloadGuard::count(int64_t now_s)
{
    std::lock_guard<std::mutex> guard(lock);
    ++texts;
    if (now_s - window_s <= 0)
        return false;
    window_s = now_s;
    const bool fire = texts >= OVERLOAD_TEXTS && now_s - fired_s > HOLD_OFF_S;
    if (fire)
        fired_s = now_s;
    texts = 0;
    return fire;
}

}  // namespace rrm
