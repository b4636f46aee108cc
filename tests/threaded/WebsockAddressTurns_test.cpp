// The AP transport's per-address turns over real connections from loopback
// addresses of their own: sessions that hold no AP are closed after their
// time, and an address that sends more texts a second than it may is read
// later, losing nothing, while another address is read at once.
#include "MacAddress.h"
#include "WebsockHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::WsTestClient;
using testsupport::wait_until;
using namespace std::chrono_literals;

// A session that never subscribes is closed with 1008 once it has held no
// AP for its time; one that holds an AP stays, until its AP leaves and the
// time passes again.
TEST(WebsockAddressTurns, SessionsThatHoldNoApAreClosedAfterTheirTime)
{
    testsupport::WebsockHarness harness;
    harness.registry->sessions_hold_aps = false;
    harness.server()->set_unsubscribed_timeout(2);
    ASSERT_TRUE(harness.start());

    WsTestClient idle, holding;
    ASSERT_TRUE(harness.open(idle));
    ASSERT_TRUE(harness.open(holding));
    const BaseSession held = harness.newest_session();
    std::string other_domain;
    rrm::MacAddress other_ap{};
    const rrm::MacAddress mac = rrm::mac_from_string("02:00:00:00:00:01");
    ASSERT_TRUE(harness.registry->hold_session_ap(held, "lab", mac, other_domain, other_ap));

    ASSERT_TRUE(idle.wait_closed(30000));
    EXPECT_EQ(idle.close_code, 1008);
    // Held an AP all along: still open, well past the time (the idle one's
    // end may reach the session list a little after its close).
    ASSERT_TRUE(testsupport::wait_until([&] { return harness.session_count() == 1u; }));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(harness.session_count(), 1u);
    EXPECT_GE(harness.server()->unsubscribed_closes(), 1u);

    // Its AP leaves: closed after the time as well.
    harness.registry->release_session_ap(held, "lab");
    ASSERT_TRUE(holding.wait_closed(30000));
    EXPECT_EQ(holding.close_code, 1008);
}

// An address sends 600 texts at once on four connections with a rate of 50
// a second (and a burst of 50): they all arrive, each session's in order,
// no sooner than the rate allows; another address's text meanwhile is read
// at once, while most of the flood still waits.
TEST(WebsockAddressTurns, AnAddressOverItsTextRateIsReadLaterAndLosesNothing)
{
    testsupport::WebsockHarness harness;
    harness.server()->set_text_rate(50, 50);
    ASSERT_TRUE(harness.start());
    auto domain = harness.add_recorder("lab");

    constexpr int kClients = 4;
    constexpr int kTexts = 150;
    std::vector<std::unique_ptr<WsTestClient>> flood;
    for (int c = 0; c < kClients; ++c) {
        flood.push_back(std::make_unique<WsTestClient>());
        flood.back()->source = "127.0.0.2";
        ASSERT_TRUE(harness.open(*flood.back()));
    }
    const auto begin = Clock::now();
    for (int i = 0; i < kTexts; ++i)
        for (int c = 0; c < kClients; ++c)
            ASSERT_TRUE(flood[c]->send_text(R"({"domain":"lab","cmd":"flood","client":)" +
                                            std::to_string(c) + R"(,"n":)" + std::to_string(i) +
                                            "}"));
    WsTestClient other;
    other.source = "127.0.0.3";
    ASSERT_TRUE(harness.open(other));
    ASSERT_TRUE(other.send_text(R"({"domain":"lab","cmd":"other"})"));
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : domain->received())
                if (r.text.find("\"other\"") != std::string::npos)
                    return true;
            return false;
        },
        30s));
    size_t flood_before_other = 0;
    for (const auto& r : domain->received())
        flood_before_other += r.text.find("\"flood\"") != std::string::npos;
    EXPECT_LT(flood_before_other, static_cast<size_t>(kClients * kTexts) / 2);

    ASSERT_TRUE(domain->wait_received(kClients * kTexts + 1, 120s));
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    // 550 texts beyond the burst at 50 a second: 11 s at the least.
    EXPECT_GE(took, 10.0);
    EXPECT_GT(harness.server()->rate_pauses(), 0u);
    std::vector<int> next(kClients, 0);
    for (const auto& r : domain->received()) {
        if (r.text.find("\"flood\"") == std::string::npos)
            continue;
        rrm::JsonReader json(r.text.c_str());
        const int c = static_cast<int>(json.get_int("client"));
        ASSERT_GE(c, 0);
        ASSERT_LT(c, kClients);
        EXPECT_EQ(json.get_int("n"), next[c]) << "client " << c;
        next[c] = static_cast<int>(json.get_int("n")) + 1;
    }
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(next[c], kTexts) << c;
}

}  // namespace
