#pragma once
// One domain's state handed from a domain worker that no longer runs
// (stopped by a restart or by a change of its domain's settings) to the
// domain's next worker, as a restore takes a backup: the planning states
// first, then the APs. The AP objects themselves move (RrmWorker::
// carry_from): nothing is written as text or parsed, and the move is made
// under the next worker's lock the first time it is taken, not by the
// caller, whose time so does not grow with the domain.

#include "DomainBackup.h"

#include <memory>
#include <string>

namespace rrm {

class RrmWorker;

class WorkerBackup : public DomainBackup {
public:
    // `worker` must no longer run.
    WorkerBackup(const std::string& domain, std::shared_ptr<RrmWorker> worker);

    const std::string& name() const override { return name_; }
    int rrm_status() const override { return rrm_status_; }
    int fbt_status() const override { return fbt_status_; }
    // None here: the day of the last daily run goes over with the APs
    // (RrmWorker::on_locked).
    std::optional<int64_t> daily_run_day() const override { return std::nullopt; }
    // The APs have no element form here: they are handed over whole
    // (restore_aps), never as elements. False, with nothing handed over.
    bool for_each_ap(const std::function<void(const JsonReader& element)>& ap) override;
    // Leaves the stopped worker to `worker` (RrmWorker::carry_from), which
    // takes its APs before anything else it does.
    bool restore_aps(RrmWorker& worker) override;

private:
    std::shared_ptr<RrmWorker> worker_;
    const std::string name_;
    int rrm_status_ = 0;
    int fbt_status_ = 0;
};

}  // namespace rrm
