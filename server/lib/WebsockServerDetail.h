#pragma once
// What the files of the AP WebSocket transport share that is not part of the
// class: the service thread's own index, the clock, the library's session
// slot and the guard of the library context.

#include "WebsockSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

namespace rrm {
namespace websock_detail {

// The index of the service thread running on this thread. Wake-ups arrive
// on the library's own pipe connection or on our wake descriptor, whose
// index says nothing about the connections to serve, so the thread says it.
inline thread_local int t_service_tsi = -1;

inline int64_t monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

// The same clock in milliseconds (the wait for an upgrade).
inline int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The same clock in fractions of a second (the text rate per address).
inline double monotonic_seconds_fine()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline const std::shared_ptr<std::string> no_details;

// The IPv4 address (host order) of a peer's socket address; 0 for any other
// family (the port listens on IPv4 only).
inline uint32_t ipv4_of(const sockaddr_storage& address)
{
    if (address.ss_family != AF_INET)
        return 0;
    return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
}

inline uint32_t peer_ipv4(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ipv4_of(address);
}

inline void set_session_pointer(void* user, WebsockSession* session)
{
    if (user)
        *static_cast<WebsockSession**>(user) = session;
}

// Guards the library context against being destroyed while another thread
// wakes its service loop.
inline std::shared_mutex& context_guard()
{
    static std::shared_mutex guard;
    return guard;
}

}  // namespace websock_detail
}  // namespace rrm
