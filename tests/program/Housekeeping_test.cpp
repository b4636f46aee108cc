// The real binary's once-a-minute housekeeping: the log folder cleaner and
// the daily clean-up of optimisation reports. Each test waits for the first
// pass, a minute after start.
#include "ApSimulator.h"
#include "HttpClient.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::LogFolder;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

std::string ctime_text(time_t when)
{
    char buf[64];
    ctime_r(&when, buf);  // the test process runs with TZ=UTC, as the program
    std::string text = buf;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(ProgramHousekeeping, LogCleanerRemovesExactlyTheOldestFilesOverTheCount)
{
    setenv("TZ", "UTC", 1);
    tzset();
    WendaraProcess p;
    p.write_logger_config();
    p.write_config();
    // Twelve dated files of the last few days, besides the current log: the
    // default limit keeps ten.
    const time_t now = std::time(nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        const time_t when = now - 3600 * (60 - 4 * i);
        struct tm tm;
        gmtime_r(&when, &tm);
        char name[64];
        std::strftime(name, sizeof name, "%Y.%m.%d_%H.%M.%S.log", &tm);
        LogFolder::set_mtime(p.log().write(name, std::string(100 + i, 'r')), when);
        names.push_back(name);
    }

    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_log("Logs_Cleaner params: ")) << p.stderr_text();
    EXPECT_NE(std::string::npos,
              p.log_text().find("DEBUG server/Logger.cpp cleaner_loop: Logs_Cleaner params: "
                                "max_files_count = 10 max_folder_size = 209715200 "
                                "max_files_age = 168\n"))
        << p.log_text();
    ASSERT_TRUE(p.wait_for_log("Removing file '/var/log/tavik-wendara/" + names[1], 90s))
        << p.log_text();
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();

    const std::string logs = p.all_logs_text();
    EXPECT_NE(std::string::npos,
              logs.find("INFO server/LogsCleaner.cpp to_remove_by_files_count: "
                        "Files count limit exceeded, prepare to remove 2 files.\n"))
        << logs;
    for (int i = 0; i < 2; ++i) {
        const time_t when = now - 3600 * (60 - 4 * i);
        EXPECT_NE(std::string::npos,
                  logs.find("INFO server/LogsCleaner.cpp remove_files: Removing file "
                            "'/var/log/tavik-wendara/" +
                            names[i] + "', size " + std::to_string(100 + i) + "B, modded - " +
                            ctime_text(when) + "\n"))
            << logs;
        EXPECT_FALSE(LogFolder::exists(p.log() / names[i])) << names[i];
    }
    for (int i = 2; i < 12; ++i)
        EXPECT_TRUE(LogFolder::exists(p.log() / names[i])) << names[i];
    EXPECT_EQ(std::string::npos, logs.find("Removing file '/var/log/tavik-wendara/" + names[2]));
}

// Office's report set, with a run of an hour ago that its clean-up keeps,
// written in `reports`: the run's start and each file's name and text.
struct OfficeReports {
    std::string start;
    std::vector<std::pair<std::string, std::string>> files;
};

// Office's report set with one run at each of `runs`: the first run's start
// and each file's name and text.
OfficeReports office_reports(const std::vector<time_t>& runs)
{
    OfficeReports out;
    std::string report, settings, index;
    for (const time_t run : runs) {
        char stamp[32];
        struct tm tm;
        gmtime_r(&run, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d,%H:%M:%S", &tm);
        const std::string start = stamp;
        if (out.start.empty())
            out.start = start;
        report += "1.1," + start +
                  ",02:00:00:00:10:00,02:00:00:00:10:10,10,12,6,1,1,20,18,3,0,1 6 11,13,15,6,21,3,"
                  "0\n";
        settings +=
            "1.1," + start + ",1,1,1,1,25,-70,-70,2,2,0,120,-75,-65,30,5,20,0,1,15,20,2,0,1,93,1\n";
        index += "1.1," + start + "\n";
    }
    out.files = {{"report_office.txt", report},
                 {"report_cfg_office.txt", settings},
                 {"report_idx_office.txt", index}};
    return out;
}

OfficeReports put_office_reports(const std::string& reports)
{
    OfficeReports out = office_reports({std::time(nullptr) - 3600});
    for (const auto& [name, text] : out.files)
        testsupport::put_file(reports + "/" + name, text);
    return out;
}

// The leftover set of a domain that is no longer configured goes; but a
// name parsed from a leftover index file may give file names that belong to
// a configured domain ("idx_office"'s report file is "office"'s index,
// "cfg_office"'s is its settings file), and those stay, with their lines.
TEST(ProgramHousekeeping, DailyCleanupDeletesTheReportsOfAnUnconfiguredDomain)
{
    WendaraProcess p;
    p.write_logger_config();
    // Trigger at midnight UTC: any time of the day is at or past it, so the
    // first check of the run cleans up.
    p.write_config("\"report_delete_at_time_utc\":\"00:00\"",
                   "\"domains\":[{\"domain\":\"office\",\"pattern\":\"common\"}]");
    const std::string reports = p.reports_path();
    const std::vector<std::string> gone = {
        "report_gone.txt",           "report_cfg_gone.txt",     "report_idx_gone.txt",
        "report_cfg_idx_office.txt", "report_idx_idx_office.txt",
        "report_cfg_cfg_office.txt", "report_idx_cfg_office.txt"};
    // Not report sets: no domain between prefix and ending, another ending,
    // and report files without an index file.
    const std::vector<std::string> kept = {"report_idx_.txt", "report_idx_other.txt.bak",
                                           "report_lonely.txt", "report_cfg_lonely.txt"};
    for (const auto& name : gone)
        testsupport::put_file(reports + "/" + name, "line\n");
    for (const auto& name : kept)
        testsupport::put_file(reports + "/" + name, "line\n");
    const OfficeReports written = put_office_reports(reports);
    const std::string& start = written.start;
    const auto& office = written.files;

    p.start({p.config_path()});
    for (const char* domain : {"gone", "idx_office", "cfg_office"})
        ASSERT_TRUE(p.wait_for_log("Delete report files for domain: " + std::string(domain) +
                                       "\n",
                                   90s))
            << p.all_logs_text();

    // Each record comes before its set's removal.
    for (const auto& name : gone)
        EXPECT_TRUE(testsupport::wait_until([&] { return !LogFolder::exists(reports + "/" + name); },
                                            30s))
            << name;
    for (const auto& name : kept)
        EXPECT_TRUE(LogFolder::exists(reports + "/" + name)) << name;
    for (const auto& [name, text] : office)
        EXPECT_EQ(text, LogFolder::read(reports + "/" + name)) << name;
    // And office's newest report reads as before.
    const std::string newest =
        testsupport::tcp_exchange(p.cli_port, "{\"rrm\":{\"domain\":\"office\",\"last_report\":1}}");
    EXPECT_NE(std::string::npos, newest.find("\"id\":\"" + start + ",office\"")) << newest;
    EXPECT_NE(std::string::npos, newest.find("\"status\":\"success\"")) << newest;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();

    const std::string logs = p.all_logs_text();
    EXPECT_NE(std::string::npos,
              logs.find("INFO server/lib/RRM.cpp check_old_reports: Check old reports.\n"))
        << logs;
    EXPECT_NE(std::string::npos, logs.find("INFO server/lib/RRM.cpp check_old_reports: "
                                           "Delete report files for domain: gone\n"))
        << logs;
}

// A leftover set may hold what an interrupted clean-up left: the .tmp and
// .old copies and its markers, perhaps with the index file already moved
// aside. They go with the set (the start marker last): left there, a domain
// of that name added later would have its new files rolled back to them.
// Files of the configured domains stay, whatever a leftover's name says
// ("idx_office"'s report copy is office's index copy). Configured domains
// without settings (their pattern is missing) and held domains (refused
// names) are no leftovers: no Info for them, their files kept.
TEST(ProgramHousekeeping, DailyCleanupDeletesALeftoversCleanupFilesAndOnlyLeftovers)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("\"report_delete_at_time_utc\":\"00:00\"",
                   "\"domains\":[{\"domain\":\"office\",\"pattern\":\"common\"},"
                   "{\"domain\":\"nopattern\",\"pattern\":\"ghost\"},"
                   "{\"domain\":\"a,b\",\"pattern\":\"common\"}]");
    const std::string reports = p.reports_path();
    const std::vector<std::string> gone = {
        // "gone": its set and everything its clean-up left.
        "report_gone.txt", "report_cfg_gone.txt", "report_idx_gone.txt",
        "report_gone.txt.tmp", "report_cfg_gone.txt.tmp", "report_idx_gone.txt.tmp",
        "report_gone.txt.old", "report_cfg_gone.txt.old", "report_idx_gone.txt.old",
        "report_gone.txt.start_status",
        // "moved": its clean-up was cut short after the index file was moved
        // aside; only the start marker shows the set.
        "report_moved.txt", "report_cfg_moved.txt", "report_idx_moved.txt.old",
        "report_moved.txt.start_status",
        // "done": committed, but its .old copies and done marker were left.
        "report_done.txt", "report_cfg_done.txt", "report_idx_done.txt",
        "report_done.txt.old", "report_done.txt.done_status",
        // "idx_office": a leftover whose report file is office's index file.
        "report_idx_idx_office.txt", "report_cfg_idx_office.txt",
        "report_idx_office.txt.start_status"};
    const std::vector<std::string> kept = {
        // Office's own, the copy of its index file among them.
        "report_idx_office.txt.old",
        // A configured domain without settings and a held one.
        "report_nopattern.txt", "report_cfg_nopattern.txt", "report_idx_nopattern.txt",
        "report_nopattern.txt.old", "report_a,b.txt", "report_cfg_a,b.txt",
        "report_idx_a,b.txt", "report_a,b.txt.start_status",
        // No set: no domain between prefix and ending, other endings.
        "report_.txt.start_status", "report_x.txt.start_status.bak", "report_lonely.txt.old"};
    for (const auto& name : gone)
        testsupport::put_file(reports + "/" + name, "line\n");
    for (const auto& name : kept)
        testsupport::put_file(reports + "/" + name, "line\n");
    const OfficeReports written = put_office_reports(reports);
    const auto& office = written.files;
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    // As written back at start: the scan does not touch it.
    const std::string file = LogFolder::read(p.config_path());
    ASSERT_TRUE(p.wait_for_log("Check old reports.\n", 90s)) << p.all_logs_text();
    for (const char* domain : {"done", "gone", "idx_office", "moved"})
        ASSERT_TRUE(p.wait_for_log("Delete report files for domain: " + std::string(domain) +
                                       "\n",
                                   90s))
            << p.all_logs_text();
    // The last file the scan deletes is the start marker of the last
    // leftover in name order ("moved"); the kept ones would have gone before.
    for (const auto& name : gone)
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return !LogFolder::exists(reports + "/" + name); }, 30s))
            << name;
    for (const auto& name : kept)
        EXPECT_TRUE(LogFolder::exists(reports + "/" + name)) << name;
    for (const auto& [name, text] : office)
        EXPECT_EQ(text, LogFolder::read(reports + "/" + name)) << name;
    EXPECT_EQ(file, LogFolder::read(p.config_path()));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();

    const std::string logs = p.all_logs_text();
    for (const char* domain : {"nopattern", "a,b", "office"})
        EXPECT_EQ(std::string::npos,
                  logs.find("Delete report files for domain: " + std::string(domain) + "\n"))
            << domain;
    // Each leftover once.
    EXPECT_EQ(logs.find("Delete report files for domain: moved\n"),
              logs.rfind("Delete report files for domain: moved\n"));
    EXPECT_EQ(std::string::npos, logs.find("Error while delete")) << logs;
}

// The clean-up is asked about once a minute, every 602nd pass of the web
// API's loop; each API request ends a pass. Requests from a dozen
// connections at once (each waits for its reply, which its peer's delayed
// acknowledgement holds up) until `records` such asks are in the log (each
// writes a Debug record). A loaded machine (a sanitizer build beside other
// work) may take minutes for 602 passes: the wait lasts while the program
// answers, and gives up only when it stops answering for a minute, or after
// ten minutes in all.
bool checks_reach(const WendaraProcess& p, size_t records)
{
    const std::string entered = "RRM::check_old_reports entered: ";
    const std::string body = R"({"vrrp":{}})";
    const std::string request = "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<bool> done{false};
    std::atomic<unsigned long> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 12; ++c)
        clients.emplace_back([&] {
            while (!done) {
                testsupport::HttpConnection http(p.api_port);
                while (!done && http.connected() && http.send(request) &&
                       http.read_response().status == 200)
                    ++answered;
            }
        });
    const auto start = std::chrono::steady_clock::now();
    auto last_answer = start;
    unsigned long seen = 0;
    bool reached = false;
    for (;;) {
        if (testsupport::occurrences(p.all_logs_text(), entered) >= records) {
            reached = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (answered.load() != seen) {
            seen = answered.load();
            last_answer = now;
        }
        if (now - last_answer > 60s || now - start > 600s)
            break;
        std::this_thread::sleep_for(100ms);
    }
    done = true;
    for (std::thread& client : clients)
        client.join();
    return reached;
}

// A wall clock stepped back an hour across midnight UTC used to make the
// daily clean-up run a second time (another UTC day), and that run deleted
// the reports of the hour since, dated ahead of its clock. A wall clock
// showing an earlier day than the last run's now waits a real day (less an
// hour) for the next, and the clean-up keeps lines dated less than a day
// ahead (while older ones than report_days_to_live go; runs a day or more
// ahead make the clock suspect, the test below). The program's clock is
// set by tests/support/wall_clock_shift.c from a file the test rewrites.
TEST(ProgramHousekeeping, ACleanUpRunsOnceARealDayWhateverTheWallClockSays)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("\"report_delete_at_time_utc\":\"00:00\"",
                   "\"domains\":[{\"domain\":\"office\",\"pattern\":\"common\"}]");
    // The program's clock: 00:05 UTC of the real day.
    const time_t real = std::time(nullptr);
    const time_t target = real - real % 86400 + 300;
    const long long shift = static_cast<long long>(target - real);
    const std::string shift_file = p.work().write("clock.shift", std::to_string(shift) + "\n");
    p.set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                       "WENDARA_TEST_CLOCK_SHIFT_FILE=" + shift_file},
                      "verify_asan_link_order=0");
    // A hundred days ago (past the 93 kept), an hour ago, half an hour
    // ahead (the hour's latest).
    const OfficeReports all =
        office_reports({target - 100 * 86400, target - 3600, target + 1800});
    const OfficeReports kept = office_reports({target - 3600, target + 1800});
    for (const auto& [name, text] : all.files)
        testsupport::put_file(p.reports_path() + "/" + name, text);
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.api_port)) << p.stderr_text();

    ASSERT_TRUE(checks_reach(p, 1)) << p.all_logs_text();
    ASSERT_TRUE(p.wait_for_log("Check old reports.\n")) << p.all_logs_text();
    for (const auto& [name, text] : kept.files)
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return LogFolder::read(p.reports_path() + "/" + name) == text; }, 20s))
            << name << ":\n"
            << LogFolder::read(p.reports_path() + "/" + name);

    // Back an hour: 23:05 of the day before.
    p.work().write("clock.shift", std::to_string(shift - 3600) + "\n");
    ASSERT_TRUE(checks_reach(p, 2)) << p.all_logs_text();
    EXPECT_EQ(1u, testsupport::occurrences(p.all_logs_text(), "Check old reports.\n"));
    for (const auto& [name, text] : kept.files)
        EXPECT_EQ(text, LogFolder::read(p.reports_path() + "/" + name)) << name;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// The clean-up is planned for 03:00 UTC and the program starts at 14:00:
// the day's time has passed, so the first check cleans up. It used to be
// held to once a real day after that run, so the next one came not at
// 03:00 but at 13:03 the next day, 12:05 the day after, reaching 03:00 only
// some ten days later (and it holds the web API while it runs, which is why
// operators put it at night). A later UTC day than the last run's is let
// through at its time now; only a clock gone back waits a real day.
TEST(ProgramHousekeeping, ACleanUpAfterACatchUpRunComesAtItsTimeTheNextDay)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("\"report_delete_at_time_utc\":\"03:00\"",
                   "\"domains\":[{\"domain\":\"office\",\"pattern\":\"common\"}]");
    // The program's clock: 14:00 UTC of the real day.
    const time_t real = std::time(nullptr);
    const time_t day = real - real % 86400;
    const long long shift = static_cast<long long>(day + 14 * 3600 - real);
    const std::string shift_file = p.work().write("clock.shift", std::to_string(shift) + "\n");
    p.set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                       "WENDARA_TEST_CLOCK_SHIFT_FILE=" + shift_file},
                      "verify_asan_link_order=0");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.api_port)) << p.stderr_text();
    const std::string cleaned = "Check old reports.\n";
    const auto runs = [&] { return testsupport::occurrences(p.all_logs_text(), cleaned); };
    // Sets the program's clock to `at` (seconds of the real day, on from
    // its midnight), as the real clock runs on.
    const auto set_clock = [&](long long at) {
        const time_t now = std::time(nullptr);
        p.work().write("clock.shift", std::to_string(static_cast<long long>(day) + at - now) + "\n");
    };
    const std::string entered = "RRM::check_old_reports entered: ";
    const auto checks = [&] { return testsupport::occurrences(p.all_logs_text(), entered); };

    // The catch-up run of the first day.
    ASSERT_TRUE(checks_reach(p, 1)) << p.all_logs_text();
    ASSERT_TRUE(testsupport::wait_until([&] { return runs() == 1; }, 20s)) << p.all_logs_text();

    // 03:00 the next day: the next check runs it. (That a clock stepped
    // back across midnight still waits a real day is the test above.)
    set_clock(86400 + 3 * 3600);
    ASSERT_TRUE(checks_reach(p, checks() + 1)) << p.all_logs_text();
    EXPECT_TRUE(testsupport::wait_until([&] { return runs() == 2; }, 20s))
        << "no clean-up at 03:00 the day after the catch-up run";
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A wall clock that is wrong at start-up, before NTP sets it right: the
// first check found the day's time passed by the wrong clock and cleaned
// up, and every domain's report history went (set back to 2001, every run
// was dated ahead of it; set on to 2031, every run was old). A clean-up
// that would drop every run, or finds runs dated a day or more ahead, is
// taken for a clock fault: the files stay as they are, with a Warning, and
// the next trigger tries again. Set right again, the clock of 2001 lets
// the clean-up of the real day run at its trigger: the run older than
// report_days_to_live goes, the others stay.
TEST(ProgramHousekeeping, ACleanUpByAClockSetYearsOffKeepsEveryLine)
{
    struct Case {
        const char* what;
        long long shift;
        bool corrected;  // the clock set right afterwards
    };
    const long long year = 365LL * 86400;
    const Case cases[] = {
        {"set back to 2001", -25 * year, true},
        {"set on by five years", 5 * year, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WendaraProcess p;
        p.write_logger_config();
        p.write_config("\"report_delete_at_time_utc\":\"00:00\"",
                       "\"domains\":[{\"domain\":\"office\",\"pattern\":\"common\"}]");
        const time_t real = std::time(nullptr);
        // A run older than the 93 days kept, one of two days ago, one of an
        // hour ago (by the real clock).
        const OfficeReports all = office_reports({real - 100 * 86400, real - 2 * 86400, real - 3600});
        const OfficeReports kept = office_reports({real - 2 * 86400, real - 3600});
        for (const auto& [name, text] : all.files)
            testsupport::put_file(p.reports_path() + "/" + name, text);
        const std::string shift_file =
            p.work().write("clock.shift", std::to_string(c.shift) + "\n");
        p.set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                           "WENDARA_TEST_CLOCK_SHIFT_FILE=" + shift_file},
                          "verify_asan_link_order=0");
        p.start({p.config_path()});
        ASSERT_TRUE(p.wait_for_port(p.api_port)) << p.stderr_text();

        ASSERT_TRUE(checks_reach(p, 1)) << p.all_logs_text();
        ASSERT_TRUE(p.wait_for_log("Check old reports.\n")) << p.all_logs_text();
        ASSERT_TRUE(p.wait_for_log("Report clean-up of domain \"office\" skipped: the wall clock "
                                   "looks wrong"))
            << p.all_logs_text();
        for (const auto& [name, text] : all.files)
            EXPECT_EQ(text, LogFolder::read(p.reports_path() + "/" + name)) << name;
        const std::vector<std::string> names = p.work().names("reports");
        EXPECT_EQ(3u, names.size()) << testing::PrintToString(names);

        if (c.corrected) {
            p.work().write("clock.shift", "0\n");
            const size_t checked =
                testsupport::occurrences(p.all_logs_text(), "RRM::check_old_reports entered: ");
            ASSERT_TRUE(checks_reach(p, checked + 1)) << p.all_logs_text();
            for (const auto& [name, text] : kept.files)
                EXPECT_TRUE(testsupport::wait_until(
                    [&] { return LogFolder::read(p.reports_path() + "/" + name) == text; }, 20s))
                    << name << ":\n"
                    << LogFolder::read(p.reports_path() + "/" + name);
            EXPECT_EQ(1u, testsupport::occurrences(p.all_logs_text(),
                                                   "Report clean-up of domain \"office\" skipped"));
        }
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
}

// A wall clock 200 days ahead at start-up, before NTP sets it right: an
// event-driven domain whose AP came back made a run within a minute, dated
// by that clock, and the clean-up at the next trigger kept that run and
// deleted every real one (3 of 3 runs, all three files), with no Warning;
// the log-folder cleaner removed the earlier run's log files as 200 days
// old, so nothing told what had happened. A clean-up that would drop every
// run (every file) from before this start, each already past its limit at
// the start, is held back while the program has run less than that limit:
// a Warning, every earlier run and log file kept. (The trigger is moved to
// a passed time once the run is made, so the clean-up comes after it.)
TEST(ProgramHousekeeping, AClockFarAheadAtStartKeepsTheEarlierRunsAndLogs)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("\"report_delete_at_time_utc\":\"23:59\"",
                   "\"domains\":[{\"domain\":\"office\",\"pattern\":\"events\"}],"
                   "\"patterns\":[{\"pattern\":\"events\",\"use_optimization_event\":1}]");
    const time_t real = std::time(nullptr);
    // The runs of the last days and the log files of the run before, by the
    // real clock: within the 93 days and 168 hours kept.
    const OfficeReports earlier = office_reports({real - 3 * 86400, real - 2 * 86400, real - 3600});
    for (const auto& [name, text] : earlier.files)
        testsupport::put_file(p.reports_path() + "/" + name, text);
    std::vector<std::string> logs;
    for (const time_t when : {real - 2 * 86400, real - 3600}) {
        struct tm tm;
        gmtime_r(&when, &tm);
        char name[64];
        std::strftime(name, sizeof name, "%Y.%m.%d_%H.%M.%S.log", &tm);
        LogFolder::set_mtime(p.log().write(name, "INFO earlier records\n"), when);
        logs.push_back(name);
    }
    // The program's clock: 12:00 UTC of the day 200 days on.
    const time_t ahead = real - real % 86400 + 200 * 86400 + 12 * 3600;
    p.set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                       "WENDARA_TEST_CLOCK_SHIFT=" + std::to_string(ahead - real)},
                      "verify_asan_link_order=0");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();

    // The AP comes back; the domain runs, dated by the clock ahead.
    ApSimulator ap(ApSpec::typical("02:00:00:00:10:00", "office"));
    ASSERT_TRUE(testsupport::wait_until([&] { return ap.connect(p.listen_port); }, 30s));
    ASSERT_TRUE(ap.subscribe());
    const std::string index = p.reports_path() + "/report_idx_office.txt";
    const std::string earlier_index = earlier.files[2].second;
    ASSERT_TRUE(p.wait_while_working(
        [&] { return testsupport::occurrences(LogFolder::read(index), "\n") > 3; }))
        << LogFolder::read(index) << p.all_logs_text();
    const std::string with_run = LogFolder::read(index);
    ASSERT_EQ(0u, with_run.find(earlier_index)) << with_run;

    // The clean-up's time has passed: the next check runs it.
    const std::string entered = "RRM::check_old_reports entered: ";
    const size_t checked = testsupport::occurrences(p.all_logs_text(), entered);
    ASSERT_NE(std::string::npos,
              testsupport::tcp_exchange(p.cli_port,
                                        R"({"cfg":{"operation":"set","level":"global",)"
                                        R"("config":{"report_delete_at_time_utc":"00:00"}}})",
                                        30s)
                  .find("\"invalid_parameters\":[]"));
    ASSERT_TRUE(checks_reach(p, checked + 1)) << p.all_logs_text();
    ASSERT_TRUE(p.wait_for_log("Check old reports.\n")) << p.all_logs_text();
    EXPECT_TRUE(p.wait_for_log("WARNING server/lib/report_optimize_tpc_dca_cleanup.cpp "
                               "delete_old_reports_in_domain: Report clean-up of domain "
                               "\"office\" skipped: the wall clock looks wrong"))
        << p.all_logs_text();
    // Every earlier run, in all three files, and the run since.
    EXPECT_EQ(with_run, LogFolder::read(index));
    for (const auto& [name, text] : earlier.files)
        EXPECT_EQ(0u, LogFolder::read(p.reports_path() + "/" + name).find(text)) << name;

    // The log cleaner passes every 60 s from its start, so its first pass
    // may still be ahead: the earlier run's files stay.
    EXPECT_TRUE(p.wait_for_log("WARNING server/LogsCleaner.cpp to_remove_by_files_age: Files "
                               "age limit (168h) held back: it would remove all ",
                               90s))
        << p.all_logs_text();
    for (const std::string& name : logs)
        EXPECT_TRUE(LogFolder::exists(p.log() / name)) << name;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

}  // namespace
