/*
 * Caches, for each viewer profile, the written text of each neighbour radio's 802.11k entry. begin
 * derives the viewer's profile key, moves or creates that profile at the front of a list capped at
 * MAX_PROFILES, and starts a new walk. at hands out each entry, made_from tells whether its text
 * still holds, and remember stores fresh text. end drops the APs that the walk did not meet once
 * they are numerous.
 */
#include "AllListCache.h"

#include "ApEntry.h"
#include "Radio.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace rrm {

namespace {

uint64_t mac_key(const MacAddress& mac)
{
    // The octets are copied into a zeroed 64-bit integer, so equal MACs give equal keys; the value
    // is only ever used as a map key.
    uint64_t key = 0;
    std::memcpy(&key, mac.octets, sizeof mac.octets);
    return key;
}

void append_ssids(std::string& key, const Radio& radio)
{
    std::vector<const std::string*> ssids;
    for (const auto& vap : radio.vaps.table)
        if (vap.second.use_802dot11k)
            ssids.push_back(&vap.second.ssid);
    std::sort(ssids.begin(), ssids.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    // The count and each SSID's length go before the text, so SSIDs containing ':' or ';' cannot
    // make two different lists look alike; for example, SSIDs "a" and "bc" give "2:1:a:2:bc;".
    key += std::to_string(ssids.size());
    for (const std::string* ssid : ssids) {
        key += ':';
        key += std::to_string(ssid->size());
        key += ':';
        key += *ssid;
    }
    key += ';';
}

}  // namespace

bool AllListCache::Entry::made_from(const Radio& radio, const MacAddress& heard_as) const
{
    if (!(bssid == heard_as) || radio_id != radio.id || channel != radio.channel ||
        band != radio.band || bandwidth != radio.bandwidth ||
        primary_channel != radio.primary_channel || priority != radio.priority)
        return false;
    // The count is compared first so that a VAP newly given 802.11k is caught, since the loop
    // below only looks up the VAPs already kept.
    std::size_t with_80211k = 0;
    for (const auto& vap : radio.vaps.table)
        if (vap.second.use_802dot11k)
            ++with_80211k;
    if (with_80211k != vaps.size())
        return false;
    for (const SharedVap& kept : vaps) {
        const Vap* vap = radio.vaps.find(kept.ssid);
        if (vap == nullptr || !vap->use_802dot11k || vap->vap_id != kept.vap_id ||
            !(vap->mac == kept.mac))
            return false;
    }
    return true;
}

void AllListCache::Entry::remember(const Radio& radio, const MacAddress& heard_as,
                                   std::string written)
{
    bssid = heard_as;
    radio_id = radio.id;
    channel = radio.channel;
    band = radio.band;
    bandwidth = radio.bandwidth;
    primary_channel = radio.primary_channel;
    priority = radio.priority;
    vaps.clear();
    for (const auto& vap : radio.vaps.table)
        if (vap.second.use_802dot11k)
            vaps.push_back(SharedVap{vap.second.ssid, vap.second.vap_id, vap.second.mac});
    text = std::move(written);
}

AllListCache::Entry& AllListCache::Profile::at(const MacAddress& ap, std::size_t position)
{
    Radios& radios = aps[mac_key(ap)];
    // The first call to at for this AP during a walk counts the AP once in touched, however many
    // radios it has.
    if (radios.walk != walk) {
        radios.walk = walk;
        ++touched;
    }
    if (radios.list.size() <= position)
        radios.list.resize(position + 1);
    return radios.list[position];
}

std::string AllListCache::profile_of(const ApEntry& viewer)
{
    // Band -> its enabled radios, in radio order.
    std::map<int32_t, std::vector<const Radio*>> bands;
    for (const Radio& radio : viewer.radios.radios)
        if (radio.status && radio.get_band() != BAND_NONE)
            bands[radio.get_band()].push_back(&radio);
    std::string key;
    for (const auto& band : bands) {
        std::vector<std::string> lists;
        for (const Radio* radio : band.second) {
            lists.emplace_back();
            append_ssids(lists.back(), *radio);
        }
        // When every radio of a band has the same list, the band is written once with 'U' and no
        // channels, so viewers that differ only in channels share a profile; lists[0] always
        // exists because a band is only created by adding a radio to it.
        const bool alike = std::all_of(lists.begin(), lists.end(),
                                       [&](const std::string& list) { return list == lists[0]; });
        key += 'B';
        key += std::to_string(band.first);
        if (alike) {
            key += 'U';
            key += lists[0];
            continue;
        }
        for (std::size_t i = 0; i < lists.size(); ++i) {
            key += 'C';
            key += std::to_string(band.second[i]->channel);
            key += lists[i];
        }
    }
    return key;
}

AllListCache::Profile& AllListCache::begin(const ApEntry& viewer)
{
    std::string key = profile_of(viewer);
    auto found = std::find_if(profiles_.begin(), profiles_.end(),
                              [&](const Profile& p) { return p.key == key; });
    if (found != profiles_.end()) {
        // A found profile moves to the front; a new one evicts the least recently used profile
        // when MAX_PROFILES are already kept.
        profiles_.splice(profiles_.begin(), profiles_, found);
    } else {
        if (profiles_.size() >= MAX_PROFILES)
            profiles_.pop_back();
        profiles_.emplace_front();
        profiles_.front().key = std::move(key);
    }
    Profile& profile = profiles_.front();
    // The new walk number marks which APs the coming list meets, and touched starts again from
    // zero.
    ++profile.walk;
    profile.touched = 0;
    return profile;
}

void AllListCache::end(Profile& profile)
{
    // Unmet APs are swept only when the map holds more than twice the APs met plus 64: with 100
    // APs touched, a sweep starts at 265 entries.
    if (profile.aps.size() <= 2 * profile.touched + 64)
        return;
    for (auto it = profile.aps.begin(); it != profile.aps.end();)
        it = it->second.walk == profile.walk ? std::next(it) : profile.aps.erase(it);
}

}  // namespace rrm
