#include "SessionHolds.h"

#include <utility>

namespace rrm {

// Lives with the subscription's document; it may outlive the registry (a
// document freed late), hence the shared hold on the table.
class SessionHolds::Ticket {
public:
    Ticket(std::shared_ptr<SessionHolds> table, uint32_t session, std::string domain)
        : table_(std::move(table)), session_(session), domain_(std::move(domain))
    {
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { table_->unmark(session_, domain_); }

private:
    std::shared_ptr<SessionHolds> table_;
    uint32_t session_;
    std::string domain_;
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

void SessionHolds::unmark(uint32_t session, const std::string& domain)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = holds_.find(session);
    // Gone with its session, or given to another domain meanwhile.
    if (it == holds_.end() || it->second.domain != domain || it->second.routed == 0)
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
                        const MacAddress& ap, std::string& held_domain, MacAddress& held_ap)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = holds_.find(session.id);
    if (it == holds_.end()) {
        Hold hold;
        hold.domain = domain;
        hold.ap = ap;
        hold.taken = true;
        holds_.emplace(session.id, std::move(hold));
        return true;
    }
    Hold& hold = it->second;
    if (hold.domain == domain) {
        hold.ap = ap;
        hold.taken = true;
        return true;
    }
    if (!hold.taken) {
        hold.domain = domain;
        hold.ap = ap;
        hold.taken = true;
        hold.routed = 0;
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
