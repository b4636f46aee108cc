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
// No peer keeps the others out or takes the memory or the thread: which
// connections are kept is PeerAdmission's (one address's share, room made
// from the address holding the most), which TLS handshakes may begin
// TlsHandshakes', how many reply bytes may wait for their peers
// ReplyBudget's (a request that finds no room waits, its reply not built,
// 503 after kReplyWaitMs), and costly replies are built by ReplyBuilders,
// off the main thread, within a budget per address. A reply is sent as its
// peer takes it, a piece at a time; a domain's status is made so too, a
// window at a time (chunked), never held whole. A request pipelined behind
// another is not carried out: the connection closes after the first answer.
// Role requests and changes of the server section (and configuration
// commands while one is owed) are carried out on the VRRP worker's thread
// (SwitchQueue), their replies taken as the
// builders' are.

#include "Api.h"
#include "BufferInfo.h"
#include "ChunkedBody.h"
#include "PeerAddress.h"
#include "PeerAdmission.h"
#include "RecordPace.h"
#include "ReplyBudget.h"
#include "ReplyBuilders.h"
#include "ReplySource.h"
#include "SafeUnorderedMap.h"
#include "SwitchQueue.h"
#include "TlsHandshakes.h"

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
    // The current request's body collected so far, and the request it
    // makes once parsed (until its reply is built); `costly` when its reply
    // is built off the main thread (rrm::Api::is_costly).
    BufferInfo body;
    // A body sent in chunks: its framing as it comes, and the bytes it took.
    bool chunked_request = false;
    ChunkedBody request_chunks;
    size_t chunked_bytes = 0;
    std::shared_ptr<rrm::JsonReader> request;
    bool costly = false;
    // The ticket of its reply being built (ReplyBuilders), and what the
    // build gave back, until the next writeable event sends it.
    uint64_t building = 0;
    std::unique_ptr<ReplyBuilders::Done> built;
    // CLOCK_MONOTONIC milliseconds by which the current request's body must
    // be complete.
    int64_t body_deadline_ms = 0;
    // A reply is written and its transaction not yet complete: the peer has
    // not taken all of it.
    bool replying = false;
    // The connection is closed once that reply is through.
    bool close_after_reply = false;
    // Request heads read, and transactions ended, on the connection; the
    // bytes its socket had received when the latest request was whole,
    // before it was answered (a next head that came with no byte more was
    // pipelined behind it).
    uint64_t heads = 0;
    uint64_t transactions = 0;
    uint64_t received_at_request = 0;

    // Where the connection comes from, and the address (an IPv6 host's
    // /64) its shares are counted by.
    PeerAddress host;
    PeerAddress peer;
    // Refused (beyond its address's share, or no room could be made) or
    // closed to make room: whatever the library reports of it next closes
    // it, and between service calls its close is asked again until it is
    // gone (the library puts off a close asked through its timer whenever
    // the connection reads or gets a header buffer).
    bool closing = false;
    // Refused: told so, never read.
    bool refused = false;
    // Its TLS handshake counts (TlsHandshakes) until its first request head
    // is read, for the group it was counted for at the accept: a peer that
    // reset the connection before the library took it has no address left
    // to ask for, and its count must still go back where it was taken.
    bool handshaking = false;
    PeerAddress handshake_group;
    // The request is complete and waits for room in the reply budgets;
    // `admitted` once it may go, `expired` once it waited kReplyWaitMs (a
    // `patient` one kCostlyWaitMs: the only costly request of its address
    // owed, which waits for its address's turn of the builders). When it
    // came (CLOCK_MONOTONIC milliseconds).
    bool waiting = false;
    bool admitted = false;
    bool expired = false;
    bool patient = false;
    int64_t wait_deadline_ms = 0;
    int64_t asked_ms = 0;
    // The reply still being handed to the library, a piece per writeable
    // event (`sending`), and how much of it went; freed once all of it
    // went. Of a reply made as its peer takes it (`streamed`), what is made
    // and not yet handed on, its rest (or the builders' ticket while they
    // make its next window), and whether it goes in chunks (HTTP/1.1) or up
    // to the close (HTTP/1.0).
    std::string reply;
    size_t reply_sent = 0;
    bool sending = false;
    bool streamed = false;
    bool chunked = false;
    std::unique_ptr<rrm::ReplySource> rest;
    uint64_t resuming = 0;
    // Its address leads the builders (ReplyBuilders::leads), looked at as
    // each window of its reply is asked for: its pieces go whole while
    // others' are cut short.
    bool leading = false;
    // The request came as HTTP/1.1.
    bool http11 = false;
    // The reply's bytes count against the reply budgets until the peer has
    // taken all of it (or the connection closes); `draining` once all of it
    // is in the socket, which still holds some.
    bool draining = false;
    // Of the reply being sent: the bytes handed to the library so far, and
    // those the peer had acknowledged, when last looked at; and when
    // (CLOCK_MONOTONIC milliseconds) the peer last took something or had
    // nothing waiting for it.
    uint64_t handed = 0;
    uint64_t handed_seen = 0;
    uint64_t acked = 0;
    int64_t taken_ms = 0;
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
    // Most bytes in one write of a reply whose address does not lead while
    // one that leads has written within kLeaderWroteMs: this thread goes
    // round every connection with something to send, one write each, and
    // 100 readers of large statuses filled its rounds with 25 MB, so the
    // operator's status took 60 of them (7-17 s for 0.2 s alone).
    static constexpr size_t kBesideLeaderBytes = 8 * 1024;
    static constexpr int64_t kLeaderWroteMs = 100;
    // What is made of a reply made as its peer takes it (a domain's
    // status), at a time: the next is made once less than this is left to
    // hand on. A reply made whole within its first window goes with its
    // Content-Length; a longer one in chunks.
    static constexpr size_t kStreamWindowBytes = kWriteChunkBytes;
    // A reply whose peer has taken nothing of it for this long (while some
    // of it waits for the peer) closes the connection. A peer that keeps
    // taking bytes, however slowly, gets it whole.
    static constexpr int kReplyStallMs = 10000;
    // How often the peers of replies are looked at for what they took.
    static constexpr int kTakenCheckMs = 1000;
    // The library's own guard over a request that waits for reply room or
    // for its reply's first window (each bounded by kReplyWaitMs), and over
    // a reply beyond the stall time, should ours not have closed it.
    static constexpr int kGuardSecs = 30;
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
    // Replies of costly requests being built (or queued to be) at once, of
    // all addresses; one of each address. Beyond, a few more for addresses
    // whose build would have the next turn (ReplyBuilders::goes_first):
    // builds waiting for their turns must not keep out an operator who
    // would go before them. The others wait in the order of the builders'
    // turns (ReplyBuilders::turn_order).
    static constexpr size_t kBuildsAtOnce = 8;
    static constexpr size_t kFirstBuildsBeyond = ReplyBuilders::kServedAtOnce;
    // How long the only costly request of an address waits for its turn of
    // the builders (and how long its build waits to begin once queued):
    // a round of 100 addresses' turns. Addresses waiting so, at most; the
    // requests beyond (an address's second, a further address's) wait
    // kReplyWaitMs, as any other.
    static constexpr int kCostlyWaitMs = 30000;
    static constexpr size_t kPatientAddresses = 256;

    // Creates the HTTP or HTTPS server on the server section's api_port at
    // once (HTTPS with the certificate and key files given). A server that
    // cannot be created (port in use, certificate missing) leaves the API
    // not running, without an exception.
    ApiWeb(rrm::RRM* registry, VrrpWorker* vrrp, std::string cert_file = kCertFile,
           std::string key_file = kKeyFile, int reply_stall_ms = kReplyStallMs);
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
    size_t connection_limit() const { return admission.total(); }
    // Reply bytes counted against the budgets now: all, and one address's.
    size_t reply_bytes_held();
    size_t reply_bytes_held(const PeerAddress& peer);
    // Requests waiting for reply room now.
    size_t requests_waiting();
    // The most text one reply has held at once since the start (a reply
    // made whole holds all of it), replies being made as their peers take
    // them now, and the bytes made by the reply builders so far.
    size_t reply_text_peak() const { return text_peak.load(); }
    size_t replies_being_made();
    uint64_t reply_bytes_made() const { return builders->made(); }
    // The most addresses whose costly replies were made at once (each in
    // its turn) since the start, and the turns so far.
    size_t reply_turns_peak() const { return builders->served_peak(); }
    uint64_t reply_turns() const { return builders->turns(); }
    // Whether a costly request of `peer` asked at `asked_ms` (CLOCK_MONOTONIC)
    // would lead the builders (ReplyBuilders::leads).
    bool reply_leads(const PeerAddress& peer, int64_t asked_ms)
    {
        return builders->leads(peer, asked_ms);
    }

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
    // Decodes a piece of a chunked body into the session's body: false when
    // it is not well framed or goes beyond the body bounds.
    bool take_chunks(HttpSession& session, const char* in, size_t len);
    // The connection's request came with a body in chunks: it is closed
    // after the answer.
    bool chunked_request(lws* wsi);
    // Answers one API request once its body is complete.
    int on_body_completion(lws* wsi);
    // Parses the collected body: null when it is empty or not a request.
    std::unique_ptr<rrm::JsonReader> parse_request(HttpSession& session);
    // Whether the session's parsed request may be answered now (reply
    // budgets, and for a costly one the builders). Session-map mutex held.
    bool reply_room(const HttpSession& session, int64_t now);
    // Answers the session's parsed request: a costly one goes to the
    // builders (true), the rest is answered here (`reply`, or
    // `bad_request` when no handler answers). Session-map mutex held.
    bool start_reply(HttpSession& session, int64_t now, char*& reply, bool& bad_request);
    // Between service calls: the replies built since, each sent on its
    // connection's next writeable event.
    void collect_built();
    // Writes the reply's head as "application/json" and as much of the
    // reply as one write takes; the rest goes on writeable events
    // (send_reply_piece). With `rest`, the reply is made as its peer takes
    // it: no Content-Length, its pieces in chunks (HTTP/1.1) or up to the
    // close.
    int send_json_reply(lws* wsi, std::string reply,
                        std::unique_ptr<rrm::ReplySource> rest = nullptr);
    // The next piece of the reply in flight, after `head` bytes of head
    // already in the piece buffer; completes the transaction once all of it
    // went, and asks for the next window of a reply made as its peer takes
    // it when it runs low.
    int send_reply_piece(lws* wsi, size_t head = 0);
    // A writeable event: a waiting request admitted or timed out, or the
    // next piece of a reply.
    int on_writeable(lws* wsi);
    // Answers with a status and the library's short page; `keep` lets the
    // connection carry a next request, else it is closed.
    int answer_status(lws* wsi, unsigned int status, bool keep);
    // A transaction ended and the connection was kept: it waits for its next
    // request from now on.
    void wait_for_next_request(lws* wsi);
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

    // Before a reply is built for the session's address: the replies
    // given up for its room (ReplyBudget::make_room) are closed.
    void make_reply_room(const HttpSession& session, int64_t now);
    // The session's handshake no longer counts; `completed` when a request
    // head came after it.
    void end_handshake(HttpSession& session, bool completed = false);
    // Cancels the reply being built for the session (or the next window of
    // one made as its peer takes it), and drops one built.
    void drop_build(HttpSession& session);
    // Whether the session's request is carried out on the VRRP worker's
    // thread, and waits there (no time-out: a switch takes what it takes).
    bool waits_for_switch(const HttpSession& session) const
    {
        return SwitchQueue::owns(session.building);
    }
    // Hands the rest of the session's reply to the builders once less than
    // a window of it is left to hand on. Session-map mutex held.
    void resume_if_low(HttpSession& session);
    // A reply made as its peer takes it counts what is made and not yet
    // taken: what it holds and what its socket holds. Session-map mutex
    // held.
    void count_streamed(HttpSession& session);
    void note_text(const HttpSession& session);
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
    // Between service calls, now and then: closes the replies whose peers
    // have taken nothing for the stall time, and renews the library's
    // guard of the others.
    void watch_replies();
    // A request begins or ends its wait for reply room.
    void begin_wait(HttpSession& session, int64_t now);
    void end_wait(HttpSession& session);
    // A reply begins to be sent: its peer has taken nothing of it yet.
    void start_taking(HttpSession& session);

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
    // How long an address whose reply was closed for room gets none made
    // for it, from its last request: longer than an unread reply is kept.
    static constexpr int64_t kCutMs = 30000;
    const int reply_stall_ms;
    int64_t next_taken_check_ms = 0;
    // The addresses with a patient request waiting, and how many each has
    // (session-map mutex).
    std::unordered_map<PeerAddress, size_t, PeerAddressHash> patient_waiting;
    // Connection shares and reply budgets (session-map mutex).
    PeerAdmission admission{"Web API", kConnectionsPerAddress, kHeaderPool};
    // Over HTTPS: the handshakes, and those counted at accept whose
    // connection the library has not reported yet (by descriptor).
    TlsHandshakes handshakes{"Web API"};
    struct CountedHandshake {
        PeerAddress host;
        PeerAddress group;
        int64_t since_ms;
    };
    std::unordered_map<int, CountedHandshake> handshake_fds;
    // A connection the library accepted but never reported (its adoption
    // failed, at the descriptor limit say) leaves its count behind; one that
    // waits longer than this never will be, and its count is given back.
    static constexpr int64_t kUnreportedHandshakeMs = 10000;
    int64_t next_unreported_sweep_ms = 0;
    ReplyBudget replies{"Web API", kReplyBytesPerAddress, kReplyBytesTotal, kCutMs};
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
    // When a reply of a leading address was last written (see
    // kBesideLeaderBytes).
    int64_t leader_wrote_ms = INT64_MIN / 2;
    // Scratch for a piece of a reply: LWS_PRE, then kWriteChunkBytes.
    std::unique_ptr<unsigned char[]> piece_buffer;
    // Costly replies are built on these; a build done wakes the service
    // call through the context (wake_context, read by their threads).
    std::atomic<lws_context*> wake_context{nullptr};
    std::unique_ptr<ReplyBuilders> builders;
    // The requests that wait for the VRRP switches (null without a VRRP
    // worker); it wakes the service call as the builders do while the
    // context is there.
    std::shared_ptr<SwitchQueue::Client> switches;
    std::unordered_map<uint64_t, lws*> building_tickets;
    rrm::RecordPace corrupted_pace;
    rrm::RecordPace replies_cut;
    rrm::RecordPace replies_stalled;
    std::atomic<size_t> text_peak{0};
    // Connections marked for closing, until the library has closed them.
    std::vector<lws*> closing_connections;
    // The loop's back-off while service calls return at once with nothing
    // done.
    static constexpr int64_t kMinIdleSleepUs = 250;
    // A service call that took this long waited for something.
    static constexpr int kWaitedMs = 2;
    static constexpr int64_t kMaxIdleSleepUs = 50000;
    int64_t idle_sleep_us = 0;
};
