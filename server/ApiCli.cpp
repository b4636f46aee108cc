#include "ApiCli.h"

#include "AppLog.h"
#include "Config.h"
#include "JsonReader.h"
#include "RRM.h"
#include "TcpProgress.h"
#include "VrrpWorker.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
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
#include <new>
#include <thread>

namespace {

int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string address_text(uint32_t peer)
{
    in_addr address{};
    address.s_addr = htonl(peer);
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

struct FreeReply {
    void operator()(char* text) const { std::free(text); }
};

}  // namespace

ApiCli::ApiCli(rrm::RRM* registry_, VrrpWorker* vrrp_, int reply_stall_ms_)
    : rrm::Api(registry_), vrrp(vrrp_), reply_stall_ms(reply_stall_ms_)
{
    if (vrrp)
        switches = vrrp->switch_client(nullptr);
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
    // Non-blocking: a pass accepts until the backlog is empty.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
        // wake the loop at once, again and again; and while a connection
        // waits for a slot, the next ones wait in the backlog.
        const int64_t before = monotonic_ms();
        bool waiting = false;
        for (size_t i = 1; i < connections.size(); ++i)
            waiting = waiting || connections[i].waiting;
        poll_fds[0].events = before >= accept_resume_ms && !waiting ? POLLIN : 0;
        int64_t wake = before + kPollTimeoutMs;
        if (before < accept_resume_ms)
            wake = std::min(wake, accept_resume_ms + 1);
        // A reply built comes back without a descriptor to poll.
        for (const Connection& c : connections)
            if (c.building != 0 || c.resuming != 0)
                wake = std::min(wake, before + kBuildPollMs);
        if (waiting) {
            // The holders that may give way to it later.
            collect_holders();
            const int64_t change = slots.next_change_ms(holders);
            if (change >= 0)
                wake = std::min(wake, std::max(change, before) + 1);
        }
        const int timeout = static_cast<int>(std::max<int64_t>(0, wake - before));
        ++pass;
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
        // Every connection is read before any is accepted or given a slot,
        // so that room is made only from connections on which nothing has
        // arrived.
        std::vector<size_t> closing;
        for (size_t i = 1; i < poll_fds.size(); ++i) {
            const short events = poll_fds[i].revents;
            Connection& connection = connections[i];
            if (connection.evicted || connection.build_failed) {
                closing.push_back(i);
                continue;
            }
            if (connection.waiting) {
                // Not read yet; a peer that is gone frees the place.
                if (events & (POLLERR | POLLHUP | POLLNVAL))
                    closing.push_back(i);
                continue;
            }
            const int fd = poll_fds[i].fd;
            const size_t sent = connection.sent;
            const bool replying = connection.replying;
            bool keep = true;
            if (connection.building != 0 && SwitchQueue::owns(connection.building)) {
                // A role request's reply goes to a peer that only shut its
                // sending side after the request (as some clients do); a
                // reset ends it (the switch goes on), and so does a send to
                // a peer that closed.
                if (events & (POLLERR | POLLHUP | POLLNVAL)) {
                    cancel_build(connection.building);
                    keep = false;
                }
            } else if (connection.building != 0) {
                // Its peer gone, nobody wants the reply.
                if (events & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL)) {
                    cancel_build(connection.building);
                    keep = false;
                }
            } else if (connection.draining) {
                if (events != 0) {
                    keep = drain(fd);
                    connection.progress_ms = now;
                }
                if (keep && now >= connection.deadline_ms)
                    keep = false;
            } else if (connection.replying) {
                // Waiting for the next window of its reply, nothing to send:
                // a reset is all that can come (and ends the making).
                const bool idle_wait = connection.sent == connection.reply.size();
                if (idle_wait && (events & (POLLERR | POLLHUP | POLLNVAL)))
                    keep = false;
                else if (events != 0)
                    keep = send_reply(fd, connection);
                if (keep && !connection.draining && stalled(fd, connection, now)) {
                    if (replies_not_taken.allow(now / 1000))
                        APP_LOG(Warning) << "Reply " << reply_size_text(connection)
                                         << " not taken by its peer for " << reply_stall_ms
                                         << " ms: " << connection.sent_before + connection.sent
                                         << " bytes sent (" << replies_not_taken.held_back()
                                         << " more since the last such record)";
                    keep = false;
                }
            } else {
                // A peer that closed or failed shows as readable too.
                if (events & (POLLIN | POLLRDNORM | POLLERR | POLLHUP | POLLNVAL))
                    keep = process_packet(fd, connection);
                if (events & POLLERR)
                    connection.failed = true;
                // A request that came since the poll is read, not timed out.
                int arrived = 0;
                if (keep && !connection.replying && connection.building == 0 &&
                    now >= connection.deadline_ms && ::ioctl(fd, FIONREAD, &arrived) == 0 &&
                    arrived > 0)
                    keep = process_packet(fd, connection);
                if (keep && !connection.replying && connection.building == 0 &&
                    now >= connection.deadline_ms) {
                    if (requests_missing.allow(now / 1000))
                        APP_LOG(Debug) << "No request within " << request_timeout_ms
                                       << " ms: connection closed with the error reply ("
                                       << requests_missing.held_back()
                                       << " more since the last such record)";
                    if (!connection.received)
                        slots.note_unused(connection.peer, now);
                    keep = give_up_unrequested(i, now);
                }
            }
            if (connection.sent != sent || connection.replying != replying)
                connection.progress_ms = now;
            if (keep && SwitchQueue::owns(connection.building))
                poll_fds[i].events = 0;  // a reset shows all the same
            else if (keep && connection.building != 0)
                poll_fds[i].events = POLLRDHUP;
            else if (keep && connection.replying && !connection.draining &&
                     connection.sent == connection.reply.size())
                poll_fds[i].events = 0;  // its next window is being made
            else if (keep)
                poll_fds[i].events = connection.replying && !connection.draining ? POLLOUT : POLLIN;
            else
                closing.push_back(i);
        }
        for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
            const Connection& c = connections[*it];
            // Closed for sending nothing within the request time-out, or
            // reset by its peer before it sent anything: its address leaves
            // connections unused (one closed for room was counted then). A
            // peer that closes in order without a word does not count: a
            // check that the port answers does just that.
            if (!c.received && !c.refused && !c.waiting && !c.evicted && !c.replying &&
                (now >= c.deadline_ms || c.failed))
                slots.note_unused(c.peer, now);
            if (poll_fds[*it].fd >= 0)
                ::close(poll_fds[*it].fd);
            if (c.building != 0)
                cancel_build(c.building);
            if (c.resuming != 0)
                builders->cancel(c.resuming);
            poll_fds.erase(poll_fds.begin() + static_cast<std::ptrdiff_t>(*it));
            connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        // The one waiting for a slot first; then the backlog. New
        // connections are read from the next pass on.
        waiting = false;
        for (size_t i = 1; i < connections.size(); ++i)
            if (connections[i].waiting && !place(i, now))
                waiting = true;
        if (!waiting && (poll_fds[0].revents & (POLLIN | POLLRDNORM))) {
            for (int n = 0; n < kAcceptsPerPass; ++n) {
                uint32_t peer = 0;
                const int fd = accept_connection(poll_fds[0].fd, peer);
                if (fd < 0)
                    break;
                admit(fd, peer, now);
                if (connections.back().waiting)
                    break;
            }
        }
        count_made();
    }
    // A build calls the handlers, which may belong to whoever stops the
    // loop: none runs once it has returned.
    builders->stop();
}

void ApiCli::collect_holders()
{
    holders.clear();
    holder_entries.clear();
    for (size_t i = 1; i < connections.size(); ++i) {
        const Connection& c = connections[i];
        if (c.evicted || c.refused || c.waiting)
            continue;
        ConnectionSlots::Holder h;
        h.address = c.peer;
        h.kept = c.peer == INADDR_LOOPBACK;
        // A role request is carried out whatever becomes of its connection:
        // an error reply for room would say that it failed.
        h.stage = SwitchQueue::owns(c.building) ? ConnectionSlots::Stage::Arrived
                  : c.building != 0             ? ConnectionSlots::Stage::Building
                  : c.draining  ? ConnectionSlots::Stage::Answered
                  : c.replying  ? ConnectionSlots::Stage::Replying
                                : ConnectionSlots::Stage::Idle;
        h.progress_ms = c.progress_ms;
        h.polled = c.placed_pass < pass;
        holders.push_back(h);
        holder_entries.push_back(i);
    }
}

size_t ApiCli::find_room(bool local, int64_t now)
{
    collect_holders();
    for (;;) {
        const size_t found = slots.room_for(holders, local, now);
        if (found == ConnectionSlots::kFree || found == ConnectionSlots::kNoRoom)
            return found;
        // A request may have come since the poll: read at the next pass,
        // not closed unread.
        if (holders[found].stage == ConnectionSlots::Stage::Idle) {
            int waiting = 0;
            if (::ioctl(poll_fds[holder_entries[found]].fd, FIONREAD, &waiting) == 0 &&
                waiting > 0) {
                holders[found].stage = ConnectionSlots::Stage::Arrived;
                continue;
            }
        }
        return holder_entries[found];
    }
}

void ApiCli::admit(int fd, uint32_t peer, int64_t now)
{
    const bool local = peer == INADDR_LOOPBACK;
    collect_holders();
    if (!slots.within_share(holders, peer, local)) {
        refuse(fd, peer, now);
        report_refusal(peer);
        return;
    }
    if (!local && slots.others_full(holders) &&
        find_room(false, now) == ConnectionSlots::kNoRoom) {
        // The other addresses' slots are held by connections that may not
        // be closed yet (young ones whose requests may be on their way); the
        // slots kept for 127.0.0.1 are not for it, and it is not kept
        // waiting in front of 127.0.0.1's connections.
        refuse(fd, peer, now);
        if (no_room.allow(now / 1000))
            APP_LOG(Warning) << "TCP API: a connection from " << address_text(peer)
                             << " refused: the slots of addresses other than 127.0.0.1 are "
                             << "held by connections that made progress within the last "
                             << slots.idle_after_ms() << " ms (" << no_room.held_back()
                             << " more since the last such record)";
        return;
    }
    poll_fds.push_back(pollfd{fd, 0, 0});
    Connection connection;
    connection.peer = peer;
    connection.waiting = true;
    connections.push_back(std::move(connection));
    place(connections.size() - 1, now);
}

bool ApiCli::place(size_t entry, int64_t now)
{
    size_t room = find_room(connections[entry].peer == INADDR_LOOPBACK, now);
    if (room == ConnectionSlots::kNoRoom)
        return false;
    if (room != ConnectionSlots::kFree) {
        Connection& c = connections[room];
        // Peers can make either happen as often as they like: one record a
        // period each.
        if (c.building != 0) {
            // Its request is answered, with the error reply: every slot
            // waits for a costly reply, and the newest of them gives way.
            cancel_build(c.building);
            c.building = 0;
            (void)::send(poll_fds[room].fd, kErrorReply, sizeof kErrorReply - 1,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
            if (replies_given_up.allow(now / 1000))
                APP_LOG(Warning) << "Reply being built given up to make room for a new "
                                 << "connection, the error reply sent instead ("
                                 << replies_given_up.held_back()
                                 << " more since the last such record)";
        } else if (!c.replying) {
            slots.note_unused(c.peer, now);
            if (idlers_closed.allow(now / 1000))
                APP_LOG(Debug) << "No request yet: connection closed to make room for a new one, "
                               << "with the error reply (" << idlers_closed.held_back()
                               << " more since the last such record)";
            if (give_up_unrequested(room, now))
                room = ConnectionSlots::kFree;  // read as a refused one from now on
        } else if (!c.draining) {
            if (replies_given_up.allow(now / 1000))
                APP_LOG(Warning) << "Reply " << reply_size_text(c) << " given up to make room "
                                 << "for a new connection: " << c.sent_before + c.sent
                                 << " bytes sent (" << replies_given_up.held_back()
                                 << " more since the last such record)";
        }
        if (room != ConnectionSlots::kFree) {
            ::close(poll_fds[room].fd);
            poll_fds[room].fd = -1;
            c.evicted = true;
        }
    }
    Connection& c = connections[entry];
    c.waiting = false;
    c.deadline_ms = now + request_timeout_ms;
    c.progress_ms = now;
    c.placed_pass = pass;
    poll_fds[entry].events = POLLIN;
    return true;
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
    if (refused_draining() >= kMaxRefusedDraining) {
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

size_t ApiCli::refused_draining() const
{
    size_t draining = 0;
    for (size_t i = 1; i < connections.size(); ++i)
        if (connections[i].refused)
            ++draining;
    return draining;
}

bool ApiCli::give_up_unrequested(size_t entry, int64_t now)
{
    // Nothing of it has been read: what arrives from now on is read after
    // the reply and thrown away, as of a refused connection, so that a
    // request on its way does not reset the connection before its client
    // has read the reply.
    const int fd = poll_fds[entry].fd;
    (void)::send(fd, kErrorReply, sizeof kErrorReply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    if (refused_draining() >= kMaxRefusedDraining)
        return false;
    Connection& c = connections[entry];
    c.refused = true;
    c.replying = true;
    c.draining = true;
    c.deadline_ms = now + kDrainTimeoutMs;
    c.progress_ms = now;
    poll_fds[entry].events = POLLIN;
    return true;
}

void ApiCli::report_refusal(uint32_t peer)
{
    // A flood of connections is refused as fast as it comes: one record
    // now and then says how many.
    ++refused;
    const int64_t now = monotonic_ms();
    if (refusal_reported_ms != 0 && now - refusal_reported_ms < kRefusalReportMs)
        return;
    APP_LOG(Warning) << "TCP API: " << refused
                     << " connections refused since the last such record, the latest from "
                     << address_text(peer)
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
    // The socket holds a window of a reply, not megabytes of it (left to
    // itself the kernel grows its buffer up to 4 MiB for a peer that takes
    // nothing): a reply made as its peer takes it is made at that pace.
    const int size = static_cast<int>(kStreamWindowBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
}

bool ApiCli::process_packet(int fd, Connection& connection)
{
    // One byte more than a request may have tells a request that is too
    // long from one that just fits.
    char buffer[kMaxRequest + 2];
    std::memset(buffer, 0, sizeof buffer);
    const ssize_t got = ::recv(fd, buffer, kMaxRequest + 1, MSG_DONTWAIT);
    if (got > 0)
        connection.received = true;
    if (got == 0)
        return false;
    if (got < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return true;
        // A peer resets its connections as often as it likes.
        if (receive_failures.allow(monotonic_ms() / 1000))
            APP_LOG(Error) << "recv: " << std::strerror(error) << " ("
                           << receive_failures.held_back() << " more since the last such record)";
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
            // A role switch may take seconds: it waits for the VRRP
            // worker's thread, and this one serves the others meanwhile.
            const SwitchQueue::Turn turn =
                vrrp ? vrrp->take_turn(switches, PeerAddress::ipv4(connection.peer), request)
                     : SwitchQueue::Turn();
            if (turn.ticket != 0) {
                connection.progress_ms = monotonic_ms();
                connection.building = turn.ticket;
                return true;
            }
            if (turn.refused) {
                reply.reset(::strdup(kErrorReply));
                if (!reply)
                    throw std::bad_alloc();
            } else if (rrm::Api::is_costly(*request)) {
                // Built off this thread, which serves the others meanwhile.
                connection.progress_ms = monotonic_ms();
                connection.building = builders->open(
                    PeerAddress::ipv4(connection.peer),
                    [this, request] { return open_reply(*request); }, kStreamWindowBytes,
                    kBuildWaitMs);
                return true;
            } else {
                reply.reset(dispatch(*request));
            }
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
    start_taking(fd, connection, monotonic_ms());
    note_text(connection);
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
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            resume_if_low(connection);
            return true;
        }
        // The peer is gone: the rest of the reply is lost.
        return false;
    }
    resume_if_low(connection);
    if (more_to_come(connection))
        return true;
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

void ApiCli::cancel_build(uint64_t ticket)
{
    if (!SwitchQueue::owns(ticket))
        builders->cancel(ticket);
    else if (switches)
        switches->cancel(ticket);
}

void ApiCli::collect_built(int64_t now)
{
    std::vector<ReplyBuilders::Done> made = builders->take_done();
    if (switches)
        for (ReplyBuilders::Done& done : switches->take_done())
            made.push_back(std::move(done));
    for (ReplyBuilders::Done& done : made) {
        for (size_t i = 1; i < connections.size(); ++i) {
            Connection& connection = connections[i];
            if (connection.resuming != 0 && connection.resuming == done.ticket) {
                connection.resuming = 0;
                if (done.failed || done.expired) {
                    // The reply is cut short: its peer sees it end too soon.
                    if (done.failed)
                        APP_LOG(Error) << "Exception at processing request: " << done.error;
                    else if (replies_cut.allow(now / 1000))
                        APP_LOG(Warning) << "Reply cut after " << connection.sent_before + connection.sent
                                         << " bytes: its next piece was not made in time ("
                                         << replies_cut.held_back()
                                         << " more since the last such record)";
                    connection.build_failed = true;
                    break;
                }
                // What was sent goes: the connection holds what is left.
                connection.reply.erase(0, connection.sent);
                connection.sent_before += connection.sent;
                connection.sent = 0;
                connection.reply += done.text;
                connection.rest = std::move(done.rest);
                note_text(connection);
                poll_fds[i].events = POLLOUT;
                break;
            }
            if (connection.building != done.ticket)
                continue;
            connection.building = 0;
            if (done.failed) {
                APP_LOG(Error) << "Exception at processing request: " << done.error;
                connection.build_failed = true;
                break;
            }
            // Sent as the peer takes it, from the next pass on.
            if (done.expired || done.unanswered)
                connection.reply.assign(kErrorReply, sizeof kErrorReply - 1);
            else
                connection.reply = std::move(done.text);
            connection.rest = std::move(done.rest);
            connection.sent = 0;
            connection.replying = true;
            start_taking(poll_fds[i].fd, connection, now);
            note_text(connection);
            poll_fds[i].events = POLLOUT;
            break;
        }
    }
}

void ApiCli::resume_if_low(Connection& connection)
{
    if (!connection.rest || connection.resuming != 0 ||
        connection.reply.size() - connection.sent >= kStreamWindowBytes)
        return;
    // Its peer waits for it: made in its address's turn, however long the
    // reply has taken so far.
    connection.resuming = builders->resume(PeerAddress::ipv4(connection.peer),
                                           std::move(connection.rest), kStreamWindowBytes,
                                           ReplyBuilders::kNoExpiry);
}

void ApiCli::start_taking(int fd, Connection& connection, int64_t now)
{
    connection.acked = rrm::tcp_bytes_acked(fd);
    connection.handed = connection.sent_before + connection.sent;
    connection.taken_ms = now;
}

bool ApiCli::stalled(int fd, Connection& connection, int64_t now)
{
    // Looked at now and then, not on every pass: what the peer took shows
    // all the same, and a stall is seconds long.
    if (now - connection.taken_ms < std::min(kTakenCheckMs, reply_stall_ms / 4))
        return false;
    // A peer that reads, however slowly, acknowledges more. One with
    // nothing waiting for it (the next window of its reply being made)
    // owes nothing.
    const uint64_t acked = rrm::tcp_bytes_acked(fd);
    const uint64_t handed = connection.sent_before + connection.sent;
    int queued = 0;
    const bool owed = connection.sent < connection.reply.size() ||
                      (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0);
    if (acked != connection.acked || handed != connection.handed || !owed) {
        connection.acked = acked;
        connection.handed = handed;
        connection.taken_ms = now;
        return false;
    }
    return now - connection.taken_ms >= reply_stall_ms;
}

std::string ApiCli::reply_size_text(const Connection& connection)
{
    const uint64_t made = connection.sent_before + connection.reply.size();
    return "of " + std::to_string(made) + (more_to_come(connection) ? " bytes so far" : " bytes");
}

void ApiCli::note_text(const Connection& connection)
{
    const size_t held = connection.reply.size();
    if (held > text_peak.load())
        text_peak.store(held);
}

void ApiCli::count_made()
{
    size_t count = 0;
    for (size_t i = 1; i < connections.size(); ++i)
        count += more_to_come(connections[i]) ? 1 : 0;
    being_made.store(count);
}

char* ApiCli::process_vrrp_role_request(const std::string& text)
{
    return vrrp ? vrrp->process_request(text) : nullptr;
}
