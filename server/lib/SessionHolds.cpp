#include "SessionHolds.h"

#include <utility>

namespace rrm {

// Lives with the subscription's document; it may outlive the registry (a
// document freed late), hence the shared hold on the table.
class SessionHolds::Ticket {
public:
    Ticket(std::shared_ptr<SessionHolds> table, uint32_t session, std::string domain)
        : session_(session), domain_(std::move(domain)), table_(std::move(table))
    {
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { table_->unmark(*this); }

    const uint32_t session_;
    const std::string domain_;
    // The worker took an AP on the subscription (SessionHolds::hold): its
    // count is no longer among those on their way. Under the table's lock.
    mutable bool spent_ = false;

private:
    std::shared_ptr<SessionHolds> table_;
};

std::shared_ptr<const void> SessionHolds::mark(const BaseSession& session,
                                               const std::string& domain)
{
    if (session.id == 0)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = holds_.find(session.id);
        if (it == holds_.end()) {
            Hold hold;
            hold.domain = domain;
            it = holds_.emplace(session.id, std::move(hold)).first;
        } else if (it->second.domain != domain) {
            return nullptr;
        }
        ++it->second.routed;
    }
    return std::make_shared<Ticket>(shared_from_this(), session.id, domain);
}

void SessionHolds::unmark(const Ticket& ticket)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (ticket.spent_)
        return;
    auto it = holds_.find(ticket.session_);
    // Gone with its session, or given to another domain meanwhile.
    if (it == holds_.end() || it->second.domain != ticket.domain_ || it->second.routed == 0)
        return;
    if (--it->second.routed == 0 && !it->second.taken)
        holds_.erase(it);
}

void SessionHolds::settle(const BaseSession& session, const std::string& domain, bool taken)
{
    if (session.id == 0)
        return;
    std::lock_guard<std::mutex> guard(mutex);
    auto it = holds_.find(session.id);
    if (it == holds_.end() || it->second.domain != domain)
        return;
    it->second.taken = taken;
    if (!taken && it->second.routed == 0)
        holds_.erase(it);
}

bool SessionHolds::hold(const BaseSession& session, const std::string& domain,
                        const MacAddress& ap, std::string& held_domain, MacAddress& held_ap,
                        const void* ticket)
{
    std::lock_guard<std::mutex> guard(mutex);
    // The subscription is decided here, before its answer leaves: from now
    // on it is no longer on its way, though its document lives on a while.
    // Counted until its document went, it kept the AP's unsubscription that
    // follows the answer from ending the hold (leave), and the subscription
    // to another domain and the texts behind it found the session still
    // holding this one (no mark; the texts dropped in routing).
    const Ticket* const own = static_cast<const Ticket*>(ticket);
    const auto spend = [&](Hold& hold, bool counted) {
        if (!own || own->spent_ || own->session_ != session.id || own->domain_ != domain)
            return;
        own->spent_ = true;
        if (counted && hold.routed > 0)
            --hold.routed;
    };
    auto it = holds_.find(session.id);
    if (it == holds_.end()) {
        Hold hold;
        hold.domain = domain;
        hold.ap = ap;
        hold.taken = true;
        spend(holds_.emplace(session.id, std::move(hold)).first->second, false);
        return true;
    }
    Hold& hold = it->second;
    if (hold.domain == domain) {
        hold.ap = ap;
        hold.taken = true;
        spend(hold, true);
        return true;
    }
    if (!hold.taken) {
        hold.domain = domain;
        hold.ap = ap;
        hold.taken = true;
        hold.routed = 0;
        spend(hold, false);
        return true;
    }
    held_domain = hold.domain;
    held_ap = hold.ap;
    return false;
}

bool SessionHolds::holds(const BaseSession& session, const std::string& domain) const
{
    if (session.id == 0)
        return false;
    std::lock_guard<std::mutex> guard(mutex);
    auto it = holds_.find(session.id);
    return it != holds_.end() && it->second.domain == domain;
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
    if (it == holds_.end() || it->second.domain != domain)
        return;
    if (it->second.routed == 0)
        holds_.erase(it);
    else
        it->second.taken = false;
}

void SessionHolds::leave(const BaseSession& session, const std::string& domain,
                         const MacAddress& ap)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = holds_.find(session.id);
    if (it == holds_.end() || it->second.domain != domain || !it->second.taken ||
        it->second.ap != ap)
        return;
    if (it->second.routed == 0)
        holds_.erase(it);
    else
        it->second.taken = false;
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
