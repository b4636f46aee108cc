// The probe balancer's release of the clients of APs whose sessions ended:
// queued, and done a share at a time between the worker's messages.

#include "LoadBalancerSubworker.h"

#include "ApEntry.h"
#include "BlacklistSubworker.h"
#include "ClientHolders.h"
#include "Radio.h"
#include "RrmWorker.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace rrm {

void LoadBalancerSubworker::queue_release(const std::shared_ptr<ApEntry>& ap)
{
    Release release;
    release.ap = ap;
    for (Radio& radio : ap->radios.radios) {
        ReleasedRadio taken;
        taken.mac = radio.mac;
        taken.id = static_cast<int>(radio.id);
        // Its MAC is another AP's radio: the rounds and blocks of that MAC
        // are the other AP's clients'.
        taken.own = radio_mac_owner_elsewhere(*ap, radio) == nullptr;
        taken.clients.swap(radio.client_table.clients);
        release.radios.push_back(std::move(taken));
    }
    releases.push_back(std::move(release));
}

bool LoadBalancerSubworker::continue_release(Release& release, std::size_t& steps)
{
    BlacklistSubworker* blacklist = worker->subworkers.get_blacklist();
    blacklist->neighbours_of(*release.ap, around);
    const std::size_t per_client = 1 + around.size();
    // A client leaves as by its disassociation: nothing is lifted while an
    // AP anywhere in the domain holds it as recently or more (the rule of
    // every road, ClientHolders.h). The domain is asked once a share, for
    // the share's clients that have a block around to lift, and what that
    // costs is counted in the share's steps: the radios of the domain each
    // looked at from its smaller side, so a share's question costs what the
    // same clients' disassociations would, and never more than a pass may
    // take. The radios' sizes, in order, tell that cost before a client is
    // taken in.
    sizes.clear();
    std::size_t radios = 0;
    for (const ApMap* map : {aps, unanswered_aps})
        for (const auto& entry : map->table)
            for (const Radio& radio : entry.second->radios.radios) {
                ++radios;
                if (!radio.client_table.clients.empty())
                    sizes.push_back(radio.client_table.clients.size());
            }
    std::sort(sizes.begin(), sizes.end());
    // Those sizes, and the question's walk of every radio.
    steps = steps > 2 * radios ? steps - 2 * radios : 0;
    std::size_t larger = 0;  // sizes[larger] is the first above the share's count
    share.clear();
    share_since.clear();
    std::vector<std::size_t> finished;
    std::size_t taken = 0;
    bool done = true;
    while (release.radio < release.radios.size()) {
        ReleasedRadio& radio = release.radios[release.radio];
        if (!release.started) {
            release.next = radio.clients.begin();
            release.started = true;
        }
        for (; release.next != radio.clients.end(); ++release.next) {
            // At least one client a share, whatever the domain's size.
            if (steps == 0 && taken != 0) {
                done = false;
                break;
            }
            steps = steps > per_client ? steps - per_client : 0;
            ++taken;
            if (!radio.own)
                continue;
            const MacAddress& client = release.next->first;
            end_round_from(client, radio.mac);
            if (!blocked_around(client))
                continue;
            // One more client asked of every radio that holds more than
            // the share asks already.
            if (share_since.count(client) == 0) {
                while (larger < sizes.size() && sizes[larger] <= share_since.size())
                    ++larger;
                const std::size_t cost = sizes.size() - larger;
                steps = steps > cost ? steps - cost : 0;
            }
            auto [it, fresh] = share_since.emplace(client, release.next->second.assoc_time);
            if (!fresh)
                it->second = std::max(it->second, release.next->second.assoc_time);
            share.push_back(&*release.next);
        }
        if (!done)
            break;
        finished.push_back(release.radio);
        ++release.radio;
        release.started = false;
    }
    held.clear();
    find_held_clients({aps, unanswered_aps}, release.ap.get(), share_since, held);
    for (const auto* entry : share)
        if (held.count(entry->first) == 0)
            blacklist->unblock_around(entry->first, entry->second.ssid.c_str(), around);
    // What a radio held goes as soon as its clients are released.
    for (std::size_t index : finished)
        release.radios[index].clients = {};
    return done;
}

bool LoadBalancerSubworker::blocked_around(const MacAddress& client) const
{
    for (const ApEntry* other : around)
        for (const Radio& radio : other->radios.radios)
            if (radio.block_list.members.count(client) != 0)
                return true;
    return false;
}

bool LoadBalancerSubworker::continue_releases(std::size_t steps)
{
    while (!releases.empty()) {
        if (!continue_release(releases.front(), steps))
            return true;
        releases.pop_front();
    }
    return false;
}

void LoadBalancerSubworker::settle_release(const ApEntry& ap)
{
    for (auto it = releases.begin(); it != releases.end(); ++it) {
        if (it->ap.get() != &ap)
            continue;
        std::size_t unbounded = std::numeric_limits<std::size_t>::max();
        continue_release(*it, unbounded);
        releases.erase(it);
        return;
    }
}

}  // namespace rrm
