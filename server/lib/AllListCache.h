#pragma once
// The entries of the whole-domain 802.11k list, kept as text from one list
// to the next. In that mode every AP's list holds every enabled radio of the
// domain, so a burst of subscriptions would write the domain's radios once
// for each AP. An entry depends on its viewer only through the 802.11k SSIDs
// of the viewer radio it is matched with (its profile, below): viewers alike
// in that share their entries, and an entry is written again only when what
// it was made from changed.

#include "MacAddress.h"

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace rrm {

class ApEntry;
class Radio;

class AllListCache {
public:
    // What an entry was made from: a neighbour radio as listed under
    // `bssid`; `text` is the entry as written, empty when the radio gives
    // none for this profile.
    struct Entry {
        struct SharedVap {
            std::string ssid;
            int32_t vap_id = 0;
            MacAddress mac;
        };
        MacAddress bssid;
        uint32_t radio_id = 0;
        int32_t channel = 0;
        int32_t band = 0;
        int32_t bandwidth = 0;
        int32_t primary_channel = 0;
        int32_t priority = 0;
        // The radio's VAPs with 802.11k.
        std::vector<SharedVap> vaps;
        std::string text;

        bool made_from(const Radio& radio, const MacAddress& heard_as) const;
        void remember(const Radio& radio, const MacAddress& heard_as, std::string written);
    };

    struct Profile {
        struct Radios {
            uint64_t walk = 0;
            // By the radio's place in its AP's list.
            std::vector<Entry> list;
        };
        std::string key;
        uint64_t walk = 0;
        // The APs met by the present list.
        std::size_t touched = 0;
        // By the neighbour AP's table key.
        std::unordered_map<uint64_t, Radios> aps;
        // The entry of the radio at `position` of the AP under `ap`.
        Entry& at(const MacAddress& ap, std::size_t position);
    };

    // The profiles kept at once; a site whose APs differ in more ways than
    // that writes the others' entries anew.
    static constexpr std::size_t MAX_PROFILES = 2;

    // Begins a list for `viewer`: the entries of viewers of its profile.
    Profile& begin(const ApEntry& viewer);
    // Ends it: entries of radios the list no longer met are let go once
    // they outnumber those it met.
    void end(Profile& profile);

    // The viewer's profile: for each band, the 802.11k SSIDs of its enabled
    // radios of that band, with their channels when those radios differ in
    // SSIDs (the entry then depends on which of them is matched).
    static std::string profile_of(const ApEntry& viewer);

    std::size_t profiles() const { return profiles_.size(); }

private:
    // The most recently used first.
    std::list<Profile> profiles_;
};

}  // namespace rrm
