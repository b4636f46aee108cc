#include "BlacklistSubworker.h"

#include "ApEntry.h"
#include "ApMap.h"
#include "AssocMap.h"
#include "ClientHolders.h"
#include "DomainConfig.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "LoadBalancerSubworker.h"
#include "Log.h"
#include "MacAddress.h"
#include "Radio.h"
#include "RrmProblist.h"
#include "RrmWorker.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace rrm {

namespace {

// Seconds a round started here waits for its answers.
constexpr int32_t PROBE_ROUND_SECONDS = 5;

bool steering_paused(const RrmWorker& worker)
{
    return worker.load_balancer_stop || worker.load_balancer_lock || worker.steering_held;
}

}  // namespace

BlacklistSubworker::BlacklistSubworker(const DomainConfig* settings, const std::string* name,
                                       RrmWorker* owner, ApMap* active, ApMap* deleted,
                                       ApMap* unanswered)
    : IRrmSubworker(settings, name, owner, active, deleted, unanswered)
{
    timer_callback = [this] { process_timer(); };
    // Periodic: the tick keeps its beat even when one run throws.
    timers.add_periodic(timer_callback, TICK_TIMER, FIRST_TICK_DELAY_S, 1);
}

BlacklistSubworker::~BlacklistSubworker() = default;

void BlacklistSubworker::force_optimization()
{
}

void BlacklistSubworker::stop()
{
}

bool BlacklistSubworker::process_message(const JsonReader& message, const char* cmd, ApEntry* ap)
{
    if (std::strcmp(cmd, "rrm-assoc-state-changed") == 0)
        process_assoc_state_changed(message, ap);
    return true;
}

void BlacklistSubworker::process_timer()
{
    if (!steering_paused(*worker)) {
        for (auto& entry : aps->table)
            post_disassoc_request(entry.second.get());
        worker->broadcast_buffer_flush();
        for (auto& entry : aps->table)
            for (Radio& radio : entry.second->radios.radios)
                radio.block_list.tick();
        keep_renewals_of_held_clients();
        for (auto& entry : aps->table)
            post_blacklist(entry.second.get());
        worker->broadcast_buffer_flush();
    } else {
        // The blocks the APs hold run out all the same.
        for (auto& entry : aps->table)
            for (Radio& radio : entry.second->radios.radios)
                radio.block_list.age_held();
    }
    report_refused_blocks();
    // What was queued and not sent (paused steering, APs that are not
    // active) is not kept for later.
    aps->clear_blacklist_changes();
    aps_to_delete->clear_blacklist_changes();
    unanswered_aps->clear_blacklist_changes();
}

void BlacklistSubworker::keep_renewals_of_held_clients()
{
    // A block is renewed only while it holds a client somewhere: never on
    // the radio the client is associated with, nor for a client no radio
    // holds any more (its AP reported it gone while steering was paused,
    // and so lifted nothing; the blocks' counts stood still meanwhile while
    // the APs' ran down, so their renewal came due after the pause).
    std::unordered_map<MacAddress, int64_t, MacHash> renewed;
    for (auto& entry : aps->table)
        for (Radio& radio : entry.second->radios.radios)
            for (const MacAddress& client : radio.block_list.renewed)
                renewed.emplace(client, 0);
    if (renewed.empty())
        return;
    std::unordered_set<MacAddress, MacHash> held;
    find_held_clients({aps, unanswered_aps}, nullptr, renewed, held);
    for (auto& entry : aps->table)
        for (Radio& radio : entry.second->radios.radios) {
            for (const MacAddress& client : radio.block_list.renewed)
                if (held.count(client) == 0 || radio.client_table.clients.count(client) != 0)
                    radio.block_list.forget_renewed(client);
            radio.block_list.renewed.clear();
        }
}

void BlacklistSubworker::report_refused_blocks()
{
    uint64_t refused = 0;
    const ApEntry* first_ap = nullptr;
    uint32_t first_radio = 0;
    for (ApMap* map : {aps, unanswered_aps}) {
        for (auto& entry : map->table) {
            for (Radio& radio : entry.second->radios.radios) {
                if (radio.block_list.refused == 0)
                    continue;
                if (first_ap == nullptr) {
                    first_ap = entry.second.get();
                    first_radio = radio.id;
                }
                refused += radio.block_list.refused;
                radio.block_list.refused = 0;
            }
        }
    }
    if (refused == 0 || !worker->record_allowed(refused_block_records))
        return;
    RRM_WARNING("Blocks of %llu clients refused, first on radio %d of AP %s: a block list holds "
                "at most %zu clients (%llu more such records since the last)",
                static_cast<unsigned long long>(refused), static_cast<int>(first_radio),
                mac_to_string(first_ap->base_mac).c_str(), RadioBlacklist::MAX_MEMBERS,
                refused_block_records.held_back());
}

void BlacklistSubworker::post_disassoc_request(ApEntry* ap)
{
    bool pending = false;
    for (const Radio& radio : ap->radios.radios)
        pending = pending || !radio.block_list.disassoc.empty();
    if (!pending)
        return;
    JsonWriter message("rrm", "rrm-disassoc-request", "");
    message.add_string("ap-mac", mac_to_string(ap->base_mac).c_str());
    message.add_string("domain", domain_name->c_str());
    JsonWriter radios = message.add_array("radios");
    for (Radio& radio : ap->radios.radios) {
        if (!radio.block_list.disassoc.empty()) {
            radio.disassoc_list_to_json(radios);
            radio.block_list.disassoc_sent(config->blacklist_timeout);
        }
    }
    worker->broadcast_buffer_add(message.to_string(), ap->session);
}

void BlacklistSubworker::post_blacklist(ApEntry* ap)
{
    bool pending = false;
    for (const Radio& radio : ap->radios.radios)
        pending = pending || !radio.block_list.changes.empty();
    if (!pending)
        return;
    JsonWriter message("rrm", "rrm-blacklist", "");
    JsonWriter radios = message.add_array("radios");
    for (Radio& radio : ap->radios.radios) {
        if (!radio.block_list.changes.empty()) {
            radio.blacklist_to_json(radios);
            radio.block_list.changes_sent(config->blacklist_timeout);
        }
    }
    message.add_string("ap-mac", mac_to_string(ap->base_mac).c_str());
    message.add_string("domain", domain_name->c_str());
    worker->broadcast_buffer_add(message.to_string(), ap->session);
}

void BlacklistSubworker::post_disassoc_requests()
{
    for (auto& entry : aps->table)
        post_disassoc_request(entry.second.get());
    worker->broadcast_buffer_flush();
}

void BlacklistSubworker::post_blacklists()
{
    for (auto& entry : aps->table)
        post_blacklist(entry.second.get());
    worker->broadcast_buffer_flush();
}

void BlacklistSubworker::process_assoc_state_changed(const JsonReader& message, ApEntry* ap)
{
    const char* sta_mac = message.get_string("sta-mac");
    const char* ssid = message.get_string("ssid");
    const char* state = message.get_string("state");
    int rssi = read_rssi(message);
    const int radio_id = message.get_int("radio");

    if (!config->use_balance)
        return;
    const int lock_balancer = steering_paused(*worker) ? 1 : 0;
    RRM_DEBUG("Assocc state change client %s rssi %d state %s radio_id %d ssid %s (ap %s) "
              "lock_balancer %d",
              PeerText(sta_mac).c_str(), rssi, PeerText(state).c_str(), radio_id,
              PeerText(ssid).c_str(), mac_to_string(ap->base_mac).c_str(), lock_balancer);
    if (lock_balancer)
        return;
    // The text goes on in probe requests: only a station's MAC.
    MacAddress client;
    if (!read_station_mac(sta_mac, client) || *ssid == '\0')
        return;

    const int low = config->blacklist_thr_low;
    const int high = config->blacklist_thr_high;
    if (std::strcmp(state, "unstable") == 0)
        rssi = low;

    // The radio first: a report for a radio the AP does not have changes
    // nothing (and writes no record, as any peer could repeat it).
    Radio* radio = nullptr;
    for (Radio& r : ap->radios.radios)
        if (static_cast<int64_t>(r.id) == radio_id)
            radio = &r;
    if (radio == nullptr)
        return;
    // The SSID starts a probe round: a text longer than an SSID is kept by
    // none.
    if (!ssid_fits(ssid)) {
        worker->report_ssid_refused(*ap, "rrm-assoc-state-changed", radio_id, sta_mac, ssid);
        return;
    }
    const MacAddress radio_mac = radio->mac;
    auto found = radio->client_table.clients.find(client);
    if (found == radio->client_table.clients.end())
        return;
    const int old = found->second.rssi;
    const int64_t assoc_time = found->second.assoc_time;
    const bool no_balance = found->second.no_balance;

    if (rssi != 0)
        radio->client_table.update_rssi(client, rssi);
    radio->client_table.dump();
    const int band = radio->get_band();
    if (no_balance)
        return;

    // Another AP that holds the client as recently or more (the rule of
    // every road: ClientHolders.h): the weak report is about a client
    // already gone.
    std::unordered_set<MacAddress, MacHash> held;
    find_held_clients({aps, unanswered_aps}, ap, {{client, assoc_time}}, held);
    const bool newer = !held.empty();

    if (old != 0 && old > low && rssi <= low)
        update_blacklists_by_rssi(client, rssi, *ap, ssid, radio_id);

    LoadBalancerSubworker* balancer = worker->subworkers.get_load_balancer();
    if (rssi <= low && !newer) {
        RrmProblist& rounds = balancer->get_problist();
        rounds.add(client, radio_mac, PROBE_ROUND_SECONDS, ssid);
        if (!balancer->post_probe_req(ap, sta_mac, ssid, 0, band))
            rounds.remove(client);
        return;
    }
    // A strong report ends the client's round only from the radio the
    // round started on: the AP a client roamed away from may still report
    // it, and that report must not drop the round its new AP waits on for
    // the ack.
    if (rssi != 0 && rssi > high)
        balancer->end_round_from(client, radio_mac);
}

}  // namespace rrm
