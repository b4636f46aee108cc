// The real binary plans a domain's daily optimisation for its time of day in
// the domain's time zone, and always within a day. The wall clock that the
// planning reads is passed in: a library preloaded into the program
// (tests/support/wall_clock_shift.c) moves its gettimeofday by a number of
// seconds, since the machine's own clock cannot be set for a test.
#include "ApSimulator.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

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
// of day planned anew instead. Here the plan is some 12 s ahead and the clock goes back two
// minutes meanwhile: the cycle does not start, it is planned two minutes
// on. The program's clock comes from a file the test rewrites
// (tests/support/wall_clock_shift.c).
TEST(ProgramOptimisationTime, AWallClockSteppedAfterThePlanMakesItPlannedAgain)
{
    WendaraProcess p;
    ApSimulator ap(ApSpec::typical("02:00:00:00:01:00", "site"));
    long long shift = 0;
    ASSERT_NO_FATAL_FAILURE(plan_noon_at_eleven_fifty_nine_forty_eight(p, ap, shift));
    // Two minutes back.
    p.work().write("clock.shift", std::to_string(shift - 120) + "\n");

    const std::string off = "Domain site: the wall clock is -";
    ASSERT_TRUE(p.wait_for_log(off, 60s)) << p.all_logs_text();
    const std::string log = p.all_logs_text();
    const long seconds_off = std::atol(log.c_str() + log.find(off) + off.size());
    EXPECT_GE(seconds_off, 115);
    EXPECT_LE(seconds_off, 125);
    // Planned again for 12:00 of the wall clock: the two minutes, less
    // what the first plan waited.
    const std::string again = "Planning domain site update 0 after ";
    const size_t second = log.find(again, log.find(off));
    ASSERT_NE(std::string::npos, second) << log;
    const long after = std::atol(log.c_str() + second + again.size());
    EXPECT_GE(after, 115);
    EXPECT_LE(after, 125);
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

        // The timer fires at about 12:00 of the old clock, the step past
        // the plan by the new one: the cycle starts.
        EXPECT_TRUE(ap.wait_for("rrm-request-mode", 120000).has_value()) << p.all_logs_text();
        const std::string past = "Domain site: the wall clock is ";
        ASSERT_TRUE(p.wait_for_log(past)) << p.all_logs_text();
        std::string log = p.all_logs_text();
        const long seconds_past = std::atol(log.c_str() + log.find(past) + past.size());
        // The step, and what the timer fired late on a loaded machine.
        EXPECT_GE(seconds_past, step - 1);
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

}  // namespace
