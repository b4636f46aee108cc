/*
 * Keeps a queue of waiting sessions for each address, served round-robin, and a token bucket for
 * each address that is refilled only when it is queried.
 */
#include "AddressScheduler.h"

#include <algorithm>

namespace rrm {

void AddressTurns::push(uint32_t address, Session session)
{
    auto& queue = queues_[address];
    if (queue.empty())
        order_.push_back(address);
    queue.push_back(std::move(session));
    ++count_;
}

size_t AddressTurns::waiting(uint32_t address) const
{
    auto it = queues_.find(address);
    return it == queues_.end() ? 0 : it->second.size();
}

void AddressTurns::clear()
{
    queues_.clear();
    order_.clear();
    count_ = 0;
}

TextRate::Bucket& TextRate::refill(uint32_t address, double now_s)
{
    auto found = buckets_.find(address);
    if (found == buckets_.end()) {
        Bucket& fresh = buckets_[address];
        fresh.tokens = burst_;
        fresh.at_s = now_s;
        return fresh;
    }
    Bucket& bucket = found->second;
    // The refill is lazy: at rate 2 and burst 5, a bucket of 1 token last seen 1.5 s ago becomes
    // min(5, 1 + 3) = 4; a now_s not later than at_s changes nothing.
    if (now_s > bucket.at_s) {
        bucket.tokens = std::min(burst_, bucket.tokens + (now_s - bucket.at_s) * rate_);
        bucket.at_s = now_s;
    }
    return bucket;
}

bool TextRate::take(uint32_t address, double now_s)
{
    Bucket& bucket = refill(address, now_s);
    // The text is counted even when it overdraws, so tokens can go negative and the address must
    // wait longer before it is ready again.
    bucket.tokens -= 1;
    return bucket.tokens >= 0;
}

bool TextRate::ready(uint32_t address, double now_s)
{
    return refill(address, now_s).tokens >= 1;
}

void TextRate::forget_idle(double now_s)
{
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        Bucket& bucket = it->second;
        // The refill is computed here but not stored: a bucket that would be full by now is
        // dropped, and the address's next text recreates it full.
        if (bucket.tokens + (now_s - bucket.at_s) * rate_ >= burst_)
            it = buckets_.erase(it);
        else
            ++it;
    }
}

}  // namespace rrm
