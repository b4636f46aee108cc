/*
 * Holds the context every sub-worker shares, runs its timers, and tells whether a radio's MAC
 * already belongs to another AP's radio in the active or the unanswered map.
 */
#include "IRrmSubworker.h"

#include "ApEntry.h"
#include "ApMap.h"
#include "Radio.h"

namespace rrm {

IRrmSubworker::IRrmSubworker(const DomainConfig* settings, const std::string* name,
                             RrmWorker* owner, ApMap* active, ApMap* deleted, ApMap* unanswered)
    : config(settings),
      domain_name(name),
      worker(owner),
      aps(active),
      aps_to_delete(deleted),
      unanswered_aps(unanswered)
{
}

IRrmSubworker::~IRrmSubworker() = default;

void IRrmSubworker::poll_timers()
{
    timers.poll();
}

const ApEntry* IRrmSubworker::radio_mac_owner_elsewhere(const ApEntry& ap,
                                                       const Radio& radio) const
{
    // The active map is checked before the unanswered one, so an owner found there is returned
    // first; a map that is null is skipped.
    for (const ApMap* map : {aps, unanswered_aps}) {
        if (map == nullptr)
            continue;
        auto it = map->index.table.find(radio.mac);
        if (it == map->index.table.end())
            continue;
        const ApStorageEntry& entry = it->second;
        // An index entry with no AP, or one naming this same AP, is no conflict.
        if (!entry.ap || entry.ap.get() == &ap)
            continue;
        // Only another AP's radio counts: a VAP BSSID that happens to equal
        // the MAC names no radio of a round.
        for (const Radio& other : entry.ap->radios.radios)
            if (static_cast<int32_t>(other.id) == entry.radio_id && other.mac == radio.mac)
                return entry.ap.get();
    }
    return nullptr;
}

}  // namespace rrm
