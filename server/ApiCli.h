#pragma once
// The management JSON API over plain TCP: one listening socket on every
// IPv4 address of the host, one request and one reply per connection, then
// the server closes. Serves on the CLI API thread (run); stop may be called
// from any thread.
//
// Every socket is non-blocking and the thread never waits for one peer: a
// reply that does not fit the socket at once is sent as the peer takes it,
// between the other connections' requests, however long that takes, and
// given up once its peer has taken nothing of it for kReplyStallMs; a
// connection that sends no request within kRequestTimeoutMs is closed with
// the error reply (so is an idle one closed for room, below): whoever sent
// a request gets an answer, if only that it was not carried out.
//
// No peer can keep others out (ConnectionSlots): one address may hold
// kMaxPerAddress of the kMaxConnections slots, and kPluginSlots of them are
// kept for 127.0.0.1, the address the plug-in connects from (which may use
// every slot). A connection beyond its address's share gets the error reply
// and is closed as soon as it is accepted. Each pass reads every connection
// that has something to read before it accepts; when the slots a new
// connection may take are all held, one that made no progress for a while
// is closed to make room at once: an idle one of the address holding the
// most, else one answered and reading the rest of a long request, else the
// one whose peer took nothing of its reply for the longest; never one whose
// request has arrived. Idle peers and peers that do not read their replies
// hold a slot only until somebody else needs it, and one address opening
// connections as fast as it can closes its own, not another address's.
// With nothing to close yet (connections just accepted, whose requests may
// be on their way), the new connection waits, and the next ones wait in the
// backlog.
//
// Costly replies are built off this thread (ReplyBuilders); a domain's
// status is made as its peer takes it (rrm::StatusReply): a connection holds
// at most about two windows of it (kStreamWindowBytes) and the pieces of one
// take, and the next window is made once less than one is left to send.
// Role requests and changes of the server section (and configuration
// commands while one is owed) are carried out on the VRRP worker's thread
// (SwitchQueue), their replies taken the
// same way; such a connection is never closed for room.

#include "Api.h"
#include "ConnectionSlots.h"
#include "RecordPace.h"
#include "ReplyBuilders.h"
#include "ReplySource.h"
#include "SwitchQueue.h"

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rrm {
class JsonReader;
class RRM;
}  // namespace rrm
class VrrpWorker;

class ApiCli : public rrm::Api {
public:
    // Largest request read from a connection, in bytes.
    static constexpr int kMaxRequest = 4095;
    // Connections the kernel may hold for the loop before it accepts them;
    // enough for a burst of a few hundred clients, whose connections would
    // otherwise be dropped and retried by the kernel for seconds.
    static constexpr int kListenBacklog = 256;
    // How long one poll waits; bounds how late run notices stop.
    static constexpr int kPollTimeoutMs = 1000;
    // A connection that has sent no request this long after it was given a
    // slot is closed with the error reply. A real client sends its request as soon as
    // it has connected (the request is read with one receive); this leaves
    // room for a client that a loaded machine holds up between the two.
    static constexpr int kRequestTimeoutMs = 2000;
    // A reply whose peer has taken nothing of it for this long (while some
    // of it waits for the peer) is given up and the connection closed. A
    // peer that keeps taking bytes, however slowly, gets it whole.
    static constexpr int kReplyStallMs = 10000;
    // How often a reply's peer is looked at for what it took, at most.
    static constexpr int kTakenCheckMs = 1000;
    // Connections holding a slot at once (besides one waiting for a slot
    // and the refused ones being read); more wait in the listening socket's
    // backlog, so that a flood of connections cannot take the descriptors
    // the rest of the server needs.
    static constexpr size_t kMaxConnections = 32;
    // Connections one peer address may hold at once; 127.0.0.1 is bound
    // only by kMaxConnections.
    static constexpr size_t kMaxPerAddress = 4;
    // Slots that only 127.0.0.1 may take: all other addresses together hold
    // at most kMaxConnections - kPluginSlots.
    static constexpr size_t kPluginSlots = 8;
    // After a reply to a request longer than kMaxRequest, what the peer
    // still sends is read (and thrown away) for at most this long before
    // the connection is closed, so that the close does not reset the
    // connection before the peer has read the reply.
    static constexpr int kDrainTimeoutMs = 1000;
    // Refused connections read after their error reply at once, beyond
    // which one is closed at once. Each holds a descriptor for up to
    // kDrainTimeoutMs, out of the reserve the AP port leaves the rest of
    // the server, so a flood of refusals may take only a few of them.
    static constexpr size_t kMaxRefusedDraining = 8;
    // Least milliseconds between two Warnings about refused connections.
    static constexpr int kRefusalReportMs = 10000;
    // The reply to a request that cannot be served, and to a connection
    // beyond its address's share.
    static constexpr char kErrorReply[] = "{\"status\":\"error\"}";
    // How long accepting pauses after accept() failed for want of
    // descriptors or memory.
    static constexpr int kAcceptPauseMs = 1000;
    // A costly request (rrm::Api::is_costly) is answered from the reply
    // builders, off this thread; one whose build has not started this long
    // after the request (its address's budget spent) gets the error reply.
    static constexpr int kBuildWaitMs = 5000;
    // The loop's longest wait while replies are being built for it.
    static constexpr int kBuildPollMs = 5;
    // What is made of a reply made as its peer takes it, at a time: the
    // next is made once less than this is left to send.
    static constexpr size_t kStreamWindowBytes = 256 * 1024;
    // Connections accepted in one pass at most: the backlog is emptied as
    // fast as a flood of connections fills it (so that a client's connect is
    // not dropped by the kernel), while the open ones are still read between
    // two batches.
    static constexpr int kAcceptsPerPass = 16;

    // Listens at once on the server section's cli_api_port. A port that
    // cannot be bound or listened on is logged and leaves the API not
    // running; nothing is thrown for it.
    ApiCli(rrm::RRM* registry, VrrpWorker* vrrp, int reply_stall_ms = kReplyStallMs);
    ~ApiCli() override;
    ApiCli(const ApiCli&) = delete;
    ApiCli& operator=(const ApiCli&) = delete;

    // Opens the listening socket; called once, by the constructor.
    void connect() override;
    // Clears the running flag; run returns within one poll wait.
    void stop() override;
    // The poll loop; returns at once when the API is not running.
    void run() override;

    // The port actually listened on (0 when not listening).
    int port() const { return listen_port; }
    // The most text one reply has held at once since the start (a reply
    // made whole holds all of it).
    size_t reply_text_peak() const { return text_peak.load(); }
    // Replies being made as their peers take them, and the bytes made by
    // the reply builders so far.
    size_t replies_being_made() const { return being_made.load(); }
    uint64_t reply_bytes_made() const { return builders->made(); }
    // The most addresses whose costly replies were made at once (each in
    // its turn) since the start, and the turns so far.
    size_t reply_turns_peak() const { return builders->served_peak(); }
    uint64_t reply_turns() const { return builders->turns(); }

protected:
    // What the loop knows of one client connection.
    struct Connection {
        // CLOCK_MONOTONIC milliseconds by which the request, or the rest of
        // a cut request, must have come.
        int64_t deadline_ms = 0;
        // Of a reply being sent: the bytes its peer had acknowledged, and
        // those its socket had taken, when last looked at, and when
        // (CLOCK_MONOTONIC milliseconds) it last took something or had
        // nothing waiting for it.
        uint64_t acked = 0;
        uint64_t handed = 0;
        int64_t taken_ms = 0;
        // The reply being sent (of a reply made as its peer takes it, what
        // is made and not yet sent, from `sent` on), and how much of it the
        // peer has taken.
        std::string reply;
        size_t sent = 0;
        bool replying = false;
        // The rest of a reply made as its peer takes it, or the builders'
        // ticket while they make its next window; bytes of it sent before
        // `reply`.
        std::unique_ptr<rrm::ReplySource> rest;
        uint64_t resuming = 0;
        uint64_t sent_before = 0;
        // The request was longer than kMaxRequest: after the reply, what
        // the peer still sends is read until it closes (draining).
        bool cut = false;
        bool draining = false;
        // The peer's IPv4 address, in host order.
        uint32_t peer = 0;
        // When (CLOCK_MONOTONIC milliseconds) it last made progress: was
        // accepted, sent a byte, or took a byte of its reply.
        int64_t progress_ms = 0;
        // The loop's pass in which it got its slot: from the next pass on,
        // its request has been looked for.
        uint64_t placed_pass = 0;
        // Something arrived on it (its request, or the start of one).
        bool received = false;
        // Its peer reset it (or it failed otherwise).
        bool failed = false;
        // Closed in this pass to make room for a newer connection; the
        // entry goes at the end of the pass.
        bool evicted = false;
        // Refused for its address's share: it holds no slot, and is kept
        // only to read what its peer still sends after the error reply.
        bool refused = false;
        // Its request's reply is being built (the builders' ticket), or the
        // build threw and the connection is to be closed.
        uint64_t building = 0;
        bool build_failed = false;
        // Accepted while no slot could be had: it holds none and is not
        // read; nothing more is accepted until it has one.
        bool waiting = false;
    };

    // Takes a new connection: refused beyond its address's share, and from
    // another address than 127.0.0.1 when the other addresses' slots are
    // all held by connections that may not give way yet; else given a slot
    // (place), or kept waiting for one.
    void admit(int fd, uint32_t peer, int64_t now);
    // Gives the connection of entry `entry` a slot when one is free or can
    // be made (closing the holder ConnectionSlots chooses); false when not.
    bool place(size_t entry, int64_t now);
    // Where a new connection (from 127.0.0.1 or not) finds room: a free
    // slot (ConnectionSlots::kFree), the entry of `connections` to close for
    // it, or ConnectionSlots::kNoRoom. An idle holder that has bytes waiting
    // by now counts as one whose request has arrived.
    size_t find_room(bool local, int64_t now);
    // The connections that hold a slot, as ConnectionSlots sees them, and
    // their entries in `connections`.
    void collect_holders();
    // Sends the error reply to a connection that is not taken, then reads
    // what its peer still sends until it closes (kDrainTimeoutMs at most;
    // it holds no slot meanwhile), or closes it at once when
    // kMaxRefusedDraining such connections are being read.
    void refuse(int fd, uint32_t peer, int64_t now);
    void report_refusal(uint32_t peer);
    // Refused connections being read after their error reply.
    size_t refused_draining() const;
    // A connection given up before its request came (its request time-out
    // passed, or its slot is taken for a newcomer) gets the error reply and
    // the end of the stream, and is then read as a refused one (holding no
    // slot); false when kMaxRefusedDraining are read already, and it is to
    // be closed. A client held up between its connect and its send (a
    // loaded machine) learns that its request was not carried out: closed
    // without a byte, it could not tell that from a request lost on its way
    // back, and its late request met a closed socket.
    bool give_up_unrequested(size_t entry, int64_t now);

    // Accepts one connection on the listening socket; -1 when none was
    // accepted (a failure is logged once per streak). `peer` is the peer's
    // IPv4 address in host order.
    int accept_connection(int listen_fd, uint32_t& peer);
    // Reads, dispatches and starts answering one request; true when the
    // connection stays open (nothing could be read yet, or the reply is not
    // all sent), false when it is to be closed.
    bool process_packet(int fd, Connection& connection);
    // Sends what the socket takes of the pending reply; true while some of
    // it is left, or while the rest of a cut request is to be read.
    bool send_reply(int fd, Connection& connection);
    // Reads and drops what the peer of a cut request still sends; true
    // until it closes.
    bool drain(int fd);
    // The replies built since the last pass, handed to their connections.
    void collect_built(int64_t now);
    // Hands the rest of a reply to the builders once less than a window of
    // it is left to send.
    void resume_if_low(Connection& connection);
    // The reply of a ticket is not wanted any more: the builders' or the
    // switch queue's, whichever it is.
    void cancel_build(uint64_t ticket);
    // More of the reply is to come.
    static bool more_to_come(const Connection& connection)
    {
        return connection.rest || connection.resuming != 0;
    }
    // "of N bytes" for a reply made whole, "of N bytes so far" for one still
    // being made (what the records say of a reply given up).
    static std::string reply_size_text(const Connection& connection);
    void note_text(const Connection& connection);
    void count_made();
    // A reply begins to be sent: its peer has taken nothing of it yet.
    void start_taking(int fd, Connection& connection, int64_t now);
    // Whether the peer of a reply being sent has taken nothing of it for
    // reply_stall_ms while some of it waited for the peer.
    bool stalled(int fd, Connection& connection, int64_t now);
    // A "vrrp" request with "role" goes to the VRRP worker.
    char* process_vrrp_role_request(const std::string& text) override;

    VrrpWorker* vrrp;
    int request_timeout_ms = kRequestTimeoutMs;
    int reply_stall_ms = kReplyStallMs;
    // Entry 0 is the listening socket, then one entry per open connection,
    // in the order accepted; `connections` runs parallel from entry 1 on.
    std::vector<pollfd> poll_fds;
    std::vector<Connection> connections;
    int listen_port = 0;
    // Failed accepts and polls in the current streak, and when (CLOCK_MONOTONIC
    // milliseconds) accepting resumes.
    uint64_t accept_failures = 0;
    uint64_t poll_failures = 0;
    // Passes of the loop, one a poll.
    uint64_t pass = 0;
    int64_t accept_resume_ms = 0;
    // Connections refused since the last Warning, and when it was written.
    uint64_t refused = 0;
    int64_t refusal_reported_ms = 0;
    ConnectionSlots slots{kMaxConnections, kMaxPerAddress, kPluginSlots};
    std::vector<ConnectionSlots::Holder> holders;
    std::vector<size_t> holder_entries;
    // Records peers can repeat at will: one a period for each kind, with
    // the count held back. Connections closed to make room for a new one,
    // refused for want of room, failed receives (a reset connection), and
    // the deadlines of requests and replies.
    rrm::RecordPace idlers_closed;
    rrm::RecordPace replies_given_up;
    // Costly replies are built there.
    std::unique_ptr<ReplyBuilders> builders = std::make_unique<ReplyBuilders>(nullptr);
    // The requests that wait for the VRRP switches (null without a VRRP
    // worker); the loop polls for their replies as for the builders'.
    std::shared_ptr<SwitchQueue::Client> switches;
    rrm::RecordPace no_room;
    rrm::RecordPace receive_failures;
    rrm::RecordPace requests_missing;
    rrm::RecordPace replies_not_taken;
    rrm::RecordPace replies_cut;
    std::atomic<size_t> text_peak{0};
    std::atomic<size_t> being_made{0};
};
