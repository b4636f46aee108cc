/*
 * Answers who hears an AP by looking up, in the map's heard index, the hearers of each radio MAC
 * in both forms, then sorting and deduplicating their keys and turning them into the map's
 * entries. Both vectors are members reused by every question, so each call overwrites the answer
 * the previous one returned.
 */
#include "HearingIndex.h"

#include "ApEntry.h"
#include "ApMap.h"
#include "Neighbour.h"
#include "Radio.h"

#include <algorithm>
#include <cstring>

namespace rrm {

const std::vector<ApEntry*>& HearingIndex::hearers(const ApMap& map, const ApEntry& ap)
{
    keys.clear();
    auto add_hearers_of = [&](const MacAddress& bssid) {
        const std::vector<HeardIndex::Hearer>* heard = map.heard.hearers_of(bssid);
        if (heard == nullptr)
            return;
        for (const HeardIndex::Hearer& hearer : *heard)
            if (hearer.key != ap.base_mac)
                keys.push_back(hearer.key);
    };
    for (const Radio& radio : ap.radios.radios) {
        add_hearers_of(radio.mac);
        // The flipped form finds hearers that report the radio with its locally-administered bit
        // toggled.
        add_hearers_of(mac_flip_local_bit(radio.mac));
    }
    // An AP that hears several of the radios, or both forms of one, once.
    std::sort(keys.begin(), keys.end(), [](const MacAddress& x, const MacAddress& y) {
        return std::memcmp(x.octets, y.octets, sizeof x.octets) < 0;
    });
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    result.clear();
    for (const MacAddress& key : keys) {
        // A hearer key that the table no longer holds is dropped, so the result never holds a null
        // entry.
        auto it = map.table.find(key);
        if (it != map.table.end())
            result.push_back(it->second.get());
    }
    return result;
}

}  // namespace rrm
