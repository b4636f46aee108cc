// The deadlines of connections waiting for their upgrade, on connections
// named by hand: each waits 10 s from its arrival, those due are taken
// oldest first and a share at a time, and one that upgraded or closed is
// never taken.
#include "UpgradeDeadlines.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using rrm::UpgradeDeadlines;
using Key = UpgradeDeadlines::Key;

constexpr int64_t kWait = 10000;

// Distinct keys without connections behind them.
Key conn(int i)
{
    static char cells[64];
    return &cells[i];
}

std::vector<Key> take(UpgradeDeadlines& d, int64_t now, size_t most)
{
    std::vector<Key> out;
    d.take_due(now, most, out);
    return out;
}

TEST(UpgradeDeadlines, ConnectionsAreDueTheirWaitAfterArrivalOldestFirst)
{
    UpgradeDeadlines d(kWait);
    EXPECT_EQ(d.next_due_ms(), -1);
    d.add(conn(0), 1000);
    d.add(conn(1), 1500);
    d.add(conn(2), 1500);
    d.add(conn(3), 4000);
    EXPECT_EQ(d.next_due_ms(), 11000);

    // Just before the first deadline nothing is due.
    EXPECT_TRUE(take(d, 10999, 10).empty());
    EXPECT_EQ(take(d, 11000, 10), std::vector<Key>({conn(0)}));
    // Those of one arrival time in the order they came.
    EXPECT_EQ(take(d, 12000, 10), std::vector<Key>({conn(1), conn(2)}));
    EXPECT_EQ(d.next_due_ms(), 14000);
    EXPECT_EQ(d.size(), 1u);
    EXPECT_TRUE(d.waiting(conn(3)));
    EXPECT_FALSE(d.waiting(conn(0)));
}

TEST(UpgradeDeadlines, DueConnectionsAreTakenAShareAtATime)
{
    UpgradeDeadlines d(kWait);
    for (int i = 0; i < 10; ++i)
        d.add(conn(i), 0);
    EXPECT_EQ(take(d, kWait, 4), std::vector<Key>({conn(0), conn(1), conn(2), conn(3)}));
    EXPECT_EQ(take(d, kWait, 4), std::vector<Key>({conn(4), conn(5), conn(6), conn(7)}));
    EXPECT_EQ(take(d, kWait, 4), std::vector<Key>({conn(8), conn(9)}));
    EXPECT_EQ(d.next_due_ms(), -1);
}

TEST(UpgradeDeadlines, AConnectionThatUpgradedOrClosedIsNeverTaken)
{
    struct Case {
        const char* name;
        std::vector<int> removed;
        std::vector<int> taken;
    };
    const std::vector<Case> cases = {
        {"the oldest", {0}, {1, 2, 3}},
        {"one in the middle", {2}, {0, 1, 3}},
        {"the newest", {3}, {0, 1, 2}},
        {"all", {0, 1, 2, 3}, {}},
        {"one that never waited", {7}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeDeadlines d(kWait);
        for (int i = 0; i < 4; ++i)
            d.add(conn(i), 100 * i);
        for (int i : c.removed)
            d.remove(conn(i));
        std::vector<Key> expected;
        for (int i : c.taken)
            expected.push_back(conn(i));
        EXPECT_EQ(take(d, 1000000, 10), expected);
        EXPECT_EQ(d.size(), 0u);
    }
}

TEST(UpgradeDeadlines, AConnectionAddedAgainKeepsItsFirstDeadline)
{
    UpgradeDeadlines d(kWait);
    d.add(conn(0), 0);
    d.add(conn(1), 500);
    d.add(conn(0), 900);
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(take(d, kWait, 10), std::vector<Key>({conn(0)}));
}

TEST(UpgradeDeadlines, AConnectionReusedAfterItsCloseWaitsAnew)
{
    // The library may hand the same connection record to a new peer once
    // the old one is gone: its wait starts at its new arrival.
    UpgradeDeadlines d(kWait);
    d.add(conn(0), 0);
    d.add(conn(1), 100);
    d.remove(conn(0));
    d.add(conn(0), 5000);
    EXPECT_EQ(take(d, kWait + 100, 10), std::vector<Key>({conn(1)}));
    EXPECT_EQ(d.next_due_ms(), 5000 + kWait);
    EXPECT_EQ(take(d, 5000 + kWait, 10), std::vector<Key>({conn(0)}));
}

TEST(UpgradeDeadlines, AShorterWaitNeverPutsADeadlineBeforeOneListed)
{
    // The order of arrival stays the order of the deadlines, so the next
    // due is always the first.
    UpgradeDeadlines d(kWait);
    d.add(conn(0), 0);
    d.set_wait_ms(100);
    d.add(conn(1), 50);
    EXPECT_EQ(d.next_due_ms(), kWait);
    EXPECT_EQ(take(d, kWait, 10), std::vector<Key>({conn(0), conn(1)}));
    d.add(conn(2), 20000);
    EXPECT_EQ(d.next_due_ms(), 20100);
}

TEST(UpgradeDeadlines, ClearForgetsEveryConnection)
{
    UpgradeDeadlines d(kWait);
    for (int i = 0; i < 5; ++i)
        d.add(conn(i), i);
    d.clear();
    EXPECT_EQ(d.size(), 0u);
    EXPECT_FALSE(d.waiting(conn(2)));
    EXPECT_EQ(d.next_due_ms(), -1);
    EXPECT_TRUE(take(d, 1000000, 10).empty());
}

}  // namespace
