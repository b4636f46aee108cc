#pragma once
// The order in which the AP port serves peer addresses at a stage of its
// ingest road where sessions wait: for room to receive their message, or
// for their address's turn to be read again once it has sent its texts for
// the second. Each address has its own queue of waiting sessions, in the
// order they began to wait; the addresses are served in turn, one session
// each, so one address with a thousand waiting sessions delays another's
// by one session, not a thousand. An address that cannot go on (its share
// is full, its texts for the second are spent) is passed over without
// losing its place among its own sessions.
//
// Beside the turns, what each address may send: texts a second, with a
// burst (`TextRate`). A connection of an address over its rate is read
// later, in its address's turn, so that one address costs at most a share
// of the parsing threads whatever the number of its connections.
//
// Not synchronised: the AP service thread's alone.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

namespace rrm {

class WebsockSession;

class AddressTurns {
public:
    using Session = std::shared_ptr<WebsockSession>;
    // What serving the first waiting session of an address came to.
    enum class Served {
        // It goes on: out of the queue, and its address to the back.
        taken,
        // It no longer waits (ended, or let on another way): out of the
        // queue, the address's next one is asked.
        gone,
        // Its address cannot go on now: passed over, keeping its place.
        pass,
        // Nothing more can go on now: serving stops.
        stop
    };

    void push(uint32_t address, Session session);
    // Serves the waiting sessions in turn between addresses until none can
    // go on: fn(address, session) -> Served.
    template <typename Fn>
    void serve(Fn fn);
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Addresses with sessions waiting.
    size_t addresses() const { return queues_.size(); }
    // Sessions of an address waiting.
    size_t waiting(uint32_t address) const;
    void clear();

private:
    std::unordered_map<uint32_t, std::deque<Session>> queues_;
    // Addresses with sessions waiting, the next to be served first.
    std::deque<uint32_t> order_;
    size_t count_ = 0;
};

template <typename Fn>
void AddressTurns::serve(Fn fn)
{
    // Passed-over addresses in a row: once every address was passed over
    // since the last that went on, none can.
    size_t passed = 0;
    while (!order_.empty() && passed < order_.size()) {
        const uint32_t address = order_.front();
        order_.pop_front();
        auto found = queues_.find(address);
        if (found == queues_.end())
            continue;
        std::deque<Session>& queue = found->second;
        Served result = Served::gone;
        while (!queue.empty()) {
            result = fn(address, queue.front());
            if (result != Served::gone)
                break;
            queue.pop_front();
            --count_;
        }
        if (result == Served::taken) {
            queue.pop_front();
            --count_;
            passed = 0;
        } else if (result == Served::pass) {
            ++passed;
        }
        if (queue.empty()) {
            queues_.erase(found);
            continue;
        }
        if (result == Served::stop) {
            order_.push_front(address);
            return;
        }
        order_.push_back(address);
    }
}

// Texts a second per address: a bucket of `burst` texts, filled at `rate`
// a second. A text is always taken (it was read already); the address is
// over its rate once its bucket is empty, and its connections then wait
// for their turn until it has filled again.
class TextRate {
public:
    TextRate(double rate, double burst) : rate_(rate), burst_(burst) {}

    void set(double rate, double burst)
    {
        rate_ = rate;
        burst_ = burst;
    }
    double rate() const { return rate_; }
    double burst() const { return burst_; }
    // One text of the address at now_s (seconds of a steady clock): false
    // when the address has gone over its rate with it.
    bool take(uint32_t address, double now_s);
    // Whether the address may send again.
    bool ready(uint32_t address, double now_s);
    // Forgets the addresses whose bucket is full again (they owe nothing).
    void forget_idle(double now_s);
    size_t addresses() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        double at_s = 0;
    };
    Bucket& refill(uint32_t address, double now_s);

    double rate_;
    double burst_;
    std::unordered_map<uint32_t, Bucket> buckets_;
};

}  // namespace rrm
