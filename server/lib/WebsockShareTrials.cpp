// Connections of an address beyond its share of the AP port, on trial.
//
// The APs of a site behind one NAT address that lose their connections
// without a word (a switch restarts, a link flaps) reconnect at once, while
// their dead sessions still count for the address until the ping worker
// gives them up, a minute and a half later. A site at its share was thus
// kept out: each AP's new connection was closed at accept, and the domains
// listed the APs as active on sessions nobody heard. An AP that comes back
// subscribes with its MAC and takes its AP over from its dead session,
// which the takeover closes: so an address at its share that has sessions
// holding an AP may open a few connections more, and each session the
// server closes stops counting at once and gives its place to such a
// connection, the one that holds an AP first. A connection that gets no
// place within TRIAL_S is closed: an address that merely opens connections
// keeps its share of live ones.
#include "WebsockServerWorker.h"

#include "Log.h"
#include "RRM.h"
#include "WebsockServerDetail.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace rrm {

using namespace websock_detail;

bool WebsockServerWorker::may_try(uint32_t address) const
{
    auto holders = ap_holders.find(address);
    if (holders == ap_holders.end())
        return false;
    auto tried = trials.find(address);
    const size_t on_trial = tried == trials.end() ? 0 : tried->second.size();
    const size_t most = std::min<size_t>(trial_share(connection_shares.share()), holders->second);
    return on_trial < most;
}

void WebsockServerWorker::give_up_share(lws* wsi)
{
    auto it = connections.find(wsi);
    if (it == connections.end())
        return;
    Accepted& accepted = it->second;
    const uint32_t address = accepted.address;
    if (accepted.trial) {
        accepted.trial = false;
        auto tried = trials.find(address);
        if (tried != trials.end()) {
            auto& list = tried->second;
            list.erase(std::remove(list.begin(), list.end(), wsi), list.end());
            if (list.empty())
                trials.erase(tried);
        }
        return;
    }
    if (!accepted.counted)
        return;
    accepted.counted = false;
    connection_shares.remove(address);
    take_trial(address);
}

void WebsockServerWorker::take_trial(uint32_t address)
{
    auto tried = trials.find(address);
    if (tried == trials.end() || !connection_shares.has_room(address))
        return;
    auto& list = tried->second;
    // The AP that took its session over holds an AP by now: its takeover
    // closed the session whose place this is. (The registry is asked with
    // the sessions lock released.)
    size_t chosen = 0;
    if (registry) {
        std::vector<std::shared_ptr<WebsockSession>> found(list.size());
        {
            std::lock_guard<std::mutex> guard(sessions.mutex);
            for (size_t i = 0; i < list.size(); ++i) {
                auto it = sessions.map.find(list[i]);
                if (it != sessions.map.end())
                    found[i] = it->second;
            }
        }
        for (size_t i = 0; i < found.size(); ++i)
            if (found[i] && !found[i]->closing && registry->session_holds_ap(found[i]->session)) {
                chosen = i;
                break;
            }
    }
    lws* wsi = list[chosen];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(chosen));
    if (list.empty())
        trials.erase(tried);
    auto it = connections.find(wsi);
    if (it == connections.end())
        return;
    it->second.trial = false;
    it->second.counted = true;
    connection_shares.add(address);
    trial_taken_count.fetch_add(1);
}

void WebsockServerWorker::check_trials()
{
    if (trials.empty())
        return;
    const int64_t now_ms = monotonic_ms();
    std::vector<lws*> late;
    for (const auto& entry : trials)
        for (lws* wsi : entry.second) {
            auto it = connections.find(wsi);
            if (it != connections.end() && now_ms - it->second.trial_since_ms >= TRIAL_S * 1000LL)
                late.push_back(wsi);
        }
    for (lws* wsi : late) {
        auto accepted = connections.find(wsi);
        if (accepted == connections.end() || !accepted->second.trial)
            continue;
        const uint32_t address = accepted->second.address;
        std::shared_ptr<WebsockSession> session;
        {
            std::lock_guard<std::mutex> guard(sessions.mutex);
            auto found = sessions.map.find(wsi);
            if (found != sessions.map.end())
                session = found->second;
        }
        give_up_share(wsi);
        trial_close_count.fetch_add(1);
        const int64_t now = monotonic_seconds();
        if (trial_records.allow(now))
            RRM_WARNING("A connection from %s beyond the %u connections it may hold got no "
                        "place of a session of its address in %d s; closed (%llu more since the "
                        "last such record)",
                        AddressShares::text(address).c_str(), connection_shares.share(), TRIAL_S,
                        trial_records.held_back());
        if (session) {
            if (session->closing)
                continue;
            discard_rx(*session);
            session->closing = true;
        }
        lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
    }
}

}  // namespace rrm
