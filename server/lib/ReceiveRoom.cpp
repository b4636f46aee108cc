#include "ReceiveRoom.h"

namespace rrm {

bool ReceiveRoom::fits(uint64_t need, uint64_t limit) const
{
    return held_ - refused_ + promised_ + need <= limit;
}

uint64_t ReceiveRoom::used_by(uint32_t address) const
{
    auto it = addresses_.find(address);
    return it == addresses_.end() ? 0 : it->second.used;
}

void ReceiveRoom::recount(ReceiveShare& share, uint64_t before)
{
    const uint64_t after = used_of(share);
    without_ap_ -= share.without_ap;
    share.without_ap = share.holds_ap ? 0 : after;
    without_ap_ += share.without_ap;
    if (after == before)
        return;
    AddressRoom& room = addresses_[share.address];
    room.used = room.used - before + after;
    // An address that holds nothing takes no room in the map.
    if (room.used == 0 && room.promised == 0 && !room.alone)
        addresses_.erase(share.address);
}

bool ReceiveRoom::fits_room(const ReceiveShare& share, uint64_t need) const
{
    if (share.holds_ap) {
        // What the sessions without an AP do not use of their part stays
        // free.
        const uint64_t kept =
            subscription_reserve_ > without_ap_ ? subscription_reserve_ - without_ap_ : 0;
        return fits(need, kept >= budget_ ? budget_ : budget_ - kept);
    }
    // A session that holds no AP leaves the reserve to those that do, and
    // has a part of its own beside them.
    const uint64_t limit = reserve_ >= budget_ ? budget_ : budget_ - reserve_;
    return fits(need, limit) ||
           (without_ap_ + need <= subscription_reserve_ && fits(need, budget_));
}

bool ReceiveRoom::set_holds_ap(ReceiveShare& share, bool holds_ap)
{
    if (share.holds_ap == holds_ap)
        return false;
    share.holds_ap = holds_ap;
    recount(share, used_of(share));
    return share.waiting || used_of(share) > 0;
}

ReceiveRoom::Admit ReceiveRoom::let_in(ReceiveShare& share, uint64_t need)
{
    if (share.alone || share.address_alone)
        return Admit::in;
    auto found = addresses_.find(share.address);
    const AddressRoom own = found == addresses_.end() ? AddressRoom() : found->second;
    if (fits_room(share, need)) {
        if (own.used + need <= share_)
            return Admit::in;
        // The address's share is full of what waits (nothing of it
        // promised would give room back): one of its sessions goes beyond
        // its share, within the room, until its message is whole.
        if (own.promised == 0 && !own.alone) {
            addresses_[share.address].alone = true;
            share.address_alone = true;
            return Admit::in;
        }
        return Admit::address_full;
    }
    // Nothing promised is left to give room back, and the room is full of
    // what waits: one session goes beyond it, until its message is whole.
    if (promised_ == 0 && !alone_) {
        alone_ = true;
        share.alone = true;
        return Admit::in;
    }
    return own.used + need > share_ ? Admit::address_full : Admit::room_full;
}

bool ReceiveRoom::take(ReceiveShare& share, uint64_t len, uint64_t rest, int64_t now_s)
{
    const uint64_t before = used_of(share);
    // The next chunk of a frame the room promised, or the first of a frame
    // that fits: what the frame still brings is promised.
    const bool go_on =
        !share.waiting && (share.promised > 0 || let_in(share, len + rest) == Admit::in);
    held_ += len;
    share.held += len;
    if (go_on) {
        // A frame let in now is paced from now; one that goes on counts
        // what it brought.
        if (share.promised == 0) {
            share.pace_since_s = now_s;
            share.pace_bytes = 0;
        } else {
            share.pace_bytes += len;
        }
        promised_ -= share.promised;
        addresses_[share.address].promised -= share.promised;
        share.promised = rest;
        promised_ += rest;
        addresses_[share.address].promised += rest;
        recount(share, before);
        return true;
    }
    // The chunk was read already: it stays, counted apart, and the rest of
    // the frame waits for room.
    share.refused += len;
    refused_ += len;
    share.want = rest;
    share.waiting = true;
    recount(share, before);
    return false;
}

void ReceiveRoom::take_whole(ReceiveShare& share, uint64_t len)
{
    const uint64_t before = used_of(share);
    held_ += len;
    share.held += len;
    recount(share, before);
}

ReceiveRoom::Admit ReceiveRoom::try_admit(ReceiveShare& share, int64_t now_s)
{
    if (!share.waiting)
        return Admit::in;
    // What it was given while it waited now counts as any other byte.
    const Admit admitted = let_in(share, share.want + share.refused);
    if (admitted != Admit::in)
        return admitted;
    const uint64_t before = used_of(share);
    refused_ -= share.refused;
    share.refused = 0;
    share.promised = share.want;
    promised_ += share.want;
    addresses_[share.address].promised += share.want;
    share.want = 0;
    share.waiting = false;
    share.pace_since_s = now_s;
    share.pace_bytes = 0;
    recount(share, before);
    return Admit::in;
}

void ReceiveRoom::release(ReceiveShare& share, uint64_t bytes)
{
    const uint64_t before = used_of(share);
    held_ -= bytes;
    share.held -= bytes;
    recount(share, before);
}

void ReceiveRoom::end_alone(ReceiveShare& share)
{
    if (share.alone) {
        share.alone = false;
        alone_ = false;
    }
    if (share.address_alone) {
        share.address_alone = false;
        auto it = addresses_.find(share.address);
        if (it != addresses_.end()) {
            it->second.alone = false;
            if (it->second.used == 0 && it->second.promised == 0)
                addresses_.erase(it);
        }
    }
}

void ReceiveRoom::message_done(ReceiveShare& share)
{
    const uint64_t before = used_of(share);
    if (share.promised > 0) {
        promised_ -= share.promised;
        addresses_[share.address].promised -= share.promised;
        share.promised = 0;
    }
    recount(share, before);
    end_alone(share);
}

bool ReceiveRoom::give_back(ReceiveShare& share, int64_t now_s, int64_t window_s,
                            int64_t span_s)
{
    const int64_t elapsed = now_s - share.pace_since_s;
    if (share.promised == 0 || elapsed < window_s)
        return false;
    // At the pace of its bytes since, the rest comes within the span: it
    // keeps its promise until the next look.
    if (share.pace_bytes * static_cast<uint64_t>(span_s) >=
        share.promised * static_cast<uint64_t>(elapsed)) {
        share.pace_since_s = now_s;
        share.pace_bytes = 0;
        return false;
    }
    // Whatever it was let in for, it asks again with its next chunk.
    message_done(share);
    return true;
}

void ReceiveRoom::discard(ReceiveShare& share, uint64_t bytes)
{
    release(share, bytes);
    message_done(share);
    const uint64_t before = used_of(share);
    refused_ -= share.refused;
    share.refused = 0;
    share.want = 0;
    share.waiting = false;
    recount(share, before);
}

void ReceiveRoom::forget(ReceiveShare& share)
{
    message_done(share);
    const uint64_t before = used_of(share);
    refused_ -= share.refused;
    held_ -= share.held;
    share.held = 0;
    share.refused = 0;
    recount(share, before);
    const uint32_t address = share.address;
    const bool holds_ap = share.holds_ap;
    share = ReceiveShare();
    share.address = address;
    share.holds_ap = holds_ap;
}

}  // namespace rrm
