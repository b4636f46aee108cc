#pragma once
// What the registry asks of the keeper of the domain backups (the VRRP
// front end's backup files, server/VrrpWorker): the backups a switch to
// master restores, the writing of those still due before a switch to backup
// stops the domains, the writing of the domains whose state a restart
// carried over, and the end of a removed domain's backup.

#include "DomainBackup.h"

#include <functional>
#include <string>
#include <vector>

namespace rrm {

class DomainBackups {
public:
    // Restores one domain backup, whose APs it reads one at a time; true
    // when its domain was restored.
    using Restore = std::function<bool(DomainBackup& backup)>;

    virtual ~DomainBackups() = default;

    // Hands every domain backup to `restore`, one at a time, each parsed
    // from its own file, so that only one is held at once. One that cannot
    // be read or parsed, or that `restore` refuses, is skipped with an
    // Error record.
    virtual void for_each_backup(const Restore& restore) = 0;
    // Writes now the backups that changes have made due, before the domain
    // workers they are read from stop.
    virtual void write_pending_backups() = 0;
    // The domains' state went from their stopped workers to new ones (a
    // restart, a change of their settings), not through their files: their
    // backups are due again, written from the new workers to the folder the
    // configuration now names. A domain whose last write failed is said in
    // a record: it was kept, and memory holds what its file does not.
    virtual void carried_over(const std::vector<std::string>& domains) = 0;
    // The domain has left the configuration: its backup goes with it, so
    // that a later domain of the same name starts without it.
    virtual void remove_backup(const std::string& domain) = 0;
};

}  // namespace rrm
