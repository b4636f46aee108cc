// What one AP's texts may cost the others, over real WebSocket connections
// on 127.0.0.1 to the real registry, transport and domain workers: a flood
// of texts pauses only the steering of the domain it floods, an AP that
// answers a planning step again and again holds its domain no longer than
// one that answers once, announced stations are not kept where nothing ages
// them, and a session's end changes only the domains it had APs in.

#include "ApSimulator.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"
#include "LogCapture.h"
#include "OverloadGuard.h"
#include "RrmWorker.h"
#include "SteeringDomain.h"
#include "TpcDcaSubworker.h"
#include "WebsockHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::blacklist;
using testsupport::Change;
using testsupport::client_assoc;
using testsupport::radio_mac;
using testsupport::SimRadio;
using testsupport::SimVap;
using testsupport::steering_ap;
using testsupport::wait_until;
using testsupport::WsTestClient;
using namespace std::chrono_literals;

const std::string A = "02:00:00:00:01:00";
const std::string B = "02:00:00:00:02:00";

// A text that any connection may send, that reaches the domain's worker and
// changes nothing there: a probe answer of an AP the domain does not hold.
std::string idle_text(const std::string& domain)
{
    return R"({"service":"rrm","version":"2.4","cmd":"rrm-probe-response","domain":")" + domain +
           R"(","ap-mac":"02:00:00:00:09:99","radios":[]})";
}

// One connection that sends `text` as fast as the server takes it, until
// stopped; with a `subscription`, once that is answered (an AP of the
// domain it floods), else without ever subscribing.
class Flood {
public:
    Flood(int port, std::string text, std::string subscription = "")
        : text_(std::move(text)), subscription_(std::move(subscription))
    {
        thread_ = std::thread([this, port] {
            if (client_.connect(port) != 101)
                return;
            connected_ = true;
            if (!subscription_.empty()) {
                if (!client_.send_text(subscription_))
                    return;
                bool answered = false;
                while (running_ && !answered) {
                    auto frame = client_.read_frame(30000);
                    if (!frame)
                        return;
                    answered = frame->payload.find("subscribe-response") != std::string::npos;
                }
            }
            while (running_ && client_.send_text(text_))
                ++sent_;
        });
    }
    ~Flood() { stop(); }
    void stop()
    {
        running_ = false;
        if (connected_)
            ::shutdown(client_.fd(), SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
    }
    uint64_t sent() const { return sent_; }

private:
    std::string text_;
    std::string subscription_;
    WsTestClient client_;
    std::atomic<bool> running_{true};
    std::atomic<bool> connected_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// Sends a text from a simulated AP once a second until stopped: an AP that
// answers again and again.
class Repeater {
public:
    Repeater(ApSimulator& ap, std::string text) : ap_(ap), text_(std::move(text))
    {
        thread_ = std::thread([this] {
            while (running_) {
                ap_.send(text_);
                ++sent_;
                for (int i = 0; i < 10 && running_; ++i)
                    std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~Repeater()
    {
        running_ = false;
        thread_.join();
    }
    int sent() const { return sent_; }

private:
    ApSimulator& ap_;
    std::string text_;
    std::atomic<bool> running_{true};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

class PeerInputE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.start()); }

    bool join(ApSimulator& ap)
    {
        return ap.connect(harness.port()) && ap.subscribe() &&
               ap.wait_for("subscribe-response").has_value();
    }
    // Reads the domain inside its worker's lock.
    bool read(const std::string& domain, const std::function<void(rrm::RrmWorker&)>& fn)
    {
        return harness.registry->run_on_domain(domain, fn);
    }
    bool domain_holds(const std::string& domain, const std::function<bool(rrm::RrmWorker&)>& cond)
    {
        return wait_until([&] {
            bool ok = false;
            read(domain, [&](rrm::RrmWorker& w) { ok = cond(w); });
            return ok;
        });
    }
    // Everything queued for the domain so far has been handled: its queue
    // is empty and the pass that took the last message is over.
    bool settled(const std::string& domain)
    {
        return domain_holds(domain, [](rrm::RrmWorker& w) { return w.queue_size() == 0; });
    }
    bool paused(const std::string& domain)
    {
        bool stop = false;
        read(domain, [&](rrm::RrmWorker& w) { stop = w.load_balancer_stop; });
        return stop;
    }
    size_t changed_events(const std::string& domain)
    {
        size_t n = 0;
        for (const auto& e : log.events())
            n += e.code == rrm::EVENT_DOMAIN_CHANGED && e.details == domain ? 1 : 0;
        return n;
    }

    static rrm::DomainConfig calm()
    {
        rrm::DomainConfig s;
        s.use_optimization_event = false;
        return s;
    }

    // Made first: its handlers are in place before any thread starts.
    testsupport::LogCapture log;
    testsupport::WebsockHarness harness{{"d1", "d2", "lab"}};
};

// The overload guard used to count every text of every connection and, at
// 1,024 a second, pause the steering of every domain: a connection that
// never subscribed, sending texts for a domain that does not exist, kept
// every domain from steering. It counts per domain now, in routing: texts
// for no domain pause nobody, a flood of one domain pauses that one alone.
TEST_F(PeerInputE2E, AFloodPausesTheSteeringOfTheFloodedDomainAlone)
{
    harness.registry->add_domain_worker("d1", calm());
    harness.registry->add_domain_worker("d2", calm());
    ApSimulator a(steering_ap(A, "d1")), b(steering_ap(B, "d1"));
    ASSERT_TRUE(join(a));
    ASSERT_TRUE(join(b));
    ASSERT_TRUE(read("d1", [&](rrm::RrmWorker& w) {
        for (int id = 0; id < 2; ++id)
            w.aps.table.at(rrm::mac_from_string(B.c_str()))
                ->visible_members.insert(rrm::mac_from_string(radio_mac(A, id).c_str()),
                                         rrm::Neighbour(-55, 36, 5, 20, 17, 0));
    }));

    // 1,100 texts for a domain that does not exist, within one second (a
    // burst starts right after a second begins), then one in a later
    // second, which closes the window: twice.
    {
        WsTestClient stranger;
        ASSERT_EQ(stranger.connect(harness.port()), 101);
        const std::string nowhere = idle_text("nowhere");
        for (int round = 0; round < 2; ++round) {
            timespec start{};
            clock_gettime(CLOCK_MONOTONIC, &start);
            for (timespec now = start; now.tv_sec == start.tv_sec;)
                clock_gettime(CLOCK_MONOTONIC, &now);
            for (int i = 0; i < 1100; ++i)
                ASSERT_TRUE(stranger.send_text(nowhere));
            std::this_thread::sleep_for(1100ms);
            ASSERT_TRUE(stranger.send_text(nowhere));
        }
        // Its texts are read and routed in order: the answer to a
        // subscription after them marks their end (a guard in the transport
        // fired, when it did, before the next text was read).
        const ApSpec marker = steering_ap("02:00:00:00:07:00", "lab");
        ASSERT_TRUE(stranger.send_text(marker.subscribe_request()));
        bool answered = false;
        for (int i = 0; i < 100 && !answered; ++i) {
            auto frame = stranger.read_frame(30000);
            ASSERT_TRUE(frame);
            answered = frame->payload.find("subscribe-response") != std::string::npos;
        }
        ASSERT_TRUE(answered);
    }
    ASSERT_TRUE(settled("d1"));
    ASSERT_TRUE(settled("d2"));
    EXPECT_FALSE(paused("d1"));
    EXPECT_FALSE(paused("d2"));
    for (const auto& r : log.records())
        EXPECT_EQ(r.text.rfind("rrm: stop-load-balancer:", 0), std::string::npos) << r.text;

    // Now d2 is flooded by one of its own APs, without end: its guard
    // fires and its steering pauses; d1's goes on, its strong clients held
    // around A as ever.
    Flood flood(harness.port(), idle_text("d2"),
                steering_ap("02:00:00:00:08:00", "d2").subscribe_request());
    const std::string fired = "rrm: stop-load-balancer: d2";
    const auto flood_began = std::chrono::steady_clock::now();
    if (!wait_until([&] { return log.has(rrm::LOG_LEVEL_INFO, fired); }, 60s)) {
        // The guard counts what the server routes in a second: a machine
        // that cannot carry the flood past that count (TSan on a loaded
        // host) cannot show the guard; one that carried half as much again
        // on average has had its seconds over it.
        const double seconds = std::chrono::duration<double>(
                                   std::chrono::steady_clock::now() - flood_began)
                                   .count();
        const double rate = flood.sent() / seconds;
        if (rate < 1.5 * rrm::OverloadGuard::OVERLOAD_TEXTS)
            GTEST_SKIP() << "the flood reached " << rate << " texts a second, under the "
                         << "guard's count: this machine cannot show the guard";
        FAIL() << "the guard never fired while " << flood.sent() << " texts were sent ("
               << rate << " a second)";
    }
    const auto first_fired = std::chrono::steady_clock::now();
    ASSERT_TRUE(domain_holds("d2", [](rrm::RrmWorker& w) { return w.load_balancer_stop; }));
    const char* const clients[] = {"0a:1b:2c:3d:4e:01", "0a:1b:2c:3d:4e:02", "0a:1b:2c:3d:4e:03"};
    for (const char* sta : clients) {
        ASSERT_TRUE(a.send(client_assoc(a.spec(), 1, -50, sta, "corp", 0, 0)));
        const std::string upper = rrm::mac_to_string(rrm::mac_from_string(sta));
        auto got = b.wait_for("rrm-blacklist");
        ASSERT_TRUE(got) << sta << " was not held during the flood";
        EXPECT_EQ(*got,
                  blacklist(B, "d1", {{0, {{upper, "block", 30}}}, {1, {{upper, "block", 30}}}}));
    }
    flood.stop();
    const auto flooded = std::chrono::steady_clock::now() - first_fired;
    EXPECT_FALSE(paused("d1"));
    EXPECT_FALSE(log.has(rrm::LOG_LEVEL_INFO, "rrm: stop-load-balancer: d1"));
    // Once in 30 s at most, however long the flood lasted (once here,
    // unless a slow machine kept it on for 30 s after).
    EXPECT_LE(log.count(rrm::LOG_LEVEL_INFO, fired),
              1u + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(flooded)
                                           .count() / 30));
}

// An AP with one 5 GHz radio on channel 36 and one VAP without 802.11k.
ApSpec planned_ap(const std::string& mac)
{
    ApSpec spec;
    spec.mac = mac;
    spec.domain = "lab";
    spec.serial = "SN-" + mac;
    SimRadio radio;
    radio.id = 0;
    radio.channel = 36;
    radio.band = 5;
    radio.available_channels = "36";
    SimVap vap;
    vap.ssid = "corp";
    vap.k = false;
    radio.vaps.push_back(vap);
    spec.radios.push_back(radio);
    return spec;
}

// Each "rrm-mode-response" in state 2 restarted the mode wait, each
// "rrm-response" in state 3 the scan wait: an AP that answered again every
// second held its domain in the state, steering locked, for as long as it
// liked. Only an AP's first answer of a cycle restarts a wait now; the cycle
// goes on as with an AP that answered once.
TEST_F(PeerInputE2E, AnApThatAnswersAgainAndAgainHoldsNoPlanningStep)
{
    rrm::DomainConfig settings = calm();
    settings.replan_delay = 1;
    settings.mode_response_wait = 3;
    // scan_step 1 s: the scan wait is 3 x 1 + 1 = 4 s after an answer.
    settings.own_scan_time = 1;
    harness.registry->add_domain_worker("lab", settings);
    ApSimulator a(planned_ap(A)), b(planned_ap(B));
    for (ApSimulator* ap : {&a, &b}) {
        ap->answer_requests = false;
        ASSERT_TRUE(join(*ap));
    }
    bool forced = false;
    ASSERT_TRUE(read("lab", [&](rrm::RrmWorker& w) { forced = w.force_optimization(); }));
    ASSERT_TRUE(forced);

    // The mode step: A answers once, B every second.
    ASSERT_TRUE(a.wait_for("rrm-request-mode"));
    ASSERT_TRUE(b.wait_for("rrm-request-mode"));
    ASSERT_TRUE(a.send(a.spec().mode_response()));
    {
        Repeater again(b, b.spec().mode_response());
        // 3 s after the latest first answer, however often B answers.
        ASSERT_TRUE(a.wait_for("rrm-update", 60000))
            << "still collecting mode answers after " << again.sent() << " of B's";
        ASSERT_TRUE(b.wait_for("rrm-update"));
    }
    // The scan step: A answers every second, B never: the run starts 4 s
    // after A's first answer, with A alone (B waits aside).
    {
        Repeater again(a, a.spec().scan_response());
        ASSERT_TRUE(a.wait_for("rrm-info", 60000))
            << "still collecting scans after " << again.sent() << " of A's";
    }
    EXPECT_EQ(b.count("rrm-info"), 0u) << "B delivered no scan and waited aside";
    ASSERT_TRUE(domain_holds("lab", [](rrm::RrmWorker& w) {
        return w.subworkers.get_tpc_dca()->state == rrm::STATE_IDLE && !w.load_balancer_lock;
    }));
}

// Announced stations ("rrm-sta-roam") age with the domain's one-second
// tick, which a domain without balancing and without 802.11v does not have:
// each was kept for good, and after 2,007 a radio refused every further
// one. Such a domain keeps none now.
TEST_F(PeerInputE2E, AnnouncedStationsAreNotKeptWhereNothingAgesThem)
{
    rrm::DomainConfig settings = calm();
    settings.use_balance = false;
    settings.use_80211v = false;
    harness.registry->add_domain_worker("lab", settings);
    ApSimulator a(steering_ap(A, "lab")), b(steering_ap(B, "lab"));
    ASSERT_TRUE(join(a));
    ASSERT_TRUE(join(b));
    const std::string target = radio_mac(B, 1);
    for (int i = 0; i < 2100; ++i) {
        char sta[18];
        std::snprintf(sta, sizeof sta, "00:99:00:00:%02X:%02X", i >> 8, i & 0xff);
        ASSERT_TRUE(a.send(a.spec().message("rrm-sta-roam", R"(,"radio":1,"sta-mac":")" +
                                                                std::string(sta) +
                                                                R"(","target-mac":")" + target +
                                                                "\"")));
    }
    ASSERT_TRUE(a.config_changed());
    ASSERT_TRUE(a.wait_for("rrm-info", 60000));
    ASSERT_TRUE(read("lab", [&](rrm::RrmWorker& w) {
        const rrm::AssocMap& table =
            w.aps.table.at(rrm::mac_from_string(B.c_str()))->radios.radios.at(1).client_table;
        EXPECT_EQ(table.expected.size(), 0u);
    }));
    for (const auto& r : log.records())
        EXPECT_EQ(r.text.find("refused on radio"), std::string::npos) << r.text;
}

// Every domain worker hears of every session's end; each raised the
// domain-changed event (and so, with VRRP, a backup of the domain), also
// those that never had the session. Only a domain that lost an AP changed.
TEST_F(PeerInputE2E, ASessionsEndChangesOnlyTheDomainsItHadApsIn)
{
    harness.registry->add_domain_worker("d1", calm());
    harness.registry->add_domain_worker("d2", calm());
    ApSimulator a(steering_ap(A, "d1")), b(steering_ap(B, "d2"));
    ASSERT_TRUE(join(a));
    ASSERT_TRUE(join(b));
    ASSERT_TRUE(settled("d1"));
    ASSERT_TRUE(settled("d2"));
    const size_t d1_before = changed_events("d1");
    const size_t d2_before = changed_events("d2");

    a.drop();
    ASSERT_TRUE(domain_holds("d1", [](rrm::RrmWorker& w) { return w.aps_to_delete.size() == 1; }));
    // The notices of the close were all queued (in the force rings) before
    // the transport read another text: B's answer comes after d2 took its
    // own.
    ASSERT_TRUE(b.config_changed());
    ASSERT_TRUE(b.wait_for("rrm-info"));
    EXPECT_EQ(changed_events("d1"), d1_before + 1);
    EXPECT_EQ(changed_events("d2"), d2_before);
    bool b_active = false;
    read("d2", [&](rrm::RrmWorker& w) { b_active = w.aps.size() == 1; });
    EXPECT_TRUE(b_active);
}

}  // namespace
