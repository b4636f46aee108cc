#pragma once
// Which domain each open AP session speaks for, as routing sees it.
//
// A session speaks for one AP in one domain. It holds the domain once the
// domain's worker took an AP on it, and already from the moment its
// "subscribe-request" for the domain is routed: an AP writes its next texts
// (clients that associated while it was away, a changed configuration) right
// behind its subscription, without waiting for the answer, and these must
// reach the worker behind the subscription instead of being dropped for a
// session that holds nothing yet.
//
// A session's routed subscriptions and unsubscriptions are kept in their
// order, as tenures: a tenure starts with the subscription routed for a
// domain while the session holds none, later subscriptions for the same
// domain join it, and the routed unsubscription of its AP ends it. Only the
// latest tenure may be live (not ended); it is the domain the session's
// texts go to. An AP that moves writes "unsubscribe A, subscribe B" and its
// texts for B in one write, or moves twice: the texts behind "subscribe B"
// go to B while "subscribe A, unsubscribe A" are still on their way, and A's
// worker, taking the AP on its ticket, learns that this tenure has ended
// already and does not contend with B for the session.
//
// Each routed subscription's document carries its own ticket
// (JsonReader::set_ticket); the ticket counts the subscription as on its way
// until its worker takes the AP on it (hold, before the answer leaves) or
// its document goes (handled, or dropped on any road: a full ring, a
// stopped worker, a domain that cannot be made), whichever comes first,
// once. A tenure with nothing on its way and no AP taken is gone.
//
// Bounded by the open sessions and the subscriptions on their way: a tenure
// lives while a ticket of it lives or a worker holds its AP, and a take
// drops the earlier tenures of its domain. Any thread; one leaf lock.

#include "BaseSession.h"
#include "MacAddress.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace rrm {

class SessionHolds : public std::enable_shared_from_this<SessionHolds> {
public:
    // The session's subscription of `ap` for `domain` is routed: the
    // session holds the domain while the returned ticket lives (or longer,
    // once an AP is taken on it). Null, and no mark, for no session, and
    // for a session whose live tenure is in another domain (its worker
    // refuses the subscription).
    std::shared_ptr<const void> mark(const BaseSession& session, const std::string& domain,
                                     const MacAddress& ap = MacAddress{});
    // A domain worker takes an AP on the session, on the subscription whose
    // ticket is `ticket` (JsonReader::ticket; null: none). True when the
    // worker may take it: the ticket's tenure (live, or already ended by a
    // routed unsubscription, which then follows it to the worker), or,
    // without one, a session whose live tenure is `domain` or that has
    // none. False when the session's live tenure is another domain's (told
    // in held_domain/held_ap). The ticket stops counting as on its way.
    bool hold(const BaseSession& session, const std::string& domain, const MacAddress& ap,
              std::string& held_domain, MacAddress& held_ap, const void* ticket = nullptr);
    // A domain worker handled the subscription of `ticket`: `taken` tells
    // whether the session holds an AP of that domain afterwards. A refused
    // one gives the tenure back unless another subscription of it is still
    // on its way.
    void settle(const BaseSession& session, const std::string& domain, bool taken,
                const void* ticket = nullptr);
    // Whether the session's texts for `domain` go to its worker: its live
    // tenure is there (an AP taken, or a subscription on its way).
    bool holds(const BaseSession& session, const std::string& domain) const;
    // Whether the session holds anything: an AP, or a subscription on its
    // way, in any tenure.
    bool holds_any(const BaseSession& session) const;
    // The domain's worker let the session's AP go (its unsubscription
    // handled, or its drop heard): the earliest tenure there whose AP was
    // taken holds none any more.
    void release(const BaseSession& session, const std::string& domain);
    // The unsubscription of `ap` from `domain` is routed, behind everything
    // the session routed before it: the live tenure ends when it is that
    // domain's and that AP's (the AP its subscription named), and the
    // session may subscribe elsewhere. Another AP's changes nothing.
    void leave(const BaseSession& session, const std::string& domain, const MacAddress& ap);
    // The session has ended.
    void forget(const BaseSession& session);
    void clear();
    // Sessions with a tenure.
    std::size_t size() const;

private:
    struct Tenure {
        uint64_t id = 0;
        std::string domain;
        MacAddress ap{};
        // Subscriptions of it on their way (tickets not yet spent).
        uint32_t on_way = 0;
        // The domain's worker holds an AP on the session.
        bool taken = false;
        // Its unsubscription is routed.
        bool ended = false;
    };
    using Tenures = std::deque<Tenure>;
    class Ticket;
    // A ticket went.
    void unmark(const Ticket& ticket);
    // The ticket's tenure, spending the ticket (once); null when it is gone.
    Tenure* spend(Tenures& tenures, const Ticket& ticket, uint32_t session);
    // Erases a tenure with nothing on its way and no AP, and the session's
    // entry with its last tenure.
    void tidy(uint32_t session);

    mutable std::mutex mutex;
    std::unordered_map<uint32_t, Tenures> holds_;
    uint64_t next_tenure = 1;
};

}  // namespace rrm
