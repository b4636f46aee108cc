// What routing takes a session to hold: a domain whose worker took an AP on
// it, or to which its subscription is on its way (the subscription's ticket
// alive), through every turn a subscription can take (handled and taken,
// refused, dropped on the way, several on their way, an unsubscription or a
// drop meanwhile, a subscription for another domain, an AP that moves while
// its subscriptions are on their way, the workers taking in either order).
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
    //   route D       a subscription for D is routed (ticket N, counted from
    //                 0 in the order of the routes, null when not marked)
    //   gone N        ticket N goes with its document
    //   take D N      D's worker takes an AP on the session (hold) on ticket
    //                 N ("-": none); take! D N: it is refused
    //   settle D N    D's worker is done with ticket N's subscription: the
    //                 session holds an AP there
    //   refuse D N    the same, and the session holds none there (refused
    //                 before or after its hold)
    //   release D     D's worker let the session's AP go (its unsubscription
    //                 handled, or its drop heard)
    //   leave D       an unsubscription of the session's AP from D is routed
    //   leave-other D one of another AP
    //   forget        the session ended
    const char* steps;
    // The domain the session's texts go to afterwards ("" none).
    const char* holds;
    // Whether anything of it is left (an AP, or a subscription on its way)
    // when it holds no domain.
    bool pending = false;
};

const Case kCases[] = {
    {"nothing routed", "", ""},
    {"a subscription on its way", "route A", "A"},
    {"a subscription dropped on its way", "route A; gone 0", ""},
    {"taken, then its document freed", "route A; take A 0; settle A 0; gone 0", "A"},
    {"refused before any hold", "route A; refuse A 0; gone 0", ""},
    {"refused after the hold (the AP budget)", "route A; take A 0; refuse A 0; gone 0", ""},
    {"the refusal seen after the document went", "route A; gone 0; take A -; refuse A -", ""},
    {"a second one still on its way", "route A; route A; refuse A 0; gone 0", "A"},
    {"both refused", "route A; route A; refuse A 0; gone 0; refuse A 1; gone 1", ""},
    // The count of a subscription is given back once: by its take, not
    // again when its document goes. Given back twice, the second
    // subscription on its way no longer counted, and the AP's release
    // dropped the domain with it still on its way (its texts dropped).
    {"two on their way, the first taken: its document's going leaves the second counted",
     "route A; route A; take A 0; gone 0; release A", "A"},
    {"...the second then taken", "route A; route A; take A 0; gone 0; release A; take A 1; gone 1",
     "A"},
    {"two on their way, the first refused and the second taken",
     "route A; route A; refuse A 0; gone 0; take A 1; settle A 1; gone 1", "A"},
    {"a re-subscription refused while the AP stays taken",
     "route A; take A 0; settle A 0; gone 0; route A; settle A 1; gone 1", "A"},
    {"unsubscribed with nothing on its way", "route A; take A 0; settle A 0; gone 0; release A", ""},
    {"let go with a subscription of it behind",
     "route A; take A 0; settle A 0; gone 0; route A; release A", "A"},
    {"...which is then refused",
     "route A; take A 0; settle A 0; gone 0; route A; release A; refuse A 1; gone 1", ""},
    // No worker settles a subscription dropped on its way: the release alone
    // must leave nothing behind for the ticket's going.
    {"...which is dropped on its way",
     "route A; take A 0; settle A 0; gone 0; route A; release A; gone 1", ""},
    {"a session holding A routes no mark for B", "route A; take A 0; settle A 0; route B", "A"},
    // Two subscriptions without an unsubscription between them: B's worker
    // refuses, whichever worker comes first (the first to take used to win).
    {"B routed behind A on its way is refused, before A is taken",
     "route A; route B; take! B 1; refuse B 1; take A 0; settle A 0; gone 0", "A"},
    {"...or after", "route A; route B; take A 0; settle A 0; gone 0; take! B 1; refuse B 1", "A"},
    {"the session ended", "route A; take A 0; settle A 0; forget", ""},
    {"a ticket going after the end marks nothing", "route A; forget; gone 0", ""},
    {"an unsubscription routed ends the hold", "route A; take A 0; settle A 0; gone 0; leave A", "",
     true},
    {"...and its worker's release leaves nothing",
     "route A; take A 0; settle A 0; gone 0; leave A; release A", ""},
    {"...so a subscription to B behind it is marked and taken, and A's worker's own release "
     "leaves it alone",
     "route A; take A 0; settle A 0; gone 0; leave A; route B; take B 1; settle B 1; gone 1; "
     "release A",
     "B"},
    {"an unsubscription of another AP changes nothing",
     "route A; take A 0; settle A 0; gone 0; leave-other A", "A"},
    // The AP moves before its subscription was taken: "subscribe A,
    // unsubscribe A, subscribe B" and B's texts in one write. The
    // unsubscription of a subscription on its way ends that tenure; B's
    // texts go to B, and A's worker takes A on its ended tenure without
    // contending with B (it used to refuse with 400, or B's texts were
    // dropped for a session still held by A).
    {"an unsubscription routed behind its subscription on its way ends that tenure",
     "route A; leave A", "", true},
    {"...whose worker then takes and lets go",
     "route A; leave A; take A 0; settle A 0; gone 0; release A", ""},
    {"subscribe A, unsubscribe A, subscribe B: B is marked", "route A; leave A; route B", "B"},
    {"...B taken first, then A on its ended tenure",
     "route A; leave A; route B; take B 1; settle B 1; gone 1; take A 0; settle A 0; gone 0; "
     "release A",
     "B"},
    {"...A taken and let go first",
     "route A; leave A; route B; take A 0; settle A 0; gone 0; release A; take B 1; settle B 1; "
     "gone 1",
     "B"},
    {"...A taken, B taken before A's unsubscription is handled",
     "route A; leave A; route B; take A 0; settle A 0; gone 0; take B 1; settle B 1; gone 1; "
     "release A",
     "B"},
    // Two moves in one write on an established session: A to B, B to A.
    {"two moves: B's worker first",
     "route A; take A 0; settle A 0; gone 0; leave A; route B; leave B; route A; "
     "take B 1; settle B 1; gone 1; release B; release A; take A 2; settle A 2; gone 2",
     "A"},
    {"two moves: A's worker first",
     "route A; take A 0; settle A 0; gone 0; leave A; route B; leave B; route A; "
     "release A; take A 2; settle A 2; gone 2; take B 1; settle B 1; gone 1; release B",
     "A"},
    {"two moves: texts for B route to A's tenure no more", "route A; take A 0; settle A 0; gone 0; "
     "leave A; route B; leave B; route A",
     "A"},
    {"the same subscription again after an unsubscription: a tenure of its own",
     "route A; take A 0; settle A 0; gone 0; leave A; route A; release A", "A"},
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
            std::string index;
            words >> op >> arg >> index;
            if (op.empty())
                continue;
            if (op == "route") {
                tickets_.push_back(holds_->mark(kSession, arg));
            } else if (op == "gone") {
                tickets_.at(std::stoul(arg)).reset();
            } else if (op == "take" || op == "take!") {
                std::string other;
                rrm::MacAddress other_ap{};
                EXPECT_EQ(op == "take",
                          holds_->hold(kSession, arg, rrm::MacAddress{}, other, other_ap,
                                       ticket(index)))
                    << step;
            } else if (op == "settle" || op == "refuse") {
                holds_->settle(kSession, arg, op == "settle", ticket(index));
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
    const void* ticket(const std::string& index) const
    {
        if (index.empty() || index == "-")
            return nullptr;
        return tickets_.at(std::stoul(index)).get();
    }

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
        const bool any = !expected.empty() || c.pending;
        EXPECT_EQ(any, holds->holds_any(kSession));
        if (!any) {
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
