// The receive path: reassembly of AP messages within their memory budgets, the
// hand-over to the parsing lanes, and reading paused and resumed per session.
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
#include <sys/ioctl.h>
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

// ---------------------------------------------------------------------------
// Receive path

namespace {

// The reason bit of the library's flow control that a wait for room sets,
// beside the one (LWS_RXFLOW_REASON_USER_BOOL) of texts that wait: the
// connection is read again once neither holds it.
constexpr int RX_ROOM_REASON = 1 << 1;
// The reason bit of a connection held for its address's text rate.
constexpr int RX_RATE_REASON = 1 << 2;

}  // namespace

int WebsockServerWorker::process_receive(lws* wsi, void* in, size_t len)
{
    std::shared_ptr<WebsockSession> found;
    {
        std::lock_guard<std::mutex> guard(sessions.mutex);
        auto it = sessions.map.find(wsi);
        if (it == sessions.map.end())
            return 0;
        found = it->second;
    }
    // The lock covers only the look-up: sessions are made and erased on this
    // thread alone, and the receive state of a session is this thread's.
    WebsockSession& session = *found;
    if (session.closing)
        return 0;
    if (sent_unmasked(wsi))
        return refuse_unmasked(wsi, session);

    RawMessage item;
    int text_size = 0;

    const size_t remaining = lws_remaining_packet_payload(wsi);
    const bool intermediate = remaining != 0 || lws_is_final_fragment(wsi) == 0;
    const int64_t now = monotonic_seconds();
    if (!session.message_open) {
        session.message_open = true;
        session.message_frames = 0;
        session.message_started_s = now;
        session.message_held_s = 0;
        session.message_peer_s = 0;
        session.message_drained_at = 0;
    }
    if (session.message_drained_at > 0) {
        session.message_peer_s += monotonic_seconds_fine() - session.message_drained_at;
        session.message_drained_at = 0;
    }
    // Each frame ends with a chunk that leaves nothing of it to come.
    if (remaining == 0 && ++session.message_frames > MAX_MESSAGE_FRAMES)
        return refuse_message(wsi, session, "message in too many frames");
    if (intermediate) {
        // Between two chunks of the same connection its socket is not
        // read: bytes left in it now wait for the server until the next.
        int unread = 0;
        if (::ioctl(lws_get_socket_fd(wsi), FIONREAD, &unread) != 0 || unread == 0)
            session.message_drained_at = monotonic_seconds_fine();
        if (session.discard_message || len == 0 || !in)
            return 0;
        if (len > static_cast<size_t>(INT_MAX)) {
            RRM_ERROR("websocket fragment exceeds INT_MAX; session %u", session.session.id);
            // The rest of this message must not be taken for a message.
            discard_rx(session);
            session.discard_message = true;
            return 0;
        }
        if (exceeds_message_size(session, len, remaining))
            return refuse_oversized(wsi, session);
        append_partial(wsi, found, in, len, remaining);
        return 0;
    }

    // This chunk completes the message: a PONG wait is over (a drop the
    // server armed stays).
    session.message_open = false;
    session.last_activity.store(now);
    if (!session.drop_armed) {
        session.pong_armed = false;
        lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
    }

    if (session.discard_message) {
        session.discard_message = false;
        discard_rx(session);
        return 0;
    }
    if (len != 0) {
        if (!in) {
            discard_rx(session);
            return 0;
        }
        if (len > static_cast<size_t>(INT_MAX)) {
            RRM_ERROR("websocket frame exceeds INT_MAX; session %u", session.session.id);
            discard_rx(session);
            return 0;
        }
        if (exceeds_message_size(session, len, remaining))
            return refuse_oversized(wsi, session);
        // The message is whole with this chunk: within what its frame was
        // promised, or counted without a look at the room (it leaves at
        // once, or waits on its session).
        if (session.receive.promised > 0)
            room.take(session.receive, len, 0, now);
        else
            room.take_whole(session.receive, len);
        session.rx.append(in, static_cast<int32_t>(len));
    }
    room.message_done(session.receive);
    note_room();
    text_size = session.rx.size < 0 ? 0 : static_cast<int>(session.rx.size);

    // The overload guard counts in routing, per domain: here a text's
    // domain is not known yet.
    item.size = static_cast<uint32_t>(session.rx.size);
    item.text = session.rx.release();
    item.session = session.session;
    session.received_s = now;
    count_text(wsi, found);

    // The registry takes its own lock: none of ours is held.
    if (log_enabled(LOG_LEVEL_DEBUG)) {
        // A record carries at most the head of a message and its length.
        const PeerText quoted(item.text, static_cast<size_t>(text_size));
        RRM_DEBUG("Recv %.*s", quoted.size(), quoted.data());
    }
    // Counted for the session before the parsing thread can take the text
    // off. Nothing here waits: a text that finds no room waits on its own
    // session, whose reading pauses, while every other session is served.
    const bool idle = session.waiting_texts.load() == 0;
    session.waiting_texts.fetch_add(1);
    session.waiting_bytes.fetch_add(item.size);
    // Texts deferred earlier go first, in their order.
    if (!session.deferred.empty() || !queue_text(item, idle)) {
        if (!defer_text(wsi, found, item))
            return refuse_busy(wsi, session);
        return 0;
    }
    room_release(session, item.size);
    // A session whose texts pile up waits for its turn in TCP, not here.
    pause_if_over_limits(wsi, session);
    return 0;
}

void WebsockServerWorker::append_partial(lws* wsi, const std::shared_ptr<WebsockSession>& found,
                                         const void* in, size_t len, size_t remaining)
{
    WebsockSession& session = *found;
    session.rx.append(in, static_cast<int32_t>(len));
    const int64_t now = monotonic_seconds();
    // The once-a-second look may not have seen yet that the session holds
    // an AP: asked here, when it matters (a frame that asks for room), so
    // its message may use the reserve at once, and is not counted among
    // those of sessions without an AP, whose part of the room it would
    // take from a new AP's subscription.
    const auto mark_holder = [&] {
        if (session.receive.holds_ap || !registry || !registry->session_holds_ap(session.session))
            return false;
        session.holds_ap = true;
        room.set_holds_ap(session.receive, true);
        return true;
    };
    const bool asks = session.receive.promised == 0 && !session.receive.waiting;
    if (asks)
        mark_holder();
    bool go_on = room.take(session.receive, len, remaining, now);
    if (!go_on && !asks && mark_holder())
        go_on = room.admit(session.receive, now);
    note_room();
    if (go_on)
        return;
    // Within its share (its message fits MAX_MESSAGE_SIZE): it waits, read
    // no further, until the rest of its frame fits; nothing is lost. Its
    // address's turn comes after every other address that waits, among
    // the sessions that hold an AP or among those that hold none.
    lws_rx_flow_control(wsi, LWS_RXFLOW_REASON_APPLIES_DISABLE | RX_ROOM_REASON);
    (session.receive.holds_ap ? room_turns : subscription_turns).push(session.address, found);
    room_wait_count.fetch_add(1);
    room_waiting.store(room_turns.size() + subscription_turns.size());
    if (room_streak++ == 0)
        RRM_WARNING("AP messages being received hold %llu bytes, their room: sessions whose "
                    "messages do not fit are read no further until there is room (session %u "
                    "the first)",
                    static_cast<unsigned long long>(room.held()), session.session.id);
}

void WebsockServerWorker::admit_waiters()
{
    // A new AP's subscription first: it is what lets the AP hold a session
    // at all, and what the others may not take of the room is kept for it.
    serve_room_turns(subscription_turns);
    serve_room_turns(room_turns);
    room_waiting.store(room_turns.size() + subscription_turns.size());
    if (room_turns.empty() && subscription_turns.empty() && room_streak > 0) {
        RRM_INFO("AP messages being received fit their room again after %llu sessions waited",
                 static_cast<unsigned long long>(room_streak));
        room_streak = 0;
    }
    note_room();
}

void WebsockServerWorker::serve_room_turns(AddressTurns& turns)
{
    if (!turns.empty()) {
        const int64_t now = monotonic_seconds();
        // In turn between addresses: an address whose share is full waits
        // for its own sessions, and the others go on past it.
        turns.serve([&](uint32_t, const std::shared_ptr<WebsockSession>& waiting) {
            WebsockSession& session = *waiting;
            if (session.ended.load() || session.closing || !session.receive.waiting)
                return AddressTurns::Served::gone;
            switch (room.try_admit(session.receive, now)) {
            case ReceiveRoom::Admit::in:
                lws_rx_flow_control(session.session.wsi,
                                    LWS_RXFLOW_REASON_APPLIES_ENABLE | RX_ROOM_REASON);
                return AddressTurns::Served::taken;
            case ReceiveRoom::Admit::address_full:
                return AddressTurns::Served::pass;
            case ReceiveRoom::Admit::room_full:
                break;
            }
            return AddressTurns::Served::stop;
        });
    }
}

void WebsockServerWorker::note_room()
{
    reassembly_held.store(room.held(), std::memory_order_relaxed);
}

void WebsockServerWorker::room_release(WebsockSession& session, uint64_t bytes)
{
    room.release(session.receive, bytes);
    admit_waiters();
}

void WebsockServerWorker::leave_room(WebsockSession& session)
{
    discard_rx(session);
    discard_deferred(session);
    room.forget(session.receive);
    note_room();
}

bool WebsockServerWorker::reading_held(const WebsockSession& session)
{
    return session.rx_paused.load() || session.receive.waiting || session.rate_paused;
}

void WebsockServerWorker::count_text(lws* wsi, const std::shared_ptr<WebsockSession>& found)
{
    WebsockSession& session = *found;
    // The turn that let it read again took its first text already.
    if (session.rate_credit > 0) {
        --session.rate_credit;
        return;
    }
    if (text_rate.take(session.address, monotonic_seconds_fine()) || session.rate_paused)
        return;
    session.rate_paused = true;
    lws_rx_flow_control(wsi, LWS_RXFLOW_REASON_APPLIES_DISABLE | RX_RATE_REASON);
    rate_turns.push(session.address, found);
    rate_pause_count.fetch_add(1);
    if (rate_records.allow(monotonic_seconds()))
        RRM_WARNING("%s sends more than %.0f texts a second, the most one address may; its "
                    "connections are read in turn as its rate allows (%llu more since the last "
                    "such record)",
                    session.peer.c_str(), text_rate.rate(), rate_records.held_back());
    if (!rate_timer.armed) {
        if (lws_context* ctx = context.load()) {
            rate_timer.armed = true;
            rate_timer.server = this;
            rate_timer.tsi = session.session.tsi;
            lws_sul_schedule(ctx, rate_timer.tsi, &rate_timer.sul,
                             &WebsockServerWorker::rate_timer_fired,
                             RATE_TICK_MS * LWS_US_PER_MS);
        }
    }
}

void WebsockServerWorker::rate_timer_fired(lws_sorted_usec_list_t* sul)
{
    auto* timer = reinterpret_cast<RateTimer*>(sul);
    timer->armed = false;
    WebsockServerWorker* server = timer->server;
    server->resume_rate_waiters();
    if (server->rate_turns.empty())
        return;
    if (lws_context* ctx = server->context.load()) {
        timer->armed = true;
        lws_sul_schedule(ctx, timer->tsi, &timer->sul, &WebsockServerWorker::rate_timer_fired,
                         RATE_TICK_MS * LWS_US_PER_MS);
    }
}

void WebsockServerWorker::resume_rate_waiters()
{
    const double now = monotonic_seconds_fine();
    rate_turns.serve([&](uint32_t address, const std::shared_ptr<WebsockSession>& waiting) {
        WebsockSession& session = *waiting;
        if (session.ended.load() || session.closing || !session.rate_paused) {
            session.rate_paused = false;
            return AddressTurns::Served::gone;
        }
        if (!text_rate.ready(address, now))
            return AddressTurns::Served::pass;
        // Its next text is counted here, so an address's connections that
        // come back at once take no more than its rate.
        text_rate.take(address, now);
        session.rate_credit = 1;
        session.rate_paused = false;
        lws_rx_flow_control(session.session.wsi, LWS_RXFLOW_REASON_APPLIES_ENABLE | RX_RATE_REASON);
        return AddressTurns::Served::taken;
    });
}

void WebsockServerWorker::check_message_time(lws* wsi, WebsockSession& session, int64_t now)
{
    if (!session.message_open || session.closing)
        return;
    if (reading_held(session)) {
        // The seconds since the last look, not one a look: on a loaded
        // machine the looks come seconds apart, and messages the server
        // held for room through all of them ran out of their time (large
        // subscriptions closed as "message too slow" while they waited).
        const int64_t since = std::max(session.looked_s, session.message_started_s);
        session.message_held_s += std::max<int64_t>(now - since, 0);
        return;
    }
    // Either count holds the peer's own seconds; the smaller is nearer. The
    // seconds read leave out the server's holds; the peer's leave out the
    // server's being behind: on a loaded machine, under ASan, 100 APs' 580
    // KB subscriptions sent at once were read for 31 s each, every look
    // finding bytes of them unread, and were closed as too slow.
    const int64_t read_s = now - session.message_started_s - session.message_held_s;
    double peer_s = session.message_peer_s;
    if (session.message_drained_at > 0)
        peer_s += monotonic_seconds_fine() - session.message_drained_at;
    // The server's lateness excuses a few times the time, no more: a peer
    // that keeps a byte or two waiting at each of the server's turns would
    // otherwise hold its message open for as long as it likes.
    if (std::min(static_cast<double>(read_s), peer_s) <= message_time_s &&
        read_s <= MESSAGE_LATENESS_FACTOR * static_cast<int64_t>(message_time_s))
        return;
    if (message_records.allow(now))
        RRM_WARNING("Session %u from %s kept a message open for more than %d s; closed (%llu more "
                    "since the last such record)",
                    session.session.id, session.peer.c_str(), message_time_s,
                    message_records.held_back());
    discard_rx(session);
    close_later(wsi, session, LWS_CLOSE_STATUS_POLICY_VIOLATION, "message too slow");
}

void WebsockServerWorker::close_later(lws* wsi, WebsockSession& session, int code,
                                      const char* reason)
{
    session.closing = true;
    give_up_share(wsi);
    session.close_code = code;
    session.close_reason = reason;
    lws_callback_on_writable(wsi);
    // A peer that takes nothing is never writeable: closed all the same.
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, drop_grace_s);
}

int WebsockServerWorker::refuse_unmasked(lws* wsi, WebsockSession& session)
{
    if (unmasked_records.allow(monotonic_seconds()))
        RRM_WARNING("Session %u from %s sent a frame without a mask; closed (%llu more since the "
                    "last such record)",
                    session.session.id, session.peer.c_str(), unmasked_records.held_back());
    discard_rx(session);
    session.closing = true;
    static const char reason[] = "unmasked frame";
    lws_close_reason(wsi, LWS_CLOSE_STATUS_PROTOCOL_ERR,
                     reinterpret_cast<unsigned char*>(const_cast<char*>(reason)), sizeof reason - 1);
    return -1;
}

int WebsockServerWorker::refuse_message(lws* wsi, WebsockSession& session, const char* reason)
{
    if (message_records.allow(monotonic_seconds()))
        RRM_WARNING("Session %u from %s sent a message in more than %u frames; closed (%llu more "
                    "since the last such record)",
                    session.session.id, session.peer.c_str(), MAX_MESSAGE_FRAMES,
                    message_records.held_back());
    discard_rx(session);
    session.closing = true;
    lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION,
                     reinterpret_cast<unsigned char*>(const_cast<char*>(reason)),
                     std::strlen(reason));
    return -1;
}

bool WebsockServerWorker::queue_text(RawMessage& item, bool idle)
{
    if (!reserve_queued(item.size, idle))
        return false;
    // One try: a lane whose ring is full (its thread busy with one long
    // parse) is waited for on the session, like the budget.
    if (lane_of(item.session).queue.offer(item, 1))
        return true;
    queued_held.fetch_sub(item.size, std::memory_order_relaxed);
    return false;
}

bool WebsockServerWorker::defer_text(lws* wsi, const std::shared_ptr<WebsockSession>& found,
                                     RawMessage& item)
{
    WebsockSession& session = *found;
    // The text stays counted with the messages being received (it came
    // in with them). Its session is read no further from here, so what
    // waits on one session is a text or two: only a session beyond its
    // own share is closed.
    if (session.receive.held > SESSION_RECEIVE_SHARE) {
        session.waiting_texts.fetch_sub(1);
        session.waiting_bytes.fetch_sub(item.size);
        std::free(item.text);
        item.text = nullptr;
        room_release(session, item.size);
        return false;
    }
    if (session.deferred.empty())
        deferred_sessions.push_back(found);
    session.deferred.push_back(item);
    item.text = nullptr;
    deferred_texts.fetch_add(1);
    if (!session.rx_paused.load()) {
        session.rx_paused.store(true);
        lws_rx_flow_control(wsi, 0);
    }
    // Room given back before the count went up has woken nobody.
    queue_deferred();
    return true;
}

void WebsockServerWorker::queue_deferred()
{
    for (auto it = deferred_sessions.begin(); it != deferred_sessions.end();) {
        WebsockSession& session = **it;
        while (!session.deferred.empty() && !session.ended.load()) {
            RawMessage& item = session.deferred.front();
            // Idle: this text is its session's only one.
            if (!queue_text(item, session.waiting_texts.load() == 1))
                break;
            room.release(session.receive, item.size);
            session.deferred.pop_front();
            deferred_texts.fetch_sub(1);
        }
        if (!session.deferred.empty() && !session.ended.load()) {
            ++it;
            continue;
        }
        // All handed on: read again, unless its texts still pile up (then
        // the parsing thread resumes it as for any pause).
        if (!session.ended.load() && session.rx_paused.load() && session_may_resume(session)) {
            session.rx_paused.store(false);
            lws_rx_flow_control(session.session.wsi, 1);
        }
        it = deferred_sessions.erase(it);
    }
    admit_waiters();
}

void WebsockServerWorker::discard_deferred(WebsockSession& session)
{
    for (RawMessage& item : session.deferred) {
        room.release(session.receive, item.size);
        std::free(item.text);
        item.text = nullptr;
        deferred_texts.fetch_sub(1);
    }
    session.deferred.clear();
}

bool WebsockServerWorker::exceeds_message_size(const WebsockSession& session, size_t len,
                                               size_t remaining)
{
    // The rest of the current frame is announced in its header: a frame
    // that cannot fit is refused at its first chunk, not after it was
    // collected.
    return static_cast<uint64_t>(session.rx.size) + static_cast<uint64_t>(len) +
               static_cast<uint64_t>(remaining) >
           MAX_MESSAGE_SIZE;
}

int WebsockServerWorker::refuse_oversized(lws* wsi, WebsockSession& session)
{
    if (oversized_records.allow(monotonic_seconds()))
        RRM_ERROR("websocket message exceeds %llu bytes; session %u from %s closed (%llu more "
                  "since the last such record)",
                  static_cast<unsigned long long>(MAX_MESSAGE_SIZE), session.session.id,
                  session.peer.c_str(), oversized_records.held_back());
    discard_rx(session);
    session.closing = true;
    static const char reason[] = "message too big";
    lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                     reinterpret_cast<unsigned char*>(const_cast<char*>(reason)), sizeof reason - 1);
    // The caller returns -1; the library then sends the close frame and
    // reports the close.
    return -1;
}

int WebsockServerWorker::refuse_busy(lws* wsi, WebsockSession& session)
{
    busy_close_count.fetch_add(1);
    if (busy_records.allow(monotonic_seconds()))
        RRM_WARNING("Session %u from %s holds %llu bytes of AP messages being received, more than "
                    "one session may; closed (%llu more since the last such record)",
                    session.session.id, session.peer.c_str(),
                    static_cast<unsigned long long>(session.receive.held),
                    busy_records.held_back());
    discard_rx(session);
    session.closing = true;
    static const char reason[] = "try again later";
    // 1013, "Try Again Later", which the library has no name for.
    lws_close_reason(wsi, static_cast<lws_close_status>(1013),
                     reinterpret_cast<unsigned char*>(const_cast<char*>(reason)), sizeof reason - 1);
    return -1;
}

void WebsockServerWorker::discard_rx(WebsockSession& session)
{
    room.discard(session.receive, static_cast<uint64_t>(session.rx.size));
    session.rx.clear();
    session.message_open = false;
    note_room();
}

bool WebsockServerWorker::reserve_queued(uint64_t size, bool idle)
{
    uint64_t held = queued_held.load(std::memory_order_relaxed);
    for (;;) {
        // A text larger than the whole budget still goes when nothing else
        // is queued, so that it cannot wait for ever.
        const bool fits = held == 0 || held + size <= queued_budget ||
                          (idle && held + size <= queued_budget + queued_reserve);
        if (!fits)
            return false;
        if (queued_held.compare_exchange_weak(held, held + size, std::memory_order_relaxed))
            return true;
    }
}

void WebsockServerWorker::text_done(const RawMessage& item, WebsockSession* session)
{
    queued_held.fetch_sub(item.size, std::memory_order_relaxed);
    // Room for a text that waits on its session: the service thread is
    // woken once for all that come before it looks.
    if (deferred_texts.load() != 0 && !deferred_wake.exchange(true))
        wake_service_thread();
    if (session) {
        session->waiting_bytes.fetch_sub(item.size);
        session->waiting_texts.fetch_sub(1);
        // Read after the counts went down; the service thread reads them
        // after it set the flag: one of the two sees the other (see
        // pause_if_over_limits).
        if (session->rx_paused.load() && session_may_resume(*session) &&
            !session->resume_asked.exchange(true)) {
            {
                std::lock_guard<std::mutex> guard(resume_lock);
                resume_requests.push_back(session->session);
            }
            wake_service_thread();
        }
    }
}

void WebsockServerWorker::trim_after(ParseLane& lane, uint32_t freed)
{
    // A burst of large messages leaves the heap with free pages that malloc
    // keeps; once the burst is over (nothing queued on this lane), give them
    // back, at most once a second.
    if (freed >= 64 * 1024)
        lane.freed_since_trim += freed;
    if (lane.freed_since_trim >= 16u * 1024u * 1024u && lane.queue.empty()) {
        const int64_t now = monotonic_seconds();
        int64_t last = last_trim_s.load();
        if (now != last && last_trim_s.compare_exchange_strong(last, now)) {
            lane.freed_since_trim = 0;
            ::malloc_trim(0);
        }
    }
}

bool WebsockServerWorker::session_over_limits(const WebsockSession& session)
{
    return session.waiting_texts.load() >= SESSION_WAITING_TEXTS ||
           session.waiting_bytes.load() >= SESSION_WAITING_BYTES;
}

bool WebsockServerWorker::session_may_resume(const WebsockSession& session)
{
    return session.waiting_texts.load() <= SESSION_RESUME_TEXTS &&
           session.waiting_bytes.load() <= SESSION_RESUME_BYTES;
}

void WebsockServerWorker::pause_if_over_limits(lws* wsi, WebsockSession& session)
{
    if (session.rx_paused.load() || !session_over_limits(session))
        return;
    // The flag first, then the counts again: a parsing thread that took
    // the counts down to the resume mark before it could see the flag is
    // made up for here.
    session.rx_paused.store(true);
    lws_rx_flow_control(wsi, 0);
    if (session_may_resume(session)) {
        session.rx_paused.store(false);
        lws_rx_flow_control(wsi, 1);
    }
}

void WebsockServerWorker::resume_sessions()
{
    std::vector<BaseSession> handles;
    {
        std::lock_guard<std::mutex> guard(resume_lock);
        handles.swap(resume_requests);
    }
    for (const BaseSession& handle : handles) {
        std::shared_ptr<WebsockSession> session;
        {
            std::lock_guard<std::mutex> guard(sessions.mutex);
            auto it = sessions.map.find(handle.wsi);
            if (it != sessions.map.end() && it->second->session.id == handle.id)
                session = it->second;
        }
        if (!session)
            continue;
        // Cleared before the counts are read: a text done after this may
        // ask again, so a session still too full here is not forgotten.
        session->resume_asked.store(false);
        // Sessions are erased on this thread only: the connection is live.
        // One whose texts wait for room is read again once they are on.
        if (session->rx_paused.load() && session->deferred.empty() &&
            session_may_resume(*session)) {
            session->rx_paused.store(false);
            lws_rx_flow_control(handle.wsi, 1);
        }
    }
}

}  // namespace rrm
