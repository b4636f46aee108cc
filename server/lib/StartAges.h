#pragma once
// A guard for the clean-ups that go by age (report runs, log files) against
// a wall clock that is far ahead when the program starts, before NTP sets
// it right. Such a clock makes everything written before the start look
// old at once, while what the program writes from then on is dated by it
// and looks new: an age limit would keep the new and drop every older item
// (a domain's whole report history, the log files that would tell what
// happened). The guard judges the items from before this start alone.

#include <climits>
#include <cstdint>
#include <ctime>

namespace rrm {

// Seconds on the monotonic clock since this program started (since its
// library was loaded): the wall clock cannot move it.
int64_t seconds_since_start();

// What an age limit does to the items dated before this start, which the
// present wall clock places at `now` less the monotonic time since.
class StartAges {
public:
    StartAges(time_t now, int64_t since_start_s, int64_t max_age_s)
        : start_(static_cast<int64_t>(now) - since_start_s),
          since_start_(since_start_s),
          max_age_(max_age_s)
    {
    }
    // One item dated `t` that the limit drops as old, or keeps. Items dated
    // at or after this start do not count.
    void add(int64_t t, bool old)
    {
        if (t >= start_)
            return;
        if (old) {
            ++old_;
            if (t > newest_old_)
                newest_old_ = t;
        } else {
            ++kept_;
        }
    }
    // Whether the limit would drop every item from before this start, each
    // of them already past the limit at this start as the present clock
    // dates it, while this start is less than the limit ago on the
    // monotonic clock: what a clock far ahead at start-up looks like (and,
    // the price, what a restart after a pause longer than the limit looks
    // like too). Once the program has run as long as the limit, the items
    // from before its start are past it whatever the clock says.
    bool clock_ahead() const
    {
        return kept_ == 0 && old_ > 0 && since_start_ < max_age_ &&
               start_ - newest_old_ > max_age_;
    }
    int old() const { return old_; }
    int kept() const { return kept_; }
    // The start as the present wall clock dates it.
    int64_t start() const { return start_; }

private:
    int64_t start_;
    int64_t since_start_;
    int64_t max_age_;
    int kept_ = 0;
    int old_ = 0;
    int64_t newest_old_ = INT64_MIN;
};

}  // namespace rrm
