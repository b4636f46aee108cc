#pragma once
// One domain's state handed from a domain worker that no longer runs
// (stopped by a restart or by a change of its domain's settings) to the
// domain's next worker, as a restore takes a backup: the planning states
// first, then the APs. The AP objects themselves move (RrmWorker::
// give_up_aps, take_ap): nothing is written as text or parsed, so the
// hand-over costs a few pointer moves and re-indexing per AP, however
// large the APs' forms would be, and holds nothing besides the two workers.

#include "DomainBackup.h"

#include <string>

namespace rrm {

class RrmWorker;

class WorkerBackup : public DomainBackup {
public:
    // `worker` must no longer run, and must outlive this object.
    WorkerBackup(const std::string& domain, RrmWorker& worker);

    const std::string& name() const override { return name_; }
    int rrm_status() const override { return rrm_status_; }
    int fbt_status() const override { return fbt_status_; }
    // The APs have no element form here: they are handed over whole
    // (restore_aps), never as elements. False, with nothing handed over.
    bool for_each_ap(const std::function<void(const JsonReader& element)>& ap) override;
    // Moves every AP of the stopped worker into `worker`; the stopped
    // worker is left without APs.
    bool restore_aps(RrmWorker& worker) override;

private:
    RrmWorker& worker_;
    const std::string name_;
    int rrm_status_ = 0;
    int fbt_status_ = 0;
};

}  // namespace rrm
