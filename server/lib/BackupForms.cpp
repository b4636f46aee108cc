/*
 * Reads a live domain worker's state for a backup in small pieces, each inside run_locked.
 * read_backup_head takes the planning states and the base MACs of the three AP maps.
 * read_backup_ap copies one AP's forms into writers inside the lock; then, after the lock is
 * released, it splices in the full VAPs, adds the identity and serialises compactly.
 * merge_full_vaps does that splice by radio id. Callers read the head first, then ask for each
 * listed MAC with the list index the head gave it.
 */
#include "BackupForms.h"

#include "ApEntry.h"
#include "ApMap.h"
#include "JsonWriter.h"
#include "RrmWorker.h"
#include "TpcDcaSubworker.h"

namespace rrm {

namespace {

// The worker's map of list `list` of a backup, in DomainBackup::kLists order.
const ApMap& map_of(const RrmWorker& worker, int list)
{
    // Index 0 and 1 map to their lists; any other value, 2 included, gives aps_to_delete.
    switch (list) {
    case 0:
        return worker.aps;
    case 1:
        return worker.unanswered_aps;
    default:
        return worker.aps_to_delete;
    }
}

const yajson::JsonValue* member_of(const yajson::JsonValue& object, const char* key)
{
    // A non-object gives null, so the lookup chains in merge_full_vaps simply stop.
    return object.is_object() ? object.as_object().find(key) : nullptr;
}

}  // namespace

BackupHead read_backup_head(RrmWorker& worker)
{
    BackupHead head;
    worker.run_locked([&] {
        const TpcDcaSubworker* planning = worker.subworkers.get_tpc_dca();
        head.rrm_status = planning->state;
        head.fbt_status = planning->fbt_pending_status();
        // The sentinel leaves the optional empty, so the head carries no day.
        if (planning->last_daily_run_day != TpcDcaSubworker::kNoDailyRunDay)
            head.daily_run_day = planning->last_daily_run_day;
        for (int list = 0; list < 3; ++list) {
            const ApMap& map = map_of(worker, list);
            head.lists[list].reserve(map.size());
            // sorted() yields the ascending MAC order the head promises.
            for (const auto* entry : map.sorted())
                head.lists[list].push_back(entry->first);
        }
    });
    return head;
}

bool read_backup_ap(RrmWorker& worker, int list, const MacAddress& mac, std::string& out)
{
    JsonWriter state("");
    JsonWriter fbt("");
    FactorySettings identity;
    bool found = false;
    worker.run_locked([&] {
        // Where the head found it first; an AP that moved since answers
        // from its new list, under the same base MAC.
        for (const int at : {list, (list + 1) % 3, (list + 2) % 3}) {
            const ApMap& map = map_of(worker, at);
            const auto it = map.table.find(mac);
            if (it == map.table.end())
                continue;
            const ApEntry& ap = *it->second;
            ap.to_json(state);
            ap.vaps_to_json_full(fbt);
            // Copied inside the lock, because it is read after run_locked returns.
            identity = ap.factory;
            found = true;
            return;
        }
    });
    if (!found)
        return false;
    // From here on only the copies made inside the lock are used, so the merge and serialisation
    // do not hold up the worker's thread.
    yajson::JsonValue& element = state.resolve();
    merge_full_vaps(element, fbt.resolve());
    element.set("board", yajson::JsonValue::make_string(identity.board));
    element.set("hw", yajson::JsonValue::make_string(identity.hw));
    element.set("serial", yajson::JsonValue::make_string(identity.serial));
    yajson::SerializeOptions options;
    options.indent = -1;
    out = yajson::serialize(options, element);
    return true;
}

bool merge_full_vaps(yajson::JsonValue& state, const yajson::JsonValue& fbt)
{
    yajson::JsonValue* radios = state.is_object() ? state.as_object().find("radios") : nullptr;
    yajson::JsonValue* interfaces =
        radios && radios->is_object() ? radios->as_object().find("interfaces") : nullptr;
    const yajson::JsonValue* full = member_of(fbt, "radios");
    // Returns before any change. The result is not checked, so the element keeps its short VAPs.
    if (!interfaces || !interfaces->is_array() || !full || !full->is_array())
        return false;
    for (yajson::JsonValue& interface : interfaces->as_array()) {
        const yajson::JsonValue* id = member_of(interface, "id");
        // An interface without an integer id keeps its short VAPs.
        if (!id || !id->is_integer())
            continue;
        for (const yajson::JsonValue& radio : full->as_array()) {
            const yajson::JsonValue* radio_id = member_of(radio, "id");
            const yajson::JsonValue* vaps = member_of(radio, "vaps");
            if (!radio_id || !radio_id->is_integer() || !vaps ||
                radio_id->as_integer() != id->as_integer())
                continue;
            // Erase, then set, so "vaps" moves to the interface's last member. If several full
            // radios share the id, the last one wins.
            interface.as_object().erase("vaps");
            interface.set("vaps", *vaps);
        }
    }
    return true;
}

}  // namespace rrm
