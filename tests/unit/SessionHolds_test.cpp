// What routing takes a session to hold: a domain whose worker took an AP on
// it, or to which its subscription is on its way (the subscription's ticket
// alive), through every turn a subscription can take (handled and taken,
// refused, dropped on the way, several on their way, an unsubscription or a
// drop meanwhile, a subscription for another domain).
#include "SessionHolds.h"

#include "MacAddress.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rrm::SessionHolds;

const BaseSession kSession{nullptr, 0, 7};

struct Case {
    const char* name;
    // Steps, separated by ';':
    //   route D     a subscription for D is routed (its ticket kept)
    //   gone N      the Nth ticket routed (from 0) goes with its document
    //   take D      D's worker takes an AP on the session (hold), on the
    //               subscription routed last (its ticket, if still there)
    //   settle D    D's worker is done with a subscription: the session
    //               holds an AP there
    //   refuse D    the same, and the session holds none there (refused
    //               before or after its hold)
    //   release D   the session's AP left D
//   leave D     an unsubscription of the session's AP from D is routed
//   leave-other D   one of another AP
    //   forget      the session ended
    const char* steps;
    // The domain the session holds afterwards ("" none).
    const char* holds;
};

const Case kCases[] = {
    {"nothing routed", "", ""},
    {"a subscription on its way", "route A", "A"},
    {"a subscription dropped on its way", "route A; gone 0", ""},
    {"taken, then its document freed", "route A; take A; settle A; gone 0", "A"},
    {"refused before any hold", "route A; refuse A; gone 0", ""},
    {"refused after the hold (the AP budget)", "route A; take A; refuse A; gone 0", ""},
    {"the refusal seen after the document went", "route A; gone 0; take A; refuse A", ""},
    {"a second one still on its way", "route A; route A; refuse A; gone 0", "A"},
    {"both refused", "route A; route A; refuse A; gone 0; refuse A; gone 1", ""},
    {"a re-subscription refused while the AP stays taken",
     "route A; take A; settle A; gone 0; route A; settle A; gone 1", "A"},
    {"unsubscribed with nothing on its way", "route A; take A; settle A; gone 0; release A", ""},
    {"unsubscribed with a subscription behind it",
     "route A; take A; settle A; gone 0; route A; release A", "A"},
    {"...which is then refused",
     "route A; take A; settle A; gone 0; route A; release A; refuse A; gone 1", ""},
    // No worker settles a subscription dropped on its way: the unsubscription
    // alone must leave nothing behind for the ticket's going.
    {"...which is dropped on its way",
     "route A; take A; settle A; gone 0; route A; release A; gone 1", ""},
    {"a session holding A routes no mark for B", "route A; take A; settle A; route B", "A"},
    {"B's worker takes a session only on its way to A, whose ticket then leaves it alone",
     "route A; route B; take B; settle B; gone 0", "B"},
    // A's subscriptions on their way are no longer B's to wait for.
    {"...and whose AP then leaves B before A's ticket goes",
     "route A; take B; settle B; release B; gone 0", ""},
    {"the session ended", "route A; take A; settle A; forget", ""},
    {"a ticket going after the end marks nothing", "route A; forget; gone 0", ""},
    {"an unsubscription routed ends the hold", "route A; take A; settle A; gone 0; leave A", ""},
    {"...so a subscription to B behind it is marked and taken, and A's worker's own release "
     "leaves it alone",
     "route A; take A; settle A; gone 0; leave A; route B; take B; settle B; gone 1; release A",
     "B"},
    {"an unsubscription of another AP changes nothing",
     "route A; take A; settle A; gone 0; leave-other A", "A"},
    {"an unsubscription before the subscription was taken changes nothing", "route A; leave A",
     "A"},
    {"an unsubscription with a subscription behind it",
     "route A; take A; settle A; gone 0; route A; leave A", "A"},
    // An AP moves on as soon as its subscription is answered: its
    // unsubscription, its subscription to B and the texts behind it are
    // routed while A's worker is still busy with the subscription it
    // answered (not yet settled, its document not yet freed). The hold
    // stayed with A, B got no mark and the texts behind it were dropped.
    {"an AP that moves on before its answered subscription is settled",
     "route A; take A; leave A; route B; settle A; gone 0", "B"},
    {"...or settled, its document not yet freed",
     "route A; take A; settle A; leave A; route B; gone 0", "B"},
};

class Steps {
public:
    explicit Steps(std::shared_ptr<SessionHolds> holds) : holds_(std::move(holds)) {}
    void run(const std::string& steps)
    {
        std::stringstream all(steps);
        std::string step;
        while (std::getline(all, step, ';')) {
            std::stringstream words(step);
            std::string op;
            std::string arg;
            words >> op >> arg;
            if (op.empty())
                continue;
            if (op == "route") {
                tickets_.push_back(holds_->mark(kSession, arg));
            } else if (op == "gone") {
                tickets_.at(std::stoul(arg)).reset();
            } else if (op == "take") {
                std::string other;
                rrm::MacAddress other_ap{};
                const void* ticket = tickets_.empty() ? nullptr : tickets_.back().get();
                ASSERT_TRUE(
                    holds_->hold(kSession, arg, rrm::MacAddress{}, other, other_ap, ticket))
                    << step;
            } else if (op == "settle" || op == "refuse") {
                holds_->settle(kSession, arg, op == "settle");
            } else if (op == "release") {
                holds_->release(kSession, arg);
            } else if (op == "leave" || op == "leave-other") {
                rrm::MacAddress ap{};
                if (op == "leave-other")
                    ap.octets[5] = 1;
                holds_->leave(kSession, arg, ap);
            } else if (op == "forget") {
                holds_->forget(kSession);
            } else {
                FAIL() << "unknown step " << step;
            }
        }
    }

private:
    std::shared_ptr<SessionHolds> holds_;
    std::vector<std::shared_ptr<const void>> tickets_;
};

TEST(SessionHolds, ASessionHoldsADomainFromItsRoutedSubscriptionUntilItsWorkerSaysOtherwise)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto holds = std::make_shared<SessionHolds>();
        Steps steps(holds);
        steps.run(c.steps);
        const std::string expected = c.holds;
        for (const char* domain : {"A", "B"})
            EXPECT_EQ(expected == domain, holds->holds(kSession, domain)) << domain;
        EXPECT_EQ(!expected.empty(), holds->holds_any(kSession));
        if (expected.empty()) {
            EXPECT_EQ(0u, holds->size()) << "nothing is left behind";
        }
        // Its next subscription elsewhere takes the texts behind it there,
        // unless it still holds a domain (whose worker refuses it).
        EXPECT_EQ(expected.empty(), holds->mark(kSession, "C") != nullptr);
    }
}

// A session that took an AP elsewhere keeps it: another domain's worker is
// told which AP and domain, and is refused.
TEST(SessionHolds, AnApTakenInOneDomainRefusesAnotherDomainsTake)
{
    auto holds = std::make_shared<SessionHolds>();
    const rrm::MacAddress ap = rrm::mac_from_string("02:00:00:00:01:00");
    std::string domain;
    rrm::MacAddress held{};
    ASSERT_TRUE(holds->hold(kSession, "A", ap, domain, held));
    EXPECT_FALSE(holds->hold(kSession, "B", rrm::MacAddress{}, domain, held));
    EXPECT_EQ("A", domain);
    EXPECT_EQ(ap, held);
    EXPECT_TRUE(holds->holds(kSession, "A"));
}

// No session (a closed one, a restored AP's) is ever marked; and a ticket may
// outlive the table's owner (a document freed after the registry).
TEST(SessionHolds, NoSessionIsNeverMarkedAndATicketMayOutliveItsOwner)
{
    auto holds = std::make_shared<SessionHolds>();
    EXPECT_EQ(nullptr, holds->mark(null_session, "A"));
    EXPECT_FALSE(holds->holds(null_session, "A"));
    std::shared_ptr<const void> ticket = holds->mark(kSession, "A");
    ASSERT_NE(nullptr, ticket);
    holds.reset();
    ticket.reset();
}

}  // namespace
