// The domain worker's upkeep, on the test thread: "rrm-config-changed" and
// the comparison of reported radios, the domain timer (status line, ageing,
// forced planning), the management API's forced optimisation, and timers
// whose callbacks throw.

#include "ApSimulator.h"
#include "DomainFixture.h"
#include "LoadBalancer802dot11vSubworker.h"
#include "Log.h"
#include "TimerQueue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::ApSpec;
using testsupport::DomainFixture;
using testsupport::SimRadio;
using testsupport::SimVap;

// One radio, id 1 (so later tests index it as radios[1]), on channel 36, band 5, with one VAP
// "corp" without 802.11r.
ApSpec k_ap(const std::string& mac = "02:00:00:00:01:00")
{
    ApSpec spec;
    spec.mac = mac;
    spec.domain = "d";
    SimRadio radio;
    radio.id = 1;
    radio.channel = 36;
    radio.band = 5;
    SimVap vap;
    vap.id = 0;
    vap.ssid = "corp";
    radio.vaps.push_back(vap);
    spec.radios.push_back(radio);
    return spec;
}

TEST(RrmWorkerUpkeep, ConfigChangedComparesTheReportWithTheKnownRadios)
{
    struct Case {
        const char* name;
        // Changes the AP's description before it is reported again through "rrm-config-changed".
        std::function<void(ApSpec&)> change;
        // Whether an 802.11k update is planned, and whether the change forces a full plan.
        bool plans_80211k;
        bool forces;
    };
    const Case cases[] = {
        {"nothing changed", [](ApSpec&) {}, false, false},
        {"channel only (802.11k on, 802.11v off)",
         [](ApSpec& s) { s.radios[0].channel = 40; }, true, false},
        {"allowed channels", [](ApSpec& s) { s.radios[0].available_channels = "36 40 44"; },
         false, true},
        // A new power limit is a new configuration; it must be noticed
        // before the AP's radios take the limit over.
        {"power limit", [](ApSpec& s) { s.radios[0].power_max = 14; }, false, true},
        {"power floor", [](ApSpec& s) { s.radios[0].power_min = 8; }, false, true},
        {"bandwidth", [](ApSpec& s) { s.radios[0].bandwidth = 40; }, false, true},
    };
    // The channel assignment off: a channel the AP reports is its own.
    rrm::DomainConfig settings;
    settings.use_dca = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DomainFixture domain(settings);
        ApSpec spec = k_ap();
        domain.from_ap(spec.subscribe_request(), 1);
        auto ap = domain.find(domain.worker->aps, spec.mac);
        // A heard neighbour is planted so that it can be seen whether the report clears the table.
        ap->visible_members.table.emplace(rrm::mac_from_string("0A:00:00:00:00:01"),
                                          rrm::Neighbour());
        // Lets the subscription's follow-up work finish, so only the report's effects remain in
        // the log.
        domain.idle();
        domain.log.clear();

        c.change(spec);
        // The changed description is reported on the AP's own session.
        domain.from_ap(spec.config_changed(), 1);

        // The AP is sent its "rrm-info" with its radios in every case.
        const rrm::JsonReader info(domain.last("rrm-info").c_str());
        // An "rrm-info" must have been sent. is_null() would be true if none was found.
        ASSERT_FALSE(info.is_null());
        EXPECT_STREQ(info.get_string("ap-mac"), "02:00:00:00:01:00");
        EXPECT_EQ(info.child("radios").size(), 1);
        EXPECT_EQ(domain.log.has(rrm::LOG_LEVEL_DEBUG, "Planning update 802dot11k domain d"),
                  c.plans_80211k);
        EXPECT_EQ(domain.log.has(rrm::LOG_LEVEL_DEBUG, "Force optimization dmain d"), c.forces);
        EXPECT_EQ(domain.log.has(rrm::LOG_LEVEL_DEBUG, "Not-equivalent or force (0) subscribe request"),
                  c.forces);
        // A changed configuration clears what the AP heard and counts as a
        // change of the domain, and so does the cycle it plans (0 -> 4).
        EXPECT_EQ(ap->visible_members.table.empty(), c.forces);
        // A forcing change gives two events: the change itself and the plan moving from state 0 to
        // 4.
        EXPECT_EQ(domain.log.event_count(rrm::EVENT_DOMAIN_CHANGED), c.forces ? 2u : 0u);
        // Each handled report counts once in the metric.
        EXPECT_EQ(domain.worker->config_changed_metric.count, 1);
    }
}

// An AP with one 5 GHz radio open to 802.11v (a VAP with 802.11v, not
// locked), in a domain with 802.11v and balancing on.
ApSpec v_ap(const std::string& mac)
{
    // The radio is not locked for 802.11v or for balancing, and its VAP has 802.11v.
    ApSpec spec = k_ap(mac);
    spec.radios[0].locked_80211v = 0;
    spec.radios[0].locked_balancer = 0;
    spec.radios[0].vaps[0].v = true;
    return spec;
}

rrm::DomainConfig v_settings()
{
    rrm::DomainConfig settings;
    // Balancing is on by default, so 802.11v is the only thing to switch on here. Channel
    // assignment is switched off.
    settings.use_80211v = true;
    settings.use_dca = false;
    return settings;
}

TEST(RrmWorkerUpkeep, ConfigChangedWithNewPrioritiesPlansAn80211vUpdate)
{
    struct Case {
        const char* name;
        int clients;  // associated on the radio before the report
        const char* info;
        bool plans;
    };
    // Priorities: 255 below load_balance_sta_low (5) clients, 127 below
    // load_balance_sta_high (20). The report changes nothing else.
    const Case cases[] = {
        {"load unchanged: nothing to plan", 0, "process_exists_ap update_802dot11kv 0 (0/0/0) (0 more since the last such record)",
         false},
        {"six clients now: priority 127, the lists go again", 6,
         "process_exists_ap update_802dot11kv 1 (0/0/1) (0 more since the last such record)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DomainFixture domain(v_settings());
        const ApSpec spec = v_ap("02:00:00:00:01:00");
        domain.from_ap(spec.subscribe_request(), 1);
        domain.idle();
        auto ap = domain.find(domain.worker->aps, spec.mac);
        // The AP's radio with id 1.
        rrm::Radio& radio = ap->radios.radios[1];
        // With no clients, the priority starts at 255.
        ASSERT_EQ(radio.priority, 255);
        // c.clients clients with distinct MACs 0a:00:00:00:00:00 + i, all on "corp".
        for (int i = 0; i < c.clients; ++i)
            radio.client_table.add_client(rrm::mac_from_u48(0x0a0000000000ull + i), -60, "corp",
                                          false, false);
        domain.log.clear();
        // The report is the same as at subscription, so only the client load has changed.
        domain.from_ap(spec.config_changed(), 1);
        EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_INFO, c.info));
        EXPECT_EQ(domain.log.has(rrm::LOG_LEVEL_DEBUG,
                                 "Planning 802.11v optimization (timer restarted)"),
                  c.plans);
        // Six clients is at least 5 and under 20, so the priority drops to 127.
        EXPECT_EQ(radio.priority, c.clients ? 127 : 255);
    }
}

TEST(RrmWorkerUpkeep, LastDeletedApAgedOutMarksThe80211vListsForSending)
{
    // State 0 sends the lists again. State 2 leaves it to the cycle that is collecting answers.
    for (int state : {0, 2}) {
        SCOPED_TRACE(state);
        DomainFixture domain(v_settings());
        domain.from_ap(v_ap("02:00:00:00:01:00").subscribe_request(), 1);
        domain.from_ap(v_ap("02:00:00:00:02:00").subscribe_request(), 2);
        domain.drop(2);
        // A ttl of 1 makes the next timer run age the deleted AP out.
        domain.find(domain.worker->aps_to_delete, "02:00:00:00:02:00")->ttl = 1;
        // The lists as last sent.
        domain.worker->subworkers.get_load_balancer_802dot11v()->mark_priorities_sent();
        auto stays = domain.find(domain.worker->aps, "02:00:00:00:01:00");
        ASSERT_FALSE(stays->radios.radios[1].list_changed);
        domain.tpc().state = state;
        // One run of the domain timer.
        domain.worker->process_timer_message();
        ASSERT_TRUE(domain.worker->aps_to_delete.empty());
        // The neighbour lists lost an AP: sent again, unless a cycle is
        // collecting answers (it ends with "rrm-info" to everyone anyway).
        for (const rrm::Radio& radio : stays->radios.radios)
            EXPECT_EQ(radio.list_changed, state == 0) << radio.id;
    }
}

TEST(RrmWorkerUpkeep, ConfigChangedOfAnApWhoseSessionIsGoneIsAnError)
{
    DomainFixture domain;
    ApSpec spec = k_ap();
    domain.from_ap(spec.subscribe_request(), 1);
    // Dropping session 1 leaves the AP in the deleted map. Its report on session 2 is handled on
    // that path and throws.
    domain.drop(1);
    domain.log.clear();
    domain.from_ap(spec.config_changed(), 2);
    EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_DEBUG, "To deleted rrm change request"));
    EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_ERROR,
                               "Exception at processing message on worker 'd': invalid exist "
                               "session (0 more since the last such record)"));
    auto events = domain.log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, rrm::EVENT_WORKER_MSG_EXCEPTION);
    EXPECT_EQ(events[0].details, "d");
    // A run that throws is not counted.
    EXPECT_EQ(domain.worker->config_changed_metric.count, 0);
    // Nothing is sent when handling throws.
    EXPECT_TRUE(domain.sent("rrm-info").empty());
}

TEST(RrmWorkerUpkeep, ApMessagesReachTheirApOrAreReported)
{
    DomainFixture domain;
    ApSpec spec = k_ap();
    domain.from_ap(spec.subscribe_request(), 1);
    struct Case {
        const char* name;
        std::string text;
        uint32_t session;
        // The expected Error record, or null when none is expected.
        const char* error;   // null: none
        const char* debug;   // expected Debug line, null: none
    };
    // Radio 1 of 02:00:00:00:01:00 has MAC 02:00:00:00:01:10 (offset 16).
    ApSpec by_radio = spec;
    // The MAC of radio 1, not the AP's base MAC.
    by_radio.mac = "02:00:00:00:01:10";
    const Case cases[] = {
        {"mode response of the AP", spec.message("rrm-mode-response"), 1, nullptr, nullptr},
        {"mode response on another session", spec.message("rrm-mode-response"), 2,
         "Exception at processing message on worker 'd': invalid session (0 more since the last "
         "such record)",
         nullptr},
        {"scan results by a radio MAC", by_radio.message("rrm-response"), 1,
         "Exception at processing message on worker 'd': AP not found (0 more since the last "
         "such record)",
         nullptr},
        {"steering message by a radio MAC", by_radio.message("rrm-assoc-state-changed"), 1,
         nullptr, "process_message balancer rrm-assoc-state-changed for 02:00:00:00:01:10"},
        {"steering message of an unknown AP", k_ap("0A:00:00:00:00:09").message("rrm-sta-roam"), 1,
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        domain.log.clear();
        // Each case's record the first of its period (any peer can send
        // these at will: one record a period).
        domain.worker->answer_refusals = rrm::RecordPace();
        domain.from_ap(c.text, c.session);
        // Exactly one Error record when the case expects one, and none otherwise.
        size_t errors = 0;
        for (const auto& r : domain.log.records())
            if (r.level == rrm::LOG_LEVEL_ERROR)
                ++errors;
        EXPECT_EQ(errors, c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_ERROR, c.error));
            EXPECT_EQ(domain.log.event_count(rrm::EVENT_WORKER_MSG_EXCEPTION), 1u);
        }
        if (c.debug) {
            EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_DEBUG, c.debug));
        }
    }
    // A steering message of an AP held as unanswered reaches it too.
    auto ap = domain.find(domain.worker->aps, spec.mac);
    domain.worker->aps.erase(ap->base_mac);
    domain.worker->unanswered_aps.insert(ap->base_mac, ap);
    domain.log.clear();
    domain.from_ap(spec.message("rrm-client-assoc"), 1);
    EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_DEBUG, "To unanswered rrm balancer cmd"));
    domain.log.clear();
    // A mode response finds no AP when the AP is held as unanswered.
    domain.from_ap(spec.message("rrm-mode-response"), 1);
    // Counts the Error records currently in the log.
    auto errors = [&] {
        size_t n = 0;
        for (const auto& r : domain.log.records())
            n += r.level == rrm::LOG_LEVEL_ERROR ? 1 : 0;
        return n;
    };
    EXPECT_EQ(domain.log.event_count(rrm::EVENT_WORKER_MSG_EXCEPTION), 1u);
    EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_ERROR,
                               "Exception at processing message on worker 'd': AP not found (0 "
                               "more since the last such record)"));
    // Any connection can send them by the thousand: one record a period,
    // the next one counts those held back.
    for (int i = 0; i < 100; ++i)
        domain.from_ap(spec.message("rrm-mode-response"), 1);
    // The event is raised for each message, 101 in all, even though the records are paced.
    EXPECT_EQ(domain.log.event_count(rrm::EVENT_WORKER_MSG_EXCEPTION), 101u);
    // Within one period only the first record is written.
    EXPECT_EQ(errors(), 1u);
    // static so the captureless lambda below can read it. It puts the clock 10 ahead, into a new
    // pacing period.
    static int64_t ahead = 0;
    ahead = 10;
    domain.worker->timers.set_clock([] { return rrm::TimerQueue::now_seconds() + ahead; });
    domain.from_ap(spec.message("rrm-mode-response"), 1);
    // nullptr restores the queue's own clock.
    domain.worker->timers.set_clock(nullptr);
    EXPECT_EQ(errors(), 2u);
    // The next record counts the 100 that were held back.
    EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_ERROR,
                               "Exception at processing message on worker 'd': AP not found (100 "
                               "more since the last such record)"));
}

TEST(RrmWorkerUpkeep, DomainTimerStatusLine)
{
    DomainFixture domain;
    domain.from_ap(k_ap().subscribe_request(), 1);
    domain.idle();
    domain.worker->subscribe_metric.count = 4;
    domain.worker->subscribe_metric.total_us = 1003;  // 1003 / 4 = 250
    domain.tpc().optimize_metric.count = 2;
    domain.tpc().optimize_metric.total_us = 7;        // 7 / 2 = 3
    // The counter shown in the status line, which one run lowers by one.
    domain.worker->stop_counter = 5;
    // Shown as load_balancer_stop: 1 in the status line.
    domain.worker->load_balancer_stop = true;
    domain.log.clear();
    domain.worker->process_timer_message();
    // counter 5 is shown before this run counts it down.
    EXPECT_TRUE(domain.log.has(
        rrm::LOG_LEVEL_DEBUG,
        "Domain d state (0) aps: 1 unanswered_aps: 0 aps_to_delete: 0 queued: 0 "
        "load_balancer_lock: 0 load_balancer_stop: 1 counter: 5\n\tMetrics: subscribe-request "
        "250/4 unsubscribe-request 0/0\n\trrm-response 0/0 rrm-mode-response 0/0 "
        "rrm-config-changed 0/0\n\ttimer-request-modes 0/0 timer-request-scan 0/0 "
        "timer-optimize 3/2"));
    // The run counted it down from 5 to 4.
    EXPECT_EQ(domain.worker->stop_counter, 4);
}

TEST(RrmWorkerUpkeep, LastDeletedApAgedOutPlansAgainUnlessACycleCollects)
{
    // States 2 and 3 collect answers. The other states force a plan.
    for (int state = 0; state <= 5; ++state) {
        SCOPED_TRACE(state);
        DomainFixture domain;
        domain.from_ap(k_ap("02:00:00:00:01:00").subscribe_request(), 1);
        domain.from_ap(k_ap("02:00:00:00:02:00").subscribe_request(), 2);
        domain.drop(2);
        auto gone = domain.find(domain.worker->aps_to_delete, "02:00:00:00:02:00");
        ASSERT_NE(gone, nullptr);
        EXPECT_EQ(gone->ttl, 12);  // away_timeout 120 s / 10 s per run
        // A ttl of 1 makes this run age the AP out.
        gone->ttl = 1;
        domain.tpc().state = state;
        domain.log.clear();
        domain.worker->process_timer_message();
        EXPECT_TRUE(domain.worker->aps_to_delete.empty());
        // A forced plan is either logged at once or left pending as replan_pending. Either counts.
        const bool forced = domain.log.has(rrm::LOG_LEVEL_DEBUG, "Force optimization dmain d") ||
                            domain.tpc().replan_pending;
        EXPECT_EQ(forced, state != 2 && state != 3);
        // The ageing changes the domain; so does a plan that leaves state 0
        // or 1 for 4.
        EXPECT_EQ(domain.log.event_count(rrm::EVENT_DOMAIN_CHANGED),
                  state == 0 || state == 1 ? 2u : 1u);
        EXPECT_FALSE(domain.worker->stop_was_requested());
    }
}

TEST(RrmWorkerUpkeep, DeletedApIsForgottenAtTheTwelfthRun)
{
    DomainFixture domain;
    domain.from_ap(k_ap().subscribe_request(), 1);
    domain.drop(1);
    // ttl starts at 12 and each run lowers it, so runs 1 to 11 keep the AP.
    for (int run = 1; run <= 11; ++run) {
        domain.worker->process_timer_message();
        ASSERT_EQ(domain.worker->aps_to_delete.size(), 1u) << run;
    }
    // The twelfth run removes it. With no AP left at all, the worker is asked to stop.
    domain.worker->process_timer_message();
    EXPECT_TRUE(domain.worker->aps_to_delete.empty());
    EXPECT_TRUE(domain.worker->stop_was_requested()) << "no AP left";
}

TEST(RrmWorkerUpkeep, ManagementForcedOptimisation)
{
    struct Case {
        int state;
        bool restore_locked;
        bool accepted;
    };
    // A forced optimisation is accepted only in state 0 or 1, and only without the restore lock.
    const Case cases[] = {{0, false, true},  {1, false, true}, {2, false, false},
                          {3, false, false}, {4, false, false}, {5, false, false},
                          {0, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + (c.restore_locked ? " locked" : ""));
        DomainFixture domain;
        domain.tpc().state = c.state;
        domain.tpc().restore_lock = c.restore_locked;
        // The return value and the two log records agree on acceptance.
        EXPECT_EQ(domain.worker->force_optimization(), c.accepted);
        EXPECT_EQ(domain.log.has(rrm::LOG_LEVEL_DEBUG, "Force optimization from api dmain d"),
                  c.accepted);
        EXPECT_EQ(domain.log.has(rrm::LOG_LEVEL_DEBUG, "NOT Planning optimization domain d status " +
                                                           std::to_string(c.state)),
                  !c.accepted);
    }
}

TEST(RrmWorkerUpkeep, DomainTimerKeepsRunningWhenARunThrows)
{
    rrm::DomainConfig settings;
    settings.use_balance = false;  // no tick: only the domain timer is armed
    DomainFixture domain(settings);
    domain.from_ap(k_ap().subscribe_request(), 1);
    // connect() arms the domain timer, the only timer, as the size checks below show.
    ASSERT_TRUE(domain.worker->connect());
    const int64_t now = rrm::TimerQueue::now_seconds();

    // The first run fails with an allocation failure at its first step.
    domain.log.fail_once("Domain d state");
    domain.log.clear();
    // Fires the timers that are due 10 seconds from now.
    domain.worker->timers.fire_due(now + 10);
    EXPECT_EQ(domain.log.failures(), 1u);
    EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_ERROR,
                               "Exception at processing timer on worker 'd': std::bad_alloc"));
    auto events = domain.log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, rrm::EVENT_WORKER_MSG_EXCEPTION);
    EXPECT_EQ(events[0].details, "d");

    // The timer is still armed and the next run is a whole one.
    ASSERT_EQ(domain.worker->timers.size(), 1u);
    domain.log.clear();
    // 40 seconds from now a later run is due.
    domain.worker->timers.fire_due(now + 40);
    size_t lines = 0;
    for (const auto& r : domain.log.records())
        if (r.text.rfind("Domain d state", 0) == 0)
            ++lines;
    // Exactly one status line, so the run went past its first step.
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(domain.worker->timers.size(), 1u);
    // Disconnecting removes the armed timer.
    domain.worker->disconnect();
    EXPECT_TRUE(domain.worker->timers.empty());
}

TEST(RrmWorkerUpkeep, SubWorkerTimerThatThrowsIsTheDomainsFailure)
{
    DomainFixture domain;
    domain.from_ap(k_ap().subscribe_request(), 1);
    domain.idle();
    // The planned 802.11k update (timer 1 of the planning sub-worker) fails
    // when it runs.
    domain.tpc().planning_update_802dot11k();
    domain.log.fail_once("Process update 802dot11k domain d");
    domain.log.clear();
    // Firing the sub-worker's timers 20 seconds ahead runs the planned update, which throws on its
    // first record.
    domain.tpc().timers.fire_due(rrm::TimerQueue::now_seconds() + 20);
    EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_ERROR,
                               "Exception at processing timer on worker 'd': std::bad_alloc"));
    EXPECT_EQ(domain.log.event_count(rrm::EVENT_WORKER_MSG_EXCEPTION), 1u);
    // The worker goes on with its next message.
    domain.from_ap(k_ap().config_changed(), 1);
    EXPECT_EQ(domain.sent("rrm-info").size(), 1u);
}

TEST(RrmWorkerUpkeep, TimersArePolledWorkerFirstThenSubworkersInOrder)
{
    DomainFixture domain;
    std::vector<std::string> fired;
    // A timer on the worker's own queue, armed with the same arguments as the sub-workers' timers.
    domain.worker->timers.add_timer([&] { fired.push_back("worker"); }, 7, 0);
    const char* names[] = {"tpc", "blacklist", "balancer", "80211v"};
    // The sub-worker timers are added last to first, so the order they fire in comes from
    // poll_timers and not from the order they were added.
    for (int i = 3; i >= 0; --i) {
        const std::string name = names[i];
        domain.worker->subworkers.get(static_cast<size_t>(i))
            ->timers.add_timer([&fired, name] { fired.push_back(name); }, 7, 0);
    }
    // One poll fires every timer that is due, on the worker first and then on sub-workers 0 to 3.
    domain.worker->poll_timers();
    EXPECT_EQ(fired, (std::vector<std::string>{"worker", "tpc", "blacklist", "balancer", "80211v"}));
}

}  // namespace
