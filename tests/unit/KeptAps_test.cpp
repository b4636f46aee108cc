// The budget of the APs kept, on a domain worker driven by hand, with a
// bound of ten and a half typical APs and two peer addresses: X (sessions
// 1 to 99) and Y (sessions from 100). Past the bound X's removed APs are
// given up, the oldest first, and forgotten by the domain at its next pass;
// a new AP of X beyond its share is answered "fail" 503 while Y still gets
// its own; an AP of X that grows past the share is closed.

#include "ApBudget.h"
#include "DomainFixture.h"
#include "SteeringDomain.h"
#include "TestConfig.h"
#include "WorkerBackup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::ExposedWorker;
using testsupport::steering_ap;

constexpr uint32_t X = 0x7f000002;
constexpr uint32_t Y = 0x7f000003;

std::string ap_mac(int i)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02x:00", i);
    return text;
}

// Sessions of two addresses; the domains told to forget given-up APs are
// this test's one worker.
class BudgetRegistry : public testsupport::TestRegistry {
public:
    BudgetRegistry(rrm::GlobalConfig* config, uint64_t bound) : TestRegistry(config, bound) {}
    bool peer_address(const BaseSession& session, uint32_t& address) override
    {
        address = session.id < 100 ? X : Y;
        return true;
    }
    void forget_given_up(const std::vector<rrm::ApBudget::GiveUp>& given_up) override
    {
        for (const auto& item : given_up)
            forgotten.push_back(item.ap);
        if (!given_up.empty() && worker)
            worker->forget_given_up();
    }
    rrm::RrmWorker* worker = nullptr;
    std::vector<rrm::MacAddress> forgotten;
};

// The bytes one AP of this test counts for.
uint64_t typical_ap_bytes()
{
    testsupport::DomainFixture d;
    d.from_ap(steering_ap(ap_mac(1), "d").subscribe_request(), 1);
    return d.find(d.worker->aps, ap_mac(1))->kept_bytes();
}

struct Domain {
    explicit Domain(uint64_t bound)
        : config(testsupport::make_config({"d"})),
          registry(std::make_unique<BudgetRegistry>(config.get(), bound)),
          worker(std::make_shared<ExposedWorker>(config.get(), rrm::DomainConfig(), "d",
                                                 registry.get(), 0, 2048))
    {
        registry->worker = worker.get();
    }
    // The answer to a subscription of AP i on that session.
    std::string subscribe(int i, uint32_t session)
    {
        const size_t before = registry->sent().size();
        deliver(steering_ap(ap_mac(i), "d").subscribe_request(), session, false);
        const auto sent = registry->sent();
        for (size_t k = before; k < sent.size(); ++k)
            if (testsupport::cmd_of(sent[k].text) == "subscribe-response")
                return sent[k].text;
        return "";
    }
    void drop(uint32_t session)
    {
        deliver(R"({"service":"rrm-internal","cmd":"drop-session"})", session, true);
    }
    void deliver(const std::string& text, uint32_t session, bool from_server)
    {
        rrm::QueueMessage msg(rrm::JsonReader(text.c_str()), BaseSession{nullptr, 0, session});
        msg.from_server = from_server;
        worker->process_message(msg.json, msg);
    }
    bool deleted(int i)
    {
        return worker->aps_to_delete.table.count(rrm::mac_from_string(ap_mac(i).c_str())) != 0;
    }
    rrm::ApBudget& budget() { return registry->kept_ap_budget(); }
    std::shared_ptr<rrm::ApEntry> find_ap(int i)
    {
        return worker->aps.table.at(rrm::mac_from_string(ap_mac(i).c_str()));
    }

    testsupport::LogCapture log;
    std::unique_ptr<rrm::GlobalConfig> config;
    std::unique_ptr<BudgetRegistry> registry;
    std::shared_ptr<ExposedWorker> worker;
};

bool success(const std::string& answer)
{
    return answer.find(R"("status":"success")") != std::string::npos;
}

TEST(KeptAps, PastTheBoundRemovedApsGoFirstAndAnAddressBeyondItsShareIsRefused)
{
    const uint64_t one = typical_ap_bytes();
    ASSERT_GT(one, 1000u);
    Domain d(10 * one + one / 2);

    // X: ten APs, four of which leave (removed, still kept).
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(success(d.subscribe(i, i))) << i;
    for (int i = 1; i <= 4; ++i)
        d.drop(i);
    EXPECT_EQ(d.budget().total(), 10 * one);
    EXPECT_EQ(d.budget().held(X), 10 * one);

    // Y's first AP makes eleven: X's AP removed first is given up, and the
    // domain forgets it at its next pass.
    EXPECT_TRUE(success(d.subscribe(50, 100)));
    ASSERT_EQ(d.registry->forgotten.size(), 1u);
    EXPECT_EQ(d.registry->forgotten[0], rrm::mac_from_string(ap_mac(1).c_str()));
    EXPECT_TRUE(d.deleted(1));
    d.worker->poll_timers();
    EXPECT_FALSE(d.deleted(1));
    EXPECT_TRUE(d.deleted(2) && d.deleted(3) && d.deleted(4));
    EXPECT_EQ(d.budget().total(), 10 * one);

    // X's new APs take the place of its own removed ones, 2, 3, then 4.
    for (int i = 11; i <= 13; ++i)
        EXPECT_TRUE(success(d.subscribe(i, i))) << i;
    d.worker->poll_timers();
    EXPECT_TRUE(d.worker->aps_to_delete.empty());
    EXPECT_EQ(d.budget().held(X), 9 * one);

    // Nothing of X removed left, and X beyond its share (half the bound):
    // refused; Y, within its share, still gets its AP past the bound.
    const std::string refused = d.subscribe(14, 14);
    EXPECT_NE(refused.find(R"("status":"fail")"), std::string::npos) << refused;
    EXPECT_NE(refused.find(R"("code":503)"), std::string::npos) << refused;
    EXPECT_TRUE(d.worker->aps.table.count(rrm::mac_from_string(ap_mac(14).c_str())) == 0);
    EXPECT_TRUE(d.log.has(rrm::LOG_LEVEL_WARNING,
                          "Send subscribe-response 'fail': 127.0.0.2 keeps " +
                              std::to_string(9 * one) +
                              " bytes of APs, more than its share of the " +
                              std::to_string(10 * one + one / 2) + " the domains keep at most (" +
                              std::to_string(10 * one) + " kept); " + rrm::mac_to_string(
                                  rrm::mac_from_string(ap_mac(14).c_str())) +
                              " of " + std::to_string(one) +
                              " bytes not taken (0 more since the last such record)"));
    EXPECT_TRUE(success(d.subscribe(51, 101)));
    EXPECT_EQ(d.budget().total(), 11 * one);

    // An AP of X that grows by a list of 2,007 clients: closed.
    testsupport::ApSpec grown = steering_ap(ap_mac(5), "d");
    std::string list;
    for (int c = 0; c < 2007; ++c) {
        char sta[18];
        std::snprintf(sta, sizeof sta, "0a:00:00:00:%02x:%02x", c >> 8, c & 0xff);
        list += std::string(c ? "," : "") + "{\"mac\":\"" + sta + "\",\"ssid\":\"corp\"}";
    }
    grown.radios[1].extra = ",\"assoclist\":[" + list + "]";
    d.log.clear();
    d.deliver(grown.config_changed(), 5, false);
    EXPECT_TRUE(d.log.has(rrm::LOG_LEVEL_DEBUG, "drop_session_at_websock_worker: 5 force: 0"));
    EXPECT_TRUE(d.log.has(rrm::LOG_LEVEL_WARNING, "AP " + rrm::mac_to_string(rrm::mac_from_string(
                                                               ap_mac(5).c_str())) +
                                                           " closed: it grew to " +
                                                           std::to_string(
                                                               d.find_ap(5)->kept_bytes()) +
                                                           " bytes while 127.0.0.2 keeps " +
                                                           std::to_string(d.budget().held(X)) +
                                                           " bytes of APs, more than its share "
                                                           "of the " +
                                                           std::to_string(10 * one + one / 2) +
                                                           " the domains keep at most (" +
                                                           std::to_string(d.budget().total()) +
                                                           " kept) (0 more since the last such "
                                                           "record)"));
}

// Within the bound nothing is refused or given up: a site of a hundred
// ordinary APs behind one address, dropping and coming back.
TEST(KeptAps, ASiteWithinTheBoundMeetsNothing)
{
    Domain d(rrm::RRM::KEPT_AP_BYTES);
    for (int i = 1; i <= 100; ++i)
        ASSERT_TRUE(success(d.subscribe(i, i))) << i;
    for (int i = 1; i <= 100; ++i)
        d.drop(i);
    for (int i = 1; i <= 100; ++i)
        ASSERT_TRUE(success(d.subscribe(i, 200 + i))) << i;
    EXPECT_TRUE(d.registry->forgotten.empty());
    EXPECT_EQ(d.budget().total(), 100 * typical_ap_bytes());
}

// A change of settings hands the domain's APs to its next worker: each
// keeps its share of its address and its bytes, and counts as removed
// there (they all wait for their reconnection), on both roads of the
// hand-over (the map taken whole, the others AP by AP). Given back at the
// hand-over, every change let each address add its share again and left
// the domain's APs outside the bound until they aged out.
TEST(KeptAps, AnApHandedToTheNextWorkerKeepsItsChargeAsRemoved)
{
    const uint64_t one = typical_ap_bytes();
    Domain d(10 * one + one / 2);
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(success(d.subscribe(i, i))) << i;
    d.drop(3);
    const uint32_t shares = d.registry->peer_ap_shares().held(X);
    ASSERT_EQ(3 * one, d.budget().held(X));

    auto after = std::make_shared<ExposedWorker>(d.config.get(), rrm::DomainConfig(), "d",
                                                 d.registry.get(), 0, 2048);
    d.registry->worker = after.get();
    {
        rrm::WorkerBackup backup("d", d.worker);
        backup.restore_aps(*after);
    }
    after->run_locked([] {});
    ASSERT_EQ(3u, after->aps_to_delete.size());
    EXPECT_EQ(3 * one, d.budget().held(X));
    EXPECT_EQ(shares, d.registry->peer_ap_shares().held(X));

    // Past the bound, all three are removed APs to give up first.
    std::vector<rrm::ApBudget::GiveUp> given_up;
    auto charge = d.budget().take(Y, "d", rrm::mac_from_string("02:00:00:00:99:00"),
                                  10 * one + one / 2, given_up);
    EXPECT_TRUE(charge);
    std::vector<std::string> macs;
    for (const auto& item : given_up)
        macs.push_back(rrm::mac_to_string(item.ap));
    std::sort(macs.begin(), macs.end());
    std::vector<std::string> expected;
    for (int i = 1; i <= 3; ++i)
        expected.push_back(rrm::mac_to_string(rrm::mac_from_string(ap_mac(i).c_str())));
    EXPECT_EQ(expected, macs);
}

}  // namespace
