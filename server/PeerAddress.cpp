/*
 * Turns a socket's peer or a sockaddr into one 16-byte IPv6-form value, an IPv4 peer stored behind
 * the mapped prefix, and derives from it the group that admission counts by. of_socket and
 * of_sockaddr first take the host through host_of_socket or host_of_sockaddr, then call group() on
 * it. text() renders hosts and /64 groups alike, and PeerAddressHash lets both serve as map keys.
 */
#include "PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

PeerAddress PeerAddress::of_socket(int fd)
{
    return host_of_socket(fd).group();
}

PeerAddress PeerAddress::of_sockaddr(const sockaddr* address, socklen_t length)
{
    return host_of_sockaddr(address, length).group();
}

PeerAddress PeerAddress::host_of_socket(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A negative descriptor or a failed getpeername (for instance a peer already gone) yields the
    // default value, with known false.
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return PeerAddress();
    return host_of_sockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

PeerAddress PeerAddress::host_of_sockaddr(const sockaddr* address, socklen_t length)
{
    PeerAddress peer;
    if (!address)
        return peer;
    // The length check keeps the copy within what the caller handed in; memcpy avoids reading a
    // sockaddr_in through a differently typed pointer.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return ipv4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family != AF_INET6 || length < static_cast<socklen_t>(sizeof(sockaddr_in6)))
        return peer;
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    // An IPv4-mapped peer on an IPv6 socket already carries the mapped prefix, so it equals the
    // value the AF_INET branch builds.
    std::memcpy(peer.bytes.data(), v6.sin6_addr.s6_addr, 16);
    peer.known = true;
    return peer;
}

PeerAddress PeerAddress::group() const
{
    // A value that is already a network comes back unchanged, so calling group() twice gives the
    // same result.
    if (!known || network || is_ipv4())
        return *this;
    in6_addr v6{};
    std::memcpy(v6.s6_addr, bytes.data(), 16);
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return *this;
    // The host's /64.
    PeerAddress net = *this;
    // 2001:db8::5 becomes 2001:db8:: with network set; the flag keeps it unequal to a host whose
    // address really is 2001:db8::.
    std::memset(net.bytes.data() + 8, 0, 8);
    net.network = true;
    return net;
}

PeerAddress PeerAddress::ipv4(uint32_t host_order)
{
    PeerAddress peer;
    std::memcpy(peer.bytes.data(), kMappedPrefix, sizeof kMappedPrefix);
    peer.bytes[12] = static_cast<uint8_t>(host_order >> 24);
    peer.bytes[13] = static_cast<uint8_t>(host_order >> 16);
    peer.bytes[14] = static_cast<uint8_t>(host_order >> 8);
    peer.bytes[15] = static_cast<uint8_t>(host_order);
    peer.known = true;
    return peer;
}

bool PeerAddress::is_ipv4() const
{
    return known && std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::string PeerAddress::text() const
{
    if (!known)
        return "unknown";
    // The buffer starts as "?" so that a failing inet_ntop leaves readable text.
    char text[INET6_ADDRSTRLEN + 4] = "?";
    if (is_ipv4()) {
        ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
        return text;
    }
    in6_addr v6{};
    std::memcpy(v6.s6_addr, bytes.data(), 16);
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    if (!network)
        return text;
    return std::string(text) + "/64";
}

size_t PeerAddressHash::operator()(const PeerAddress& address) const
{
    // FNV-1a over the 16 bytes.
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t byte : address.bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    // The flags are folded in so an unknown peer (all-zero bytes) and a /64 hash apart from a
    // known host with the same bytes.
    return static_cast<size_t>(hash ^ (address.known ? 0 : 1) ^ (address.network ? 2 : 0));
}
