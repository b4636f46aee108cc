#include "ConnectionSlots.h"

#include <iterator>

ConnectionSlots::ConnectionSlots(size_t slots, size_t per_address, size_t kept,
                                 int idle_after_ms)
    : slots_(slots),
      per_address_(per_address),
      kept_(kept < slots ? kept : slots),
      idle_after_ms_(idle_after_ms)
{
}

bool ConnectionSlots::within_share(const std::vector<Holder>& holders, uint64_t address,
                                   bool kept) const
{
    if (kept)
        return true;
    size_t same = 0;
    for (const Holder& h : holders)
        if (!h.kept && h.address == address)
            ++same;
    return same < per_address_;
}

bool ConnectionSlots::others_full(const std::vector<Holder>& holders) const
{
    size_t others = 0;
    for (const Holder& h : holders)
        if (!h.kept)
            ++others;
    return others >= slots_ - kept_;
}

size_t ConnectionSlots::room_for(const std::vector<Holder>& holders, bool kept,
                                 int64_t now_ms) const
{
    // From another address than the kept one, once the others hold their
    // part, only one of theirs may give way: the kept slots stay kept.
    const bool others_only = !kept && others_full(holders);
    if (!others_only && holders.size() < slots_)
        return kFree;
    auto eligible = [&](const Holder& h) { return !others_only || !h.kept; };
    auto quiet = [&](const Holder& h) { return now_ms - h.progress_ms >= idle_after_ms_; };
    // How many of the slots it may displace h's address holds.
    auto holding = [&](const Holder& h) {
        size_t count = 0;
        for (const Holder& o : holders)
            if (eligible(o) && o.address == h.address && o.kept == h.kept)
                ++count;
        return count;
    };

    // An idle one: the oldest of the address holding the most. Whether an
    // address leaves its connections unused is looked up once per holder.
    size_t victim = kNoRoom;
    size_t victim_count = 0;
    bool young = false;
    for (size_t i = 0; i < holders.size(); ++i) {
        const Holder& h = holders[i];
        if (!eligible(h))
            continue;
        if (h.stage == Stage::Arrived)
            young = true;
        if (h.stage != Stage::Idle)
            continue;
        if (!h.polled || (!quiet(h) && !leaves_unused(h.address, now_ms))) {
            young = true;
            continue;
        }
        const size_t count = holding(h);
        if (victim == kNoRoom || count > victim_count ||
            (count == victim_count && h.progress_ms < holders[victim].progress_ms)) {
            victim = i;
            victim_count = count;
        }
    }
    if (victim != kNoRoom)
        return victim;
    // Else the one that made no progress for the longest, answered ones
    // first; among the stalled only while young ones may yet send. A reply
    // whose peer is taking it is never cut for room: the peer could not
    // tell the cut text from a whole one.
    for (const bool stalled_only : {true, false}) {
        if (!stalled_only && young)
            break;
        for (const Stage stage : {Stage::Answered, Stage::Replying}) {
            if (!stalled_only && stage == Stage::Replying)
                continue;
            for (size_t i = 0; i < holders.size(); ++i) {
                const Holder& h = holders[i];
                if (eligible(h) && h.stage == stage && (!stalled_only || quiet(h)) &&
                    (victim == kNoRoom || h.progress_ms < holders[victim].progress_ms))
                    victim = i;
            }
            if (victim != kNoRoom)
                return victim;
        }
    }
    if (young)
        return kNoRoom;
    // Last, one waiting for its reply to be built: the newest of the
    // address holding the most (of those read in one millisecond, the last
    // in the holders' order, which is the order they came in).
    size_t building_count = 0;
    for (size_t i = 0; i < holders.size(); ++i) {
        const Holder& h = holders[i];
        if (!eligible(h) || h.stage != Stage::Building)
            continue;
        const size_t count = holding(h);
        if (victim == kNoRoom || count > building_count ||
            (count == building_count && h.progress_ms >= holders[victim].progress_ms)) {
            victim = i;
            building_count = count;
        }
    }
    return victim;
}

int64_t ConnectionSlots::next_change_ms(const std::vector<Holder>& holders) const
{
    int64_t next = -1;
    for (const Holder& h : holders) {
        if (h.stage == Stage::Arrived || h.stage == Stage::Building)
            continue;
        // One not looked at yet is looked at in the next pass.
        const int64_t at = h.polled ? h.progress_ms + idle_after_ms_ : h.progress_ms;
        if (next < 0 || at < next)
            next = at;
    }
    return next;
}

void ConnectionSlots::note_unused(uint64_t address, int64_t now_ms)
{
    const int64_t until = now_ms + kUnusedMemoryMs;
    auto found = unused_until_.find(address);
    if (found != unused_until_.end()) {
        found->second = until;
        return;
    }
    if (unused_until_.size() >= kUnusedAddresses) {
        for (auto it = unused_until_.begin(); it != unused_until_.end();)
            it = it->second <= now_ms ? unused_until_.erase(it) : std::next(it);
        if (unused_until_.size() >= kUnusedAddresses) {
            auto soonest = unused_until_.begin();
            for (auto it = unused_until_.begin(); it != unused_until_.end(); ++it)
                if (it->second < soonest->second)
                    soonest = it;
            unused_until_.erase(soonest);
        }
    }
    unused_until_.emplace(address, until);
}

bool ConnectionSlots::leaves_unused(uint64_t address, int64_t now_ms) const
{
    const auto found = unused_until_.find(address);
    return found != unused_until_.end() && found->second > now_ms;
}
