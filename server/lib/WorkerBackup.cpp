#include "WorkerBackup.h"

#include "ApEntry.h"
#include "RrmWorker.h"
#include "TpcDcaSubworker.h"

#include <memory>
#include <vector>

namespace rrm {

WorkerBackup::WorkerBackup(const std::string& domain, RrmWorker& worker)
    : worker_(worker), name_(domain)
{
    worker.run_locked([&] {
        const TpcDcaSubworker* planning = worker.subworkers.get_tpc_dca();
        rrm_status_ = planning->state;
        fbt_status_ = planning->fbt_status;
    });
}

bool WorkerBackup::for_each_ap(const std::function<void(const JsonReader& element)>&)
{
    return false;
}

bool WorkerBackup::restore_aps(RrmWorker& worker)
{
    std::vector<std::shared_ptr<ApEntry>> aps;
    worker_.run_locked([&] { aps = worker_.give_up_aps(); });
    worker.run_locked([&] {
        for (std::shared_ptr<ApEntry>& ap : aps)
            worker.take_ap(std::move(ap));
    });
    return true;
}

}  // namespace rrm
