#pragma once
// Who hears whom in one AP map: the APs whose visible members hold the MAC
// of one of an AP's radios (whatever the radio's state), as it is or with
// the locally-administered bit flipped. The steering asks this for almost
// every client event, and for every client of an AP whose session ended.
//
// The answer comes from the map's own heard index (ApMap::heard, which the
// APs' visible members keep current as they change): the hearers of each
// form of each of the AP's radio MACs, looked up, never a walk over the
// map. Its cost is that of the AP's radios and their hearers, whatever the
// size of the domain. (It was an index of its own, checked against the
// whole map at every question and rebuilt from every AP's visible members
// after any change of the map: an address dropping a thousand APs, each
// with thousands of clients, made their release take the square of the
// batch, 18 s for 1,024.)
//
// Not thread-safe: used on the domain worker's thread only.

#include "MacAddress.h"

#include <vector>

namespace rrm {

class ApEntry;
class ApMap;

class HearingIndex {
public:
    // The APs of `map`, other than the one held under `ap`'s base MAC,
    // that hear `ap`, in ascending order of their keys in the map (a fixed
    // order, whatever the map's history). `ap` need not be in the map.
    // Valid until the next question.
    const std::vector<ApEntry*>& hearers(const ApMap& map, const ApEntry& ap);

private:
    std::vector<MacAddress> keys;
    std::vector<ApEntry*> result;
};

}  // namespace rrm
