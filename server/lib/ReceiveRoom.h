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
// The service thread's alone: no lock.

#include <cstdint>

namespace rrm {

// One session's part of the room (kept in its session).
struct ReceiveShare {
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
};

class ReceiveRoom {
public:
    explicit ReceiveRoom(uint64_t budget) : budget_(budget) {}
    ReceiveRoom(const ReceiveRoom&) = delete;
    ReceiveRoom& operator=(const ReceiveRoom&) = delete;

    void set_budget(uint64_t budget) { budget_ = budget; }
    uint64_t budget() const { return budget_; }

    // A chunk of `len` bytes of a frame with `rest` bytes after it, of a
    // message that takes more than one chunk: counted. True while the
    // session may read on; false when the frame found no room: the session
    // is to wait (the chunk counted all the same) until admit() lets it on.
    bool take(ReceiveShare& share, uint64_t len, uint64_t rest);
    // A text that came whole in one chunk: counted, without a look at the
    // room (it leaves at once, or waits on its session read no further).
    void take_whole(ReceiveShare& share, uint64_t len);
    // A waiting session: true (its promise taken, the wait over) when the
    // rest of its frame fits now.
    bool admit(ReceiveShare& share);
    // Bytes of the session leave the room (a text handed on, a message
    // thrown away).
    void release(ReceiveShare& share, uint64_t bytes);
    // The session's message is whole or given up: what it was promised
    // goes back, and a session let in alone makes way for the next.
    void message_done(ReceiveShare& share);
    // The session's message is thrown away (`bytes` of it were held): its
    // bytes leave, and a wait for room it was in is over.
    void discard(ReceiveShare& share, uint64_t bytes);
    // Everything of the session leaves (it closed). A waiting session
    // must also leave its caller's list of those that wait.
    void forget(ReceiveShare& share);

    // Bytes held, and promised to frames in progress.
    uint64_t held() const { return held_; }
    uint64_t promised() const { return promised_; }
    // Whether the room has space for `need` more bytes now.
    bool fits(uint64_t need) const;

private:
    bool let_in(ReceiveShare& share, uint64_t need);

    uint64_t budget_;
    uint64_t held_ = 0;
    uint64_t promised_ = 0;
    // What waiting sessions were given when they found no room.
    uint64_t refused_ = 0;
    bool alone_ = false;
};

}  // namespace rrm
