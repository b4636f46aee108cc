#pragma once
// The management JSON API over HTTP or HTTPS, with the web interface's
// static files under "/www/wendara". Its service loop runs on the main
// thread for the life of the process; every 602nd pass it asks the registry
// whether the daily report clean-up is due. (The VRRP worker's backups run
// on a thread of their own: a large domain's backup no longer holds the web
// API up.)
//
// A request under the mount point is a file, served by the library. Any
// other request with a body is an API request: the body (at most
// kMaxBodyBytes) is parsed and dispatched like a TCP request, and the reply
// goes back as "application/json". Every other request is answered too: 404
// for a GET or HEAD without a body, 411 for a body without a length, 413
// for one over the limit, 400 for the rest (upgrades to WebSocket or HTTP/2
// included: the port speaks HTTP/1.1 only). No peer can hold a connection,
// or one of the kHeaderPool header buffers, for long: see the timeouts
// below.
//
// No peer keeps the others out or takes the memory: one address holds at
// most kConnectionsPerAddress connections (a connection beyond is answered
// 503 and closed), and when as many connections are open as there are
// header buffers, a new one makes room at once: of the address holding the
// most, the oldest connection that has not sent a whole request is closed
// (else the oldest whose request waits for reply room). A reply is sent as
// its peer takes it, a piece at a time, and the replies not yet taken whole
// by their peers (their sockets' queues included) count against a budget
// per address and in total: a request that finds its address's or the
// total budget spent waits, its reply not yet built, until replies drain,
// and is answered 503 after kReplyWaitMs; but an address holding no reply
// bytes is answered even when all hold the total, for the room of the
// oldest reply of the address holding the most (unless its own replies were
// closed so while it went on asking).

#include "Api.h"
#include "BufferInfo.h"
#include "PeerAddress.h"
#include "RecordPace.h"
#include "SafeUnorderedMap.h"

#include <libwebsockets.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace rrm {
class JsonReader;
class RRM;
}  // namespace rrm
class VrrpWorker;

// One open HTTP connection.
struct HttpSession {
    lws* wsi = nullptr;
    int32_t tsi = 0;
    int32_t id = 1;
    // The current request's body collected so far.
    BufferInfo body;
    // CLOCK_MONOTONIC milliseconds by which the current request's body must
    // be complete.
    int64_t body_deadline_ms = 0;
    // A reply is written and its transaction not yet complete: the peer has
    // not taken all of it.
    bool replying = false;
    // The connection is closed once that reply is through.
    bool close_after_reply = false;

    // Where the connection comes from; its shares are counted by it.
    PeerAddress peer;
    // Order of the moment the connection began waiting for its current
    // request (accepted, or its last answer done): of an address's
    // connections, the oldest is closed first to make room.
    uint64_t since = 0;
    // The current request is whole (its head without a body, or its body
    // complete): the connection is being answered and is not closed to make
    // room.
    bool whole_request = false;
    // Counted in its address's connections; no longer once it is being
    // closed.
    bool counted = false;
    // Refused (beyond its address's share, or no room could be made) or
    // closed to make room: whatever the library reports of it next closes
    // it, and between service calls its close is asked again until it is
    // gone (the library puts off a close asked through its timer whenever
    // the connection reads or gets a header buffer).
    bool closing = false;
    // Refused: told so, never read.
    bool refused = false;
    // The request is complete and waits for room in the reply budgets;
    // `admitted` once it may go, `expired` once it waited kReplyWaitMs.
    bool waiting = false;
    bool admitted = false;
    bool expired = false;
    int64_t wait_deadline_ms = 0;
    // The reply still being handed to the library, a piece per writeable
    // event, and how much of it went; freed once all of it went.
    struct FreeText {
        void operator()(char* text) const { std::free(text); }
    };
    std::unique_ptr<char, FreeText> reply;
    size_t reply_size = 0;
    size_t reply_sent = 0;
    // Bytes counted against the reply budgets until the peer has taken the
    // whole reply (or the connection closes); `draining` once all of it is
    // in the socket, which still holds some.
    size_t reply_bytes = 0;
    bool draining = false;
    // Order of the moment that reply was built: of the address holding the
    // most, the oldest reply is closed first to make room.
    uint64_t reply_order = 0;
};

class ApiWeb : public rrm::Api {
public:
    // The service loop's longest wait for one pass.
    static constexpr int kServiceTimeoutMs = 100;
    // The pass counter goes up to this, and the clean-up check runs on the
    // pass after it exceeded it: every 602nd pass.
    static constexpr int kCleanupPassLimit = 600;

    static constexpr const char* kCertFile = "/etc/tavik-wendara/cert/server.pem";
    static constexpr const char* kKeyFile = "/etc/tavik-wendara/cert/server.key.pem";
    static constexpr const char* kMountPoint = "/www/wendara";

    // Largest request body taken; a longer one closes the connection (a
    // Content-Length above it is answered 413 before any of it is read).
    static constexpr int32_t kMaxBodyBytes = 1024 * 1024;
    // Header buffers: one per connection between the start of a request and
    // its answer; a connection that finds none waits at most
    // kConnectTimeoutSecs for one. Enough for hundreds of idle or slow peers
    // with room left for the operators.
    static constexpr int kHeaderPool = 512;
    // A new connection, or one waiting for a header buffer or a TLS
    // handshake, is closed after this; so is a body that stalls this long.
    static constexpr int kConnectTimeoutSecs = 5;
    // The headers of a request must be complete this long after its
    // connection got a header buffer.
    static constexpr int kHeaderTimeoutSecs = 5;
    // A kept-alive connection without a new request is closed after this.
    static constexpr int kKeepAliveSecs = 5;
    // The whole body of a request must arrive within this, however steadily
    // it trickles.
    static constexpr int kBodyTimeoutMs = 30000;
    // Most bytes handed to the socket in one write.
    static constexpr size_t kWriteChunkBytes = 256 * 1024;
    // A reply that its peer does not take within this closes the connection.
    static constexpr int kReplyTimeoutSecs = 30;
    // The send buffer asked for each connection's socket (the kernel
    // doubles it for its bookkeeping): one piece of a reply.
    static constexpr size_t kSocketSendBytes = kWriteChunkBytes;
    // Connections one peer address (an IPv6 peer: its /64) may hold at once;
    // one more is answered 503 and closed. A browser opens six at most.
    static constexpr size_t kConnectionsPerAddress = 32;
    // Reply bytes not yet taken by their peers that one address may hold,
    // and all addresses together. A request is answered while its address
    // holds less than its share and all hold less than the total, so the
    // most held is each budget plus one reply.
    static constexpr size_t kReplyBytesPerAddress = 16u << 20;
    static constexpr size_t kReplyBytesTotal = 64u << 20;
    // A request that finds no room waits this long for it, then is answered
    // 503 and its connection closed.
    static constexpr int kReplyWaitMs = 5000;

    // Creates the HTTP or HTTPS server on the server section's api_port at
    // once (HTTPS with the certificate and key files given). A server that
    // cannot be created (port in use, certificate missing) leaves the API
    // not running, without an exception.
    ApiWeb(rrm::RRM* registry, VrrpWorker* vrrp, std::string cert_file = kCertFile,
           std::string key_file = kKeyFile);
    ~ApiWeb() override;
    ApiWeb(const ApiWeb&) = delete;
    ApiWeb& operator=(const ApiWeb&) = delete;

    void connect() override;
    // Clears the running flag and destroys the server. Main thread only.
    void stop() override;
    // The service loop; returns at once when the server was not created,
    // else when request_stop was called.
    void run() override;

    // Ends the service loop after its current pass (within
    // kServiceTimeoutMs). Safe from any thread.
    void request_stop();

    int port() const { return api_port; }
    // Whether the server was (to be) created with HTTPS, and its files.
    bool uses_https() const { return https; }
    const std::string& cert_file() const { return cert_path; }
    const std::string& key_file() const { return key_path; }
    // Passes made by run so far.
    uint64_t passes() const { return pass_total.load(); }
    // Calls of the library's service function made by run so far: a few for
    // each pass, unless something spins.
    uint64_t service_calls() const { return service_total.load(); }
    // Open connections known to the front end.
    size_t session_count();
    // Connections open at once; when a new one would pass this, the oldest
    // that has not sent a whole request (of the address holding the most)
    // is closed. The header buffers, or fewer when the context's descriptor
    // limit is lower.
    size_t connection_limit() const { return connection_cap; }
    // Reply bytes counted against the budgets now: all, and one address's.
    size_t reply_bytes_held();
    size_t reply_bytes_held(const PeerAddress& peer);
    // Requests waiting for reply room now.
    size_t requests_waiting();

    // One pass of the counter: true when this pass is the one that runs the
    // clean-up check (the counter then starts again from 0).
    static bool count_pass(int& counter);

    // The library's callback for every connection of the context.
    int worker_lws_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                            size_t len);

protected:
    // A request outside the mount point, once its headers are in: decides
    // whether a body is to come, and answers at once when not.
    int on_http_request(lws* wsi);
    // One piece of a request body.
    int on_http_body(lws* wsi, const void* in, size_t len);
    // Answers one API request once its body is complete.
    int on_body_completion(lws* wsi);
    // Parses and dispatches the collected body. Sets `bad_request` when the
    // body is empty or no handler answers; `reply` is the handler's text.
    bool process_request_body(HttpSession& session, bool& bad_request, char*& reply);
    // Writes the reply's head as "application/json" and as much of the
    // reply as one write takes; the rest goes on writeable events
    // (send_reply_piece).
    int send_json_reply(lws* wsi, char* reply);
    // The next piece of the reply in flight; completes the transaction once
    // all of it went.
    int send_reply_piece(lws* wsi);
    // A writeable event: a waiting request admitted or timed out, or the
    // next piece of a reply.
    int on_writeable(lws* wsi);
    // Answers with a status and the library's short page; `keep` lets the
    // connection carry a next request, else it is closed.
    int answer_status(lws* wsi, unsigned int status, bool keep);
    // A transaction ended and the connection was kept: it waits for its next
    // request from now on.
    void wait_for_next_request(lws* wsi);
    // Answers one parsed request: a reply text allocated with malloc, or null.
    virtual char* dispatch(const rrm::JsonReader& request);
    // A "vrrp" request with "role" goes to the VRRP worker.
    char* process_vrrp_role_request(const std::string& text) override;

    VrrpWorker* vrrp;
    rrm::SafeUnorderedMap<lws*, HttpSession> sessions;
    lws_context_creation_info creation_info;
    lws_protocols protocols[2];
    lws_context* context = nullptr;

private:
    // A recurring timer on the context that makes every service call return
    // within kServiceTimeoutMs even when nothing happens: the library waits
    // for its next event whatever timeout lws_service is given.
    struct WakeTimer {
        lws_sorted_usec_list_t sul;  // first: the callback gets its address
        lws_context* context;
        bool fired;
    };
    static void wake_up(lws_sorted_usec_list_t* sul);
    // The most descriptors the web server's library context may hold.
    static unsigned int descriptor_limit();
    // One pass: services the context until the wake timer fired.
    void service_pass();
    void destroy_context();
    void clear_sessions();
    // Drops the connection's session; the session-map mutex is held.
    void forget_session(lws* wsi);

    // What one address holds (session-map mutex).
    struct PeerUse {
        size_t connections = 0;
        size_t reply_bytes = 0;
        // Until then no room is made for the address (its own replies went
        // unread and were closed for room); renewed while it goes on asking.
        int64_t cut_until_ms = 0;
    };
    // A new connection: counted, or refused (false) when its address holds
    // its share or no room can be made; `victim` gets a connection to close
    // to make room. Session-map mutex held.
    bool admit_connection(HttpSession& session, lws*& victim);
    // Stops counting a connection (closed, or closed to make room).
    void uncount_connection(HttpSession& session);
    // The connection to close for room: of the connections that have not
    // sent a whole request, the oldest of the address holding the most.
    lws* pick_victim();
    // Whether a request from this address may be answered now: its address
    // holds less than its share, and all less than the total, or room may be
    // made for it.
    bool reply_room(const PeerAddress& peer, int64_t now) const;
    // Room may be made for the address: it holds nothing, and none of its
    // replies was closed for room while it went on asking.
    static bool may_make_room(const PeerUse& use, int64_t now);
    // Before a reply is built for an address room may be made for: while
    // all together hold the total, the oldest reply of the address holding
    // the most is closed, and that address gets no room made for it for
    // kCutMs.
    void make_reply_room(const PeerAddress& peer, int64_t now);
    HttpSession* pick_reply_victim(const PeerAddress& peer);
    // A request of an address whose replies were closed for room: it gets
    // none made for it for kCutMs more.
    void renew_cut(const PeerAddress& peer, int64_t now);
    // At most once a second: forgets the addresses that hold nothing and
    // whose time without room made ran out.
    void forget_idle_peers();
    // Counts a reply against the budgets, and gives its bytes back.
    void hold_reply(HttpSession& session, size_t bytes);
    void release_reply(HttpSession& session);
    // A transaction ended and the connection stays: it waits for its next
    // request from now on.
    void restart_wait(HttpSession& session);
    // Marks a connection for closing, no longer counted (session-map mutex
    // held): closed by the next service call.
    void close_soon(lws* wsi, HttpSession& session);
    // Between service calls: asks again the close of each connection marked
    // for closing that is still there.
    void close_marked();
    // The connection is marked for closing.
    bool is_closing(lws* wsi);
    // Between service calls: asks a writeable event of the waiting request
    // that may go next, and of those that waited too long.
    void serve_waiting();
    // The paced records of refused and closed connections.
    void report_refusal(const PeerAddress& peer);
    void report_eviction(const PeerAddress& peer);
    void report_reply_eviction(const PeerAddress& peer);

    WakeTimer wake_timer{};
    std::string protocol_name;
    const std::string cert_path;
    const std::string key_path;
    int api_port = 0;
    bool https = false;
    std::atomic<uint64_t> pass_total{0};
    std::atomic<uint64_t> service_total{0};
    // Requests begun and answered so far (main thread).
    uint64_t request_events = 0;
    // Whether the library called back with anything but its own locking
    // during the current service call.
    bool progress = false;
    // Whether the library reported a request complete again during the
    // current service call (see on_body_completion).
    bool repeated_completion = false;
    // Sessions with a reply still being sent.
    int replies_in_flight = 0;
    // Connection shares and reply budgets (session-map mutex).
    std::unordered_map<PeerAddress, PeerUse, PeerAddressHash> peers;
    size_t connections_counted = 0;
    size_t connection_cap = 0;
    size_t reply_bytes_total = 0;
    uint64_t next_since = 0;
    uint64_t next_reply_order = 0;
    int64_t next_sweep_ms = 0;
    // How long an address whose reply was closed for room gets none made
    // for it, from its last request: as long as an unread reply is kept.
    static constexpr int64_t kCutMs = kReplyTimeoutSecs * 1000;
    // Requests waiting for reply room, and whether one was admitted and not
    // yet answered (one goes at a time: its reply's size is known only once
    // it is built).
    size_t waiting_requests = 0;
    bool admission_pending = false;
    // Room was given back since serve_waiting last looked.
    bool reply_room_freed = false;
    // Replies handed whole to their sockets, which still hold some of them.
    size_t draining_replies = 0;
    // When serve_waiting next looks at those sockets and at the deadlines
    // of waiting requests.
    static constexpr int64_t kCheckPeriodMs = 50;
    int64_t next_check_ms = 0;
    // Scratch for a piece of a reply: LWS_PRE, then kWriteChunkBytes.
    std::unique_ptr<unsigned char[]> piece_buffer;
    // Connections marked for closing, until the library has closed them.
    std::vector<lws*> closing_connections;
    rrm::RecordPace refusal_pace;
    rrm::RecordPace eviction_pace;
    rrm::RecordPace reply_eviction_pace;
    // The loop's back-off while service calls return at once with nothing
    // done.
    static constexpr int64_t kMinIdleSleepUs = 250;
    // A service call that took this long waited for something.
    static constexpr int kWaitedMs = 2;
    static constexpr int64_t kMaxIdleSleepUs = 50000;
    int64_t idle_sleep_us = 0;
};
