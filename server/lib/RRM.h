#pragma once
// The registry at the centre of the server: it owns every worker, routes each
// parsed AP message to the worker of the message's domain (creating the
// domain's worker on its first "subscribe-request"), forgets a domain worker
// whose thread ended by itself, and carries the domain workers' messages and
// session commands to the WebSocket worker.
//
// Locks: the workers-map lock (workers.mutex) is a leaf. It is held only for
// lookups, copies, insertions and erasures of entries; never while taking
// another component's lock, calling into a worker, queueing, or joining a
// thread. Whoever needs a domain worker takes its shared pointer under the
// lock, releases the lock, and then acts (run_locked, enqueue, stop). The
// life-cycle operations (start, stop, restart, remove_worker) are serialised
// among themselves by a lock that no worker thread ever takes; call them
// with no other lock held. See docs/ARCHITECTURE.md, "Locks".

#include "AddressShares.h"
#include "ApBudget.h"
#include "BaseSession.h"
#include "DocumentBudget.h"
#include "DomainBackups.h"
#include "JsonReader.h"
#include "KeyedRecordPace.h"
#include "MacAddress.h"
#include "RecordPace.h"
#include "SafeUnorderedMap.h"
#include "SessionHolds.h"
#include "Worker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <map>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

namespace rrm {

class ApEntry;
class DefaultWorker;
class GlobalConfig;
class PingWorker;
class RrmWorker;
class WebsockServerWorker;

// 0 "backup", 1 "master", anything else "unknown".
const char* vrrp_role_to_string(int role);

class RRM : public WorkerOwner {
public:
    using WorkerList = std::vector<std::pair<std::string, std::shared_ptr<Worker>>>;

    // Queue capacity of a domain worker.
    static constexpr int32_t DOMAIN_QUEUE_CAPACITY = 2048;
    // What parsed AP messages waiting for their domain's worker may hold, in
    // bytes of their documents: per domain, in all domains together, and
    // what a domain holding less than the last may still add beyond the
    // total (DocumentBudget; docs/ARCHITECTURE.md, "What AP messages may
    // cost").
    static constexpr uint64_t DOMAIN_DOCUMENT_BYTES = 64u * 1024u * 1024u;
    static constexpr uint64_t ALL_DOCUMENT_BYTES = 128u * 1024u * 1024u;
    static constexpr uint64_t DOCUMENT_FLOOR_BYTES = 1024u * 1024u;

    // What the domains keep of APs in all, in bytes as the AP model
    // estimates them (ApBudget, ApEntry::kept_bytes): some 1,500 of the
    // largest APs, tens of thousands of ordinary ones. Past it removed
    // APs are given up and the address holding more than its share is
    // refused new APs; the sum stays within ApBudget::CEILING_FACTOR times
    // it.
    static constexpr uint64_t KEPT_AP_BYTES = 2ull * 1024u * 1024u * 1024u;
    // A kept AP's bytes are counted again once they changed by this much.
    static constexpr uint64_t RECHARGE_STEP_BYTES = 16u * 1024u;

    // Creates the service workers; starts nothing. config is not owned and
    // must outlive the registry. `kept_ap_bytes`: the bound of the APs kept
    // (tests give a small one).
    explicit RRM(GlobalConfig* config, uint64_t kept_ap_bytes = KEPT_AP_BYTES);
    RRM(const RRM&) = delete;
    RRM& operator=(const RRM&) = delete;
    virtual ~RRM();

    // Messages of the domain workers for one AP session, handed to the
    // WebSocket worker's outgoing queue of that session (normal ring).
    virtual void enqueue_serialized(const char* text, const BaseSession& session);
    virtual void enqueue_serialized(std::string text, const BaseSession& session);
    // The same with a hold that the transport keeps until the text is
    // handed whole to the connection (QueueMessage::hold).
    virtual void enqueue_serialized(std::string text, const BaseSession& session,
                                    std::shared_ptr<const void> hold);
    void enqueue_message(JsonReader&& msg, const BaseSession& session);

    // Reads "enabled" and "vrrp_enabled"; starts the service workers while
    // master. With VRRP enabled and preserve_role false the role becomes
    // backup. A backup whose VRRP has been turned off (a restart keeping
    // the role) serves as master: the domains are restored from the domain
    // backups and the service workers start, as on any switch to master; so
    // does a master whose switch found the service disabled. A master that
    // serves gets back the domains a restart carried over.
    void start(bool preserve_role = false);
    // Stops the ping worker, every domain worker (erasing them), then the
    // default and WebSocket workers. Creates no domain worker while it runs.
    // What a restart carried over for a start that serves goes too: nothing
    // of a domain outlives a stop but its backup file.
    void stop();
    // stop, then start keeping the VRRP role. Each domain that ran keeps
    // its state: it goes from the stopped worker to the domain's next one
    // (with the settings of now) before the AP port opens again, whatever
    // the VRRP settings before and after, and not through the backup
    // files, which are written from it afterwards (with VRRP on). With the
    // service disabled after the restart it waits, in memory, for the start
    // that serves; with VRRP on the pending backups are written first.
    void restart();
    int get_vrrp_role() const { return vrrp_role.load(); }

    // Hands domain backup objects to a restore, one at a time.
    using BackupSource = std::function<void(const DomainBackups::Restore& restore)>;

    // The VRRP role switch: to 0 (backup) the pending domain backups are
    // written, then every worker stops and the AP port closes; to 1
    // (master) the default worker starts, the domains of `domains` (the
    // compact text of an array of domain backup objects, may be null) are
    // restored, and only then the AP port opens, so that no AP that comes
    // back early finds its domain without its backup. With the service
    // disabled ("enabled" off) a master starts nothing and keeps the AP port
    // closed, as a start does; the domain backups are restored when a
    // restart finds it enabled. Switches are serialised; a role query
    // meanwhile reads the old role.
    void update_vrrp_role(int new_role, std::shared_ptr<std::string> domains);
    // The same with the domains of a source (null: none).
    void update_vrrp_role_from(int new_role, const BackupSource& backups);
    // The keeper of the domain backups (not owned; null: none), where a
    // switch to master that names no domains finds them. Set before start.
    void set_domain_backups(DomainBackups* backups);
    // The domain backups of that keeper, as a source (empty without one).
    BackupSource saved_backups();
    // The domain's backup goes with the domain (nothing without a keeper).
    void remove_domain_backup(const std::string& domain);
    void restore_domains(std::shared_ptr<std::string> domains);
    // Restores the domains of the source one by one. The Warning and Error
    // records of the restores (APs and VAPs left out, unknown domains) are
    // written as one Error with their count. `held`: the domains are held
    // back by the caller's removal of their workers (remove_workers), whose
    // messages then go to the restored workers.
    void restore_backups(const BackupSource& backups, bool held = false);
    // A worker for the backup's domain, its state restored (the APs one at
    // a time, as the backup hands them over) before its thread starts;
    // nothing when the domain already has one, or when the backup breaks off
    // before its end. True when the domain was restored.
    bool restore_domain(DomainBackup& backup, bool held = false);
    bool restore_domain(const JsonReader& backup);

    // The daily report clean-up, when the daily alarm fires: old lines of
    // every configured domain's reports, and the report files of domains
    // that are no longer configured. Main thread, about once a minute.
    void check_old_reports();
    // At start-up: a report clean-up of a configured domain that a crash
    // interrupted is finished or rolled back, so that queries read whole
    // sets. Before any domain worker runs.
    void recover_report_files();

    // A parsed AP message, routed to its domain's worker; one that the
    // worker's full ring cannot take is dropped (event 25, a Warning now
    // and then).
    void process_incoming_message(JsonReader&& json, const BaseSession& session);
    // The same, for a caller that would rather hold a message back than
    // lose it (the WebSocket worker's parsing threads): false when the
    // domain's worker cannot take it now (its queue is full), the message
    // then in `kept` for another try (its json and session); true when it
    // was routed (or is not for any worker).
    bool offer_incoming_message(JsonReader&& json, const BaseSession& session,
                                std::shared_ptr<QueueMessage>& kept);
    // With `kept`, as offer_incoming_message; without, a full ring drops.
    bool route_domain(const char* domain, const char* cmd, JsonReader&& json,
                      const BaseSession& session, std::shared_ptr<QueueMessage>* kept = nullptr);
    // For a caller holding back a message of the domain whose document
    // takes `bytes`: whether routing would take it now (the domain is not
    // held back for a worker's replacement, and its worker, when it has
    // one, has room in its queue and in the document budget).
    bool may_offer(const std::string& domain, uint64_t bytes);
    // The budget that offer_incoming_message charges documents to.
    DocumentBudget& document_budget() { return documents; }
    // A new domain worker, not started and in no map, owned by the caller;
    // null (after an Error record and event 13) when the domain's settings
    // cannot be found or the worker cannot be built.
    virtual Worker* make_rrm_worker(const std::string& domain);
    // Called by a worker's thread that ended without being stopped by the
    // registry. Forgets the domain's worker only when it is the calling one;
    // what was queued in it, and what routing gives it until it is closed,
    // goes to the domain's next worker (a "subscribe-request" makes one), in
    // its order, before the domain's later messages.
    void stop_domain_event(const std::string& domain) override;

    // Tell every domain worker, through its force ring, that a session has
    // ended, or that the AP side is sending too much. An ended session holds
    // no AP any more (hold_session_ap).
    void drop_session_at_rrm_worker(const BaseSession& session);

    // A session speaks for one AP in one domain: the domain worker that
    // takes a subscription on a session records it here first, so that no
    // other domain's worker takes another on the same session. True when
    // the subscription's tenure (`ticket`, the document's JsonReader::
    // ticket) is live or was already ended by a routed unsubscription, or,
    // without one, when the session's live tenure is `domain` or it has
    // none; false when its live tenure is another domain's, which
    // `held_domain` and `held_ap` then tell. The ticket is spent, before
    // the answer leaves (SessionHolds). Any thread; a leaf lock.
    bool hold_session_ap(const BaseSession& session, const std::string& domain,
                         const MacAddress& ap, std::string& held_domain, MacAddress& held_ap,
                         const void* ticket = nullptr);
    // A domain worker handled a "subscribe-request" of the session (its
    // document's `ticket`): `taken` tells whether the session holds an AP of
    // `domain` now. A refused one undoes the mark its routing made (unless
    // another subscription of its tenure is still on its way). Any thread;
    // a leaf lock.
    void settle_subscription(const BaseSession& session, const std::string& domain, bool taken,
                             const void* ticket = nullptr);
    // Whether the session holds `domain`: an AP of it taken, or a
    // subscription for it routed and not yet handled (hold_session_ap,
    // SessionHolds). Any thread; a leaf lock.
    bool session_holds_domain(const BaseSession& session, const std::string& domain);
    // Whether the session holds any domain (an AP, or a subscription on
    // its way). Any thread; a leaf lock.
    virtual bool session_holds_ap(const BaseSession& session);
    // The session holds nothing in `domain` any more (its AP unsubscribed,
    // or the domain worker heard of its drop).
    void release_session_ap(const BaseSession& session, const std::string& domain);
    // APs that the server keeps for one peer address, in all domains, those
    // kept after their session went (the deleted maps) among them: generous,
    // twice the connections one address may hold, for the APs of a site
    // behind one NAT address and those that left it lately; bounded, so
    // that one address cannot make the domains keep made-up APs without
    // end.
    static constexpr uint32_t APS_PER_ADDRESS = 2048;
    // A new AP subscribed on the session: its peer address holds one more,
    // until `hold` (which the AP keeps) goes. False when the address keeps
    // its share (a Warning, paced) or the session has ended; a session the
    // transport never had is let through without a hold. Any thread.
    bool hold_peer_ap(const BaseSession& session, const MacAddress& ap,
                      std::shared_ptr<const void>& hold);
    // The same for a new AP of `domain`, and its bytes in the budget of the
    // APs kept (ApEntry::kept): false, with a Warning paced as the one
    // above, also when its address holds more than its share of a budget
    // past its bound. Removed APs the budget gave up for it are forgotten
    // by their domains (forget_given_up).
    bool hold_peer_ap(const BaseSession& session, ApEntry& ap, const std::string& domain);
    // The AP's size in the budget, again after a message changed it: false
    // when it grew while its address holds more than its share of a budget
    // past its bound (a Warning, paced; the caller closes its session).
    bool recharge_ap(ApEntry& ap);
    // A session takes AP `ap` over from the session `from`, still open: when
    // the two come from different addresses (two APs given one MAC, which
    // take it from each other as they reconnect), a Warning naming the MAC
    // and both addresses, paced per MAC and in all (takeover_records). One
    // from the same address (the AP's own reconnect, a site behind NAT
    // after a blip) writes nothing. Any thread.
    void note_takeover(const BaseSession& from, const BaseSession& to, const MacAddress& ap);
    AddressShares& peer_ap_shares() { return peer_aps; }
    ApBudget& kept_ap_budget() { return kept_aps; }
    // The peer address of an AP session; false when the transport does not
    // know the session (then nothing is charged to any address).
    virtual bool peer_address(const BaseSession& session, uint32_t& address);
    // The domains of the APs given up forget them: each worker is asked to
    // look through its removed APs (RrmWorker::forget_given_up), without a
    // wait.
    virtual void forget_given_up(const std::vector<ApBudget::GiveUp>& given_up);
    // Tell one domain worker, through its force ring, that its own APs'
    // texts flood it (its overload guard fired in routing): its steering
    // pauses.
    void stop_load_balancer_at_rrm_worker(Worker& worker, const BaseSession& session);

    // True when the AP transport has closed the session (or another session
    // has replaced it on its connection): a message it sent is then handled
    // as one from no session, whatever the domain worker has heard of the
    // close yet.
    virtual bool session_ended(const BaseSession& session);

    // Make the WebSocket worker close or ping one session.
    virtual void drop_session_at_websock_worker(const BaseSession& session, bool force);
    void ping_session_at_websock_worker(const BaseSession& session);
    // Closes the sessions of the domain's APs, stops its worker and forgets
    // it. Messages for the domain that arrive meanwhile are held back and
    // routed, in their order, once the old worker is gone, so the next
    // "subscribe-request" creates a new worker with the current settings.
    void remove_worker(const std::string& domain);
    void remove_workers(const std::list<std::string>& domains);
    // The same for a change of the domains' settings: every listed domain's
    // worker is stopped (its AP sessions dropped) before `change` runs, and
    // every message for these domains that arrives before `change` has
    // returned is held back and routed after it, so no worker of them reads
    // a settings record while it is rewritten or erased and the next
    // "subscribe-request" makes a worker with the new settings. `change`
    // runs with no registry lock held but the life-cycle lock, so it may
    // take the configuration lock, and must not take a worker's.
    // `keep_state` (a change of settings after which the domains stay
    // configured): each domain that ran and is still configured gets a new
    // worker, with the new settings, holding the state of the stopped one
    // (carried over in memory, as a restart does) after `change` and
    // before its held messages are routed. Without it, what a restart keeps
    // for a start that serves goes with the listed domains.
    void remove_workers(const std::list<std::string>& domains,
                        const std::function<void()>& change, bool keep_state = false);

    // The configuration (not owned) and the AP transport, for the service
    // workers and the management side.
    GlobalConfig* get_config() const { return config; }
    WebsockServerWorker* get_websock_worker() const { return websock_worker.get(); }

    // Lookups for the management side. None holds the workers-map lock once
    // it returns or while it runs the given function.
    std::shared_ptr<Worker> find_worker(const std::string& domain);
    // The same, and a map entry that holds no worker is erased on the way
    // (empty_entry then tells so).
    std::shared_ptr<Worker> find_worker(const std::string& domain, bool& empty_entry);
    // Every domain worker with its name, in the map's order.
    WorkerList copy_workers();
    size_t worker_count();
    // Runs fn under the domain worker's lock; false when the domain has no
    // worker.
    bool run_on_domain(const std::string& domain, const std::function<void(RrmWorker&)>& fn);

protected:
    // Puts a new, not yet started domain worker under its name unless the
    // name is taken, the domain is being removed (unless `held`: its remover
    // puts a worker back itself) or a stop runs. Returns the
    // worker now registered under the name (null when none may be); inserted
    // tells whether it is `worker`. An inserted worker must then be started
    // and reported with finish_start, whether the start succeeded or not.
    std::shared_ptr<Worker> insert_domain_worker(const std::string& domain,
                                                 const std::shared_ptr<Worker>& worker,
                                                 bool& inserted, bool held = false);
    void finish_start();
    // A worker whose start failed: out of the map (only if it is still the
    // one registered there), then finish_start.
    void abandon_start(const std::string& domain, const std::shared_ptr<Worker>& worker);
    // True while remove_worker runs for the domain.
    bool removal_pending(const std::string& domain);
    // Seconds of a clock that does not go back, for the pace of the
    // registry's records that peers can repeat.
    virtual int64_t record_clock_s();
    // Whether a text other than a subscription, from this session and
    // naming this domain, goes to the domain's worker: only when the session
    // holds the domain (session_holds_domain), its subscription taken or on
    // its way ahead of the text.
    virtual bool routes_text_of(const BaseSession& session, const char* domain);

    // Domain name -> that domain's RrmWorker. Its mutex is the workers-map
    // lock; `stopping`, `removing` and `pending_starts` are guarded by it too,
    // and its condition variable announces their changes.
    SafeUnorderedMap<std::string, Worker> workers;
    GlobalConfig* config;
    std::shared_ptr<DefaultWorker> default_worker;
    std::shared_ptr<WebsockServerWorker> websock_worker;
    std::shared_ptr<PingWorker> ping_worker;
    // 1 master, 0 backup.
    std::atomic<int32_t> vrrp_role{1};

private:
    struct HeldMessage {
        bool subscribe;
        JsonReader json;
        BaseSession session;
        HeldMessage(bool is_subscribe, JsonReader&& document, const BaseSession& from)
            : subscribe(is_subscribe), json(std::move(document)), session(from)
        {
        }
    };
    using HeldMessages = std::deque<HeldMessage>;

    // The two entries of an AP message: the root checked, then route_domain.
    bool route_incoming(JsonReader&& json, const BaseSession& session,
                        std::shared_ptr<QueueMessage>* kept);
    // route_domain's work; `replay` routes a held-back message of a domain
    // under removal (only remove_worker does that).
    // With `kept`, a worker whose ring is full hands the message back there
    // (false) instead of dropping it.
    bool route(const std::string& domain, bool subscribe, JsonReader&& json,
               const BaseSession& session, bool replay,
               std::shared_ptr<QueueMessage>* kept = nullptr);
    WorkerList copy_workers_locked();
    // Steps of a removal: drop the AP sessions of the domain's worker and
    // stop it; then erase its entry and route what was held back for the
    // domain meanwhile.
    void stop_domain_worker(const std::string& domain, const std::shared_ptr<Worker>& worker);
    void release_domain(const std::string& domain, const std::shared_ptr<Worker>& worker);
    // A worker that ended by itself: what is queued in it, and what reaches
    // it until it is closed, is routed again, ahead of what was held back
    // for the domain meanwhile; routing resumes when nothing is left (only
    // when this hand-over marked the domain: own_mark).
    void hand_over_queue(const std::string& domain, Worker& ended, bool own_mark);
    // What a stopped worker had queued goes ahead of what was held back for
    // its domain meanwhile (these came first), but for the registry's own
    // notices and what the sessions in `closing` sent.
    void hold_back_first(const std::string& domain, std::vector<Worker::MessagePtr> queued,
                         const std::unordered_set<uint32_t>& closing);

    // A master with VRRP on and a keeper of the backups, whose files are
    // kept up to date.
    bool keeps_backups() const;
    // The keeper's pending backups written now; a failure is an Error.
    void write_pending_backups(const char* before);
    // stop, with the stopped domain workers (those still holding state)
    // appended to `kept` when given, instead of going.
    void stop_workers(WorkerList* kept);
    // Each domain of `workers` (stopped workers, taken from the list) gets a
    // new worker holding the stopped one's state, one domain at a time.
    // Restored as a backup is (restore_backups), but from the stopped
    // worker's own objects (WorkerBackup): the new worker holds the stopped
    // one and moves its APs over the first time its lock is taken, then lets
    // it go; no text is made or parsed. The keeper of the backups then
    // writes their files. A domain
    // that is no longer configured is passed over. `held`: as for
    // restore_backups.
    void carry_over(WorkerList& workers, bool held);
    // remove_workers with keep_state, after the change: the stopped workers
    // of the still configured domains leave the map (and `found`) and their
    // state goes to new workers while the domains are held.
    void carry_held_domains(const std::vector<std::string>& names,
                            std::vector<std::shared_ptr<Worker>>& found,
                            const std::vector<bool>& held);

    // The workers of a master: the default worker, the domains of
    // `backups`, then the AP port and the ping worker. Nothing with the
    // service disabled: the restore is then owed to the next start.
    // Under the life-cycle lock.
    void serve_as_master(const BackupSource& backups);
    // How long serve_as_master waits at most for the AP port's first
    // attempt to open (a second's pause after failures, then the attempt).
    static constexpr std::chrono::milliseconds kApPortWait{5000};

    DomainBackups* domain_backups = nullptr;
    // A switch to master found the service disabled: the next start that
    // serves restores the domain backups (life-cycle lock).
    bool restore_owed = false;
    // The stopped workers of a restart whose state goes to the domains'
    // next workers at the start that serves (kept while the service is
    // disabled); emptied by a stop. Life-cycle lock.
    WorkerList carried;

    // The domain and AP each open AP session holds, or to which its
    // subscription is on its way (see hold_session_ap and route_domain);
    // entries leave with the session's drop notice, so they are bounded by
    // the open sessions. Shared with the tickets of routed subscriptions.
    std::shared_ptr<SessionHolds> session_holds = std::make_shared<SessionHolds>();
    // The APs kept for each peer address, and the pace of the Warnings of
    // subscriptions refused for it (its own leaf lock).
    AddressShares peer_aps{APS_PER_ADDRESS};
    std::mutex peer_ap_records_mutex;
    RecordPace peer_ap_records;
    // The bytes of the APs kept, per address and in all; and the pace of
    // the Warnings of APs refused or closed for it (under
    // peer_ap_records_mutex).
    ApBudget kept_aps;
    RecordPace kept_ap_records;
    RecordPace kept_growth_records;
    // The Warnings of APs taken over from another address (note_takeover;
    // under peer_ap_records_mutex).
    KeyedRecordPace takeover_records;
    // A domain worker that cannot be made for a "subscribe-request" (a
    // domain that is not configured) is one Error record a period, whatever
    // the peers send; routing runs on every parsing thread.
    std::mutex worker_failure_mutex;
    RecordPace worker_failures;
    // A text that does not parse (or parses to null) is one Error record a
    // period, whatever the peers send; routing runs on every parsing thread.
    std::mutex parse_failure_mutex;
    RecordPace parse_failures;
    DocumentBudget documents{DOMAIN_DOCUMENT_BYTES, ALL_DOCUMENT_BYTES, DOCUMENT_FLOOR_BYTES};
    std::recursive_mutex lifecycle_mutex;
    // Serialises the VRRP role switches and the restarts (the role at
    // start-up, the role requests on the VRRP worker's thread, the restarts
    // of configuration commands). Taken before lifecycle_mutex and the
    // workers-map lock, never while holding either.
    std::mutex vrrp_mutex;
    // The Warnings of requests for the role already held, one pace per
    // role (under vrrp_mutex): an operator's script may repeat them.
    RecordPace same_role_records[2];
    bool stopping = false;
    // Domains under removal, with the messages held back for them.
    std::map<std::string, HeldMessages> removing;
    int pending_starts = 0;
};

}  // namespace rrm
