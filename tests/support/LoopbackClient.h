#pragma once
// A client's TCP connection to a port of the server on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// Connects to 127.0.0.1:port; -1 when that fails. `source` (127.0.0.x)
// makes the connection come from another loopback address, which the
// server counts as a peer address of its own. `rcvbuf` above 0 shrinks the
// receive buffer first, so that a long reply the client does not read
// stays mostly on the server's side.
inline int connect_loopback(int port, const char* source = nullptr, int rcvbuf = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (rcvbuf > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The loopback address the n-th of many simulated APs connects from: real
// APs come from addresses of their own, and the AP port gives one address
// only a share of its connections and of the APs the domains keep. 250 APs
// an address, "127.9.0.1" to "127.9.0.250" for APs 0 to 62,499.
inline std::string ap_source(int n)
{
    return "127.9.0." + std::to_string(1 + (n / 250) % 250);
}

// True once the server has ended the connection (end of stream or reset);
// what it sent before stays to be read.
inline bool closed_by_server(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// Lifts this process's open-file limit to at least `wanted` (within its hard
// limit): false when it cannot.
inline bool raise_own_fd_limit(rlim_t wanted)
{
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0)
        return false;
    if (own.rlim_cur >= wanted)
        return true;
    if (own.rlim_max < wanted)
        return false;
    own.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

}  // namespace testsupport
