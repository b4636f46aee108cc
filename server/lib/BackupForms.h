#pragma once
// What a domain backup is made of, read from a live domain worker one piece
// at a time: first the head (the planning states and the base MACs of the
// APs of each list), then each AP's element, each read under the worker's
// lock for that AP alone and written out after the lock is released. So the
// one who writes a backup holds the MAC lists and one AP's forms at a time,
// and the domain's thread goes on between the APs.

#include "MacAddress.h"

#include <yajson/yajson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rrm {

class RrmWorker;

// The head of a domain backup.
struct BackupHead {
    int32_t rrm_status = 0;
    int32_t fbt_status = 0;
    // The day of the last daily run (DomainBackup::kDailyRunDay), when one
    // is known.
    std::optional<int64_t> daily_run_day;
    // The base MACs of the APs of "aps", "unanswered-aps" and "deleted-aps"
    // (DomainBackup::kLists), each list in ascending MAC order.
    std::vector<MacAddress> lists[3];
};

// The head, read under the worker's lock.
BackupHead read_backup_head(RrmWorker& worker);

// The backup element of the AP whose base MAC is `mac`, as compact text:
// its state (ApEntry::to_json) with each radio interface's VAPs in the full
// form (key holders, RRB key, links), then "board", "hw" and "serial". The
// AP is looked up by its base MAC in the list the head named it in (0 to
// 2), else in the other two (it moved meanwhile), never by a BSSID: another
// AP's radio may have that MAC. False when the domain no longer holds it.
bool read_backup_ap(RrmWorker& worker, int list, const MacAddress& mac, std::string& out);

// Replaces the short "vaps" of each radio interface of an AP state with the
// full VAPs of the radio of the same id in the fast-transition form
// (appended as the interface's last member). False when either value lacks
// its "radios" shape.
bool merge_full_vaps(yajson::JsonValue& state, const yajson::JsonValue& fbt);

}  // namespace rrm
