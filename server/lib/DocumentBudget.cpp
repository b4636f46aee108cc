#include "DocumentBudget.h"

namespace rrm {

DocumentBudget::DocumentBudget(uint64_t per_domain, uint64_t total, uint64_t floor)
    : per_domain_(per_domain), total_(total), floor_(floor), state_(std::make_shared<State>())
{
}

bool DocumentBudget::domain_fits(uint64_t held, uint64_t bytes) const
{
    // A document larger than the whole account still goes alone.
    return held == 0 || held + bytes <= per_domain_;
}

bool DocumentBudget::total_fits(uint64_t total, uint64_t domain_held, uint64_t bytes) const
{
    if (total == 0 || total + bytes <= total_)
        return true;
    // A domain that waits for little is not held up by those that fill the
    // total.
    return domain_held < floor_ && bytes <= floor_;
}

bool DocumentBudget::has_room(const DocumentAccount& account, uint64_t bytes) const
{
    const uint64_t held = account.held.load(std::memory_order_relaxed);
    return domain_fits(held, bytes) &&
           total_fits(state_->total.load(std::memory_order_relaxed), held, bytes);
}

std::shared_ptr<const void> DocumentBudget::charge(const std::shared_ptr<DocumentAccount>& account,
                                                   uint64_t bytes)
{
    uint64_t held = account->held.load(std::memory_order_relaxed);
    do {
        if (!domain_fits(held, bytes))
            return nullptr;
    } while (!account->held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    uint64_t total = state_->total.load(std::memory_order_relaxed);
    do {
        if (!total_fits(total, held, bytes)) {
            account->held.fetch_sub(bytes, std::memory_order_relaxed);
            return nullptr;
        }
    } while (!state_->total.compare_exchange_weak(total, total + bytes, std::memory_order_relaxed));
    std::shared_ptr<State> state = state_;
    std::shared_ptr<DocumentAccount> owner = account;
    // The hold points at the account only to be non-null; its deleter gives
    // the bytes back.
    return std::shared_ptr<const void>(account.get(), [state, owner, bytes](const void*) {
        owner->held.fetch_sub(bytes, std::memory_order_relaxed);
        state->total.fetch_sub(bytes, std::memory_order_relaxed);
    });
}

}  // namespace rrm
