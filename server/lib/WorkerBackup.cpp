/*
 * Copies a stopped domain worker's planning states when built, then gives the whole worker to the
 * domain's next worker; no AP is ever passed as an element.
 */
#include "WorkerBackup.h"

#include "RrmWorker.h"
#include "TpcDcaSubworker.h"

#include <utility>

namespace rrm {

WorkerBackup::WorkerBackup(const std::string& domain, std::shared_ptr<RrmWorker> worker)
    : worker_(std::move(worker)), name_(domain)
{
    // The stopped worker's lock is taken once, here, so both planning states are read in one
    // consistent step.
    worker_->run_locked([&] {
        const TpcDcaSubworker* planning = worker_->subworkers.get_tpc_dca();
        rrm_status_ = planning->state;
        fbt_status_ = planning->fbt_pending_status();
    });
}

bool WorkerBackup::for_each_ap(const std::function<void(const JsonReader& element)>&)
{
    return false;
}

bool WorkerBackup::restore_aps(RrmWorker& worker)
{
    worker.run_locked([&] { worker.carry_from(worker_); });
    return true;
}

}  // namespace rrm
