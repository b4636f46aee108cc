#pragma once
// Who may hold a port's connections, decided as each connection is
// accepted: one address (an IPv6 host by its /64, PeerAddress::group) holds
// at most its share, and all together at most the port's total. A full
// house does not refuse the newcomer while some connection has made no
// progress (no whole request): room is made from the address holding the
// most, of its connections the one that has waited longest for its current
// request (since it was accepted, or its last transaction ended); a
// connection being answered, or in its TLS handshake, is never closed for
// room. Within a /64 whose share is full, room
// is made the same way from the host of that /64 holding the most, so one
// host of a network cannot lock the others of it out; a host holding as
// many as any other of its /64 is refused instead.
//
// Refusals and closings for room are written as Warnings, at most one of
// each kind per period with the count held back (RecordPace).
//
// No lock: the owner's thread (or the owner's lock) serialises every call.

#include "PeerAddress.h"
#include "RecordPace.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class PeerAdmission {
public:
    // Any value that names one connection for as long as it is counted.
    using Key = const void*;

    // What a counted connection is doing, for room-making: the first two
    // may be closed for room (nothing done is lost), the third never.
    enum class State {
        // No whole request yet: none begun, a head or a body arriving, or
        // kept alive between requests.
        kIdle,
        // A whole request waiting for room for its reply, which is not built.
        kWaiting,
        // Being answered.
        kBusy,
    };

    // `port` names the port in the records ("Web API").
    PeerAdmission(std::string port, size_t per_address, size_t total);

    struct Decision {
        bool admitted = false;
        // A connection to close for the newcomer's room (no longer counted).
        Key victim = nullptr;
    };
    // A new connection from `host`, counted (in state kIdle, waiting from
    // now) when admitted; one from an unknown peer is refused.
    Decision admit(Key key, const PeerAddress& host, int64_t now_ms);
    // Stops counting a connection; unknown keys are ignored.
    void forget(Key key);
    void set_state(Key key, State state);
    // A transaction of the connection ended: it waits for its next request
    // from now on, at the back of the room-making order.
    void restart(Key key);

    void set_total(size_t total) { total_ = total; }
    // Counts nothing any more (the port's connections are all gone).
    void clear()
    {
        connections_.clear();
        groups_.clear();
    }
    size_t total() const { return total_; }
    size_t per_address() const { return per_address_; }
    // Connections counted, in all and of one group.
    size_t counted() const { return connections_.size(); }
    size_t connections(const PeerAddress& group) const;
    bool counts(Key key) const { return connections_.count(key) != 0; }

private:
    struct Connection {
        PeerAddress host;
        PeerAddress group;
        State state = State::kIdle;
        // Order of the moment it began waiting for its current request.
        uint64_t since = 0;
    };
    struct Group {
        size_t connections = 0;
        std::unordered_map<PeerAddress, size_t, PeerAddressHash> hosts;
    };
    size_t host_count(const Connection& c) const;
    // Of the connections that may be closed for room, the first by the
    // order: the group holding the most (within `group` when given: the
    // host of that group holding the most, and only hosts holding more
    // than `floor`), then idle before waiting, then the one waiting
    // longest.
    Key pick(const PeerAddress* group, size_t floor) const;
    void count(Key key, const PeerAddress& host);
    void report_refusal(const PeerAddress& group, int64_t now_ms);
    void report_eviction(const PeerAddress& host, int64_t now_ms);

    const std::string port_;
    const size_t per_address_;
    size_t total_;
    std::unordered_map<Key, Connection> connections_;
    std::unordered_map<PeerAddress, Group, PeerAddressHash> groups_;
    uint64_t next_since_ = 0;
    rrm::RecordPace refusal_pace_;
    rrm::RecordPace eviction_pace_;
};
