#include "ReceiveRoom.h"

namespace rrm {

bool ReceiveRoom::fits(uint64_t need) const
{
    return held_ - refused_ + promised_ + need <= budget_;
}

bool ReceiveRoom::let_in(ReceiveShare& share, uint64_t need)
{
    if (share.alone || fits(need))
        return true;
    // Nothing promised is left to give room back, and the room is full of
    // what waits: one session goes beyond it, until its message is whole.
    if (promised_ == 0 && !alone_) {
        alone_ = true;
        share.alone = true;
        return true;
    }
    return false;
}

bool ReceiveRoom::take(ReceiveShare& share, uint64_t len, uint64_t rest)
{
    // The next chunk of a frame the room promised, or the first of a frame
    // that fits: what the frame still brings is promised.
    const bool go_on = !share.waiting && (share.promised > 0 || let_in(share, len + rest));
    held_ += len;
    share.held += len;
    if (go_on) {
        promised_ -= share.promised;
        share.promised = rest;
        promised_ += rest;
        return true;
    }
    // The chunk was read already: it stays, counted apart, and the rest of
    // the frame waits for room.
    share.refused += len;
    refused_ += len;
    share.want = rest;
    share.waiting = true;
    return false;
}

void ReceiveRoom::take_whole(ReceiveShare& share, uint64_t len)
{
    held_ += len;
    share.held += len;
}

bool ReceiveRoom::admit(ReceiveShare& share)
{
    if (!share.waiting)
        return true;
    // What it was given while it waited now counts as any other byte.
    if (!let_in(share, share.want + share.refused))
        return false;
    refused_ -= share.refused;
    share.refused = 0;
    share.promised = share.want;
    promised_ += share.want;
    share.want = 0;
    share.waiting = false;
    return true;
}

void ReceiveRoom::release(ReceiveShare& share, uint64_t bytes)
{
    held_ -= bytes;
    share.held -= bytes;
}

void ReceiveRoom::message_done(ReceiveShare& share)
{
    promised_ -= share.promised;
    share.promised = 0;
    if (share.alone) {
        share.alone = false;
        alone_ = false;
    }
}

void ReceiveRoom::discard(ReceiveShare& share, uint64_t bytes)
{
    release(share, bytes);
    message_done(share);
    refused_ -= share.refused;
    share.refused = 0;
    share.want = 0;
    share.waiting = false;
}

void ReceiveRoom::forget(ReceiveShare& share)
{
    message_done(share);
    refused_ -= share.refused;
    held_ -= share.held;
    share = ReceiveShare();
}

}  // namespace rrm
