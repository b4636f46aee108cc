// The steering helpers of the block-list sub-worker: what is done to one
// client across the APs of a domain. They only queue entries in the radios'
// block lists and take the client out of client tables; the block-list tick
// sends them.

#include "BlacklistSubworker.h"

#include "ApEntry.h"
#include "ApMap.h"
#include "DomainConfig.h"
#include "MacAddress.h"
#include "Radio.h"

#include <string>

namespace rrm {

namespace {

// The radios the helpers may touch: enabled, with a VAP for the SSID, and
// open to the load balancer.
bool serves(const Radio& radio, const std::string& ssid)
{
    // A radio qualifies only when its status is set, locked_balancer is 0 and it has a VAP for the
    // SSID.
    return radio.status && radio.locked_balancer == 0 && radio.vaps.find(ssid) != nullptr;
}

bool is_associated(const Radio& radio, const MacAddress& client)
{
    return radio.client_table.clients.count(client) != 0;
}

// The block or unblock of one radio: a radio the client is associated with
// is never blocked.
void apply(Radio& radio, const MacAddress& client, int timeout, bool block)
{
    // Blocking skips a radio the client is associated with, but unblocking always applies, so a
    // stale entry can still be lifted there.
    if (block) {
        if (!is_associated(radio, client))
            radio.block_list.block(client, timeout);
    } else {
        radio.block_list.unblock(client);
    }
}

// X counts as a neighbour of the AP: every other AP does with
// use_all_ap_balance, otherwise one that hears one of the AP's radios.
bool is_neighbour(const ApEntry& x, const ApEntry& ap, const DomainConfig& config)
{
    return config.use_all_ap_balance || x.visible_members.contains_radio_of(ap);
}

bool is_5_or_6_ghz(const Radio& radio)
{
    const int32_t band = radio.get_band();
    return band == BAND_5G || band == BAND_6G;
}

}  // namespace

void BlacklistSubworker::update_blacklists(const MacAddress& client, const ApEntry& ap,
                                           const DomainConfig& config, ApMap& map,
                                           const char* ssid, int radio_id, bool block)
{
    // Without balancing or an SSID, nothing is queued or lifted.
    if (!config.use_balance || ssid == nullptr || *ssid == '\0')
        return;
    const std::string name(ssid);
    for (auto& entry : map.table) {
        ApEntry& x = *entry.second;
        // The client's own AP gets the band and radio rules of update_blacklists_on_ap and is not
        // also handled as a neighbour.
        if (entry.first == ap.base_mac) {
            update_blacklists_on_ap(client, x, config, ssid, radio_id, block);
            continue;
        }
        if (!is_neighbour(x, ap, config))
            continue;
        // On a neighbour every serving radio is changed, whatever its band or id.
        for (Radio& radio : x.radios.radios)
            if (serves(radio, name))
                apply(radio, client, config.blacklist_timeout, block);
    }
}

void BlacklistSubworker::update_blacklists_on_ap(const MacAddress& client, ApEntry& ap,
                                                 const DomainConfig& config, const char* ssid,
                                                 int radio_id, bool block)
{
    if (!config.use_balance || ssid == nullptr || *ssid == '\0')
        return;
    const std::string name(ssid);
    for (Radio& radio : ap.radios.radios) {
        if (!serves(radio, name))
            continue;
        // On the client's own AP only the other radios outside 5 and 6 GHz:
        // a client held on 5 GHz is kept off the AP's 2.4 GHz radio, the
        // AP's other fast radios stay open to it.
        if (radio_id != NO_RADIO && is_5_or_6_ghz(radio))
            continue;
        // The client's own radio is never changed. For example, with the client on radio 1 at 5
        // GHz, the 5 GHz radios are passed over above and only a 2.4 GHz radio with another id is
        // changed.
        if (static_cast<int64_t>(radio.id) == radio_id)
            continue;
        apply(radio, client, config.blacklist_timeout, block);
    }
}

const std::vector<ApEntry*>& BlacklistSubworker::hearers_of(const ApEntry& ap)
{
    return hearing.hearers(*aps, ap);
}

void BlacklistSubworker::update_blacklists_nearby(const MacAddress& client, const ApEntry& ap,
                                                  const char* ssid, int radio_id, bool block)
{
    const DomainConfig& settings = *config;
    if (!settings.use_balance || ssid == nullptr || *ssid == '\0')
        return;
    // Every other AP counts: nothing to look up.
    if (settings.use_all_ap_balance) {
        // update_blacklists walks the whole map and also handles the own AP, so the lookups below
        // are not needed.
        update_blacklists(client, ap, settings, *aps, ssid, radio_id, block);
        return;
    }
    // `ap` is const here, so the own AP is changed through the map's entry. If its base MAC is not
    // in the map, its radios are left as they are.
    auto own = aps->table.find(ap.base_mac);
    if (own != aps->table.end())
        update_blacklists_on_ap(client, *own->second, settings, ssid, radio_id, block);
    const std::string name(ssid);
    // Hearers get the neighbour treatment: every serving radio, with no band or radio-id rule.
    for (ApEntry* x : hearers_of(ap))
        for (Radio& radio : x->radios.radios)
            if (serves(radio, name))
                apply(radio, client, settings.blacklist_timeout, block);
}

void BlacklistSubworker::neighbours_of(const ApEntry& ap, std::vector<ApEntry*>& out)
{
    out.clear();
    if (!config->use_all_ap_balance) {
        const std::vector<ApEntry*>& hearers = hearers_of(ap);
        // Copied into `out`, so the caller holds its own list.
        out.assign(hearers.begin(), hearers.end());
        return;
    }
    for (auto& entry : aps->table)
        if (entry.first != ap.base_mac)
            out.push_back(entry.second.get());
}

void BlacklistSubworker::unblock_around(const MacAddress& client, const char* ssid,
                                        const std::vector<ApEntry*>& neighbours)
{
    const DomainConfig& settings = *config;
    if (!settings.use_balance || ssid == nullptr || *ssid == '\0')
        return;
    const std::string name(ssid);
    // Only unblocks, with no band, own-AP or association test.
    for (ApEntry* x : neighbours)
        for (Radio& radio : x->radios.radios)
            if (serves(radio, name))
                radio.block_list.unblock(client);
}

void BlacklistSubworker::block_elsewhere(const MacAddress& client, const ApEntry& ap,
                                         const char* ssid, int radio_id)
{
    update_blacklists_nearby(client, ap, ssid, radio_id, true);
}

void BlacklistSubworker::unblock_elsewhere(const MacAddress& client, const ApEntry& ap,
                                           const char* ssid, int radio_id)
{
    update_blacklists_nearby(client, ap, ssid, radio_id, false);
}

void BlacklistSubworker::update_blacklists_by_rssi(const MacAddress& client, int rssi,
                                                   const ApEntry& ap, const char* ssid,
                                                   int radio_id)
{
    // A reading of 0 unblocks. With blacklist_thr_high at -70, a client at -60 is blocked
    // elsewhere, while -80 or 0 lifts the blocks.
    const bool strong = rssi != 0 && rssi > config->blacklist_thr_high;
    update_blacklists_nearby(client, ap, ssid, radio_id, strong);
}

void BlacklistSubworker::update_blacklists_by_rssi(const MacAddress& client, int rssi,
                                                   const ApEntry& ap,
                                                   const DomainConfig& settings, ApMap& map,
                                                   const char* ssid, int radio_id)
{
    if (!settings.use_balance)
        return;
    const bool strong = rssi != 0 && rssi > settings.blacklist_thr_high;
    // Same rule as above, applied over the given map and settings instead of the sub-worker's own.
    update_blacklists(client, ap, settings, map, ssid, radio_id, strong);
}

void BlacklistSubworker::disassociate_elsewhere(const MacAddress& client, const ApEntry& ap,
                                                const char* ssid)
{
    const DomainConfig& settings = *config;
    // The map form below repeats the use_balance and SSID checks before walking every AP.
    if (settings.use_all_ap_balance) {
        disassociate_elsewhere(client, ap, settings, *aps, ssid);
        return;
    }
    if (!settings.use_balance || ssid == nullptr || *ssid == '\0')
        return;
    for (ApEntry* x : hearers_of(ap))
        disassociate_on_ap(client, *x, settings, ssid);
}

void BlacklistSubworker::disassociate_elsewhere(const MacAddress& client, const ApEntry& ap,
                                                const DomainConfig& settings, ApMap& map,
                                                const char* ssid)
{
    if (!settings.use_balance || ssid == nullptr || *ssid == '\0')
        return;
    for (auto& entry : map.table) {
        // The client's own AP is skipped: it stays associated there.
        if (entry.first == ap.base_mac)
            continue;
        ApEntry& x = *entry.second;
        if (is_neighbour(x, ap, settings))
            disassociate_on_ap(client, x, settings, ssid);
    }
}

void BlacklistSubworker::disassociate_on_ap(const MacAddress& client, ApEntry& ap,
                                            const DomainConfig& settings, const char* ssid)
{
    if (!settings.use_balance || ssid == nullptr || *ssid == '\0')
        return;
    const std::string name(ssid);
    for (Radio& radio : ap.radios.radios) {
        // Only radios serving the SSID where the client is associated are touched.
        if (!serves(radio, name) || !is_associated(radio, client))
            continue;
        // The disassociation is queued with a block, and the client is dropped from the local
        // table at once so that load counts match it. dump logs the table only at Debug.
        radio.block_list.block_disassoc(client, settings.blacklist_timeout, ssid);
        radio.client_table.erase_client(client);
        radio.client_table.dump();
    }
}

}  // namespace rrm
