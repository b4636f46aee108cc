#pragma once
// A network of the test's own: the calling thread (and every process and
// thread it starts after) moves into a network namespace of its own, whose
// loopback is up with 127.0.0.1 and ::1 and the IPv6 addresses given, so
// that a test can be clients of several IPv6 hosts and networks without
// touching the machine's own interfaces. Needs root, as the program tests
// do.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

// Empty when done, else what failed.
inline std::string enter_private_network(const std::vector<std::string>& ipv6_addresses)
{
    if (::unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) {
        if (fd >= 0)
            ::close(fd);
        return std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    }
    lo.ifr_flags |= IFF_UP | IFF_RUNNING;
    const bool up = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0 && ::ioctl(fd, SIOCGIFINDEX, &lo) == 0;
    ::close(fd);
    if (!up)
        return std::string("loopback up: ") + std::strerror(errno);
    // The layout of the kernel's struct in6_ifreq.
    struct {
        in6_addr address;
        uint32_t prefix_length;
        int index;
    } request{};
    const int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd6 < 0)
        return std::string("socket(AF_INET6): ") + std::strerror(errno);
    for (const std::string& text : ipv6_addresses) {
        if (::inet_pton(AF_INET6, text.c_str(), &request.address) != 1) {
            ::close(fd6);
            return "not an IPv6 address: " + text;
        }
        request.prefix_length = 128;
        request.index = lo.ifr_ifindex;
        if (::ioctl(fd6, SIOCSIFADDR, &request) != 0) {
            const std::string failure = text + ": " + std::strerror(errno);
            ::close(fd6);
            return failure;
        }
    }
    ::close(fd6);
    return std::string();
}

}  // namespace testsupport
