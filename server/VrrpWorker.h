#pragma once
// The server's side of VRRP: the role at start-up from the VRRP state file,
// and one backup file per domain ("<vrrp_backup_path>/<domain>.json") written
// vrrp_timeout seconds after the domain's last change (at most
// kMaxPushBackTimeouts x vrrp_timeout after the first change waiting), from
// which a server that becomes master restores its domains. Domain worker
// threads schedule backups (event 23); a thread of its own (the backup
// thread) fires the backup timer and writes the files, off the thread that
// serves the web API. A file is written as it is made, AP by AP, and read
// back the same way.

#include "Api.h"
#include "BoundedDelay.h"
#include "DomainBackups.h"
#include "SwitchQueue.h"
#include "TimerQueue.h"
#include "TemporaryWatch.h"

#include <yajson/yajson.h>

#include <condition_variable>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rrm {
struct BackupHead;
class GlobalConfig;
class JsonReader;
class RRM;
class RrmWorker;
}  // namespace rrm

class VrrpWorker : public rrm::Api, public rrm::DomainBackups {
public:
    // The only timer ever armed: the debounced backup run.
    static constexpr int32_t kBackupTimerId = 1;

    VrrpWorker(rrm::RRM* registry, rrm::GlobalConfig* config);
    ~VrrpWorker() override;
    VrrpWorker(const VrrpWorker&) = delete;
    VrrpWorker& operator=(const VrrpWorker&) = delete;

    // No socket and no thread: nothing to connect, stop or run.
    void connect() override {}
    void stop() override {}
    void run() override {}

    // The role requests of the management APIs, their changes of the
    // server section (which restart every worker and the AP transport: a
    // time that grows with the APs connected), and the configuration
    // commands that come while one of those is owed, wait in turn for this
    // worker's thread (the backup thread), which carries them out one at a
    // time through the command processor, as the front ends would. A front end
    // asks for its side of the queue once, and a turn for each request;
    // without the thread running (before start_backup_thread, after
    // stop_backup_thread) the front end answers every request itself.
    // The peer address is the group its places are counted by
    // (SwitchQueue::kMaxPerAddress).
    std::shared_ptr<SwitchQueue::Client> switch_client(std::function<void()> wake);
    SwitchQueue::Turn take_turn(const std::shared_ptr<SwitchQueue::Client>& client,
                                const PeerAddress& peer,
                                const std::shared_ptr<const rrm::JsonReader>& request);
    // Whether take_turn would queue the request (a front end that must
    // find room for it first).
    bool would_queue(const rrm::JsonReader& request);

    // A role request of the management APIs, the compact text of its "vrrp"
    // member (which has "role"). With VRRP enabled the role command gets the
    // role; becoming master from backup first re-reads the configuration
    // file and restores the request's "domains", or else the domains of the
    // backup files, one file at a time. A reply allocated with malloc,
    // never null.
    char* process_request(const std::string& text);
    // The reply of a request that could not be carried out.
    char* make_failure_reply(const char* error) const;

    // With VRRP enabled, the role from the first line of vrrp_state_file:
    // "BACKUP" is backup, anything else (or no file) master.
    void set_vrrp_role_on_start();

    // Event 23 for a domain: with VRRP enabled, the domain's backup is due
    // vrrp_timeout seconds from now; a later call for any domain pushes the
    // run back again, but never further than kMaxPushBackTimeouts x
    // vrrp_timeout after the first change the run has not taken yet (so
    // one domain that keeps changing cannot hold every backup back).
    // Called on domain worker threads.
    void schedule_domain_backup(const std::string& domain);
    static constexpr int kMaxPushBackTimeouts = 4;

    // Fires the due timers: the backup thread, every kPollMs.
    void poll_timers();
    // The backup thread: started once the registry runs, stopped (after the
    // run or the request in progress; the requests queued are dropped)
    // before it goes; the destructor stops it too.
    void start_backup_thread();
    void stop_backup_thread();
    static constexpr int kPollMs = 100;

    // Writes the backup file of every domain scheduled so far, one domain at
    // a time, each as it is read (write_domain_backup). A domain whose file
    // could not be written (or all of them, when the folder cannot be used)
    // stays scheduled and the run is armed again, as is a domain of which an
    // AP left while it was read; a domain without a worker is dropped.
    // Writes that keep failing are retried further and further apart
    // (vrrp_timeout, then doubling up to kMaxRetryDelay), with one Error
    // when a domain's writes start failing (or the folder becomes unusable)
    // and an Info when they work again. One run at a time: the backup
    // thread's timer, a switch to backup and a domain's removal each wait
    // for the run in progress.
    void make_domains_backup();
    // The longest wait before a failed write is tried again, in seconds.
    static constexpr int kMaxRetryDelay = 300;
    // The wait before the next retry of a failed write; 0 while writes
    // succeed (tests).
    int retry_delay() const;

    // Hands the domain backup of every file of vrrp_backup_path to
    // `restore`, one file at a time, each read one AP at a time
    // (BackupFileReader). The files named after the domain they hold
    // ("<domain>.json") go first, in folder order; then the others (a copy
    // under another name), whose domain is restored only when no file of its
    // own restored it. Hidden names are passed over (the writer's temporary
    // files) unless they end in ".json" (the file of a domain whose name
    // starts with a dot). A file that is not a regular file, cannot be read,
    // is empty, does not parse, or whose domain `restore` refuses (or throws
    // for) is skipped with an Error record; nothing when the folder cannot
    // be used.
    void for_each_backup(const Restore& restore) override;
    // The backups that changes have made due, written now (a switch to
    // backup, before the domain workers stop).
    void write_pending_backups() override;
    // With VRRP enabled: the domain's backup file is removed (after a run in
    // progress has written it) and the domain leaves the pending set.
    void remove_backup(const std::string& domain) override;
    // With VRRP enabled: the domains are due, as after a change of each
    // (written from their new workers, to the folder named now); a Warning
    // counts those whose last write failed (or whose folder could not be
    // used) and names the first.
    void carried_over(const std::vector<std::string>& domains) override;

    // Switches the registry to `role` (0 backup, 1 master); becoming master
    // from backup restores the domains of the backup files. False when VRRP
    // is disabled.
    bool request_role(int role);
    // The domains of the backup files, as a switch to master restores them.
    std::function<void(const Restore&)> backup_files();

    // How the backup of one domain went.
    struct DomainRun {
        bool gone = false;     // no worker: nothing of the domain to keep
        int error = 0;         // the errno of a file that could not be written
        size_t left_out = 0;   // APs that left the domain while it was read
        std::string first_left_out;
    };
    // Writes the domain's backup file as it reads the domain, AP by AP:
    // the head under the worker's lock, then each AP's element under the
    // lock for that AP alone, each written out before the next is read. An
    // AP that the domain no longer holds when its turn comes is left out;
    // the others are written all the same.
    DomainRun write_domain_backup(const std::string& domain, const std::string& folder);
    // Its second step: the file, from a head read before, each AP read as
    // its turn comes.
    DomainRun write_domain_file(rrm::RrmWorker& worker, const std::string& domain,
                                const rrm::BackupHead& head, const std::string& folder);

    // Domains waiting for the next backup run.
    std::set<std::string> pending() const;

protected:
    rrm::GlobalConfig* config;
    rrm::TimerQueue timers;
    std::function<void()> backup_callback;
    std::set<std::string> pending_domains;
    mutable std::mutex mutex;

    // A role request handed on by the command processor (queued requests
    // are carried out through it): process_request.
    char* process_vrrp_role_request(const std::string& text) override;

private:
    // Whether the request is a role request, a change of the server section
    // (a "set" at level "global"), another configuration command, or none
    // of them, as the command processor dispatches it.
    enum class Kind { Other, Role, ServerChange, Command };
    static Kind kind_of(const rrm::JsonReader& request);
    // The backup thread runs and carries out the queued requests.
    bool serving();

    // One domain backup file, restored; false (after an Error record) when
    // it is skipped. With `own_name`, a file whose domain is not the one its
    // name says is passed over in silence (`deferred` then set), to be tried
    // once every domain's own file was.
    bool restore_file(const std::string& file, const Restore& restore, const std::string& own_name,
                      bool* deferred);
    void backup_thread_loop();

    // Puts domains back in the pending set and arms the backup timer again:
    // a quiet period from now, or, after a failed write, the next step of
    // the back-off.
    void retry_later(const std::set<std::string>& domains, bool write_failed);

    // Set by the backup timer (under `mutex`, inside the poll); the backup
    // itself then runs with no lock held, since it takes the registry's and
    // the domain workers' locks while domain threads hold theirs to schedule.
    bool backup_due = false;
    // The back-off of failed writes (under `mutex`): 0, or the delay of the
    // next retry.
    int retry_delay_s = 0;
    // The pushing back of the run by changes, from the first change that no
    // run has taken yet (under `mutex`).
    rrm::BoundedDelay changes;
    // One backup run at a time (the timer's on the main thread, a switch's,
    // a removal's). Taken before `mutex`, and before the registry's and the
    // domain workers' locks, which a run takes for its queries.
    std::mutex run_mutex;
    // Under `mutex`: whether the folder was found unusable, and the domains
    // whose last write failed with the errno of the failure, each reported
    // once per streak. Written by the run, read by carried_over without
    // waiting for a run.
    bool folder_failing = false;
    std::map<std::string, int> failing_domains;

    // The temporary files of writers this node cannot see, in the backup
    // folder, looked at every kTemporarySweepS by the backup thread alone.
    static constexpr int64_t kTemporarySweepS = 60;
    void sweep_temporaries();
    backup_files::TemporaryWatch temporaries;
    int64_t last_sweep_s = INT64_MIN;

    std::mutex thread_mutex;
    std::condition_variable thread_wake;
    bool thread_stop = false;
    // A request was queued since the thread last looked; the thread runs
    // and serves the queue (both under thread_mutex, which the front ends'
    // turns take: never the thread object, which the stop joins unlocked).
    bool requests_arrived = false;
    bool thread_running = false;
    std::thread backup_thread;
    // The requests that wait for the switches; served by the backup thread.
    SwitchQueue requests{[this] {
        {
            std::lock_guard<std::mutex> lock(thread_mutex);
            requests_arrived = true;
        }
        thread_wake.notify_all();
    }};
};
