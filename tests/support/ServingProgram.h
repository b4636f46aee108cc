#pragma once
// A test fixture around one real wendara binary that serves for the whole
// test: the fixture writes the configuration it wants and serves, the test
// talks to the program over the TCP API and the AP port (as ApSimulators),
// and after the test the program is interrupted and must exit with status 0.

#include "ApSimulator.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ServingProgram : public ::testing::Test {
protected:
    // `stop_limit`: how long the program may take to exit once interrupted;
    // tests that leave it much to finish (large texts, APs that stopped
    // reading, floods) give it longer.
    explicit ServingProgram(std::chrono::seconds stop_limit = std::chrono::seconds(30))
        : stop_limit_(stop_limit)
    {
    }

    // Starts the program with `args` and returns once both the TCP API and
    // the AP port take connections. Either staying closed is a fatal
    // failure: called from SetUp, it skips the test's body.
    void serve(const std::vector<std::string>& args)
    {
        p.start(args);
        ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
        ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.all_logs_text() << p.stderr_text();
    }
    void TearDown() override
    {
        p.interrupt();
        EXPECT_EQ(0, p.wait(stop_limit_).code) << p.stderr_text();
    }
    // The TCP API's reply to `request` ("" when no connection was made).
    std::string ask(const std::string& request)
    {
        return tcp_exchange(p.cli_port, request, std::chrono::seconds(30));
    }
    // Connects `ap` to the AP port and subscribes it; true on a successful
    // "subscribe-response".
    bool subscribe(ApSimulator& ap)
    {
        if (!ap.connect(p.listen_port) || !ap.subscribe())
            return false;
        return ap.wait_for("subscribe-response").value_or("").find(R"("status":"success")") !=
               std::string::npos;
    }
    // The domain "lab" on a pattern that plans on no event and remembers the
    // APs that left for an hour; Debug records off.
    void serve_calm_lab()
    {
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
        p.write_config("", R"("patterns":[{"pattern":"calm","use_optimization_event":0,)"
                           R"("away_timeout":3600}],"domains":[{"domain":"lab","pattern":"calm"}])");
        serve({p.config_path()});
    }
    // Everything the AP sent before has been handled once its configuration
    // report is answered: by an "rrm-info" that comes after the report (one
    // that came before, the end of a planning run say, answers nothing).
    bool handled(ApSimulator& ap)
    {
        ap.take_all("rrm-info");
        return ap.config_changed() && ap.wait_for("rrm-info", 120000).has_value();
    }

    WendaraProcess p;

private:
    std::chrono::seconds stop_limit_;
};

}  // namespace testsupport
