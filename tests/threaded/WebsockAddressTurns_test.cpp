// The AP transport's per-address turns over real connections from loopback
// addresses of their own: sessions that hold no AP are closed after their
// time, and an address that sends more texts a second than it may is read
// later, losing nothing, while another address is read at once.
#include "ApMessageText.h"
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
// AP for its time, and not before; one that holds an AP stays, until its AP
// leaves and the time passes again, counted from the last time the server
// found it holding the AP. The server counts in whole seconds: a close may
// come up to a second short of the time, never sooner.
TEST(WebsockAddressTurns, SessionsThatHoldNoApAreClosedAfterTheirTime)
{
    constexpr int kTimeoutS = 4;
    constexpr double kAtLeastS = kTimeoutS - 1;
    const auto seconds_since = [](Clock::time_point from) {
        return std::chrono::duration<double>(Clock::now() - from).count();
    };
    testsupport::WebsockHarness harness;
    harness.registry->sessions_hold_aps = false;
    harness.server()->set_unsubscribed_timeout(kTimeoutS);
    ASSERT_TRUE(harness.start());

    WsTestClient idle, holding;
    const auto opened = Clock::now();
    ASSERT_TRUE(harness.open(idle));
    ASSERT_TRUE(harness.open(holding));
    const BaseSession held = harness.newest_session();
    std::string other_domain;
    rrm::MacAddress other_ap{};
    const rrm::MacAddress mac = rrm::mac_from_string("02:00:00:00:00:01");
    ASSERT_TRUE(harness.registry->hold_session_ap(held, "lab", mac, other_domain, other_ap));

    ASSERT_TRUE(idle.wait_closed(30000));
    EXPECT_EQ(idle.close_code, 1008);
    EXPECT_GE(seconds_since(opened), kAtLeastS) << "the idle session was closed before its time";
    // Held an AP all along: still open, well past the time (the idle one's
    // end may reach the session list a little after its close).
    ASSERT_TRUE(testsupport::wait_until([&] { return harness.session_count() == 1u; }));
    std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS));
    EXPECT_EQ(harness.session_count(), 1u);
    EXPECT_GE(harness.server()->unsubscribed_closes(), 1u);

    // Two of the server's looks at the session find its AP after `seen`;
    // the second belongs to a sweep begun after it, so the session's time
    // without an AP starts after `seen` at the earliest.
    const auto seen = Clock::now();
    const uint64_t looks = harness.registry->found_holding.load();
    ASSERT_TRUE(wait_until([&] { return harness.registry->found_holding.load() >= looks + 2; },
                           30s));
    // Its AP leaves: closed after the time as well, not at once.
    harness.registry->release_session_ap(held, "lab");
    ASSERT_TRUE(holding.wait_closed(30000));
    EXPECT_EQ(holding.close_code, 1008);
    EXPECT_GE(seconds_since(seen), kAtLeastS) << "closed before its time once its AP left";
}

// The time without an AP counts from when the session last held one: an AP
// that held its AP far longer than that time and then unsubscribes to move
// to another domain has the whole time for its new subscription. (Counted
// from the session's start, it was closed with 1008 within a second of its
// unsubscription.)
TEST(WebsockAddressTurns, AnApMovingToAnotherDomainHasTheWholeTimeToSubscribeThere)
{
    constexpr int kTimeout = 10;
    testsupport::WebsockHarness harness({"lab", "attic"});
    harness.registry->sessions_hold_aps = false;
    harness.server()->set_unsubscribed_timeout(kTimeout);
    ASSERT_TRUE(harness.start());

    WsTestClient moving, idle;
    ASSERT_TRUE(harness.open(moving));
    const BaseSession session = harness.newest_session();
    std::string other_domain;
    rrm::MacAddress other_ap{};
    const rrm::MacAddress mac = rrm::mac_from_string("02:00:00:00:00:01");
    ASSERT_TRUE(harness.registry->hold_session_ap(session, "lab", mac, other_domain, other_ap));
    // Opened after it and holding nothing: once it is closed, the moving
    // session has been open longer than the time too.
    ASSERT_TRUE(harness.open(idle));
    ASSERT_TRUE(idle.wait_closed(120000));
    EXPECT_EQ(idle.close_code, 1008);

    // It unsubscribes from "lab"; its subscription to "attic" comes a few of
    // the server's once-a-second checks later, well within the time.
    //
    // Three seconds on the clock, as the server's time runs on it, then a
    // look at what came: a patient wait (Patience.h) went on for as long as
    // the server's idle threads used a twentieth of a core, which a
    // ThreadSanitizer build on a loaded machine does (some 3.5% alone), so
    // the subscription came after the server had rightly closed the session
    // for its whole time without an AP.
    const auto open_after_3s = [&] {
        std::this_thread::sleep_for(3s);
        return !moving.wait_closed(100);
    };
    harness.registry->release_session_ap(session, "lab");
    EXPECT_TRUE(open_after_3s()) << "closed " << moving.close_code
                                 << " before its new subscription";
    ASSERT_TRUE(harness.registry->hold_session_ap(session, "attic", mac, other_domain, other_ap));
    EXPECT_EQ(harness.server()->unsubscribed_closes(), 1u);
    EXPECT_TRUE(open_after_3s());
    EXPECT_EQ(harness.session_count(), 1u);
}

// The server's looks stalled (a loaded machine: here the session list held
// for longer than the time) while an AP left its domain: its session has the
// whole time from the first look that finds it without the AP. (Counted from
// the last look that found the AP, it was closed with 1008 at the first look
// after the stall, its time spent before it had left.)
TEST(WebsockAddressTurns, AnApThatLeavesWhileTheLooksStallHasTheWholeTime)
{
    constexpr int kTimeoutS = 5;
    testsupport::WebsockHarness harness({"lab", "attic"});
    harness.registry->sessions_hold_aps = false;
    harness.server()->set_unsubscribed_timeout(kTimeoutS);
    ASSERT_TRUE(harness.start());

    // The anchor holds an AP throughout: each look counts it, so the test
    // sees the looks go by.
    WsTestClient moving, anchor;
    std::string other_domain;
    rrm::MacAddress other_ap{};
    ASSERT_TRUE(harness.open(moving));
    const BaseSession leaving = harness.newest_session();
    ASSERT_TRUE(harness.registry->hold_session_ap(
        leaving, "lab", rrm::mac_from_string("02:00:00:00:00:01"), other_domain, other_ap));
    ASSERT_TRUE(harness.open(anchor));
    ASSERT_TRUE(harness.registry->hold_session_ap(harness.newest_session(), "attic",
                                                  rrm::mac_from_string("02:00:00:00:00:02"),
                                                  other_domain, other_ap));
    const uint64_t looks = harness.registry->found_holding.load();
    ASSERT_TRUE(wait_until([&] { return harness.registry->found_holding.load() >= looks + 4; },
                           30s));

    {
        // No look for longer than the time; the AP leaves meanwhile.
        std::lock_guard<std::mutex> stall(harness.server()->sessions.mutex);
        std::this_thread::sleep_for(std::chrono::seconds(kTimeoutS + 2));
        harness.registry->release_session_ap(leaving, "lab");
    }
    // Two more looks of the anchor: the first look after the stall is over.
    const uint64_t after = harness.registry->found_holding.load();
    ASSERT_TRUE(wait_until([&] { return harness.registry->found_holding.load() >= after + 2; },
                           30s));
    EXPECT_EQ(harness.server()->unsubscribed_closes(), 0u)
        << "closed at the first look after the stall";
    // Closed in its time all the same.
    ASSERT_TRUE(moving.wait_closed(60000));
    EXPECT_EQ(moving.close_code, 1008);
    EXPECT_EQ(harness.server()->unsubscribed_closes(), 1u);
}

// A session that holds no AP yet and whose message waits for room (a new
// AP's subscription while subscribed APs fill what they may of the room)
// is not closed for holding no AP, however long it waits; the wait over and
// its message handed on, it holds no AP still and is closed after its time
// as any other. (Its seconds of waiting counted, and it was closed with
// 1008 "no access point subscribed" while its subscription waited.)
TEST(WebsockAddressTurns, ASessionWhoseMessageWaitsForRoomIsNotClosedForHoldingNoAp)
{
    constexpr int kTimeoutS = 2;
    constexpr uint64_t KiB = 1024;
    testsupport::WebsockHarness harness;
    harness.registry->sessions_hold_aps = false;
    harness.server()->set_unsubscribed_timeout(kTimeoutS);
    // Only the room holds the message back: no promise is given back for
    // its pace, no message ended for its time.
    harness.server()->set_promise_idle(3600);
    harness.server()->set_message_time(3600);
    // 1 MiB: sessions with an AP fill at most 960 KiB (64 KiB kept for
    // those without), those without at most 768 KiB; all in one address's
    // share.
    harness.server()->set_text_budgets(1024 * KiB, 32 * 1024 * KiB);
    harness.server()->set_room_share(0);
    ASSERT_TRUE(harness.start());

    // Four sessions that hold APs announce 240 KiB each and send 1 KiB.
    WsTestClient holders[4];
    const std::string held = testsupport::sized_ap_message("lab", "held", 240 * KiB);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(harness.open(holders[i]));
        std::string other_domain;
        rrm::MacAddress other_ap{};
        const std::string text = "02:00:00:00:0" + std::to_string(i) + ":00";
        const rrm::MacAddress mac = rrm::mac_from_string(text.c_str());
        ASSERT_TRUE(harness.registry->hold_session_ap(harness.newest_session(), "lab", mac,
                                                      other_domain, other_ap));
        ASSERT_TRUE(holders[i].send_frame_start(testsupport::WS_TEXT, held.size(),
                                                held.substr(0, KiB)));
    }
    ASSERT_TRUE(wait_until([&] { return harness.server()->reassembly_bytes() == 4 * KiB; }));

    // A session without an AP sends 100 KiB: more than the part kept for
    // it, more than its room beside the holders. It waits.
    WsTestClient joining;
    ASSERT_TRUE(harness.open(joining));
    ASSERT_TRUE(joining.send_text(testsupport::sized_ap_message("lab", "joining", 100 * KiB)));
    ASSERT_TRUE(wait_until([&] { return harness.server()->sessions_waiting_for_room() == 1u; }));
    // Three times its time, waiting: still open.
    EXPECT_FALSE(joining.wait_closed(3 * kTimeoutS * 1000)) << "closed " << joining.close_code;
    EXPECT_EQ(harness.server()->unsubscribed_closes(), 0u);
    EXPECT_EQ(harness.server()->sessions_waiting_for_room(), 1u);

    // The holders' messages end: its message goes on and is handed on;
    // holding no AP still, it is closed after its time.
    for (auto& holder : holders)
        ASSERT_TRUE(holder.send_frame_rest(held.substr(KiB)));
    ASSERT_TRUE(wait_until([&] { return harness.server()->sessions_waiting_for_room() == 0u; }));
    ASSERT_TRUE(joining.wait_closed(60000));
    EXPECT_EQ(joining.close_code, 1008);
    EXPECT_EQ(harness.server()->unsubscribed_closes(), 1u);
    for (auto& holder : holders)
        EXPECT_FALSE(holder.close_received || holder.eof);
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
