/*
 * Keeps a radio's two client tables keyed by MAC. The associated clients are recorded one by one
 * from events (add_client, update_rssi, erase_client) or replaced all at once from an AP's
 * "assoclist" (from_json). The expected stations come from steering decisions, and
 * age_expected_stas counts them down one call per second. Both tables refuse new MACs at
 * MAX_CLIENTS but still let a MAC they hold be replaced. from_json moves the old table aside so
 * the clients the new list drops end up in `left`, which stays filled until the next from_json or
 * clear.
 */
#include "AssocMap.h"

#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"

#include <cstddef>
#include <ctime>

namespace rrm {

int read_rssi(const JsonReader& object, const char* key)
{
    // The range check comes before get_int, so an out-of-range number never reaches it. 0 is the
    // value the rest treats as no reading: update_rssi refuses it.
    return object.int_in_range(key) ? object.get_int(key) : 0;
}

AssocClient::AssocClient(int rssi, int64_t assoc_time, const std::string& ssid, bool no_balance,
                         bool need_ack)
    : rssi(rssi), assoc_time(assoc_time), ssid(ssid), no_balance(no_balance), need_ack(need_ack)
{
}

void AssocClient::to_json(JsonWriter& object) const
{
    object.add_int("dbm-signal", rssi);
    object.add_string("ssid", ssid.c_str());
    object.add_int("no-balance", no_balance ? 1 : 0);
}

bool AssocMap::add_client(const MacAddress& mac, int rssi, const char* ssid, bool no_balance,
                          bool need_ack)
{
    // Returns true here, unlike a full table: nothing is recorded, but it is not reported as a
    // refusal.
    if (!ssid || !*ssid)
        return true;
    // A MAC already in the table passes even at the cap: put_client erases it before inserting, so
    // the size never goes past MAX_CLIENTS.
    if (clients.size() >= static_cast<std::size_t>(MAX_CLIENTS) && clients.count(mac) == 0)
        return false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    put_client(mac, AssocClient(rssi, static_cast<int64_t>(now.tv_sec), ssid, no_balance, need_ack));
    return true;
}

void AssocMap::put_client(const MacAddress& mac, const AssocClient& client)
{
    // emplace does not overwrite an existing key, so without this erase a replaced client would
    // keep its old record.
    erase_client(mac);
    clients.emplace(mac, client);
}

int AssocMap::update_rssi(const MacAddress& mac, int rssi)
{
    auto it = clients.find(mac);
    // Any reading of 0 or above counts as no reading. For example, -60 is stored and returns 1,
    // while 0 or 5 leaves the old value and returns 0, as does an unknown MAC.
    if (it == clients.end() || rssi >= 0)
        return 0;
    it->second.rssi = rssi;
    return 1;
}

void AssocMap::erase_client(const MacAddress& mac)
{
    clients.erase(mac);
}

bool AssocMap::add_expected_sta(const MacAddress& mac, const ExpectedSta& sta)
{
    // Returns true with nothing stored: the client has already arrived.
    if (clients.count(mac))
        return true;
    if (expected.size() >= static_cast<std::size_t>(MAX_CLIENTS) && expected.count(mac) == 0)
        return false;
    // Erasing first lets a repeated decision's new ttl and AP replace the old entry, because
    // emplace alone would keep the old one.
    erase_expected_sta(mac);
    expected.emplace(mac, sta);
    return true;
}

void AssocMap::erase_expected_sta(const MacAddress& mac)
{
    expected.erase(mac);
}

void AssocMap::age_expected_stas()
{
    for (auto it = expected.begin(); it != expected.end();) {
        // Compared before lowering, so no ttl can wrap below INT32_MIN.
        if (it->second.ttl <= 1) {
            // An entry added with ttl 3 becomes 2, then 1, and is erased on the third call.
            it = expected.erase(it);
        } else {
            --it->second.ttl;
            ++it;
        }
    }
}

int AssocMap::announced_by(const MacAddress& ap_mac) const
{
    int count = 0;
    for (const auto& entry : expected)
        if (entry.second.announced && entry.second.ap_mac == ap_mac)
            ++count;
    return count;
}

void AssocMap::clear()
{
    clients.clear();
    expected.clear();
    left.clear();
}

void AssocMap::dump() const
{
    // Called on every change of the table: with Debug off it must not cost
    // a walk of the radio's clients.
    if (!log_enabled(LOG_LEVEL_DEBUG))
        return;
    RRM_DEBUG("Assocc clients:  %zu - %zu", clients.size(), expected.size());
    std::size_t n = 0;
    for (const auto& entry : clients) {
        ++n;
        const PeerText ssid(entry.second.ssid);
        RRM_DEBUG("Client (%zu/%zu) %s - %s rssi %d no_balance %d", n, clients.size(),
                  mac_to_string(entry.first).c_str(), ssid.c_str(), entry.second.rssi,
                  entry.second.no_balance ? 1 : 0);
    }
}

void AssocMap::to_json(JsonWriter& array) const
{
    for (const auto* entry : entries_by_mac(clients)) {
        JsonWriter object = array.add_object("");
        object.add_string("mac", mac_to_string(entry->first).c_str());
        object.add_int("dbm-signal", entry->second.rssi);
        object.add_string("ssid", entry->second.ssid.c_str());
        object.add_int("no-balance", entry->second.no_balance ? 1 : 0);
    }
}

int AssocMap::from_json(const JsonReader& assoclist)
{
    // Returns 0 and leaves both `clients` and `left` untouched.
    if (assoclist.is_null())
        return 0;
    std::unordered_map<MacAddress, AssocClient, MacHash> before;
    // The table is rebuilt from empty, and the old records wait in `before` until `left` is
    // formed.
    before.swap(clients);
    int left_out = 0;
    const int count = assoclist.size();
    for (int i = 0; i < count; ++i) {
        JsonReader element = assoclist.child(i);
        if (element.is_null())
            continue;
        const int rssi = read_rssi(element);
        const char* ssid = element.get_string("ssid");
        MacAddress key;
        if (!read_station_mac(element.get_string("mac"), key) || !*ssid || !ssid_fits(ssid))
            continue;
        // The first element of a MAC wins.
        if (clients.size() >= static_cast<std::size_t>(MAX_CLIENTS)) {
            // Only MACs not yet taken are counted. With 2007 taken, two new MACs add 2, and a
            // repeat of a taken MAC adds 0.
            left_out += clients.count(key) == 0 ? 1 : 0;
            continue;
        }
        // emplace keeps the first element of a MAC. List clients get assoc_time 0 and both flags
        // false.
        clients.emplace(key, AssocClient(rssi, 0, ssid, false, false));
    }
    // Filled only after the whole list is read, with the old records moved out of `before`.
    left.clear();
    for (auto& entry : before)
        if (clients.count(entry.first) == 0)
            left.emplace_back(entry.first, std::move(entry.second));
    return left_out;
}

}  // namespace rrm
