// The records of failing report queries run at once on several threads, as
// the TCP API's thread, the web API's and its reply builders run them: one
// query's records are written, whole and unmixed, the others' held back,
// and each thread's records stay its own.
#include "LogCapture.h"
#include "PacedQueryRecords.h"
#include "report_optimize_tpc_dca.h"

#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PacedQueryRecordsThreads, OneQueryOfAPeriodWritesItsRecordsWhateverTheThreads)
{
    testsupport::LogCapture log;
    rrm::PacedQueryRecords paced("Report queries");
    constexpr int kThreads = 4;
    constexpr int kQueries = 500;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread its own id, so that a record held by another
            // thread's query would show.
            const std::string id = "2024-03-05,25:07:0" + std::to_string(t) + ",office";
            for (int i = 0; i < kQueries; ++i) {
                rrm::JsonWriter reply("1");
                if (paced.run([&] { return reports::get_radio_report(reply, id, "/nowhere"); },
                              1000) == 22)
                    ++failed;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(kThreads * kQueries, failed.load());
    EXPECT_EQ(static_cast<size_t>(kThreads * kQueries),
              log.event_count(rrm::EVENT_REPORT_NOT_FOUND));
    std::vector<std::string> errors;
    for (const auto& r : log.records())
        if (r.level == rrm::LOG_LEVEL_ERROR || r.level == rrm::LOG_LEVEL_WARNING)
            errors.push_back(r.text);
    ASSERT_EQ(3u, errors.size()) << ::testing::PrintToString(errors);
    // Whichever thread went first: its id in all three.
    const std::string time = errors[0].substr(errors[0].find('"') + 1, 19);
    const std::string id = time + ",office";
    EXPECT_EQ((std::vector<std::string>{
                  "Parser error in string: \"" + time + "\".",
                  "Incorrect data/time in 'report_id': \"" + id + "\".",
                  "Report not found. Report Id: \"" + id + "\". Domain: \"office\". Report date: \"" +
                      time + "\". Exit code: 22.",
              }),
              errors);
}

}  // namespace
