// The day of a domain's last daily optimisation, kept in its backup file and
// taken back by a restore from it (a switch to master, a start as master) or
// from a role request's own "domains". A domain restored without it took its
// day's run for not made: a wall clock stepped back across the time of day
// after the restore ran the day's optimisation a second time. A file of an
// earlier version holds no day, and a day that is no JSON integer counts as
// none: the domain is restored as before, the day's run not known.

// First: it brings the server's DomainBackup.h, which the test support's
// header of the same name would hide from BackupFileReader.h.
#include "VrrpWorker.h"

#include "ApSimulator.h"
#include "BackupFileReader.h"
#include "BackupForms.h"
#include "DomainFixture.h"
#include "JsonReader.h"
#include "LogFolder.h"
#include "TimerQueue.h"
#include "TpcDcaSubworker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using testsupport::ApSpec;
using testsupport::DomainFixture;
using testsupport::LogFolder;
using testsupport::noon_settings;

// Day 20000 since the epoch; the domain (at UTC) optimises at 12:00 only.
constexpr int64_t kNoon = 20000 * int64_t{86400} + 12 * 3600;
const std::string kDayMember = "\"last-daily-run-day\":20000";

void after(DomainFixture& domain, int seconds)
{
    domain.tpc().timers.fire_due(rrm::TimerQueue::now_seconds() + seconds);
}

const std::string kRunRecord = "Send rrm-request-mode messages on domain d";

// The backup file of domain "d" written, as a backup run writes it, right
// after its 12:00 run: one AP subscribed at 11:58:20, the run at 12:00.
std::string file_after_the_daily_run(const LogFolder& work)
{
    DomainFixture domain(noon_settings());
    int64_t now = kNoon - 100;
    domain.tpc().wall_clock = [&now](int64_t& out) {
        out = now;
        return true;
    };
    domain.from_ap(ApSpec::typical("02:00:00:00:01:00", "d").subscribe_request(), 1);
    EXPECT_EQ(1, domain.tpc().state);
    now = kNoon;
    after(domain, 100);
    EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_DEBUG, kRunRecord));
    VrrpWorker vrrp(domain.registry.get(), domain.config.get());
    const VrrpWorker::DomainRun run = vrrp.write_domain_file(
        *domain.worker, "d", rrm::read_backup_head(*domain.worker), work.path());
    EXPECT_EQ(0, run.error);
    return LogFolder::read(work / "d.json");
}

// Restores `backup` into a new worker at 12:00:30, as the registry does (the
// planning states, then the APs), then steps the wall clock back to
// 11:59:00 before the hold ends. Returns whether the day's run came again
// at 12:00; `planned` is the "Planning domain d update 0 after" record's
// seconds.
bool runs_again(rrm::DomainBackup& backup, std::string& planned)
{
    DomainFixture domain(noon_settings());
    int64_t now = kNoon + 30;
    domain.tpc().wall_clock = [&now](int64_t& out) {
        out = now;
        return true;
    };
    domain.worker->run_locked([&] { domain.worker->restore_planning_states(backup); });
    EXPECT_TRUE(backup.restore_aps(*domain.worker));
    EXPECT_TRUE(domain.find(domain.worker->aps_to_delete, "02:00:00:00:01:00"))
        << "the AP of the file is restored";
    now = kNoon - 60;
    domain.log.clear();
    after(domain, noon_settings().away_timeout + 1);
    EXPECT_FALSE(domain.tpc().restore_lock);
    EXPECT_EQ(1, domain.tpc().state);
    planned.clear();
    for (const std::string seconds : {"60", "86460"})
        if (domain.log.has(rrm::LOG_LEVEL_DEBUG,
                           "Planning domain d update 0 after " + seconds + " sec"))
            planned = seconds;
    now = kNoon;
    domain.log.clear();
    after(domain, 61);
    return domain.log.has(rrm::LOG_LEVEL_DEBUG, kRunRecord);
}

// The file written after the day's run holds that day; restored from it, or
// from a role request that carries it, the domain plans the next day's run
// when the clock goes back before 12:00 (a day and a minute on), not the
// same day's again. A file without it, or with a day that is no JSON
// integer, restores the domain whole, as before: the day's run not known, it
// comes again a minute on.
TEST(DailyRunRestore, TheDayOfTheLastDailyRunComesBackFromTheBackup)
{
    LogFolder work;
    const std::string written = file_after_the_daily_run(work);
    const size_t at = written.find(kDayMember);
    ASSERT_NE(std::string::npos, at) << written;
    EXPECT_NE(std::string::npos, written.find(kDayMember + ",\"aps\":[")) << written;
    const auto with_day = [&](const std::string& member) {
        std::string text = written;
        text.replace(at, kDayMember.size(), member);
        return text;
    };
    std::string without = written;
    without.erase(at - 1, kDayMember.size() + 1);  // with its ','

    struct Case {
        const char* name;
        std::string text;
        bool known;          // the day is taken
        bool parses;         // as JSON text: also the road of a role request
    };
    const Case cases[] = {
        {"written after the run", written, true, true},
        {"an earlier version's file: no day", without, false, true},
        {"the day as a text", with_day("\"last-daily-run-day\":\"20000\""), false, true},
        {"a fraction", with_day("\"last-daily-run-day\":20000.0"), false, true},
        {"null", with_day("\"last-daily-run-day\":null"), false, true},
        {"an object", with_day("\"last-daily-run-day\":{\"day\":20000}"), false, true},
        {"an array", with_day("\"last-daily-run-day\":[20000]"), false, true},
        {"true", with_day("\"last-daily-run-day\":true"), false, true},
        {"beyond int64", with_day("\"last-daily-run-day\":18446744073709551615"), false, true},
        {"no JSON value", with_day("\"last-daily-run-day\":20000x"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(c.text.substr(0, 120));
        const std::string expected = c.known ? "86460" : "60";
        {
            SCOPED_TRACE("from the file");
            std::string error;
            const std::unique_ptr<BackupFileReader> file =
                BackupFileReader::open(work.write("d.json", c.text), error);
            ASSERT_TRUE(file) << error;
            EXPECT_EQ(c.known, file->daily_run_day().has_value());
            std::string planned;
            EXPECT_EQ(!c.known, runs_again(*file, planned));
            EXPECT_EQ(expected, planned);
        }
        if (c.parses) {
            SCOPED_TRACE("from a role request's \"domains\"");
            const rrm::JsonReader json(c.text.c_str());
            ASSERT_TRUE(json.is_object());
            rrm::ParsedDomainBackup parsed(json);
            std::string planned;
            EXPECT_EQ(!c.known, runs_again(parsed, planned));
            EXPECT_EQ(expected, planned);
        }
    }
}

}  // namespace
