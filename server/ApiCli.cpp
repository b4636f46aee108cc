#include "ApiCli.h"

#include "AppLog.h"
#include "Config.h"
#include "JsonReader.h"
#include "RRM.h"
#include "VrrpWorker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

namespace {

int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct FreeReply {
    void operator()(char* text) const { std::free(text); }
};

}  // namespace

ApiCli::ApiCli(rrm::RRM* registry_, VrrpWorker* vrrp_) : rrm::Api(registry_), vrrp(vrrp_)
{
    connect();
}

ApiCli::~ApiCli()
{
    builders->stop();
    for (const pollfd& entry : poll_fds)
        if (entry.fd > 0)
            ::close(entry.fd);
}

void ApiCli::connect()
{
    const int port = registry->get_config()->server().cli_api_port;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        APP_LOG(Error) << "bind: " << std::strerror(errno);
        return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        APP_LOG(Error) << "bind: " << std::strerror(errno);
        ::close(fd);
        return;
    }
    if (::listen(fd, kListenBacklog) != 0) {
        APP_LOG(Error) << "listen: " << std::strerror(errno);
        ::close(fd);
        return;
    }
    poll_fds.push_back(pollfd{fd, POLLIN, 0});
    connections.emplace_back();
    listen_port = port;
    running.store(true);
}

void ApiCli::stop()
{
    running.store(false);
}

void ApiCli::run()
{
    while (running.load() && !stop_request.load()) {
        // The listening socket is looked at unless accepting is paused: at
        // the descriptor limit a readable listening socket would otherwise
        // wake the loop at once, again and again. With every slot held, a
        // new connection takes the place of an older one (make_room).
        const int64_t before = monotonic_ms();
        const bool accepting = before >= accept_resume_ms;
        poll_fds[0].events = accepting ? POLLIN : 0;
        int timeout = kPollTimeoutMs;
        // A reply built comes back without a descriptor to poll.
        for (const Connection& c : connections)
            if (c.building != 0)
                timeout = kBuildPollMs;
        if (before < accept_resume_ms)
            timeout = static_cast<int>(std::min<int64_t>(timeout, accept_resume_ms - before + 1));
        if (::poll(poll_fds.data(), poll_fds.size(), timeout) < 0) {
            const int error = errno;
            if (error != EINTR) {
                // Once per streak, and not in a tight loop.
                if (poll_failures++ == 0)
                    APP_LOG(Error) << "select: " << std::strerror(error);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        poll_failures = 0;
        const int64_t now = monotonic_ms();
        collect_built(now);
        // Entries accepted during this walk are polled from the next pass.
        const size_t count = poll_fds.size();
        std::vector<size_t> closing;
        for (size_t i = 0; i < count; ++i) {
            const short events = poll_fds[i].revents;
            if (i == 0) {
                if (events & (POLLIN | POLLRDNORM)) {
                    uint32_t peer = 0;
                    const int fd = accept_connection(poll_fds[0].fd, peer);
                    if (fd > 0 && !admits(peer)) {
                        refuse(fd, peer, now);
                        report_refusal(peer);
                    } else if (fd > 0) {
                        make_room(peer);
                        poll_fds.push_back(pollfd{fd, POLLIN, 0});
                        Connection connection;
                        connection.deadline_ms = now + request_timeout_ms;
                        connection.peer = peer;
                        connections.push_back(std::move(connection));
                    }
                }
                continue;
            }
            Connection& connection = connections[i];
            if (connection.evicted || connection.build_failed) {
                closing.push_back(i);
                continue;
            }
            const int fd = poll_fds[i].fd;
            bool keep = true;
            if (connection.building != 0) {
                // Its peer gone, nobody wants the reply.
                if (events & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) {
                    builders->cancel(connection.building);
                    keep = false;
                }
            } else if (connection.draining) {
                if (events != 0)
                    keep = drain(fd);
                if (keep && now >= connection.deadline_ms)
                    keep = false;
            } else if (connection.replying) {
                if (events != 0)
                    keep = send_reply(fd, connection);
                if (keep && !connection.draining && now >= connection.deadline_ms) {
                    APP_LOG(Warning) << "Reply of " << connection.reply.size()
                                     << " bytes not taken by its peer within "
                                     << send_timeout_ms << " ms: " << connection.sent
                                     << " bytes sent";
                    keep = false;
                }
            } else {
                // A peer that closed or failed shows as readable too.
                if (events & (POLLIN | POLLRDNORM | POLLERR | POLLHUP | POLLNVAL))
                    keep = process_packet(fd, connection);
                if (keep && !connection.replying && now >= connection.deadline_ms) {
                    APP_LOG(Debug) << "No request within " << request_timeout_ms
                                   << " ms: connection closed";
                    keep = false;
                }
            }
            if (keep && connection.building != 0)
                poll_fds[i].events = POLLRDHUP;
            else if (keep)
                poll_fds[i].events = connection.replying && !connection.draining ? POLLOUT : POLLIN;
            else
                closing.push_back(i);
        }
        for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
            if (poll_fds[*it].fd >= 0)
                ::close(poll_fds[*it].fd);
            if (connections[*it].building != 0)
                builders->cancel(connections[*it].building);
            poll_fds.erase(poll_fds.begin() + static_cast<std::ptrdiff_t>(*it));
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
    // A build calls the handlers, which may belong to whoever stops the
    // loop: none runs once it has returned.
    builders->stop();
}

bool ApiCli::admits(uint32_t peer) const
{
    if (peer == INADDR_LOOPBACK)
        return true;
    size_t same = 0;
    for (size_t i = 1; i < connections.size(); ++i)
        if (!connections[i].evicted && !connections[i].refused && connections[i].peer == peer)
            ++same;
    return same < kMaxPerAddress;
}

void ApiCli::make_room(uint32_t peer)
{
    // The slots the new connection may take: all of them, or, from another
    // address than 127.0.0.1, those that the plug-in's address does not
    // keep. Only connections of that kind make room for it.
    size_t all = 0;
    size_t others = 0;
    for (size_t i = 1; i < connections.size(); ++i) {
        if (connections[i].evicted || connections[i].refused)
            continue;
        ++all;
        if (connections[i].peer != INADDR_LOOPBACK)
            ++others;
    }
    const bool other_address = peer != INADDR_LOOPBACK;
    bool among_others = false;
    if (other_address && others >= kMaxConnections - kPluginSlots)
        among_others = true;
    else if (all < kMaxConnections)
        return;
    // The oldest of the first kind there is: one that has sent nothing
    // (a real client sends its request as soon as it has connected), one
    // reading the rest of a request after its reply, one whose peer is
    // slow to take its reply.
    // Last of all, one whose reply is being built: the slots stay bounded
    // even when every connection asks for a costly reply.
    size_t victim = 0;
    int victim_rank = 4;
    for (size_t i = 1; i < connections.size() && victim_rank > 0; ++i) {
        const Connection& c = connections[i];
        if (c.evicted || c.refused || (among_others && c.peer == INADDR_LOOPBACK))
            continue;
        const int rank = c.building != 0 ? 3 : !c.replying ? 0 : c.draining ? 1 : 2;
        if (rank < victim_rank) {
            victim = i;
            victim_rank = rank;
        }
    }
    if (victim == 0)
        return;
    Connection& c = connections[victim];
    // Peers can make either happen as often as they like: one record a
    // period each.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (victim_rank == 0) {
        if (idlers_closed.allow(now.tv_sec))
            APP_LOG(Debug) << "No request yet: connection closed to make room for a new one ("
                           << idlers_closed.held_back() << " more since the last such record)";
    } else if (victim_rank == 2) {
        if (replies_given_up.allow(now.tv_sec))
            APP_LOG(Warning) << "Reply of " << c.reply.size() << " bytes given up to make room "
                             << "for a new connection: " << c.sent << " bytes sent ("
                             << replies_given_up.held_back()
                             << " more since the last such record)";
    } else if (victim_rank == 3) {
        builders->cancel(c.building);
        c.building = 0;
        if (replies_given_up.allow(now.tv_sec))
            APP_LOG(Warning) << "Reply being built given up to make room for a new connection ("
                             << replies_given_up.held_back()
                             << " more since the last such record)";
    }
    ::close(poll_fds[victim].fd);
    poll_fds[victim].fd = -1;
    c.evicted = true;
}

void ApiCli::refuse(int fd, uint32_t peer, int64_t now)
{
    // Closing with unread input would reset the connection, and the peer
    // could lose the reply: what it has sent is read first, and what it
    // sends after (its request may come after the accept) is read until it
    // closes, as after a cut request.
    char scratch[kMaxRequest + 1];
    (void)::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    (void)::send(fd, kErrorReply, sizeof kErrorReply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    size_t draining = 0;
    for (size_t i = 1; i < connections.size(); ++i)
        if (connections[i].refused)
            ++draining;
    if (draining >= kMaxRefusedDraining) {
        ::close(fd);
        return;
    }
    poll_fds.push_back(pollfd{fd, POLLIN, 0});
    Connection connection;
    connection.peer = peer;
    connection.refused = true;
    connection.replying = true;
    connection.draining = true;
    connection.deadline_ms = now + kDrainTimeoutMs;
    connections.push_back(std::move(connection));
}

void ApiCli::report_refusal(uint32_t peer)
{
    // A flood of connections is refused as fast as it comes: one record
    // now and then says how many.
    ++refused;
    const int64_t now = monotonic_ms();
    if (refusal_reported_ms != 0 && now - refusal_reported_ms < kRefusalReportMs)
        return;
    in_addr address{};
    address.s_addr = htonl(peer);
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    APP_LOG(Warning) << "TCP API: " << refused
                     << " connections refused since the last such record, the latest from " << text
                     << ": one address may hold " << kMaxPerAddress
                     << " connections; each got the error reply";
    refused = 0;
    refusal_reported_ms = now;
}

int ApiCli::accept_connection(int listen_fd, uint32_t& peer_address)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    peer_address = ntohl(peer.sin_addr.s_addr);
    if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
            return -1;
        // One record per streak: the same failure repeats for as long as
        // the process lacks descriptors.
        if (accept_failures++ == 0)
            APP_LOG(Error) << "accept: " << std::strerror(error);
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            accept_resume_ms = monotonic_ms() + kAcceptPauseMs;
        return -1;
    }
    if (accept_failures > 0) {
        APP_LOG(Info) << "accept: working again after " << accept_failures << " failures";
        accept_failures = 0;
    }
    return fd;
}

bool ApiCli::process_packet(int fd, Connection& connection)
{
    // One byte more than a request may have tells a request that is too
    // long from one that just fits.
    char buffer[kMaxRequest + 2];
    std::memset(buffer, 0, sizeof buffer);
    const ssize_t got = ::recv(fd, buffer, kMaxRequest + 1, MSG_DONTWAIT);
    if (got == 0)
        return false;
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        APP_LOG(Error) << "recv: " << std::strerror(errno);
        return false;
    }

    std::unique_ptr<char, FreeReply> reply;
    try {
        if (got > kMaxRequest) {
            // Whatever its first part says, it is not a request of this API;
            // the rest is read after the reply (see drain).
            connection.cut = true;
            APP_LOG(Debug) << "REQUEST STR: null";
        } else {
            auto request = std::make_shared<rrm::JsonReader>(buffer);
            APP_LOG(Debug) << "REQUEST STR: " << request->to_string();
            if (rrm::Api::is_costly(*request)) {
                // Built off this thread, which serves the others meanwhile.
                connection.building = builders->submit(
                    PeerAddress::ipv4(connection.peer),
                    [this, request] { return dispatch(*request); }, kBuildWaitMs);
                return true;
            }
            reply.reset(dispatch(*request));
        }
    } catch (const std::exception& e) {
        APP_LOG(Error) << "Exception at processing request: " << e.what();
        return false;
    } catch (...) {
        APP_LOG(Error) << "Exception at processing request: unknown exception";
        return false;
    }
    if (reply)
        connection.reply.assign(reply.get());
    else
        connection.reply.assign(kErrorReply, sizeof kErrorReply - 1);
    reply.reset();
    connection.sent = 0;
    connection.replying = true;
    connection.deadline_ms = monotonic_ms() + send_timeout_ms;
    return send_reply(fd, connection);
}

bool ApiCli::send_reply(int fd, Connection& connection)
{
    while (connection.sent < connection.reply.size()) {
        const ssize_t n = ::send(fd, connection.reply.data() + connection.sent,
                                 connection.reply.size() - connection.sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            connection.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // The peer is gone: the rest of the reply is lost.
        return false;
    }
    if (!connection.cut)
        return false;
    // Closing with unread input would reset the connection, and the peer
    // could lose the reply: tell it the reply is complete, then read what
    // it still sends until it closes.
    ::shutdown(fd, SHUT_WR);
    connection.draining = true;
    connection.deadline_ms = monotonic_ms() + kDrainTimeoutMs;
    return true;
}

bool ApiCli::drain(int fd)
{
    char scratch[65536];
    // A bounded share of the loop per pass, however fast the peer sends.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void ApiCli::collect_built(int64_t now)
{
    for (ReplyBuilders::Done& done : builders->take_done()) {
        for (size_t i = 1; i < connections.size(); ++i) {
            Connection& connection = connections[i];
            if (connection.building != done.ticket)
                continue;
            connection.building = 0;
            if (done.failed) {
                APP_LOG(Error) << "Exception at processing request: " << done.error;
                connection.build_failed = true;
                break;
            }
            // Sent as the peer takes it, from the next pass on.
            if (done.reply)
                connection.reply.assign(done.reply.get());
            else
                connection.reply.assign(kErrorReply, sizeof kErrorReply - 1);
            connection.sent = 0;
            connection.replying = true;
            connection.deadline_ms = now + send_timeout_ms;
            poll_fds[i].events = POLLOUT;
            break;
        }
    }
}

char* ApiCli::dispatch(const rrm::JsonReader& request)
{
    return process_request(request);
}

char* ApiCli::process_vrrp_role_request(const std::string& text)
{
    return vrrp ? vrrp->process_request(text) : nullptr;
}
