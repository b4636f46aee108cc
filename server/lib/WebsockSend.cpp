// The send path: connection queues, send lists and the wake-up, writeable events.
#include "WebsockServerWorker.h"

#include "Config.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"
#include "LwsLog.h"
#include "RRM.h"
#include "TcpProgress.h"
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
#include <type_traits>
#include <utility>

namespace rrm {

using namespace websock_detail;

// ---------------------------------------------------------------------------
// Send path

std::shared_ptr<ConnectionQueue> WebsockServerWorker::new_connection_queue()
{
    return std::make_shared<ConnectionQueue>(CONNECTION_QUEUE_CAPACITY);
}

void WebsockServerWorker::enqueue_message(JsonReader&& json, const BaseSession& session)
{
    enqueue(std::make_shared<QueueMessage>(std::move(json), session), Ring::Normal,
            "enqueue_message");
}

void WebsockServerWorker::enqueue_message_force(JsonReader&& json, const BaseSession& session)
{
    enqueue(std::make_shared<QueueMessage>(std::move(json), session), Ring::Force,
            "enqueue_message_force");
}

void WebsockServerWorker::enqueue_serialized(std::string text, const BaseSession& session)
{
    enqueue(std::make_shared<QueueMessage>(std::move(text), session), Ring::Normal,
            "enqueue_serialized");
}

void WebsockServerWorker::enqueue_serialized(std::string text, const BaseSession& session,
                                             std::shared_ptr<const void> hold)
{
    auto msg = std::make_shared<QueueMessage>(std::move(text), session);
    msg->hold = std::move(hold);
    enqueue(std::move(msg), Ring::Normal, "enqueue_serialized");
}

void WebsockServerWorker::enqueue_serialized(const char* text, const BaseSession& session)
{
    if (!text)
        return;
    enqueue_serialized(std::string(text), session);
}

namespace {

// What a queued message counts against its connection's byte bound.
uint64_t queued_size(const QueueMessage& msg)
{
    return msg.text.size();
}

// Whether the message answers something the AP waits for: the answer to its
// subscription, or the acknowledgement of an association it asked one for.
// Lost, the AP is never told; the steering, planning and key messages a
// domain sends of itself are sent again when they change, and a peer of the
// domain can make many of them for every other AP.
bool awaited_answer(const QueueMessage& msg)
{
    std::string_view cmd;
    if (!msg.json.is_null()) {
        cmd = msg.json.get_string_view("cmd");
    } else {
        // Serialized texts name their command near the start.
        const std::string_view head = std::string_view(msg.text).substr(0, 128);
        constexpr std::string_view key = "\"cmd\":\"";
        const size_t at = head.find(key);
        if (at == std::string_view::npos)
            return false;
        cmd = head.substr(at + key.size());
        cmd = cmd.substr(0, cmd.find('"'));
    }
    return cmd == "subscribe-response" || cmd == "rrm-client-assoc-ack";
}

}  // namespace

void WebsockServerWorker::enqueue(std::shared_ptr<QueueMessage> msg, Ring ring, const char* op)
{
    const BaseSession handle = msg->session;
    if (!handle.wsi)
        return;
    // The session commands are also noted beside the queue: a connection
    // that takes nothing would never let them out.
    bool drop = false;
    bool ping = false;
    if (msg->text.empty() && std::strcmp(msg->json.get_string("service"), "rrm-internal") == 0) {
        const char* cmd = msg->json.get_string("cmd");
        drop = std::strcmp(cmd, "drop-session") == 0;
        ping = std::strcmp(cmd, "ping-session") == 0;
    }
    if (static_cast<uint32_t>(handle.tsi) >= MAX_SERVICE_THREADS) {
        RRM_ERROR("%s: invalid lws tsi %d", op, handle.tsi);
        return;
    }
    std::shared_ptr<ConnectionQueue> queue;
    {
        std::lock_guard<std::mutex> guard(sessions.mutex);
        auto it = sessions.map.find(handle.wsi);
        if (it == sessions.map.end()) {
            RRM_DEBUG("%s: no live websocket session for wsi (dropped id=%u)", op, handle.id);
            return;
        }
        const BaseSession& live = it->second->session;
        if (live.tsi != handle.tsi || live.id != handle.id) {
            RRM_DEBUG("%s: BaseSession stale or mismatched (msg id=%u tsi=%d vs live id=%u tsi=%d)",
                      op, handle.id, handle.tsi, live.id, live.tsi);
            return;
        }
        ConnectionQueueMap& queues = connection_queues[handle.tsi];
        std::lock_guard<std::mutex> map_guard(queues.mutex);
        auto& slot = queues.map[handle.wsi];
        if (!slot)
            slot = new_connection_queue();
        queue = slot;
    }
    if (drop)
        queue->drop_requested.store(true);
    if (ping)
        queue->ping_requested.store(true);
    // Within the connection's bytes: a peer that reads nothing holds at
    // most that much of the server's memory (and one message alone).
    const uint64_t size = queued_size(*msg);
    const bool awaited = !drop && !ping && awaited_answer(*msg);
    bool fits = true;
    if (size != 0) {
        uint64_t held = queue->bytes.load();
        do {
            fits = held == 0 || held + size <= CONNECTION_QUEUE_BYTES;
        } while (fits && !queue->bytes.compare_exchange_weak(held, held + size));
    }
    // Pushed with no lock held: while this producer waits for room, the
    // service thread goes on draining this and every other connection. A
    // queue that the close handling drops meanwhile only takes the message
    // with it when the last reference goes.
    const uint64_t attempts = queue->stalled.load() ? 1 : CONNECTION_QUEUE_ATTEMPT_LIMIT;
    bool queued = false;
    if (fits) {
        queued = ring == Ring::Force ? queue->push_force(std::move(msg), attempts)
                                     : queue->push(std::move(msg), attempts);
        if (!queued)
            queue->bytes.fetch_sub(size);
    } else {
        // Dropped here, its hold with it.
        msg.reset();
    }
    if (!queued) {
        if (awaited)
            queue->lost.store(true);
        notify_event(EVENT_WS_QUEUE_OVERFLOW, no_details);
        if (queue->stalled.exchange(true)) {
            // Counted; the service thread says how many once the peer
            // takes messages again.
            queue->stall_drops.fetch_add(1);
        } else if (ring == Ring::Force) {
            RRM_ERROR("per-wsi force queue overflow: outgoing message dropped for session %d",
                      static_cast<int>(handle.id));
        } else {
            RRM_ERROR("per-wsi queue overflow: outgoing message dropped for session %d",
                      static_cast<int>(handle.id));
        }
    }
    list_for_sending(handle, queue);
}

void WebsockServerWorker::list_for_sending(const BaseSession& handle,
                                           const std::shared_ptr<ConnectionQueue>& queue)
{
    // The flag is taken after the push: either this producer lists the
    // connection, or it is still listed and the service thread, clearing
    // the flag before it looks at the queue, finds this push there.
    if (queue->listed.exchange(true))
        return;
    {
        SendList& list = send_lists[handle.tsi];
        std::lock_guard<std::mutex> guard(list.lock);
        list.connections.emplace_back(handle.wsi, queue);
    }
    wake_service(handle.wsi);
}

void WebsockServerWorker::clear_send_lists()
{
    for (SendList& list : send_lists) {
        std::lock_guard<std::mutex> guard(list.lock);
        list.connections.clear();
    }
}

void WebsockServerWorker::wake_service(lws* wsi)
{
    if (!wsi || !context.load())
        return;
    wake_service_thread();
}

void WebsockServerWorker::wake_service_thread()
{
    // Through a descriptor of our own that the service loop polls: the
    // library's cancel call would write a log line of its own on the
    // calling thread, at the cost of a formatted line per wake-up.
    if (wake_adopted.load()) {
        // A wake-up not yet served serves this one too: the service thread
        // clears the flag before it takes the lists.
        if (wake_pending.exchange(true))
            return;
        uint64_t one = 1;
        ssize_t r = ::write(wake_fd, &one, sizeof one);
        (void)r;
        return;
    }
    std::shared_lock<std::shared_mutex> guard(context_guard());
    if (lws_context* ctx = context.load())
        lws_cancel_service(ctx);
}

void WebsockServerWorker::process_wait_cancelled(lws* wsi)
{
    if (!wsi)
        return;
    const int tsi = t_service_tsi;
    if (static_cast<uint32_t>(tsi) >= MAX_SERVICE_THREADS)
        return;
    std::vector<std::pair<lws*, std::shared_ptr<ConnectionQueue>>> listed;
    {
        SendList& list = send_lists[tsi];
        std::lock_guard<std::mutex> guard(list.lock);
        listed.swap(list.connections);
    }
    std::vector<std::pair<lws*, std::shared_ptr<ConnectionQueue>>> orphans;
    for (auto& entry : listed) {
        // Cleared before the queue is looked at: a push after this lists
        // the connection again, one before it is seen here.
        entry.second->listed.exchange(false);
        if (entry.second->drop_requested.load() || entry.second->ping_requested.load() ||
            entry.second->lost.load())
            arm_requested(entry.first, entry.second);
        if (entry.second->size() == 0)
            continue;
        bool live;
        {
            std::lock_guard<std::mutex> guard(sessions.mutex);
            live = sessions.map.find(entry.first) != sessions.map.end();
        }
        // Connections are closed and freed only on this thread, so the
        // connection is still there; a writeable event is asked for until
        // one finds the queue empty.
        if (live)
            lws_callback_on_writable(entry.first);
        else
            orphans.push_back(std::move(entry));
    }
    if (!orphans.empty()) {
        ConnectionQueueMap& queues = connection_queues[tsi];
        std::lock_guard<std::mutex> guard(queues.mutex);
        for (const auto& orphan : orphans) {
            auto it = queues.map.find(orphan.first);
            if (it != queues.map.end() && it->second == orphan.second)
                queues.map.erase(it);
        }
    }
}

void WebsockServerWorker::arm_requested(lws* wsi, const std::shared_ptr<ConnectionQueue>& queue)
{
    std::shared_ptr<WebsockSession> session;
    {
        std::lock_guard<std::mutex> guard(sessions.mutex);
        auto it = sessions.map.find(wsi);
        if (it != sessions.map.end())
            session = it->second;
    }
    const bool drop = queue->drop_requested.exchange(false);
    const bool ping = queue->ping_requested.exchange(false);
    // Connections are closed and freed only on this thread: the connection
    // of a live session is still there.
    if (!session || session->closing)
        return;
    if (queue->lost.load() && !session->drop_armed) {
        // Closed once what was queued before the loss has gone (at the
        // writeable event that finds the queue empty); a peer that takes
        // nothing is closed all the same.
        session->drop_armed = true;
        if (lost_records.allow(monotonic_seconds()))
            RRM_WARNING("Session %u from %s loses messages meant for it (its queue is full): it "
                        "is closed once it has taken those queued before (%llu more since the "
                        "last such record)",
                        session->session.id, session->peer.c_str(), lost_records.held_back());
        give_up_share(wsi);
        lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, drop_grace_s);
        lws_callback_on_writable(wsi);
    } else if (drop && !session->drop_armed) {
        // Its close frame goes at its next writeable event, after what was
        // queued before it; a connection that never becomes writeable is
        // closed all the same.
        session->drop_armed = true;
        give_up_share(wsi);
        lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, drop_grace_s);
    } else if (ping && !session->drop_armed && !session->pong_armed) {
        // The wait starts when the ping is asked for, not when it can be
        // written.
        session->pong_armed = true;
        lws_set_timeout(wsi, PENDING_TIMEOUT_WS_PONG_CHECK_GET_PONG, pong_wait_s);
    }
}

int WebsockServerWorker::process_server_writeable(lws* wsi, void* user)
{
    // Sessions are made and erased only on this thread, so the record found
    // here stays the live one for the whole event; the lock is not held
    // while writing, so that producers and the parsing thread go on.
    std::shared_ptr<WebsockSession> session;
    {
        std::lock_guard<std::mutex> guard(sessions.mutex);
        auto it = sessions.map.find(wsi);
        if (it == sessions.map.end())
            return 0;
        session = it->second;
    }
    // A close decided outside the connection's own callbacks.
    if (session->close_code != 0) {
        lws_close_reason(wsi, static_cast<lws_close_status>(session->close_code),
                         reinterpret_cast<unsigned char*>(const_cast<char*>(session->close_reason)),
                         std::strlen(session->close_reason));
        return -1;
    }
    const int tsi = lws_get_tsi(wsi);
    if (static_cast<uint32_t>(tsi) >= MAX_SERVICE_THREADS) {
        RRM_ERROR("process_server_writeable: invalid lws tsi %d", tsi);
        return 0;
    }
    std::shared_ptr<ConnectionQueue> queue;
    {
        ConnectionQueueMap& queues = connection_queues[tsi];
        std::lock_guard<std::mutex> map_guard(queues.mutex);
        auto& slot = queues.map[wsi];
        if (!slot) {
            slot = new_connection_queue();
            return 0;
        }
        queue = slot;
    }
    // Writeable again: the last held message has left.
    session->held.reset();
    session->progress_s = monotonic_seconds();
    if (queue->lost.load() && queue->size() == 0) {
        static const char lost[] = "outgoing messages lost";
        session->close_code = LWS_CLOSE_STATUS_UNEXPECTED_CONDITION;
        session->close_reason = lost;
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION,
                         reinterpret_cast<unsigned char*>(const_cast<char*>(lost)),
                         sizeof lost - 1);
        return -1;
    }
    // Only this thread consumes the queue.
    SendContext ctx{session.get(), queue.get(), wsi, false};
    const bool taken = send_one_message(queue->force, ctx) || send_one_message(queue->normal, ctx);
    if (queue->stalled.load() && queue->size() <= CONNECTION_QUEUE_CAPACITY / 2) {
        queue->stalled.store(false);
        if (const uint64_t dropped = queue->stall_drops.exchange(0))
            RRM_WARNING("per-wsi queue overflow: %llu more outgoing messages dropped for session "
                        "%u while it took none",
                        static_cast<unsigned long long>(dropped), session->session.id);
    }

    if (ctx.closing) {
        give_up_share(wsi);
        {
            std::lock_guard<std::mutex> guard(sessions.mutex);
            set_session_pointer(user, nullptr);
            drop_connection_queue(connection_queues[tsi], wsi);
            leave_room(*session);
            session->ended.store(true);
            sessions.map.erase(wsi);
        }
        admit_waiters();
        // A close the server asked for is told to the domain workers like
        // any other (the library's close report finds no session any more):
        // an AP the session held would stay active on a dead connection,
        // where active APs never age. Told after the lock is released, and
        // after the session is gone, so that what it still had queued acts
        // for no session.
        registry->drop_session_at_rrm_worker(session->session);
        // The close reason is set: returning -1 makes the library send the
        // close frame and report the close later, outside this callback.
        return -1;
    }
    if (taken)
        lws_callback_on_writable(wsi);
    return 0;
}

bool WebsockServerWorker::send_one_message(ConnectionQueue::Ring& ring, SendContext& ctx)
{
    std::shared_ptr<QueueMessage> msg;
    if (!ring.try_pop(msg))
        return false;
    ctx.queue->bytes.fetch_sub(queued_size(*msg));

    const uint32_t live_id = ctx.session->session.id;
    if (msg->session.id != live_id) {
        RRM_DEBUG("process_server_writeable: session ID mismatch (msg_id=%u, current_id=%u); "
                  "skipping stale message",
                  msg->session.id, live_id);
        return true;
    }
    if (!msg->text.empty()) {
        if (msg->text.size() > static_cast<size_t>(INT_MAX)) {
            RRM_ERROR("serialized payload exceeds INT_MAX; drop session %u", msg->session.id);
            notify_event(EVENT_WS_SEND_FAILED, no_details);
            return true;
        }
        lws_send(ctx.wsi, msg->text.data(), static_cast<int>(msg->text.size()), LWS_WRITE_TEXT);
        if (msg->hold)
            ctx.session->held = std::move(msg->hold);
        return true;
    }
    if (msg->json.is_null()) {
        RRM_ERROR("ws_send json null");
        notify_event(EVENT_WS_SEND_JSON_NULL, no_details);
        return true;
    }
    if (process_internal_ipc_msg(msg->json, *msg))
        return true;
    if (std::strcmp(msg->json.get_string("service"), "rrm-internal") == 0) {
        const char* cmd = msg->json.get_string("cmd");
        if (std::strcmp(cmd, "drop-session") == 0) {
            RRM_DEBUG("cmd:drop-session %d", static_cast<int>(msg->session.id));
            ctx.closing = true;
            static const char done[] = "done";
            lws_close_reason(ctx.wsi, LWS_CLOSE_STATUS_NORMAL,
                             reinterpret_cast<unsigned char*>(const_cast<char*>(done)), 4);
        } else if (std::strcmp(cmd, "ping-session") == 0) {
            lws_send(ctx.wsi, "lws_ping", 8, LWS_WRITE_PING);
            // A drop armed meanwhile keeps its earlier end.
            if (!ctx.session->drop_armed) {
                ctx.session->pong_armed = true;
                lws_set_timeout(ctx.wsi, PENDING_TIMEOUT_WS_PONG_CHECK_GET_PONG, pong_wait_s);
            }
        }
        return true;
    }
    const std::string_view text = msg->json.to_string_view();
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        RRM_ERROR("json serialized_view exceeds INT_MAX; drop session %u", msg->session.id);
        notify_event(EVENT_WS_SEND_FAILED, no_details);
        return true;
    }
    lws_send(ctx.wsi, text.data(), static_cast<int>(text.size()), LWS_WRITE_TEXT);
    return true;
}

int WebsockServerWorker::lws_send(lws* wsi, const char* buffer, int len, int protocol)
{
    if (!buffer || len <= 0)
        return 0;
    if (log_enabled(LOG_LEVEL_DEBUG)) {
        const PeerText quoted(buffer, static_cast<size_t>(len));
        RRM_DEBUG("Send %.*s", quoted.size(), quoted.data());
    }
    constexpr int kStackPayload = 4096;
    int ret;
    if (len <= kStackPayload) {
        unsigned char frame[LWS_PRE + kStackPayload];
        std::memcpy(frame + LWS_PRE, buffer, static_cast<size_t>(len));
        ret = lws_write(wsi, frame + LWS_PRE, static_cast<size_t>(len),
                        static_cast<lws_write_protocol>(protocol));
    } else {
        // Not zeroed: the library writes the head into the LWS_PRE bytes, and
        // zeroing a message of megabytes costs as much as copying it.
        std::unique_ptr<unsigned char[]> frame(new unsigned char[LWS_PRE + static_cast<size_t>(len)]);
        std::memcpy(frame.get() + LWS_PRE, buffer, static_cast<size_t>(len));
        ret = lws_write(wsi, frame.get() + LWS_PRE, static_cast<size_t>(len),
                        static_cast<lws_write_protocol>(protocol));
    }
    if (ret < len) {
        // A peer that goes away with texts queued for each of its hundreds
        // of connections fails a send on each.
        if (send_failure_records.allow(monotonic_seconds()))
            RRM_ERROR("Can't send msg type [%d] to websocket (ret=%d len=%d) (%llu more since the "
                      "last such record)",
                      protocol, ret, len, send_failure_records.held_back());
        notify_event(EVENT_WS_SEND_FAILED, no_details);
    }
    return ret;
}

void WebsockServerWorker::stall_timer_fired(lws_sorted_usec_list_t* sul)
{
    static_assert(std::is_standard_layout<StallTimer>::value, "sul must start the timer");
    auto* timer = reinterpret_cast<StallTimer*>(sul);
    const double started = monotonic_seconds_fine();
    timer->server->check_stalled_connections(timer->tsi);
    if (lws_context* ctx = timer->server->context.load()) {
        lws_sul_schedule(ctx, timer->tsi, &timer->sul, &WebsockServerWorker::stall_timer_fired,
                         LWS_US_PER_SEC);
        // The library dates the wait for its next timer from before this
        // look: a look that took seconds (a starved thread) put the next
        // one off by as much, and an AP that left its domain meanwhile saw
        // its time run out between two looks. A wake-up makes the wait be
        // reckoned again.
        if (monotonic_seconds_fine() - started > 0.1)
            timer->server->wake_service_thread();
    }
}

bool WebsockServerWorker::peer_left(lws* wsi)
{
    // A connection read no further does not see its peer's end: the
    // socket says it all the same.
    pollfd p{lws_get_socket_fd(wsi), POLLRDHUP, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void WebsockServerWorker::check_stalled_connections(int tsi)
{
    std::vector<std::shared_ptr<WebsockSession>> list;
    {
        std::lock_guard<std::mutex> guard(sessions.mutex);
        list.reserve(sessions.map.size());
        for (const auto& entry : sessions.map)
            list.push_back(entry.second);
    }
    // Read once the list is taken: a look that waited for the lock dates
    // what it sees by when it sees it.
    const int64_t now = monotonic_seconds();
    ConnectionQueueMap& queues = connection_queues[tsi];
    bool given_back = false;
    std::unordered_map<uint32_t, uint32_t> holders;
    for (const auto& found : list) {
        WebsockSession& session = *found;
        if (session.closing || session.session.tsi != tsi)
            continue;
        lws* wsi = session.session.wsi;
        // A frame announced and then left unsent, or trickled, keeps no
        // room.
        if (room.give_back(session.receive, now, promise_idle_s, message_time_s)) {
            promise_back_count.fetch_add(1);
            given_back = true;
        }
        // An unmasked frame that brought no message (a control frame).
        if (sent_unmasked(wsi)) {
            discard_rx(session);
            close_later(wsi, session, LWS_CLOSE_STATUS_PROTOCOL_ERR, "unmasked frame");
            continue;
        }
        check_message_time(wsi, session, now);
        if (session.closing)
            continue;
        check_unsubscribed(wsi, session, now);
        if (session.closing)
            continue;
        // A waiting session that now holds an AP may find room in the
        // reserve; one whose bytes leave the part of the room of sessions
        // without an AP, or come into it, changes what waiting
        // subscriptions may have.
        if (room.set_holds_ap(session.receive, session.holds_ap))
            given_back = true;
        if (session.holds_ap)
            ++holders[session.address];
        // A session whose reading the server holds can neither answer a
        // ping nor deliver the PONG it sent: its silence is the server's
        // doing, and counts from when it is read again.
        if (reading_held(session) && !peer_left(wsi)) {
            session.last_activity.store(now);
            if (session.pong_armed && !session.drop_armed) {
                session.pong_armed = false;
                lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
            }
        }
        // Something waits for the connection: a held message the library
        // still writes, the rest of a write, or queued messages.
        bool waiting = session.held != nullptr || lws_partial_buffered(wsi) != 0;
        if (!waiting) {
            std::lock_guard<std::mutex> guard(queues.mutex);
            auto it = queues.map.find(wsi);
            waiting = it != queues.map.end() && it->second->size() != 0;
        }
        if (!waiting) {
            session.progress_s = now;
            continue;
        }
        // A peer that reads, however slowly, acknowledges more.
        const uint64_t acked = tcp_bytes_acked(lws_get_socket_fd(wsi));
        if (acked != session.acked) {
            session.acked = acked;
            session.progress_s = now;
            continue;
        }
        if (now - session.progress_s < stall_timeout_s)
            continue;
        stall_closes.fetch_add(1);
        if (stall_records.allow(now))
            RRM_WARNING("Session %u from %s has taken nothing of what waits for it for %lld s: its "
                        "messages are dropped and it is closed (%llu more since the last such "
                        "record)",
                        session.session.id, session.peer.c_str(),
                        static_cast<long long>(now - session.progress_s),
                        stall_records.held_back());
        // Its holds go at once, so its domains' senders go on for the
        // others; the close is told to the domain workers as any other.
        session.held.reset();
        drop_connection_queue(queues, wsi);
        session.closing = true;
        give_up_share(wsi);
        lws_set_timeout(wsi, PENDING_TIMEOUT_CLOSE_SEND, LWS_TO_KILL_ASYNC);
    }
    ap_holders.swap(holders);
    check_trials();
    if (given_back)
        admit_waiters();
    text_rate.forget_idle(monotonic_seconds_fine());
}

void WebsockServerWorker::check_unsubscribed(lws* wsi, WebsockSession& session, int64_t now)
{
    const bool held_at_last_look = session.holds_ap;
    session.holds_ap = registry && registry->session_holds_ap(session.session);
    const int64_t since_look = now - session.looked_s;
    session.looked_s = now;
    // A text of it that waits for the server (parked for its domain, or
    // for room among the queued texts) may be the subscription itself.
    // Held at the last look, its AP left at some time since: counted from
    // now, as the looks cannot tell when. On a loaded machine they come
    // seconds apart, and an AP that left one domain for another was closed
    // at the first look after its unsubscription, its time already spent.
    if (session.holds_ap || held_at_last_look || !session.deferred.empty() ||
        session.parked.load() != 0) {
        session.without_ap_s = now;
        return;
    }
    // So may a message of it that waits for room to be received: those
    // seconds do not count (the others do: a peer cannot keep a session
    // without an AP open by sending messages).
    if (session.receive.waiting) {
        session.without_ap_s = std::min(now, session.without_ap_s + since_look);
        return;
    }
    if (now - session.without_ap_s < unsubscribed_timeout_s)
        return;
    unsubscribed_close_count.fetch_add(1);
    if (unsubscribed_records.allow(now))
        RRM_WARNING("Session %u from %s has held no access point for %lld s; closed (%llu more "
                    "since the last such record)",
                    session.session.id, session.peer.c_str(),
                    static_cast<long long>(now - session.without_ap_s),
                    unsubscribed_records.held_back());
    discard_rx(session);
    close_later(wsi, session, LWS_CLOSE_STATUS_POLICY_VIOLATION, "no access point subscribed");
}

uint64_t WebsockServerWorker::queued_output_bytes(const BaseSession& session)
{
    if (static_cast<uint32_t>(session.tsi) >= MAX_SERVICE_THREADS)
        return 0;
    ConnectionQueueMap& queues = connection_queues[session.tsi];
    std::lock_guard<std::mutex> guard(queues.mutex);
    auto it = queues.map.find(session.wsi);
    return it == queues.map.end() ? 0 : it->second->bytes.load();
}

void WebsockServerWorker::drop_connection_queue(ConnectionQueueMap& map, lws* wsi)
{
    std::lock_guard<std::mutex> guard(map.mutex);
    auto it = map.map.find(wsi);
    if (it == map.map.end())
        return;
    it->second->clear();
    map.map.erase(it);
}

}  // namespace rrm
