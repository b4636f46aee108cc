/*
 * Keeps a byte count per peer address and in total under one mutex, in a State that the budget and
 * every charge share, so a charge can still give its bytes back after the budget is gone. take and
 * resize first make room by giving up removed charges: the heaviest address that has removed
 * charges goes first, and within it the oldest sequence. Only then do they apply the per-address
 * share and the CEILING_FACTOR ceiling. set_removed stamps a charge with a sequence as it enters
 * an address's removed map, and the destructor unlists it and subtracts. A given-up charge stays
 * out of the sums until set_removed(false) counts it again.
 */
#include "ApBudget.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

namespace rrm {

// Held through a shared_ptr by the budget and by each charge it made, so it lives as long as the
// last of them. Every field here, and the guarded fields of every charge, is touched only under
// `mutex`.
struct ApBudget::State {
    std::mutex mutex;
    uint64_t bound = 0;
    uint64_t total = 0;
    uint64_t next_id = 0;
    // Stamps charges as they become removed. Since it only grows, the smallest key in an address's
    // removed map is the charge removed longest ago.
    uint64_t next_seq = 0;
    struct Address {
        uint64_t bytes = 0;
        // Its removed APs, oldest first.
        std::map<uint64_t, ApCharge*> removed;
    };
    // An address has an entry only while it holds bytes or removed charges, because subtract
    // erases it otherwise. So its size is the count of addresses keeping APs that beyond_share and
    // addresses() use.
    std::unordered_map<uint32_t, Address> addresses;

    void add(ApCharge& charge, uint64_t bytes)
    {
        // operator[] makes the entry when an address takes its first charge.
        addresses[charge.address_].bytes += bytes;
        total += bytes;
    }
    void subtract(ApCharge& charge, uint64_t bytes)
    {
        auto it = addresses.find(charge.address_);
        if (it == addresses.end())
            return;
        // Both values are clamped at zero, so subtracting more than is counted leaves 0 instead of
        // wrapping. For example, an address at 100 bytes less 150 stays at 0.
        it->second.bytes -= std::min(bytes, it->second.bytes);
        total -= std::min(bytes, total);
        if (it->second.bytes == 0 && it->second.removed.empty())
            addresses.erase(it);
    }
    void unlist_removed(ApCharge& charge)
    {
        auto it = addresses.find(charge.address_);
        if (it != addresses.end())
            it->second.removed.erase(charge.removed_seq_);
    }
    // Gives up removed APs, the oldest of the address holding the most
    // first, until `bytes` more fit within the bound or none is left.
    void make_room(uint64_t bytes, std::vector<GiveUp>& give_up)
    {
        while (total + bytes > bound) {
            Address* heaviest = nullptr;
            for (auto& entry : addresses)
                if (!entry.second.removed.empty() &&
                    (heaviest == nullptr || entry.second.bytes > heaviest->bytes))
                    heaviest = &entry.second;
            // No address has removed charges left, so the caller decides with the sum still past
            // the bound.
            if (heaviest == nullptr)
                return;
            ApCharge* oldest = heaviest->removed.begin()->second;
            heaviest->removed.erase(heaviest->removed.begin());
            // Marked so that the charge's destructor and resize no longer count it; its bytes
            // leave the sum in the call below.
            oldest->given_up_ = true;
            give_up.push_back(GiveUp{oldest->domain_, oldest->ap_, oldest->id_});
            subtract(*oldest, oldest->bytes_);
        }
    }
    // The address would hold more than its share: the bound divided among
    // the addresses keeping APs, itself among them.
    bool beyond_share(uint32_t address, uint64_t after) const
    {
        std::size_t n = addresses.size();
        if (addresses.count(address) == 0)
            ++n;
        // Example: with a bound of 1,000, three addresses keeping APs and a fourth asking, the
        // share is 1,000 / 4 = 250, so 260 bytes after the charge is beyond it.
        return after > bound / (n == 0 ? 1 : n);
    }
    uint64_t held(uint32_t address) const
    {
        auto it = addresses.find(address);
        return it == addresses.end() ? 0 : it->second.bytes;
    }
};

ApBudget::ApBudget(uint64_t bound) : state_(std::make_shared<State>())
{
    state_->bound = bound;
}

std::shared_ptr<ApCharge> ApBudget::take(uint32_t address, const std::string& domain,
                                         const MacAddress& ap, uint64_t bytes,
                                         std::vector<GiveUp>& give_up)
{
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.mutex);
    // Room is made first, so removed APs may be given up even when the newcomer is then refused.
    s.make_room(bytes, give_up);
    // The share and the ceiling apply only past the bound. Example: with a bound of 1,000 and
    // CEILING_FACTOR 2, at 1,900 in all a 200-byte AP is refused even within its share, since
    // 2,100 > 2,000.
    if (s.total + bytes > s.bound) {
        if (s.beyond_share(address, s.held(address) + bytes) ||
            s.total + bytes > s.bound * CEILING_FACTOR)
            return nullptr;
    }
    std::shared_ptr<ApCharge> charge(new ApCharge());
    charge->state_ = state_;
    // Ids start at 1 and this budget never hands out the same one twice.
    charge->id_ = ++s.next_id;
    charge->address_ = address;
    charge->domain_ = domain;
    charge->ap_ = ap;
    charge->bytes_ = bytes;
    s.add(*charge, bytes);
    return charge;
}

bool ApBudget::resize(ApCharge& charge, uint64_t bytes, std::vector<GiveUp>& give_up)
{
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.mutex);
    // A given-up charge is outside the sum. Only its size is kept, to be counted again if
    // set_removed(false) brings it back.
    if (charge.given_up_) {
        charge.bytes_ = bytes;
        return true;
    }
    const uint64_t before = charge.bytes_;
    // Subtracting the whole size and then adding the new one may erase and recreate the address's
    // entry; the net change to the sum is bytes - before.
    s.subtract(charge, before);
    charge.bytes_ = bytes;
    // Counted before the room is made, so that this AP's address weighs
    // what it now holds; this AP itself is active (a removed one does not
    // grow) and is never given up here.
    s.add(charge, bytes);
    // A shrink, or a growth that still fits, needs nothing given up.
    if (bytes <= before || s.total <= s.bound)
        return true;
    // With zero extra bytes, this gives up removed APs until the sum, which already holds the new
    // size, fits.
    s.make_room(0, give_up);
    if (s.total <= s.bound)
        return true;
    // The new size stays counted even when this returns false.
    return !s.beyond_share(charge.address_, s.held(charge.address_)) &&
           s.total <= s.bound * CEILING_FACTOR;
}

uint64_t ApBudget::bound() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->bound;
}

uint64_t ApBudget::total() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->total;
}

uint64_t ApBudget::held(uint32_t address) const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->held(address);
}

std::size_t ApBudget::addresses() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->addresses.size();
}

ApCharge::~ApCharge()
{
    // Without a state there is no budget to give bytes back to.
    if (!state_)
        return;
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Unlisted first, so make_room can never reach a destroyed charge through the removed map.
    if (removed_)
        state_->unlist_removed(*this);
    // make_room already subtracted the bytes of a given-up charge.
    if (!given_up_)
        state_->subtract(*this, bytes_);
}

uint64_t ApCharge::bytes() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return bytes_;
}

bool ApCharge::given_up() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return given_up_;
}

void ApCharge::set_removed(bool removed)
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    // Calling again with the same value changes nothing, so a charge is listed in the removed map
    // at most once.
    if (removed == removed_)
        return;
    removed_ = removed;
    if (removed) {
        // A fresh, larger sequence makes this charge the newest removed one of its address.
        removed_seq_ = ++state_->next_seq;
        // operator[] creates the address entry if needed. A non-empty removed map keeps that entry
        // alive even at zero bytes.
        state_->addresses[address_].removed.emplace(removed_seq_, this);
        return;
    }
    state_->unlist_removed(*this);
    // Given up and back before its domain forgot it: it counts again.
    if (given_up_) {
        given_up_ = false;
        // Counted again without making room, so the sum may pass the bound here.
        state_->add(*this, bytes_);
    }
}

}  // namespace rrm
