#pragma once
// The room that the AP sessions' messages share while they are received:
// the messages still being reassembled and the complete texts that wait on
// their sessions for the parsing queue (docs/ARCHITECTURE.md, "What AP
// messages may cost").
//
// A session whose message is within its own share (one message of at most
// MAX_MESSAGE_SIZE) is never closed for want of room: a frame that does not
// fit makes it wait, its connection read no further, until there is room
// for the rest of the frame. What the room gives a frame it promises at the
// frame's first chunk (the frame's header says how much is to come), so a
// frame that has started always finishes and gives its room back; and when
// nothing promised is left to give room back (the room is full of what
// waits), one session goes alone beyond the room until its message is
// whole, so the room never stays full for good. The chunk that found no
// room was read already: it is kept, counted apart (at most one read, 4 KiB,
// per waiting connection).
//
// Each peer address takes at most its share of the room (`address_share`):
// what its sessions hold and were promised. So one address, however many
// frames it announces, leaves the rest of the room to the others; within
// its share its own sessions wait for each other, and an address whose
// share is full of what waits (nothing of it promised) lets one of its
// sessions go beyond its share, within the room, until its message is
// whole. A promise is kept only while bytes come at a pace that would bring
// the rest within the time a message may take: one whose frame is slower is
// given back (`give_back`), and the frame asks for room again with its next
// chunk, after the sessions that waited meanwhile.
//
// A part of the room (`set_reserve`) is kept for sessions that hold an AP:
// the others fill at most the rest, so frames that hosts without an AP
// announce, from however many addresses, never keep a real AP's large
// message out. And a part (`set_subscription_reserve`) is kept for sessions
// that hold none: the first message of a new AP's session is its
// subscription, what lets it hold a session at all, so the messages of
// sessions that hold APs leave that part free, and a large subscription is
// let in beside them however many addresses keep the rest full.
//
// The service thread's alone: no lock.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace rrm {

// One session's part of the room (kept in its session).
struct ReceiveShare {
    // The peer address it counts for.
    uint32_t address = 0;
    // Bytes in the room: the message being received and the texts that
    // wait on the session.
    uint64_t held = 0;
    // The rest of the current frame that the room has promised.
    uint64_t promised = 0;
    // While it waits: the chunk it was given all the same, and what the
    // rest of its frame needs.
    uint64_t refused = 0;
    uint64_t want = 0;
    bool waiting = false;
    // Let in beyond the room, until its message is whole.
    bool alone = false;
    // Let in beyond its address's share, until its message is whole.
    bool address_alone = false;
    // Since when its promise is looked at (seconds of the caller's clock),
    // and the bytes its frame brought since.
    int64_t pace_since_s = 0;
    uint64_t pace_bytes = 0;
    // Its session holds an AP: it may use the room's reserve (changed
    // through ReceiveRoom::set_holds_ap while it holds room).
    bool holds_ap = false;
    // What it counts among the room of sessions that hold no AP.
    uint64_t without_ap = 0;
};

class ReceiveRoom {
public:
    // Why a frame was not let in.
    enum class Admit { in, address_full, room_full };

    explicit ReceiveRoom(uint64_t budget) : budget_(budget), share_(budget) {}
    ReceiveRoom(const ReceiveRoom&) = delete;
    ReceiveRoom& operator=(const ReceiveRoom&) = delete;

    void set_budget(uint64_t budget) { budget_ = budget; }
    uint64_t budget() const { return budget_; }
    // What one address may hold of the room (the whole room unless set).
    void set_address_share(uint64_t share) { share_ = share; }
    uint64_t address_share() const { return share_; }
    // What sessions that hold no AP leave of the room to those that do.
    void set_reserve(uint64_t reserve) { reserve_ = reserve; }
    uint64_t reserve() const { return reserve_; }
    // What sessions that hold an AP leave of the room to those that hold
    // none (new APs' subscriptions).
    void set_subscription_reserve(uint64_t reserve) { subscription_reserve_ = reserve; }
    uint64_t subscription_reserve() const { return subscription_reserve_; }
    // The session holds an AP now, or no longer: what it holds moves to
    // the room of the others. True when that may let a waiting session in
    // (the share waits, or moved bytes).
    bool set_holds_ap(ReceiveShare& share, bool holds_ap);

    // A chunk of `len` bytes of a frame with `rest` bytes after it, of a
    // message that takes more than one chunk, arriving at `now_s`: counted.
    // True while the session may read on; false when the frame found no
    // room: the session is to wait (the chunk counted all the same) until
    // admit() lets it on.
    bool take(ReceiveShare& share, uint64_t len, uint64_t rest, int64_t now_s = 0);
    // A text that came whole in one chunk: counted, without a look at the
    // room (it leaves at once, or waits on its session).
    void take_whole(ReceiveShare& share, uint64_t len);
    // A waiting session: true (its promise taken, the wait over) when the
    // rest of its frame fits now.
    bool admit(ReceiveShare& share, int64_t now_s = 0) { return try_admit(share, now_s) == Admit::in; }
    // The same, saying what it waits for when it does not fit: its
    // address's share, or the room.
    Admit try_admit(ReceiveShare& share, int64_t now_s = 0);
    // Bytes of the session leave the room (a text handed on, a message
    // thrown away).
    void release(ReceiveShare& share, uint64_t bytes);
    // The session's message is whole or given up: what it was promised
    // goes back, and a session let in alone makes way for the next.
    void message_done(ReceiveShare& share);
    // A frame promised room `window_s` or more before now_s whose bytes
    // since came too slowly to bring the rest within `span_s` gives its
    // promise back (true when it did): its next chunk asks again. One fast
    // enough is looked at again `window_s` later.
    bool give_back(ReceiveShare& share, int64_t now_s, int64_t window_s, int64_t span_s);
    // The session's message is thrown away (`bytes` of it were held): its
    // bytes leave, and a wait for room it was in is over.
    void discard(ReceiveShare& share, uint64_t bytes);
    // Everything of the session leaves (it closed). A waiting session
    // must also leave its caller's list of those that wait.
    void forget(ReceiveShare& share);

    // Bytes held, and promised to frames in progress.
    uint64_t held() const { return held_; }
    uint64_t promised() const { return promised_; }
    // What an address holds and was promised (its share's use).
    uint64_t used_by(uint32_t address) const;
    // What sessions that hold no AP hold and were promised.
    uint64_t used_without_ap() const { return without_ap_; }
    // Addresses that hold or were promised any of the room.
    size_t addresses() const { return addresses_.size(); }
    // Whether the room has space for `need` more bytes now (of the whole
    // room, reserve included).
    bool fits(uint64_t need) const { return fits(need, budget_); }

private:
    struct AddressRoom {
        uint64_t used = 0;
        uint64_t promised = 0;
        // One of its sessions is beyond its share.
        bool alone = false;
    };
    Admit let_in(ReceiveShare& share, uint64_t need);
    bool fits(uint64_t need, uint64_t limit) const;
    // Whether `need` more bytes of the session fit the part of the room it
    // may use (the reserves), its address's share apart.
    bool fits_room(const ReceiveShare& share, uint64_t need) const;
    // What the share counts for its address.
    static uint64_t used_of(const ReceiveShare& share)
    {
        return share.held - share.refused + share.promised;
    }
    // After a change of `share` that counted `before` for its address.
    void recount(ReceiveShare& share, uint64_t before);
    void end_alone(ReceiveShare& share);

    uint64_t budget_;
    uint64_t share_;
    uint64_t reserve_ = 0;
    uint64_t subscription_reserve_ = 0;
    // The part of held_ - refused_ + promised_ that sessions without an AP
    // count.
    uint64_t without_ap_ = 0;
    uint64_t held_ = 0;
    uint64_t promised_ = 0;
    // What waiting sessions were given when they found no room.
    uint64_t refused_ = 0;
    bool alone_ = false;
    std::unordered_map<uint32_t, AddressRoom> addresses_;
};

}  // namespace rrm
