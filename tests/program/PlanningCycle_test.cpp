// The real binary's planning cycle against APs that answer as real APs do,
// over real WebSocket sessions on 127.0.0.1.
#include "ApSimulator.h"
#include "ServingProgram.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::ServingProgram;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

// A domain that does not scan as a whole: the server tells each AP to scan
// its own channels in its turn. It plans on events (a new AP), as by
// default.
class ProgramPlanningCycle : public ServingProgram {
protected:
    void SetUp() override
    {
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"
                                                            "* TRACE:\n    ENABLED = false\n"));
        p.write_config("", R"("patterns":[{"pattern":"own","use_tavik_rrm_scan":0}],)"
                           R"("domains":[{"domain":"d1","pattern":"own"}])");
        serve({p.config_path()});
    }
};

std::string nth_ap(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:00", n);
    return text;
}

// Eight APs of a domain without the domain scan. The server tells them to
// scan one after the other, 50 s apart (a domain of up to 14 channels on
// 5 GHz: "rrm-scan-delay" 0, 50, ... 350), and waits 3 x 50 + 1 s after the
// latest answer. Each AP answers when its scan is done, its delay and 5 s
// after the request. The step's bound (twice the wait from the step's
// start, 302 s) ended the step while the 7th and 8th still had their turn
// to come: their answers were ignored and they got no plan. Every AP is
// planned now: each gets the run's "rrm-info" after its answer.
TEST_F(ProgramPlanningCycle, EightApsScanningInTheirTurnAreAllPlanned)
{
    constexpr int kAps = 8;
    std::vector<std::unique_ptr<ApSimulator>> aps;
    for (int n = 0; n < kAps; ++n) {
        ApSpec spec = ApSpec::typical(nth_ap(n + 1), "d1", 2, 2);
        spec.radios[0].available_channels = "1 6 11";
        spec.radios[1].available_channels = "36 40 44 48";
        aps.push_back(std::make_unique<ApSimulator>(spec));
        // The scans are answered by the test, each in its turn.
        aps.back()->answer_requests = false;
        ASSERT_TRUE(subscribe(*aps.back())) << nth_ap(n + 1);
    }

    // Each AP as a real one: the mode request answered at once, the scan
    // request when its scan is done. The "rrm-info" it has got by then.
    std::vector<int> delays(kAps, -1);
    std::vector<size_t> infos_before(kAps, 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> players;
    for (int n = 0; n < kAps; ++n)
        players.emplace_back([&, n] {
            ApSimulator& ap = *aps[static_cast<size_t>(n)];
            if (!ap.wait_for("rrm-request-mode", 180000) || !ap.send(ap.spec().mode_response()))
                return;
            const auto update = ap.wait_for("rrm-update", 180000);
            if (!update)
                return;
            const int delay = rrm::JsonReader(update->c_str()).get_int("rrm-scan-delay");
            delays[static_cast<size_t>(n)] = delay;
            std::this_thread::sleep_for(std::chrono::seconds(std::clamp(delay, 0, 600) + 5));
            infos_before[static_cast<size_t>(n)] = ap.count("rrm-info");
            if (ap.send(ap.spec().scan_response()))
                ++answered;
        });
    for (std::thread& player : players)
        player.join();
    ASSERT_EQ(answered.load(), kAps);

    // The turns, 50 s apart.
    std::vector<int> turns = delays;
    std::sort(turns.begin(), turns.end());
    for (int k = 0; k < kAps; ++k)
        EXPECT_EQ(turns[static_cast<size_t>(k)], 50 * k);

    // The last answer starts the run at once; its end tells every AP.
    for (int n = 0; n < kAps; ++n)
        EXPECT_TRUE(aps[static_cast<size_t>(n)]->wait_count(
            "rrm-info", infos_before[static_cast<size_t>(n)] + 1, 120000))
            << nth_ap(n + 1) << ", whose turn came " << delays[static_cast<size_t>(n)]
            << " s into the scan step, was not planned";
}

}  // namespace
