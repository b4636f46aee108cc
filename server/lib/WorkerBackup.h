#pragma once
// One domain's backup read from a domain worker that no longer runs (stopped
// by a restart or by a change of its domain's settings), as a restore takes
// it: the planning states and the base MACs of the APs first, then each AP
// in the form its backup file would hold it, made and parsed one at a time.
// So a domain's state goes to its next worker through the very forms a file
// carries, without a file, and the carry-over holds one AP's forms besides
// the two workers.

#include "BackupForms.h"
#include "DomainBackup.h"

#include <string>

namespace rrm {

class RrmWorker;

class WorkerBackup : public DomainBackup {
public:
    // `worker` must no longer run, and must outlive this object.
    WorkerBackup(const std::string& domain, RrmWorker& worker);

    const std::string& name() const override { return name_; }
    int rrm_status() const override { return head_.rrm_status; }
    int fbt_status() const override { return head_.fbt_status; }
    bool for_each_ap(const std::function<void(const JsonReader& element)>& ap) override;

private:
    RrmWorker& worker_;
    const std::string name_;
    BackupHead head_;
};

}  // namespace rrm
