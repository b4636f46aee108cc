// The budget of parsed AP documents waiting for their domain: a charge the
// total refuses leaves nothing on its domain's account, and a charge moves
// with its document, given back once, when the document that holds it goes.
#include "DocumentBudget.h"
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace {

using rrm::DocumentAccount;
using rrm::DocumentBudget;

// Another domain fills the total: each charge of this domain is refused by
// the total, and must leave its account as it was, however many are refused
// (a refusal that stayed on the account would soon keep the domain from
// ever taking a document again). Once the total has room, it takes one.
TEST(DocumentBudget, AChargeTheTotalRefusesLeavesNothingOnTheDomainsAccount)
{
    DocumentBudget budget(100, 150, 10);
    auto busy = std::make_shared<DocumentAccount>();
    auto other = std::make_shared<DocumentAccount>();
    std::shared_ptr<const void> filling = budget.charge(busy, 100);
    ASSERT_NE(filling, nullptr);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(budget.charge(other, 60), nullptr) << i;
        EXPECT_EQ(other->held.load(), 0u) << i;
    }
    EXPECT_EQ(budget.held(), 100u);
    filling.reset();
    std::shared_ptr<const void> taken = budget.charge(other, 60);
    EXPECT_NE(taken, nullptr);
    EXPECT_EQ(other->held.load(), 60u);
    taken.reset();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(other->held.load(), 0u);
}

// A document's charge moves with it: the reader it leaves holds none, the
// one it reaches holds it, and it is given back once, when that one goes.
TEST(DocumentBudget, AChargeMovesWithItsDocumentAndIsGivenBackOnce)
{
    DocumentBudget budget(1 << 20, 1 << 20, 0);
    auto account = std::make_shared<DocumentAccount>();
    std::optional<rrm::JsonReader> first;
    first.emplace(R"({"cmd":"x","list":[1,2,3]})", static_cast<std::size_t>(8192));
    const uint64_t bytes = first->arena_bytes();
    ASSERT_GT(bytes, 0u);
    first->set_charge(budget.charge(account, bytes));
    ASSERT_TRUE(first->charged());

    std::optional<rrm::JsonReader> second;
    second.emplace(std::move(*first));
    EXPECT_FALSE(first->charged());
    EXPECT_TRUE(second->charged());
    // The reader it left goes: the document still waits, still charged.
    first.reset();
    EXPECT_EQ(budget.held(), bytes);
    EXPECT_EQ(account->held.load(), bytes);
    EXPECT_STREQ(second->get_string("cmd"), "x");
    second.reset();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(account->held.load(), 0u);
}

}  // namespace
