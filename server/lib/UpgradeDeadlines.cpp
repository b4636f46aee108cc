/*
 * Keeps connections waiting for their upgrade request in a list ordered by deadline, plus a map
 * from each connection to its list node. add appends at the back, take_due pops from the front
 * while deadlines have passed, and remove unlinks any node straight through the map. The list and
 * the map must always hold the same connections.
 */
#include "UpgradeDeadlines.h"

#include <algorithm>

namespace rrm {

UpgradeDeadlines::UpgradeDeadlines(int64_t wait_ms) : wait_ms_(wait_ms) {}

void UpgradeDeadlines::add(Key connection, int64_t now_ms)
{
    // A repeated add is ignored, so a connection keeps its first deadline and is never pushed
    // later.
    if (index_.count(connection))
        return;
    // A shorter wait set since (tests) must not put a deadline before one
    // already listed: the list stays in the order of its deadlines.
    int64_t due = now_ms + wait_ms_;
    if (!order_.empty())
        due = std::max(due, order_.back().due_ms);
    order_.push_back(Entry{connection, due});
    // std::list iterators stay valid while other nodes are erased, so the stored one is usable
    // until this entry itself goes.
    index_.emplace(connection, std::prev(order_.end()));
}

void UpgradeDeadlines::remove(Key connection)
{
    auto it = index_.find(connection);
    if (it == index_.end())
        return;
    order_.erase(it->second);
    index_.erase(it);
}

bool UpgradeDeadlines::waiting(Key connection) const
{
    return index_.count(connection) != 0;
}

size_t UpgradeDeadlines::take_due(int64_t now_ms, size_t most, std::vector<Key>& out)
{
    size_t taken = 0;
    while (taken < most && !order_.empty() && order_.front().due_ms <= now_ms) {
        const Key connection = order_.front().connection;
        index_.erase(connection);
        order_.pop_front();
        out.push_back(connection);
        ++taken;
    }
    return taken;
}

int64_t UpgradeDeadlines::next_due_ms() const
{
    return order_.empty() ? -1 : order_.front().due_ms;
}

void UpgradeDeadlines::clear()
{
    order_.clear();
    index_.clear();
}

}  // namespace rrm
