#include "SessionHolds.h"

#include <algorithm>
#include <utility>

namespace rrm {

// Lives with the subscription's document; it may outlive the registry (a
// document freed late), hence the shared hold on the table.
class SessionHolds::Ticket {
public:
    Ticket(std::shared_ptr<SessionHolds> table, uint32_t session, uint64_t tenure)
        : session_(session), tenure_(tenure), table_(std::move(table))
    {
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { table_->unmark(*this); }

    const uint32_t session_;
    const uint64_t tenure_;
    // No longer counted as on its way: its AP was taken, or its worker
    // settled it. Under the table's lock.
    mutable bool spent_ = false;

private:
    std::shared_ptr<SessionHolds> table_;
};

std::shared_ptr<const void> SessionHolds::mark(const BaseSession& session,
                                               const std::string& domain, const MacAddress& ap)
{
    if (session.id == 0)
        return nullptr;
    uint64_t tenure = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        Tenures& tenures = holds_[session.id];
        if (tenures.empty() || tenures.back().ended) {
            Tenure fresh;
            fresh.id = next_tenure++;
            fresh.domain = domain;
            fresh.ap = ap;
            tenures.push_back(std::move(fresh));
        } else if (tenures.back().domain != domain) {
            return nullptr;
        }
        ++tenures.back().on_way;
        tenure = tenures.back().id;
    }
    return std::make_shared<Ticket>(shared_from_this(), session.id, tenure);
}

SessionHolds::Tenure* SessionHolds::spend(Tenures& tenures, const Ticket& ticket,
                                          uint32_t session)
{
    if (ticket.session_ != session)
        return nullptr;
    auto it = std::find_if(tenures.begin(), tenures.end(),
                           [&](const Tenure& t) { return t.id == ticket.tenure_; });
    if (it == tenures.end())
        return nullptr;
    if (!ticket.spent_) {
        ticket.spent_ = true;
        if (it->on_way > 0)
            --it->on_way;
    }
    return &*it;
}

void SessionHolds::tidy(uint32_t session)
{
    auto it = holds_.find(session);
    if (it == holds_.end())
        return;
    Tenures& tenures = it->second;
    tenures.erase(std::remove_if(tenures.begin(), tenures.end(),
                                 [](const Tenure& t) { return t.on_way == 0 && !t.taken; }),
                  tenures.end());
    if (tenures.empty())
        holds_.erase(it);
}

void SessionHolds::unmark(const Ticket& ticket)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (ticket.spent_)
        return;
    auto it = holds_.find(ticket.session_);
    // Gone with its session.
    if (it == holds_.end())
        return;
    spend(it->second, ticket, ticket.session_);
    tidy(ticket.session_);
}

bool SessionHolds::hold(const BaseSession& session, const std::string& domain,
                        const MacAddress& ap, std::string& held_domain, MacAddress& held_ap,
                        const void* ticket)
{
    std::lock_guard<std::mutex> guard(mutex);
    Tenures& tenures = holds_[session.id];
    // The subscription is decided here, before its answer leaves: from now
    // on it is no longer on its way, though its document lives on a while.
    // Counted until its document went, it kept the AP's unsubscription that
    // follows the answer from ending the tenure.
    const Ticket* const own_ticket = static_cast<const Ticket*>(ticket);
    Tenure* own = own_ticket ? spend(tenures, *own_ticket, session.id) : nullptr;
    if (own && own->domain != domain)
        own = nullptr;
    if (!own) {
        // Without a ticket (a session that ended meanwhile, a caller that
        // routes nothing): the live tenure decides.
        if (!tenures.empty() && !tenures.back().ended && tenures.back().domain != domain) {
            held_domain = tenures.back().domain;
            held_ap = tenures.back().ap;
            tidy(session.id);
            return false;
        }
        if (tenures.empty() || tenures.back().ended) {
            Tenure fresh;
            fresh.id = next_tenure++;
            fresh.domain = domain;
            tenures.push_back(std::move(fresh));
        }
        own = &tenures.back();
    }
    own->taken = true;
    own->ap = ap;
    // The domain's worker takes its messages in their order: its earlier
    // tenures there were handled before this one (a release that never
    // came, its unsubscription lost on the way, leaves none behind).
    const uint64_t id = own->id;
    tenures.erase(std::remove_if(tenures.begin(), tenures.end(),
                                 [&](const Tenure& t) { return t.domain == domain && t.id < id; }),
                  tenures.end());
    return true;
}

void SessionHolds::settle(const BaseSession& session, const std::string& domain, bool taken,
                          const void* ticket)
{
    if (session.id == 0)
        return;
    std::lock_guard<std::mutex> guard(mutex);
    auto it = holds_.find(session.id);
    if (it == holds_.end())
        return;
    Tenures& tenures = it->second;
    Tenure* own = ticket ? spend(tenures, *static_cast<const Ticket*>(ticket), session.id) : nullptr;
    if (own && own->domain != domain)
        own = nullptr;
    if (!own && !ticket) {
        // A subscription routed without a mark: the domain's latest tenure.
        for (auto t = tenures.rbegin(); t != tenures.rend() && !own; ++t)
            if (t->domain == domain)
                own = &*t;
    }
    if (own && !taken)
        own->taken = false;
    tidy(session.id);
}

bool SessionHolds::holds(const BaseSession& session, const std::string& domain) const
{
    if (session.id == 0)
        return false;
    std::lock_guard<std::mutex> guard(mutex);
    auto it = holds_.find(session.id);
    return it != holds_.end() && !it->second.empty() && !it->second.back().ended &&
           it->second.back().domain == domain;
}

bool SessionHolds::holds_any(const BaseSession& session) const
{
    if (session.id == 0)
        return false;
    std::lock_guard<std::mutex> guard(mutex);
    return holds_.count(session.id) != 0;
}

void SessionHolds::release(const BaseSession& session, const std::string& domain)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = holds_.find(session.id);
    if (it == holds_.end())
        return;
    for (Tenure& t : it->second)
        if (t.domain == domain && t.taken) {
            t.taken = false;
            break;
        }
    tidy(session.id);
}

void SessionHolds::leave(const BaseSession& session, const std::string& domain,
                         const MacAddress& ap)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = holds_.find(session.id);
    if (it == holds_.end() || it->second.empty())
        return;
    Tenure& live = it->second.back();
    if (live.ended || live.domain != domain || live.ap != ap)
        return;
    live.ended = true;
    tidy(session.id);
}

void SessionHolds::forget(const BaseSession& session)
{
    std::lock_guard<std::mutex> guard(mutex);
    holds_.erase(session.id);
}

void SessionHolds::clear()
{
    std::lock_guard<std::mutex> guard(mutex);
    holds_.clear();
}

std::size_t SessionHolds::size() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return holds_.size();
}

}  // namespace rrm
