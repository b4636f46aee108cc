#pragma once
// What the registry asks of the keeper of the domain backups (the VRRP
// front end's backup files, server/VrrpWorker): the backups a switch to
// master restores, the writing of those still due before a switch to backup
// stops the domains, and the end of a removed domain's backup.

#include "DomainBackup.h"

#include <functional>
#include <string>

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
    // Hands the backup of one domain (its own file) to `restore`; false when
    // there is none, it cannot be read, or `restore` refuses it.
    virtual bool restore_backup_of(const std::string& domain, const Restore& restore) = 0;
    // Writes now the backups that changes have made due, before the domain
    // workers they are read from stop.
    virtual void write_pending_backups() = 0;
    // The domain has left the configuration: its backup goes with it, so
    // that a later domain of the same name starts without it.
    virtual void remove_backup(const std::string& domain) = 0;
};

}  // namespace rrm
