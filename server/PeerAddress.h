#pragma once
// The address a management connection comes from, in two forms. The host:
// one value for an IPv4 peer whether the listening socket is IPv4 or IPv6
// (an IPv4-mapped IPv6 address is its IPv4 address), an IPv6 peer as it is.
// The group the front ends count their shares by: the host, but for an IPv6
// peer its whole /64 network, since a single host picks addresses within its
// /64 at will (privacy addresses) and would otherwise take as many shares as
// it likes. ::1 stays itself.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct PeerAddress {
    // IPv6 form: an IPv4 address is ::ffff:a.b.c.d; a group of an IPv6 host
    // has its last 64 bits cleared (but ::1).
    std::array<uint8_t, 16> bytes{};
    bool known = false;
    // A /64 network (the group of an IPv6 host), not one host.
    bool network = false;

    // The group of a connected socket's peer; an unknown peer when it has
    // none.
    static PeerAddress of_socket(int fd);
    static PeerAddress of_sockaddr(const sockaddr* address, socklen_t length);
    // The host itself.
    static PeerAddress host_of_socket(int fd);
    static PeerAddress host_of_sockaddr(const sockaddr* address, socklen_t length);
    static PeerAddress ipv4(uint32_t host_order);

    // The group a host belongs to (itself for IPv4, ::1 and unknown peers).
    PeerAddress group() const;
    bool is_ipv4() const;
    // "a.b.c.d", "::1", "2001:db8::5", "2001:db8::/64", or "unknown".
    std::string text() const;

    bool operator==(const PeerAddress& other) const
    {
        return known == other.known && network == other.network && bytes == other.bytes;
    }
    bool operator!=(const PeerAddress& other) const { return !(*this == other); }
};

struct PeerAddressHash {
    size_t operator()(const PeerAddress& address) const;
};
