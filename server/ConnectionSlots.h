#pragma once
// Who may hold the slots of a port that serves a bounded number of
// connections at once, and which connection gives way when a newcomer finds
// every slot it may take held. No sockets here: the front end says what each
// holder is doing, closes the one chosen, and tells which connections were
// left unused (closed by the server for sending nothing, or reset by their
// peer before sending anything).
//
// Shares: `slots` in all; one address may hold `per_address` of them, except
// the kept address (the plug-in's 127.0.0.1), which is bound only by
// `slots`; all other addresses together hold at most `slots - kept`, so that
// `kept` slots are always there for the kept address.
//
// Room is made only from connections that made no progress for a while
// (`idle_after_ms`): never from one whose request has arrived, nor from one
// just accepted, whose request may be on its way (a client held up between
// its connect and its send), nor from one whose peer is taking its reply
// (a byte within `idle_after_ms`): cut, it would read as a whole reply that
// does not parse. In this order:
//   1. an idle connection (nothing has arrived on it since it was accepted,
//      `idle_after_ms` or more ago; or any age once the front end has looked
//      for its request, when its address has left a connection unused
//      within kUnusedMemoryMs: an address opening connections as fast as it
//      can, whose connections never send): the
//      oldest of the address holding the most slots, so that such an
//      address pushes out its own, not those of an address holding fewer
//      (an operator elsewhere whose request is on its way);
//   2. else one answered and reading the rest of what its peer sends (a
//      request too long) whose last byte came longest ago;
//   3. else one whose peer has taken nothing of its reply for
//      `idle_after_ms` or more, the longest, which is then given up (a peer
//      must go on taking its reply to keep its slot from a newcomer);
//   4. else, with no young connection either, one whose reply is being
//      built (its request has arrived: it is answered with an error, not
//      cut): the newest of the address holding the most, so that one
//      address asking for costly replies on every slot cannot keep an
//      operator's small request waiting until its builds are done.
// Otherwise the newcomer waits (its young rivals send their requests, or
// become idle, within `idle_after_ms`).

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class ConnectionSlots {
public:
    // A connection that has sent nothing becomes idle this long after it
    // was accepted; a reply whose peer takes nothing this long has stalled.
    // A real client sends its request as soon as it has connected; this
    // leaves room for one that a loaded machine holds up in between.
    static constexpr int kIdleAfterMs = 500;
    // An address that left a connection unused counts as leaving its
    // connections unused for this long.
    static constexpr int kUnusedMemoryMs = 10000;
    // Addresses remembered so at most; beyond, the one remembered the
    // shortest while is forgotten.
    static constexpr size_t kUnusedAddresses = 256;

    // What a slot's holder is doing.
    enum class Stage {
        Idle,      // nothing has arrived since it was accepted
        Answered,  // reply sent; reading the rest of what its peer sends
        Replying,  // its reply is being sent
        Arrived,   // its request waits to be read: never closed for room
        Building,  // its request was read and its reply is being built
    };
    struct Holder {
        // The peer's address as the front end groups peers (one value per
        // share), and whether it is the kept address.
        uint64_t address = 0;
        bool kept = false;
        Stage stage = Stage::Idle;
        // When it last made progress (accepted, a byte arrived, its peer
        // took a byte of the reply), in milliseconds of a clock that does
        // not go back.
        int64_t progress_ms = 0;
        // Whether the front end has looked for its request since it was
        // accepted (a poll, then a read of what came). One it has not is
        // young whatever its address does: a client that sends as soon as
        // it has connected may be accepted an instant before its request
        // arrives, and a flood of idle connections from its own address
        // pushed such clients out unanswered.
        bool polled = true;
    };

    // What room_for finds besides a holder to close.
    static constexpr size_t kFree = static_cast<size_t>(-1);
    static constexpr size_t kNoRoom = static_cast<size_t>(-2);

    ConnectionSlots(size_t slots, size_t per_address, size_t kept,
                    int idle_after_ms = kIdleAfterMs);

    // Whether one more connection of `address` stays within its address's
    // share (the kept address has none).
    bool within_share(const std::vector<Holder>& holders, uint64_t address, bool kept) const;
    // Whether the other addresses than the kept one hold their part.
    bool others_full(const std::vector<Holder>& holders) const;
    // For a newcomer (from the kept address or not) at `now_ms`: kFree when
    // a slot it may take is free; else the index of the holder to close for
    // it (the rules above) among those it may displace, which from another
    // address than the kept one are only the other addresses' connections
    // once those hold their `slots - kept`; kNoRoom when none of those may
    // be closed yet.
    size_t room_for(const std::vector<Holder>& holders, bool kept, int64_t now_ms) const;
    // When a holder that may not be closed now may be (the earliest time it
    // becomes idle or stalled); -1 when none will.
    int64_t next_change_ms(const std::vector<Holder>& holders) const;
    // A connection of `address` was left unused at `now_ms`.
    void note_unused(uint64_t address, int64_t now_ms);
    // Whether `address` has left a connection unused within
    // kUnusedMemoryMs before `now_ms`.
    bool leaves_unused(uint64_t address, int64_t now_ms) const;

    size_t slots() const { return slots_; }
    size_t per_address() const { return per_address_; }
    size_t kept() const { return kept_; }
    int idle_after_ms() const { return idle_after_ms_; }

private:
    size_t slots_;
    size_t per_address_;
    size_t kept_;
    int idle_after_ms_;
    // Address -> until when it counts as leaving connections unused.
    std::unordered_map<uint64_t, int64_t> unused_until_;
};
