/*
 * Runs a query with its thread's Warning and Error records held, then asks the shared pace, under
 * the lock, whether to write them, and reads how many earlier queries were held back in the same
 * locked step.
 */
#include "PacedQueryRecords.h"

#include "Log.h"

namespace rrm {

int PacedQueryRecords::run(const std::function<int()>& query, int64_t now_s)
{
    HeldRecords held(KEPT);
    int result = 0;
    {
        HeldRecords::Scope scope(&held);
        result = query();
    }
    // A query with no records never consults the pace, so it does not use up a period.
    if (held.count() == 0)
        return result;
    unsigned long long queries_held = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Not this period: the held records are never written.
        if (!pace_.allow(now_s))
            return result;
        queries_held = pace_.held_back();
    }
    // Written outside the lock, so writers on other threads do not wait on it.
    held.write_kept();
    if (held.count() > held.kept())
        RRM_WARNING("%s: %llu more Warning and Error records of this query not written", kind_,
                    held.count() - held.kept());
    if (queries_held != 0)
        RRM_WARNING("%s: the records of %llu more queries held back since the last such records",
                    kind_, queries_held);
    return result;
}

}  // namespace rrm
