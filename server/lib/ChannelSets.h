#pragma once
// The channels a domain's APs allow, per band, as their radios report them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace rrm {

// The channel numbers any band has: 1..14 (2.4 GHz), 36..165 (5 GHz) and
// 1..233 (6 GHz). A radio keeps only these among the channels its AP allows,
// so its set holds at most 233 numbers whatever the AP sends.
constexpr int32_t MIN_CHANNEL = 1;
constexpr int32_t MAX_CHANNEL = 233;

inline bool is_channel_number(int64_t number)
{
    return number >= MIN_CHANNEL && number <= MAX_CHANNEL;
}

// Indexed by band code 0..6; only the sets of bands 2, 5 and 6 are filled.
// The radio readers only add to it; the domain's planning empties it at the
// start of each cycle of mode requests.
using ChannelSets = std::array<std::unordered_set<int32_t>, 7>;

inline void merge_channel_sets(ChannelSets& into, const ChannelSets& from)
{
    for (std::size_t band = 0; band < into.size(); ++band)
        into[band].insert(from[band].begin(), from[band].end());
}

}  // namespace rrm
