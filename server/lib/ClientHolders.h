#pragma once
// The one rule by which a client's leaving a radio lifts nothing: the
// blocks around an AP (the steering does not record who placed a block)
// hold a client at its new radio as much as they held it at the old one,
// so while another radio holds it with a record as recent as the leaver's
// or more, nothing of it is lifted or let run out. Every road asks it: a
// disassociation, a list that no longer holds the client, an AP letting
// all its clients go or its session's end, a weak report (a client already
// gone), and the block-list tick before it renews a block.
//
// A record taken from an AP's own "assoclist" (time 0) is never older: the
// list says where the client is now, whatever the leaver recorded.
//
// On the domain worker's thread only.

#include "MacAddress.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

namespace rrm {

class ApEntry;
class ApMap;

// A holder's record made at `held_since` keeps a client whose leaving was
// recorded at `since`.
inline bool holds_as_recent(int64_t held_since, int64_t since)
{
    return held_since == 0 || held_since >= since;
}

// Of the clients `since` names (each with the time of the record that lets
// it go), those a radio of the maps' APs holds as recently or more, the AP
// `except` aside (none when null), into `held` (added to it). One pass over
// the radios, each looked at from its smaller side (its table or the
// clients asked about). Returns the look-ups it made.
std::size_t find_held_clients(std::initializer_list<const ApMap*> maps, const ApEntry* except,
                              const std::unordered_map<MacAddress, int64_t, MacHash>& since,
                              std::unordered_set<MacAddress, MacHash>& held);

}  // namespace rrm
