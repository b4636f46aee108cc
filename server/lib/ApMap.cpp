/*
 * Holds a domain worker's APs by MAC along with two derived structures: `index`, which resolves a
 * BSSID to its AP and radio id, and `heard`, which lists for each BSSID the APs whose scan views
 * hold it. Inserts, erasures and moves all pass through hold/release and the index so the three
 * stay in step, and in a map with holds_removed they also flag each AP's budget charge. move_if
 * carries APs to other maps with a ttl that age counts down. Scan reports are split into members
 * and rogues through the index, and 802.11k neighbour lists are built as yajson values.
 */
#include "ApMap.h"

#include "ApBudget.h"
#include "ChannelPlan.h"
#include "DomainConfig.h"
#include "DomainDetails.h"
#include "ElementRecords.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"

#include <yajson/serializer.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace rrm {

ApMap::ApMap()
{
    // A rehash comes once the APs outnumber the buckets.
    table.max_load_factor(1.0f);
}

ApMap::~ApMap()
{
    // The APs may outlive the map: their scan views stop reporting to it.
    for (const auto& entry : table)
        release(entry.first, entry.second);
    // The index's references go first, then the table's.
    index.clear();
    table.clear();
}

// Each AP stored in this map's table passes through here: its scan view starts reporting its
// BSSIDs to `heard` under this map's key. In a map of removed APs its charge also joins the
// budget's removed list, which makes it one that ApBudget may give up.
void ApMap::hold(const MacAddress& key, const ApPtr& ap)
{
    ap->visible_members.watch(heard, HeardIndex::Hearer{key, ap->base_mac});
    if (holds_removed && ap->kept)
        ap->kept->set_removed(true);
}

// Undoes hold. After this the AP's scan view no longer reports to this map, and its charge leaves
// the removed list; set_removed ignores a value it already has.
void ApMap::release(const MacAddress& key, const ApPtr& ap)
{
    ap->visible_members.unwatch(heard, key);
    if (holds_removed && ap->kept)
        ap->kept->set_removed(false);
}

void ApMap::insert(const MacAddress& mac, const ApPtr& ap)
{
    // A null AP is ignored.
    if (!ap)
        return;
    auto result = table.emplace(mac, ap);
    // Another AP already under that MAC keeps its place; the same AP inserted again is not an
    // error.
    if (!result.second && result.first->second != ap) {
        RRM_WARNING("AP %s not added: MAC %s already held by AP %s",
                    mac_to_string(ap->base_mac).c_str(), mac_to_string(mac).c_str(),
                    mac_to_string(result.first->second->base_mac).c_str());
        return;
    }
    // Held only when newly stored, so an AP inserted twice is not watched twice.
    if (result.second)
        hold(mac, ap);
    // Runs for an AP already held too, which refreshes its BSSIDs in the index after its radios
    // changed.
    index.insert_ap(ap);
}

ApMap::Table::iterator ApMap::erase(Table::iterator it)
{
    // The index goes first and release second, while the table still keeps the AP alive. The
    // iterator returned lets callers erase while walking the table.
    index.erase_ap(it->second);
    release(it->first, it->second);
    return table.erase(it);
}

bool ApMap::erase(const MacAddress& key)
{
    auto it = table.find(key);
    if (it == table.end())
        return false;
    erase(it);
    return true;
}

const ApMap::ApPtr& ApMap::get_ap(const MacAddress& mac, const BaseSession& session) const
{
    auto it = table.find(mac);
    // An unknown MAC and a session other than the AP's are both refusals to the peer. The returned
    // reference stays valid until the entry is erased.
    if (it == table.end())
        throw PeerRefusal("AP not found");
    if (it->second->session.id != session.id)
        throw PeerRefusal("invalid session");
    return it->second;
}

ApMap::ApPtr ApMap::find_ap_by_bssid(const MacAddress& bssid) const
{
    return index.find_ap(bssid);
}

int ApMap::find_radio_id_by_bssid(const MacAddress& bssid) const
{
    return index.find_radio_id(bssid);
}

bool ApMap::contains_bssid(const MacAddress& bssid) const
{
    return find_ap_by_bssid(bssid) != nullptr;
}

void ApMap::reindex_ap(const ApPtr& ap)
{
    if (!ap)
        return;
    auto it = table.find(ap->base_mac);
    // An AP may be held under a key other than its base MAC, since insert takes any key, so a miss
    // falls back to a scan of the whole table. An AP this map does not hold is never indexed here.
    bool held = it != table.end() && it->second == ap;
    if (!held)
        held = std::any_of(table.begin(), table.end(),
                           [&](const Table::value_type& entry) { return entry.second == ap; });
    if (held)
        index.insert_ap(ap);
}

bool ApMap::all_aps_received() const
{
    // True for an empty map.
    for (const auto& entry : table)
        if (!entry.second->radios.is_ready())
            return false;
    return true;
}

void ApMap::reset_radios_received()
{
    for (auto& entry : table)
        entry.second->radios.reset_received();
}

void ApMap::reset_active_flags()
{
    for (auto& entry : table) {
        ApEntry& ap = *entry.second;
        // Cleared before a new mode request; an AP still inactive when move_inactive_aps runs is
        // moved out.
        ap.active = false;
        ap.radios.clear_conflicted();
        ap.radios.clear_power_changed();
    }
}

void ApMap::clear_blacklist_changes()
{
    for (auto& entry : table) {
        for (Radio& radio : entry.second->radios.radios) {
            // Only pending changes and disassociations go. Unlike clear_all_blacklists, the
            // blocked members stay.
            radio.block_list.changes.clear();
            radio.block_list.disassoc.clear();
        }
    }
}

void ApMap::clear_all_blacklists()
{
    for (auto& entry : table)
        entry.second->clear_blacklists();
}

void ApMap::erase_session_aps(const BaseSession& session)
{
    for (auto it = table.begin(); it != table.end();) {
        if (it->second->session.id == session.id) {
            // erase hands back the next entry, so the walk goes on past the removed one.
            it = erase(it);
        } else {
            ++it;
        }
    }
}

int ApMap::age()
{
    int removed = 0;
    for (auto it = table.begin(); it != table.end();) {
        ApEntry& ap = *it->second;
        // A ttl restored from a backup may be any 32-bit value.
        const int64_t left = static_cast<int64_t>(ap.ttl) - 1;
        // Clamped so that decrementing INT32_MIN does not wrap. Examples: ttl 1 gives left 0 and
        // the AP goes; ttl 3 survives two calls and goes on the third; ttl INT32_MIN stays
        // INT32_MIN and goes.
        ap.ttl = static_cast<int32_t>(std::max<int64_t>(left, std::numeric_limits<int32_t>::min()));
        if (left <= 0) {
            it = erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

int ApMap::move_if(ApMap& target, const std::function<bool(const ApEntry&)>& select,
                   const std::function<void(ApEntry&)>& prepare)
{
    int moved = 0;
    for (auto it = table.begin(); it != table.end();) {
        // A copy of the pointer: erasing from this map below drops the table's reference, and this
        // copy keeps the AP alive meanwhile.
        const ApPtr ap = it->second;
        if (!select(*ap)) {
            ++it;
            continue;
        }
        // prepare runs before the target is tried, so an AP that stays because of a clash still
        // carries what prepare set.
        prepare(*ap);
        auto result = target.table.emplace(it->first, ap);
        // A different AP holds the key in the target, so this one stays here and the walk moves
        // on.
        if (!result.second && result.first->second != ap) {
            RRM_WARNING("AP %s stays: the target map already holds AP %s under %s",
                        mac_to_string(ap->base_mac).c_str(),
                        mac_to_string(result.first->second->base_mac).c_str(),
                        mac_to_string(it->first).c_str());
            ++it;
            continue;
        }
        // The target holds and indexes the AP before this map erases and releases it.
        if (result.second)
            target.hold(it->first, ap);
        target.index.insert_ap(ap);
        it = erase(it);
        ++moved;
    }
    return moved;
}

void ApMap::move_session_aps(const BaseSession& session, ApMap& target)
{
    move_if(
        target, [&](const ApEntry& ap) { return ap.session.id == session.id; },
        [](ApEntry& ap) {
            // An AP without settings gets ttl 0, which the next age turns to -1 and so removes.
            ap.ttl = ap.config ? ap.config->away_timeout_ticks() : 0;
            ap.clear_blacklists();
            ap.clear_clients();
        });
}

int ApMap::move_inactive_aps(ApMap& target, int ttl)
{
    // Selects APs that did not answer the current mode request; the result counts only those
    // actually moved.
    return move_if(
        target, [](const ApEntry& ap) { return !ap.active; },
        [ttl](ApEntry& ap) { ap.ttl = ttl; });
}

int ApMap::move_aps_not_received(ApMap& target, int ttl)
{
    // Selects APs whose radios are not all received, each given the same ttl.
    return move_if(
        target, [](const ApEntry& ap) { return !ap.radios.is_ready(); },
        [ttl](ApEntry& ap) { ap.ttl = ttl; });
}

int ApMap::move_aps_without_active_radio(ApMap& target, int ttl)
{
    return move_if(
        target, [](const ApEntry& ap) { return !ap.radios.has_active_radio(); },
        [ttl](ApEntry& ap) { ap.ttl = ttl; });
}

void ApMap::move_all_from(ApMap& other)
{
    // Moving into itself or from an empty map does nothing. APs whose key is already taken here
    // stay in `other`.
    if (&other == this || other.table.empty())
        return;
    other.move_if(
        *this, [](const ApEntry&) { return true; }, [](ApEntry&) {});
}

void ApMap::take_whole(ApMap& other)
{
    // Works only into an empty map. Table, index and heard index are swapped whole instead of
    // re-indexed AP by AP, while holds_removed stays with each map.
    if (&other == this || !table.empty())
        return;
    table.swap(other.table);
    std::swap(index, other.index);
    std::swap(heard, other.heard);
    for (const auto& entry : table) {
        // Each scan view's registration is moved from other's heard index to this map's.
        entry.second->visible_members.rewatch(other.heard, heard);
        // Charges follow this map's kind: coming from a map that holds removed APs into one that
        // does not unflags them, and the reverse flags them.
        if (holds_removed != other.holds_removed && entry.second->kept)
            entry.second->kept->set_removed(holds_removed);
    }
}

std::unique_ptr<ApMap> ApMap::copy() const
{
    auto result = std::make_unique<ApMap>();
    // Reserved up front, so neither table rehashes during the copy.
    result->table.reserve(table.size());
    result->index.table.reserve(index.size());
    // Each AP is copied by ApEntry's copy constructor, so its session becomes null_session and
    // kept is left empty; the copy's hold therefore touches no budget charge.
    for (const auto& entry : table)
        result->add_copy(entry.first, *entry.second);
    return result;
}

void ApMap::add_copy(const MacAddress& key, const ApEntry& source)
{
    auto ap = std::make_shared<ApEntry>(source);
    // Keys come from another map's table, so each is new here.
    table.emplace(key, ap);
    hold(key, ap);
    // A new object has no entries to look for in the index.
    index.insert_ap(ap, true);
}

void ApMap::dump() const
{
    // Skips building the sorted list when debug logging is off.
    if (!log_enabled(LOG_LEVEL_DEBUG))
        return;
    for (const auto* entry : sorted())
        RRM_DEBUG("AP %s", mac_to_string(entry->second->base_mac).c_str());
}

std::vector<const ApMap::Table::value_type*> ApMap::sorted() const
{
    // Pointers into the table, ordered by MAC; they stay valid until the table changes.
    return entries_by_mac(table);
}

void ApMap::to_json(JsonWriter& array) const
{
    // Sorted, so the output lists APs in the same order whatever the table's hashing.
    for (const auto* entry : sorted()) {
        JsonWriter object = array.add_object("");
        entry->second->to_json(object);
    }
}

void ApMap::details_to_json(JsonWriter& array) const
{
    for (const ApDetails& ap : DomainDetails::of(*this))
        ap.to_json(array);
}

// ---- Scan view -------------------------------------------------------------

static_assert(std::is_same<ApMap::Table,
                           std::unordered_map<MacAddress, std::shared_ptr<ApEntry>, MacHash>>::value,
              "Radio::update_neighbour_channel takes an AP map's table");

namespace {

// The index entry of a BSSID, with the locally-administered retry; one
// lookup answers both the AP and the radio id.
const ApStorageEntry* find_index_entry(const ApStorage& index, const MacAddress& bssid)
{
    auto it = find_mac_with_retry(index.table, bssid);
    return it == index.table.end() ? nullptr : &it->second;
}

}  // namespace

void ApMap::update_rf_environment(ApEntry& ap, const JsonReader& rf_environment) const
{
    // No report leaves the scan view as it was.
    if (rf_environment.is_null())
        return;
    const int scans = rf_environment.size();
    // A single scan is filled straight into the AP's maps, with its own set for the cap.
    if (scans == 1) {
        const JsonReader scan = rf_environment.child(0);
        if (!scan.is_null())
            fill_from_json_rf_environment(scan, ap.visible_members, ap.visible_rogue);
        return;
    }
    // Shared by all scans of the report, so the SCAN_VIEW_MAX_BSSIDS cap counts distinct BSSIDs
    // across all of them, not per scan.
    std::unordered_set<MacAddress, MacHash> taken;

    // A report cut short by a null scan is dropped whole: the AP keeps what
    // it heard before.
    std::vector<NeighbourMap> members(static_cast<std::size_t>(scans));
    std::vector<NeighbourMap> rogue(static_cast<std::size_t>(scans));
    for (int i = 0; i < scans; ++i) {
        const JsonReader scan = rf_environment.child(i);
        if (scan.is_null())
            return;
        fill_from_json_rf_environment(scan, members[static_cast<std::size_t>(i)],
                                      rogue[static_cast<std::size_t>(i)], &taken);
    }
    // Merged only once every scan has parsed.
    ap.visible_members.merge_scans(members);
    ap.visible_rogue.merge_scans(rogue);
}

void ApMap::fill_from_json_rf_environment(const JsonReader& scan, NeighbourMap& members,
                                          NeighbourMap& rogue,
                                          std::unordered_set<MacAddress, MacHash>* taken_so_far) const
{
    std::unordered_set<MacAddress, MacHash> own;
    // A single scan gets a local set; several scans share the caller's.
    std::unordered_set<MacAddress, MacHash>& taken = taken_so_far != nullptr ? *taken_so_far : own;
    // The maps are refilled from scratch: whatever they held is dropped, even when the scan has no
    // entries.
    members.clear();
    rogue.clear();
    const int entries = scan.size();
    for (int j = 0; j < entries; ++j) {
        const JsonReader entry = scan.child(j);
        // Entries after a null one are not read.
        if (entry.is_null())
            break;
        const char* bssid_text = entry.get_string("bssid");
        const MacAddress bssid = mac_from_string(bssid_text);
        // Past the cap only new BSSIDs are left out. With 3,000 distinct ones taken, a 3,001st is
        // dropped, while a BSSID heard again, such as in a second scan, is still recorded.
        if (taken.size() >= SCAN_VIEW_MAX_BSSIDS && taken.count(bssid) == 0) {
            RRM_LIST_ELEMENT(ListElement::SCAN_TOO_MANY, nullptr, LOG_LEVEL_WARNING,
                             "rf-environment entry bssid=%s left out: a scan view keeps at most "
                             "%zu BSSIDs",
                             PeerText(bssid_text).c_str(), SCAN_VIEW_MAX_BSSIDS);
            continue;
        }
        taken.insert(bssid);
        // Only the exact text "upper" selects the upper primary; any other text means lower.
        const int primary =
            std::strcmp(entry.get_string("primary-channel"), "upper") == 0 ? PRIMARY_UPPER
                                                                            : PRIMARY_LOWER;
        const int channel = entry.get_int("channel");
        int band;
        if (entry.has("band")) {
            band = entry.get_int("band");
        } else {
            // Without a band the channel decides. A channel that implies none is logged, and the
            // record is still stored with that band.
            band = infer_band(channel);
            if (band == BAND_NONE) {
                const PeerText quoted(bssid_text);
                RRM_LIST_ELEMENT(ListElement::SCAN_BAND, nullptr, LOG_LEVEL_WARNING,
                                 "rf-environment entry without band: bssid=%s channel=%d "
                                 "bandwidth=%d rssi=%d",
                                 quoted.c_str(), channel, entry.get_int("bandwidth"),
                                 entry.get_int("rssi"));
            }
        }
        const Neighbour record(entry.get_int("rssi"), channel, band, entry.get_int("bandwidth"),
                               entry.get_int("tx-power"), primary);
        // Stored under the BSSID as heard, even when the index knows it only
        // with the other locally-administered bit.
        const ApStorageEntry* known = find_index_entry(index, bssid);
        // A BSSID counts as a member only when the index entry names both an AP and a radio id of
        // 0 or more; any other BSSID counts as rogue.
        if (known != nullptr && known->ap && known->radio_id >= 0)
            members.insert(bssid, record);
        else
            rogue.insert(bssid, record);
    }
}

// ---- 802.11k neighbour entries ----------------------------------------------
//
// Lists are built for every AP of a domain at once, so the building avoids
// per-entry allocations and formatting through printf: the viewer's side is
// prepared once per list, and entries are put together as JSON values and
// appended to the array in one step.

namespace {

// "AA:BB:CC:DD:EE:FF", the form of mac_to_string.
struct MacText {
    char text[18];

    explicit MacText(const MacAddress& mac)
    {
        // Upper-case hex with a colon after each octet; the sixth colon is then overwritten by the
        // terminator.
        static const char hex[] = "0123456789ABCDEF";
        for (int i = 0; i < 6; ++i) {
            text[3 * i] = hex[mac.octets[i] >> 4];
            text[3 * i + 1] = hex[mac.octets[i] & 0x0F];
            text[3 * i + 2] = ':';
        }
        text[17] = '\0';
    }
    // The 17 visible characters, without the terminator.
    std::string_view view() const { return std::string_view(text, 17); }
};

// A shared VAP before it is written; points into the neighbour radio.
struct SharedVap {
    uint32_t id;
    // Points at the viewer's VAP SSID, which equals the neighbour's because collect_shared looks
    // the neighbour VAP up by it; it is valid while that viewer VAP lives.
    const std::string* ssid;
    // Already carries the locally-administered bit under which the viewer heard the radio.
    MacAddress mac;
};

// The viewer's 802.11k VAPs of one radio, in ascending SSID order.
std::vector<const Vap*> vaps_with_80211k(const Radio& radio)
{
    std::vector<const Vap*> vaps;
    // Kept in the order vaps.sorted() gives.
    for (const Vap* vap : radio.vaps.sorted())
        if (vap->use_802dot11k)
            vaps.push_back(vap);
    return vaps;
}

// What one list needs of its viewer, gathered once.
struct ListContext {
    const ApEntry& viewer;
    // By position in the viewer's radio list.
    std::vector<std::vector<const Vap*>> vaps_11k;
    std::vector<SharedVap> shared;

    explicit ListContext(const ApEntry& viewer) : viewer(viewer)
    {
        // One list per viewer radio, so the position that viewer_radio_for returns indexes it
        // directly.
        vaps_11k.reserve(viewer.radios.radios.size());
        for (const Radio& radio : viewer.radios.radios)
            vaps_11k.push_back(vaps_with_80211k(radio));
    }
};

// The band of a neighbour radio for its entry: its own, else the one its
// channel points to; 0 when neither gives one.
int entry_band(const Radio& radio)
{
    const int band = radio.get_band();
    // A radio whose band is unset takes the band its channel implies.
    return band != BAND_NONE ? band : infer_band(radio.channel);
}

// The viewer radio a neighbour radio is compared with: the first enabled
// one of that band on the same channel, else the first enabled one of that
// band; -1 when the viewer has none.
int viewer_radio_for(const ApEntry& viewer, int band, int channel)
{
    const std::vector<Radio>& radios = viewer.radios.radios;
    // Returns a position in the radio list, not a radio id, and only enabled radios count.
    for (std::size_t i = 0; i < radios.size(); ++i)
        if (radios[i].status && radios[i].get_band() == band && radios[i].channel == channel)
            return static_cast<int>(i);
    for (std::size_t i = 0; i < radios.size(); ++i)
        if (radios[i].status && radios[i].get_band() == band)
            return static_cast<int>(i);
    return -1;
}

void collect_shared(const Radio& radio, const MacAddress& bssid,
                    const std::vector<const Vap*>& viewer_vaps, std::vector<SharedVap>& shared)
{
    // A client finds the VAP under the address form the viewer heard.
    const bool radio_heard = mac_equal_ignoring_local_bit(radio.mac, bssid);
    for (const Vap* own : viewer_vaps) {
        // Matched by the viewer's SSID; a neighbour VAP without 802.11k is left out.
        const Vap* theirs = radio.vaps.find(own->ssid);
        if (theirs == nullptr || !theirs->use_802dot11k)
            continue;
        MacAddress mac = theirs->mac;
        // The neighbour VAP's first octet takes the heard BSSID's locally-administered bit, and
        // its other bits stay. A VAP of a radio heard under neither form of its address keeps its
        // own form.
        if (radio_heard || mac_equal_ignoring_local_bit(theirs->mac, bssid))
            mac.octets[0] = static_cast<uint8_t>((mac.octets[0] & ~MAC_LOCAL_BIT) |
                                                 (bssid.octets[0] & MAC_LOCAL_BIT));
        shared.push_back(SharedVap{static_cast<uint32_t>(theirs->vap_id), &own->ssid, mac});
    }
}

// The members of an entry are distinct by construction: appended without
// the duplicate search of JsonObject::set.
template <std::size_t N>
void set_member(yajson::JsonObject& object, const char (&key)[N], yajson::JsonValue value)
{
    // N - 1 drops the string literal's terminating NUL from the key.
    yajson::detail::ObjectBuilder::append(object, std::string(key, N - 1), std::move(value));
}

void append_entry(ListContext& context, yajson::JsonArray& out, const Radio& radio,
                  const MacAddress& bssid)
{
    // No entry is written for a disabled radio, a radio with no band, a radio whose band no
    // enabled viewer radio has, or a radio that shares no 802.11k SSID with the viewer.
    if (!radio.status)
        return;
    const int band = entry_band(radio);
    if (band == BAND_NONE)
        return;
    const int own = viewer_radio_for(context.viewer, band, radio.channel);
    if (own < 0)
        return;
    // Reused across entries to save an allocation per entry.
    context.shared.clear();
    collect_shared(radio, bssid, context.vaps_11k[static_cast<std::size_t>(own)],
                   context.shared);
    if (context.shared.empty())
        return;

    yajson::JsonValue vaps = yajson::JsonValue::make_array();
    yajson::JsonArray& list = vaps.as_array();
    list.reserve(context.shared.size());
    for (const SharedVap& item : context.shared) {
        yajson::JsonValue vap = yajson::JsonValue::make_object();
        yajson::JsonObject& members = vap.as_object();
        members.reserve(3);
        set_member(members, "id", yajson::JsonValue(static_cast<int64_t>(static_cast<int>(item.id))));
        set_member(members, "ssid", yajson::JsonValue(std::string_view(*item.ssid)));
        set_member(members, "mac", yajson::JsonValue(MacText(item.mac).view()));
        list.push_back(std::move(vap));
    }

    yajson::JsonValue entry = yajson::JsonValue::make_object();
    yajson::JsonObject& members = entry.as_object();
    // Room for exactly the seven members set below.
    members.reserve(7);
    set_member(members, "neighbour-mac", yajson::JsonValue(MacText(bssid).view()));
    set_member(members, "channel", yajson::JsonValue(static_cast<int64_t>(radio.channel)));
    // The band advertised for its channel, which need not be the band used to pick the viewer
    // radio.
    set_member(members, "band",
               yajson::JsonValue(static_cast<int64_t>(radio.get_advertised_band(radio.channel))));
    set_member(members, "bandwidth", yajson::JsonValue(static_cast<int64_t>(radio.bandwidth)));
    set_member(members, "primary-channel",
               yajson::JsonValue(std::string_view(radio.get_primary_channel_text())));
    set_member(members, "priority", yajson::JsonValue(static_cast<int64_t>(radio.priority)));
    set_member(members, "vaps", std::move(vaps));
    out.push_back(std::move(entry));
}

// The lowest BSSID of `hearer` that the index gives to radio `radio_id` of
// the AP with base MAC `owner`.
bool lowest_heard_as(const ApStorage& index, const ApEntry& hearer, const MacAddress& owner,
                     int radio_id, MacAddress& found)
{
    bool any = false;
    // A linear pass over the viewer's scan view. "Lowest" is by byte order of the six octets.
    for (const NeighbourMap::Entry& heard : hearer.visible_members.table) {
        const ApStorageEntry* known = find_index_entry(index, heard.first);
        // Only BSSIDs that the index ties to that radio of that AP count, in either
        // locally-administered form through find_index_entry.
        if (known == nullptr || known->radio_id != radio_id || !known->ap ||
            known->ap->base_mac != owner)
            continue;
        if (!any || std::memcmp(heard.first.octets, found.octets, sizeof found.octets) < 0)
            found = heard.first;
        any = true;
    }
    return any;
}

// Radio of an AP, as a key of the viewer's heard radios.
struct RadioKey {
    MacAddress owner;
    int radio_id;
    bool operator==(const RadioKey& other) const
    {
        return radio_id == other.radio_id && owner == other.owner;
    }
};
struct RadioKeyHash {
    std::size_t operator()(const RadioKey& key) const noexcept
    {
        // Only the low two bits of the radio id reach the hash. Other ids still compare correctly
        // through operator== and only share hash values.
        return MacHash()(key.owner) * 4 + static_cast<std::size_t>(key.radio_id & 3);
    }
};

}  // namespace

bool ApMap::use_all_neighbours(const ApEntry& viewer) const
{
    const DomainConfig* config = viewer.config;
    // An AP without settings gets only what it hears.
    if (config == nullptr)
        return false;
    // The domain setting alone is enough to list the whole domain, whatever the AP's radios.
    if (config->use_all_ap_balance)
        return true;
    // Without a radio that the 802.11v balancer would list, the whole
    // domain stands in for what the AP hears.
    return config->use_80211k && config->use_80211v && viewer.radios.has_80211k_vaps() &&
           !viewer.radios.has_80211kv_radio();
}

void ApMap::neighbours_to_json(const ApEntry& viewer, JsonWriter& array,
                               const NeighbourMap& visible) const
{
    // A null writer gets nothing.
    if (array.is_null())
        return;
    ListContext context(viewer);
    // The entries are built here, straight into the writer's document.
    yajson::ArenaScope scope(array.arena());
    yajson::JsonArray& out = array.resolve().as_array();

    if (use_all_neighbours(viewer)) {
        // The BSSID under which the viewer hears each radio, the lowest of
        // several: what get_visible_radio_mac answers, found in one pass.
        std::unordered_map<RadioKey, MacAddress, RadioKeyHash> heard_as;
        // Every BSSID the index knows counts here, even one with a negative radio id. emplace
        // keeps the first BSSID seen, and the comparison below keeps the lowest.
        for (const NeighbourMap::Entry& heard : viewer.visible_members.table) {
            const ApStorageEntry* known = find_index_entry(index, heard.first);
            if (known == nullptr || !known->ap)
                continue;
            auto result = heard_as.emplace(RadioKey{known->ap->base_mac, known->radio_id},
                                           heard.first);
            MacAddress& lowest = result.first->second;
            if (std::memcmp(heard.first.octets, lowest.octets, sizeof lowest.octets) < 0)
                lowest = heard.first;
        }
        // Paired with the end call below, which runs before returning.
        AllListCache::Profile& kept = all_list_cache.begin(viewer);
        for (const Table::value_type* item : sorted()) {
            // The viewer never lists itself.
            if (item->first == viewer.base_mac)
                continue;
            const ApEntry& ap = *item->second;
            const std::vector<Radio>& radios = ap.radios.radios;
            for (std::size_t position = 0; position < radios.size(); ++position) {
                const Radio& radio = radios[position];
                if (!radio.status)
                    continue;
                const int radio_id = static_cast<int>(radio.id);
                // An AP held under another key but with the viewer's base MAC is never looked up
                // in heard_as, so it takes the cached path.
                auto it = ap.base_mac == viewer.base_mac
                              ? heard_as.end()
                              : heard_as.find(RadioKey{ap.base_mac, radio_id});
                // Heard by this viewer: written for it alone.
                if (it != heard_as.end()) {
                    append_entry(context, out, radio, it->second);
                    continue;
                }
                // A radio the viewer does not hear is listed under its own radio MAC.
                const MacAddress bssid = ap.get_radio_mac(radio_id);
                AllListCache::Entry& entry = kept.at(item->first, position);
                // The text is rebuilt only when the cached one came from a different radio state
                // or BSSID. The entry is built as a value, serialized, then taken back off the
                // array, so only its text is kept.
                if (!entry.made_from(radio, bssid)) {
                    const std::size_t before = out.size();
                    append_entry(context, out, radio, bssid);
                    std::string text;
                    if (out.size() > before) {
                        text = yajson::serialize(yajson::SerializeOptions{}, out.back());
                        out.pop_back();
                    }
                    // An empty text is remembered too, so a radio that yields no entry is not
                    // rebuilt each time.
                    entry.remember(radio, bssid, std::move(text));
                }
                // Appended as raw JSON text, not parsed again.
                if (!entry.text.empty())
                    out.push_back(yajson::JsonValue::make_raw(entry.text));
            }
        }
        all_list_cache.end(kept);
        return;
    }

    // Walked in the order visible.sorted() gives.
    for (const NeighbourMap::Entry* heard : visible.sorted()) {
        const MacAddress& bssid = heard->first;
        const ApStorageEntry* known = find_index_entry(index, bssid);
        // Only BSSIDs that the index ties to a radio are listed.
        if (known == nullptr || known->radio_id < 0)
            continue;
        // The AP stored under the BSSID itself comes first, then the one
        // the index names.
        auto it = table.find(bssid);
        if (it == table.end() && known->ap)
            it = table.find(known->ap->base_mac);
        if (it == table.end())
            continue;
        for (const Radio& radio : it->second->radios.radios) {
            // Uses the first radio with the index's radio id; if none has it, no entry is written.
            if (static_cast<int>(radio.id) == known->radio_id) {
                append_entry(context, out, radio, bssid);
                break;
            }
        }
    }
}

void ApMap::write_neighbour_entry(const ApEntry& viewer, JsonWriter& array, const Radio& radio,
                                  const MacAddress& bssid) const
{
    if (array.is_null())
        return;
    // Applies the same rules as each entry of neighbours_to_json, for a single radio.
    ListContext context(viewer);
    yajson::ArenaScope scope(array.arena());
    append_entry(context, array.resolve().as_array(), radio, bssid);
}

void ApMap::collect_neighbour_vaps(const Radio& radio, const MacAddress& bssid,
                                   const Radio& viewer_radio,
                                   std::vector<NeighbourVap>& vaps) const
{
    std::vector<SharedVap> shared;
    // The shared VAPs, with ids and SSIDs copied and MACs as text in mac_to_string's form.
    collect_shared(radio, bssid, vaps_with_80211k(viewer_radio), shared);
    for (const SharedVap& item : shared)
        vaps.push_back(NeighbourVap{item.id, *item.ssid, mac_to_string(item.mac)});
}

void ApMap::find_hearers(const MacAddress& base_mac, std::vector<HeardAs>& out) const
{
    // A hearer's BSSID names the radio its index entry names, the exact
    // address first, then with the locally-administered bit flipped. So the
    // BSSIDs that can name a radio of this AP are its own index keys and
    // their flipped forms, each checked against the entry it resolves to.
    auto consider = [&](const MacAddress& bssid) {
        const ApStorageEntry* known = find_index_entry(index, bssid);
        if (known == nullptr || !known->ap || known->ap->base_mac != base_mac)
            return;
        const std::vector<HeardIndex::Hearer>* hearers = heard.hearers_of(bssid);
        if (hearers == nullptr)
            return;
        // The last result already made for this radio, from an earlier key or form, so a single
        // result per radio gathers the best over all of them.
        HeardAs* best = nullptr;
        for (HeardAs& item : out)
            if (item.radio_id == known->radio_id)
                best = &item;
        for (const HeardIndex::Hearer& hearer : *hearers) {
            // An AP hearing itself is not counted as its own hearer.
            if (hearer.base_mac == base_mac)
                continue;
            if (best == nullptr) {
                out.push_back(HeardAs{known->radio_id, hearer.key, bssid});
                best = &out.back();
                continue;
            }
            // The lowest hearer key wins, with ties broken by the lowest BSSID; for example,
            // hearers whose keys end in :05 and :03 leave :03.
            const int order = std::memcmp(hearer.key.octets, best->hearer.octets, 6);
            if (order < 0 || (order == 0 && std::memcmp(bssid.octets, best->bssid.octets, 6) < 0)) {
                best->hearer = hearer.key;
                best->bssid = bssid;
            }
        }
    };
    index.for_each_entry_of(base_mac, [&](const MacAddress& key, const ApStorageEntry&) {
        consider(key);
        // Both forms are checked, since a hearer may hold the BSSID with the bit flipped.
        consider(mac_flip_local_bit(key));
    });
}

void ApMap::hearing_partners(const ApEntry& ap, std::vector<HearingPartner>& partners) const
{
    partners.clear();
    const MacAddress& base_mac = ap.base_mac;
    // Whom it hears.
    for (const auto& heard_bssid : ap.visible_members.table) {
        const ApStorageEntry* known = find_index_entry(index, heard_bssid.first);
        // These records have heard set to true and carry the strength at which this AP heard the
        // other.
        if (known != nullptr && known->ap && known->ap->base_mac != base_mac)
            partners.push_back(HearingPartner{known->ap->base_mac, true, heard_bssid.second.dbm_signal});
    }
    // Who hears it: as in find_hearers, its index keys and their flipped
    // forms, each one that resolves to this AP, with the hearer's record.
    auto heard_as = [&](const MacAddress& bssid) {
        const ApStorageEntry* known = find_index_entry(index, bssid);
        if (known == nullptr || !known->ap || known->ap->base_mac != base_mac)
            return;
        const std::vector<HeardIndex::Hearer>* hearers = heard.hearers_of(bssid);
        if (hearers == nullptr)
            return;
        for (const HeardIndex::Hearer& hearer : *hearers) {
            if (hearer.base_mac == base_mac)
                continue;
            // INT32_MIN when the hearer is not in this map or holds no record under this exact
            // BSSID, so it ranks below any measured strength.
            int32_t dbm = std::numeric_limits<int32_t>::min();
            auto held = table.find(hearer.key);
            if (held != table.end()) {
                auto record = held->second->visible_members.table.find(bssid);
                if (record != held->second->visible_members.table.end())
                    dbm = record->second.dbm_signal;
            }
            partners.push_back(HearingPartner{hearer.key, false, dbm});
        }
    };
    index.for_each_entry_of(base_mac, [&](const MacAddress& key, const ApStorageEntry&) {
        heard_as(key);
        heard_as(mac_flip_local_bit(key));
    });
    // Each AP once, with its best record: heard first, then the strongest.
    auto better = [](const HearingPartner& x, const HearingPartner& y) {
        if (x.heard != y.heard)
            return x.heard;
        return x.dbm > y.dbm;
    };
    auto by_key = [](const MacAddress& x, const MacAddress& y) {
        return std::memcmp(x.octets, y.octets, sizeof x.octets) < 0;
    };
    // Sorted by key with the best record first within each key, so unique keeps each AP's best.
    std::sort(partners.begin(), partners.end(), [&](const HearingPartner& x, const HearingPartner& y) {
        if (x.key != y.key)
            return by_key(x.key, y.key);
        return better(x, y);
    });
    partners.erase(std::unique(partners.begin(), partners.end(),
                               [](const HearingPartner& x, const HearingPartner& y) {
                                   return x.key == y.key;
                               }),
                   partners.end());
    // Stable, so ties stay in key order. For example, an AP heard at -60 dBm that also hears this
    // one at -50 dBm keeps the heard record and comes before every AP that only hears.
    std::stable_sort(partners.begin(), partners.end(), better);
}

MacAddress ApMap::get_visible_radio_mac(const ApEntry& ap, int radio_id,
                                        const ApEntry* viewer) const
{
    // For an id no radio has, this is the base MAC, with a warning.
    const MacAddress own = ap.get_radio_mac(radio_id);
    if (viewer != nullptr) {
        // An AP viewing itself sees its own address.
        if (viewer->base_mac == ap.base_mac)
            return own;
        MacAddress found;
        // The lowest BSSID of that radio in the viewer's scan view, else the radio's own MAC.
        return lowest_heard_as(index, *viewer, ap.base_mac, radio_id, found) ? found : own;
    }
    // The first hearer in ascending MAC order, its lowest BSSID for the radio.
    std::vector<HeardAs> heard_as;
    // Without a viewer, the result find_hearers keeps for the radio: the lowest hearer key, then
    // the lowest BSSID.
    find_hearers(ap.base_mac, heard_as);
    for (const HeardAs& item : heard_as)
        if (item.radio_id == radio_id)
            return item.bssid;
    return own;
}

std::vector<MacAddress> ApMap::get_visible_radio_macs(const ApEntry& ap) const
{
    const std::vector<Radio>& radios = ap.radios.radios;
    std::vector<MacAddress> result;
    result.reserve(radios.size());
    // Own MACs are filled in first, by position, so a radio no one hears keeps its own MAC.
    for (const Radio& radio : radios)
        result.push_back(ap.get_radio_mac(static_cast<int>(radio.id)));
    std::vector<HeardAs> heard_as;
    find_hearers(ap.base_mac, heard_as);
    // Every position with that radio id is replaced by the BSSID under which it is heard.
    for (const HeardAs& item : heard_as)
        for (std::size_t i = 0; i < radios.size(); ++i)
            if (static_cast<int>(radios[i].id) == item.radio_id)
                result[i] = item.bssid;
    return result;
}

}  // namespace rrm
