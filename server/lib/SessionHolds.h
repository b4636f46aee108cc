#pragma once
// Which domain each open AP session speaks for, as routing sees it.
//
// A session speaks for one AP in one domain. It holds the domain once the
// domain's worker took an AP on it, and already from the moment its
// "subscribe-request" for the domain is routed: an AP writes its next texts
// (clients that associated while it was away, a changed configuration) right
// behind its subscription, without waiting for the answer, and these must
// reach the worker behind the subscription instead of being dropped for a
// session that holds nothing yet. The routed subscription's document carries
// a ticket (JsonReader::set_ticket); when the document goes (handled by the
// worker, or dropped on any road: a full ring, a stopped worker, a domain
// that cannot be made), the mark goes with it, unless the worker took an AP
// on the session meanwhile. A session that subscribed nowhere in a domain
// never holds it.
//
// Bounded by the open sessions and the subscriptions on their way: one entry
// per session. Any thread; one leaf lock.

#include "BaseSession.h"
#include "MacAddress.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace rrm {

class SessionHolds : public std::enable_shared_from_this<SessionHolds> {
public:
    // The session's subscription for `domain` is routed: the session holds
    // the domain while the returned ticket lives (or longer, once an AP is
    // taken). Null, and no mark, for no session, and for a session that
    // holds another domain (whose worker refuses the subscription).
    std::shared_ptr<const void> mark(const BaseSession& session, const std::string& domain);
    // A domain worker handled a subscription of the session: `taken` tells
    // whether the session holds an AP of that domain afterwards. A session
    // that holds none keeps the domain only while another subscription of
    // it is on its way.
    void settle(const BaseSession& session, const std::string& domain, bool taken);
    // A domain worker takes an AP on the session: true when the session
    // holds nothing yet, or `domain` (then it holds `ap` there); false when
    // an AP of another domain is taken on it (told in held_domain/held_ap).
    // A session whose subscription for another domain is merely on its way
    // is given to `domain`: the first worker to take an AP wins, and the
    // other refuses. `ticket`: the subscription's (JsonReader::ticket), no
    // longer counted as on its way once the AP is taken.
    bool hold(const BaseSession& session, const std::string& domain, const MacAddress& ap,
              std::string& held_domain, MacAddress& held_ap, const void* ticket = nullptr);
    // Whether the session holds `domain` (an AP taken, or a subscription on
    // its way).
    bool holds(const BaseSession& session, const std::string& domain) const;
    // Whether the session holds any domain.
    bool holds_any(const BaseSession& session) const;
    // The session's AP left `domain` (unsubscribed, or its drop heard): it
    // holds the domain only while a subscription of it is on its way.
    void release(const BaseSession& session, const std::string& domain);
    // The unsubscription of the session's AP `ap` from `domain` is routed
    // (behind everything the session routed before it): from now on the
    // session holds the domain only while a subscription of it is on its
    // way, and may subscribe elsewhere. An unsubscription of another AP, or
    // one of a subscription not yet taken, changes nothing.
    void leave(const BaseSession& session, const std::string& domain, const MacAddress& ap);
    // The session has ended.
    void forget(const BaseSession& session);
    void clear();
    std::size_t size() const;

private:
    struct Hold {
        std::string domain;
        MacAddress ap{};
        // The domain's worker holds an AP on the session.
        bool taken = false;
        // Subscriptions for the domain on their way (their tickets alive).
        uint32_t routed = 0;
    };
    class Ticket;
    // A ticket went.
    void unmark(const Ticket& ticket);

    mutable std::mutex mutex;
    std::unordered_map<uint32_t, Hold> holds_;
};

}  // namespace rrm
