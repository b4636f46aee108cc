// The turns between addresses and the text rate per address, on their own.
#include "AddressScheduler.h"
#include "WebsockSession.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using rrm::AddressTurns;
using rrm::TextRate;
using rrm::WebsockSession;

std::shared_ptr<WebsockSession> session_of(uint32_t id, uint32_t address)
{
    return std::make_shared<WebsockSession>(rrm::BaseSession{nullptr, 0, id}, "peer", 0, address);
}

// One address with many waiting sessions and two others with one each:
// every address is served once before any is served again, each address's
// sessions in the order they began to wait. An address that cannot go on
// is passed over and keeps its place; one that says stop ends the round.
TEST(AddressTurns, AddressesAreServedInTurnEachInItsOwnOrder)
{
    AddressTurns turns;
    for (uint32_t id = 1; id <= 4; ++id)
        turns.push(10, session_of(id, 10));
    turns.push(20, session_of(5, 20));
    turns.push(30, session_of(6, 30));
    std::vector<uint32_t> order;
    turns.serve([&](uint32_t, const std::shared_ptr<WebsockSession>& s) {
        order.push_back(s->session.id);
        return AddressTurns::Served::taken;
    });
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 5, 6, 2, 3, 4}));
    EXPECT_TRUE(turns.empty());
    EXPECT_EQ(turns.addresses(), 0u);

    for (uint32_t id = 1; id <= 3; ++id)
        turns.push(10, session_of(id, 10));
    turns.push(20, session_of(4, 20));
    turns.push(20, session_of(5, 20));
    order.clear();
    // Address 10 is full: passed over, its sessions kept; 20 goes on.
    turns.serve([&](uint32_t address, const std::shared_ptr<WebsockSession>& s) {
        if (address == 10)
            return AddressTurns::Served::pass;
        order.push_back(s->session.id);
        return AddressTurns::Served::taken;
    });
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(turns.waiting(10), 3u);
    // Gone sessions leave; stop keeps the rest for the next round.
    order.clear();
    turns.serve([&](uint32_t, const std::shared_ptr<WebsockSession>& s) {
        if (s->session.id == 1)
            return AddressTurns::Served::gone;
        order.push_back(s->session.id);
        return AddressTurns::Served::stop;
    });
    EXPECT_EQ(order, (std::vector<uint32_t>{2}));
    EXPECT_EQ(turns.size(), 2u);
}

// A bucket of `burst` texts filled at `rate` a second, one per address.
TEST(TextRate, AnAddressSendsItsBurstThenItsRate)
{
    TextRate rate(64, 50);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(rate.take(1, 0.0)) << i;
    EXPECT_FALSE(rate.take(1, 0.0));
    // Another address has a bucket of its own.
    EXPECT_TRUE(rate.take(2, 0.0));
    // Half a text later (64 a second), still one owed.
    EXPECT_FALSE(rate.ready(1, 1.0 / 128));
    // 1/8 s: eight more, less the one taken beyond the burst.
    EXPECT_TRUE(rate.ready(1, 0.125));
    int taken = 0;
    while (rate.take(1, 0.125))
        ++taken;
    EXPECT_EQ(taken, 7);
    // An address whose bucket is full again is forgotten.
    rate.forget_idle(0.25);
    EXPECT_EQ(rate.addresses(), 1u);
    rate.forget_idle(5.0);
    EXPECT_EQ(rate.addresses(), 0u);
}

}  // namespace
