#pragma once
// Reply bytes that their peers have not taken yet, counted per address (a
// group, PeerAddress::group) and in all. A request is answered while its
// address holds less than its share and all hold less than the total, so at
// most each budget plus one reply is held. An address that holds none is
// answered even when all hold the total: room is made for it by closing
// the oldest reply of the address holding the most, and that address gets
// no room made for it while it goes on asking (kCut after each of its
// requests), else the addresses of one peer would close each other's
// replies one after the other.
//
// No lock: the owner serialises every call.

#include "PeerAddress.h"
#include "RecordPace.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class ReplyBudget {
public:
    using Key = const void*;

    // `port` names the port in the records ("Web API"); `cut_ms`: how long
    // an address whose reply was closed for room gets none made for it,
    // from its latest request.
    ReplyBudget(std::string port, size_t per_address, size_t total, int64_t cut_ms);

    // Whether a request of `group` may be answered now: its address holds
    // less than its share, and all less than the total or room may be made
    // for it.
    bool room(const PeerAddress& group, int64_t now_ms) const;
    // Before a reply is built for `group`: while all hold the total and
    // room may be made for it, the oldest reply of the address holding the
    // most is given up (its bytes no longer counted) and its connection
    // returned, to be closed.
    std::vector<Key> make_room(const PeerAddress& group, int64_t now_ms);
    // A request of an address whose replies were closed for room: none is
    // made for it for cut_ms more.
    void renew_cut(const PeerAddress& group, int64_t now_ms);
    // Counts a reply of `bytes` for the connection (added to what it holds).
    void hold(Key key, const PeerAddress& group, size_t bytes);
    // What a connection's reply (held already) counts from now on: of a
    // reply made as its peer takes it, what is made and not yet taken. True
    // when that is less than before.
    bool update(Key key, size_t bytes);
    // Gives back all that the connection holds; true when it held some.
    bool release(Key key);
    size_t held_by(Key key) const;
    size_t held() const { return total_held_; }
    size_t held(const PeerAddress& group) const;
    // At most once a second: forgets the addresses that hold nothing and
    // whose time without room made ran out.
    void forget_idle(int64_t now_ms);

    size_t per_address() const { return per_address_; }
    size_t total() const { return total_; }
    // Counts nothing any more (the port's connections are all gone).
    void clear()
    {
        uses_.clear();
        replies_.clear();
        total_held_ = 0;
    }

private:
    struct Use {
        size_t bytes = 0;
        // Until then no room is made for the address.
        int64_t cut_until_ms = 0;
    };
    struct Reply {
        PeerAddress group;
        size_t bytes = 0;
        uint64_t order = 0;
    };
    // Room may be made for the address: it holds nothing, and none of its
    // replies was closed for room while it went on asking.
    static bool may_make_room(const Use& use, int64_t now_ms);
    Key pick(const PeerAddress& group) const;
    void report_eviction(const PeerAddress& group, int64_t now_ms);

    const std::string port_;
    const size_t per_address_;
    const size_t total_;
    const int64_t cut_ms_;
    size_t total_held_ = 0;
    uint64_t next_order_ = 0;
    int64_t next_sweep_ms_ = 0;
    std::unordered_map<PeerAddress, Use, PeerAddressHash> uses_;
    std::unordered_map<Key, Reply> replies_;
    rrm::RecordPace eviction_pace_;
};
