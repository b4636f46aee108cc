/*
 * Restores domain backups held in already parsed JSON: restore_each wraps each array element in a
 * ParsedDomainBackup, for_each_ap walks its three AP lists, and the base restore_aps feeds each AP
 * to the worker under its lock.
 */
#include "DomainBackup.h"

#include "RrmWorker.h"

namespace rrm {

std::optional<int64_t> DomainBackup::daily_run_day_of(const JsonReader& backup)
{
    return backup.try_get_int64(kDailyRunDay);
}

bool DomainBackup::restore_aps(RrmWorker& worker)
{
    return for_each_ap([&](const JsonReader& element) {
        worker.run_locked([&] { worker.restore_ap(element); });
    });
}

// backup_ keeps a reference, so the reader passed in must outlive this object; in restore_each it
// lives until restore returns.
ParsedDomainBackup::ParsedDomainBackup(const JsonReader& backup)
    : backup_(backup), name_(backup.get_string("name"))
{
}

void ParsedDomainBackup::restore_each(const JsonReader& list,
                                      const std::function<bool(DomainBackup& backup)>& restore)
{
    if (!list.is_array())
        return;
    for (int i = 0; i < list.size(); ++i) {
        const JsonReader element = list.child(i);
        if (element.is_null())
            continue;
        ParsedDomainBackup backup(element);
        restore(backup);
    }
}

bool ParsedDomainBackup::for_each_ap(const std::function<void(const JsonReader& element)>& ap)
{
    for (const char* list : kLists) {
        const JsonReader elements = backup_.child(list);
        if (elements.is_null())
            continue;
        for (int i = 0; i < elements.size(); ++i) {
            const JsonReader element = elements.child(i);
            if (!element.is_null())
                ap(element);
        }
    }
    // A parsed object is already read whole, so its lists are always read to their end.
    return true;
}

}  // namespace rrm
