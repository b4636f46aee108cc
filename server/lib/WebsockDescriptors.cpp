// Descriptor bounds of the AP port: connections counted against the limit the
// library context gets.
#include "WebsockServerWorker.h"

#include "Config.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"
#include "LwsLog.h"
#include "RRM.h"
#include "WebsockServerDetail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <utility>

namespace rrm {

using namespace websock_detail;

bool WebsockServerWorker::admit_connection(const lws_filter_network_conn_args& peer)
{
    const uint32_t address = ipv4_of(peer.cli_addr);
    if (connection_shares.has_room(address) || may_try(address))
        return true;
    connection_refusals.fetch_add(1);
    // A peer opens as many as it likes: one record a period.
    if (refusal_records.allow(monotonic_seconds()))
        RRM_WARNING("The access point port closed a connection from %s, which holds %u "
                    "connections, the most one address may (%llu more since the last such "
                    "record)",
                    AddressShares::text(address).c_str(), connection_shares.held(address),
                    refusal_records.held_back());
    return false;
}

void WebsockServerWorker::connection_accepted(lws* wsi)
{
    const int fd = lws_get_socket_fd(wsi);
    const uint32_t address = peer_ipv4(fd);
    Accepted accepted{address, fd};
    if (!connection_shares.has_room(address)) {
        // Let in beyond the share (admit_connection): on trial.
        accepted.counted = false;
        accepted.trial = true;
        accepted.trial_since_ms = monotonic_ms();
    }
    if (!connections.emplace(wsi, accepted).second)
        return;
    if (accepted.trial)
        trials[address].push_back(wsi);
    else
        connection_shares.add(address);
    mask_check.add(fd);
    // The library arms its wait for the request head once this returns:
    // the last connection's is taken over now, this one's at the next
    // accept or pass.
    take_over_upgrade_waits();
    upgrade_deadlines.add(wsi, monotonic_ms());
    fresh_connections.push_back(wsi);
    arm_upgrade_timer(UPGRADE_CLOSE_GAP_US);
    connection_count.store(connections.size(), std::memory_order_relaxed);
    if (connection_limit == 0 || connections.size() < connection_limit)
        return;
    if (!at_connection_limit) {
        at_connection_limit = true;
        RRM_WARNING("The access point port holds %zu connections, its most; further connections "
                    "wait until some close, and sessions that hold no access point make room",
                    connections.size());
    }
    make_room_in_port();
}

void WebsockServerWorker::make_room_in_port()
{
    std::vector<std::shared_ptr<WebsockSession>> list;
    {
        std::lock_guard<std::mutex> guard(sessions.mutex);
        list.reserve(sessions.map.size());
        for (const auto& entry : sessions.map)
            list.push_back(entry.second);
    }
    // What each address holds, asked once an address.
    std::unordered_map<uint32_t, uint32_t> held;
    const auto held_by = [&](uint32_t address) {
        auto it = held.find(address);
        if (it == held.end())
            it = held.emplace(address, connection_shares.held(address)).first;
        return it->second;
    };
    // The session chosen may have subscribed since the last look: then the
    // next is chosen.
    for (int attempt = 0; attempt < 8; ++attempt) {
        WebsockSession* chosen = nullptr;
        uint32_t chosen_held = 0;
        for (const auto& found : list) {
            WebsockSession& session = *found;
            if (session.closing || session.holds_ap || session.ended.load())
                continue;
            const uint32_t count = held_by(session.address);
            // The address holding the most; within it, the session that
            // made no progress longest (the oldest first on a tie).
            if (!chosen || count > chosen_held ||
                (count == chosen_held &&
                 (session.received_s < chosen->received_s ||
                  (session.received_s == chosen->received_s &&
                   session.session.id < chosen->session.id)))) {
                chosen = &session;
                chosen_held = count;
            }
        }
        if (!chosen)
            return;
        if (registry && registry->session_holds_ap(chosen->session)) {
            chosen->holds_ap = true;
            continue;
        }
        room_close_count.fetch_add(1);
        const int64_t now = monotonic_seconds();
        if (room_close_records.allow(now))
            RRM_WARNING("The access point port is full: session %u from %s, which holds %u "
                        "connections, the most of any address, holds no access point and made no "
                        "progress for %lld s; closed to make room (%llu more since the last such "
                        "record)",
                        chosen->session.id, chosen->peer.c_str(), chosen_held,
                        static_cast<long long>(now - chosen->received_s),
                        room_close_records.held_back());
        discard_rx(*chosen);
        chosen->closing = true;
        give_up_share(chosen->session.wsi);
        lws_set_timeout(chosen->session.wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
        return;
    }
}

void WebsockServerWorker::connection_destroyed(lws* wsi)
{
    auto it = connections.find(wsi);
    if (it == connections.end())
        return;
    // Its place in the share goes to a connection of its address on trial.
    give_up_share(wsi);
    mask_check.remove(it->second.fd);
    upgrade_deadlines.remove(wsi);
    // At most the one accepted last.
    fresh_connections.erase(std::remove(fresh_connections.begin(), fresh_connections.end(), wsi),
                            fresh_connections.end());
    connections.erase(it);
    connection_count.store(connections.size(), std::memory_order_relaxed);
    // A streak ends once a tenth of the room is free again.
    if (at_connection_limit && connections.size() < connection_limit - connection_limit / 10) {
        at_connection_limit = false;
        RRM_INFO("The access point port accepts connections again (%zu open)", connections.size());
    }
}

uint32_t WebsockServerWorker::address_share(size_t connection_limit, uint32_t wanted)
{
    // At most a quarter of the port, at least one connection.
    const size_t quarter = std::max<size_t>(1, connection_limit / 4);
    return static_cast<uint32_t>(std::min<size_t>(wanted, quarter));
}

int WebsockServerWorker::ap_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    const rlim_t total = std::min<rlim_t>(limit.rlim_cur, 1 << 20);
    const rlim_t reserve = std::min<rlim_t>(RESERVED_DESCRIPTORS_MAX,
                                            std::max<rlim_t>(RESERVED_DESCRIPTORS_MIN, total / 6));
    return total > reserve + 16 ? static_cast<int>(total - reserve) : static_cast<int>(total / 2);
}

}  // namespace rrm
