// The probe balancer's release of the clients of APs whose sessions ended:
// queued, and done a share at a time between the worker's messages.

#include "LoadBalancerSubworker.h"

#include "ApEntry.h"
#include "BlacklistSubworker.h"
#include "Radio.h"
#include "RrmWorker.h"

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
    while (release.radio < release.radios.size()) {
        ReleasedRadio& radio = release.radios[release.radio];
        if (!release.started) {
            release.next = radio.clients.begin();
            release.started = true;
        }
        for (; release.next != radio.clients.end(); ++release.next) {
            if (steps == 0)
                return false;
            steps = steps > per_client ? steps - per_client : 0;
            if (!radio.own)
                continue;
            const MacAddress& client = release.next->first;
            end_round_from(client, radio.mac);
            // A client that roamed on to one of the APs around is held there
            // by these very blocks. Only the APs around are asked: they are
            // where the blocks would be lifted, and asking the whole domain
            // for every client of a batch of large APs is what made a batch
            // cost its square.
            if (held_around(client, release.next->second.assoc_time, *release.ap))
                continue;
            blacklist->unblock_around(client, release.next->second.ssid.c_str(), around);
        }
        // What it held goes as soon as it is released.
        radio.clients = {};
        ++release.radio;
        release.started = false;
    }
    return true;
}

bool LoadBalancerSubworker::held_around(const MacAddress& client, int64_t since,
                                         const ApEntry& released) const
{
    for (const ApEntry* other : around) {
        if (other == &released)
            continue;
        for (const Radio& radio : other->radios.radios) {
            auto it = radio.client_table.clients.find(client);
            if (it != radio.client_table.clients.end() && it->second.assoc_time >= since)
                return true;
        }
    }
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
