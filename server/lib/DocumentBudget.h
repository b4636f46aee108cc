#pragma once
// What parsed AP messages may hold while they wait for their domain's
// worker: each document is charged, in the bytes its arena took, to its
// domain's account and to the total, from the moment a worker's queue takes
// it until the document is freed (the charge travels with the document,
// JsonReader::set_charge). A document that does not fit is not queued: its
// sender waits, as for a full queue (docs/ARCHITECTURE.md, "What AP messages
// may cost").
//
// The total is shared by every domain; so that domains that fill it do not
// hold up the others, a domain that holds less than `floor` may take a
// document of at most `floor` bytes whatever the total holds.
//
// Charges are taken on the parsing threads and released wherever the last
// document goes (a domain worker's thread, usually): counters only, no lock.

#include <atomic>
#include <cstdint>
#include <memory>

namespace rrm {

// One domain's documents; a domain worker has one. A charge keeps its
// account alive, so documents may outlive their worker.
struct DocumentAccount {
    std::atomic<uint64_t> held{0};
};

class DocumentBudget {
public:
    DocumentBudget(uint64_t per_domain, uint64_t total, uint64_t floor);
    DocumentBudget(const DocumentBudget&) = delete;
    DocumentBudget& operator=(const DocumentBudget&) = delete;

    // The charge of `bytes` to the account and the total, released when the
    // returned hold goes; null when they have no room for it.
    std::shared_ptr<const void> charge(const std::shared_ptr<DocumentAccount>& account, uint64_t bytes);
    // Whether a charge of `bytes` would fit now.
    bool has_room(const DocumentAccount& account, uint64_t bytes) const;

    uint64_t held() const { return state_->total.load(std::memory_order_relaxed); }
    uint64_t per_domain() const { return per_domain_; }
    uint64_t total() const { return total_; }
    uint64_t floor() const { return floor_; }
    // Smaller bounds for tests; before any charge.
    void set_bounds(uint64_t per_domain, uint64_t total, uint64_t floor)
    {
        per_domain_ = per_domain;
        total_ = total;
        floor_ = floor;
    }

private:
    struct State {
        std::atomic<uint64_t> total{0};
    };
    bool domain_fits(uint64_t held, uint64_t bytes) const;
    bool total_fits(uint64_t total, uint64_t domain_held, uint64_t bytes) const;

    uint64_t per_domain_;
    uint64_t total_;
    uint64_t floor_;
    // Shared with the charges, which may be released after the budget is
    // gone (a document still queued in a worker that outlives the registry).
    std::shared_ptr<State> state_;
};

}  // namespace rrm
