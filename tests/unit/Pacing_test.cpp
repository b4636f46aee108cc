// The pace of records a peer can repeat at will (one record, and the
// records of a whole failing query), and the bound on how far a debounced
// timer can be pushed back: all on seconds given by the test.
#include "BoundedDelay.h"
#include "KeyedRecordPace.h"
#include "LogCapture.h"
#include "PacedQueryRecords.h"
#include "RecordPace.h"
#include "report_optimize_tpc_dca.h"

#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RecordPace, OneRecordAPeriodEachTellingHowManyWereHeldBack)
{
    rrm::RecordPace pace;
    struct Step {
        int64_t now;
        bool written;
        unsigned long long held_back;  // read after a written record
    };
    // Period 10 s: written at 100, held at 101 to 109 (five of them), written
    // at 110 telling of the five, held at 111, then written at 500 after a
    // quiet spell, telling of that one.
    const Step steps[] = {
        {100, true, 0},  {101, false, 0}, {103, false, 0}, {105, false, 0}, {109, false, 0},
        {109, false, 0}, {110, true, 5},  {111, false, 0}, {500, true, 1},  {509, false, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("at " + std::to_string(s.now));
        EXPECT_EQ(pace.allow(s.now), s.written);
        if (s.written) {
            EXPECT_EQ(pace.held_back(), s.held_back);
        }
    }
    // Any second counts as a start, the first call included.
    rrm::RecordPace early;
    EXPECT_TRUE(early.allow(-5));
    EXPECT_FALSE(early.allow(4));
    EXPECT_TRUE(early.allow(5));
}

TEST(KeyedRecordPace, OneRecordAPeriodPerKeyAndAtMostEightAPeriodInAll)
{
    rrm::KeyedRecordPace pace;
    struct Step {
        uint64_t key;
        int64_t now;
        bool written;
        unsigned long long held_back;  // read after a written record
    };
    // Period 10 s. Key 1 every 3 s: written at 100, 110 (telling of the two
    // held at 103 and 106, whatever key) and 120; key 2 between them has a
    // period of its own.
    const Step steps[] = {
        {1, 100, true, 0}, {1, 103, false, 0}, {2, 104, true, 1}, {1, 106, false, 0},
        {2, 109, false, 0}, {1, 110, true, 2},  {2, 114, true, 0}, {1, 119, false, 0},
        {1, 120, true, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE("key " + std::to_string(s.key) + " at " + std::to_string(s.now));
        EXPECT_EQ(pace.allow(s.key, s.now), s.written);
        if (s.written) {
            EXPECT_EQ(pace.held_back(), s.held_back);
        }
    }

    // A peer naming a new key every time: eight records a period, what it
    // names beyond them counted, and the keys remembered stay few.
    rrm::KeyedRecordPace cycled;
    uint64_t key = 0x020000000000;
    for (int64_t second = 1000; second < 1100; ++second) {
        int written = 0;
        for (int i = 0; i < 1000; ++i)
            written += cycled.allow(key++, second) ? 1 : 0;
        SCOPED_TRACE("at " + std::to_string(second));
        EXPECT_EQ(written, second % 10 == 0 ? 8 : 0);
        EXPECT_LE(cycled.keys(), 2 * rrm::KeyedRecordPace::RECORDS_PER_PERIOD);
    }
    // The first record of a period tells of all held back since the last.
    EXPECT_TRUE(cycled.allow(key, 1100));
    EXPECT_EQ(cycled.held_back(), 10u * 1000u - 8u);
}

TEST(BoundedDelay, RequestsPushTheTimerBackOnlyUpToTheBoundAfterTheFirst)
{
    // Delay 20 s, bound 60 s after the first request still waiting, at
    // least 1 s.
    struct Case {
        const char* name;
        std::vector<int64_t> requests;  // seconds of the requests, in order
        std::vector<int32_t> delays;    // what each request arms
    };
    const Case cases[] = {
        {"one request", {1000}, {20}},
        // The bound is 1060: 1015 and 1030 still get 20 s, 1045 would be due
        // at 1065 and gets 15 s, 1050 gets 10, 1059 gets 1 s, and so does
        // 1070, past it.
        {"a trickle every 15 s", {1000, 1015, 1030, 1045, 1050, 1059, 1070},
         {20, 20, 20, 15, 10, 1, 1}},
        {"a burst within a second", {1000, 1000, 1000}, {20, 20, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rrm::BoundedDelay delay;
        std::vector<int32_t> armed;
        for (int64_t at : c.requests)
            armed.push_back(delay.next(at, 20, 60, 1));
        EXPECT_EQ(armed, c.delays);
        EXPECT_TRUE(delay.waiting());
        EXPECT_EQ(delay.since(), c.requests.front());
    }

    // Served: the next request starts a bound of its own.
    rrm::BoundedDelay delay;
    delay.next(1000, 20, 60);
    EXPECT_EQ(delay.next(1059, 20, 60), 1);
    delay.reset();
    EXPECT_FALSE(delay.waiting());
    EXPECT_EQ(delay.next(1070, 20, 60), 20);
    EXPECT_EQ(delay.since(), 1070);

    // Without a floor a request past the bound is due at once; a delay of
    // its own below the floor is raised to it; huge bounds do not wrap.
    rrm::BoundedDelay unfloored;
    unfloored.next(0, 5, 10);
    EXPECT_EQ(unfloored.next(12, 5, 10), 0);
    rrm::BoundedDelay floored;
    EXPECT_EQ(floored.next(0, 0, 60, 1), 1);
    rrm::BoundedDelay wide;
    EXPECT_EQ(wide.next(INT64_MAX / 2, INT32_MAX, INT64_MAX / 4), INT32_MAX);
}

// A failing report query as a peer makes it: a report id whose hour is 25.
// Its three Error records, by hand: the time parser's (the format does not
// read), the id split's and the query's own.
int failing_report_query()
{
    rrm::JsonWriter reply("1");
    return reports::get_radio_report(reply, "2024-03-05,25:07:09,office", "/nowhere");
}
const std::vector<std::string> kFailingQueryRecords = {
    "Parser error in string: \"2024-03-05,25:07:09\".",
    "Incorrect data/time in 'report_id': \"2024-03-05,25:07:09,office\".",
    "Report not found. Report Id: \"2024-03-05,25:07:09,office\". Domain: \"office\". Report "
    "date: \"2024-03-05,25:07:09\". Exit code: 22.",
};

std::vector<std::string> texts(const std::vector<testsupport::LogRecord>& records, int level)
{
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r.level == level)
            out.push_back(r.text);
    return out;
}

// The first failing query writes its records at once, whole, in order and
// from where they were made; the others of the period write nothing (their
// result and their events as before); the first after it writes its own and
// how many queries were held back.
TEST(PacedQueryRecords, TheFirstFailingQueryOfAPeriodWritesItsRecordsTheRestAreCounted)
{
    testsupport::LogCapture log;
    rrm::PacedQueryRecords paced("Report queries");
    EXPECT_EQ(22, paced.run(failing_report_query, 100));
    EXPECT_EQ(kFailingQueryRecords, texts(log.records(), rrm::LOG_LEVEL_ERROR));
    EXPECT_EQ(std::vector<std::string>{"Error call 'get_fields_from_report_id'."},
              texts(log.records(), rrm::LOG_LEVEL_DEBUG));
    // The Debug record is not held: it comes first.
    const std::vector<testsupport::LogRecord> first = log.records();
    ASSERT_EQ(4u, first.size());
    EXPECT_EQ(rrm::LOG_LEVEL_DEBUG, first[0].level);
    EXPECT_EQ("parse_date_time_fields_to_time_t", first[1].func);
    EXPECT_EQ("server/lib/report_optimize_tpc_dca.cpp", first[1].file);
    EXPECT_EQ("get_radio_report", first[3].func);
    EXPECT_EQ("server/lib/report_optimize_tpc_dca_queries.cpp", first[3].file);

    log.clear();
    for (int64_t now = 100; now < 110; ++now)
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(22, paced.run(failing_report_query, now));
    EXPECT_TRUE(texts(log.records(), rrm::LOG_LEVEL_ERROR).empty());
    EXPECT_TRUE(texts(log.records(), rrm::LOG_LEVEL_WARNING).empty());
    EXPECT_EQ(50u, log.event_count(rrm::EVENT_REPORT_NOT_FOUND));

    log.clear();
    EXPECT_EQ(22, paced.run(failing_report_query, 110));
    EXPECT_EQ(kFailingQueryRecords, texts(log.records(), rrm::LOG_LEVEL_ERROR));
    EXPECT_EQ(std::vector<std::string>{"Report queries: the records of 50 more queries held back "
                                       "since the last such records"},
              texts(log.records(), rrm::LOG_LEVEL_WARNING));
}

// A query that writes no Warning or Error takes no turn; one with more
// records than are kept writes those kept and how many more it had.
TEST(PacedQueryRecords, QuietQueriesTakeNoTurnAndOneQueryWritesABoundedNumber)
{
    testsupport::LogCapture log;
    rrm::PacedQueryRecords paced("Report list queries");
    const auto quiet = [] {
        RRM_DEBUG("No reports for domain: \"%s\".", "annex");
        return 0;
    };
    EXPECT_EQ(0, paced.run(quiet, 100));
    EXPECT_EQ(1u, log.count(rrm::LOG_LEVEL_DEBUG, "No reports for domain: \"annex\"."));
    EXPECT_EQ(22, paced.run(failing_report_query, 101));
    EXPECT_EQ(kFailingQueryRecords, texts(log.records(), rrm::LOG_LEVEL_ERROR));

    log.clear();
    const auto many = [] {
        for (int line = 1; line <= 20; ++line)
            RRM_ERROR("Incorrect report data/time in file: \"%s\", line: \"%d\".", "idx", line);
        return 5;
    };
    EXPECT_EQ(5, paced.run(many, 111));
    const std::vector<std::string> errors = texts(log.records(), rrm::LOG_LEVEL_ERROR);
    ASSERT_EQ(rrm::PacedQueryRecords::KEPT, errors.size());
    EXPECT_EQ("Incorrect report data/time in file: \"idx\", line: \"1\".", errors.front());
    EXPECT_EQ("Incorrect report data/time in file: \"idx\", line: \"16\".", errors.back());
    EXPECT_EQ(std::vector<std::string>{"Report list queries: 4 more Warning and Error records of "
                                       "this query not written"},
              texts(log.records(), rrm::LOG_LEVEL_WARNING));
}

}  // namespace

