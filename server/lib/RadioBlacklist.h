#pragma once
// The clients the server keeps blocked on one radio, with the block/unblock
// changes and disassociation requests not yet sent to the AP.

#include "MacAddress.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace rrm {

class JsonWriter;

class RadioBlacklist {
public:
    // Clients one radio keeps blocked at most, as many as its client table
    // holds (AssocMap::MAX_CLIENTS): a block of a new client beyond it is
    // refused (nothing queued, `refused` counted), so that forged reports
    // cannot grow every neighbour's list without bound. `held` is bounded
    // the same way: a block the AP holds beyond it is simply sent again
    // when refreshed.
    static constexpr std::size_t MAX_MEMBERS = 2007;

    // Blocked clients and the seconds left before the server forgets them.
    // Forgetting sends nothing: the AP lifts a block after the timeout it
    // was sent.
    std::unordered_map<MacAddress, int32_t, MacHash> members;
    // At most one pending change per client: true block, false unblock.
    // May name clients that are no longer members.
    std::unordered_map<MacAddress, bool, MacHash> changes;
    // Pending disassociations (client → SSID); every key is also a member.
    std::unordered_map<MacAddress, std::string, MacHash> disassoc;
    // Seconds for which the AP still holds a client it was sent a block or
    // a disassociation for (both carry the timeout the AP enforces). A
    // member whose countdown was restarted past that is blocked again in
    // the tick in which the AP's block has a second left, so the AP never
    // lets a client go that the server believes held; a member the AP does
    // not hold at all is blocked again when refreshed.
    std::unordered_map<MacAddress, int32_t, MacHash> held;
    // The members the last tick queued as a block again (the AP's block
    // about to run out): the steering checks them before they go
    // (forget_renewed), and empties it.
    std::vector<MacAddress> renewed;
    // Blocks of new clients refused because the list was full, since the
    // steering last reported them.
    uint64_t refused = 0;

    RadioBlacklist() = default;

    // Entries queued for APs (blocks, unblocks, disassociations) by any
    // list on the calling thread so far: what a steering text makes the
    // next block-list tick send, counted by the domain worker around it.
    static uint64_t queued_on_thread();

    // A member gets its countdown restarted, and is queued as a block again
    // when its AP holds no block of it (a block the AP holds is renewed by
    // tick); a new one is queued as a block, unless the list is full.
    void block(const MacAddress& client, int timeout);
    // Queues an unblock, unless the client's disassociation has not been
    // sent yet: then the AP never heard of the client and both are dropped.
    void unblock(const MacAddress& client);
    // Forgets the client without telling the AP; a change already queued
    // still goes out.
    void remove(const MacAddress& client);
    // Blocks a new member and queues its disassociation instead of a block;
    // a member is refreshed as by block. Nothing at all without an SSID, or
    // for a new client when the list is full.
    void block_disassoc(const MacAddress& client, int timeout, const char* ssid);

    // One second passed: counts every member down and forgets those whose
    // time is up; the AP's blocks run down too, and one with a second left
    // whose member outlasts it is queued as a block again.
    void tick();
    // A renewal of the last tick holds nothing: the client is forgotten,
    // its block not sent; the AP's own runs out.
    void forget_renewed(const MacAddress& client);
    // One second passed on the AP, whose blocks run down whether or not
    // the server's steering is paused.
    void age_held();
    // The pending changes, or disassociations, went to the AP with this
    // timeout: what it holds from now.
    void changes_sent(int timeout);
    void disassoc_sent(int timeout);
    void clear();
    // Queues a block for every member again, dropping other pending changes.
    void requeue_blocks();

    // The "blacklist" array of pending changes for the AP; blocks carry the
    // timeout the AP enforces.
    void changes_to_json(JsonWriter& object, int timeout) const;
    // State form: "members" with their counters and "changes".
    void to_json(JsonWriter& object) const;

private:
    // What the AP holds from now, within MAX_MEMBERS entries.
    void hold(const MacAddress& client, int timeout);
    void refresh(std::unordered_map<MacAddress, int32_t, MacHash>::iterator member, int timeout);
};

}  // namespace rrm
