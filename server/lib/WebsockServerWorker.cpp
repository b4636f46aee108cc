#include "WebsockServerWorker.h"

#include "Config.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"
#include "LwsLog.h"
#include "RRM.h"
#include "WebsockServerDetail.h"

#include <arpa/inet.h>
#include <ev.h>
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

namespace {

// The server object that `websock_bound_callback` calls; a second object
// built while the first lives takes the binding over, and only the object
// that holds it gives it up.
WebsockServerWorker* bound_server = nullptr;

}  // namespace

WebsockServerWorker::WebsockServerWorker(RRM* owner)
    : Worker("websock-server-worker", owner, 10000, 2048, false),
      registry(owner),
      wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    std::memset(&creation_info, 0, sizeof creation_info);
    std::memset(protocols, 0, sizeof protocols);
    using namespace std::placeholders;
    websock_bound_callback =
        std::bind(&WebsockServerWorker::worker_lws_callback, this, _1, _2, _3, _4, _5);
    bound_server = this;
    room.set_address_share(ADDRESS_ROOM_SHARE);
    room.set_reserve(AP_ROOM_RESERVE);
    room.set_subscription_reserve(SUBSCRIPTION_ROOM_RESERVE);
    // The worker's own queue only ever carries its stop message.
    set_notify([] {});
}

WebsockServerWorker::~WebsockServerWorker()
{
    disconnect();
    if (bound_server == this) {
        websock_bound_callback = nullptr;
        bound_server = nullptr;
    }
    for (auto& queues : connection_queues) {
        std::lock_guard<std::mutex> guard(queues.mutex);
        queues.map.clear();
    }
    clear_send_lists();
    free_pending_texts();
    if (wake_fd != -1)
        ::close(wake_fd);
    // Every watcher of the library's went with its last context.
    if (service_loop)
        ev_loop_destroy(static_cast<struct ev_loop*>(service_loop));
}

void WebsockServerWorker::process_message(const JsonReader&, const QueueMessage&)
{
}

bool WebsockServerWorker::process_next_message()
{
    return Worker::process_next_message();
}

void WebsockServerWorker::to_json_full(JsonWriter& out)
{
    to_json(out);
}

void WebsockServerWorker::to_json(JsonWriter& out)
{
    JsonWriter list = out.add_array("websock-sessions");
    std::vector<std::shared_ptr<WebsockSession>> copy;
    {
        std::lock_guard<std::mutex> guard(sessions.mutex);
        copy.reserve(sessions.map.size());
        for (const auto& entry : sessions.map)
            copy.push_back(entry.second);
    }
    for (const auto& session : copy) {
        JsonWriter item = list.add_object("");
        item.add_int("id", static_cast<int>(session->session.id));
        item.add_string("peer", session->peer.c_str());
    }
}

uint32_t WebsockServerWorker::next_session_id()
{
    std::lock_guard<std::mutex> guard(id_lock);
    return session_id_counter++;
}

bool WebsockServerWorker::session_ended(const BaseSession& handle)
{
    if (handle.id == 0)
        return false;
    std::lock_guard<std::mutex> guard(sessions.mutex);
    auto it = sessions.map.find(handle.wsi);
    if (it != sessions.map.end() && it->second->session.id == handle.id &&
        it->second->session.tsi == handle.tsi)
        return false;
    // Ids are counted up and never given out twice.
    std::lock_guard<std::mutex> ids(id_lock);
    return handle.id < session_id_counter;
}

bool WebsockServerWorker::session_address(const BaseSession& handle, uint32_t& address)
{
    std::lock_guard<std::mutex> guard(sessions.mutex);
    auto it = sessions.map.find(handle.wsi);
    if (it == sessions.map.end() || it->second->session.id != handle.id ||
        it->second->session.tsi != handle.tsi)
        return false;
    address = it->second->address;
    return true;
}

// ---------------------------------------------------------------------------
// Start and stop

void WebsockServerWorker::wait_before_retry()
{
    // Once a second, but a stop must not wait for the whole second.
    for (int i = 0; i < 100 && !stop_requested.load(); ++i)
        ::usleep(10000);
}

uint64_t WebsockServerWorker::open_attempts()
{
    std::lock_guard<std::mutex> lock(attempts_mutex);
    return attempts;
}

bool WebsockServerWorker::wait_for_open_attempt(uint64_t seen, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(attempts_mutex);
    attempt_made.wait_for(lock, limit, [&] { return attempts > seen; });
    return bound_port.load() != 0;
}

void WebsockServerWorker::note_open_attempt()
{
    {
        std::lock_guard<std::mutex> lock(attempts_mutex);
        ++attempts;
    }
    attempt_made.notify_all();
}

bool WebsockServerWorker::connect()
{
    if (context.load())
        disconnect();
    if (open_failures > 0) {
        wait_before_retry();
        if (stop_requested.load()) {
            note_open_attempt();
            return false;
        }
    }

    std::memset(&websock_mount, 0, sizeof websock_mount);
    websock_mount.mount_next = nullptr;
    websock_mount.mountpoint = "/apb/rrm";
    websock_mount.mountpoint_len = 8;
    websock_mount.origin = "/tmp";
    websock_mount.def = "test.html";
    websock_mount.protocol = "websock-rrm";
    websock_mount.origin_protocol = LWSMPRO_CALLBACK;

    std::memset(protocols, 0, sizeof protocols);
    protocols[0].name = "http";
    protocols[0].callback = websock_http_callback;
    protocols[1].name = "websock-rrm";
    protocols[1].callback = websock_protocol_callback;
    protocols[1].per_session_data_size = sizeof(WebsockSession*);
    protocols[1].rx_buffer_size = RX_BUFFER_SIZE;

    const int port = registry->get_config()->server().listen_port;
    std::memset(&creation_info, 0, sizeof creation_info);
    creation_info.iface = nullptr;
    creation_info.protocols = protocols;
    creation_info.mounts = &websock_mount;
    creation_info.port = port;
    creation_info.gid = -1;
    creation_info.uid = -1;
    creation_info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    // poll() looks at every connection at each pass, and a burst of N
    // takeovers makes some N passes: at thousands of APs that walk was most
    // of the AP port's thread. epoll through libev reports the ready ones.
    // Signals stay with the program's signalfd: the loop masks none.
    if (!service_loop && !event_loop_refused)
        service_loop = ev_loop_new(EVBACKEND_EPOLL | EVFLAG_NOENV | EVFLAG_NOSIGMASK);
    if (service_loop) {
        foreign_loops[0] = service_loop;
        creation_info.options |= LWS_SERVER_OPTION_LIBEV;
        creation_info.foreign_loops = foreign_loops;
    }
    creation_info.count_threads = 1;
    // Below the process's open-file limit, so that the rest of the server
    // (management ports, domain workers' eventfds, log and report files)
    // keeps descriptors when the AP port is flooded with connections; the
    // library stops accepting at this bound instead of failing accept()
    // over and over.
    const int descriptors = ap_descriptor_limit();
    creation_info.fd_limit_per_thread = static_cast<unsigned int>(descriptors);
    connection_limit = descriptors > LIBRARY_DESCRIPTORS ? descriptors - LIBRARY_DESCRIPTORS : 0;
    connection_shares.clear();
    connection_shares.set_share(address_share(connection_limit, connection_share_wanted));
    creation_info.user = this;

    // Every class of the library's lines, which the bridge writes at Debug:
    // none is formatted while Debug is not written.
    set_lws_log(0x3ff, logger_callback, LOG_LEVEL_DEBUG);

    // The library leaks a little with every context that cannot bind, so a
    // port that is plainly taken is not handed to it again and again.
    const bool free_port = !port_taken(port);
    lws_context* created = free_port ? lws_create_context(&creation_info) : nullptr;
    if (!created && free_port && service_loop) {
        // Most likely the plug-in is missing: a port that only polls still
        // serves the site.
        creation_info.options &= ~static_cast<uint64_t>(LWS_SERVER_OPTION_LIBEV);
        creation_info.foreign_loops = nullptr;
        created = lws_create_context(&creation_info);
        if (created) {
            RRM_WARNING("The access point port runs without libwebsockets' libev support "
                        "(package libwebsockets-evlib-ev): each pass looks at every "
                        "connection");
            event_loop_refused = true;
            ev_loop_destroy(static_cast<struct ev_loop*>(service_loop));
            service_loop = nullptr;
        }
    }
    if (!created) {
        if (open_failures++ == 0)
            RRM_ERROR("Can't open the access point port %d; retrying every second", port);
        note_open_attempt();
        return false;
    }
    if (open_failures > 0)
        RRM_INFO("Access point port %d open after %u failed attempts", port, open_failures);
    open_failures = 0;
    // The parsing threads first: the service thread hands them texts.
    start_jsonificator_threads(parse_threads_wanted > 0 ? parse_threads_wanted
                                                        : default_parse_threads());
    {
        std::unique_lock<std::shared_mutex> guard(context_guard());
        context.store(created);
    }
    lws_vhost* vhost = lws_get_vhost_by_name(created, "default");
    bound_port.store(vhost ? lws_get_vhost_listen_port(vhost) : port);
    adopt_wake_fd(vhost);

    const int n = lws_get_count_threads(created);
    RRM_DEBUG("Starting %d lws threads", n);
    for (int i = 0; i < n; ++i)
        service_threads.emplace_back(&WebsockServerWorker::service_thread, this, i);
    // The library's listening socket was made with the context: the port
    // takes connections from now on.
    note_open_attempt();
    return true;
}

void WebsockServerWorker::adopt_wake_fd(lws_vhost* vhost)
{
    wake_adopted = false;
    // A wake-up of the last context that was never served must not hold
    // back those of this one.
    wake_pending.store(false);
    if (wake_fd == -1 || !vhost)
        return;
    // The library closes what it adopts when the context goes; it gets a
    // duplicate, and the descriptor that producers write to stays ours.
    const int duplicate = ::fcntl(wake_fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate == -1)
        return;
    lws_sock_file_fd_type fd;
    fd.filefd = duplicate;
    if (lws_adopt_descriptor_vhost(vhost, LWS_ADOPT_RAW_FILE_DESC, fd, "websock-rrm", nullptr))
        wake_adopted = true;
    else
        ::close(duplicate);
}

bool WebsockServerWorker::port_taken(int port)
{
    if (port <= 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

void WebsockServerWorker::disconnect()
{
    stopping.store(true);
    if (context.load())
        wake_service_thread();
    for (auto& t : service_threads)
        if (t.joinable())
            t.join();
    service_threads.clear();
    // An idle parsing thread sleeps until a push: the stop wakes it.
    for (auto& lane : parse_lanes)
        lane->queue.wake_consumer();
    for (auto& lane : parse_lanes)
        if (lane->thread.joinable())
            lane->thread.join();

    for (auto& queues : connection_queues) {
        std::lock_guard<std::mutex> guard(queues.mutex);
        queues.map.clear();
    }
    // Their connections go with the context.
    clear_send_lists();
    // Texts not parsed before the stop belong to sessions that are about to
    // be closed; a later start must not hand them on.
    free_pending_texts();
    parse_lanes.clear();
    parse_thread_count.store(0);

    if (lws_context* ctx = context.load()) {
        // No service thread runs any more.
        lws_sul_cancel(&stall_timer.sul);
        if (rate_timer.armed)
            lws_sul_cancel(&rate_timer.sul);
        rate_timer.armed = false;
        if (upgrade_timer.armed)
            lws_sul_cancel(&upgrade_timer.sul);
        upgrade_timer.armed = false;
        // Every open connection is reported closed (and so its session
        // erased and the domain workers told) during the destroy.
        lws_context_destroy(ctx);
        std::unique_lock<std::shared_mutex> guard(context_guard());
        context.store(nullptr);
    }
    // Their sessions are closed, their texts given back.
    deferred_sessions.clear();
    room_turns.clear();
    subscription_turns.clear();
    rate_turns.clear();
    connections.clear();
    trials.clear();
    ap_holders.clear();
    upgrade_deadlines.clear();
    fresh_connections.clear();
    connection_shares.clear();
    connection_count.store(0);
    at_connection_limit = false;
    wake_adopted.store(false);
    bound_port.store(0);
    stopping.store(false);
}

void WebsockServerWorker::service_thread(int tsi)
{
    t_service_tsi = tsi;
    // What the library reads on this thread is checked for unmasked frames.
    WebsockMaskCheck::set_for_this_thread(&mask_check);
    if (stopping.load())
        return;
    // Scheduled here: the library's timers belong to the thread that
    // services them. (One service thread: its timer is the only one.)
    if (lws_context* ctx = context.load()) {
        std::memset(&stall_timer, 0, sizeof stall_timer);
        stall_timer.server = this;
        stall_timer.tsi = tsi;
        lws_sul_schedule(ctx, tsi, &stall_timer.sul, &WebsockServerWorker::stall_timer_fired,
                         LWS_US_PER_SEC);
        std::memset(&rate_timer, 0, sizeof rate_timer);
        std::memset(&upgrade_timer, 0, sizeof upgrade_timer);
    }
    for (;;) {
        lws_context* ctx = context.load();
        if (!ctx || stopping.load())
            break;
        if (service_loop) {
            // The wake-up descriptor's watcher ends a pass for a stop too.
            ev_run(static_cast<struct ev_loop*>(service_loop), EVRUN_ONCE);
            continue;
        }
        if (lws_service_tsi(ctx, 0, tsi) < 0)
            break;
    }
    WebsockMaskCheck::set_for_this_thread(nullptr);
}

}  // namespace rrm
