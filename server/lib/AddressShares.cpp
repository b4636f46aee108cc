/*
 * Counts, for each IPv4 address, the units it holds against one share, in a map guarded by the
 * state's mutex, which every method locks; a count that drops to zero is erased, so an address
 * missing from the map holds nothing.
 */
#include "AddressShares.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace rrm {

AddressShares::AddressShares(uint32_t share) : state_(std::make_shared<State>())
{
    state_->share = share;
}

bool AddressShares::has_room(uint32_t address) const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    auto it = state_->held.find(address);
    return it == state_->held.end() || it->second < state_->share;
}

void AddressShares::add(uint32_t address)
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    ++state_->held[address];
}

void AddressShares::State::remove(uint32_t address)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = held.find(address);
    // Removing an address that holds nothing is ignored, so an extra remove cannot make a count
    // wrap below zero.
    if (it == held.end())
        return;
    // An address that holds nothing takes no room in the map.
    if (--it->second == 0)
        held.erase(it);
}

void AddressShares::remove(uint32_t address)
{
    state_->remove(address);
}

std::shared_ptr<const void> AddressShares::hold(uint32_t address)
{
    {
        std::lock_guard<std::mutex> guard(state_->mutex);
        // operator[] inserts a zero count for a new address; when the share is 0, that entry is
        // erased again so that a refused address leaves nothing in the map.
        uint32_t& held = state_->held[address];
        if (held >= state_->share) {
            if (held == 0)
                state_->held.erase(address);
            return nullptr;
        }
        ++held;
    }
    // The deleter's copy of the shared_ptr keeps the state alive for as long as any copy of the
    // hold exists.
    std::shared_ptr<State> state = state_;
    // Points at the state only to be non-null; the deleter gives the unit
    // back.
    return std::shared_ptr<const void>(state.get(),
                                       [state, address](const void*) { state->remove(address); });
}

uint32_t AddressShares::held(uint32_t address) const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    auto it = state_->held.find(address);
    return it == state_->held.end() ? 0 : it->second;
}

uint32_t AddressShares::share() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->share;
}

void AddressShares::set_share(uint32_t share)
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->share = share;
}

void AddressShares::clear()
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->held.clear();
}

std::string AddressShares::text(uint32_t address)
{
    in_addr in{};
    in.s_addr = htonl(address);
    char buffer[INET_ADDRSTRLEN] = {0};
    return ::inet_ntop(AF_INET, &in, buffer, sizeof buffer) ? buffer : "unknown";
}

}  // namespace rrm
