#include "ApiWeb.h"

#include "AppLog.h"
#include "Config.h"
#include "JsonReader.h"
#include "LwsLog.h"
#include "RRM.h"
#include "TcpProgress.h"
#include "VrrpWorker.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace {

// The context keeps pointers to the mount and its folder text for its whole
// life; the folder is copied when the context is created, so a later change
// of www_path applies from the next start.
std::string web_api_www_path;
lws_http_mount web_api_mount;

// The library's protocol callback is a plain function; it reaches the
// ApiWeb object through this binding, released by the object's destructor.
std::mutex web_api_callback_mutex;
std::function<int(lws*, lws_callback_reasons, void*, void*, size_t)> web_api_callback;

int web_api_protocol_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                              size_t len)
{
    std::function<int(lws*, lws_callback_reasons, void*, void*, size_t)> callback;
    {
        std::lock_guard<std::mutex> lock(web_api_callback_mutex);
        callback = web_api_callback;
    }
    if (!callback)
        return -1;
    return callback(wsi, reason, user, in, len);
}

constexpr uint64_t kPlainOptions =
    LWS_SERVER_OPTION_ALLOW_LISTEN_SHARE | LWS_SERVER_OPTION_VALIDATE_UTF8;
constexpr uint64_t kHttpsOptions = kPlainOptions | LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT |
                                   LWS_SERVER_OPTION_REDIRECT_HTTP_TO_HTTPS |
                                   LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT;
static_assert(kPlainOptions == 0x800100, "plain HTTP options");
static_assert(kHttpsOptions == 0x801908, "HTTPS options");

constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-SHA384:HIGH:!aNULL:!eNULL:!EXPORT:!DES:!MD5:!PSK:!RC4:!HMAC_SHA1:!SHA1:"
    "!DHE-RSA-AES128-GCM-SHA256:!DHE-RSA-AES128-SHA256:!AES128-GCM-SHA256:!AES128-SHA256:"
    "!DHE-RSA-AES256-SHA256:!AES256-GCM-SHA384:!AES256-SHA256";

// Only HTTP/1.1 is offered over TLS: replies are written as one HTTP/1
// response (head and body in one write), which an HTTP/2 stream cannot
// carry.
constexpr const char* kAlpn = "http/1.1";

constexpr size_t kReplyHeadRoom = 4096;

// Descriptors of the context that are not connections (listening socket,
// the library's wake-up pipe), with a margin: the connection limit stays
// below the point where the library stops accepting.
constexpr unsigned int kReservedDescriptors = 4;

// What a connection beyond its address's share gets before the close.
constexpr char kRefusal[] =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Bytes the connection's socket has received from its peer so far, read or
// not (0 when the kernel does not say).
uint64_t bytes_received(lws* wsi)
{
    const int fd = lws_get_socket_fd(wsi);
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

// Bytes of a connection's socket that its peer has not taken yet.
int unsent_bytes(lws* wsi)
{
    const int fd = lws_get_socket_fd(wsi);
    int queued = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0)
        return 0;
    return queued;
}

int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The request's Content-Length: -1 when absent, -2 when it is not a plain
// decimal number (or does not fit), else its value.
long long content_length(lws* wsi)
{
    const int total = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH);
    if (total <= 0)
        return -1;
    char text[24];
    if (total >= static_cast<int>(sizeof text))
        return -2;
    if (lws_hdr_copy(wsi, text, sizeof text, WSI_TOKEN_HTTP_CONTENT_LENGTH) != total)
        return -2;
    long long value = 0;
    for (int i = 0; i < total; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -2;
        if (value > (LLONG_MAX - 9) / 10)
            return -2;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// A handler's malloc'd reply as the text the connection holds.
std::string take_text(char* reply)
{
    std::string text(reply);
    std::free(reply);
    return text;
}

// Bytes a chunk of a reply made as its peer takes it adds at most: its
// length in hexadecimal and two line ends, and the last chunk.
constexpr size_t kChunkFraming = 16;

// The request's Transfer-Encoding: 0 when absent, 1 for "chunked", -1 for
// anything else (no other coding is taken).
int transfer_encoding(lws* wsi)
{
    const int total = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING);
    if (total <= 0)
        return 0;
    char text[16];
    if (total >= static_cast<int>(sizeof text) ||
        lws_hdr_copy(wsi, text, sizeof text, WSI_TOKEN_HTTP_TRANSFER_ENCODING) != total)
        return -1;
    return strcasecmp(text, "chunked") == 0 ? 1 : -1;
}

// The peer waits for "100 Continue" before it sends its body.
bool expects_continue(lws* wsi)
{
    char text[16] = "";
    return lws_hdr_copy(wsi, text, sizeof text, WSI_TOKEN_HTTP_EXPECT) > 0 &&
           strcasecmp(text, "100-continue") == 0;
}

bool send_continue(lws* wsi)
{
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    unsigned char buffer[LWS_PRE + sizeof kContinue];
    std::memcpy(buffer + LWS_PRE, kContinue, sizeof kContinue - 1);
    return lws_write(wsi, buffer + LWS_PRE, sizeof kContinue - 1, LWS_WRITE_HTTP) ==
           static_cast<int>(sizeof kContinue - 1);
}

// The request line's version: the library keeps it in WSI_TOKEN_HTTP.
bool is_http11(lws* wsi)
{
    char version[16] = "";
    return lws_hdr_copy(wsi, version, sizeof version, WSI_TOKEN_HTTP) > 0 &&
           std::strcmp(version, "HTTP/1.1") == 0;
}

}  // namespace

ApiWeb::ApiWeb(rrm::RRM* registry_, VrrpWorker* vrrp_, std::string cert_file_,
               std::string key_file_, int reply_stall_ms_)
    : rrm::Api(registry_), vrrp(vrrp_), cert_path(std::move(cert_file_)),
      key_path(std::move(key_file_)), reply_stall_ms(reply_stall_ms_)
{
    std::memset(&creation_info, 0, sizeof creation_info);
    std::memset(protocols, 0, sizeof protocols);
    builders = std::make_unique<ReplyBuilders>([this] {
        if (lws_context* waking = wake_context.load())
            lws_cancel_service(waking);
    });
    if (vrrp)
        switches = vrrp->switch_client(nullptr);
    {
        std::lock_guard<std::mutex> lock(web_api_callback_mutex);
        web_api_callback = [this](lws* wsi, lws_callback_reasons reason, void* user, void* in,
                                  size_t len) {
            return worker_lws_callback(wsi, reason, user, in, len);
        };
    }
    connect();
}

ApiWeb::~ApiWeb()
{
    running.store(false);
    builders->stop();
    destroy_context();
    clear_sessions();
    std::lock_guard<std::mutex> lock(web_api_callback_mutex);
    web_api_callback = nullptr;
}

void ApiWeb::connect()
{
    if (context)
        stop();
    const rrm::ServerSettings settings = registry->get_config()->server();
    api_port = settings.api_port;
    https = settings.use_https;

    web_api_www_path = settings.www_path;
    std::memset(&web_api_mount, 0, sizeof web_api_mount);
    web_api_mount.mountpoint = kMountPoint;
    web_api_mount.mountpoint_len = 12;
    web_api_mount.origin = web_api_www_path.c_str();
    web_api_mount.def = "index.html";
    web_api_mount.origin_protocol = LWSMPRO_FILE;

    protocol_name = https ? "https" : "http";
    std::memset(protocols, 0, sizeof protocols);
    protocols[0].name = protocol_name.c_str();
    protocols[0].callback = web_api_protocol_callback;
    // What one write may hand the socket: a reply that does not go out at
    // once is sent on from the library's buffer this much per writeable
    // event (4 KiB by default, which made a megabyte take hundreds of passes).
    protocols[0].tx_packet_size = kWriteChunkBytes;

    std::memset(&creation_info, 0, sizeof creation_info);
    creation_info.port = settings.api_port;
    creation_info.protocols = protocols;
    creation_info.mounts = &web_api_mount;
    creation_info.gid = -1;
    creation_info.uid = -1;
    creation_info.max_http_header_pool = kHeaderPool;
    creation_info.timeout_secs = kConnectTimeoutSecs;
    creation_info.timeout_secs_ah_idle = kHeaderTimeoutSecs;
    creation_info.keepalive_timeout = kKeepAliveSecs;
    // Below the process's open-file limit (a sixteenth of it, 32 to 1024;
    // 768 under the limit main raises, more than the header pool): a flood
    // of web connections must leave descriptors for the rest of the server,
    // and the library then stops accepting instead of failing accept() over
    // and over.
    creation_info.fd_limit_per_thread = descriptor_limit();
    admission.set_total(std::min<size_t>(kHeaderPool, descriptor_limit() - kReservedDescriptors));
    if (!piece_buffer)
        piece_buffer.reset(new unsigned char[LWS_PRE + kWriteChunkBytes]);
    creation_info.options = kPlainOptions;
    if (https) {
        creation_info.options = kHttpsOptions;
        creation_info.ssl_cert_filepath = cert_path.c_str();
        creation_info.ssl_private_key_filepath = key_path.c_str();
        creation_info.ssl_cipher_list = kCipherList;
        creation_info.alpn = kAlpn;
    }

    rrm::set_lws_log(1023, nullptr);
    context = lws_create_context(&creation_info);
    if (!context)
        return;
    wake_timer.context = context;
    wake_context.store(context);
    if (switches)
        switches->set_wake([this] {
            if (lws_context* waking = wake_context.load())
                lws_cancel_service(waking);
        });
    lws_sul_schedule(context, 0, &wake_timer.sul, &ApiWeb::wake_up,
                     kServiceTimeoutMs * LWS_US_PER_MS);
    running.store(true);
}

unsigned int ApiWeb::descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024;
    return static_cast<unsigned int>(std::min<rlim_t>(1024, std::max<rlim_t>(32, limit.rlim_cur / 16)));
}

void ApiWeb::wake_up(lws_sorted_usec_list_t* sul)
{
    static_assert(std::is_standard_layout<WakeTimer>::value, "sul must start the timer");
    WakeTimer* timer = reinterpret_cast<WakeTimer*>(sul);
    timer->fired = true;
    lws_sul_schedule(timer->context, 0, &timer->sul, &ApiWeb::wake_up,
                     kServiceTimeoutMs * LWS_US_PER_MS);
}

void ApiWeb::destroy_context()
{
    if (!context)
        return;
    // No build may wake the context once it is gone, nor a switch's reply
    // (made on the VRRP worker's thread, which goes on).
    builders->stop();
    if (switches)
        switches->set_wake(nullptr);
    wake_context.store(nullptr);
    lws_sul_cancel(&wake_timer.sul);
    lws_context_destroy(context);
    context = nullptr;
    wake_timer.context = nullptr;
}

void ApiWeb::clear_sessions()
{
    std::lock_guard<std::mutex> lock(sessions.mutex);
    sessions.map.clear();
    building_tickets.clear();
    replies_in_flight = 0;
    draining_replies = 0;
    closing_connections.clear();
    admission.clear();
    replies.clear();
    handshakes.clear();
    handshake_fds.clear();
    waiting_requests = 0;
    patient_waiting.clear();
    admission_pending = false;
}

void ApiWeb::forget_session(lws* wsi)
{
    auto found = sessions.map.find(wsi);
    if (found == sessions.map.end())
        return;
    HttpSession& session = *found->second;
    if (session.replying)
        --replies_in_flight;
    if (session.waiting) {
        end_wait(session);
        if (session.admitted)
            admission_pending = false;
    }
    drop_build(session);
    end_handshake(session);
    release_reply(session);
    admission.forget(wsi);
    sessions.map.erase(found);
}

void ApiWeb::make_reply_room(const HttpSession& session, int64_t now)
{
    for (ReplyBudget::Key key : replies.make_room(session.peer, now)) {
        lws* victim = static_cast<lws*>(const_cast<void*>(key));
        auto found = sessions.map.find(victim);
        if (found != sessions.map.end())
            close_soon(victim, *found->second);
    }
}

void ApiWeb::hold_reply(HttpSession& session, size_t bytes)
{
    replies.hold(session.wsi, session.peer, bytes);
}

void ApiWeb::release_reply(HttpSession& session)
{
    const bool held = replies.release(session.wsi);
    std::string().swap(session.reply);
    session.reply_sent = 0;
    session.sending = false;
    if (session.draining) {
        session.draining = false;
        --draining_replies;
    }
    if (held)
        reply_room_freed = true;
}

void ApiWeb::end_handshake(HttpSession& session, bool completed)
{
    if (!session.handshaking)
        return;
    session.handshaking = false;
    handshakes.end(session.handshake_group, completed, monotonic_ms());
}

void ApiWeb::drop_build(HttpSession& session)
{
    session.built.reset();
    session.rest.reset();
    for (uint64_t* ticket : {&session.building, &session.resuming}) {
        if (*ticket == 0)
            continue;
        if (!SwitchQueue::owns(*ticket))
            builders->cancel(*ticket);
        else if (switches)
            switches->cancel(*ticket);
        building_tickets.erase(*ticket);
        *ticket = 0;
    }
}

void ApiWeb::resume_if_low(HttpSession& session)
{
    if (!session.rest || session.resuming != 0 ||
        session.reply.size() - session.reply_sent >= kStreamWindowBytes)
        return;
    session.leading = builders->leads(session.peer);
    // Its peer waits for it: made in its address's turn, however long the
    // reply has taken so far.
    session.resuming = builders->resume(session.peer, std::move(session.rest), kStreamWindowBytes,
                                        ReplyBuilders::kNoExpiry);
    building_tickets[session.resuming] = session.wsi;
}

void ApiWeb::count_streamed(HttpSession& session)
{
    const size_t held =
        session.reply.size() - session.reply_sent + static_cast<size_t>(unsent_bytes(session.wsi));
    if (replies.update(session.wsi, held))
        reply_room_freed = true;
}

void ApiWeb::note_text(const HttpSession& session)
{
    const size_t held = session.reply.size() - session.reply_sent;
    if (held > text_peak.load())
        text_peak.store(held);
}

size_t ApiWeb::replies_being_made()
{
    std::lock_guard<std::mutex> lock(sessions.mutex);
    size_t count = 0;
    for (const auto& entry : sessions.map)
        count += entry.second->rest || entry.second->resuming != 0 ? 1 : 0;
    return count;
}

void ApiWeb::restart_wait(HttpSession& session)
{
    admission.set_state(session.wsi, PeerAdmission::State::kIdle);
    admission.restart(session.wsi);
}

size_t ApiWeb::reply_bytes_held()
{
    std::lock_guard<std::mutex> lock(sessions.mutex);
    return replies.held();
}

size_t ApiWeb::reply_bytes_held(const PeerAddress& peer)
{
    std::lock_guard<std::mutex> lock(sessions.mutex);
    return replies.held(peer);
}

void ApiWeb::close_soon(lws* wsi, HttpSession& session)
{
    // What its socket still holds goes with it, and what it sent of a body,
    // and the reply being built for it.
    release_reply(session);
    session.body.clear();
    session.request.reset();
    drop_build(session);
    end_handshake(session);
    admission.forget(wsi);
    session.closing = true;
    closing_connections.push_back(wsi);
}

size_t ApiWeb::requests_waiting()
{
    std::lock_guard<std::mutex> lock(sessions.mutex);
    return waiting_requests;
}

bool ApiWeb::is_closing(lws* wsi)
{
    std::lock_guard<std::mutex> lock(sessions.mutex);
    auto found = sessions.map.find(wsi);
    return found != sessions.map.end() && found->second->closing;
}

void ApiWeb::close_marked()
{
    std::vector<lws*> closing;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        if (closing_connections.empty())
            return;
        // Only those still there: a connection object the library reuses
        // has a new session, not marked.
        std::sort(closing_connections.begin(), closing_connections.end());
        closing_connections.erase(
            std::unique(closing_connections.begin(), closing_connections.end()),
            closing_connections.end());
        std::vector<lws*> kept;
        for (lws* wsi : closing_connections) {
            auto found = sessions.map.find(wsi);
            if (found != sessions.map.end() && found->second->closing)
                kept.push_back(wsi);
        }
        closing_connections.swap(kept);
        closing = closing_connections;
    }
    // Closed when the next service call looks at its timers, before it
    // reads anything.
    for (lws* wsi : closing)
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

void ApiWeb::serve_waiting()
{
    std::vector<lws*> wake;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        if (waiting_requests == 0 && draining_replies == 0)
            return;
        const int64_t now = monotonic_ms();
        // Sockets and deadlines are looked at a few times a second,
        // admissions when room came free: not a walk over every connection
        // per service call.
        const bool tick = now >= next_check_ms;
        if (tick)
            next_check_ms = now + kCheckPeriodMs;
        if (tick && draining_replies > 0) {
            for (auto& entry : sessions.map) {
                HttpSession& s = *entry.second;
                // A connection that asked again while its last reply
                // drained is sending the next one now: its text is what
                // the pieces to come are cut from, and the socket that
                // ran empty for a moment says nothing of it. Both are
                // given back when that reply ends.
                if (s.draining && !s.replying && unsent_bytes(entry.first) == 0)
                    release_reply(s);
            }
        }
        // Room came free, or a penalty ran out.
        const bool admit = (reply_room_freed || tick) && !admission_pending;
        if (waiting_requests == 0 || (!tick && !admit))
            return;
        HttpSession* next = nullptr;
        size_t next_held = 0;
        int64_t next_order = 0;
        for (auto& entry : sessions.map) {
            HttpSession& s = *entry.second;
            if (!s.waiting || s.expired || s.admitted || s.closing)
                continue;
            if (now >= s.wait_deadline_ms) {
                s.expired = true;
                // It asked all this while: a pause begins only now.
                if (s.costly)
                    builders->asked(s.peer, now);
                wake.push_back(entry.first);
                continue;
            }
            if (!admit || !reply_room(s, now))
                continue;
            // The address holding the least goes first; then a request
            // that waits only for reply room, the oldest first; then the
            // costly ones in the order of the builders' turns.
            const size_t held = replies.held(s.peer);
            const int64_t order =
                s.costly ? builders->turn_order(s.peer, s.asked_ms) : s.asked_ms;
            if (!next || held < next_held ||
                (held == next_held &&
                 (s.costly < next->costly || (s.costly == next->costly && order < next_order)))) {
                next = &s;
                next_held = held;
                next_order = order;
            }
        }
        if (admit)
            reply_room_freed = false;
        if (next) {
            next->admitted = true;
            admission.set_state(next->wsi, PeerAdmission::State::kBusy);
            admission_pending = true;
            wake.push_back(next->wsi);
        }
    }
    for (lws* wsi : wake)
        lws_callback_on_writable(wsi);
}

void ApiWeb::begin_wait(HttpSession& session, int64_t now)
{
    // The only costly request of its address, with room for its reply,
    // waits for the address's turn of the builders, however many addresses
    // ask before it; an address's further ones, and one that waits for
    // its replies not taken to drain, as any other, only for a while.
    session.patient = session.costly && replies.room(session.peer, now) &&
                      !builders->opening(session.peer) &&
                      patient_waiting.count(session.peer) == 0 &&
                      patient_waiting.size() < kPatientAddresses;
    if (session.patient)
        ++patient_waiting[session.peer];
    admission.set_state(session.wsi, PeerAdmission::State::kWaiting);
    session.waiting = true;
    session.wait_deadline_ms = now + (session.patient ? kCostlyWaitMs : kReplyWaitMs);
    ++waiting_requests;
}

void ApiWeb::end_wait(HttpSession& session)
{
    session.waiting = false;
    --waiting_requests;
    if (!session.patient)
        return;
    auto found = patient_waiting.find(session.peer);
    if (found != patient_waiting.end() && --found->second == 0)
        patient_waiting.erase(found);
}

void ApiWeb::start_taking(HttpSession& session)
{
    session.handed = 0;
    session.handed_seen = 0;
    session.acked = rrm::tcp_bytes_acked(lws_get_socket_fd(session.wsi));
    session.taken_ms = monotonic_ms();
}

void ApiWeb::watch_replies()
{
    const int64_t now = monotonic_ms();
    if (now < next_taken_check_ms)
        return;
    next_taken_check_ms = now + std::max(1, std::min(kTakenCheckMs, reply_stall_ms / 4));
    std::vector<lws*> renew;
    std::vector<lws*> stalled;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        if (replies_in_flight == 0)
            return;
        for (auto& entry : sessions.map) {
            HttpSession& session = *entry.second;
            if (!session.replying || session.closing)
                continue;
            lws* wsi = entry.first;
            // A peer that reads, however slowly, acknowledges more. One with
            // nothing waiting for it (the next window of its reply being
            // made) owes nothing.
            const int fd = lws_get_socket_fd(wsi);
            const uint64_t acked = rrm::tcp_bytes_acked(fd);
            const bool owed = session.reply.size() > session.reply_sent ||
                              lws_partial_buffered(wsi) != 0 || unsent_bytes(wsi) > 0;
            if (acked != session.acked || session.handed != session.handed_seen || !owed) {
                session.acked = acked;
                session.handed_seen = session.handed;
                session.taken_ms = now;
                renew.push_back(wsi);
                continue;
            }
            if (now - session.taken_ms < reply_stall_ms)
                continue;
            if (replies_stalled.allow(now / 1000))
                APP_LOG(Warning) << "Web API: a reply not taken by its peer for " << reply_stall_ms
                                 << " ms closed: " << session.handed << " bytes handed on ("
                                 << replies_stalled.held_back()
                                 << " more since the last such record)";
            close_soon(wsi, session);
            stalled.push_back(wsi);
        }
    }
    for (lws* wsi : renew)
        lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, reply_stall_ms / 1000 + kGuardSecs);
    for (lws* wsi : stalled)
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

void ApiWeb::stop()
{
    running.store(false);
    destroy_context();
    clear_sessions();
}

void ApiWeb::request_stop()
{
    // Seen after the current pass, at most kServiceTimeoutMs away. No
    // library call from here: the library's calls belong to the thread
    // that services the context.
    stop_request.store(true);
}

size_t ApiWeb::session_count()
{
    std::lock_guard<std::mutex> lock(sessions.mutex);
    return sessions.map.size();
}

bool ApiWeb::count_pass(int& counter)
{
    if (counter > kCleanupPassLimit) {
        counter = 0;
        return true;
    }
    ++counter;
    return false;
}

void ApiWeb::service_pass()
{
    wake_timer.fired = false;
    for (;;) {
        const uint64_t events_before = request_events;
        progress = false;
        repeated_completion = false;
        const auto started = std::chrono::steady_clock::now();
        lws_service(context, kServiceTimeoutMs);
        service_total.fetch_add(1);
        collect_built();
        close_marked();
        serve_waiting();
        watch_replies();
        {
            std::lock_guard<std::mutex> lock(sessions.mutex);
            replies.forget_idle(monotonic_ms());
        }
        if (wake_timer.fired || stop_request.load() || request_events != events_before)
            return;
        // A reply the library sends on from its own buffer, a piece per
        // call, calls nothing back; it is progress all the same.
        const bool sending = replies_in_flight > 0 && !repeated_completion;
        if (progress || sending ||
            std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(kWaitedMs)) {
            idle_sleep_us = 0;
            continue;
        }
        // The call returned at once and nothing happened: the library found
        // work it cannot do yet (input it keeps for a connection that is
        // still busy sending, a timer less than a millisecond away). It
        // would find the same on the next call; wait, longer each time, so
        // that such a connection never turns the loop into a busy loop.
        idle_sleep_us = idle_sleep_us == 0 ? kMinIdleSleepUs
                                           : std::min(idle_sleep_us * 2, kMaxIdleSleepUs);
        std::this_thread::sleep_for(std::chrono::microseconds(idle_sleep_us));
    }
}

void ApiWeb::run()
{
    int counter = 0;
    while (running.load() && !stop_request.load() && context) {
        service_pass();
        pass_total.fetch_add(1);
        if (count_pass(counter))
            registry->check_old_reports();
    }
    // A build calls the handlers, which may belong to whoever stops the
    // loop: none runs once it has returned.
    builders->stop();
}

int ApiWeb::worker_lws_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                                size_t len)
{
    // Anything but the library's own bookkeeping is something done.
    switch (reason) {
    case LWS_CALLBACK_LOCK_POLL:
    case LWS_CALLBACK_UNLOCK_POLL:
    case LWS_CALLBACK_GET_THREAD_ID:
    case LWS_CALLBACK_HTTP_BODY_COMPLETION:  // counted once it is a real one
        break;
    default:
        progress = true;
    }
    try {
        switch (reason) {
        case LWS_CALLBACK_FILTER_HTTP_CONNECTION:
        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
        case LWS_CALLBACK_HTTP:
        case LWS_CALLBACK_HTTP_BODY:
        case LWS_CALLBACK_HTTP_BODY_COMPLETION:
        case LWS_CALLBACK_HTTP_WRITEABLE:
            // A connection refused or closed to make room is not served:
            // what it sends closes it now, whatever the library did with
            // the close asked through its timer.
            if (is_closing(wsi))
                return -1;
            break;
        default:
            break;
        }
        switch (reason) {
        case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
            // Accepted, nothing read yet: over HTTPS the handshake about
            // to begin must find room, or the connection is closed now,
            // before its private-key operation.
            if (!https)
                return 0;
            const auto* accepted = static_cast<const lws_filter_network_conn_args*>(user);
            if (!accepted)
                return 0;
            const int fd = static_cast<int>(accepted->accept_fd);
            const PeerAddress host = PeerAddress::host_of_sockaddr(
                reinterpret_cast<const sockaddr*>(&accepted->cli_addr), accepted->clilen);
            const PeerAddress group = host.group();
            std::lock_guard<std::mutex> lock(sessions.mutex);
            const int64_t now = monotonic_ms();
            auto stale = handshake_fds.find(fd);
            if (stale != handshake_fds.end()) {
                handshakes.end(stale->second.group, false, now);
                handshake_fds.erase(stale);
            }
            // Counts whose descriptor went to another port's socket would
            // otherwise stay until an accept here reuses it: under a flood
            // they held every handshake of addresses not answered before.
            if (now >= next_unreported_sweep_ms) {
                next_unreported_sweep_ms = now + 1000;
                for (auto it = handshake_fds.begin(); it != handshake_fds.end();) {
                    if (now - it->second.since_ms < kUnreportedHandshakeMs) {
                        ++it;
                        continue;
                    }
                    handshakes.end(it->second.group, false, now);
                    it = handshake_fds.erase(it);
                }
            }
            if (!handshakes.begin(group, now))
                return 1;
            handshake_fds[fd] = CountedHandshake{host, group, now};
            return 0;
        }
        case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED: {
            // A connection object the library reuses must not find the
            // session of the one before it.
            auto session = std::make_shared<HttpSession>();
            session->wsi = wsi;
            session->tsi = lws_get_tsi(wsi);
            const int fd = lws_get_socket_fd(wsi);
            session->host = PeerAddress::host_of_socket(fd);
            session->peer = session->host.group();
            lws* victim = nullptr;
            bool admitted = false;
            {
                std::lock_guard<std::mutex> lock(sessions.mutex);
                forget_session(wsi);
                auto counted = handshake_fds.find(fd);
                if (counted != handshake_fds.end()) {
                    // The address the accept gave: the socket of a peer that
                    // has reset the connection since has none.
                    session->host = counted->second.host;
                    session->peer = session->host.group();
                    session->handshaking = true;
                    session->handshake_group = counted->second.group;
                    handshake_fds.erase(counted);
                }
                const PeerAdmission::Decision decision =
                    admission.admit(wsi, session->host, monotonic_ms());
                admitted = decision.admitted;
                // A handshake in progress is not closed for room: a flood of
                // newer connections would close an operator's mid-way.
                if (admitted && session->handshaking)
                    admission.set_state(wsi, PeerAdmission::State::kBusy);
                if (decision.victim) {
                    victim = static_cast<lws*>(const_cast<void*>(decision.victim));
                    auto closing = sessions.map.find(victim);
                    if (closing != sessions.map.end())
                        close_soon(victim, *closing->second);
                }
                if (!admitted) {
                    // Kept by the library until the next service call, which
                    // closes it: refusing it here would end the library's
                    // accept loop, one connection a pass, and a peer that
                    // re-opens at once would hold the operators' connections
                    // in the listen queue behind its own.
                    session->refused = true;
                    close_soon(wsi, *session);
                }
                sessions.map[wsi] = std::move(session);
            }
            // Closed on the library's next look at its timers, within this
            // service call or the next: its header buffer goes to the
            // connection that waits longest for one, which with connections
            // kept to the number of buffers is this one.
            if (victim)
                lws_set_timeout(victim, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
            if (admitted) {
                // The socket holds a piece of a reply, not megabytes of it
                // (the kernel grows its buffer up to 4 MiB for a peer that
                // takes nothing): what is in flight stays in the reply,
                // where the budgets count it.
                const int size = static_cast<int>(kSocketSendBytes);
                if (fd >= 0)
                    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
                return 0;
            }
            // Over plain HTTP the peer learns why, and its read ends there.
            if (fd >= 0) {
                if (!https)
                    (void)::send(fd, kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ::shutdown(fd, SHUT_WR);
            }
            return 0;
        }
        case LWS_CALLBACK_FILTER_HTTP_CONNECTION: {
            // A head without a body is the whole request; one with a body
            // is whole at its completion.
            const bool body_follows = content_length(wsi) > 0 || transfer_encoding(wsi) == 1;
            std::lock_guard<std::mutex> lock(sessions.mutex);
            auto found = sessions.map.find(wsi);
            if (found != sessions.map.end()) {
                HttpSession& session = *found->second;
                // A head that came wholly with the bytes received before the
                // request ahead of it was answered was sent without waiting
                // for that answer: the library reads such a pipelined
                // request's body from the wrong place. It is not carried
                // out: the connection closes after the answer it had, and
                // the peer sends the rest again on a new one.
                const uint64_t received = bytes_received(wsi);
                if (session.transactions > 0 && received == session.received_at_request) {
                    APP_LOG(Debug) << "HTTP request pipelined behind another: connection closed";
                    return -1;
                }
                ++session.heads;
                session.received_at_request = received;
                end_handshake(session, true);
            }
            admission.set_state(wsi, body_follows ? PeerAdmission::State::kIdle
                                                  : PeerAdmission::State::kBusy);
            return 0;
        }
        case LWS_CALLBACK_HTTP_BIND_PROTOCOL: {
            // Bound when the connection begins, and again at the end of
            // every transaction, however it ended: a reply still being sent
            // is through. Non-zero closes the connection instead of reading
            // the next request.
            std::lock_guard<std::mutex> lock(sessions.mutex);
            auto found = sessions.map.find(wsi);
            if (found == sessions.map.end())
                return 0;
            HttpSession& session = *found->second;
            if (session.heads > session.transactions)
                ++session.transactions;
            if (!session.replying)
                return 0;
            session.replying = false;
            --replies_in_flight;
            // The reply is in flight until its peer has taken it: what the
            // socket holds counts too, until it is gone.
            if (replies.held_by(wsi) > 0 && !session.close_after_reply && unsent_bytes(wsi) > 0) {
                if (!session.draining)
                    ++draining_replies;
                session.draining = true;
            } else {
                release_reply(session);
            }
            restart_wait(session);
            return session.close_after_reply ? 1 : 0;
        }
        case LWS_CALLBACK_HTTP_WRITEABLE:
            return on_writeable(wsi);
        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
            // Neither WebSocket nor HTTP/2 is served on this port.
            ++request_events;
            return answer_status(wsi, HTTP_STATUS_BAD_REQUEST, false);
        case LWS_CALLBACK_HTTP:
            ++request_events;
            return on_http_request(wsi);
        case LWS_CALLBACK_HTTP_BODY:
            return on_http_body(wsi, in, len);
        case LWS_CALLBACK_HTTP_BODY_COMPLETION:
            return on_body_completion(wsi);
        case LWS_CALLBACK_HTTP_FILE_COMPLETION:
            // The library closes the connection here only for a negative
            // result: a positive one (HTTP/1.0, "Connection: close") would
            // leave the peer waiting for the close until a timeout.
            ++request_events;
            if (lws_http_transaction_completed(wsi))
                return -1;
            wait_for_next_request(wsi);
            return 0;
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLOSED_HTTP:
        case LWS_CALLBACK_WSI_DESTROY: {
            // The library reports a connection closed only once it was
            // established; the destruction is reported for every one (a peer
            // that never sent its headers, a failed TLS handshake).
            std::lock_guard<std::mutex> lock(sessions.mutex);
            forget_session(wsi);
            return 0;
        }
        default:
            return 0;
        }
    } catch (const std::exception& e) {
        APP_LOG(Error) << "Exception at processing message on websock-server-worker: "
                       << e.what();
    } catch (...) {
        APP_LOG(Error) << "Exception at processing message on websock-server-worker: "
                       << "unknown exception";
    }
    return -1;
}

bool ApiWeb::chunked_request(lws* wsi)
{
    std::lock_guard<std::mutex> lock(sessions.mutex);
    auto found = sessions.map.find(wsi);
    return found != sessions.map.end() && found->second->chunked_request;
}

int ApiWeb::answer_status(lws* wsi, unsigned int status, bool keep)
{
    if (lws_return_http_status(wsi, status, nullptr))
        return -1;
    if (!keep || chunked_request(wsi))
        return -1;
    if (lws_http_transaction_completed(wsi))
        return -1;
    wait_for_next_request(wsi);
    return 0;
}

void ApiWeb::wait_for_next_request(lws* wsi)
{
    std::lock_guard<std::mutex> lock(sessions.mutex);
    auto found = sessions.map.find(wsi);
    if (found != sessions.map.end())
        restart_wait(*found->second);
}

int ApiWeb::on_http_request(lws* wsi)
{
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        auto found = sessions.map.find(wsi);
        if (found != sessions.map.end()) {
            found->second->body.clear();
            found->second->chunked_request = false;
            found->second->body_deadline_ms = monotonic_ms() + kBodyTimeoutMs;
        }
    }
    char* uri = nullptr;
    int uri_len = 0;
    const int method = lws_http_get_uri_and_method(wsi, &uri, &uri_len);
    const long long length = content_length(wsi);
    if (length == -2)
        return answer_status(wsi, HTTP_STATUS_BAD_REQUEST, false);
    const bool has_body =
        method == LWSHUMETH_POST || method == LWSHUMETH_PUT || method == LWSHUMETH_PATCH;
    const int coding = transfer_encoding(wsi);
    if (coding != 0 && has_body) {
        // A length beside the coding, or a coding but chunked, could be
        // read otherwise by whatever stands between the peer and us.
        if (coding < 0)
            return answer_status(wsi, HTTP_STATUS_NOT_IMPLEMENTED, false);
        if (length != -1 || !is_http11(wsi))
            return answer_status(wsi, HTTP_STATUS_BAD_REQUEST, false);
        // The library hands the body over framing and all, and would go on
        // reading it as one (up to its own limit): the chunks are decoded
        // here, within the same bounds as a body of a given length, and
        // the connection is closed after the reply, so that nothing the
        // library would take for more of this body is read as a request.
        {
            std::lock_guard<std::mutex> lock(sessions.mutex);
            auto found = sessions.map.find(wsi);
            if (found == sessions.map.end())
                return -1;
            HttpSession& session = *found->second;
            session.chunked_request = true;
            session.request_chunks = ChunkedBody();
            session.chunked_bytes = 0;
            session.close_after_reply = true;
        }
        if (expects_continue(wsi) && !send_continue(wsi))
            return -1;
        return 0;
    }
    if (length > kMaxBodyBytes) {
        // Refused before any of it is read; closing also spares reading
        // (and throwing away) the rest.
        APP_LOG(Debug) << "HTTP request body of " << length << " bytes refused";
        return answer_status(wsi, HTTP_STATUS_REQ_ENTITY_TOO_LARGE, false);
    }
    if (length > 0) {
        // An API request: its body follows, collected in one block of its
        // length (growing it piece by piece would copy a megabyte hundreds
        // of times).
        {
            std::lock_guard<std::mutex> lock(sessions.mutex);
            auto found = sessions.map.find(wsi);
            if (found != sessions.map.end())
                found->second->body.reserve(static_cast<int32_t>(length));
        }
        // Asked before the body is sent, now that it is not refused.
        if (is_http11(wsi) && expects_continue(wsi) && !send_continue(wsi))
            return -1;
        return 0;
    }
    if (length == 0 && method == LWSHUMETH_POST)
        return 0;  // the library reports the empty body complete at once
    if (length < 0 && has_body) {
        // A body up to the close would be read until the library's own
        // limit of 100 MiB.
        return answer_status(wsi, HTTP_STATUS_LENGTH_REQUIRED, false);
    }
    if (method == LWSHUMETH_GET)
        return answer_status(wsi, HTTP_STATUS_NOT_FOUND, true);
    if (method == LWSHUMETH_HEAD)
        // The status page's body is not what a HEAD may get: no next request
        // could be told from it.
        return answer_status(wsi, HTTP_STATUS_NOT_FOUND, false);
    return answer_status(wsi, HTTP_STATUS_BAD_REQUEST, true);
}

int ApiWeb::on_http_body(lws* wsi, const void* in, size_t len)
{
    if (len == 0 || !in)
        return 0;
    if (len > static_cast<size_t>(INT_MAX))
        return 1;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        auto found = sessions.map.find(wsi);
        if (found == sessions.map.end())
            return 0;
        HttpSession& session = *found->second;
        if (session.chunked_request && session.request_chunks.done())
            return 0;
        if (monotonic_ms() > session.body_deadline_ms) {
            APP_LOG(Debug) << "HTTP request body not complete within " << kBodyTimeoutMs
                           << " ms: connection closed";
            return 1;
        }
        if (!session.chunked_request) {
            if (len > static_cast<size_t>(kMaxBodyBytes - session.body.size)) {
                APP_LOG(Debug) << "HTTP request body over " << kMaxBodyBytes
                               << " bytes: connection closed";
                return 1;
            }
            session.body.append(in, static_cast<int32_t>(len));
            return 0;
        }
        if (!take_chunks(session, static_cast<const char*>(in), len))
            return 1;
        if (!session.request_chunks.done())
            return 0;
    }
    // The last chunk came: the request is whole, as the library reports a
    // body of a given length.
    return on_body_completion(wsi);
}

bool ApiWeb::take_chunks(HttpSession& session, const char* in, size_t len)
{
    // The framing costs no memory, only reading: it may be as long as the
    // data it carries, once more.
    session.chunked_bytes += len;
    bool too_large = session.chunked_bytes > 2 * static_cast<size_t>(kMaxBodyBytes);
    size_t taken = 0;
    // The library reads on after the last chunk as if the body went on:
    // that is not looked at, the connection closes after the reply.
    const ChunkedBody::Result result =
        too_large ? ChunkedBody::Result::kBad
                  : session.request_chunks.feed(
                        in, len,
                        [&](const char* data, size_t size) {
                            if (size > static_cast<size_t>(kMaxBodyBytes - session.body.size)) {
                                too_large = true;
                                return false;
                            }
                            session.body.append(data, static_cast<int32_t>(size));
                            return true;
                        },
                        taken);
    if (result != ChunkedBody::Result::kBad)
        return true;
    APP_LOG(Debug) << "HTTP request body in chunks "
                   << (too_large ? "over " + std::to_string(kMaxBodyBytes) + " bytes"
                                 : std::string("not well framed"))
                   << ": connection closed";
    return false;
}

int ApiWeb::on_body_completion(lws* wsi)
{
    bool found_session = false;
    bool bad_request = false;
    bool wait = false;
    bool building = false;
    bool switching = false;
    bool refused = false;
    int wait_ms = kCostlyWaitMs;
    char* reply = nullptr;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        auto found = sessions.map.find(wsi);
        if (found != sessions.map.end()) {
            HttpSession& session = *found->second;
            // While a reply is still on its way (or the request waits for
            // room, or for its reply to be built), anything the peer sent
            // behind its request waits in the library, which reports the
            // request complete again on every pass until the reply is
            // through, and then does not read what waited as the next
            // request (it takes the wrong bytes for its body). The reply is
            // finished and the connection closed: the peer sends what it
            // pipelined again on a new one, as it would after any close of
            // a kept-alive connection.
            if (session.replying || session.waiting || session.building != 0 || session.built) {
                session.close_after_reply = true;
                repeated_completion = true;
                return 0;
            }
            found_session = true;
            session.received_at_request = bytes_received(wsi);
            session.http11 = is_http11(wsi);
            session.request = parse_request(session);
            if (!session.request) {
                bad_request = true;
            } else {
                const int64_t now = monotonic_ms();
                session.asked_ms = now;
                // Whether or not it is let on, it is an ask: an address that
                // asks again at once is not one that paused.
                if (session.costly)
                    builders->asked(session.peer, now);
                replies.renew_cut(session.peer, now);
                if (!reply_room(session, now)) {
                    // Its reply is not built while replies that nobody takes
                    // hold the room (or other addresses' builds wait for
                    // their turns): it waits for them.
                    begin_wait(session, now);
                    wait_ms = static_cast<int>(session.wait_deadline_ms - now);
                    wait = true;
                } else {
                    building = start_reply(session, now, reply, bad_request);
                    switching = waits_for_switch(session);
                    refused = session.built != nullptr;
                }
            }
        }
    }
    progress = true;
    ++request_events;
    if (switching) {
        // Its reply comes when the switch is done, however long it takes.
        lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
        return 0;
    }
    if (refused) {
        // Answered on its writeable event.
        lws_callback_on_writable(wsi);
        return 0;
    }
    if (wait || building) {
        // The library's own guard, should the wait outlive its deadline.
        lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, wait_ms / 1000 + kGuardSecs);
        return 0;
    }
    if (found_session && !bad_request && reply)
        return send_json_reply(wsi, take_text(reply));
    std::free(reply);
    lws_return_http_status(wsi, HTTP_STATUS_BAD_REQUEST, nullptr);
    return 1;
}

bool ApiWeb::reply_room(const HttpSession& session, int64_t now)
{
    if (!replies.room(session.peer, now))
        return false;
    // One waiting for the switches needs room among its front end's.
    if (switches && session.request && !switches->has_room(session.peer) &&
        vrrp->would_queue(*session.request))
        return false;
    // A costly request's reply is built one at a time per address (its
    // size is known only once it is built), within the address's budget,
    // and a few at a time in all; a few more for an address that would
    // have the next turn of the builders.
    if (!session.costly)
        return true;
    if (!builders->may_build(session.peer))
        return false;
    const size_t outstanding = builders->outstanding();
    return outstanding < kBuildsAtOnce ||
           (outstanding < kBuildsAtOnce + kFirstBuildsBeyond &&
            builders->goes_first(session.peer, session.asked_ms));
}

bool ApiWeb::start_reply(HttpSession& session, int64_t now, char*& reply, bool& bad_request)
{
    admission.set_state(session.wsi, PeerAdmission::State::kBusy);
    make_reply_room(session, now);
    session.leading = false;
    std::shared_ptr<rrm::JsonReader> request = std::move(session.request);
    // A role switch may take seconds: it waits for the VRRP worker's
    // thread, and this one serves the others meanwhile.
    const SwitchQueue::Turn turn =
        vrrp ? vrrp->take_turn(switches, session.peer, request) : SwitchQueue::Turn();
    if (turn.ticket != 0) {
        session.building = turn.ticket;
        building_tickets[session.building] = session.wsi;
        return true;
    }
    if (turn.refused) {
        // No room among the requests owed since reply_room looked (the
        // other API's switch came first): answered as having found none.
        session.built = std::make_unique<ReplyBuilders::Done>();
        session.built->expired = true;
        return true;
    }
    if (session.costly) {
        // Queued only as its address's one costly request, and among the
        // first in the order of the turns: it waits for its turn.
        session.leading = builders->leads(session.peer, session.asked_ms);
        session.building = builders->open(
            session.peer, [this, request] { return open_reply(*request); }, kStreamWindowBytes,
            kCostlyWaitMs, session.asked_ms);
        building_tickets[session.building] = session.wsi;
        return true;
    }
    reply = dispatch(*request);
    if (!reply) {
        bad_request = true;
        return false;
    }
    session.replying = true;
    ++replies_in_flight;
    const size_t length = std::strlen(reply);
    hold_reply(session, length);
    if (length > text_peak.load())
        text_peak.store(length);
    return false;
}

void ApiWeb::collect_built()
{
    std::vector<ReplyBuilders::Done> done = builders->take_done();
    if (switches)
        for (ReplyBuilders::Done& d : switches->take_done())
            done.push_back(std::move(d));
    if (done.empty())
        return;
    std::vector<lws*> wake;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        for (ReplyBuilders::Done& d : done) {
            auto ticket = building_tickets.find(d.ticket);
            if (ticket == building_tickets.end())
                continue;
            lws* wsi = ticket->second;
            building_tickets.erase(ticket);
            auto found = sessions.map.find(wsi);
            if (found == sessions.map.end())
                continue;
            HttpSession& session = *found->second;
            if (session.resuming == d.ticket) {
                session.resuming = 0;
                if (d.failed || d.expired) {
                    // Cut short: its peer sees the reply end too soon.
                    if (d.failed)
                        APP_LOG(Error) << "Exception at processing message on "
                                          "websock-server-worker: "
                                       << d.error;
                    else if (replies_cut.allow(monotonic_ms() / 1000))
                        APP_LOG(Warning) << "Web API: a reply cut: its next piece was not made "
                                            "in time ("
                                         << replies_cut.held_back()
                                         << " more since the last such record)";
                    close_soon(wsi, session);
                    continue;
                }
                // What went goes: the session holds what is left.
                session.reply.erase(0, session.reply_sent);
                session.reply_sent = 0;
                session.reply += d.text;
                session.rest = std::move(d.rest);
                count_streamed(session);
                note_text(session);
                wake.push_back(wsi);
                continue;
            }
            if (session.building != d.ticket)
                continue;
            session.building = 0;
            // Counted from now: the next waiting request of the address
            // must find it held.
            if (!d.text.empty()) {
                hold_reply(session, d.text.size());
                if (d.text.size() > text_peak.load())
                    text_peak.store(d.text.size());
            }
            session.built = std::make_unique<ReplyBuilders::Done>(std::move(d));
            wake.push_back(wsi);
        }
        // The address may build again: a waiting request may go.
        reply_room_freed = true;
    }
    progress = true;
    for (lws* wsi : wake)
        lws_callback_on_writable(wsi);
}

int ApiWeb::on_writeable(lws* wsi)
{
    bool expired = false;
    bool dispatched = false;
    bool building = false;
    bool switching = false;
    bool refused = false;
    bool sending = false;
    bool bad_request = false;
    std::string failure;
    char* reply = nullptr;
    bool made = false;
    std::string text;
    std::unique_ptr<rrm::ReplySource> rest;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        auto found = sessions.map.find(wsi);
        if (found == sessions.map.end())
            return 0;
        HttpSession& session = *found->second;
        if (session.waiting && (session.expired || session.admitted)) {
            end_wait(session);
            if (session.admitted) {
                admission_pending = false;
                // The next waiting request is looked at once this one's
                // reply is counted.
                reply_room_freed = true;
            }
            session.admitted = false;
            if (session.expired) {
                expired = true;
            } else {
                dispatched = true;
                building = start_reply(session, monotonic_ms(), reply, bad_request);
                switching = waits_for_switch(session);
                refused = session.built != nullptr;
            }
        } else if (session.built) {
            std::unique_ptr<ReplyBuilders::Done> built = std::move(session.built);
            dispatched = true;
            if (built->expired) {
                expired = true;
            } else if (built->failed) {
                failure = built->error;
            } else if (built->unanswered) {
                bad_request = true;
            } else {
                made = true;
                text = std::move(built->text);
                rest = std::move(built->rest);
                session.replying = true;
                ++replies_in_flight;
            }
        } else if (session.sending) {
            sending = true;
        }
    }
    if (expired) {
        APP_LOG(Debug) << "HTTP request not answered: no room for its reply in time";
        return answer_status(wsi, HTTP_STATUS_SERVICE_UNAVAILABLE, false);
    }
    if (!failure.empty()) {
        APP_LOG(Error) << "Exception at processing message on websock-server-worker: " << failure;
        return -1;
    }
    if (dispatched) {
        progress = true;
        ++request_events;
        if (switching)
            lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
        if (refused)
            lws_callback_on_writable(wsi);
        if (building) {
            if (!switching)
                lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT,
                                kCostlyWaitMs / 1000 + kGuardSecs);
            return 0;
        }
        if (made)
            return send_json_reply(wsi, std::move(text), std::move(rest)) ? -1 : 0;
        if (!bad_request && reply)
            return send_json_reply(wsi, take_text(reply)) ? -1 : 0;
        std::free(reply);
        lws_return_http_status(wsi, HTTP_STATUS_BAD_REQUEST, nullptr);
        return -1;
    }
    if (sending)
        return send_reply_piece(wsi);
    return 0;
}

std::unique_ptr<rrm::JsonReader> ApiWeb::parse_request(HttpSession& session)
{
    std::unique_ptr<rrm::JsonReader> request;
    if (!session.body.data || session.body.size < 1)
        return request;
    // A NUL byte ends the text the parser sees: a body with one inside is
    // not one JSON text, whatever its first part reads as.
    if (
        std::memchr(session.body.data, '\0', static_cast<size_t>(session.body.size)) == nullptr)
        request = std::make_unique<rrm::JsonReader>(session.body.data);
    session.body.clear();
    if (!request || (!request->has("cfg") && !request->has("rrm") && !request->has("vrrp"))) {
        // Any peer may send such bodies as fast as it likes.
        if (corrupted_pace.allow(monotonic_ms() / 1000)) {
            if (corrupted_pace.held_back() == 0)
                APP_LOG(Warning) << "Receive corrupted JSON-request.";
            else
                APP_LOG(Warning) << "Receive corrupted JSON-request. ("
                                 << corrupted_pace.held_back()
                                 << " more since the last such record)";
        }
        return nullptr;
    }
    session.costly = rrm::Api::is_costly(*request);
    return request;
}

char* ApiWeb::process_vrrp_role_request(const std::string& text)
{
    return vrrp ? vrrp->process_request(text) : nullptr;
}

int ApiWeb::send_json_reply(lws* wsi, std::string reply, std::unique_ptr<rrm::ReplySource> rest)
{
    const size_t n = reply.size();
    const bool streamed = rest != nullptr;
    if (n >= static_cast<size_t>(INT_MAX) + 1) {
        lws_return_http_status(wsi, HTTP_STATUS_BAD_REQUEST, nullptr);
        return 1;
    }
    if (n + LWS_PRE + kReplyHeadRoom >= static_cast<size_t>(INT_MAX) + 1) {
        lws_return_http_status(wsi, HTTP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
        return 1;
    }
    bool chunked = false;
    bool close = false;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        auto found = sessions.map.find(wsi);
        if (found == sessions.map.end())
            return 1;
        chunked = streamed && found->second->http11;
        close = found->second->chunked_request;
    }
    unsigned char* start = piece_buffer.get() + LWS_PRE;
    unsigned char* p = start;
    unsigned char* end = start + kReplyHeadRoom;
    static const char kType[] = "application/json";
    static const char kChunked[] = "chunked";
    static const char kClose[] = "close";
    if (lws_add_http_header_status(wsi, HTTP_STATUS_OK, &p, end) ||
        lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE,
                                     reinterpret_cast<const unsigned char*>(kType),
                                     sizeof kType - 1, &p, end))
        return 1;
    // A reply made as its peer takes it has no length yet: HTTP/1.1 peers
    // get it in chunks, HTTP/1.0 peers up to the close.
    if (!streamed) {
        if (lws_add_http_header_content_length(wsi, n, &p, end))
            return 1;
    } else if (chunked) {
        if (lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_TRANSFER_ENCODING,
                                         reinterpret_cast<const unsigned char*>(kChunked),
                                         sizeof kChunked - 1, &p, end))
            return 1;
    } else {
        close = true;
    }
    if (close && lws_add_http_header_by_token(wsi, WSI_TOKEN_CONNECTION,
                                              reinterpret_cast<const unsigned char*>(kClose),
                                              sizeof kClose - 1, &p, end))
        return 1;
    if (lws_finalize_http_header(wsi, &p, end))
        return 1;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        auto found = sessions.map.find(wsi);
        if (found == sessions.map.end())
            return 1;
        HttpSession& session = *found->second;
        session.reply = std::move(reply);
        session.reply_sent = 0;
        session.rest = std::move(rest);
        session.streamed = streamed;
        session.chunked = chunked;
        session.sending = true;
        if (streamed && !chunked)
            session.close_after_reply = true;
        start_taking(session);
    }
    // A peer that stops taking it is not waited for (watch_replies), and
    // the library's guard is renewed as long as it takes something.
    lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, reply_stall_ms / 1000 + kGuardSecs);
    return send_reply_piece(wsi, static_cast<size_t>(p - start));
}

int ApiWeb::send_reply_piece(lws* wsi, size_t head)
{
    // The head and what fits beside it in one write; the rest a piece per
    // writeable event, as the peer takes it, so that the library never
    // holds more than one piece of a reply and a peer that reads nothing
    // costs the reply's text alone (of a reply made as its peer takes it,
    // a window or two).
    unsigned char* start = piece_buffer.get() + LWS_PRE;
    size_t length = head;
    bool last = false;
    bool waiting = false;
    bool close = false;
    {
        std::lock_guard<std::mutex> lock(sessions.mutex);
        auto found = sessions.map.find(wsi);
        if (found == sessions.map.end() || !found->second->sending)
            return head > 0 ? 1 : 0;
        HttpSession& session = *found->second;
        if (session.streamed)
            count_streamed(session);
        const int64_t now = monotonic_ms();
        size_t room = kWriteChunkBytes - head - (session.chunked ? kChunkFraming : 0);
        if (session.leading)
            leader_wrote_ms = now;
        else if (now - leader_wrote_ms < kLeaderWroteMs)
            room = std::min(room, kBesideLeaderBytes);
        const size_t take = std::min(room, session.reply.size() - session.reply_sent);
        char* at = reinterpret_cast<char*>(start);
        if (take > 0) {
            if (session.chunked)
                length += static_cast<size_t>(std::snprintf(at + length, kChunkFraming, "%zx\r\n", take));
            std::memcpy(at + length, session.reply.data() + session.reply_sent, take);
            length += take;
            session.reply_sent += take;
            session.handed += take;
            if (session.chunked) {
                std::memcpy(at + length, "\r\n", 2);
                length += 2;
            }
        }
        const bool made = !session.rest && session.resuming == 0;
        if (session.reply_sent == session.reply.size()) {
            if (made) {
                last = true;
                session.sending = false;
                std::string().swap(session.reply);
            } else {
                waiting = true;
                session.reply.clear();
            }
            session.reply_sent = 0;
        }
        if (last && session.chunked) {
            std::memcpy(at + length, "0\r\n\r\n", 5);
            length += 5;
        }
        resume_if_low(session);
        close = last && session.chunked_request;
    }
    if (length > 0 && lws_write(wsi, start, length, LWS_WRITE_HTTP) != static_cast<int>(length))
        return -1;
    // After a body in chunks the library still reads the rest of the
    // connection as that body: the connection is closed (what the socket
    // did not take yet is sent first).
    if (close)
        return -1;
    if (last)
        // Completed once the library has sent what the socket did not take.
        return lws_http_transaction_completed(wsi) ? -1 : 0;
    // With nothing left to hand on, the next window's arrival asks for the
    // next writeable event.
    if (!waiting)
        lws_callback_on_writable(wsi);
    return 0;
}
