/*
 * Admission control for TLS handshakes, per address group. begin counts a handshake only if the
 * group has a token, is under kPerAddress running, and there is room: either in the open share of
 * the total, or (for a group recently completed) a reserve slot. Otherwise it writes a paced
 * refusal. end undoes those counts, and on completion stamps the group in completed_. Each begin
 * that returned true expects one matching end for the same group.
 */
#include "TlsHandshakes.h"

#include "AppLog.h"

#include <algorithm>
#include <utility>

TlsHandshakes::TlsHandshakes(std::string port) : port_(std::move(port)) {}

bool TlsHandshakes::begin(const PeerAddress& group, int64_t now_ms)
{
    // Now and then the addresses that have nothing in progress and their
    // whole allowance back are forgotten.
    if (now_ms >= next_sweep_ms_) {
        // The sweep runs at most once a second, so its full scan of uses_ is not paid on every
        // accepted connection.
        next_sweep_ms_ = now_ms + 1000;
        for (auto use = uses_.begin(); use != uses_.end();) {
            const double tokens =
                use->second.tokens + (now_ms - use->second.refilled_ms) * kPerSecond / 1000.0;
            if (use->second.running == 0 && tokens >= kBurst)
                use = uses_.erase(use);
            else
                ++use;
        }
    }
    Use& use = uses_[group];
    // A zero refill time marks a fresh entry, which starts with all kBurst tokens.
    if (use.refilled_ms == 0)
        use.refilled_ms = now_ms;
    // Example: 0.5 tokens refilled 500 ms ago gives 0.5 + 500 * 16 / 1000 = 8.5, capped at kBurst
    // = 32.
    use.tokens = std::min(kBurst, use.tokens + (now_ms - use.refilled_ms) * kPerSecond / 1000.0);
    use.refilled_ms = now_ms;
    auto known = completed_.find(group);
    const bool remembered = known != completed_.end() && now_ms - known->second < kRememberMs;
    // Handshakes outside the reserve are bounded by kTotal - kReserved = 96.
    const bool open_room = total_ - reserved_ < kTotal - kReserved;
    const bool reserve_room =
        remembered && reserved_ < kReserved && use.reserved < kReservedPerAddress;
    if ((!open_room && !reserve_room) || use.running >= kPerAddress || use.tokens < 1) {
        report_refusal(group, now_ms);
        return false;
    }
    // A handshake counts against the reserve only when the open share is full.
    if (!open_room) {
        ++use.reserved;
        ++reserved_;
    }
    use.tokens -= 1;
    ++use.running;
    ++total_;
    return true;
}

void TlsHandshakes::end(const PeerAddress& group, bool completed, int64_t now_ms)
{
    auto use = uses_.find(group);
    if (use == uses_.end() || use->second.running == 0)
        return;
    // Which of its handshakes ended does not matter: giving its reserve
    // back first keeps the rest within its bound all the same.
    --use->second.running;
    --total_;
    if (use->second.reserved > 0) {
        --use->second.reserved;
        --reserved_;
    }
    if (!completed)
        return;
    // The linear scan for the oldest entry runs only when a new group arrives at a full map.
    if (completed_.size() >= kRemembered && completed_.count(group) == 0) {
        auto oldest = completed_.begin();
        for (auto it = completed_.begin(); it != completed_.end(); ++it)
            if (it->second < oldest->second)
                oldest = it;
        completed_.erase(oldest);
    }
    completed_[group] = now_ms;
}

void TlsHandshakes::report_refusal(const PeerAddress& group, int64_t now_ms)
{
    if (!refusal_pace_.allow(now_ms / 1000))
        return;
    APP_LOG(Warning) << port_ << ": " << refusal_pace_.held_back() + 1
                     << " TLS handshakes refused since the last such record, the latest from "
                     << group.text() << ": one address may have " << kPerAddress
                     << " in progress and begin " << kPerSecond << " a second, and all together "
                     << kTotal << " may be in progress (" << kTotal - kReserved
                     << " of addresses not answered over TLS lately; of the other " << kReserved
                     << ", " << kReservedPerAddress << " for each address answered)";
}
