// The budget of the APs kept, driven by hand with a bound of 1,000 bytes:
// what fits is charged to its address and given back when its AP goes;
// past the bound the removed APs of the address holding the most go first,
// oldest first; a new or growing AP of an address beyond its share is
// refused; an address within its share still gets in, up to twice the
// bound.

#include "ApBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using rrm::ApBudget;
using rrm::ApCharge;

constexpr uint32_t X = 1;
constexpr uint32_t Y = 2;
constexpr uint32_t Z = 3;

rrm::MacAddress mac(int i)
{
    return rrm::mac_from_u48(0x020000000000ull + static_cast<uint64_t>(i));
}

struct Budget {
    ApBudget budget{1000};
    std::vector<ApBudget::GiveUp> given_up;
    std::shared_ptr<ApCharge> take(uint32_t address, int ap, uint64_t bytes)
    {
        return budget.take(address, "lab", mac(ap), bytes, given_up);
    }
};

TEST(ApBudget, ChargesPerAddressAndGivesBackWhenTheApGoes)
{
    Budget b;
    auto one = b.take(X, 1, 300);
    auto two = b.take(Y, 2, 200);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(b.budget.total(), 500u);
    EXPECT_EQ(b.budget.held(X), 300u);
    EXPECT_EQ(b.budget.addresses(), 2u);
    one.reset();
    EXPECT_EQ(b.budget.total(), 200u);
    EXPECT_EQ(b.budget.held(X), 0u);
    EXPECT_EQ(b.budget.addresses(), 1u);
    EXPECT_TRUE(b.given_up.empty());
}

// X holds 800 in four APs, three of them removed (in the order 3, 1, 2);
// Y holds 100 in one removed AP. Y's new AP of 400 needs 300 more room:
// X's removed APs go, the one removed first (3) first, then 1.
TEST(ApBudget, PastTheBoundTheOldestRemovedApsOfTheAddressHoldingTheMostGoFirst)
{
    Budget b;
    std::vector<std::shared_ptr<ApCharge>> x;
    for (int i = 0; i < 4; ++i)
        x.push_back(b.take(X, i, 200));
    auto y_removed = b.take(Y, 10, 100);
    x[3]->set_removed(true);
    x[1]->set_removed(true);
    x[2]->set_removed(true);
    y_removed->set_removed(true);
    ASSERT_EQ(b.budget.total(), 900u);

    auto y_new = b.take(Y, 11, 400);
    ASSERT_TRUE(y_new);
    ASSERT_EQ(b.given_up.size(), 2u);
    EXPECT_EQ(b.given_up[0].ap, mac(3));
    EXPECT_EQ(b.given_up[0].id, x[3]->id());
    EXPECT_EQ(b.given_up[1].ap, mac(1));
    EXPECT_EQ(b.given_up[0].domain, "lab");
    EXPECT_TRUE(x[3]->given_up() && x[1]->given_up());
    EXPECT_FALSE(x[2]->given_up() || y_removed->given_up());
    EXPECT_EQ(b.budget.total(), 900u);
    EXPECT_EQ(b.budget.held(X), 400u);
    // Forgotten later by its domain: counted once only.
    x[3].reset();
    EXPECT_EQ(b.budget.total(), 900u);
    // Given up, but back before its domain forgot it: counted again.
    x[1]->set_removed(false);
    EXPECT_FALSE(x[1]->given_up());
    EXPECT_EQ(b.budget.total(), 1100u);
}

// Nothing removed left: a new AP of an address beyond its share (the bound
// divided among the addresses keeping APs, a newcomer's own address among
// them) is refused; one of an address within its share is taken past the
// bound, never past twice the bound. Each newcomer's first AP is tried
// first just above its share and below the share it would have if its own
// address were left out of the count, then at most at its share.
TEST(ApBudget, PastTheBoundOnlyAnAddressWithinItsShareGetsANewAp)
{
    Budget b;
    auto x = b.take(X, 1, 900);
    ASSERT_TRUE(x);
    // X alone would hold 1,000 of a share of 1,000: within, and at the bound.
    auto x2 = b.take(X, 2, 100);
    ASSERT_TRUE(x2);
    EXPECT_FALSE(b.take(X, 3, 1)) << "X holds all, past the bound";
    // Y: share 500 with two addresses (1,000 if Y were not counted).
    EXPECT_FALSE(b.take(Y, 12, 501)) << "501 > 1,000 / 2";
    EXPECT_EQ(b.budget.addresses(), 1u) << "a refused AP leaves no address behind";
    auto y = b.take(Y, 10, 400);
    EXPECT_TRUE(y);
    EXPECT_FALSE(b.take(Y, 11, 200)) << "600 > 500";
    EXPECT_EQ(b.budget.total(), 1400u);
    // Z: share 333 (500 if Z were not counted); W: share 250 (333), taken
    // at its share; the ceiling of 2,000 holds whatever the shares: V
    // within its share of 200 is refused at 2,050.
    EXPECT_FALSE(b.take(Z, 21, 334)) << "334 > 1,000 / 3";
    auto z = b.take(Z, 20, 300);
    EXPECT_TRUE(z);
    EXPECT_FALSE(b.take(4, 31, 251)) << "251 > 1,000 / 4";
    auto w = b.take(4, 30, 250);
    EXPECT_TRUE(w);
    EXPECT_EQ(b.budget.addresses(), 4u);
    EXPECT_EQ(b.budget.total(), 1950u);
    EXPECT_FALSE(b.take(5, 40, 100)) << "1,950 + 100 > 2,000";
    EXPECT_EQ(b.budget.total(), 1950u);
    EXPECT_TRUE(b.given_up.empty());
}

// An address's first AP past the bound: the newcomer is one of those that
// share the bound, so its share is the bound divided among the addresses
// already keeping APs and itself. Counted among the others only, a newcomer
// would get the share of one address fewer (a second address taking 600 of
// a bound of 1,000 that X alone fills to 900).
TEST(ApBudget, ANewAddressSharesTheBoundWithThoseKeepingAps)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> kept;  // what each address keeping APs holds
        uint64_t first;              // the newcomer's first AP
        bool taken;
    };
    const Case cases[] = {
        {"second address, share 500", {900}, 600, false},
        {"second address, at its share", {900}, 500, true},
        {"third address, share 333", {500, 400}, 400, false},
        {"third address, within its share", {500, 400}, 333, true},
        {"within the bound, whatever the share", {300}, 700, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Budget b;
        std::vector<std::shared_ptr<ApCharge>> kept;
        for (size_t i = 0; i < c.kept.size(); ++i) {
            kept.push_back(b.take(static_cast<uint32_t>(10 + i), static_cast<int>(i), c.kept[i]));
            ASSERT_TRUE(kept.back());
        }
        const uint64_t before = b.budget.total();
        auto newcomer = b.take(Z + 100, 99, c.first);
        EXPECT_EQ(static_cast<bool>(newcomer), c.taken);
        EXPECT_EQ(b.budget.total(), before + (c.taken ? c.first : 0));
        EXPECT_EQ(b.budget.addresses(), c.kept.size() + (c.taken ? 1 : 0));
    }
}

// An AP that grows: counted whatever happens; false when the sum is past
// the bound and its address beyond its share, after the removed APs that
// could go went.
TEST(ApBudget, AnApThatGrowsPastItsAddressesShareIsRefused)
{
    Budget b;
    auto x = b.take(X, 1, 100);
    auto y = b.take(Y, 2, 100);
    auto y_removed = b.take(Y, 3, 300);
    y_removed->set_removed(true);
    // Within the bound.
    EXPECT_TRUE(b.budget.resize(*x, 400, b.given_up));
    EXPECT_TRUE(b.given_up.empty());
    // Past it (1,100): Y's removed AP goes first and that is enough.
    EXPECT_TRUE(b.budget.resize(*x, 700, b.given_up));
    ASSERT_EQ(b.given_up.size(), 1u);
    EXPECT_EQ(b.given_up[0].ap, mac(3));
    EXPECT_EQ(b.budget.total(), 800u);
    // Nothing left to give up: X at 950 > its share of 500.
    EXPECT_FALSE(b.budget.resize(*x, 950, b.given_up));
    EXPECT_EQ(b.budget.total(), 1050u);
    // Y growing within its share of 500 is not refused.
    EXPECT_TRUE(b.budget.resize(*y, 300, b.given_up));
    EXPECT_EQ(b.budget.total(), 1250u);
    // Shrinking is always taken.
    EXPECT_TRUE(b.budget.resize(*x, 10, b.given_up));
    EXPECT_EQ(b.budget.total(), 310u);
}

// An AP that was away and came back is active again: room is made of the
// APs removed now, never of it, and when it drops again it is the newest
// removed of its address. X holds three APs of 200, Y one of 100; the APs
// of X leave and come back as the case says, then Y's new AP of 500 needs
// 200 more room: exactly one removed AP of X goes, the one removed first
// of those removed now.
TEST(ApBudget, AnApBackFromAwayIsNoLongerAmongTheRemoved)
{
    struct Move {
        int ap;  // of X, 0 to 2
        bool removed;
    };
    struct Case {
        const char* name;
        std::vector<Move> moves;
        int given_up;  // the AP of X that goes
    };
    const Case cases[] = {
        {"back, and another removed since", {{0, true}, {0, false}, {1, true}}, 1},
        {"back, and removed again after another",
         {{0, true}, {0, false}, {2, true}, {0, true}},
         2},
        {"back twice, then removed again after another",
         {{0, true}, {0, false}, {0, true}, {0, false}, {1, true}, {0, true}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Budget b;
        std::vector<std::shared_ptr<ApCharge>> x;
        for (int i = 0; i < 3; ++i)
            x.push_back(b.take(X, i, 200));
        auto y = b.take(Y, 10, 100);
        ASSERT_TRUE(x[0] && x[1] && x[2] && y);
        for (const Move& move : c.moves)
            x[static_cast<size_t>(move.ap)]->set_removed(move.removed);

        auto y_new = b.take(Y, 11, 500);
        ASSERT_TRUE(y_new);
        ASSERT_EQ(b.given_up.size(), 1u);
        EXPECT_EQ(b.given_up[0].ap, mac(c.given_up));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(i == c.given_up, x[static_cast<size_t>(i)]->given_up()) << i;
        EXPECT_EQ(b.budget.total(), 1000u);
        EXPECT_EQ(b.budget.held(X), 400u);
        // The APs kept go with their domains: nothing is left counted.
        x.clear();
        y.reset();
        y_new.reset();
        EXPECT_EQ(b.budget.total(), 0u);
        EXPECT_EQ(b.budget.addresses(), 0u);
    }
}

}  // namespace
