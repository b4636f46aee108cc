#include "RRM.h"

#include "ApMap.h"
#include "Config.h"
#include "DefaultWorker.h"
#include "InternalCommands.h"
#include "JsonReader.h"
#include "Log.h"
#include "MacAddress.h"
#include "PingWorker.h"
#include "report_optimize_tpc_dca.h"
#include "RrmWorker.h"
#include "Version.h"
#include "WebsockServerWorker.h"
#include "WorkerBackup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <unordered_set>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace rrm {

namespace {

// Seconds of CLOCK_MONOTONIC: the overload guard's clock.
int64_t monotonic_now_s()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

}  // namespace

const char* vrrp_role_to_string(int role)
{
    switch (role) {
    case 0:
        return "backup";
    case 1:
        return "master";
    default:
        return "unknown";
    }
}

RRM::RRM(GlobalConfig* global_config, uint64_t kept_ap_bytes)
    : config(global_config), kept_aps(kept_ap_bytes)
{
    default_worker = std::make_shared<DefaultWorker>(this);
    websock_worker = std::make_shared<WebsockServerWorker>(this);
    ping_worker = std::make_shared<PingWorker>(this);
    vrrp_role = 1;
}

RRM::~RRM()
{
    stop();
    ping_worker.reset();
    websock_worker.reset();
    default_worker.reset();
    std::lock_guard<std::mutex> guard(workers.mutex);
    workers.map.clear();
}

// ---------------------------------------------------------------- sending

void RRM::enqueue_serialized(const char* text, const BaseSession& session)
{
    if (websock_worker)
        websock_worker->enqueue_serialized(text, session);
}

void RRM::enqueue_serialized(std::string text, const BaseSession& session)
{
    if (websock_worker)
        websock_worker->enqueue_serialized(std::move(text), session);
}

void RRM::enqueue_serialized(std::string text, const BaseSession& session,
                             std::shared_ptr<const void> hold)
{
    if (websock_worker)
        websock_worker->enqueue_serialized(std::move(text), session, std::move(hold));
}

void RRM::enqueue_message(JsonReader&& msg, const BaseSession& session)
{
    if (websock_worker)
        websock_worker->enqueue_message(std::move(msg), session);
}

// ------------------------------------------------------------- life cycle

void RRM::start(bool preserve_role)
{
    std::lock_guard<std::recursive_mutex> life(lifecycle_mutex);
    const ServerSettings server = config->server();
    if (!server.enabled) {
        RRM_DEBUG("Wendara version %s disabled\n", WENDARA_VERSION);
        return;
    }
    RRM_DEBUG("Wendara version %s start\n", WENDARA_VERSION);
    bool take_over = false;
    if (server.vrrp_enabled) {
        if (!preserve_role) {
            vrrp_role = 0;
            RRM_DEBUG("Wendara start in vrrp mode\n");
        } else {
            RRM_DEBUG("Wendara start in vrrp mode, preserving role: %s\n",
                      vrrp_role_to_string(vrrp_role));
        }
    } else if (vrrp_role != 1) {
        // Nothing would ever make a server without VRRP master again: role
        // requests are refused then.
        RRM_INFO("VRRP is disabled: serving as master");
        take_over = true;
    }
    if (vrrp_role == 1 || take_over) {
        // A switch to master that found the service disabled restored
        // nothing: the backups are applied now that it serves.
        serve_as_master(take_over || restore_owed ? saved_backups() : BackupSource());
    } else {
        restore_owed = false;
    }
    if (take_over)
        vrrp_role = 1;
}

void RRM::stop()
{
    std::lock_guard<std::recursive_mutex> life(lifecycle_mutex);
    carried.clear();
    stop_workers(nullptr);
}

void RRM::stop_workers(WorkerList* kept)
{
    std::lock_guard<std::recursive_mutex> life(lifecycle_mutex);
    if (ping_worker)
        ping_worker->stop();

    // Creation resumes when the stop is over, however it ends.
    struct Resume {
        RRM* self;
        ~Resume()
        {
            std::lock_guard<std::mutex> guard(self->workers.mutex);
            self->stopping = false;
        }
    } resume{this};

    WorkerList copies;
    {
        std::unique_lock<std::mutex> lock(workers.mutex);
        stopping = true;
        // A worker inserted just before is started by its creator; wait for
        // that, so that no stop below overlaps a start.
        workers.cond.wait(lock, [this] { return pending_starts == 0; });
        copies = copy_workers_locked();
    }
    std::for_each(copies.begin(), copies.end(), [](const WorkerList::value_type& entry) {
        RRM_DEBUG("Cancel domain %s", entry.first.c_str());
        entry.second->stop();
    });

    std::unordered_map<std::string, std::shared_ptr<Worker>> erased;
    {
        std::lock_guard<std::mutex> guard(workers.mutex);
        erased.swap(workers.map);
    }
    // Nothing may keep running outside the map. Insertions are refused while
    // stopping, but a worker put into the map directly is stopped as well.
    for (auto& entry : erased) {
        bool stopped = std::any_of(copies.begin(), copies.end(), [&](const auto& copy) {
            return copy.second == entry.second;
        });
        if (!stopped)
            entry.second->stop();
    }
    // Every worker the map held is stopped now; one that ended by itself
    // before (no AP left) is not among them, and holds nothing to keep.
    if (kept)
        for (auto& entry : erased)
            if (entry.second)
                kept->emplace_back(entry.first, std::move(entry.second));
    erased.clear();
    copies.clear();

    default_worker->stop();
    if (websock_worker)
        websock_worker->stop();
    // Every session has ended with the transport.
    session_holds->clear();
}

void RRM::restart()
{
    // A role switch may come out of it (VRRP turned off while backup).
    std::lock_guard<std::mutex> switching(vrrp_mutex);
    // Left disabled, the domains wait in memory for the start that serves;
    // their files are made current first, as at a switch to backup, for a
    // shutdown or a switch meanwhile would find no worker to write them from.
    if (!config->enabled() && keeps_backups())
        write_pending_backups("restart");
    std::lock_guard<std::recursive_mutex> life(lifecycle_mutex);
    const int32_t role = vrrp_role;
    // Each domain's state goes from its stopped worker to the next one
    // (serve_as_master), not through its file. Rebuilt from the files, a
    // restart lost whatever memory held and the file did not: the APs of a
    // write that had failed (a full or read-only folder), every AP that was
    // away when the folder had just changed or VRRP had just been turned on
    // (or off), a domain whose file was removed; and it brought back the
    // long-gone APs of a file left by an earlier VRRP period.
    stop_workers(&carried);
    vrrp_role = role;
    start(true);
}

bool RRM::keeps_backups() const
{
    return domain_backups != nullptr && vrrp_role.load() == 1 && config->server().vrrp_enabled;
}

void RRM::write_pending_backups(const char* before)
{
    if (!domain_backups)
        return;
    try {
        domain_backups->write_pending_backups();
    } catch (const std::exception& e) {
        RRM_ERROR("Pending domain backups not written before the %s: %s", before, e.what());
    }
}

// ---------------------------------------------------------------- routing

void RRM::process_incoming_message(JsonReader&& json, const BaseSession& session)
{
    route_incoming(std::move(json), session, nullptr);
}

bool RRM::offer_incoming_message(JsonReader&& json, const BaseSession& session,
                                 std::shared_ptr<QueueMessage>& kept)
{
    return route_incoming(std::move(json), session, &kept);
}

bool RRM::route_incoming(JsonReader&& json, const BaseSession& session,
                         std::shared_ptr<QueueMessage>* kept)
{
    if (json.is_null()) {
        // A peer sends as many as it likes: one record a period, saying how
        // many were held back; the event still comes for each.
        bool write = false;
        unsigned long long held_back = 0;
        {
            std::lock_guard<std::mutex> guard(parse_failure_mutex);
            write = parse_failures.allow(record_clock_s());
            held_back = parse_failures.held_back();
        }
        if (write && held_back == 0)
            RRM_LOG_AS("process_incoming_message", LOG_LEVEL_ERROR,
                       "process_incoming_message: json parse failed or null root");
        else if (write)
            RRM_LOG_AS("process_incoming_message", LOG_LEVEL_ERROR,
                       "process_incoming_message: json parse failed or null root (%llu more "
                       "since the last such record)",
                       held_back);
        notify_event(EVENT_JSON_PARSE_FAILED, nullptr);
        return true;
    }
    const char* domain = json.get_string("domain");
    const char* cmd = json.get_string("cmd");
    return route_domain(domain, cmd, std::move(json), session, kept);
}

bool RRM::route_domain(const char* domain, const char* cmd, JsonReader&& json,
                       const BaseSession& session, std::shared_ptr<QueueMessage>* kept)
{
    // The live setting: the service workers may have been started by a VRRP
    // switch after a reload turned the server on, with no start since.
    if (domain == nullptr || !config->enabled())
        return true;
    const bool subscribe = cmd != nullptr && std::strcmp(cmd, "subscribe-request") == 0;
    std::string name(domain);
    // Only a subscription may come from a session that holds nothing in the
    // domain: anything else the worker would refuse, and a flood of such
    // texts (from a connection that subscribed nowhere, or from an AP of
    // another domain) filled the domain's queue, so that its own APs' reports
    // waited and its steering stalled. The session holds the domain from the
    // moment its subscription is routed: an AP writes its pending reports
    // right behind it, without waiting for the answer, and they follow it to
    // the worker in their order. The mark travels with the subscription's
    // document and goes with it, wherever it is dropped or refused.
    if (subscribe)
        json.set_ticket(
            session_holds->mark(session, name, mac_from_string(json.get_string("ap-mac"))));
    else if (!routes_text_of(session, domain))
        return true;
    // An AP that moves to another domain writes its unsubscription here and
    // its subscription there at once: the two domains' workers would race,
    // the new one refusing a session still held by the old, and the texts
    // behind the subscription were dropped for a session that held another
    // domain. The session's AP leaves the domain for routing once its
    // unsubscription is on its way to the worker, behind everything the AP
    // sent before it. (One kept for its sender to offer again is routed
    // again.)
    const bool unsubscribe = cmd != nullptr && std::strcmp(cmd, "unsubscribe-request") == 0;
    const MacAddress leaving = unsubscribe ? mac_from_string(json.get_string("ap-mac")) : MacAddress{};
    const bool routed = route(name, subscribe, std::move(json), session, false, kept);
    if (unsubscribe && routed)
        session_holds->leave(session, name, leaving);
    return routed;
}

bool RRM::route(const std::string& name, bool subscribe, JsonReader&& json,
                const BaseSession& session, bool replay, std::shared_ptr<QueueMessage>* kept)
{
    // Taken (true), refused by a worker that ended (retried), or kept for
    // the caller (false).
    enum { taken, refused, full };
    const auto offer = [&](Worker& worker) {
        // What was held back for a domain while its worker was replaced is
        // handed on whatever the wait, as parked messages are.
        if (replay)
            return worker.hand_over_message(std::move(json), session) ? taken : refused;
        if (!kept)
            return worker.offer_message(std::move(json), session) ? taken : refused;
        switch (worker.offer_or_keep(std::move(json), session, *kept, &documents)) {
        case Worker::Offer::taken:
            return taken;
        case Worker::Offer::closed:
            return refused;
        case Worker::Offer::full:
            break;
        }
        return full;
    };
    // A worker found here may have ended by itself since: it refuses the
    // message, and the next look finds the domain held back for the hand-over
    // of its queue, or the domain's next worker.
    for (;;) {
        std::shared_ptr<Worker> found;
        {
            std::lock_guard<std::mutex> guard(workers.mutex);
            if (!replay) {
                auto held = removing.find(name);
                if (held != removing.end()) {
                    // A caller that can hold it keeps it (and slows its
                    // sender) until the domain's new worker is there.
                    if (kept) {
                        *kept = std::make_shared<QueueMessage>(std::move(json), session);
                        return false;
                    }
                    held->second.emplace_back(subscribe, std::move(json), session);
                    return true;
                }
            }
            auto it = workers.map.find(name);
            if (it != workers.map.end())
                found = it->second;
        }
        if (found) {
            const auto result = offer(*found);
            if (result == refused)
                continue;
            // The overload guard counts what a domain's own APs send: texts
            // on a session that holds an AP of it. A flood that merely names
            // the domain (from a connection that subscribed nowhere, or from
            // an AP of another domain) pauses nobody's steering. (What is
            // handed on after a worker's end was counted when it came.)
            if (result == taken && !replay && session_holds_domain(session, name) &&
                found->count_routed_text(monotonic_now_s()))
                stop_load_balancer_at_rrm_worker(*found, session);
            return result == taken;
        }
        if (!subscribe)
            return true;

        std::shared_ptr<Worker> fresh(make_rrm_worker(name));
        if (!fresh)
            return true;
        bool inserted = false;
        {
            std::lock_guard<std::mutex> guard(workers.mutex);
            auto held = removing.find(name);
            if (held != removing.end() && !replay) {
                if (kept) {
                    *kept = std::make_shared<QueueMessage>(std::move(json), session);
                    return false;
                }
                held->second.emplace_back(subscribe, std::move(json), session);
                return true;
            }
            if (stopping)
                return true;
            auto result = workers.map.emplace(name, fresh);
            found = result.first->second;
            if (result.second) {
                inserted = true;
                ++pending_starts;
            }
        }
        if (!inserted) {
            // Lost the race: the winner takes this request too; ours was
            // never started and goes with `fresh`.
            const auto result = offer(*found);
            if (result == refused)
                continue;
            return result == taken;
        }
        // Queued before the start, so the request is the thread's first
        // message.
        fresh->enqueue_message(std::move(json), session);
        try {
            fresh->start();
        } catch (const std::exception& e) {
            abandon_start(name, fresh);
            RRM_ERROR("Exception at processing message for domain '%s': %s", name.c_str(),
                      e.what());
            notify_event(EVENT_DOMAIN_WORKER_CREATE_FAILED, std::make_shared<std::string>(name));
            return true;
        }
        finish_start();
        // The record is routing's, whichever of its steps made the worker.
        RRM_LOG_AS("route_domain", LOG_LEVEL_DEBUG, "Created new worker '%s'.", name.c_str());
        return true;
    }
}

bool RRM::may_offer(const std::string& domain, uint64_t bytes)
{
    std::shared_ptr<Worker> found;
    {
        std::lock_guard<std::mutex> guard(workers.mutex);
        if (removing.count(domain) != 0)
            return false;
        auto it = workers.map.find(domain);
        if (it != workers.map.end())
            found = it->second;
    }
    // Without a worker routing decides (a subscription makes one).
    return !found || found->has_room_for(documents, bytes);
}

std::shared_ptr<Worker> RRM::insert_domain_worker(const std::string& domain,
                                                  const std::shared_ptr<Worker>& worker,
                                                  bool& inserted, bool held)
{
    inserted = false;
    std::lock_guard<std::mutex> guard(workers.mutex);
    if (stopping || (!held && removing.count(domain) != 0))
        return nullptr;
    auto result = workers.map.emplace(domain, worker);
    if (result.second) {
        inserted = true;
        ++pending_starts;
    }
    return result.first->second;
}

void RRM::abandon_start(const std::string& domain, const std::shared_ptr<Worker>& worker)
{
    {
        std::lock_guard<std::mutex> guard(workers.mutex);
        auto it = workers.map.find(domain);
        if (it != workers.map.end() && it->second == worker)
            workers.map.erase(it);
    }
    finish_start();
}

void RRM::finish_start()
{
    std::lock_guard<std::mutex> guard(workers.mutex);
    --pending_starts;
    workers.cond.notify_all();
}

Worker* RRM::make_rrm_worker(const std::string& domain)
{
    try {
        DomainConfig settings = config->get_domain_config(domain);
        const int time_zone_offset = config->get_time_zone(domain);
        return new RrmWorker(config, settings, domain, this, time_zone_offset,
                             DOMAIN_QUEUE_CAPACITY);
    } catch (const std::exception& e) {
        notify_event(EVENT_DOMAIN_WORKER_CREATE_FAILED, std::make_shared<std::string>(domain));
        // Any connection can ask for a domain that is not configured as
        // often as it likes: one record a period, whatever the name, which
        // the AP chose (quoted, of bounded size).
        unsigned long long held = 0;
        {
            std::lock_guard<std::mutex> guard(worker_failure_mutex);
            if (!worker_failures.allow(record_clock_s()))
                return nullptr;
            held = worker_failures.held_back();
        }
        const PeerText name(domain);
        RRM_ERROR("Exception at processing message for domain '%s': %s (%llu more since the last "
                  "such record)",
                  name.c_str(), e.what(), held);
        return nullptr;
    }
}

int64_t RRM::record_clock_s()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void RRM::stop_domain_event(const std::string& domain)
{
    try {
        std::shared_ptr<Worker> ended;
        bool hand_over = false;
        bool own_mark = false;
        {
            std::lock_guard<std::mutex> guard(workers.mutex);
            auto it = workers.map.find(domain);
            if (it == workers.map.end())
                return;
            // The name may by now belong to a newer worker of the domain, or
            // the caller may be a service worker whose name a domain happens
            // to share: only the calling worker's own entry goes.
            auto* domain_worker = dynamic_cast<RrmWorker*>(it->second.get());
            if (domain_worker && !domain_worker->is_worker_thread())
                return;
            ended = std::move(it->second);
            workers.map.erase(it);
            // What reached the worker after it decided to end goes to the
            // domain's next worker. Meanwhile the domain's messages are held
            // back, so they follow in their order; a stop drops everything
            // anyway. The hand-over counts as a start in flight: stop and
            // removals wait for it.
            if (!stopping) {
                hand_over = true;
                own_mark = removing.emplace(domain, HeldMessages()).second;
                ++pending_starts;
            }
        }
        if (hand_over)
            hand_over_queue(domain, *ended, own_mark);
        // Its thread is the calling one: detached rather than joined, unless
        // a concurrent stop took it first (then that stop joins it). Once
        // detached, nothing here may touch the registry: nobody waits for
        // this thread, and the registry may be going away.
        ended->detach();
    } catch (const std::exception& e) {
        RRM_ERROR("Exception at processing stop_domain_event: %s", e.what());
        notify_event(EVENT_STOP_DOMAIN_EXCEPTION, std::make_shared<std::string>(domain));
    }
}

void RRM::hand_over_queue(const std::string& domain, Worker& ended, bool own_mark)
{
    struct Done {
        RRM* self;
        ~Done() { self->finish_start(); }
    } done{this};
    // The registry's notices concerned a worker without APs (it ended for
    // want of them), and its own stop message a run that is over.
    hold_back_first(domain, ended.close_and_take(), {});
    if (own_mark)
        release_domain(domain, nullptr);
}

void RRM::hold_back_first(const std::string& domain, std::vector<Worker::MessagePtr> queued,
                          const std::unordered_set<uint32_t>& closing)
{
    const auto dead = [&](const BaseSession& session) {
        return session.id != 0 && closing.count(session.id) != 0;
    };
    HeldMessages handed;
    for (Worker::MessagePtr& msg : queued) {
        if (msg->from_server || dead(msg->session))
            continue;
        const bool subscribe =
            std::strcmp(msg->json.get_string("cmd"), "subscribe-request") == 0;
        handed.emplace_back(subscribe, std::move(msg->json), msg->session);
    }
    std::lock_guard<std::mutex> guard(workers.mutex);
    // Whoever marked the domain routes them (a removal that runs at the
    // same time, once it has joined the ending thread).
    auto held = removing.find(domain);
    if (held == removing.end())
        return;
    for (HeldMessage& later : held->second)
        if (!dead(later.session))
            handed.push_back(std::move(later));
    held->second.swap(handed);
}

// ------------------------------------------- notices to the domain workers

void RRM::drop_session_at_rrm_worker(const BaseSession& session)
{
    session_holds->forget(session);
    for (const auto& entry : copy_workers())
        entry.second->enqueue_message_force(JsonReader(DROP_SESSION_CMD_TEXT), session);
}

void RRM::stop_load_balancer_at_rrm_worker(Worker& worker, const BaseSession& session)
{
    RRM_INFO("rrm: stop-load-balancer: %s", worker.get_name().c_str());
    worker.enqueue_message_force(JsonReader(STOP_LOAD_BALANCER_CMD_TEXT), session);
}

bool RRM::hold_session_ap(const BaseSession& session, const std::string& domain,
                          const MacAddress& ap, std::string& held_domain, MacAddress& held_ap,
                          const void* ticket)
{
    return session_holds->hold(session, domain, ap, held_domain, held_ap, ticket);
}

void RRM::settle_subscription(const BaseSession& session, const std::string& domain, bool taken,
                              const void* ticket)
{
    session_holds->settle(session, domain, taken, ticket);
}

bool RRM::routes_text_of(const BaseSession& session, const char* domain)
{
    return session_holds_domain(session, domain);
}

bool RRM::session_holds_ap(const BaseSession& session)
{
    return session_holds->holds_any(session);
}

bool RRM::session_holds_domain(const BaseSession& session, const std::string& domain)
{
    return session_holds->holds(session, domain);
}

void RRM::release_session_ap(const BaseSession& session, const std::string& domain)
{
    session_holds->release(session, domain);
}

bool RRM::peer_address(const BaseSession& session, uint32_t& address)
{
    return websock_worker && websock_worker->session_address(session, address);
}

bool RRM::hold_peer_ap(const BaseSession& session, ApEntry& ap, const std::string& domain)
{
    if (!hold_peer_ap(session, ap.base_mac, ap.peer_share))
        return false;
    uint32_t address = 0;
    if (!peer_address(session, address))
        return true;
    std::vector<ApBudget::GiveUp> given_up;
    const uint64_t bytes = ap.kept_bytes();
    ap.kept = kept_aps.take(address, domain, ap.base_mac, bytes, given_up);
    forget_given_up(given_up);
    if (ap.kept)
        return true;
    ap.peer_share.reset();
    std::lock_guard<std::mutex> guard(peer_ap_records_mutex);
    if (kept_ap_records.allow(record_clock_s()))
        RRM_WARNING("Send subscribe-response 'fail': %s keeps %llu bytes of APs, more than its "
                    "share of the %llu the domains keep at most (%llu kept); %s of %llu bytes not "
                    "taken (%llu more since the last such record)",
                    AddressShares::text(address).c_str(),
                    static_cast<unsigned long long>(kept_aps.held(address)),
                    static_cast<unsigned long long>(kept_aps.bound()),
                    static_cast<unsigned long long>(kept_aps.total()),
                    mac_to_string(ap.base_mac).c_str(), static_cast<unsigned long long>(bytes),
                    kept_ap_records.held_back());
    return false;
}

bool RRM::recharge_ap(ApEntry& ap)
{
    if (!ap.kept)
        return true;
    const uint64_t bytes = ap.kept_bytes();
    const uint64_t before = ap.kept->bytes();
    // Small changes (a client more or less) are counted at the next large
    // one: the budget's lock is not taken for every steering message.
    const uint64_t change = bytes > before ? bytes - before : before - bytes;
    if (change < RECHARGE_STEP_BYTES)
        return true;
    std::vector<ApBudget::GiveUp> given_up;
    const bool kept = kept_aps.resize(*ap.kept, bytes, given_up);
    forget_given_up(given_up);
    if (kept)
        return true;
    std::lock_guard<std::mutex> guard(peer_ap_records_mutex);
    if (kept_growth_records.allow(record_clock_s()))
        RRM_WARNING("AP %s closed: it grew to %llu bytes while %s keeps %llu bytes of APs, more "
                    "than its share of the %llu the domains keep at most (%llu kept) (%llu more "
                    "since the last such record)",
                    mac_to_string(ap.base_mac).c_str(), static_cast<unsigned long long>(bytes),
                    AddressShares::text(ap.kept->address()).c_str(),
                    static_cast<unsigned long long>(kept_aps.held(ap.kept->address())),
                    static_cast<unsigned long long>(kept_aps.bound()),
                    static_cast<unsigned long long>(kept_aps.total()),
                    kept_growth_records.held_back());
    return false;
}

void RRM::forget_given_up(const std::vector<ApBudget::GiveUp>& given_up)
{
    std::vector<std::string> domains;
    for (const ApBudget::GiveUp& item : given_up)
        if (std::find(domains.begin(), domains.end(), item.domain) == domains.end())
            domains.push_back(item.domain);
    for (const std::string& domain : domains)
        if (auto worker = std::dynamic_pointer_cast<RrmWorker>(find_worker(domain)))
            worker->forget_given_up();
}

void RRM::note_takeover(const BaseSession& from, const BaseSession& to, const MacAddress& ap)
{
    uint32_t before = 0;
    uint32_t now = 0;
    if (!peer_address(from, before) || !peer_address(to, now) || before == now)
        return;
    std::lock_guard<std::mutex> guard(peer_ap_records_mutex);
    if (takeover_records.allow(mac_to_u48(ap), record_clock_s()))
        RRM_WARNING("AP %s: its open session from %s taken over by a session from %s (two APs "
                    "with the same MAC, when it repeats) (%llu more such records since the last)",
                    mac_to_string(ap).c_str(), AddressShares::text(before).c_str(),
                    AddressShares::text(now).c_str(), takeover_records.held_back());
}

bool RRM::hold_peer_ap(const BaseSession& session, const MacAddress& ap,
                       std::shared_ptr<const void>& hold)
{
    hold.reset();
    uint32_t address = 0;
    if (!peer_address(session, address))
        return !session_ended(session);
    hold = peer_aps.hold(address);
    if (hold)
        return true;
    // A peer makes up as many APs as it likes.
    std::lock_guard<std::mutex> guard(peer_ap_records_mutex);
    if (peer_ap_records.allow(record_clock_s()))
        RRM_WARNING("Send subscribe-response 'fail': %s keeps %u APs, the most one address may; "
                    "%s not taken (%llu more since the last such record)",
                    AddressShares::text(address).c_str(), peer_aps.held(address),
                    mac_to_string(ap).c_str(), peer_ap_records.held_back());
    return false;
}

// ---------------------------------------------------- session commands

void RRM::drop_session_at_websock_worker(const BaseSession& session, bool force)
{
    JsonReader command(DROP_SESSION_CMD_TEXT);
    RRM_DEBUG("drop_session_at_websock_worker: %d force: %d", static_cast<int>(session.id),
              force ? 1 : 0);
    if (!websock_worker)
        return;
    if (force)
        websock_worker->enqueue_message_force(std::move(command), session);
    else
        websock_worker->enqueue_message(std::move(command), session);
}

bool RRM::session_ended(const BaseSession& session)
{
    return websock_worker && websock_worker->session_ended(session);
}

void RRM::ping_session_at_websock_worker(const BaseSession& session)
{
    JsonReader command(PING_SESSION_CMD_TEXT);
    if (websock_worker)
        websock_worker->enqueue_message(std::move(command), session);
}

void RRM::remove_worker(const std::string& domain)
{
    remove_workers(std::list<std::string>{domain}, nullptr);
}

void RRM::remove_workers(const std::list<std::string>& domains)
{
    for (const std::string& domain : domains)
        remove_worker(domain);
}

void RRM::remove_workers(const std::list<std::string>& domains, const std::function<void()>& change,
                         bool keep_state)
{
    std::lock_guard<std::recursive_mutex> life(lifecycle_mutex);
    // A name listed twice is removed at its first place; at the second
    // there is nothing left to remove and it is only logged.
    const std::vector<std::string> names(domains.begin(), domains.end());
    std::vector<std::shared_ptr<Worker>> found(names.size());
    std::vector<bool> held(names.size(), false);
    {
        std::unique_lock<std::mutex> lock(workers.mutex);
        // A worker inserted just before is started by its creator; wait for
        // that, so that the stop below does not overlap its start.
        workers.cond.wait(lock, [this] { return pending_starts == 0; });
        for (size_t i = 0; i < names.size(); ++i) {
            if (removing.count(names[i]) != 0)
                continue;
            auto it = workers.map.find(names[i]);
            if (it != workers.map.end())
                found[i] = it->second;
            // Around a change of the settings every listed domain is held,
            // so that no worker is made from the settings being changed.
            if (found[i] || change)
                held[i] = removing.emplace(names[i], HeldMessages()).second;
        }
    }

    // However this ends, the entries go and routing for the domains resumes;
    // what is still held back then is dropped.
    struct Finish {
        RRM* self;
        const std::vector<std::string>& names;
        const std::vector<std::shared_ptr<Worker>>& found;
        std::vector<bool>& held;
        ~Finish()
        {
            std::vector<HeldMessages> dropped;
            std::lock_guard<std::mutex> guard(self->workers.mutex);
            for (size_t i = 0; i < names.size(); ++i) {
                if (!held[i])
                    continue;
                auto it = self->workers.map.find(names[i]);
                if (found[i] && it != self->workers.map.end() && it->second == found[i])
                    self->workers.map.erase(it);
                auto messages = self->removing.find(names[i]);
                if (messages != self->removing.end()) {
                    dropped.push_back(std::move(messages->second));
                    self->removing.erase(messages);
                }
            }
        }
    } finish{this, names, found, held};

    for (size_t i = 0; i < names.size(); ++i)
        if (found[i])
            stop_domain_worker(names[i], found[i]);
    if (change)
        change();

    // Domains that stay configured with new settings keep their state, as
    // at a restart, before their held messages are routed: rebuilt from
    // their files they lost what the files did not hold.
    if (keep_state) {
        carry_held_domains(names, found, held);
    } else {
        for (const std::string& name : names)
            carried.erase(std::remove_if(carried.begin(), carried.end(),
                                         [&](const auto& entry) { return entry.first == name; }),
                          carried.end());
    }

    for (size_t i = 0; i < names.size(); ++i) {
        if (held[i]) {
            release_domain(names[i], found[i]);
            held[i] = false;
        }
        RRM_DEBUG("Worker with domain '%s' erased.", names[i].c_str());
    }
}

void RRM::carry_held_domains(const std::vector<std::string>& names,
                             std::vector<std::shared_ptr<Worker>>& found,
                             const std::vector<bool>& held)
{
    WorkerList stopped;
    for (size_t i = 0; i < names.size(); ++i) {
        // Only a domain that ran, is held here and is still configured; its
        // stopped worker leaves the map first, so that the new one takes its
        // place before the held messages are routed.
        if (!held[i] || !found[i] || !config->is_domain_exist(names[i]))
            continue;
        {
            std::lock_guard<std::mutex> guard(workers.mutex);
            auto it = workers.map.find(names[i]);
            if (it != workers.map.end() && it->second == found[i])
                workers.map.erase(it);
        }
        stopped.emplace_back(names[i], std::move(found[i]));
    }
    carry_over(stopped, true);
}

void RRM::stop_domain_worker(const std::string& domain, const std::shared_ptr<Worker>& worker)
{
    auto* domain_worker = dynamic_cast<RrmWorker*>(worker.get());
    if (!domain_worker) {
        worker->stop();
        return;
    }
    // One step under the worker's lock: it takes no message from here on,
    // the sessions of every AP it holds are named and what is queued is
    // taken for the domain's next worker. A subscription the worker took
    // between a separate reading of its sessions and its stop went over to
    // the next worker as a departed AP on a session never closed (answered
    // "success", then never served); one still queued at the stop was
    // dropped with the queue, never answered.
    std::vector<std::pair<MacAddress, BaseSession>> sessions;
    std::vector<Worker::MessagePtr> queued = worker->stop_and_take([&] {
        for (const ApMap* list : {&domain_worker->unanswered_aps, &domain_worker->aps_to_delete,
                                  &domain_worker->aps})
            for (const auto& entry : list->table)
                if (entry.second->session.id != 0)
                    sessions.emplace_back(entry.second->base_mac, entry.second->session);
    });
    // The server closes these sessions: their APs go over as departed and
    // subscribe again on new connections. What they sent is nobody's to
    // answer any more, and routing takes nothing more of them: handed over,
    // each text met an AP without a session in the next worker (an Error
    // "invalid exist session" for every configuration text in flight).
    std::unordered_set<uint32_t> closing;
    std::for_each(sessions.begin(), sessions.end(), [&](const auto& ap) {
        RRM_DEBUG("Drop session %s(%d) on worker '%s'.", mac_to_string(ap.first).c_str(),
                  static_cast<int>(ap.second.id), domain.c_str());
        closing.insert(ap.second.id);
        session_holds->forget(ap.second);
        drop_session_at_websock_worker(ap.second, true);
    });
    // Ahead of what was held back for the domain meanwhile: these came
    // first. The registry's notices concerned the APs whose sessions are
    // dropped here, and go.
    hold_back_first(domain, std::move(queued), closing);
}

void RRM::release_domain(const std::string& domain, const std::shared_ptr<Worker>& worker)
{
    // Erase, then route what came in meanwhile, oldest first; the domain
    // stays marked until nothing is left, so newer messages queue up behind.
    for (bool erase = true;; erase = false) {
        HeldMessages batch;
        {
            std::lock_guard<std::mutex> guard(workers.mutex);
            if (erase && worker) {
                auto it = workers.map.find(domain);
                if (it != workers.map.end() && it->second == worker)
                    workers.map.erase(it);
            }
            auto held = removing.find(domain);
            if (held->second.empty()) {
                removing.erase(held);
                return;
            }
            batch.swap(held->second);
        }
        for (HeldMessage& message : batch)
            route(domain, message.subscribe, std::move(message.json), message.session, true);
    }
}

// ---------------------------------------------------------------- lookups

std::shared_ptr<Worker> RRM::find_worker(const std::string& domain)
{
    std::lock_guard<std::mutex> guard(workers.mutex);
    auto it = workers.map.find(domain);
    return it == workers.map.end() ? nullptr : it->second;
}

std::shared_ptr<Worker> RRM::find_worker(const std::string& domain, bool& empty_entry)
{
    empty_entry = false;
    std::lock_guard<std::mutex> guard(workers.mutex);
    auto it = workers.map.find(domain);
    if (it == workers.map.end())
        return nullptr;
    if (!it->second) {
        empty_entry = true;
        workers.map.erase(it);
        return nullptr;
    }
    return it->second;
}

RRM::WorkerList RRM::copy_workers_locked()
{
    WorkerList list;
    list.reserve(workers.map.size());
    for (const auto& entry : workers.map)
        list.emplace_back(entry.first, entry.second);
    return list;
}

RRM::WorkerList RRM::copy_workers()
{
    std::lock_guard<std::mutex> guard(workers.mutex);
    return copy_workers_locked();
}

bool RRM::removal_pending(const std::string& domain)
{
    std::lock_guard<std::mutex> guard(workers.mutex);
    return removing.count(domain) != 0;
}

size_t RRM::worker_count()
{
    std::lock_guard<std::mutex> guard(workers.mutex);
    return workers.map.size();
}

bool RRM::run_on_domain(const std::string& domain, const std::function<void(RrmWorker&)>& fn)
{
    std::shared_ptr<Worker> worker = find_worker(domain);
    auto* domain_worker = dynamic_cast<RrmWorker*>(worker.get());
    if (!domain_worker)
        return false;
    domain_worker->run_locked([&] { fn(*domain_worker); });
    return true;
}

// ------------------------------------------------------------------- VRRP

namespace {

// The elements of the compact text of an array of domain backup objects,
// parsed once; nothing for no text, one that does not parse or a root that
// is not an array.
RRM::BackupSource text_backups(std::shared_ptr<std::string> domains)
{
    if (!domains)
        return {};
    return [domains](const DomainBackups::Restore& restore) {
        ParsedDomainBackup::restore_each(JsonReader(domains->c_str()), restore);
    };
}

}  // namespace

void RRM::update_vrrp_role(int new_role, std::shared_ptr<std::string> domains)
{
    update_vrrp_role_from(new_role, text_backups(std::move(domains)));
}

void RRM::update_vrrp_role_from(int new_role, const BackupSource& backups)
{
    std::lock_guard<std::mutex> switching(vrrp_mutex);
    const int32_t current = vrrp_role.load();
    if (new_role == current) {
        RecordPace& pace = same_role_records[current == 1 ? 1 : 0];
        if (pace.allow(record_clock_s())) {
            if (pace.held_back() == 0)
                RRM_LOG_AS("update_vrrp_role", LOG_LEVEL_WARNING,
                           "try to switch VRRP role to the same: %s -> %s",
                           vrrp_role_to_string(current), vrrp_role_to_string(new_role));
            else
                RRM_LOG_AS("update_vrrp_role", LOG_LEVEL_WARNING,
                           "try to switch VRRP role to the same: %s -> %s (%llu more since the "
                           "last such record)",
                           vrrp_role_to_string(current), vrrp_role_to_string(new_role),
                           pace.held_back());
        }
        return;
    }
    RRM_LOG_AS("update_vrrp_role", LOG_LEVEL_INFO, "VRRP role: %s -> %s",
               vrrp_role_to_string(current), vrrp_role_to_string(new_role));
    if (new_role == 0 && current == 1) {
        // A planned switch: what changed since the last backup run is read
        // from the domain workers before they go, or the next master would
        // restore the domains as they were up to vrrp_timeout earlier.
        if (domain_backups) {
            try {
                domain_backups->write_pending_backups();
            } catch (const std::exception& e) {
                RRM_LOG_AS("update_vrrp_role", LOG_LEVEL_ERROR,
                           "Pending domain backups not written before the switch: %s", e.what());
            }
        }
        std::lock_guard<std::recursive_mutex> life(lifecycle_mutex);
        stop();
        restore_owed = false;
    } else if (new_role == 1 && current == 0) {
        // No stop, restart or removal in between: the restored workers
        // belong to this master period.
        std::lock_guard<std::recursive_mutex> life(lifecycle_mutex);
        serve_as_master(backups);
    }
    vrrp_role = new_role;
}

void RRM::serve_as_master(const BackupSource& backups)
{
    if (!config->enabled()) {
        // As at a start with the service disabled: no AP port that would
        // take connections and answer none of them.
        RRM_LOG_AS("update_vrrp_role", LOG_LEVEL_INFO,
                   "Service disabled: no worker started, the AP port stays closed");
        restore_owed = restore_owed || static_cast<bool>(backups);
        return;
    }
    restore_owed = false;
    default_worker->start();
    // Every domain is restored before the AP port opens: a domain whose
    // worker an early AP's subscription made would have its backup ignored,
    // and its next backup would write that AP alone over the others' state.
    // The same holds for what a restart carried over.
    carry_over(carried, false);
    try {
        restore_backups(backups);
    } catch (const std::exception& e) {
        // Whatever was not restored, the node serves as master.
        RRM_LOG_AS("restore_domain", LOG_LEVEL_ERROR, "Restore of domains from backup ended: %s",
                   e.what());
    }
    const uint64_t attempts = websock_worker ? websock_worker->open_attempts() : 0;
    if (websock_worker)
        websock_worker->start();
    if (ping_worker)
        ping_worker->start();
    // The switch (or start) is over once the AP port takes connections: an
    // orchestrator probes the port as soon as it has the answer, and found
    // it closed for a few milliseconds. A port that cannot be opened now
    // (taken: an Error, and retried every second) does not hold the switch.
    if (websock_worker && websock_worker->listening_port() == 0)
        websock_worker->wait_for_open_attempt(attempts, kApPortWait);
}

void RRM::set_domain_backups(DomainBackups* backups)
{
    domain_backups = backups;
}

RRM::BackupSource RRM::saved_backups()
{
    DomainBackups* keeper = domain_backups;
    if (!keeper)
        return {};
    return [keeper](const DomainBackups::Restore& restore) { keeper->for_each_backup(restore); };
}

void RRM::remove_domain_backup(const std::string& domain)
{
    if (domain_backups)
        domain_backups->remove_backup(domain);
}

void RRM::restore_domains(std::shared_ptr<std::string> domains)
{
    restore_backups(text_backups(std::move(domains)));
}

void RRM::restore_backups(const BackupSource& backups, bool held)
{
    if (!backups)
        return;
    // One record for the whole restore, however many APs and VAPs of the
    // backups are left out: a request of a few kilobytes could otherwise
    // write a thousand lines.
    struct Report {
        HeldRecords held;
        ~Report()
        {
            if (held.count() != 0)
                RRM_LOG_AS("restore_domain",
                           held.any_error() ? LOG_LEVEL_ERROR : LOG_LEVEL_WARNING,
                           "Restore of domains from backup: %llu Warning and Error record(s) "
                           "held back, the first: %s",
                           held.count(), held.first().c_str());
        }
    } report;
    backups([&](DomainBackup& backup) {
        HeldRecords::Scope quiet(&report.held);
        return restore_domain(backup, held);
    });
}

void RRM::carry_over(WorkerList& workers, bool held)
{
    if (workers.empty())
        return;
    std::sort(workers.begin(), workers.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> kept;
    restore_backups(
        [&](const DomainBackups::Restore& restore) {
            for (auto& entry : workers) {
                // Handed to the domain's next worker, which takes its APs
                // (moved, not copied) the first time its lock is taken and
                // then lets it go.
                std::shared_ptr<RrmWorker> domain_worker =
                    std::dynamic_pointer_cast<RrmWorker>(entry.second);
                entry.second.reset();
                // A domain removed while the service was disabled goes with
                // its settings.
                if (!domain_worker || !config->is_domain_exist(entry.first))
                    continue;
                try {
                    WorkerBackup backup(entry.first, std::move(domain_worker));
                    if (restore(backup)) {
                        kept.push_back(entry.first);
                        continue;
                    }
                    RRM_LOG_AS("restore_domain", LOG_LEVEL_ERROR,
                               "The state of domain '%s' did not reach its next worker",
                               PeerText(entry.first).c_str());
                } catch (const std::exception& e) {
                    RRM_LOG_AS("restore_domain", LOG_LEVEL_ERROR,
                               "The state of domain '%s' did not reach its next worker: %s",
                               PeerText(entry.first).c_str(), e.what());
                }
            }
        },
        held);
    workers.clear();
    if (domain_backups && !kept.empty())
        domain_backups->carried_over(kept);
}

bool RRM::restore_domain(const JsonReader& backup)
{
    if (backup.is_null())
        return false;
    ParsedDomainBackup parsed(backup);
    return restore_domain(parsed);
}

bool RRM::restore_domain(DomainBackup& backup, bool held)
{
    const std::string name = backup.name();
    if (!config->enabled())
        return false;
    if (find_worker(name))
        return false;
    std::shared_ptr<Worker> fresh(make_rrm_worker(name));
    if (!fresh)
        return false;
    bool inserted = false;
    insert_domain_worker(name, fresh, inserted, held);
    if (!inserted)
        return false;  // discarded unstarted: the domain has a worker after all
    try {
        if (auto* domain_worker = dynamic_cast<RrmWorker*>(fresh.get())) {
            RRM_DEBUG("Created new worker '%s'.", name.c_str());
            // Before its thread runs, and under its lock for the management
            // queries that may already find it in the map: a backup read
            // from a file or a request one AP at a time, a stopped worker's
            // APs moved over whole.
            domain_worker->run_locked([&] {
                domain_worker->restore_planning_states(backup);
            });
            if (!backup.restore_aps(*domain_worker)) {
                // A file that breaks off half-way restores nothing: the
                // worker goes unstarted, as if the file had not parsed.
                abandon_start(name, fresh);
                return false;
            }
        }
        fresh->start();
    } catch (const std::exception& e) {
        abandon_start(name, fresh);
        RRM_ERROR("Exception at processing message for domain '%s': %s", PeerText(name).c_str(),
                  e.what());
        notify_event(EVENT_DOMAIN_WORKER_CREATE_FAILED, std::make_shared<std::string>(name));
        return false;
    }
    finish_start();
    return true;
}

// ---------------------------------------------------- daily report clean-up

void RRM::recover_report_files()
{
    const std::string reports_path = config->server().reports_path;
    std::vector<std::string> domains;
    config->for_each_domain_info(
        [&](const std::string& name, const DomainInfo&) { domains.push_back(name); });
    for (const std::string& domain : domains) {
        try {
            const reports::ReportFilesLock lock(domain, reports_path);
            reports::finish_interrupted_rewrite(domain, reports_path);
        } catch (const std::exception& e) {
            // An empty reports path: nothing to recover.
            RRM_DEBUG("No report recovery for domain %s: %s", domain.c_str(), e.what());
        }
    }
}

namespace {

// A domain's whole report set in the order a leftover's is deleted: its
// settings, report and index files, then what an interrupted clean-up left
// (the start marker last).
std::vector<std::string> set_file_names(const std::string& domain, const std::string& path)
{
    std::vector<std::string> files = {
        reports::get_report_config_file_name(domain, path),
        reports::get_report_file_name(domain, path),
        reports::get_report_index_file_name(domain, path),
    };
    for (std::string& file : reports::get_report_cleanup_file_names(domain, path))
        files.push_back(std::move(file));
    return files;
}

}  // namespace

void RRM::check_old_reports()
{
    const ServerSettings server = config->server();
    RRM_DEBUG("RRM::check_old_reports entered: report_delete_at_time_utc=\"%s\", "
              "reports_path=\"%s\".",
              server.report_delete_at_time_utc.c_str(), server.reports_path.c_str());
    bool fire = false;
    reports::check_report_alarm_clock_every_min(server.report_delete_at_time_utc, fire);
    if (!fire)
        return;
    RRM_INFO("Check old reports.");

    // The domains with settings are cleaned; every configured name, held
    // ones too, is no leftover (a domain whose pattern is missing has no
    // settings, but its files are its own all the same).
    std::map<std::string, int> domains;
    config->for_each_domain_config([&](const std::string& name, const DomainConfig& settings) {
        domains[name] = settings.report_days_to_live;
    });
    std::set<std::string> configured;
    config->for_each_domain_info(
        [&](const std::string& name, const DomainInfo&) { configured.insert(name); });
    for (const std::string& name : config->held_domain_names())
        configured.insert(name);
    const std::string reports_path = server.reports_path;

    // One domain's failure (an error code or an exception, say for an empty
    // name or path) is logged and the others are still cleaned.
    auto clean_domain = [&](const std::string& domain, int days) {
        std::unique_lock<std::mutex> map_lock(workers.mutex);
        auto it = workers.map.find(domain);
        if (it != workers.map.end()) {
            RRM_DEBUG("Active domain: %s", domain.c_str());
            std::shared_ptr<Worker> worker = it->second;
            if (!worker) {
                RRM_ERROR("%s worker absent.", domain.c_str());
                notify_event(EVENT_REPORT_WORKER_ABSENT, std::make_shared<std::string>(domain));
                workers.map.erase(it);
                return;
            }
            // The worker's lock is never waited for under the map lock.
            map_lock.unlock();
            int r = 0;
            try {
                worker->run_locked(
                    [&] { r = reports::delete_old_reports_in_domain(domain, days, reports_path); });
            } catch (const std::exception&) {
                r = EINVAL;
            }
            if (r != 0) {
                RRM_ERROR("Error call delete_old_reports_in_domain for active domain: %s. Error "
                          "code = %d",
                          domain.c_str(), r);
                notify_event(EVENT_REPORT_DELETE_FAILED, std::make_shared<std::string>(domain));
            }
            return;
        }
        // No worker can be made for the domain while its files are rewritten.
        RRM_DEBUG("Inactive domain: %s\n", domain.c_str());
        int r = 0;
        try {
            r = reports::delete_old_reports_in_domain(domain, days, reports_path);
        } catch (const std::exception&) {
            r = EINVAL;
        }
        if (r != 0) {
            RRM_ERROR("Error call delete_old_reports_in_domain for inactive domain: %s. Error "
                      "code = %d",
                      domain.c_str(), r);
            notify_event(EVENT_REPORT_DELETE_FAILED, std::make_shared<std::string>(domain));
        }
    };
    for (const auto& entry : domains)
        clean_domain(entry.first, entry.second);

    DIR* folder = ::opendir(reports_path.c_str());
    if (!folder) {
        RRM_ERROR("Could not open directory: %s", reports_path.c_str());
        notify_event(EVENT_REPORT_DELETE_FAILED, nullptr);
        return;
    }
    // The leftover sets, each once: found by an index file or by a clean-up
    // marker (an interrupted clean-up may have moved the index file aside),
    // collected before anything is deleted.
    std::set<std::string> leftovers;
    while (const dirent* entry = ::readdir(folder)) {
        const std::optional<std::string> domain = reports::report_set_domain_of(entry->d_name);
        // A name no configured domain can have ("." or "..") names no report
        // set of ours either.
        if (domain && GlobalConfig::is_safe_file_name_part(*domain) &&
            configured.count(*domain) == 0)
            leftovers.insert(*domain);
    }
    ::closedir(folder);

    // Every file of the configured domains' sets: a file may carry another
    // domain's name ("report_idx_X.txt" is "X"'s index and "idx_X"'s report
    // file, "report_idx_X.txt.old" both their copies), so what a leftover's
    // name says is never enough to delete a file.
    std::set<std::string> kept;
    for (const std::string& owner : configured) {
        if (!GlobalConfig::is_safe_file_name_part(owner))
            continue;
        for (std::string& file : set_file_names(owner, reports_path))
            kept.insert(std::move(file));
    }
    bool failed = false;
    for (const std::string& domain : leftovers) {
        RRM_INFO("Delete report files for domain: %s", domain.c_str());
        const reports::ReportFilesLock lock(domain, reports_path);
        for (const std::string& file : set_file_names(domain, reports_path)) {
            struct stat st;
            if (kept.count(file) != 0 || ::lstat(file.c_str(), &st) != 0)
                continue;
            if (std::remove(file.c_str()) != 0) {
                const int error = errno;
                RRM_ERROR("Error while delete \"%s\", errno = %d: %s", file.c_str(), error,
                          std::strerror(error));
                failed = true;
            }
        }
    }
    if (failed)
        notify_event(EVENT_REPORT_DELETE_FAILED, nullptr);
}

}  // namespace rrm
