#pragma once
// Sub-worker 0 of every domain worker: the domain's channel and power
// planning. It holds the domain state that drives a planning cycle (mode
// requests, scans, the optimisation run), the pending 802.11r update, the
// optimisation thread and its result, the hold on planning after a VRRP
// restore, five timing metrics and four timers of its own:
//   0 the planning cycle's steps (bound to process_timer),
//   1 the planned 802.11k update, 2 the planned 802.11r update,
//   3 the end of the restore hold.
// It also builds the domain's "rrm-info", "rrm-request-mode" and
// "fbt-info" messages.
//
// Everything runs on the domain worker's thread under its lock, except the
// optimisation thread, which shares only optimization_done,
// optimization_cancel and optimization_result with it.

#include "ApOutbox.h"
#include "BaseSession.h"
#include "BoundedDelay.h"
#include "ChannelSets.h"
#include "CommandMetric.h"
#include "IRrmSubworker.h"
#include "MacAddress.h"
#include "OptimizationResult.h"
#include "RadioResultMap.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rrm {

class FbtPlanning;
class SendWindow;

// The domain state, written "rrm-status".
using DomainState = int32_t;
constexpr DomainState STATE_IDLE = 0;
constexpr DomainState STATE_PLANNED_TIME = 1;
constexpr DomainState STATE_MODE_REQUEST = 2;
constexpr DomainState STATE_SCAN = 3;
constexpr DomainState STATE_PLANNED_FORCED = 4;
constexpr DomainState STATE_OPTIMIZING = 5;

class TpcDcaSubworker : public IRrmSubworker {
public:
    static constexpr int32_t CYCLE_TIMER = 0;
    static constexpr int32_t TIMER_802DOT11K = 1;
    static constexpr int32_t TIMER_802DOT11R = 2;
    static constexpr int32_t UNLOCK_TIMER = 3;
    // How far further requests may push back a forced cycle, and the
    // 802.11k and 802.11r updates: this many replan delays after the first
    // request still waiting.
    static constexpr int32_t MAX_PUSH_BACK_DELAYS = 3;
    // How far the APs' first answers may push back the end of a step that
    // collects answers (modes, scans): this many of the step's own waits
    // after the last turn the step gave (its start, or the latest scan
    // delay it sent). An AP that has not answered by then is handled as
    // one that never answered.
    static constexpr int32_t STEP_WAIT_BOUND = 2;

    // Seeds the C library's random generator with the wall clock in
    // milliseconds and binds the callbacks; arms no timer.
    TpcDcaSubworker(const DomainConfig* config, const std::string* domain_name,
                    RrmWorker* worker, ApMap* aps, ApMap* aps_to_delete, ApMap* unanswered_aps,
                    ChannelSets* channel_sets);
    // The steps of stop, then the four timers cancelled unfired.
    ~TpcDcaSubworker() override;

    // Re-plans after a change of the domain's APs: while restore-locked
    // only the state becomes 4, during a run the request waits for its end,
    // and so it does while a forced cycle collects answers once that cycle
    // has been pushed back as far as it may be.
    void force_optimization() override;
    // While the domain is active: "rrm-mode-response" in state 2 (timed in
    // mode_response_metric), "rrm-response" in state 3 (timed in
    // rrm_response_metric). Anything else is ignored.
    bool process_message(const JsonReader& message, const char* cmd, ApEntry* ap) override;
    // Timer 0: the step of the planning cycle for the current state, timed
    // in the metric of that step.
    void process_timer() override;
    // Cancels and joins the optimisation thread and drops its result; the
    // timers stay armed.
    void stop() override;

    // The management API's forced optimisation: false while restore-locked.
    bool force_optimization_from_api();
    // Plans the next cycle: forced, state 4 after replan_delay, but at most
    // MAX_PUSH_BACK_DELAYS replan delays after the first forcing event still
    // waiting (a pending 802.11k or 802.11r update is held for the cycle);
    // otherwise, with use_optimization_time, state 1 at the domain's next
    // time of day; else idle. A domain without radio planning only plans its
    // list updates.
    void planning_request_modes(bool force);

    // Timer 0 of states 1 and 4: the 802.11k and 802.11r updates the cycle
    // held, then the mode requests of the cycle, to every AP with an enabled
    // radio on a channel (the others wait in unanswered_aps).
    void process_timer_request_modes();
    // Timer 0 of state 2: the APs that did not answer wait in
    // unanswered_aps, the others are asked for a scan.
    void process_timer_request_scan();
    // "rrm-update" to every AP of the map, in one flush; returns the
    // latest "rrm-scan-delay" sent (0 with the domain scan).
    int64_t post_force_update(const ApMap& map);
    // State 3: the run starts at once when every AP asked delivered its
    // scan (asked_scans_received), else (restart_wait) 3 x scan_step + 1 s
    // after this call, within the step's bound (bounded_step_wait); without
    // restart_wait timer 0 keeps its time.
    void planning_optimize(bool restart_wait = true);
    // Timer 0 of state 3: the APs without scan results wait in
    // unanswered_aps, the run starts with the others.
    void process_timer_optimize();
    // An AP's "rrm-response" in state 3: its radios, its scan view, and the
    // mark that it delivered; only its first answer of the cycle restarts
    // the wait.
    void process_scan_response(const JsonReader& message, ApEntry* ap);
    // Starts the optimisation run (state 5) on a deep copy of the active
    // APs, made in shares of SNAPSHOT_APS_PER_PASS (the first here, the
    // others on the worker's next passes), and a copy of the settings; or,
    // without an active AP, plans anew.
    void launch_optimization_thread();
    // The next share of the snapshot under way, if any; the thread starts
    // once it is whole.
    void continue_snapshot_copy();
    // A snapshot or the 802.11r indexes are being made over the worker's
    // passes: a message would change what they are made from.
    bool holds_messages() const;
    // Timer 0 of state 5, every second until the run is done: joins the
    // thread, applies and sends a successful result, takes the unanswered
    // APs back and plans the next cycle.
    void check_optimization_complete();
    // The result's radios written into the live active APs.
    void apply_results(const RadioResultMap& radios);

    // The wall clock of the time-of-day planning: seconds since the epoch,
    // false when it cannot be read. Replaceable (tests).
    using WallClock = std::function<bool(int64_t& seconds)>;
    WallClock wall_clock;
    // The wall clock's second at which the time-of-day cycle is planned to
    // start. A timer runs on a clock that does not go back, so a wall clock
    // stepped since the plan made the cycle start at another hour. When the
    // timer fires with the planned second still more than
    // TIME_OF_DAY_SLACK_S ahead (the clock went back), the time of day is
    // planned anew from the wall clock; a wall clock already past it (the
    // clock went forward) starts the cycle now: planned anew, that day's
    // run would be skipped.
    int64_t planned_wall_s = 0;
    // Whether planned_wall_s is the second of the plan state 1 waits for: a
    // state 1 restored from a backup or carried over has none (the backup
    // does not hold it), and is planned afresh from the wall clock.
    bool time_planned = false;
    // The local day (days since the epoch, at the domain's time zone) whose
    // time-of-day run last started; INT64_MIN for none. A wall clock stepped
    // back across the time of day (or the plan made again by an AP that
    // joined meanwhile) found that time ahead once more and ran the day's
    // optimisation twice; a plan is never made for the day that had its run.
    static constexpr int64_t kNoDailyRunDay = INT64_MIN;
    int64_t last_daily_run_day = kNoDailyRunDay;
    static constexpr int64_t TIME_OF_DAY_SLACK_S = 60;
    // A wall clock this far past the planned second was wrong when the plan
    // was made (a clock NTP corrected after start-up, say): the plan is made
    // again from the corrected clock instead of running at some other hour.
    static constexpr int64_t TIME_OF_DAY_LATE_S = 3 * 3600;
    // The wall clock less the timers' own clock when the time of day was
    // planned (planned_wall_s): a step of the wall clock since shows as a
    // change of it.
    int64_t planned_clock_offset = 0;
    // Called by the domain timer (every few seconds): a step of the wall
    // clock of more than TIME_OF_DAY_SLACK_S while the time of day is
    // planned (state 1) is seen when it happens, not when the timer planned
    // by the old clock fires (hours off its time after NTP set the clock
    // right shortly after start-up, and the day then had no run). The day's
    // plan is made again from the clock as it is now (an Info record); a
    // clock that has reached the planned second, by no more than
    // TIME_OF_DAY_LATE_S, starts the cycle as the timer would.
    void watch_wall_clock();
    // True (with an Info record) when the time of day is to be planned
    // again: the planned second still lies more than the slack ahead of the
    // wall clock, or the wall clock is more than TIME_OF_DAY_LATE_S past it.
    // An Info record too when the wall clock is past it by more than the
    // slack but less than that: the cycle starts now.
    bool time_of_day_ahead();
    // The local day of a wall-clock second, at the domain's time zone.
    int64_t local_day(int64_t wall_s) const;

    // The activity condition: whether the domain's settings ask for radio
    // planning or neighbour visibility at all.
    bool is_active() const;

    // Whether the VAPs of the message's "radios" differ from the AP's; the AP
    // is not changed.
    bool vaps_changed(const JsonReader& message, ApEntry* ap) const;

    // An AP's "rrm-mode-response" in state 2: its radios are read (its VAPs
    // only when they differ from the known ones), it is re-indexed when it
    // is active, marked as having answered, and, at its first answer of the
    // cycle, the wait starts again.
    void process_mode_response(const JsonReader& message, ApEntry* ap);
    // State 2, steering locked, event 24, timer 0 restarted with
    // mode_response_wait (within the step's bound, bounded_step_wait).
    void wait_mode_responses();
    // The VRRP restore: the saved state and pending 802.11r update, planning
    // held back for unlock_delay_s seconds (timer 3). A state outside 0-5
    // comes back as 0, an 802.11r flag other than 0 and 1 as 1 (Warning each).
    // The day of the last daily run, when the backup holds one, is this
    // worker's: the end of the hold plans no run for that day.
    void restore(int32_t state, int32_t fbt_status, int32_t unlock_delay_s,
                 std::optional<int64_t> daily_run_day = std::nullopt);
    // Timer 3: ends the hold and re-plans what the restored state asks for;
    // a restored state 5 (a run of the former master, none here) is planned
    // again like states 1 to 4.
    void unlock();
    // The domain's state came over from its stopped worker at a change of
    // settings (or of the server section), on a master whose APs only
    // reconnect: no hold. The domain plans as a fresh worker does when its
    // APs subscribe: with use_optimization_event a cycle with the new
    // settings, else its next time of day (or idle); a pending 802.11r
    // update is planned.
    void carried_over();
    // A planning cycle cut by a change of settings (or of the server
    // section) is owed by the next worker: one whose mode requests were
    // out, whose scans came in or whose run was under way, or a forced
    // cycle planned (one the management API answered "success"). Else the
    // next worker planned its time of day: the day had no optimisation, or
    // the forced one was lost, and nothing said so. The next worker plans a
    // forced cycle with its settings, and until that run starts its forcing
    // events (an AP's return among them) push it back as with event-driven
    // optimisation. Not a cycle of a restore hold: that one is planned
    // anew as the hold's end would.
    bool owed_cycle = false;
    bool cycle_owed() const;
    // Whether forcing events plan a forced cycle: with event-driven
    // optimisation, or while a cycle is owed.
    bool forces_cycles() const;
    // The 802.11r update as a backup or a carry-over keeps it ("fbt-status"):
    // 1 while one is planned (fbt_status) or held for a planned cycle
    // (held_802dot11r), which the next worker, re-planning from idle, would
    // otherwise never run on a domain that optimises at its time of day only
    // or not at all.
    int32_t fbt_pending_status() const { return fbt_status == 1 || held_802dot11r ? 1 : 0; }

    // "rrm-info" to one AP: at once, or (send_now false) into the outbox,
    // written when it is the AP's turn. With only_if_changed and an 802.11v
    // list that did not change, nothing is sent.
    void post_tpc_results_ap(ApEntry* ap, bool send_now, bool with_radios, bool only_if_changed);
    // "rrm-info" to every active AP, in table order, through the outbox:
    // the first share goes at once, the rest on the worker's next passes.
    void post_tpc_results(bool with_radios);
    // The "rrm-info" text of an AP as it is now; false when it is withheld
    // (only_if_changed and an 802.11v list that did not change).
    bool rrm_info_text(ApEntry& ap, bool with_radios, bool only_if_changed, std::string& text);
    // Plans the 802.11k update for replan_delay seconds after the last
    // change, but at most MAX_PUSH_BACK_DELAYS replan delays after the first
    // change it waits for (states 0 and 1; in state 4 the update is held
    // for the planned cycle).
    void planning_update_802dot11k();
    void update_802dot11k();
    // Timer 1.
    void process_timer_802dot11k();
    // "rrm-request-mode" to every AP of the map, in one flush.
    void post_request_mode(ApMap* map);

    // The 802.11r planning (FastTransitionPlanning.cpp).
    // Plans the 802.11r update, pushed back like the 802.11k update (states
    // 0 and 1; in state 4 it is held for the planned cycle; while
    // restore-locked it is only recorded in fbt_status).
    void planning_update_802dot11r();
    // Timer 2.
    void process_timer_802dot11r();
    // Fills the missing key holders and keys, replans the links of every
    // active AP and sends "fbt-info" to each AP whose links changed; the
    // pending update is done (fbt_status 0) once the last AP is planned.
    // The planning runs in steps of FBT_PLAN_WORK: the first here, the
    // others on the worker's next passes (continue_802dot11r_update).
    void update_802dot11r();
    // The next slice of an update under way, if any.
    void continue_802dot11r_update();
    // The update under way, or the planning of APs that joined, builds its
    // indexes of the domain, in shares of FBT_INDEX_VAPS a pass.
    bool building_fbt_indexes() const;
    // The next slice of the planning of APs that joined a domain past the
    // full mesh, if any; each AP whose links changed waits in the outbox,
    // but for `told_now`, which its caller tells at once. In a domain
    // whose indexes take more than one share, a planning not yet begun
    // waits until it is due (joining_plan_due), so that the APs of a burst
    // are planned together.
    void continue_joining_plan(const MacAddress& told_now);
    // The APs that joined wait no longer for others: the worker's queue is
    // empty, or as many messages (or timer runs) as the domain has APs
    // (at least FBT_JOINING_BATCH_MIN) were handled since the first.
    bool joining_plan_due() const;
    // The key holders and RRB keys the active APs' 802.11r VAPs lack.
    void fill_missing_key_holders();
    // "fbt-info" to one AP whose links changed, or, forced, to one with an
    // 802.11r VAP; the AP's missing key holders are filled first. At once,
    // or (send_now false) into the outbox, built when it is its turn. An AP
    // that subscribes (send_now) to a domain past the full mesh whose links
    // were planned before gets its own links planned (fbt_joining: first,
    // in a small domain; else with the other APs of its burst, and told
    // them through the outbox), unless `join` is false: a known active AP
    // that reported nothing new (a re-subscription, a takeover) keeps the
    // links planned for it, and is told them as they are (planning them
    // would index the whole domain again).
    void post_results_802dot11r_ap(ApEntry* ap, bool send_now, bool force, bool join = true);
    // "fbt-info" to every active AP whose links changed, through the outbox.
    void post_results_802dot11r();
    // Sends the outboxes' messages in turn while the send window has room,
    // each text built just before it goes: "rrm-info" first,
    // RRM_INFO_BYTES_PER_PASS at most; "fbt-info" only in a pass that found
    // no "rrm-info" waiting, FBT_SEND_BYTES_PER_PASS at most (an AP is told
    // its radios and lists before its links, as when both went in one go).
    // Called after an update, after "rrm-info" is queued and on every pass
    // of the worker.
    void send_outboxes();
    // The "fbt-info" share of send_outboxes, while no "rrm-info" waits;
    // true when it stopped at its share of the pass with more to send.
    bool send_fbt_outbox();
    // Every waiting "rrm-info" at once, whatever the window holds: a message
    // that starts a planning cycle must not overtake them.
    void flush_rrm_info_outbox();
    // The "fbt-info" text of an AP with its links as they are now.
    std::string fbt_info_text(const ApEntry& ap) const;
    // Empties the links of every 802.11r VAP of the active APs.
    void clear_fbt_links();

    // Event 24 with the current state: {"location":"<domain>", "status":N}.
    void notify_state() const;
    // state := value, then event 24.
    void post_state(DomainState value);

    DomainState state = STATE_IDLE;
    int32_t fbt_status = 0;
    int32_t scan_step = 0;
    ChannelSets* channel_sets;
    std::thread optimization_thread;
    std::atomic<bool> optimization_done{false};
    std::atomic<bool> optimization_cancel{false};
    bool replan_pending = false;
    bool replan_forced = false;
    std::unique_ptr<OptimizationResult> optimization_result;
    // The run's snapshot while it is copied, and the APs it is copied from.
    std::unique_ptr<ApMap> snapshot_copy;
    std::vector<std::pair<MacAddress, std::shared_ptr<ApEntry>>> snapshot_sources;
    // APs copied into a snapshot in one pass of the worker.
    static constexpr std::size_t SNAPSHOT_APS_PER_PASS = 64;
    bool restore_lock = false;
    std::function<void()> unlock_callback;
    CommandMetric rrm_response_metric;
    CommandMetric mode_response_metric;
    CommandMetric request_modes_metric;
    CommandMetric request_scan_metric;
    CommandMetric optimize_metric;
    std::function<void()> timer_802dot11k_callback;
    std::function<void()> timer_802dot11r_callback;
    // The pushing back of timers 0 (a forced cycle: from its first forcing
    // event until its run starts or it is given up), 1 and 2.
    BoundedDelay forced_cycle;
    // The end of the step collecting answers (state 2 or 3), from the
    // step's start (reset there), and the seconds after its start at which
    // the step's last AP was told to begin (the scans without the domain
    // scan are staggered; 0 otherwise).
    BoundedDelay step_wait;
    int64_t step_stagger_s = 0;
    BoundedDelay update_802dot11k_delay;
    BoundedDelay update_802dot11r_delay;
    // Updates a forced cycle took over: they run when its mode step comes,
    // or are planned again when the cycle gives way to an idle or
    // time-of-day plan.
    bool held_802dot11k = false;
    bool held_802dot11r = false;

    // The 802.11r VAPs past which an AP's links are limited to its
    // partners, within as many of their VAPs (FBT_FULL_MESH_MAX_VAPS).
    std::size_t fbt_mesh_max_vaps;
    // An update has planned the domain's links since the worker started;
    // the last one found the domain past the full mesh.
    bool fbt_planned = false;
    bool fbt_mesh_limited = false;
    // The update under way, between its slices.
    std::unique_ptr<FbtPlanning> fbt_planning;
    // The planning of the APs that joined a domain past the full mesh
    // after its first update: waiting for the others of their burst, or
    // between its slices.
    std::unique_ptr<FbtPlanning> fbt_joining;
    // The worker's activity when the first AP of fbt_joining joined.
    uint64_t fbt_joining_since = 0;
    // The 802.11r VAPs the last planning indexed: within one share
    // (FBT_INDEX_VAPS), an AP that joins is planned at once.
    std::size_t fbt_indexed_vaps = 0;
    // The APs (keys in aps) whose "fbt-info" waits for its turn, in order,
    // each once.
    ApOutbox fbt_outbox;
    // The APs (keys in aps) whose "rrm-info" waits for its turn, with
    // RRM_INFO_RADIOS when some request asked for the radios and
    // RRM_INFO_ALWAYS when some request did not ask for changed lists only.
    ApOutbox rrm_info_outbox;
    static constexpr unsigned RRM_INFO_RADIOS = 1;
    static constexpr unsigned RRM_INFO_ALWAYS = 2;
    // The bytes of the outboxes' messages the transport still holds; its
    // releases wake the worker.
    std::shared_ptr<SendWindow> send_window;
    // What the transport may hold of one domain's outbox messages at a time;
    // the text built, and the planning work done (links and candidate
    // remotes checked), in one pass of the worker (at least one message,
    // one AP): some milliseconds each. An "rrm-info" costs more per byte
    // than an "fbt-info" (it is written through a document, its 802.11k
    // list looked up AP by AP).
    static constexpr std::size_t SEND_WINDOW_BYTES = 8u << 20;
    static constexpr std::size_t FBT_SEND_BYTES_PER_PASS = 256u << 10;
    static constexpr std::size_t RRM_INFO_BYTES_PER_PASS = 32u << 10;
    static constexpr std::size_t FBT_PLAN_WORK = 15000;
    static constexpr std::size_t FBT_INDEX_VAPS = 600;
    static constexpr uint64_t FBT_JOINING_BATCH_MIN = 64;

private:
    // Starts the thread on the whole snapshot.
    void start_optimization_thread();
    // The AP protocol texts go out at once or through the worker's buffer.
    void send(const std::string& text, const BaseSession& session, bool send_now);
    // Builds and sends one "fbt-info" with a hold of the send window;
    // returns its size.
    std::size_t send_fbt_info(const ApEntry& ap);
    // Hands a text to the transport with a hold of the send window, when
    // its session holds none (a worker built without a registry has
    // nowhere to send); a session that still holds one gets the text
    // without a hold, so a connection that takes nothing holds at most one
    // message of the window.
    void send_held(std::string text, const BaseSession& session);
    // Whether the session still holds a message of the window: an AP of an
    // outbox then waits for its next turn.
    bool holds_window(const BaseSession& session) const;
    // The next waiting "rrm-info", if its AP is still active and it is not
    // withheld; returns the bytes built. With `wait_turn`, an AP whose
    // session still holds a message of the window goes back to the end of
    // the outbox instead.
    std::size_t send_next_rrm_info(bool wait_turn);
    // The delay to arm timer 0 with for a wait of wait_s in the step under
    // way: wait_s, or less once the step is due its bound (STEP_WAIT_BOUND
    // waits after its start, and its stagger).
    int32_t bounded_step_wait(int32_t wait_s);
    // The idle end of a planning: timer 0 cancelled, state 0 (event 23, then
    // event 24), steering unlocked.
    void plan_idle();
    // The unforced plan: state 1 at the domain's next time of day with
    // use_optimization_time (and a wall clock), else idle.
    void plan_time_of_day();
    // State `next` with timer 0 due in delay_s seconds; events 23 and 24 only
    // when the state changes.
    void plan_state(DomainState next, int32_t delay_s, bool force);
    // A step found no AP to go on with: the parked APs come back, the cycle's
    // flags are cleared, state 0.
    void abandon_cycle(const char* message);
    // One timer step of states 1 to 4, timed in `metric`. When it throws the
    // cycle is abandoned and planned anew before the exception goes on.
    void run_cycle_step(CommandMetric& metric, const std::function<void()>& step);
    // An AP's report of its radios: the VAPs (with their key holders and
    // links) are read again only when they differ from the known ones; the
    // AP is re-indexed when it is in the active map.
    void read_reported_radios(const JsonReader& message, ApEntry* ap);
    // Every AP asked for a scan in this cycle (those that answered its mode
    // request) has delivered it. An AP that joined since was asked for
    // nothing, and waits for the next cycle: its missing scan held the run
    // until the scan wait ran out (151 s at 50 s steps), steering paused.
    bool asked_scans_received() const;
    // Clears the per-cycle marks of the active map: received, active,
    // conflicted, power_changed.
    void reset_cycle_flags();
    // The TTL of an AP parked in unanswered_aps.
    int32_t park_ttl() const;
    // The most, in seconds, that requests may push a timer back.
    int64_t push_back_bound() const;
    // A forced cycle collecting answers that was pushed back as far as it
    // may be: a forcing event then waits for its run instead of starting it
    // over.
    bool cycle_due_its_bound() const;
    // The held updates: run now (the cycle's mode step), or planned again
    // (the cycle gave way to an idle or time-of-day plan).
    void run_held_updates();
    void plan_held_updates();
};

}  // namespace rrm
