#pragma once
// Connections of the AP port that have not brought their upgrade request yet,
// each with the time by which it must: closed oldest first, a share at a
// time. Every connection waits as long, so the order of arrival is the order
// of the deadlines: adding, finishing and taking the next cost O(1) however
// many wait.
//
// Not locked: the AP service thread's alone.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace rrm {

class UpgradeDeadlines {
public:
    using Key = const void*;

    explicit UpgradeDeadlines(int64_t wait_ms);
    UpgradeDeadlines(const UpgradeDeadlines&) = delete;
    UpgradeDeadlines& operator=(const UpgradeDeadlines&) = delete;

    // The connection arrived at `now_ms` (a clock that does not go back).
    // One already waiting keeps its deadline.
    void add(Key connection, int64_t now_ms);
    // It brought its head, or it closed: no deadline any more.
    void remove(Key connection);
    bool waiting(Key connection) const;

    // Up to `most` connections whose time ran out by `now_ms`, oldest
    // first, appended to `out` and no longer waiting.
    size_t take_due(int64_t now_ms, size_t most, std::vector<Key>& out);
    // The earliest deadline; -1 when none waits.
    int64_t next_due_ms() const;

    size_t size() const { return order_.size(); }
    int64_t wait_ms() const { return wait_ms_; }
    // Another wait (tests); for connections that arrive from now on.
    void set_wait_ms(int64_t wait_ms) { wait_ms_ = wait_ms; }
    void clear();

private:
    struct Entry {
        Key connection;
        int64_t due_ms;
    };
    int64_t wait_ms_;
    // Oldest first; deadlines never decrease along it.
    std::list<Entry> order_;
    std::unordered_map<Key, std::list<Entry>::iterator> index_;
};

}  // namespace rrm
