/*
 * Limits log records per key and in total: allow() forgets keys whose wait is over, restarts the
 * shared window after a period, then admits only unseen keys while the window has room.
 */
#include "KeyedRecordPace.h"

#include <iterator>

namespace rrm {

bool KeyedRecordPace::allow(uint64_t key, int64_t now_s)
{
    for (auto it = next_.begin(); it != next_.end();)
        it = now_s >= it->second ? next_.erase(it) : std::next(it);
    if (!started_ || now_s >= window_ + PERIOD_S) {
        started_ = true;
        window_ = now_s;
        written_ = 0;
    }
    if (next_.count(key) != 0 || written_ >= RECORDS_PER_PERIOD) {
        ++held_;
        return false;
    }
    next_.emplace(key, now_s + PERIOD_S);
    ++written_;
    // The record that gets through takes over the count held back before it, for example 5, and
    // counting starts again from zero.
    reported_ = held_;
    held_ = 0;
    return true;
}

}  // namespace rrm
