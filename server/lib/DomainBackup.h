#pragma once
// One domain's backup as a restore takes it: the domain's name and planning
// states first, then its APs handed over one at a time, so that a restore
// holds one AP's forms besides what the restored domain keeps. The backup
// files are read this way (server/BackupFileReader); a role request's own
// "domains", parsed with the request, are handed over by ParsedDomainBackup.

#include "JsonReader.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace rrm {

class RrmWorker;

class DomainBackup {
public:
    // The AP lists of a backup object, in the order they are written and
    // restored.
    static constexpr const char* kLists[3] = {"aps", "unanswered-aps", "deleted-aps"};
    // The local day (days since the epoch at the domain's time zone) whose
    // daily optimisation last started, written after "fbt-status" when one
    // is known (TpcDcaSubworker::last_daily_run_day). Without it a domain
    // restored from a file took its day's run for not made, and a wall
    // clock stepped back across the time of day ran it twice.
    static constexpr const char* kDailyRunDay = "last-daily-run-day";
    // kDailyRunDay of a backup object: a JSON integer; nothing when it is
    // absent or anything else (a file of an earlier version has none, a
    // damaged one counts as none).
    static std::optional<int64_t> daily_run_day_of(const JsonReader& backup);

    virtual ~DomainBackup() = default;

    // "name" ("" when there is none or it is no text).
    virtual const std::string& name() const = 0;
    // "rrm-status" and "fbt-status", read as JsonReader::get_int reads them.
    virtual int rrm_status() const = 0;
    virtual int fbt_status() const = 0;
    // kDailyRunDay, as daily_run_day_of reads it.
    virtual std::optional<int64_t> daily_run_day() const = 0;
    // Hands every element of the three lists to `ap`, list by list, one at a
    // time (a list that is absent, or an element that is null, is passed
    // over). False when the lists could not be read to their end (a file
    // that turns out not to parse there): the elements handed over until
    // then are not to be kept.
    virtual bool for_each_ap(const std::function<void(const JsonReader& element)>& ap) = 0;
    // Puts every AP of the backup into `worker` (which does not run yet),
    // each under the worker's lock: by default every element for_each_ap
    // hands over, through RrmWorker::restore_ap. False as for_each_ap.
    virtual bool restore_aps(RrmWorker& worker);
};

// A backup object held whole (a role request's own "domains", parsed with
// the request): a view of it, nothing copied.
class ParsedDomainBackup : public DomainBackup {
public:
    explicit ParsedDomainBackup(const JsonReader& backup);

    // Hands every backup object of a parsed array to `restore`, one at a
    // time (a null element is passed over; so is all of `list` when it is no
    // array).
    static void restore_each(const JsonReader& list,
                             const std::function<bool(DomainBackup& backup)>& restore);

    const std::string& name() const override { return name_; }
    int rrm_status() const override { return backup_.get_int("rrm-status"); }
    int fbt_status() const override { return backup_.get_int("fbt-status"); }
    std::optional<int64_t> daily_run_day() const override { return daily_run_day_of(backup_); }
    bool for_each_ap(const std::function<void(const JsonReader& element)>& ap) override;

private:
    const JsonReader& backup_;
    const std::string name_;
};

}  // namespace rrm
