// The registry with real domain-worker threads, routing as the program does
// (only texts of sessions that hold the domain): an AP's texts routed right
// behind its subscription, before the worker has taken it, reach the worker
// behind it, whatever the domain's state (no worker yet, a running worker,
// the AP's takeover, a worker replaced by a change of settings); a refused
// subscription gives back the domain its routing marked, and a session that
// subscribed nowhere in the domain has its texts dropped.
#include "ApSimulator.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSpec;
using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::quiet_settings;
using testsupport::session;
using testsupport::TestRegistry;

constexpr int kAssocs = 3;

ApSpec ap_spec(const std::string& mac)
{
    return ApSpec::typical(mac, "d1", 2, 1);
}

// An association of client n on the AP's first radio, asking for an ack.
std::string assoc(const ApSpec& spec, int n)
{
    return spec.message("rrm-client-assoc", R"(,"radio":0,"rssi":-50,"sta-mac":"00:77:00:00:00:)" +
                                                std::to_string(10 + n) +
                                                R"(","ssid":"ssid0","no-balance":0,"need-ack":1)");
}

class RegistrySubscriptions : public ::testing::Test {
public:
    void SetUp() override
    {
        capture.clear();
        rrm->routes_outsiders = false;
    }
    void TearDown() override
    {
        if (gate_open == nullptr)
            return;
        open_gate();
    }
    void route(const std::string& text, uint32_t id)
    {
        rrm->process_incoming_message(rrm::JsonReader(text.c_str()), session(id));
    }
    // What an AP writes at once: its subscription and its associations.
    void route_pending(const ApSpec& spec, uint32_t id)
    {
        route(spec.subscribe_request(), id);
        for (int n = 0; n < kAssocs; ++n)
            route(assoc(spec, n), id);
    }
    // The commands sent to the session, in their order.
    std::vector<std::string> sent_to(uint32_t id)
    {
        std::vector<std::string> cmds;
        for (const auto& sent : rrm->sent())
            if (sent.session.id == id)
                cmds.push_back(rrm::JsonReader(sent.text.c_str()).get_string("cmd"));
        return cmds;
    }
    std::string first_sent(uint32_t id)
    {
        for (const auto& sent : rrm->sent())
            if (sent.session.id == id)
                return sent.text;
        return "";
    }
    size_t count_sent(uint32_t id, const std::string& cmd)
    {
        size_t n = 0;
        for (const auto& c : sent_to(id))
            n += c == cmd ? 1 : 0;
        return n;
    }
    // The session's subscription answered with success, then every
    // association acked.
    void expect_taken_with_its_texts(uint32_t id)
    {
        EXPECT_TRUE(eventually([&] { return count_sent(id, "rrm-client-assoc-ack") >= kAssocs; }))
            << count_sent(id, "rrm-client-assoc-ack") << " acks";
        const std::string first = first_sent(id);
        EXPECT_NE(first.find(R"("cmd":"subscribe-response","status":"success")"),
                  std::string::npos)
            << "the texts came behind it: " << first;
        EXPECT_TRUE(rrm->session_holds_domain(session(id), "d1"));
    }
    // The domain worker's thread waits, in its lock, until open_gate().
    void stall(const std::string& domain)
    {
        gate_open = std::make_shared<std::promise<void>>();
        auto entered = std::make_shared<std::promise<void>>();
        auto in_timer = entered->get_future();
        std::shared_future<void> opened = gate_open->get_future().share();
        rrm->run_on_domain(domain, [&](rrm::RrmWorker& w) {
            w.timers.add_timer([entered, opened] {
                entered->set_value();
                opened.wait();
            }, 99, 0);
        });
        in_timer.wait();
    }
    void open_gate()
    {
        gate_open->set_value();
        gate_open.reset();
    }
    // AP `mac` taken on session `id` before the test's texts.
    void subscribed(const std::string& mac, uint32_t id)
    {
        route(ap_spec(mac).subscribe_request(), id);
        ASSERT_TRUE(eventually([&] { return count_sent(id, "subscribe-response") == 1; }));
    }

    LogCapture capture;
    std::unique_ptr<rrm::GlobalConfig> config = testsupport::make_config({"d1", "d2"});
    std::unique_ptr<TestRegistry> rrm = std::make_unique<TestRegistry>(config.get());
    std::shared_ptr<std::promise<void>> gate_open;
};

// Each case routes the subscription and the texts while the worker has not
// taken the subscription yet: its thread is not started, or waits.
TEST_F(RegistrySubscriptions, TextsRoutedBehindASubscriptionReachTheWorkerBehindIt)
{
    struct Case {
        const char* name;
        std::function<void(RegistrySubscriptions&)> before;
        uint32_t session;
    };
    const Case cases[] = {
        {"the subscription makes the domain's worker", [](RegistrySubscriptions&) {}, 11},
        {"a running worker",
         [](RegistrySubscriptions& t) {
             ASSERT_TRUE(t.rrm->add_domain_worker("d1", quiet_settings()));
             t.stall("d1");
         },
         12},
        {"the AP taken over from a session still open",
         [](RegistrySubscriptions& t) {
             ASSERT_TRUE(t.rrm->add_domain_worker("d1", quiet_settings()));
             t.subscribed("02:00:00:00:01:00", 3);
             t.stall("d1");
         },
         13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rrm->remove_worker("d1");
        rrm->drop_session_at_rrm_worker(session(3));
        c.before(*this);
        route_pending(ap_spec("02:00:00:00:01:00"), c.session);
        EXPECT_TRUE(rrm->session_holds_domain(session(c.session), "d1"))
            << "from the moment its subscription is routed";
        if (gate_open)
            open_gate();
        expect_taken_with_its_texts(c.session);
    }
}

// A change of settings replaces the domain's worker; what comes meanwhile is
// held back, the subscription and the texts behind it alike, and reaches
// the next worker in its order.
TEST_F(RegistrySubscriptions, TextsHeldBehindASubscriptionDuringAChangeReachTheNextWorker)
{
    ASSERT_TRUE(rrm->add_domain_worker("d1", quiet_settings()));
    for (const bool keep_state : {false, true}) {
        SCOPED_TRACE(keep_state ? "state kept" : "state dropped");
        const uint32_t id = keep_state ? 22 : 21;
        rrm->remove_workers(
            {"d1"},
            [&] {
                route_pending(ap_spec("02:00:00:00:02:00"), id);
                bool invalid = false;
                bool changed = false;
                rrm::JsonWriter rejects("");
                rrm::JsonWriter list = rejects.add_array("r");
                ASSERT_TRUE(config->pattern_change(
                    "common", rrm::JsonReader(keep_state ? R"({"dca_threshold":31})"
                                                         : R"({"dca_threshold":30})"),
                    list, invalid, changed));
            },
            keep_state);
        expect_taken_with_its_texts(id);
    }
}

// The next worker takes the stopped one's APs before anything it is sent:
// an AP the domain keeps as away whose subscription (and the texts behind
// it) came during the change comes back as that AP, not as a second one
// beside its carried-over self.
TEST_F(RegistrySubscriptions, AnAwayApSubscribingDuringAChangeFindsItselfCarriedOver)
{
    ASSERT_TRUE(rrm->add_domain_worker("d1", quiet_settings()));
    const ApSpec spec = ap_spec("02:00:00:00:04:00");
    route_pending(spec, 41);
    expect_taken_with_its_texts(41);
    rrm->drop_session_at_rrm_worker(session(41));
    const auto counts = [&] {
        std::vector<size_t> sizes;
        rrm->run_on_domain("d1", [&](rrm::RrmWorker& w) {
            sizes = {w.aps.size(), w.unanswered_aps.size(), w.aps_to_delete.size()};
        });
        return sizes;
    };
    ASSERT_TRUE(eventually([&] { return counts() == std::vector<size_t>{0, 0, 1}; }));

    rrm->remove_workers(
        {"d1"},
        [&] {
            route_pending(spec, 42);
            bool invalid = false;
            bool changed = false;
            rrm::JsonWriter rejects("");
            rrm::JsonWriter list = rejects.add_array("r");
            ASSERT_TRUE(config->pattern_change("common", rrm::JsonReader(R"({"dca_threshold":32})"),
                                               list, invalid, changed));
        },
        true);
    expect_taken_with_its_texts(42);
    EXPECT_TRUE(eventually([&] { return counts() == std::vector<size_t>{1, 0, 0}; }))
        << counts()[0] << " active, " << counts()[2] << " deleted";
}

// Refused, before the worker holds the session (a factory without a board)
// or after (MAC parameters that do not fit): the session holds nothing in
// the domain once the worker is done, and what it routes next is dropped
// before the worker.
TEST_F(RegistrySubscriptions, ARefusedSubscriptionGivesBackTheDomainItsRoutingMarked)
{
    ASSERT_TRUE(rrm->add_domain_worker("d1", quiet_settings()));
    struct Case {
        const char* name;
        std::function<void(ApSpec&)> spoil;
        uint32_t session;
        const char* mac;
    };
    const Case cases[] = {
        {"refused before its hold", [](ApSpec& s) { s.board = ""; }, 31, "02:00:00:00:03:01"},
        {"refused after its hold", [](ApSpec& s) { s.ap_mac_count = 1; }, 32,
         "02:00:00:00:03:02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApSpec spec = ap_spec(c.mac);
        c.spoil(spec);
        stall("d1");
        route_pending(spec, c.session);
        EXPECT_TRUE(rrm->session_holds_domain(session(c.session), "d1"));
        open_gate();
        ASSERT_TRUE(eventually([&] { return count_sent(c.session, "subscribe-response") == 1; }));
        EXPECT_NE(first_sent(c.session).find(R"("status":"fail")"), std::string::npos)
            << first_sent(c.session);
        // The mark goes with the subscription's document, once the worker
        // let go of it.
        EXPECT_TRUE(eventually([&] { return !rrm->session_holds_ap(session(c.session)); }));
        EXPECT_FALSE(rrm->session_holds_domain(session(c.session), "d1"));
        EXPECT_EQ(0u, count_sent(c.session, "rrm-client-assoc-ack"));
    }
}

// A session that subscribed nowhere in the domain, or only in another one:
// its texts for the domain never reach the domain's worker.
TEST_F(RegistrySubscriptions, TextsOfASessionThatSubscribedNowhereInTheDomainAreDropped)
{
    ASSERT_TRUE(rrm->add_domain_worker("d1", quiet_settings()));
    const ApSpec member = ap_spec("02:00:00:00:04:00");
    subscribed(member.mac, 41);
    ApSpec elsewhere = ApSpec::typical("02:00:00:00:04:02", "d2", 2, 1);
    route(elsewhere.subscribe_request(), 43);
    ASSERT_TRUE(eventually([&] { return count_sent(43, "subscribe-response") == 1; }));
    for (uint32_t id : {42u, 43u})
        for (int n = 0; n < kAssocs; ++n)
            route(assoc(member, n), id);
    // Routed after them into the same ring: once it is handled, they were.
    route(member.config_changed(), 41);
    ASSERT_TRUE(eventually([&] { return count_sent(41, "rrm-info") >= 1; }));
    EXPECT_EQ(0u, capture.count(rrm::LOG_LEVEL_DEBUG,
                                "process_message rrm-client-assoc for " + member.mac));
    EXPECT_FALSE(rrm->session_holds_domain(session(42), "d1"));
    EXPECT_FALSE(rrm->session_holds_domain(session(43), "d1"));
}

}  // namespace
