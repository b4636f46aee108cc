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
    if (connection_shares.has_room(address))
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
    if (!connections.emplace(wsi, Accepted{address, fd}).second)
        return;
    connection_shares.add(address);
    mask_check.add(fd);
    connection_count.store(connections.size(), std::memory_order_relaxed);
    if (!at_connection_limit && connection_limit > 0 && connections.size() >= connection_limit) {
        at_connection_limit = true;
        RRM_WARNING("The access point port holds %zu connections, its most; further connections "
                    "wait until some close",
                    connections.size());
    }
}

void WebsockServerWorker::connection_destroyed(lws* wsi)
{
    auto it = connections.find(wsi);
    if (it == connections.end())
        return;
    connection_shares.remove(it->second.address);
    mask_check.remove(it->second.fd);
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
