/*
 * Finds which of the asked-about clients some radio in the given AP maps still holds with a record
 * at least as recent as the time each is being let go, with one AP skipped, and counts the
 * look-ups made along the way.
 */
#include "ClientHolders.h"

#include "ApEntry.h"
#include "ApMap.h"
#include "Radio.h"

namespace rrm {

std::size_t find_held_clients(std::initializer_list<const ApMap*> maps, const ApEntry* except,
                              const std::unordered_map<MacAddress, int64_t, MacHash>& since,
                              std::unordered_set<MacAddress, MacHash>& held)
{
    std::size_t lookups = 0;
    // When no client is asked about, it returns 0 and leaves held as it was.
    if (since.empty())
        return lookups;
    const auto check = [&](const MacAddress& client, int64_t at) {
        auto it = since.find(client);
        // A holder record of time 0 keeps the client whatever time it is asked about.
        if (it != since.end() && holds_as_recent(at, it->second))
            held.insert(client);
    };
    for (const ApMap* map : maps)
        for (const auto& entry : map->table) {
            // The excluded AP is matched by base MAC as well as by pointer, so an entry under its
            // key is skipped in every map passed.
            if (except != nullptr &&
                (entry.first == except->base_mac || entry.second.get() == except))
                continue;
            for (const Radio& radio : entry.second->radios.radios) {
                const auto& clients = radio.client_table.clients;
                ++lookups;
                // Each radio is walked from its smaller side: a radio with 3 clients, asked about
                // 10, costs 1+3 look-ups; one with 40 clients costs 1+10.
                if (clients.size() < since.size()) {
                    lookups += clients.size();
                    for (const auto& client : clients)
                        check(client.first, client.second.assoc_time);
                } else {
                    lookups += since.size();
                    for (const auto& wanted : since) {
                        auto it = clients.find(wanted.first);
                        if (it != clients.end())
                            check(it->first, it->second.assoc_time);
                    }
                }
            }
        }
    return lookups;
}

}  // namespace rrm
