#pragma once
// What the domains keep of APs, in bytes as the AP model estimates them
// (ApEntry::kept_bytes), per peer address and in all: a bound on the sum,
// so that the server stays within a stated memory whatever the number of
// addresses (the share of APs per address alone let each address add
// about a gigabyte of the largest APs).
//
// Each AP a peer subscribed holds a charge (ApCharge) for as long as its
// domain keeps it, active or removed (the deleted map marks it removed,
// ApMap::holds_removed). Past the bound:
// - removed APs are given up, the oldest first of the address holding the
//   most bytes (of those that hold removed APs), until the newcomer fits;
//   the caller tells their domains to forget them (their bytes count as
//   freed at once);
// - a new AP, or an AP that grew, of an address holding more than its share
//   (the bound divided among the addresses keeping APs) is refused;
// - an address within its share still gets its AP, up to CEILING_FACTOR
//   times the bound in all, past which every new AP is refused.
//
// Any thread: one leaf lock. A charge gives its bytes back when its AP
// goes, which may be after the budget is gone.

#include "MacAddress.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rrm {

class ApCharge;

class ApBudget {
public:
    static constexpr uint64_t CEILING_FACTOR = 2;

    explicit ApBudget(uint64_t bound);
    ApBudget(const ApBudget&) = delete;
    ApBudget& operator=(const ApBudget&) = delete;

    // A removed AP given up to make room: its domain forgets it (the AP
    // under that MAC whose charge has that id).
    struct GiveUp {
        std::string domain;
        MacAddress ap;
        uint64_t id = 0;
    };

    // A new AP of `address` in `domain`, of `bytes`: its charge, or null
    // when it is refused; the removed APs given up for it are added to
    // `give_up`.
    std::shared_ptr<ApCharge> take(uint32_t address, const std::string& domain,
                                   const MacAddress& ap, uint64_t bytes,
                                   std::vector<GiveUp>& give_up);
    // The AP's size changed: false when it grew and its address holds more
    // than its share while the sum is past the bound (the caller closes
    // its session); the new size is counted either way.
    bool resize(ApCharge& charge, uint64_t bytes, std::vector<GiveUp>& give_up);

    uint64_t bound() const;
    uint64_t total() const;
    uint64_t held(uint32_t address) const;
    // Addresses keeping APs.
    std::size_t addresses() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// One AP's bytes in the budget. Made only by ApBudget::take.
class ApCharge {
public:
    ~ApCharge();
    ApCharge(const ApCharge&) = delete;
    ApCharge& operator=(const ApCharge&) = delete;

    uint64_t id() const { return id_; }
    uint32_t address() const { return address_; }
    uint64_t bytes() const;
    // The AP entered (true) or left (false) a map of removed APs.
    void set_removed(bool removed);
    bool given_up() const;

private:
    friend class ApBudget;
    friend struct ApBudget::State;
    ApCharge() = default;

    std::shared_ptr<ApBudget::State> state_;
    uint64_t id_ = 0;
    uint32_t address_ = 0;
    std::string domain_;
    MacAddress ap_;
    // Guarded by the state's lock.
    uint64_t bytes_ = 0;
    bool removed_ = false;
    uint64_t removed_seq_ = 0;
    bool given_up_ = false;
};

}  // namespace rrm
