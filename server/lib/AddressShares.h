#pragma once
// What each peer address holds of one thing the AP port gives out (its
// connections, the APs the domains keep for it), against a share per
// address: so that one address, however many connections it opens or APs it
// makes up, leaves the rest to every other address. IPv4 addresses, in host
// order (the AP port listens on IPv4 only).
//
// Any thread: one leaf lock. A hold (`hold`) gives its unit back when its
// last copy goes, which may be after the shares object is gone (an AP kept
// by a domain worker that outlives the registry).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace rrm {

class AddressShares {
public:
    explicit AddressShares(uint32_t share);
    AddressShares(const AddressShares&) = delete;
    AddressShares& operator=(const AddressShares&) = delete;

    // Whether the address may take one more.
    bool has_room(uint32_t address) const;
    // One more for the address, whatever its share (what was admitted
    // before it was counted).
    void add(uint32_t address);
    void remove(uint32_t address);
    // One more for the address, given back when the returned hold goes;
    // null when the address holds its share.
    std::shared_ptr<const void> hold(uint32_t address);

    uint32_t held(uint32_t address) const;
    uint32_t share() const;
    // Another share (tests; a port whose descriptors are few).
    void set_share(uint32_t share);
    // Nothing held by anyone (the counts of a port that closed).
    void clear();

    // "a.b.c.d".
    static std::string text(uint32_t address);

private:
    struct State {
        mutable std::mutex mutex;
        std::unordered_map<uint32_t, uint32_t> held;
        uint32_t share = 0;
        void remove(uint32_t address);
    };
    std::shared_ptr<State> state_;
};

}  // namespace rrm
