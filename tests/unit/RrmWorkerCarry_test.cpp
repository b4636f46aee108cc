// A domain's state carried from its stopped worker to the next one at a
// change of settings, as the registry does it: the next worker is handed
// the stopped one (WorkerBackup) and takes its APs the first time its lock
// is taken. The APs of a running master only reconnect, so nothing is held: the
// domain plans as a fresh worker does when its APs subscribe, the APs that
// had left keep the away time they had left, and each AP's first return
// re-plans as a new AP's subscription does.

#include "ApSimulator.h"
#include "BackupForms.h"
#include "DomainFixture.h"
#include "JsonReader.h"
#include "TimerQueue.h"
#include "TpcDcaSubworker.h"
#include "WorkerBackup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace {

using testsupport::ApSpec;
using testsupport::DomainFixture;
using testsupport::noon_settings;

// 11:00:00 UTC of some day; the domains below optimise at 12:00.
constexpr int64_t kEleven = 20000 * int64_t{86400} + 11 * 3600;

void fix_wall_clock(DomainFixture& domain)
{
    domain.tpc().wall_clock = [](int64_t& seconds) {
        seconds = kEleven;
        return true;
    };
}

// The next worker is handed the stopped one's APs and takes them the first
// time its lock is taken, as after the registry's hand-over.
void hand_over(DomainFixture& before, DomainFixture& after)
{
    rrm::WorkerBackup backup("d", before.worker);
    backup.restore_aps(*after.worker);
    after.worker->run_locked([] {});
}

// The next worker takes the stopped one's state as the registry hands it
// over: the planning states, then the APs.
void carry(DomainFixture& before, DomainFixture& after)
{
    rrm::WorkerBackup backup("d", before.worker);
    after.worker->restore_planning_states(backup.rrm_status(), backup.fbt_status());
    backup.restore_aps(*after.worker);
    after.worker->run_locked([] {});
}

void subscribe(DomainFixture& domain, const ApSpec& spec, uint32_t session)
{
    domain.from_ap(spec.subscribe_request(), session);
    ASSERT_TRUE(domain.find(domain.worker->aps, spec.mac)) << spec.mac;
}

// Whatever the stopped worker was doing, the next one plans at once, with
// no hold: its next time of day (an hour on, at 12:00), a forced cycle with
// events on, or nothing; and the management API's forced optimisation is
// taken in the states 0 and 1 as anywhere else. The hold used to last
// away_timeout, and a carried state 1 then came back without its planned
// second: the end of the hold took it for a plan the clock had stepped
// past and armed its timer for "now" inside the timer pass, which dropped
// it; the daily run never came again.
TEST(RrmWorkerCarry, TheDomainPlansAtOnceAsAFreshWorkerDoes)
{
    struct Case {
        const char* what;
        bool by_event;
        bool by_time;
        int saved;    // the stopped worker's state
        int planned;  // the next worker's, at once
        const char* record;
        // Two minutes on: a forced cycle that found no AP back gave way to
        // the unforced plan.
        int later;
    };
    const Case cases[] = {
        {"time of day, planned", false, true, 1, 1, "Planning domain d update 0 after 3600 sec", 1},
        {"time of day, idle", false, true, 0, 1, "Planning domain d update 0 after 3600 sec", 1},
        {"time of day, mid-cycle", false, true, 3, 1, "Planning domain d update 0 after 3600 sec",
         1},
        {"time of day, a run under way", false, true, 5, 1,
         "Planning domain d update 0 after 3600 sec", 1},
        {"events, idle", true, false, 0, 4, "Planning domain d update 1 after 20 sec", 0},
        {"events, a run under way", true, true, 5, 4, "Planning domain d update 1 after 20 sec",
         1},
        {"neither", false, false, 1, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DomainFixture before(noon_settings(c.by_event, c.by_time));
        DomainFixture after(noon_settings(c.by_event, c.by_time));
        fix_wall_clock(after);
        after.worker->restore_planning_states(c.saved, 0);
        hand_over(before, after);

        rrm::TpcDcaSubworker& tpc = after.tpc();
        EXPECT_FALSE(tpc.restore_lock);
        EXPECT_EQ(c.planned, tpc.state);
        if (c.record) {
            EXPECT_TRUE(after.log.has(rrm::LOG_LEVEL_DEBUG, c.record));
        }
        // Nothing due now: the plan waits for its time.
        EXPECT_FALSE(after.log.has(rrm::LOG_LEVEL_DEBUG, "Planning domain d update 0 after 0 sec"));
        EXPECT_EQ(c.planned == 0 ? 0u : 1u, tpc.timers.size()) << "the cycle's timer alone";
        // The end of a hold would have come with away_timeout: what comes
        // then is the plan's own doing.
        tpc.timers.fire_due(rrm::TimerQueue::now_seconds() + 121);
        EXPECT_EQ(c.later, tpc.state);
        EXPECT_FALSE(after.log.has(rrm::LOG_LEVEL_DEBUG, "Planning domain d update 0 after 0 sec"));
    }
    // A forced optimisation from the management API right after the
    // change: taken in the states 0 and 1, as anywhere else (a cycle
    // already planned, state 4, refuses it).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DomainFixture before(noon_settings(c.by_event, c.by_time));
        DomainFixture after(noon_settings(c.by_event, c.by_time));
        fix_wall_clock(after);
        after.worker->restore_planning_states(c.saved, 0);
        hand_over(before, after);
        EXPECT_EQ(c.planned < 2, after.worker->force_optimization());
    }
}

// With changes more often than away_timeout, the APs that had left were
// never forgotten (each carry-over gave them a whole away time again) and
// counted against their address's share for good. The time left goes on;
// a shorter new away_timeout bounds it. The APs that were still connected
// wait a whole away time for their reconnection.
TEST(RrmWorkerCarry, TheApsThatHadLeftKeepTheAwayTimeTheyHadLeft)
{
    struct Case {
        const char* what;
        int away_before;
        int away_after;
        int ticks_gone;  // domain-timer runs since the AP left
        int left;        // the departed AP's ticks after the carry-over
    };
    const Case cases[] = {
        {"same settings", 120, 120, 5, 7},
        {"just left", 120, 120, 0, 12},
        {"a shorter away time", 120, 30, 5, 3},
        {"a longer away time", 60, 3600, 2, 4},
    };
    const ApSpec gone = ApSpec::typical("02:00:00:00:01:00", "d");
    const ApSpec staying = ApSpec::typical("02:00:00:00:02:00", "d");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rrm::DomainConfig old_settings = noon_settings(false, false);
        old_settings.away_timeout = c.away_before;
        rrm::DomainConfig new_settings = noon_settings(false, false);
        new_settings.away_timeout = c.away_after;
        DomainFixture before(old_settings);
        DomainFixture after(new_settings);
        ASSERT_NO_FATAL_FAILURE(subscribe(before, gone, 1));
        ASSERT_NO_FATAL_FAILURE(subscribe(before, staying, 2));
        before.drop(1);
        for (int i = 0; i < c.ticks_gone; ++i)
            before.worker->process_timer_message();
        ASSERT_TRUE(before.find(before.worker->aps_to_delete, gone.mac));

        carry(before, after);
        const auto departed = after.find(after.worker->aps_to_delete, gone.mac);
        const auto reconnecting = after.find(after.worker->aps_to_delete, staying.mac);
        ASSERT_TRUE(departed);
        ASSERT_TRUE(reconnecting);
        EXPECT_EQ(c.left, departed->ttl);
        EXPECT_EQ(c.away_after / 10, reconnecting->ttl);
        // Forgotten once that time is up, not a whole away time later.
        for (int i = 0; i < c.left; ++i)
            after.worker->process_timer_message();
        EXPECT_FALSE(after.find(after.worker->aps_to_delete, gone.mac));
    }
}

// A fresh worker plans for each AP that subscribes; a carried-over one
// holds the APs already, and an AP that comes back unchanged used to plan
// nothing. Its first return now plans as a new AP's subscription: here the
// forced cycle the carry-over planned found no AP back yet and gave way to
// idle; the AP's return plans a cycle with the new settings, which asks it
// for its modes. A second return of the same AP plans nothing more.
TEST(RrmWorkerCarry, AnApsFirstReturnPlansAsANewApsSubscription)
{
    const ApSpec spec = ApSpec::typical("02:00:00:00:01:00", "d");
    DomainFixture before(noon_settings(true, false));
    DomainFixture after(noon_settings(true, false));
    ASSERT_NO_FATAL_FAILURE(subscribe(before, spec, 1));
    carry(before, after);
    rrm::TpcDcaSubworker& tpc = after.tpc();
    ASSERT_EQ(4, tpc.state);

    const int64_t carried_at = rrm::TimerQueue::now_seconds();
    tpc.timers.fire_due(carried_at + 21);
    ASSERT_EQ(0, tpc.state);

    ASSERT_NO_FATAL_FAILURE(subscribe(after, spec, 5));
    EXPECT_EQ(4, tpc.state);
    tpc.timers.fire_due(rrm::TimerQueue::now_seconds() + 21);
    EXPECT_EQ(1u, after.sent("rrm-request-mode").size());

    // Back to idle; the AP leaves and returns: nothing planned for it now.
    tpc.planning_request_modes(false);
    ASSERT_EQ(0, tpc.state);
    after.drop(5);
    ASSERT_NO_FATAL_FAILURE(subscribe(after, spec, 6));
    EXPECT_EQ(0, tpc.state);
}

// An 802.11r update the stopped worker had planned, or held for the cycle
// that the management API forced, is planned by the next worker, and a
// backup file written meanwhile says so ("fbt-status" 1). Held for the
// cycle, it was not in fbt_status: the next worker, re-planning from idle,
// never ran it on a domain that optimises at its time of day only or not
// at all, and the APs got no new key holders and neighbours until some
// later event.
TEST(RrmWorkerCarry, APendingFastTransitionUpdateGoesOverToTheNextWorker)
{
    struct Case {
        const char* what;
        bool by_time;
        bool forced;
    };
    const Case cases[] = {
        {"time of day, the update planned", true, false},
        {"time of day, the update held for a forced cycle", true, true},
        {"no optimisation, the update held for a forced cycle", false, true},
    };
    const ApSpec spec = ApSpec::typical("02:00:00:00:01:00", "d");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DomainFixture before(noon_settings(false, c.by_time));
        DomainFixture after(noon_settings(false, c.by_time));
        fix_wall_clock(before);
        fix_wall_clock(after);
        ASSERT_NO_FATAL_FAILURE(subscribe(before, spec, 1));
        before.worker->run_locked([&] { before.tpc().planning_update_802dot11r(); });
        if (c.forced) {
            ASSERT_TRUE(before.worker->force_optimization());
        }
        EXPECT_EQ(1, rrm::read_backup_head(*before.worker).fbt_status) << "the file road";

        after.log.clear();
        carry(before, after);
        // Planned, or held for the forced cycle the change cut, which the
        // next worker owes (its start makes the update).
        EXPECT_EQ(1, after.tpc().fbt_pending_status());
        EXPECT_EQ(c.forced ? 4 : 1, after.tpc().state);
        after.tpc().timers.fire_due(rrm::TimerQueue::now_seconds() + 600);
        EXPECT_TRUE(after.log.has(rrm::LOG_LEVEL_DEBUG, "Update 802dot11r domain d"));
    }
}

// An AP the next worker refuses (factory values it cannot use, MAC
// parameters that do not fit) is left out on both roads of the hand-over:
// the first map taken whole and the others AP by AP. Left in the map taken
// whole, it was served, counted and written to the backups although its
// refusal was logged.
TEST(RrmWorkerCarry, AnApRefusedAtTheHandOverIsKeptNowhere)
{
    DomainFixture before(noon_settings(false, false));
    DomainFixture after(noon_settings(false, false));
    // 1-3 stay connected (the map taken whole), 4 and 5 had left (AP by AP).
    const char* macs[] = {"02:00:00:00:01:00", "02:00:00:00:02:00", "02:00:00:00:03:00",
                          "02:00:00:00:04:00", "02:00:00:00:05:00"};
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_NO_FATAL_FAILURE(subscribe(before, ApSpec::typical(macs[i], "d"), i + 1));
    before.drop(4);
    before.drop(5);
    before.find(before.worker->aps, macs[1])->factory.board.clear();
    before.find(before.worker->aps, macs[2])->ap_mac_count = 0;
    before.find(before.worker->aps_to_delete, macs[4])->factory.serial.clear();

    after.log.clear();
    carry(before, after);
    const rrm::BackupHead head = rrm::read_backup_head(*after.worker);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(macs[i]);
        const bool kept = i == 0 || i == 3;
        EXPECT_EQ(kept, after.find(after.worker->aps_to_delete, macs[i]) != nullptr);
        EXPECT_FALSE(after.find(after.worker->aps, macs[i]));
        EXPECT_FALSE(after.find(after.worker->unanswered_aps, macs[i]));
        const rrm::MacAddress mac = rrm::mac_from_string(macs[i]);
        bool listed = false;
        for (const auto& list : head.lists)
            listed = listed || std::count(list.begin(), list.end(), mac) != 0;
        EXPECT_EQ(kept, listed) << "in the backup";
    }
    for (int i : {1, 4})
        EXPECT_TRUE(after.log.has(rrm::LOG_LEVEL_WARNING,
                                  std::string("Can't read factory settings from backup for ap '") +
                                      macs[i] + "'"));
    EXPECT_TRUE(after.log.has(rrm::LOG_LEVEL_ERROR,
                              std::string("Can't restore ap '") + macs[2] +
                                  "' from backup due to invalid MAC parameters: Invalid "
                                  "ap-mac-count(0)"));
}

// The day whose daily run started goes over with the state: the wall clock
// then stepped back across the time of day plans no second run that day.
TEST(RrmWorkerCarry, TheDayOfTheLastDailyRunGoesOverWithTheState)
{
    constexpr int64_t kJustPastNoon = kEleven + 3600 + 10;
    DomainFixture before(noon_settings(false, true));
    DomainFixture after(noon_settings(false, true));
    fix_wall_clock(before);
    fix_wall_clock(after);
    ASSERT_NO_FATAL_FAILURE(subscribe(before, ApSpec::typical("02:00:00:00:01:00", "d"), 1));
    ASSERT_EQ(1, before.tpc().state);
    // Noon comes: the day's run starts.
    before.tpc().wall_clock = [](int64_t& seconds) {
        seconds = kJustPastNoon;
        return true;
    };
    before.tpc().timers.fire_due(rrm::TimerQueue::now_seconds() + 3601);
    ASSERT_EQ(2, before.tpc().state) << "the run asks the APs for their modes";

    // The change comes; the next worker's clock reads 11:00 again. The run
    // the change cut is made again, a forced cycle; once it is over (here
    // it finds no AP back and gives way) the time of day is planned.
    after.log.clear();
    hand_over(before, after);
    EXPECT_TRUE(after.log.has(rrm::LOG_LEVEL_DEBUG, "Planning domain d update 1 after 20 sec"));
    after.tpc().timers.fire_due(rrm::TimerQueue::now_seconds() + 21);
    EXPECT_TRUE(after.log.has(rrm::LOG_LEVEL_DEBUG, "Planning domain d update 0 after 90000 sec"))
        << "tomorrow's run, not today's again";
    EXPECT_FALSE(after.log.has(rrm::LOG_LEVEL_DEBUG, "Planning domain d update 0 after 3600 sec"));
}

// A change of settings while the day's run is under way (its mode
// requests out, its scans coming in, the run itself), or after the
// management API's forced optimisation was answered "success" and before
// it ran: the next worker planned the next time of day, and the day had no
// optimisation, the forced one was lost, and nothing said so. A run cut by
// the change is owed: the next worker makes it with the new settings, a
// forced cycle of its own, which its APs' returns find. A plan for the
// time of day that has not come yet stays that plan.
TEST(RrmWorkerCarry, ARunCutByTheChangeIsMadeByTheNextWorker)
{
    constexpr int64_t kBeforeNoon = kEleven + 3600 - 10;
    struct Case {
        const char* what;
        int cut_in;  // the state the change finds
    };
    const Case cases[] = {
        {"the day's run asking for modes", 2},
        {"the day's run collecting scans", 3},
        {"the day's run under way", 5},
        {"a forced optimisation answered success", 4},
        {"planned for the time of day", 1},
    };
    const ApSpec spec = ApSpec::typical("02:00:00:00:01:00", "d");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DomainFixture before(noon_settings(false, true));
        DomainFixture after(noon_settings(false, true));
        const bool daily = c.cut_in != 4 && c.cut_in != 1;
        // The day's run: planned at 11:59:50 for 10 s on; else 11:00.
        int64_t wall = daily ? kBeforeNoon : kEleven;
        for (DomainFixture* domain : {&before, &after})
            domain->tpc().wall_clock = [&wall](int64_t& seconds) {
                seconds = wall;
                return true;
            };
        ASSERT_NO_FATAL_FAILURE(subscribe(before, spec, 1));
        rrm::TpcDcaSubworker& old = before.tpc();
        ASSERT_EQ(1, old.state);
        if (daily) {
            wall = kBeforeNoon + 11;
            old.timers.fire_due(rrm::TimerQueue::now_seconds() + 11);
            ASSERT_EQ(2, old.state);
            if (c.cut_in >= 3) {
                before.from_ap(spec.mode_response(), 1);
                old.timers.fire_due(rrm::TimerQueue::now_seconds() + 16);
                ASSERT_EQ(3, old.state);
            }
            if (c.cut_in == 5) {
                before.from_ap(spec.scan_response(), 1);
                ASSERT_EQ(5, old.state);
            }
        } else if (c.cut_in == 4) {
            ASSERT_TRUE(before.worker->force_optimization());
            ASSERT_EQ(4, old.state);
        }

        after.log.clear();
        carry(before, after);
        rrm::TpcDcaSubworker& tpc = after.tpc();
        if (c.cut_in == 1) {
            EXPECT_EQ(1, tpc.state);
            EXPECT_TRUE(after.log.has(rrm::LOG_LEVEL_DEBUG,
                                      "Planning domain d update 0 after 3600 sec"));
            continue;
        }
        EXPECT_EQ(4, tpc.state) << "the run owed, planned with the new settings";
        EXPECT_TRUE(after.log.has(rrm::LOG_LEVEL_DEBUG, "Planning domain d update 1 after 20 sec"));
        // The AP comes back; the cycle asks it, and its answers start the
        // run.
        ASSERT_NO_FATAL_FAILURE(subscribe(after, spec, 2));
        EXPECT_EQ(4, tpc.state);
        tpc.timers.fire_due(rrm::TimerQueue::now_seconds() + 21);
        ASSERT_EQ(1u, after.sent("rrm-request-mode").size());
        after.from_ap(spec.mode_response(), 2);
        tpc.timers.fire_due(rrm::TimerQueue::now_seconds() + 16);
        ASSERT_EQ(1u, after.sent("rrm-update").size());
        after.from_ap(spec.scan_response(), 2);
        EXPECT_EQ(5, tpc.state) << "the run is made";
    }
}

// The server-wide use_wildcard_80211r turned on (or off) while APs are
// subscribed: a change of the server section, which carries the domains
// over with their AP objects. Their 802.11r VAPs kept the R0 key holders
// the server had given them under the old setting (the serial), where a
// start with the new one gives the VAP's MAC as twelve digits. Compared
// with such a start, the same APs subscribing: the same key holders and
// links (keys aside, which are drawn at random). A key holder the AP
// itself reports stays as it reports it, on both roads.
TEST(RrmWorkerCarry, AfterTheWildcardSettingChangesTheKeyHoldersAreThoseOfAFreshStart)
{
    // Two APs of one 5 GHz radio: VAPs "a" and "b" with 802.11r and no key
    // holders of their own, "c" with the AP's own R0 key holder and key.
    auto spec = [](int n) {
        const std::string base = "02:00:00:00:0" + std::to_string(n) + ":0";
        ApSpec ap;
        ap.mac = base + "0";
        ap.domain = "d";
        ap.serial = "SN-" + std::to_string(n);
        ap.wildcard_80211r = 1;
        testsupport::SimRadio radio;
        radio.id = 0;
        radio.channel = 36;
        radio.band = 5;
        int id = 0;
        for (const char* ssid : {"a", "b", "c"}) {
            testsupport::SimVap vap;
            vap.id = id;
            vap.ssid = ssid;
            vap.mac = base + std::to_string(++id);
            vap.r = true;
            if (std::string(ssid) == "c") {
                vap.r0 = "AP-OWN-R0-" + std::to_string(n);
                vap.rrb_key = "abcdefghijklmnop";
            }
            radio.vaps.push_back(vap);
        }
        ap.radios.push_back(radio);
        return ap;
    };
    const ApSpec aps[] = {spec(1), spec(2)};
    // R0 and R1 of each 802.11r VAP, and its links as (remote R0, remote
    // R1), by VAP MAC.
    using Holders = std::map<std::string, std::pair<std::string, std::set<std::string>>>;
    auto holders = [&](DomainFixture& domain) {
        Holders out;
        for (const ApSpec& ap : aps) {
            const auto entry = domain.find(domain.worker->aps, ap.mac);
            if (!entry) {
                ADD_FAILURE() << ap.mac << " not active";
                continue;
            }
            for (const rrm::Radio& radio : entry->radios.radios)
                for (const auto& [key, vap] : radio.vaps.table) {
                    if (!vap.use_802dot11r)
                        continue;
                    std::set<std::string> links;
                    for (const rrm::FbtLink& link : vap.fbt_links)
                        links.insert(link.remote_r0_kh_id() + " " + link.remote_r1_kh_id());
                    out[rrm::mac_to_string(vap.mac)] = {
                        vap.fbt_r0_keyholder + " " + vap.fbt_r1_keyholder, links};
                }
        }
        return out;
    };
    // By hand: R0 the MAC's twelve digits with both wildcard settings on,
    // else the serial; the AP's own stays. Each VAP is linked with the
    // other AP's VAP of its SSID and, with the wildcard, to all
    // ("* ff:ff:ff:ff:ff:ff").
    auto expected = [](bool wildcard) {
        auto r0 = [&](int n, int vap) {
            if (vap == 3)
                return "AP-OWN-R0-" + std::to_string(n);
            return wildcard ? "020000000" + std::to_string(n) + "0" + std::to_string(vap)
                            : "SN-" + std::to_string(n);
        };
        auto mac = [](int n, int vap) {
            return "02:00:00:00:0" + std::to_string(n) + ":0" + std::to_string(vap);
        };
        Holders out;
        for (int n : {1, 2})
            for (int vap : {1, 2, 3}) {
                const int other = 3 - n;
                std::set<std::string> links = {r0(other, vap) + " " + mac(other, vap)};
                if (wildcard)
                    links.insert("* ff:ff:ff:ff:ff:ff");
                out[mac(n, vap)] = {r0(n, vap) + " " + mac(n, vap), links};
            }
        return out;
    };
    auto set_wildcard = [](DomainFixture& domain, bool on) {
        domain.config->global_update(
            rrm::JsonReader(on ? R"({"use_wildcard_80211r":1})" : R"({"use_wildcard_80211r":0})"));
    };
    // Subscribed on sessions from `first`, then the 802.11r update made.
    auto settle = [&](DomainFixture& domain, uint32_t first) {
        for (const ApSpec& ap : aps)
            ASSERT_NO_FATAL_FAILURE(subscribe(domain, ap, first++));
        domain.idle();
        domain.worker->run_locked([&] { domain.tpc().update_802dot11r(); });
        domain.drain();
    };
    for (const bool turned_on : {true, false}) {
        SCOPED_TRACE(turned_on ? "turned on" : "turned off");
        DomainFixture before(noon_settings(false, false));
        DomainFixture after(noon_settings(false, false));
        DomainFixture fresh(noon_settings(false, false));
        set_wildcard(before, !turned_on);
        set_wildcard(after, turned_on);
        set_wildcard(fresh, turned_on);
        ASSERT_NO_FATAL_FAILURE(settle(before, 1));
        ASSERT_EQ(expected(!turned_on), holders(before)) << "before the change";

        carry(before, after);
        ASSERT_NO_FATAL_FAILURE(settle(after, 3));
        ASSERT_NO_FATAL_FAILURE(settle(fresh, 1));
        EXPECT_EQ(expected(turned_on), holders(fresh)) << "a start with the setting";
        EXPECT_EQ(holders(fresh), holders(after)) << "after the change";
    }
}

}  // namespace
