#pragma once
// The worker of one domain: one thread that holds everything the server
// knows about the domain's access points and handles their messages, one at
// a time, under the worker lock. Other threads reach it only by queueing a
// message on it (through the registry) or by running a function under its
// lock (Worker::run_locked).
//
// While it holds its worker lock the worker thread queues messages for APs
// through the registry and raises events; it never takes the registry's
// workers-map lock while doing so for longer than a lookup, and nothing that
// holds the workers-map lock ever waits for a worker lock (see
// docs/ARCHITECTURE.md, "Locks").

#include "ApMap.h"
#include "BaseSession.h"
#include "ChannelSets.h"
#include "CommandMetric.h"
#include "DomainConfig.h"
#include "DomainDetails.h"
#include "OverloadGuard.h"
#include "ElementRecords.h"
#include "RecordPace.h"
#include "SubworkerSet.h"
#include "TimerQueue.h"
#include "Worker.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rrm {

class GlobalConfig;
class DomainBackup;
class JsonReader;
class JsonWriter;
class QueueMessage;
class RRM;

class RrmWorker : public Worker {
public:
    // Idle wait of a domain worker's thread between empty passes.
    static constexpr int32_t IDLE_WAIT_US = 10000;
    // What one AP's steering texts may make the server send a second of
    // the worker's clock, on average: the messages its texts cause at once (probe
    // requests to the APs that hear it, its acks), and the block-list
    // entries they queue for the next tick, at QUEUED_ENTRY_BYTES each
    // (an entry of "rrm-blacklist" or "rrm-disassoc-request" takes 50 to 70
    // bytes). Past it, and the burst below, the AP's texts are handled as
    // while steering is paused until the excess is paid off: clients recorded and
    // acknowledged, no blocks changed, no round started. A real AP's
    // weak client in a domain of 200 APs that all hear it costs some 60 KB
    // of probe requests; one AP's texts at 600 a second made the server
    // send 18 MB a second.
    static constexpr uint64_t STEERING_BYTES_PER_AP = 1024u * 1024u;
    // What the AP may spend at once beyond that rate: its texts come in
    // bursts (a gate at the hour, an AP back after a reboot into a full
    // room reports every client), and at 100 neighbours 100 strong clients
    // at once cost some 2 to 5 MB. A hostile AP still makes the server send
    // at most this once, then the rate.
    static constexpr uint64_t STEERING_BURST_SECONDS = 8;
    static constexpr uint64_t STEERING_BURST_BYTES = STEERING_BURST_SECONDS * STEERING_BYTES_PER_AP;
    static constexpr uint64_t QUEUED_ENTRY_BYTES = 64;
    // Timer id of the domain timer and of the load-balancer tick.
    static constexpr int32_t DOMAIN_TIMER_ID = 0;

    // Starts no thread; the domain timer is armed by connect, on the thread.
    // The sub-workers are built on the worker's own copy of the settings.
    RrmWorker(GlobalConfig* global_config, const DomainConfig& config, const std::string& name,
              RRM* rrm, int32_t time_zone_offset, int32_t queue_capacity);
    ~RrmWorker() override;

    // Every message of the domain: the worker's own stop message, the
    // admission check, the registry's notices, then the AP commands. An
    // exception of a handler is caught here (Error record, event 4).
    void process_message(const JsonReader& json, const QueueMessage& msg) override;
    bool keep_running(const bool& running) override;
    // The worker's own timers, then each sub-worker's, in set order.
    void poll_timers() override;
    // While the 802.11r update builds its indexes of the domain (a few
    // passes): a message would make them start over.
    bool holds_messages() override;
    // Whether the clients of APs whose sessions ended are still being
    // released, a share a pass (LoadBalancerSubworker::queue_release).
    bool releasing() const;
    // The budget of the APs kept gave up some of this domain's removed APs
    // (any thread, no wait): the next pass forgets them.
    void forget_given_up();
    // The domain's overload guard (overload_guard).
    bool count_routed_text(int64_t now_s) override;
    void disconnect() override;
    bool connect() override;
    // Adds "details": name, metrics, AP counts, queue length, planning
    // states and the short AP lists.
    void to_json(JsonWriter& out) override;
    // What "details" holds, copied: taken inside the worker's lock, written
    // after it (a large domain's text takes long to write). Without
    // `with_aps` the AP lists stay empty (a status made AP by AP takes
    // them one at a time, StatusReply).
    DomainDetails details(bool with_aps = true) const;
    // "details", then "aps", "unanswered-aps" and "deleted-aps" with the
    // full AP state objects.
    void to_json_full(JsonWriter& out) override;

    // True when called on this worker's own thread (once it has connected).
    // The registry tells this worker's end from a newer worker of the same
    // name by it.
    bool is_worker_thread() const;

    RRM* get_registry() const { return registry; }

    // Puts back a domain backup object: the planning states ("rrm-status",
    // "fbt-status", the day of the last daily run) go to the optimisation sub-worker, which holds its
    // planning back for the away time; the access points of "aps",
    // "unanswered-aps" and "deleted-aps" (a list that is absent or null is
    // passed over) all wait in aps_to_delete, with no session and the usual
    // away time, for their AP to subscribe again; an AP without identity or
    // with MAC ranges that do not fit is left out. The registry calls it on
    // a new worker before its thread starts.
    void restore_domain_state(const JsonReader& backup);
    // The same in steps, for a backup read one AP at a time: the planning
    // states first, then each AP element of the three lists.
    void restore_planning_states(const DomainBackup& backup);
    void restore_planning_states(int rrm_status, int fbt_status,
                                 std::optional<int64_t> daily_run_day = std::nullopt);
    void restore_ap(const JsonReader& element);
    // The same without a backup, from a stopped worker of the same domain
    // (a restart, a change of its settings): every AP of its three maps,
    // in a backup's order (active, unanswered, deleted), goes into this
    // worker's aps_to_delete as restore_ap would put its backup element
    // (ApEntry::carry_to): the objects move, nothing is written or parsed.
    // The first list that holds an AP goes whole, indexes and all
    // (ApMap::take_whole), the others AP by AP (take_ap). Under both
    // workers' locks; `stopped` no longer runs and is left without APs.
    void take_aps_of(RrmWorker& stopped);
    void take_ap(std::shared_ptr<ApEntry> ap, bool departed);
    // Hands the APs of `stopped` over as above the next time this worker's
    // lock is taken, by whichever thread takes it first (as a rule its own
    // thread's first pass), before anything else is done under it: so the
    // change that made this worker does not wait for them, whatever their
    // number, and nothing sees the worker without them. The stopped worker
    // goes once its APs are here. Under the worker's lock.
    void carry_from(std::shared_ptr<RrmWorker> stopped);
    // The R0 key holders the server gave the carried APs' 802.11r VAPs, as
    // the wildcard settings give them now (refresh_given_key_holders): the
    // server-wide use_wildcard_80211r changes only with the server
    // section, which carries the domains over with their AP objects, and
    // they kept the form of before where a start gives that of the new
    // setting. When one changed every carried link is dropped and an
    // 802.11r update is planned (fbt_status).
    void refresh_carried_key_holders();
    // Restores the AP elements of one backup list into target. An element
    // without a usable board, hw or serial (FactorySettings::usable;
    // Warning) or with MAC parameters that mac_params_problems finds wrong
    // (Error, event 3) is passed over.
    void restore_ap_map(ApMap& target, const JsonReader& array, const DomainConfig* settings,
                        ChannelSets& sets);
    void restore_ap_element(ApMap& target, const JsonReader& element,
                            const DomainConfig* settings, ChannelSets& sets);

    // Once the APs of a carry-over are here (a change of the domain's
    // settings or of the server section): the planning is not held, and
    // plans as a fresh worker's does when its APs subscribe
    // (TpcDcaSubworker::carried_over); with event-driven optimisation each
    // carried AP's first return re-plans as a new AP's subscription does.
    // Under the worker's lock, from the hand-over (on_locked).
    void carried_over();

    // The management API's forced optimisation: only while no planning
    // cycle collects answers or runs (state 0 or 1).
    bool force_optimization();

    // Messages for many APs, collected by the sub-workers and sent in one
    // go, oldest first. A null text is refused (Error record, event 2).
    void broadcast_buffer_add(const char* text, const BaseSession& session);
    void broadcast_buffer_flush();
    void broadcast_buffer_clear();
    // Flushes what is left in the buffer; when the flush itself fails, the
    // rest is dropped (Error record). Never throws.
    void end_broadcast_batch() noexcept;

    // The scope of one batch of broadcasts: whatever the batch queued leaves
    // when the scope ends, also when it ends with an exception, so nothing
    // of a failed batch waits for some later, unrelated flush. The worker
    // also ends a batch after every message and every timer pass.
    class BroadcastBatch {
    public:
        explicit BroadcastBatch(RrmWorker& worker) : worker_(worker) {}
        ~BroadcastBatch() { worker_.end_broadcast_batch(); }
        BroadcastBatch(const BroadcastBatch&) = delete;
        BroadcastBatch& operator=(const BroadcastBatch&) = delete;

    private:
        RrmWorker& worker_;
    };
    // One message for one AP, handed to the AP transport at once.
    void send_to_ap(std::string text, const BaseSession& session);
    // Makes the worker's thread take another pass soon, whatever it is
    // doing or waiting for (any thread).
    void wake() { queue.wake_consumer(); }
    // Messages handled and planning steps run so far: the domain's active
    // APs and their VAPs have not changed (but for the caller's own work)
    // while this stays the same. (The other timers age deleted APs and
    // tick the steering, which changes neither.)
    uint64_t activity() const;

    // A new AP's MAC parameters: a usable ap-mac-count, and per enabled
    // radio a range inside it that overlaps no other enabled radio's. The
    // problems found, "; " between them (at most one per radio and pair of
    // radios: the first does not end the check); empty when the
    // parameters are good. Logs nothing: the caller writes one record.
    static std::string mac_params_problems(const ApEntry& ap);

    // Compares the radios a known AP reports with the stored ones, takes the
    // report over and plans what has to be planned again. PeerRefusal
    // "invalid exist session" when the AP belongs to another session. True
    // when the report changed nothing the planning reads: the VAPs, the
    // channels, the radios' configuration and the wildcard key holder.
    bool process_exists_ap(const JsonReader& json, const BaseSession& session,
                           const MacAddress& ap_mac, std::shared_ptr<ApEntry>& ap, bool force);

    // The state below belongs to the worker thread; any other thread uses it
    // only inside run_locked.

    // The process-wide configuration; not owned. Read for the server-wide
    // "enabled" at each subscription.
    GlobalConfig* global_config;
    // The domain's settings as they were when the worker was built: every
    // decision of the worker and its sub-workers reads this copy (an
    // effective edit of the domain's settings restarts the worker); the
    // APs' config pointers point here.
    DomainConfig config;
    // Active APs: subscribed, with a live session.
    ApMap aps;
    // APs whose session was dropped, and APs restored from a backup; each is
    // forgotten when its ttl runs out unless it subscribes again.
    ApMap aps_to_delete;
    // APs that failed to answer the current planning cycle.
    ApMap unanswered_aps;
    // The sizes of the three maps, as a pass or a run_locked call left
    // them: read without the lock, while a long step holds it.
    struct ApCounts {
        size_t active = 0;
        size_t unanswered = 0;
        size_t deleted = 0;
    };
    ApCounts published_ap_counts() const;
    // The channels the domain's APs allow, by band.
    ChannelSets channel_sets;
    // Built after, and destroyed before, everything they point to above.
    SubworkerSet subworkers;
    // The domain timer and the load-balancer tick, both with DOMAIN_TIMER_ID.
    TimerQueue timers;
    std::function<void()> domain_timer;
    std::function<void()> load_balancer_timer;
    std::deque<std::shared_ptr<QueueMessage>> broadcast_buffer;
    CommandMetric subscribe_metric;
    CommandMetric unsubscribe_metric;
    CommandMetric config_changed_metric;
    // Client steering suspended for stop_counter more domain-timer runs.
    bool load_balancer_stop = false;
    // Client steering locked while a planning cycle or an optimisation runs.
    bool load_balancer_lock = false;
    // While one AP's steering text is handled: the AP's texts made the
    // server send STEERING_BURST_BYTES not yet paid off at
    // STEERING_BYTES_PER_AP a second, so the text is handled as while
    // steering is paused.
    bool steering_held = false;
    // Bytes of text handed to the AP transport (send_to_ap), all along.
    uint64_t bytes_sent = 0;
    int32_t stop_counter = 0;
    // Seconds east of UTC.
    int32_t time_zone_offset;

    // A client (or an announced one) that a radio cannot take: it holds the
    // most clients an 802.11 radio can associate. A Warning at the pace of
    // client_refusals; nothing else happens.
    void report_client_refused(const ApEntry& ap, int radio_id, const char* sta_mac,
                               bool announced);
    // A client whose "ssid" is longer than an SSID: nothing of it is kept.
    // A Warning at the pace of ssid_refusals.
    void report_ssid_refused(const ApEntry& ap, const char* cmd, int radio_id,
                             const char* sta_mac, const char* ssid);
    // True when a record of that kind may be written now; else it is
    // counted as held back (the next one says how many).
    bool record_allowed(RecordPace& pace) { return pace.allow(timers.now()); }
    // The records a peer can repeat at will, each kind at its own pace.
    RecordPace steering_refusals;
    RecordPace subscription_refusals;
    RecordPace client_refusals;
    RecordPace ssid_refusals;
    // A steering message names a radio its AP does not have (the probe
    // balancer's and the 802.11v balancer's Warnings alike).
    RecordPace unknown_radio_records;
    // "rrm-sta-roam" refused (no client, no such target AP); an announced
    // client recorded.
    RecordPace roam_refusals;
    RecordPace announced_client_records;
    // A planning answer or a configuration report that no AP of this
    // session can give (its AP unknown here, or on another session).
    RecordPace answer_refusals;
    // An AP's steering held for the rest of a second (STEERING_BYTES_PER_AP).
    RecordPace steering_holds;
    // The AP texts routed to this domain (routing's threads, not the
    // worker's): a flood of them pauses this domain's steering, and no
    // other's.
    OverloadGuard overload_guard;
    // Messages refused for their type or version, subscriptions refused
    // for their "ap-mac" or MAC parameters.
    RecordPace invalid_messages;
    RecordPace version_refusals;
    RecordPace mac_refusals;
    RecordPace mac_param_refusals;
    // What a known AP's subscription or configuration report asks to be
    // updated (802.11k/v, 802.11r).
    RecordPace exists_ap_records;
    // What reading one message's lists counted, by kind (ListElement).
    std::array<RecordPace, static_cast<std::size_t>(ListElement::COUNT)> element_record_paces;
    // Writes the counted records of one AP message, one per kind at its
    // pace (event 11 once per message with VAPs left out), and empties
    // them.
    void write_element_records(ElementRecords& records, const JsonReader& json);

protected:
    // Takes what carry_from left for it.
    void on_locked() override;
    // Publishes the maps' sizes.
    void on_unlocking() override;
    // The "rrm-internal" commands; the session is the one the command
    // concerns.
    void process_internal_message(const JsonReader& json, const BaseSession& session);
    void process_drop_session(const JsonReader& json, const BaseSession& session);
    void process_stop_load_balancer();
    // An admitted AP message of service "rrm". One from a session that has
    // ended is handled as one from no session (null_session): it takes no
    // subscription, and no session test of a handler passes it.
    void process_ap_message(const JsonReader& json, const QueueMessage& msg);
    // The session a message may act for: its own, or null_session when the
    // transport has closed it, however the drop notice and the message were
    // ordered in the queue.
    const BaseSession& acting_session(const BaseSession& session) const;
    // An AP's session is the message's: no session (id 0) matches none.
    static bool same_session(const ApEntry& ap, const BaseSession& session);
    // The AP a session holds (it subscribed it, or took it over), while that
    // AP still has the session and one of the maps holds it; else null.
    std::shared_ptr<ApEntry> ap_of_session(const BaseSession& session);
    void hold_session(const BaseSession& session, const std::shared_ptr<ApEntry>& ap);
    // After a "subscribe-request" of the session: the registry learns
    // whether the session holds an AP here (RRM::settle_subscription).
    void settle_subscription(const BaseSession& session, const void* ticket) noexcept;
    // The session holds no AP here any more (its AP unsubscribed), nor, for
    // the registry, in this domain.
    void release_session(const BaseSession& session);
    // The AP an "ap-mac" names in the maps, in the subscription's order.
    std::shared_ptr<ApEntry> named_ap(const MacAddress& ap_mac);

    void process_subscribe_request(const JsonReader& json, const BaseSession& session,
                                   const MacAddress& ap_mac);
    void process_unsubscribe_request(const JsonReader& json, const BaseSession& session,
                                     const MacAddress& ap_mac);
    void process_config_changed(const JsonReader& json, const BaseSession& session,
                                const MacAddress& ap_mac);
    // The steering commands: the AP is looked up in aps, then in
    // unanswered_aps, and handed to the sub-worker that serves the command,
    // but only when the message comes from the AP's own session (else
    // nothing changes: a paced Warning, or a Debug record for a closed
    // session).
    void process_balancer_cmd(const JsonReader& json, const BaseSession& session,
                              const MacAddress& ap_mac);
    void process_balancer_ap(const JsonReader& json, const std::shared_ptr<ApEntry>& ap);
    // False (paced Warning) when the message is about one client on a radio
    // of the AP whose MAC another AP's radio holds
    // (IRrmSubworker::radio_mac_owner_elsewhere): it would act on that AP's
    // rounds.
    bool radio_speaks_for_itself(const JsonReader& json, const char* cmd, const ApEntry& ap);

    void send_subscribe_success(const BaseSession& session, const std::shared_ptr<ApEntry>& ap);
    // Answers "fail" with the code and asks the transport to close the
    // session once the answer is out.
    void send_subscribe_fail(const BaseSession& session, int code, const MacAddress& ap_mac);
    static bool check_factory(const JsonReader& factory);
    // A known AP subscribing on another session takes that session over.
    void replace_session(std::shared_ptr<ApEntry>& ap, const BaseSession& session);

    // The domain timer and the 1 s load-balancer tick; both keep running
    // whatever a run throws.
    void process_timer_message();
    void load_balancer_tick();

    bool all_aps_empty() const
    {
        return aps.empty() && aps_to_delete.empty() && unanswered_aps.empty();
    }
    // Ends the worker when it holds no AP and no message waits; from then on
    // it takes no message (what reaches it goes to the domain's next worker).
    void stop_if_empty();
    size_t total_ap_count() const
    {
        return aps.size() + aps_to_delete.size() + unanswered_aps.size();
    }
    void raise_domain_changed();
    // A timer callback of the worker or a sub-worker threw.
    void report_timer_exception(const char* what);
    void drop_session(const BaseSession& session, bool force);

private:
    std::atomic<size_t> published_active{0};
    std::atomic<size_t> published_unanswered{0};
    std::atomic<size_t> published_deleted{0};
    // The AP each session holds, by session id; an entry is trusted only
    // while ap_of_session finds it true. Entries leave with the session's
    // drop notice (or an unsubscription), so they are bounded by the open
    // sessions.
    std::unordered_map<uint32_t, std::weak_ptr<ApEntry>> session_aps;
    // The stopped worker whose APs this one takes (carry_from).
    std::shared_ptr<RrmWorker> carried_from;
    // A carried AP made ready for aps_to_delete (carry_to, the away time:
    // a whole one for an AP that was still connected, what it had left for
    // one that had already left, at most the new away_timeout); false, with
    // the record restore_ap writes, for one that restore_ap would leave out.
    bool ready_carried_ap(ApEntry& ap, ChannelSets& found, bool departed);
    // The APs a carry-over restored that have not subscribed again yet: the
    // first subscription of each re-plans, as a new AP's does. Bounded by
    // the APs carried over.
    std::unordered_set<MacAddress, MacHash> carried_aps;
    RRM* registry;
    std::atomic<std::thread::id> worker_thread{};
    std::atomic<bool> given_up_waiting{false};
    // The AP a message named, counted again in the budget of the APs kept;
    // an AP that grew past its address's share is closed.
    void recharge(const MacAddress& ap_mac);
    uint64_t messages_seen = 0;
};

}  // namespace rrm
