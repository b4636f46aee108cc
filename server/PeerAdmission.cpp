/*
 * Decides on each accepted connection and keeps the counts that decision needs in two maps kept in
 * step by count() and forget(). connections_ holds each key's host, group, state and waiting
 * order; groups_ holds each group's total and its per-host counts. admit() checks the group share,
 * then the port total, and when either is full asks pick() for a connection to close. set_state()
 * and restart() feed pick(), and forget() must be called when a connection closes.
 */
#include "PeerAdmission.h"

#include "AppLog.h"

#include <utility>

PeerAdmission::PeerAdmission(std::string port, size_t per_address, size_t total)
    : port_(std::move(port)), per_address_(per_address), total_(total)
{
}

size_t PeerAdmission::connections(const PeerAddress& group) const
{
    auto found = groups_.find(group);
    return found == groups_.end() ? 0 : found->second.connections;
}

size_t PeerAdmission::host_count(const Connection& c) const
{
    auto group = groups_.find(c.group);
    if (group == groups_.end())
        return 0;
    auto host = group->second.hosts.find(c.host);
    return host == group->second.hosts.end() ? 0 : host->second;
}

PeerAdmission::Decision PeerAdmission::admit(Key key, const PeerAddress& host, int64_t now_ms)
{
    Decision decision;
    // Forgetting first lets a reused key be admitted again without being counted twice.
    forget(key);
    const PeerAddress group = host.group();
    // A peer whose address cannot be had is gone already (reset before it
    // was looked at): nothing is done for it, nor counted under "unknown".
    if (!host.known)
        return decision;
    auto own = groups_.find(group);
    if (own != groups_.end() && own->second.connections >= per_address_) {
        // A host alone in its group holds the group's share: refused. Of a
        // /64 shared by several hosts, the host holding the most gives
        // room to one holding fewer, so that the /64 keeps its share
        // against a host that rotates its addresses, yet no host of it
        // locks the others out.
        size_t mine = 0;
        auto counted = own->second.hosts.find(host);
        if (counted != own->second.hosts.end())
            mine = counted->second;
        // group equals host for IPv4 and ::1, so those are refused outright. With a share of 4
        // where host A holds 3 and B 1: a newcomer from B has mine 1, so pick takes one of A's;
        // one from A has mine 3, nobody holds more, refused.
        decision.victim = group != host ? pick(&group, mine) : nullptr;
        if (!decision.victim) {
            report_refusal(group, now_ms);
            return decision;
        }
    } else if (connections_.size() >= total_) {
        // The port is full: a victim may come from any group.
        decision.victim = pick(nullptr, 0);
        if (!decision.victim) {
            report_refusal(group, now_ms);
            return decision;
        }
    }
    if (decision.victim) {
        // The victim's host is read before forget() erases its entry.
        report_eviction(connections_.at(decision.victim).host, now_ms);
        forget(decision.victim);
    }
    count(key, host);
    decision.admitted = true;
    return decision;
}

void PeerAdmission::count(Key key, const PeerAddress& host)
{
    Connection c;
    c.host = host;
    c.group = host.group();
    // since comes from a counter, not a clock, so no two connections share an order.
    c.since = next_since_++;
    Group& group = groups_[c.group];
    ++group.connections;
    ++group.hosts[c.host];
    connections_[key] = c;
}

void PeerAdmission::forget(Key key)
{
    auto found = connections_.find(key);
    if (found == connections_.end())
        return;
    auto group = groups_.find(found->second.group);
    if (group != groups_.end()) {
        auto host = group->second.hosts.find(found->second.host);
        // Emptied host and group entries are erased, so groups_ lists only groups still counted
        // and connections() falls back to 0.
        if (host != group->second.hosts.end() && --host->second == 0)
            group->second.hosts.erase(host);
        if (--group->second.connections == 0)
            groups_.erase(group);
    }
    connections_.erase(found);
}

void PeerAdmission::set_state(Key key, State state)
{
    auto found = connections_.find(key);
    if (found != connections_.end())
        found->second.state = state;
}

void PeerAdmission::restart(Key key)
{
    auto found = connections_.find(key);
    if (found != connections_.end())
        found->second.since = next_since_++;
}

PeerAdmission::Key PeerAdmission::pick(const PeerAddress* group, size_t floor) const
{
    Key victim = nullptr;
    size_t most = 0;
    int rank = 0;
    uint64_t oldest = 0;
    for (const auto& [key, c] : connections_) {
        if (c.state == State::kBusy)
            continue;
        if (group && c.group != *group)
            continue;
        // Within a group a host's own count is weighed; across the port, the group's count.
        const size_t held = group ? host_count(c) : connections(c.group);
        if (group && held <= floor)
            continue;
        const int r = c.state == State::kWaiting ? 1 : 0;
        // Higher held wins; on a tie idle (rank 0) beats waiting, then the smaller since, the
        // longest waiting.
        if (!victim || held > most || (held == most && r < rank) ||
            (held == most && r == rank && c.since < oldest)) {
            victim = key;
            most = held;
            rank = r;
            oldest = c.since;
        }
    }
    return victim;
}

void PeerAdmission::report_refusal(const PeerAddress& group, int64_t now_ms)
{
    // The pace works in whole seconds; held_back() + 1 counts this refusal together with those
    // left unrecorded since the last record.
    if (!refusal_pace_.allow(now_ms / 1000))
        return;
    APP_LOG(Warning) << port_ << ": " << refusal_pace_.held_back() + 1
                     << " connections refused since the last such record, the latest from "
                     << group.text() << ": one address may hold " << per_address_
                     << " connections, and all together " << total_;
}

void PeerAdmission::report_eviction(const PeerAddress& host, int64_t now_ms)
{
    if (!eviction_pace_.allow(now_ms / 1000))
        return;
    // Names the victim's host rather than its group, to tell which address lost a connection.
    APP_LOG(Warning) << port_ << ": " << eviction_pace_.held_back() + 1
                     << " connections closed to make room since the last such record, the "
                        "latest of "
                     << host.text() << ", the address holding the most";
}
