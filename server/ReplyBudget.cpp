#include "ReplyBudget.h"

#include "AppLog.h"

#include <algorithm>
#include <utility>

ReplyBudget::ReplyBudget(std::string port, size_t per_address, size_t total, int64_t cut_ms)
    : port_(std::move(port)), per_address_(per_address), total_(total), cut_ms_(cut_ms)
{
}

bool ReplyBudget::may_make_room(const Use& use, int64_t now_ms)
{
    // An address that holds nothing is served even when all together hold
    // the total, so that replies nobody takes, however many addresses ask
    // for them, never keep an operator out; but not an address whose own
    // replies went unread and were closed for room while it goes on
    // asking: the addresses of one peer would close each other's replies,
    // and the server would build one for them after the other.
    return use.bytes == 0 && use.cut_until_ms <= now_ms;
}

bool ReplyBudget::room(const PeerAddress& group, int64_t now_ms) const
{
    auto use = uses_.find(group);
    if (use == uses_.end())
        return true;
    if (use->second.bytes >= per_address_)
        return false;
    return total_held_ < total_ || may_make_room(use->second, now_ms);
}

std::vector<ReplyBudget::Key> ReplyBudget::make_room(const PeerAddress& group, int64_t now_ms)
{
    std::vector<Key> closed;
    auto use = uses_.find(group);
    if (use != uses_.end() && !may_make_room(use->second, now_ms))
        return closed;
    while (total_held_ >= total_) {
        const Key victim = pick(group);
        if (!victim)
            break;
        const PeerAddress holder = replies_.at(victim).group;
        report_eviction(holder, now_ms);
        uses_[holder].cut_until_ms = now_ms + cut_ms_;
        release(victim);
        closed.push_back(victim);
    }
    return closed;
}

ReplyBudget::Key ReplyBudget::pick(const PeerAddress& group) const
{
    // The oldest reply of the address holding the most (of those holding
    // as much, the oldest of their replies).
    size_t most = 0;
    for (const auto& [holder, use] : uses_)
        if (holder != group)
            most = std::max(most, use.bytes);
    if (most == 0)
        return nullptr;
    Key victim = nullptr;
    uint64_t oldest = 0;
    for (const auto& [key, reply] : replies_) {
        if (reply.bytes == 0 || reply.group == group || (victim && reply.order >= oldest))
            continue;
        auto use = uses_.find(reply.group);
        if (use != uses_.end() && use->second.bytes == most) {
            victim = key;
            oldest = reply.order;
        }
    }
    return victim;
}

void ReplyBudget::renew_cut(const PeerAddress& group, int64_t now_ms)
{
    auto use = uses_.find(group);
    if (use != uses_.end() && use->second.cut_until_ms > now_ms)
        use->second.cut_until_ms = now_ms + cut_ms_;
}

void ReplyBudget::hold(Key key, const PeerAddress& group, size_t bytes)
{
    Reply& reply = replies_[key];
    reply.group = group;
    reply.order = next_order_++;
    reply.bytes += bytes;
    total_held_ += bytes;
    uses_[group].bytes += bytes;
}

bool ReplyBudget::update(Key key, size_t bytes)
{
    auto found = replies_.find(key);
    if (found == replies_.end())
        return false;
    Reply& reply = found->second;
    Use& use = uses_[reply.group];
    const bool lower = bytes < reply.bytes;
    total_held_ = total_held_ - reply.bytes + bytes;
    use.bytes = use.bytes - std::min(use.bytes, reply.bytes) + bytes;
    reply.bytes = bytes;
    return lower;
}

bool ReplyBudget::release(Key key)
{
    auto found = replies_.find(key);
    if (found == replies_.end())
        return false;
    const size_t bytes = found->second.bytes;
    total_held_ -= bytes;
    auto use = uses_.find(found->second.group);
    if (use != uses_.end()) {
        use->second.bytes -= std::min(use->second.bytes, bytes);
        if (use->second.bytes == 0 && use->second.cut_until_ms == 0)
            uses_.erase(use);
    }
    replies_.erase(found);
    return bytes > 0;
}

size_t ReplyBudget::held_by(Key key) const
{
    auto found = replies_.find(key);
    return found == replies_.end() ? 0 : found->second.bytes;
}

size_t ReplyBudget::held(const PeerAddress& group) const
{
    auto use = uses_.find(group);
    return use == uses_.end() ? 0 : use->second.bytes;
}

void ReplyBudget::forget_idle(int64_t now_ms)
{
    if (now_ms < next_sweep_ms_)
        return;
    next_sweep_ms_ = now_ms + 1000;
    for (auto use = uses_.begin(); use != uses_.end();) {
        if (use->second.bytes == 0 && use->second.cut_until_ms <= now_ms)
            use = uses_.erase(use);
        else
            ++use;
    }
}

void ReplyBudget::report_eviction(const PeerAddress& group, int64_t now_ms)
{
    if (!eviction_pace_.allow(now_ms / 1000))
        return;
    APP_LOG(Warning) << port_ << ": " << eviction_pace_.held_back() + 1
                     << " replies not taken closed to make room since the last such record, "
                        "the latest of "
                     << group.text() << ", the address holding the most reply bytes";
}
