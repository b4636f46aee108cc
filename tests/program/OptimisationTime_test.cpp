// The real binary plans a domain's daily optimisation for its time of day in
// the domain's time zone, and always within a day. The wall clock that the
// planning reads is passed in: a library preloaded into the program
// (tests/support/wall_clock_shift.c) moves its gettimeofday by a number of
// seconds, since the machine's own clock cannot be set for a test.
#include "ApSimulator.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::LogFolder;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

// A pattern that plans only for its time of day: a new AP makes the domain
// plan at once, without a forced cycle first.
std::string pattern(const std::string& name, const std::string& time)
{
    return "{\"pattern\":\"" + name + "\",\"use_optimization_time\":1,\"optimization_time\":\"" +
           time + "\",\"use_optimization_event\":0}";
}

// The seconds of the first "Planning domain <domain> update 0 after N sec"
// record; -1 when there is none.
long planned_after(const std::string& log, const std::string& domain)
{
    const std::string head = "Planning domain " + domain + " update 0 after ";
    const size_t at = log.find(head);
    if (at == std::string::npos)
        return -1;
    return std::atol(log.c_str() + at + head.size());
}

// At 00:35 UTC a domain at -12:00 is at 12:35 of the day before, and one at
// +14:00 at 14:35: each has its optimisation time an hour later. The west
// one was planned 90,000 s (25 h) ahead, so that day's run was skipped;
// both are an hour ahead (less the seconds the test took to get there).
TEST(ProgramOptimisationTime, TheNextRunIsPlannedWithinADayInEveryTimeZone)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("",
                   "\"domains\":[{\"domain\":\"west\",\"pattern\":\"west\",\"time_zone\":\"-12:00\"},"
                   "{\"domain\":\"east\",\"pattern\":\"east\",\"time_zone\":\"+14:00\"}],"
                   "\"patterns\":[" +
                       pattern("west", "13:35") + "," + pattern("east", "15:35") + "]");
    // The program's clock reads 00:35:00 UTC (of the real day) now.
    const time_t real_start = std::time(nullptr);
    const time_t target = real_start - real_start % 86400 + 35 * 60;
    p.set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                       "WENDARA_TEST_CLOCK_SHIFT=" + std::to_string(target - real_start)},
                      "verify_asan_link_order=0");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();
    const std::string file = LogFolder::read(p.config_path());

    ApSimulator west(ApSpec::typical("02:00:00:00:01:00", "west"));
    ApSimulator east(ApSpec::typical("02:00:00:00:02:00", "east"));
    for (ApSimulator* ap : {&west, &east}) {
        ASSERT_TRUE(ap->connect(p.listen_port));
        ASSERT_TRUE(ap->subscribe());
        ASSERT_TRUE(ap->wait_for("subscribe-response"));
    }
    for (const char* domain : {"west", "east"})
        ASSERT_TRUE(p.wait_for_log("Planning domain " + std::string(domain) + " update 0 after "))
            << p.all_logs_text();
    // The planning read the clock between 00:35:00 and 00:35:00 plus the
    // seconds gone since (one more for the whole seconds of each end).
    const long gone = static_cast<long>(std::time(nullptr) - real_start) + 1;
    const std::string log = p.all_logs_text();
    for (const char* domain : {"west", "east"}) {
        SCOPED_TRACE(domain);
        const long after = planned_after(log, domain);
        EXPECT_LE(after, 3600) << log;
        EXPECT_GE(after, 3600 - gone) << log;
        EXPECT_NE(std::string::npos,
                  log.find("Optimization interval " + std::to_string(after) + "\n"));
    }
    // Nothing of that touches the configuration file.
    EXPECT_EQ(file, LogFolder::read(p.config_path()));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// "site" planned for 12:00 of a wall clock the test moves through a file
// (tests/support/wall_clock_shift.c): the program started, its clock moved
// to 11:59:48 UTC, and the AP subscribed; the plan, some 12 s ahead, is
// made. `shift` is what gives 11:59:48.
void plan_noon_at_eleven_fifty_nine_forty_eight(WendaraProcess& p, ApSimulator& ap,
                                                long long& shift)
{
    p.write_logger_config();
    p.write_config("", "\"domains\":[{\"domain\":\"site\",\"pattern\":\"noon\"}],"
                       "\"patterns\":[" + pattern("noon", "12:00") + "]");
    const std::string shift_file = p.work().write("clock.shift", "0\n");
    p.set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                       "WENDARA_TEST_CLOCK_SHIFT_FILE=" + shift_file},
                      "verify_asan_link_order=0");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();

    const time_t real = std::time(nullptr);
    shift = static_cast<long long>(real - real % 86400 + 12 * 3600 - 12 - real);
    p.work().write("clock.shift", std::to_string(shift) + "\n");
    ASSERT_TRUE(ap.connect(p.listen_port));
    ASSERT_TRUE(ap.subscribe());
    ASSERT_TRUE(ap.wait_for("subscribe-response"));
    ASSERT_TRUE(p.wait_for_log("Planning domain site update 0 after ")) << p.all_logs_text();
    const long first = planned_after(p.all_logs_text(), "site");
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 12);
}

// The time of day is planned on the wall clock, but the timer runs on one
// that does not go back: a wall clock stepped back after the plan used to
// start the cycle at the wrong hour (11:00 for 12:00). At firing, a plan
// that still lies more than a minute ahead of the wall clock makes the time
// of day planned anew instead; the domain timer (every 10 s) may see the
// step first, and plans anew then. Here the plan is some 12 s ahead and the
// clock goes back two minutes meanwhile: the cycle does not start, it is
// planned two minutes on (less what the first plan waited until the step
// was seen). The program's clock comes from a file the test rewrites
// (tests/support/wall_clock_shift.c).
TEST(ProgramOptimisationTime, AWallClockSteppedAfterThePlanMakesItPlannedAgain)
{
    WendaraProcess p;
    ApSimulator ap(ApSpec::typical("02:00:00:00:01:00", "site"));
    long long shift = 0;
    ASSERT_NO_FATAL_FAILURE(plan_noon_at_eleven_fifty_nine_forty_eight(p, ap, shift));
    // Two minutes back.
    p.work().write("clock.shift", std::to_string(shift - 120) + "\n");

    // Seen by the domain timer (the step itself) or at firing (how far
    // the plan lies ahead): some two minutes either way.
    const std::string stepped = "Domain site: the wall clock was stepped by -";
    const std::string off = "Domain site: the wall clock is -";
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            const std::string text = p.all_logs_text();
            return text.find(stepped) != std::string::npos ||
                   text.find(off) != std::string::npos;
        },
        60s))
        << p.all_logs_text();
    const std::string log = p.all_logs_text();
    const size_t seen =
        log.find(stepped) != std::string::npos ? log.find(stepped) + stepped.size()
                                               : log.find(off) + off.size();
    const long seconds_off = std::atol(log.c_str() + seen);
    EXPECT_GE(seconds_off, 115);
    EXPECT_LE(seconds_off, 125);
    // Planned again for 12:00 of the wall clock: the two minutes, plus
    // what was left of the first plan's 12 s when the step was seen.
    const std::string again = "Planning domain site update 0 after ";
    const size_t second = log.find(again, seen);
    ASSERT_NE(std::string::npos, second) << log;
    const long after = std::atol(log.c_str() + second + again.size());
    EXPECT_GE(after, 115);
    EXPECT_LE(after, 135);
    // No cycle started: the AP was asked for nothing.
    EXPECT_EQ(0u, ap.count("rrm-request-mode"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A wall clock stepped forward between the plan and its time skipped that
// day's run: planned for 12:00, a step of two minutes made the timer fire
// at 12:02 by the new clock, which was taken for a clock gone wrong and the
// time of day planned again, a day on. Now a wall clock past the planned
// time at firing starts the cycle then; only a plan still ahead is planned
// again (the test above). Each step in a program of its own: the plan some
// 12 s ahead, the clock moved forward meanwhile; the AP is asked for its
// modes when the timer fires, and the run's end plans the next day's 12:00
// from the moved clock.
TEST(ProgramOptimisationTime, AWallClockSteppedForwardPastThePlanStartsTheCycle)
{
    for (const long long step : {90LL, 120LL, 600LL}) {
        SCOPED_TRACE(step);
        WendaraProcess p;
        ApSimulator ap(ApSpec::typical("02:00:00:00:01:00", "site"));
        long long shift = 0;
        ASSERT_NO_FATAL_FAILURE(plan_noon_at_eleven_fifty_nine_forty_eight(p, ap, shift));
        const std::string planned = "Planning domain site update 0 after ";
        p.work().write("clock.shift", std::to_string(shift + step) + "\n");

        // The domain timer sees the step (within its 10 s), or the timer
        // fires at about 12:00 of the old clock, the plan past by the new
        // one: the cycle starts.
        EXPECT_TRUE(ap.wait_for("rrm-request-mode", 120000).has_value()) << p.all_logs_text();
        const std::string past = "Domain site: the wall clock is ";
        ASSERT_TRUE(p.wait_for_log(past)) << p.all_logs_text();
        std::string log = p.all_logs_text();
        const long seconds_past = std::atol(log.c_str() + log.find(past) + past.size());
        // The step, less what was left of the plan's 12 s when the step
        // was seen, and what the timer fired late on a loaded machine.
        EXPECT_GE(seconds_past, step - 13);
        EXPECT_LE(seconds_past, step + 60);
        EXPECT_NE(std::string::npos,
                  log.find(" s past the time planned for its optimisation; it starts now"))
            << log;

        // The run ends and plans the next day's 12:00 from the moved clock:
        // a day less the step and the cycle's own seconds (some 20, more on
        // a loaded machine).
        ASSERT_TRUE(p.wait_for_log("Optimization on domain site finished", 300s))
            << p.all_logs_text();
        log = p.all_logs_text();
        const size_t next = log.rfind(planned);
        ASSERT_GT(next, log.find(past)) << log;
        const long after = std::atol(log.c_str() + next + planned.size());
        EXPECT_LE(after, 86400 - step);
        EXPECT_GE(after, 86400 - step - 900);
        EXPECT_EQ(std::string::npos, log.find("planned again")) << log;
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
}

// ------------------------------------------------ carry-overs and restores

// VRRP on, master by its state file (a quiet period of 1 s before a backup
// file is written); "site" on "noon": 12:00, no event-driven optimisation,
// its APs away for 10 s at most (so a restore from files holds the
// planning back for 10 s).
const char* const kMasterGlobal = "\"vrrp_enabled\":1,\"vrrp_timeout\":1";
const std::string kNoonSite =
    "\"domains\":[{\"domain\":\"site\",\"pattern\":\"noon\",\"time_zone\":\"+00:00\"}],"
    "\"patterns\":[{\"pattern\":\"noon\",\"use_optimization_time\":1,\"optimization_time\":"
    "\"12:00\",\"use_optimization_event\":0,\"away_timeout\":10}]";

// The program's clock reads `program_time` now.
long long shift_to(time_t program_time)
{
    return static_cast<long long>(program_time - std::time(nullptr));
}

void set_clock(const WendaraProcess& p, long long shift)
{
    p.work().write("clock.shift", std::to_string(shift) + "\n");
}

// Starts a master of "site" whose clock is moved by `shift`, with `backup`
// as its backup file of the domain when given.
testing::AssertionResult start_site(WendaraProcess& p, long long shift,
                                    const std::string& backup = "")
{
    p.write_logger_config();
    p.write_config(kMasterGlobal, kNoonSite);
    p.work().write("keep.mode", "MASTER\n");
    if (!backup.empty()) {
        ::mkdir(p.backup_path().c_str(), 0750);
        p.work().write("backup/site.json", backup);
    }
    const std::string shift_file = p.work().write("clock.shift", std::to_string(shift) + "\n");
    p.set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                       "WENDARA_TEST_CLOCK_SHIFT_FILE=" + shift_file},
                      "verify_asan_link_order=0");
    p.start({p.config_path()});
    if (!p.wait_for_port(p.listen_port))
        return testing::AssertionFailure() << p.all_logs_text() << p.stderr_text();
    return testing::AssertionSuccess();
}

// Connects (the AP port may be coming back) and subscribes; true on a
// successful answer.
bool subscribe(ApSimulator& ap, int port)
{
    if (!testsupport::wait_until([&] { return ap.connect(port); }, 30s))
        return false;
    if (!ap.subscribe())
        return false;
    return ap.wait_for("subscribe-response").value_or("").find("\"status\":\"success\"") !=
           std::string::npos;
}

std::string ask(const WendaraProcess& p, const std::string& request)
{
    return testsupport::tcp_exchange(p.cli_port, request, 30s);
}

// A domain that optimises at its time of day only lost its daily run
// after any carry-over: the state came to the next worker without its
// planned second, the end of the restore hold took it for a plan the clock
// had stepped past and armed its timer for "now" inside a timer pass,
// which dropped it. The domain sat in state 1 with no timer; the next AP
// to leave started a run at once, in working hours. Played as a site
// lives it: the site runs, its AP subscribed and the run planned ten
// minutes on; then, with the program's clock some seconds before the
// minute, one kind of change; the AP subscribes again; the run comes at
// its minute, not before and not never. (12:00 at +01:00 is 11:00 UTC.)
// A change of settings or of the server section carries the state over
// with no hold; a restore from backup files (a switch back to master, a
// start as master) holds the planning for away_timeout (10 s here) first.
TEST(ProgramOptimisationTime, TheDailyRunComesAtItsMinuteAfterEveryKindOfChange)
{
    enum class Change { Pattern, TimeZone, ServerSection, SwitchBack, StartFromFiles };
    struct Case {
        const char* what;
        Change change;
        long utc_second;  // of the run, after the change
        long lead;        // seconds before it at the change
    };
    const Case cases[] = {
        {"the pattern", Change::Pattern, 12 * 3600, 20},
        {"the domain's time zone", Change::TimeZone, 11 * 3600, 20},
        {"the server section", Change::ServerSection, 12 * 3600, 20},
        {"a switch back to master", Change::SwitchBack, 12 * 3600, 40},
        {"a start as master from the backup files", Change::StartFromFiles, 12 * 3600, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const time_t real = std::time(nullptr);
        const time_t target = real - real % 86400 + c.utc_second;
        WendaraProcess p;
        WendaraProcess restarted;
        WendaraProcess* serving = &p;
        ApSimulator ap(ApSpec::typical("02:00:00:00:01:00", "site"));
        ASSERT_TRUE(start_site(p, shift_to(target - 600)));
        ASSERT_TRUE(subscribe(ap, p.listen_port));
        ASSERT_TRUE(p.wait_for_log("Planning domain site update 0 after ")) << p.all_logs_text();

        const std::string set_ok = "\"invalid_parameters\":[]";
        long long shift = shift_to(target - c.lead);
        std::string backup;
        if (c.change == Change::SwitchBack || c.change == Change::StartFromFiles) {
            // The backup file holds the planned state.
            const std::string file = p.backup_path() + "/site.json";
            ASSERT_TRUE(testsupport::wait_until(
                [&] {
                    backup = LogFolder::read(file);
                    return backup.find("\"rrm-status\":1,") != std::string::npos;
                },
                30s))
                << backup << p.all_logs_text();
            shift = shift_to(target - c.lead);
        }
        set_clock(p, shift);
        switch (c.change) {
        case Change::Pattern:
            ASSERT_NE(std::string::npos,
                      ask(p, R"({"cfg":{"operation":"set","level":"pattern","pattern":"noon",)"
                             R"("config":{"use_tpc":0}}})")
                          .find(set_ok));
            break;
        case Change::TimeZone: {
            const std::string reply =
                ask(p, R"({"cfg":{"operation":"set","level":"domain","domain":"site",)"
                       R"("config":{"pattern":"noon","time_zone":"+01:00"}}})");
            ASSERT_NE(std::string::npos, reply.find(set_ok)) << reply;
            break;
        }
        case Change::ServerSection:
            ASSERT_NE(std::string::npos,
                      ask(p, R"({"cfg":{"operation":"set","level":"global",)"
                             R"("config":{"use_wildcard_80211r":1}}})")
                          .find(set_ok));
            break;
        case Change::SwitchBack:
            ASSERT_NE(std::string::npos,
                      ask(p, R"({"vrrp":{"role":"backup"}})").find("\"status\":\"success\""));
            ASSERT_NE(std::string::npos,
                      ask(p, R"({"vrrp":{"role":"master"}})").find("\"status\":\"success\""));
            break;
        case Change::StartFromFiles:
            ap.drop();
            p.interrupt();
            ASSERT_EQ(0, p.wait(30s).code) << p.stderr_text();
            ASSERT_TRUE(start_site(restarted, shift_to(target - c.lead), backup));
            serving = &restarted;
            break;
        }
        ASSERT_TRUE(subscribe(ap, serving->listen_port)) << serving->all_logs_text();

        const auto mode = ap.wait_for("rrm-request-mode", static_cast<int>(c.lead + 90) * 1000);
        const time_t at = static_cast<time_t>(std::time(nullptr) + shift);
        ASSERT_TRUE(mode.has_value()) << "no run after the change\n" << serving->all_logs_text();
        // Not before its minute (one second for the whole seconds of each
        // clock); late only by what a loaded machine adds.
        EXPECT_GE(at, target - 1) << serving->all_logs_text();
        EXPECT_LE(at, target + 60);
        serving->interrupt();
        EXPECT_EQ(0, serving->wait(30s).code) << serving->stderr_text();
    }
}

// A forced optimisation was refused for away_timeout seconds after any
// change of settings: the carry-over held the planning back as a restore
// from backup files does, though the APs of a running master only
// reconnect. An idle domain then got no run with the new values meanwhile,
// and with event-driven optimisation no cycle came at all after the
// change (its AP came back unchanged). Now a forced optimisation right
// after the change is answered "success" and runs with the new values, and
// the event-driven domain plans a cycle with them by itself; the run's
// "rrm-info" carries "use-tpc" 0.
TEST(ProgramOptimisationTime, RightAfterAChangeADomainRunsWithTheNewValues)
{
    struct Case {
        const char* what;
        int by_event;  // use_optimization_event
        bool forced;   // by the management API, right after the change
    };
    const Case cases[] = {
        {"an idle domain, forced", 0, true},
        {"an event-driven domain", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WendaraProcess p;
        p.write_logger_config();
        p.write_config("", "\"domains\":[{\"domain\":\"site\",\"pattern\":\"calm\"}],"
                           "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":" +
                               std::to_string(c.by_event) + "}]");
        p.start({p.config_path()});
        ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();
        ApSimulator ap(ApSpec::typical("02:00:00:00:01:00", "site"));
        ASSERT_TRUE(subscribe(ap, p.listen_port));
        if (c.by_event) {
            // The cycle of the AP's arrival, with the old values.
            ASSERT_TRUE(p.wait_for_log("Optimization on domain site finished", 300s))
                << p.all_logs_text();
        }
        ap.take_all("rrm-request-mode");
        ap.take_all("rrm-info");

        ASSERT_NE(std::string::npos,
                  ask(p, R"({"cfg":{"operation":"set","level":"pattern","pattern":"calm",)"
                         R"("config":{"use_tpc":0}}})")
                      .find("\"invalid_parameters\":[]"));
        if (c.forced) {
            const std::string reply =
                ask(p, R"({"rrm":{"domain":"site","start_optimization":"true"}})");
            EXPECT_NE(std::string::npos, reply.find("\"status\":\"success\"")) << reply;
        }
        ASSERT_TRUE(subscribe(ap, p.listen_port));
        ASSERT_TRUE(ap.wait_for("rrm-request-mode", 120000).has_value()) << p.all_logs_text();
        // The run's results: the radios, on the new settings.
        bool told = false;
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                for (const std::string& info : ap.received("rrm-info"))
                    if (info.find("\"use-tpc\":0") != std::string::npos &&
                        info.find("\"radios\"") != std::string::npos)
                        told = true;
                return told;
            },
            300s))
            << p.all_logs_text();
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
}

// The seconds of the last "Planning domain site update 0 after N" record of
// `log` past `from`; -1 when there is none.
long last_planned_after(const std::string& log, size_t from)
{
    const std::string head = "Planning domain site update 0 after ";
    const size_t at = log.rfind(head);
    if (at == std::string::npos || at < from)
        return -1;
    return std::atol(log.c_str() + at + head.size());
}

// The program started with its clock five hours behind (21:59:20 of the
// day before, truly 02:59:20) and NTP set it right 20 s later: the plan for
// 03:00, made from the wrong clock, waited 5 h on a clock that does not go
// back, so no run came at 03:00 (the timer fired at 08:00, and the day was
// planned again, a day on). The domain timer sees the step as it happens
// and plans the day again from the corrected clock: the run comes at
// 03:00. The run's end plans the next day's 03:00.
TEST(ProgramOptimisationTime, AClockSetRightAfterStartUpKeepsTheDaysRunAtItsMinute)
{
    WendaraProcess p;
    ApSimulator ap(ApSpec::typical("02:00:00:00:01:00", "site"));
    p.write_logger_config();
    p.write_config("", "\"domains\":[{\"domain\":\"site\",\"pattern\":\"night\"}],"
                       "\"patterns\":[" + pattern("night", "03:00") + "]");
    const time_t real = std::time(nullptr);
    const time_t target = real - real % 86400 + 3 * 3600;  // 03:00 UTC of the program's day
    const std::string shift_file =
        p.work().write("clock.shift", std::to_string(shift_to(target - 5 * 3600 - 40)) + "\n");
    p.set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                       "WENDARA_TEST_CLOCK_SHIFT_FILE=" + shift_file},
                      "verify_asan_link_order=0");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();
    ASSERT_TRUE(ap.connect(p.listen_port));
    ASSERT_TRUE(ap.subscribe());
    ASSERT_TRUE(ap.wait_for("subscribe-response"));
    ASSERT_TRUE(p.wait_for_log("Planning domain site update 0 after ")) << p.all_logs_text();
    // Some 5 h ahead, by the wrong clock.
    EXPECT_GT(planned_after(p.all_logs_text(), "site"), 5 * 3600);

    std::this_thread::sleep_for(20s);
    // Set right: 20 s before 03:00.
    const long long shift = shift_to(target - 20);
    set_clock(p, shift);
    const auto mode = ap.wait_for("rrm-request-mode", 120000);
    const time_t at = static_cast<time_t>(std::time(nullptr) + shift);
    ASSERT_TRUE(mode.has_value()) << "no run at 03:00\n" << p.all_logs_text();
    // Not before its minute (a second for the whole seconds of each clock);
    // late only by what a loaded machine adds.
    EXPECT_GE(at, target - 1);
    EXPECT_LE(at, target + 60);
    EXPECT_TRUE(p.wait_for_log("Domain site: the wall clock was stepped by ")) << p.all_logs_text();

    // The run ends and plans the next day's 03:00.
    ASSERT_TRUE(p.wait_for_log("Optimization on domain site finished", 300s)) << p.all_logs_text();
    const std::string log = p.all_logs_text();
    const long next =
        last_planned_after(log, log.rfind("Send rrm-request-mode messages on domain site"));
    EXPECT_LE(next, 86400) << log;
    EXPECT_GE(next, 86400 - 600) << log;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A change of the domain's settings while its day's run is under way (the
// mode requests out), or after a forced optimisation was answered
// "success" and before it ran: the next worker planned the next day (or the
// time of day), the run was lost and nothing said so. It is owed: the next
// worker makes it with the new settings (its "rrm-info" carries "use-tpc"
// 0), and then plans the next time of day as the run's end does. The AP
// answers nothing until the change, so that the change finds the cycle
// under way however slow the machine.
TEST(ProgramOptimisationTime, ARunCutByAChangeIsMadeByTheNextWorker)
{
    struct Case {
        const char* what;
        bool forced;        // by the management API; else the day's run at 12:00
        long start_before;  // the program's clock at the start: seconds before 12:00
        long next_plan;     // the plan after the run, counted from 12:00
    };
    const Case cases[] = {
        {"a change during the day's run", false, 15, 86400},
        {"a forced optimisation answered success, then a change", true, 7200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const time_t real = std::time(nullptr);
        const time_t noon = real - real % 86400 + 12 * 3600;
        WendaraProcess p;
        ApSimulator ap(ApSpec::typical("02:00:00:00:01:00", "site"));
        ap.answer_requests = false;
        const long long shift = shift_to(noon - c.start_before);
        ASSERT_TRUE(start_site(p, shift));
        ASSERT_TRUE(subscribe(ap, p.listen_port));
        ASSERT_TRUE(p.wait_for_log("Planning domain site update 0 after ")) << p.all_logs_text();
        if (c.forced) {
            const std::string reply =
                ask(p, R"({"rrm":{"domain":"site","start_optimization":"true"}})");
            ASSERT_NE(std::string::npos, reply.find("\"status\":\"success\"")) << reply;
        } else {
            ASSERT_TRUE(ap.wait_for("rrm-request-mode", 120000).has_value())
                << "the day's run did not start\n" << p.all_logs_text();
        }
        ASSERT_NE(std::string::npos,
                  ask(p, R"({"cfg":{"operation":"set","level":"pattern","pattern":"noon",)"
                         R"("config":{"use_tpc":0}}})")
                      .find("\"invalid_parameters\":[]"));
        ap.take_all("rrm-request-mode");
        ap.take_all("rrm-info");
        ap.answer_requests = true;
        ASSERT_TRUE(subscribe(ap, p.listen_port)) << p.all_logs_text();

        ASSERT_TRUE(ap.wait_for("rrm-request-mode", 120000).has_value())
            << "the run was not made after the change\n" << p.all_logs_text();
        ASSERT_TRUE(p.wait_for_log("Optimization on domain site finished", 300s))
            << p.all_logs_text();
        const time_t ended = static_cast<time_t>(std::time(nullptr) + shift);
        bool told = false;
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                for (const std::string& info : ap.received("rrm-info"))
                    told = told || (info.find("\"use-tpc\":0") != std::string::npos &&
                                    info.find("\"radios\"") != std::string::npos);
                return told;
            },
            60s))
            << p.all_logs_text();
        // Then the next time of day: from the run's end to 12:00 (the
        // next day's, after the day's own run); the end was seen a little
        // after it came.
        const std::string log = p.all_logs_text();
        const long next =
            last_planned_after(log, log.rfind("Send rrm-request-mode messages on domain site"));
        const long expected = static_cast<long>(noon + c.next_plan - ended);
        EXPECT_GE(next, expected - 1) << log;
        EXPECT_LE(next, expected + 60) << log;
        EXPECT_EQ(1u, testsupport::occurrences(log, "Optimization on domain site finished")) << log;
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
}

}  // namespace
