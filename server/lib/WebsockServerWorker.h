#pragma once
// The transport between the server and its access points: a libwebsockets
// server on the configured port, path "/apb/rrm", protocol "websock-rrm".
//
// Threads: the worker's own thread creates and destroys the library context
// (connect/disconnect) and otherwise idles; one service thread runs every
// library callback and is the only one that touches sockets; one parsing
// ("jsonificator") threads parse complete texts, each session's on one of
// them, and hand them to the registry. Any other thread may queue messages for a session; it puts them
// into the connection's outgoing queue and wakes the service thread.
//
// Locks: the sessions lock first; inside it `id_lock` or one connection-queue
// map lock. Nothing of another component (the registry, a worker) is called,
// and no full queue is waited on, while any of them is held. Sessions are
// made and erased only on the service thread (or on the worker thread while
// no service thread runs), so the service thread uses a record it found
// without holding the lock; other threads only read the map.

#include "AddressScheduler.h"
#include "AddressShares.h"
#include "BaseSession.h"
#include "ParseScheduler.h"
#include "QueueMessage.h"
#include "RawMessage.h"
#include "ReceiveRoom.h"
#include "RecordPace.h"
#include "SafeQueue.h"
#include "SafeUnorderedMap.h"
#include "UpgradeDeadlines.h"
#include "WebsockMaskCheck.h"
#include "WebsockSession.h"
#include "Worker.h"

#include <libwebsockets.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rrm {

class RRM;
class JsonReader;
class JsonWriter;

// One AP connection's outgoing queue. A push that gives up for want of room
// (the peer takes nothing) starts a stall: until the service thread has
// drained the queue to half, later pushes try once and do not wait, so a
// peer that stops reading costs its producers (domain workers, under their
// lock) one wait, not one per message.
struct ConnectionQueue : _SafeQueue<std::shared_ptr<QueueMessage>> {
    explicit ConnectionQueue(int32_t capacity) : _SafeQueue(capacity, false) {}
    // Bytes of the texts queued (WebsockServerWorker::CONNECTION_QUEUE_BYTES).
    std::atomic<uint64_t> bytes{0};
    // A drop or a ping was asked for: the service thread arms the close or
    // the PONG wait when it looks, whether the command itself got into the
    // queue or not and whether the connection ever becomes writeable.
    std::atomic<bool> drop_requested{false};
    std::atomic<bool> ping_requested{false};
    std::atomic<bool> stalled{false};
    // An answer the peer waits for was given up (a subscribe-response, an
    // association's acknowledgement): what was queued before it still
    // goes, then the connection is closed, so that the AP subscribes again
    // instead of going on with a session that lost it.
    std::atomic<bool> lost{false};
    // Messages dropped during the stall after the first.
    std::atomic<uint64_t> stall_drops{0};
    // On its service thread's send list, not yet looked at: a producer
    // that finds it so leaves the listing (and the wake-up) to the one that
    // set it.
    std::atomic<bool> listed{false};
};
using ConnectionQueueMap = SafeUnorderedMap<lws*, ConnectionQueue>;

// The connections of one service thread whose queues have been pushed to
// since the thread last looked, so that a wake-up costs in proportion to the
// connections with something to send, not to all of them.
struct SendList {
    std::mutex lock;
    std::vector<std::pair<lws*, std::shared_ptr<ConnectionQueue>>> connections;
};

// One parsing thread with its own queue of received texts and its own
// scheduler: every text of a session goes to the same lane (by session id),
// so each AP's messages are parsed and routed in the order they came, and
// the fairness among sessions holds among those of a lane.
struct ParseLane {
    explicit ParseLane(int32_t capacity) : queue(capacity, true)
    {
        // The thread sleeps through the queue's wait, so the service
        // thread writes the eventfd only when it is asleep.
        queue.signal_sleepers_only(true);
    }
    _SafeQueue<RawMessage> queue;
    // Guards the scheduler; taken alone.
    std::mutex lock;
    ParseScheduler scheduler;
    std::thread thread;
    // Times the thread went to sleep on the eventfd (for tests).
    std::atomic<uint64_t> sleeps{0};
    // The Errors for texts whose document outgrows the bound: a peer sends
    // as many as it likes (the thread's own).
    RecordPace oversized;
    // Large texts freed since the heap was last trimmed (its thread's).
    uint64_t freed_since_trim = 0;
    // Parsed messages that their domain's worker could not take yet, in the
    // order they were parsed; the thread's own. Their sessions are not
    // charged (so no later text of theirs is parsed) and their texts still
    // count as waiting (so their reading stays paused) until they are taken.
    // A message whose document the domain's budget has taken waits as that
    // document (its worker's ring was full); any other waits as its text
    // alone, parsed again when its domain has room for what it took: a
    // document may cost a hundred times its text, and each sender parks
    // one.
    struct Parked {
        std::shared_ptr<WebsockSession> session;
        // item.text: the text, while the message waits without its document.
        RawMessage item;
        std::shared_ptr<QueueMessage> message;
        // What its document took (DocumentBudget).
        uint64_t document_bytes = 0;
        double cost_s = 0;
        // The message's domain.
        std::string domain;
    };
    std::deque<Parked> parked;
    // How many of `parked` each domain has: a later message of such a
    // domain parks behind them, so that a domain's waiting senders are
    // served in turn and none is passed over for ever.
    std::unordered_map<std::string, size_t> parked_domains;
};

// The library calls a plain function; it reaches the one server object of
// the process through this binding.
extern std::function<int(lws*, lws_callback_reasons, void*, void*, size_t)> websock_bound_callback;
extern lws_http_mount websock_mount;
int websock_protocol_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                              size_t len);
// The "http" protocol: the library's own handling, and a time-out for a
// WebSocket that was opened without the AP protocol.
int websock_http_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);

class WebsockServerWorker : public Worker {
public:
    static constexpr int MAX_SERVICE_THREADS = 8;
    static constexpr int MAX_JSONIFICATOR_THREADS = 100;
    // Parsing threads: half the machine's cores, at least one and at most
    // this many. Measured on 8 cores, a parsing thread takes about 60,000
    // AP messages a second and the service thread three times that: four
    // bring AP ingest close to what one thread that receives and parses
    // does (docs/PERFORMANCE.md). A domain worker that falls behind slows
    // its own senders (see retry_parked); the lanes keep each session on
    // one thread whatever the count.
    static constexpr int MAX_PARSE_THREADS = 4;
    // How long a parsing thread keeps looking at its lane, after a parse,
    // before it sleeps.
    static constexpr int PARSE_IDLE_SPIN_US = 50;
    static int default_parse_threads();
    static constexpr int32_t CONNECTION_QUEUE_CAPACITY = 16;
    // What one connection's queue may hold, in bytes of text: a message that
    // does not fit is dropped as for a full queue (one always goes when the
    // queue is empty).
    static constexpr uint64_t CONNECTION_QUEUE_BYTES = 4u * 1024u * 1024u;
    // A connection with messages waiting for it that has taken nothing of
    // them (no writeable event, no byte acknowledged by its peer) for this
    // long gives its messages and their holds up and is closed; one that
    // reads however slowly keeps its session.
    static constexpr int STALL_TIMEOUT_S = 10;
    // A dropped connection is closed at once when it can be written (with
    // its close frame), else after this many seconds.
    static constexpr int DROP_GRACE_S = 5;
    // Seconds without a PONG after a ping was asked for.
    static constexpr int PONG_WAIT_S = 40;
    static constexpr int32_t JSONIFICATOR_QUEUE_CAPACITY = 2048;
    static constexpr size_t RX_BUFFER_SIZE = 65536;
    // Largest message an access point may send, reassembled (see
    // docs/ARCHITECTURE.md for how it was chosen).
    static constexpr uint64_t MAX_MESSAGE_SIZE = 1024u * 1024u;
    // What all sessions together may hold of messages still being
    // reassembled (and of texts waiting on their sessions for the parsing
    // queue), and of complete texts waiting to be parsed. A session whose
    // message finds no room waits, read no further (ReceiveRoom).
    static constexpr uint64_t REASSEMBLY_BUDGET = 32u * 1024u * 1024u;
    // What one peer address may hold of that room: a quarter, as of the
    // port's connections, so that the frames one address announces leave
    // three quarters to the others (an address whose share is full of what
    // waits lets one of its sessions go beyond it, within the room).
    static constexpr uint64_t ADDRESS_ROOM_SHARE = REASSEMBLY_BUDGET / 4;
    // What sessions that hold no AP leave of that room to those that do: so
    // that hosts which announce frames and trickle them, from however many
    // addresses, keep no real AP's large message waiting (8 MiB: eight
    // messages of the largest size, a hundred 84 KB configuration changes).
    static constexpr uint64_t AP_ROOM_RESERVE = REASSEMBLY_BUDGET / 4;
    // What sessions that hold an AP leave of that room to those that hold
    // none: a new AP's subscription, what lets it hold a session at all, is
    // let in beside the large messages of however many subscribed APs
    // (2 MiB: two subscriptions of the largest size, two dozen of a large
    // AP's 84 KB). Before, 48 subscribed APs of four addresses sending 1 MiB
    // messages at the slowest pace kept the room full, and such a
    // subscription waited 15-55 s, its session closed at times for holding
    // no AP meanwhile.
    static constexpr uint64_t SUBSCRIPTION_ROOM_RESERVE = REASSEMBLY_BUDGET / 16;
    // A frame's promise of room is kept while its bytes come at a pace that
    // would bring the rest within the time a message may take: looked at
    // every this many seconds, a slower frame's promise is given back, and
    // it asks again with its next chunk (a frame announced and then left
    // unsent, or sent a byte every 2 s, held its room for the 30 s of a
    // message).
    static constexpr int PROMISE_IDLE_S = 3;
    // Texts one peer address may send a second, with a burst of as many:
    // beyond, its connections are read later, in its turn. A site behind
    // one NAT address (1,024 APs each answering a scan and a configuration
    // change at once: 2,048 texts; a 100-AP domain's cycle and steering: a
    // few hundred a second) stays far below; one address's flood of cheap
    // texts costs a few hundredths of a core instead of most of them.
    static constexpr double TEXTS_PER_ADDRESS_S = 16384;
    static constexpr double TEXT_BURST_PER_ADDRESS = 16384;
    // How often connections held for their address's rate are looked at.
    static constexpr int RATE_TICK_MS = 10;
    // A session that holds no AP (never subscribed, or its AP left) for
    // this long is closed: it serves nothing, and held the port's room for
    // good. A real AP subscribes right after its upgrade; seconds in which
    // a text of the session waits for the server (its message for room to
    // be received, its text for room among the queued texts, to be parsed,
    // or parked for its domain) do not count.
    static constexpr int UNSUBSCRIBED_SESSION_S = 60;
    static constexpr uint64_t QUEUED_TEXT_BUDGET = 32u * 1024u * 1024u;
    // Beyond QUEUED_TEXT_BUDGET, room for the texts of sessions that have
    // no other text waiting: the sessions that fill the budget (their texts
    // wait to be parsed, or parked for a domain that cannot take them) do
    // not hold up the others.
    static constexpr uint64_t QUEUED_TEXT_RESERVE = QUEUED_TEXT_BUDGET / 4;
    // Texts of one session waiting to be parsed: at this many, or this many
    // bytes, nothing more is read from its connection until the parsing
    // thread has caught up with it (the peer's sends wait in TCP).
    static constexpr uint32_t SESSION_WAITING_TEXTS = 16;
    static constexpr uint64_t SESSION_WAITING_BYTES = 1024u * 1024u;
    // A paused session is read again once its waiting texts are down to
    // half of either limit: resuming at the first text done would pay a
    // wake-up, a pass over every connection and a pause for each message
    // of a sender that keeps its connection full.
    static constexpr uint32_t SESSION_RESUME_TEXTS = SESSION_WAITING_TEXTS / 2;
    static constexpr uint64_t SESSION_RESUME_BYTES = SESSION_WAITING_BYTES / 2;
    // One session's own share of the room for messages being received: its
    // message and the texts that wait on it. Only a session beyond it is
    // closed (1013); one within is slowed while the room is full.
    static constexpr uint64_t SESSION_RECEIVE_SHARE = MAX_MESSAGE_SIZE + SESSION_WAITING_BYTES;
    // A message is bounded in frames and in time as it is in bytes: a peer
    // that keeps one open with empty continuation frames (answering pings
    // between them) would hold it, and its room, for ever. Seconds count
    // only while the server reads the session. Beyond: closed with 1008.
    static constexpr uint32_t MAX_MESSAGE_FRAMES = 4096;
    static constexpr int MAX_MESSAGE_SECONDS = 30;
    // How many times that a message may be read when the server, not the
    // peer, was behind (bytes of it unread in the socket at its turns).
    static constexpr int64_t MESSAGE_LATENESS_FACTOR = 4;
    // A parsed AP message whose document takes more than this is dropped
    // before it is routed. The largest message an AP may send (three radios
    // of 16 VAPs and 2,007 clients, and three scans of 1,000 BSSes) takes
    // 8 MiB of arena, the largest subscription 4 MiB: this is twice the
    // first (docs/ARCHITECTURE.md, "What AP messages may cost").
    static constexpr uint64_t MAX_DOCUMENT_BYTES = 16u * 1024u * 1024u;
    // Descriptors of the open-file limit kept for the rest of the server
    // (the web API's connections, a sixteenth of the limit; the TCP API's
    // 32; the domain workers' eventfds; files) when the AP port takes every
    // connection it can: a sixth of the limit, within these bounds (with
    // main's 12,288: 2,048, which leaves 10,240 for the AP port).
    static constexpr int RESERVED_DESCRIPTORS_MIN = 128;
    static constexpr int RESERVED_DESCRIPTORS_MAX = 2048;
    // The most descriptors the AP port's library context may hold, from
    // the process's current open-file limit.
    static int ap_descriptor_limit();

    // Descriptors of the library's own in its table: the listening socket,
    // its wake-up pipe and our adopted wake-up eventfd.
    static constexpr int LIBRARY_DESCRIPTORS = 3;
    // Connections the AP port holds now (accepted and not yet destroyed).
    size_t open_connections() const { return connection_count.load(std::memory_order_relaxed); }
    // Connections one address may hold at once, WebSocket upgrades still in
    // progress among them: generous, for the APs of a site behind one NAT
    // address, and at most a quarter of what the port holds, so that one
    // address leaves the port to the others. A connection beyond is closed
    // as it is accepted.
    static constexpr uint32_t CONNECTIONS_PER_ADDRESS = 1024;
    // Service thread: whether a connection just accepted from `peer` may
    // stay (false: the library closes it at once).
    bool admit_connection(const lws_filter_network_conn_args& peer);
    // Service thread: the library reports a connection accepted or gone.
    void connection_accepted(lws* wsi);
    void connection_destroyed(lws* wsi);
    // Service thread: the connection upgraded (to any protocol).
    void connection_upgraded(lws* wsi);
    // The share of one address among `connection_limit` connections.
    static uint32_t address_share(size_t connection_limit, uint32_t wanted);
    // Another share per address for the next start (tests), and what an
    // address holds now.
    void set_connection_share(uint32_t connections) { connection_share_wanted = connections; }
    uint32_t connection_share() const { return connection_shares.share(); }
    uint32_t connections_of(uint32_t address) const { return connection_shares.held(address); }
    // Connections closed at accept for their address's share.
    uint64_t refused_connections() const { return connection_refusals.load(); }
    // An address at its share that has sessions holding an AP may open a
    // few connections more, each on trial (`WebsockShareTrials.cpp`): the
    // APs of a site behind one NAT address whose connections died without
    // a word come back while their dead sessions still count, and each takes
    // its own AP over from its dead session. A connection the server closes
    // stops counting at once and gives its place to the address's
    // connection on trial that holds an AP (else to its oldest); one still
    // on trial after TRIAL_S is closed. So the address holds its share of
    // live connections, and at most an eighth more, each for TRIAL_S at most.
    static uint32_t trial_share(uint32_t share) { return share / 8 > 0 ? share / 8 : 1; }
    static constexpr int TRIAL_S = 10;
    // Connections on trial given a place in their address's share, and those
    // closed still on trial.
    uint64_t trials_taken() const { return trial_taken_count.load(); }
    uint64_t trial_closes() const { return trial_close_count.load(); }

    // Seconds an accepted connection has for its upgrade request (the
    // library's own wait for a request head); then it is closed.
    static constexpr int UPGRADE_WAIT_S = 10;
    // Connections closed for their upgrade's wait in one service pass: at
    // most this many, and no more once their closes have taken this long;
    // then the pause before the next share. Each close costs the library
    // walks over every connection that waits (their request-head buffers,
    // its descriptor table: some 0.3 ms with 8,000 of them), so thousands
    // that arrived together, closed in one pass, held up the established
    // sessions for seconds.
    static constexpr size_t UPGRADE_CLOSE_SHARE = 64;
    static constexpr int64_t UPGRADE_CLOSE_BUDGET_US = 2000;
    static constexpr int UPGRADE_CLOSE_GAP_US = 1000;
    // Another wait for the next connections (tests).
    void set_upgrade_wait_ms(int64_t wait_ms) { upgrade_deadlines.set_wait_ms(wait_ms); }
    // Connections closed for not upgrading in time.
    uint64_t upgrade_closes() const { return upgrade_close_count.load(); }

    // Seconds a WebSocket opened without the AP protocol stays open.
    static constexpr int UNBOUND_CONNECTION_TIMEOUT_S = 10;
    explicit WebsockServerWorker(RRM* owner);
    ~WebsockServerWorker() override;

    void process_message(const JsonReader& json, const QueueMessage& msg) override;
    void enqueue_message(JsonReader&& json, const BaseSession& session) override;
    void enqueue_message_force(JsonReader&& json, const BaseSession& session) override;
    bool process_next_message() override;
    void disconnect() override;
    bool connect() override;
    void to_json(JsonWriter& out) override;
    void to_json_full(JsonWriter& out) override;

    void enqueue_serialized(std::string text, const BaseSession& session);
    void enqueue_serialized(const char* text, const BaseSession& session);
    void enqueue_serialized(std::string text, const BaseSession& session,
                            std::shared_ptr<const void> hold);

    int worker_lws_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in,
                            size_t len);
    uint32_t next_session_id();
    // True when the session was opened here and is no longer the live
    // session of its connection: whatever it sent can no longer be answered.
    // A handle this transport never gave out is not known to have ended.
    bool session_ended(const BaseSession& handle);
    // The IPv4 address (host order) of the session's peer: false when the
    // session is not the live one of its connection.
    bool session_address(const BaseSession& handle, uint32_t& address);
    void start_jsonificator_threads(int n);
    // Parsing threads of the next start (0: default_parse_threads()); for
    // tests and benchmarks, set before the worker starts.
    void set_parse_threads(int n) { parse_threads_wanted = n; }
    int parse_threads() const { return parse_thread_count.load(); }
    // Times the parsing threads went to sleep, all lanes together: each
    // sleep ends with a push, a parked message's retry or the stop.
    uint64_t parse_thread_sleeps() const;

    // The port the server listens on, 0 while it does not; differs from the
    // configured one only when that is 0 (the system picks a free port).
    int listening_port() const { return bound_port.load(); }
    // Attempts to open the AP port so far, each a listening socket made or
    // a failure (a port that is taken is tried again every second), and a
    // wait for one after the first `seen`: whether the port listens once it
    // came, false also when `limit` passed first. A switch to master is
    // answered only once the port takes connections: an orchestrator
    // probes it as soon as it has the answer.
    uint64_t open_attempts();
    bool wait_for_open_attempt(uint64_t seen, std::chrono::milliseconds limit);

    // Bytes held by messages being reassembled and by texts waiting to be
    // parsed (for tests and benchmarks).
    uint64_t reassembly_bytes() const { return reassembly_held.load(std::memory_order_relaxed); }
    uint64_t queued_text_bytes() const { return queued_held.load(std::memory_order_relaxed); }
    // Texts waiting on their sessions for room among the queued ones.
    uint64_t deferred_text_count() const { return deferred_texts.load(); }
    // Parsed messages waiting on the parsing lanes for their domain, and
    // how many of them wait as their text alone.
    uint64_t parked_message_count() const { return parked_messages.load(); }
    uint64_t parked_text_count() const { return parked_texts.load(); }
    // Smaller budgets for tests; set before the worker starts.
    void set_text_budgets(uint64_t reassembly, uint64_t queued)
    {
        room.set_budget(reassembly);
        room.set_address_share(reassembly / 4);
        room.set_reserve(reassembly / 4);
        room.set_subscription_reserve(reassembly / 16);
        queued_budget = queued;
        queued_reserve = queued / 4;
    }
    // Times a session was made to wait for room for its message, and how
    // many wait now (tests).
    uint64_t room_waits() const { return room_wait_count.load(); }
    uint64_t sessions_waiting_for_room() const { return room_waiting.load(); }
    // What one address may hold of the room (tests; before the start;
    // 0: the whole room).
    void set_room_share(uint64_t bytes) { room.set_address_share(bytes ? bytes : room.budget()); }
    // Another text rate per address (tests and benchmarks; before the start).
    void set_text_rate(double per_second, double burst) { text_rate.set(per_second, burst); }
    // Another time a session may hold no AP (tests; before the start).
    void set_unsubscribed_timeout(int seconds) { unsubscribed_timeout_s = seconds; }
    // Times a connection was held for its address's text rate; sessions
    // closed for holding no AP, and to make room in a full port; promises
    // of room given back for want of bytes (tests).
    uint64_t rate_pauses() const { return rate_pause_count.load(); }
    uint64_t unsubscribed_closes() const { return unsubscribed_close_count.load(); }
    uint64_t room_closes() const { return room_close_count.load(); }
    uint64_t promises_given_back() const { return promise_back_count.load(); }
    // Sessions closed with 1013 for holding more than their share of the
    // room (tests).
    uint64_t busy_closes() const { return busy_close_count.load(); }
    void set_document_limit(uint64_t bytes) { document_limit = bytes; }
    // Other stall and PONG time-outs for tests; set before the worker starts.
    void set_stall_timeout(int seconds) { stall_timeout_s = seconds; }
    void set_pong_wait(int seconds) { pong_wait_s = seconds; }
    // Another time a connection the server closes is given to take what
    // goes before its close (tests; before the start).
    void set_drop_grace(int seconds) { drop_grace_s = seconds; }
    // Another bound on a message's seconds for tests; before the start.
    void set_message_time(int seconds) { message_time_s = seconds; }
    // Another time a frame's promise of room is kept without bytes (tests;
    // before the start).
    void set_promise_idle(int seconds) { promise_idle_s = seconds; }
    // Bytes of text queued for the session's connection (for tests).
    uint64_t queued_output_bytes(const BaseSession& session);
    // Connections closed for taking nothing of what waited for them.
    uint64_t stalled_closes() const { return stall_closes.load(); }

    // The live sessions; the ping worker copies them under `sessions.mutex`.
    SafeUnorderedMap<lws*, WebsockSession> sessions;

private:
    struct SendContext {
        WebsockSession* session;
        ConnectionQueue* queue;
        lws* wsi;
        bool closing;
    };
    // The service thread's once-a-second look for connections that take
    // nothing (a timer of the library's, run on the service thread).
    struct StallTimer {
        lws_sorted_usec_list_t sul;
        WebsockServerWorker* server;
        int tsi;
    };
    static void stall_timer_fired(lws_sorted_usec_list_t* sul);
    // The service thread's look, every RATE_TICK_MS while any connection
    // is held for its address's rate, for those whose address may send
    // again (scheduled on the service thread only).
    struct RateTimer {
        lws_sorted_usec_list_t sul;
        WebsockServerWorker* server;
        int tsi;
        bool armed;
    };
    static void rate_timer_fired(lws_sorted_usec_list_t* sul);
    // Service thread: a complete text of the session counted for its
    // address; over the rate, the connection is read no further until its
    // address's turn comes.
    void count_text(lws* wsi, const std::shared_ptr<WebsockSession>& session);
    void resume_rate_waiters();
    // Service thread, once a second: a session that holds no AP for too
    // long is closed.
    void check_unsubscribed(lws* wsi, WebsockSession& session, int64_t now);
    // Service thread: the port is full; the session holding no AP that
    // made no progress longest, of the address holding the most, is closed.
    void make_room_in_port();
    void check_stalled_connections(int tsi);
    // Service thread: the drop or ping asked for a connection, armed on it.
    void arm_requested(lws* wsi, const std::shared_ptr<ConnectionQueue>& queue);
    enum class Ring { Normal, Force };

    void service_thread(int tsi);
    void jsonificator_thread(ParseLane& lane);
    ParseLane& lane_of(const BaseSession& session)
    {
        return *parse_lanes[session.id % parse_lanes.size()];
    }
    static void logger_callback(int level, const char* line);

    int dispatch(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
    int process_established(lws* wsi, void* user);
    int process_closed(lws* wsi, void* user);
    int process_pong(lws* wsi);
    int process_receive(lws* wsi, void* in, size_t len);
    static bool exceeds_message_size(const WebsockSession& session, size_t len, size_t remaining);
    int refuse_oversized(lws* wsi, WebsockSession& session);
    // Appends a chunk of a message that takes more than one chunk; when
    // the room has no place for the rest of its frame, the session waits
    // for it, read no further.
    void append_partial(lws* wsi, const std::shared_ptr<WebsockSession>& session, const void* in,
                        size_t len, size_t remaining);
    int refuse_busy(lws* wsi, WebsockSession& session);
    // A frame the peer sent without a mask: closed with 1002.
    int refuse_unmasked(lws* wsi, WebsockSession& session);
    bool sent_unmasked(lws* wsi) const { return mask_check.unmasked(lws_get_socket_fd(wsi)); }
    // A message kept open beyond its frames: closed with 1008.
    int refuse_message(lws* wsi, WebsockSession& session, const char* reason);
    // Service thread: closes a session outside a callback of its own (its
    // close frame at its next writeable event, or killed after a grace).
    void close_later(lws* wsi, WebsockSession& session, int code, const char* reason);
    // Empties a session's receive buffer and gives its bytes back.
    void discard_rx(WebsockSession& session);
    // Bytes of a session leave the room for messages being received, and
    // sessions that wait for room may go on.
    void room_release(WebsockSession& session, uint64_t bytes);
    // Everything of a closing session leaves the room (admit_waiters
    // afterwards, with no lock held).
    void leave_room(WebsockSession& session);
    // Sessions waiting for room whose frame fits now are read again, in
    // the order they began to wait (those that held no AP first).
    void admit_waiters();
    void serve_room_turns(AddressTurns& turns);
    void note_room();
    // Service thread, once a second: a message's time runs only while its
    // session is read; one open too long is closed.
    void check_message_time(lws* wsi, WebsockSession& session, int64_t now);
    // Whether the server itself holds the session's reading (its texts
    // wait, or its message waits for room).
    static bool reading_held(const WebsockSession& session);
    // Whether the peer has ended its side of the connection (whatever the
    // connection still holds unread).
    static bool peer_left(lws* wsi);
    // Takes room among the queued texts for `size` more bytes, without
    // waiting: within the budget, or, for a session with no other text
    // waiting (`idle`), within the reserve beyond it; false when there is
    // none.
    bool reserve_queued(uint64_t size, bool idle);
    // Service thread: a complete text into the parsing queue of its lane,
    // without waiting; false (nothing taken) when there is no room.
    bool queue_text(RawMessage& item, bool idle);
    // Service thread: a text that found no room waits on its session,
    // which is read no further; false (the session to be closed) when the
    // room for messages being received cannot hold it either.
    bool defer_text(lws* wsi, const std::shared_ptr<WebsockSession>& session, RawMessage& item);
    // Service thread: the deferred texts that fit now go on, in their order.
    void queue_deferred();
    // A session's deferred texts, at its end.
    void discard_deferred(WebsockSession& session);
    // A text is done with (parsed, or dropped): its bytes are given back,
    // and its session's, which may let reading from the session resume.
    void text_done(const RawMessage& item, WebsockSession* session);
    // Parsing thread: a burst of large texts over, their pages go back.
    void trim_after(ParseLane& lane, uint32_t freed);
    static bool session_over_limits(const WebsockSession& session);
    static bool session_may_resume(const WebsockSession& session);
    // Service thread: stops reading from a session that holds too many
    // waiting texts; and resumes those that the parsing thread has caught
    // up with.
    void pause_if_over_limits(lws* wsi, WebsockSession& session);
    void resume_sessions();
    int process_server_writeable(lws* wsi, void* user);
    void process_wait_cancelled(lws* wsi);

    void enqueue(std::shared_ptr<QueueMessage> msg, Ring ring, const char* op);
    // After a push: the connection onto its send list, and the service
    // thread woken, unless both are already done.
    void list_for_sending(const BaseSession& handle, const std::shared_ptr<ConnectionQueue>& queue);
    void clear_send_lists();
    void wake_service(lws* wsi);
    void wake_service_thread();
    void adopt_wake_fd(lws_vhost* vhost);
    bool send_one_message(ConnectionQueue::Ring& ring, SendContext& ctx);
    int lws_send(lws* wsi, const char* buffer, int len, int protocol);
    static void drop_connection_queue(ConnectionQueueMap& map, lws* wsi);
    static std::shared_ptr<ConnectionQueue> new_connection_queue();

    // Parsing side: received texts from the queue into the scheduler (or
    // dropped when their session is gone); the next text is parsed and
    // handed to the registry.
    void admit_received(ParseLane& lane);
    // Parses the text and routes it: true when it is done with (routed, or
    // dropped); false when its domain cannot take it yet, the message then
    // in `park` (its document, or its text and what the document took) and
    // the text's accounting left to the caller.
    bool hand_over(ParseLane& lane, RawMessage& item, WebsockSession& session,
                   ParseLane::Parked& park);
    // A parked message's text parsed again; false (after an Error) when it
    // no longer makes a document within the limit.
    bool parse_parked(ParseLane::Parked& parked);
    // Offers the lane's parked messages again, oldest first; what is taken
    // (or whose session has closed) is done with, and its session charged.
    void retry_parked(ParseLane& lane);
    void free_pending_texts();
    void wait_before_retry();
    static bool port_taken(int port);

    RRM* registry;

    std::mutex id_lock;
    uint32_t session_id_counter = 1;

    std::vector<std::thread> service_threads;
    // Made before the service threads start and kept until they are
    // joined: the service thread reads the list without a lock.
    std::vector<std::unique_ptr<ParseLane>> parse_lanes;
    int parse_threads_wanted = 0;
    std::atomic<int> parse_thread_count{0};
    std::array<ConnectionQueueMap, MAX_SERVICE_THREADS> connection_queues;
    std::array<SendList, MAX_SERVICE_THREADS> send_lists;

    lws_context_creation_info creation_info;
    // The service thread's event loop (libev, epoll): a pass costs what
    // is ready, not a walk over every connection as poll() does.
    void* service_loop = nullptr;
    void* foreign_loops[1] = {nullptr};
    // The library's libev support is a plug-in package of its own: without
    // it a context on the loop cannot be made, and the port polls instead.
    bool event_loop_refused = false;
    lws_protocols protocols[3];
    std::atomic<lws_context*> context{nullptr};
    std::atomic<bool> stopping{false};
    std::atomic<int> bound_port{0};

    // Wakes the service thread: an eventfd whose duplicate the service loop
    // polls. Written by any thread; read on the service thread.
    int wake_fd;
    std::atomic<bool> wake_adopted{false};
    // Set by the thread that writes the eventfd, cleared by the service
    // thread before it looks at what is to do: one write per wake-up, not
    // one per message.
    std::atomic<bool> wake_pending{false};

    // Port failures in a row; the first of a streak is logged.
    uint32_t open_failures = 0;
    // Attempts to open the port (open_attempts), under their own leaf lock.
    std::mutex attempts_mutex;
    std::condition_variable attempt_made;
    uint64_t attempts = 0;
    void note_open_attempt();

    // Bytes of partial messages (the service thread's) and of texts in the
    // parsing queue (added by the service thread, taken off by the parsing
    // thread once a text is freed).
    std::atomic<uint64_t> reassembly_held{0};
    // Sessions the parsing thread has caught up with while they were
    // paused, for the service thread; guarded by `resume_lock` (alone).
    std::mutex resume_lock;
    std::vector<BaseSession> resume_requests;
    std::atomic<uint64_t> queued_held{0};
    // The room for messages being received (service thread), its bytes
    // for other threads to read, and the sessions that wait for it in the
    // order they began to.
    ReceiveRoom room{REASSEMBLY_BUDGET};
    // Sessions that wait for room, and those held for their address's text
    // rate, served in turn between addresses; those that held no AP when
    // they began to wait (their message is a subscription, or nothing the
    // domains take) apart, served first.
    AddressTurns room_turns;
    AddressTurns subscription_turns;
    AddressTurns rate_turns;
    TextRate text_rate{TEXTS_PER_ADDRESS_S, TEXT_BURST_PER_ADDRESS};
    RateTimer rate_timer{};
    std::atomic<uint64_t> rate_pause_count{0};
    std::atomic<uint64_t> unsubscribed_close_count{0};
    std::atomic<uint64_t> room_close_count{0};
    std::atomic<uint64_t> promise_back_count{0};
    int unsubscribed_timeout_s = UNSUBSCRIBED_SESSION_S;
    // The Warnings of addresses held to their rate, of sessions closed for
    // holding no AP, and of sessions closed to make room in the port.
    RecordPace rate_records;
    RecordPace unsubscribed_records;
    RecordPace room_close_records;
    std::atomic<uint64_t> room_wait_count{0};
    std::atomic<uint64_t> room_waiting{0};
    std::atomic<uint64_t> busy_close_count{0};
    // Sessions made to wait in the current streak (one Warning a streak).
    uint64_t room_streak = 0;
    // The Warnings of sessions closed beyond their share of the room, or
    // for a message kept open too long.
    RecordPace busy_records;
    // The Errors of messages refused for their size: each costs the peer
    // only a new connection.
    RecordPace oversized_records;
    RecordPace message_records;
    RecordPace unmasked_records;
    uint64_t queued_budget = QUEUED_TEXT_BUDGET;
    uint64_t queued_reserve = QUEUED_TEXT_RESERVE;
    // Sessions with deferred texts, in the order they were deferred
    // (service thread only), how many texts they hold (read by the parsing
    // threads, which wake the service thread when they give room back), and
    // whether such a wake-up is on its way.
    std::deque<std::shared_ptr<WebsockSession>> deferred_sessions;
    std::atomic<uint64_t> deferred_texts{0};
    std::atomic<uint64_t> parked_messages{0};
    std::atomic<uint64_t> parked_texts{0};
    std::atomic<bool> deferred_wake{false};
    uint64_t document_limit = MAX_DOCUMENT_BYTES;
    int stall_timeout_s = STALL_TIMEOUT_S;
    int pong_wait_s = PONG_WAIT_S;
    int drop_grace_s = DROP_GRACE_S;
    int message_time_s = MAX_MESSAGE_SECONDS;
    int promise_idle_s = PROMISE_IDLE_S;
    StallTimer stall_timer{};
    std::atomic<uint64_t> stall_closes{0};
    // The Warnings of stalled connections closed, and the Errors of sends
    // that failed (service thread).
    RecordPace stall_records;
    RecordPace send_failure_records;
    // The Warnings of connections closed for messages lost (service thread).
    RecordPace lost_records;
    // Accepted connections with their peers' addresses (service thread),
    // and whether the port is at the most it may hold (one Warning per
    // streak).
    struct Accepted {
        uint32_t address;
        int fd;
        // Counted in its address's share; on trial beyond it (and since).
        bool counted = true;
        bool trial = false;
        int64_t trial_since_ms = 0;
    };
    std::unordered_map<lws*, Accepted> connections;
    // Service thread: the connections on trial of each address, oldest
    // first, and the sessions of each address that held an AP at the last
    // once-a-second look.
    std::unordered_map<uint32_t, std::vector<lws*>> trials;
    std::unordered_map<uint32_t, uint32_t> ap_holders;
    std::atomic<uint64_t> trial_taken_count{0};
    std::atomic<uint64_t> trial_close_count{0};
    RecordPace trial_records;
    // Service thread: whether the address, at its share, may have one more
    // connection on trial.
    bool may_try(uint32_t address) const;
    // Service thread: the server is closing the connection: it no longer
    // counts for its address, whose connection on trial takes its place.
    void give_up_share(lws* wsi);
    void take_trial(uint32_t address);
    // Service thread, once a second: connections on trial too long closed.
    void check_trials();
    // Connections waiting for their upgrade, by deadline (service thread).
    // The library arms its own wait on each just after it reports the
    // accept (`fresh_connections`, taken over at the next accept or pass):
    // its timers are a list kept sorted by walking it, so a wait armed for
    // each of thousands of connections cost every accept a walk over all
    // of them, and their closes came due together.
    UpgradeDeadlines upgrade_deadlines{UPGRADE_WAIT_S * 1000};
    std::vector<lws*> fresh_connections;
    struct UpgradeTimer {
        lws_sorted_usec_list_t sul;
        WebsockServerWorker* server;
        int tsi;
        bool armed;
        int64_t due_us;
    };
    UpgradeTimer upgrade_timer{};
    std::vector<const void*> upgrade_due;  // kept: no allocation a pass
    std::atomic<uint64_t> upgrade_close_count{0};
    static void upgrade_timer_fired(lws_sorted_usec_list_t* sul);
    // Service thread: the library's wait of the fresh connections taken
    // over; the timer armed for the next thing to do.
    void take_over_upgrade_waits();
    void arm_upgrade_timer(int64_t due_us);
    void close_late_upgrades();
    // The frames each connection sends, as the service thread reads them.
    WebsockMaskCheck mask_check;
    // What each address holds of the port, against its share (the service
    // thread counts; tests read).
    AddressShares connection_shares{CONNECTIONS_PER_ADDRESS};
    uint32_t connection_share_wanted = CONNECTIONS_PER_ADDRESS;
    std::atomic<uint64_t> connection_refusals{0};
    // The Warnings of connections refused for their address's share.
    RecordPace refusal_records;
    std::atomic<size_t> connection_count{0};
    size_t connection_limit = 0;
    bool at_connection_limit = false;
    // When the heap was last trimmed (any parsing thread).
    std::atomic<int64_t> last_trim_s{0};
};

}  // namespace rrm
