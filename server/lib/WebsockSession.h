#pragma once
// One connected access point: its session handle, the message being
// reassembled from its frames, its peer address and the second of its last
// sign of life. Held by shared pointer in the WebSocket server's session map;
// the service thread changes it under the sessions lock, the ping worker reads
// `last_activity` without that lock.

#include "BaseSession.h"
#include "BufferInfo.h"
#include "QueueMessage.h"
#include "RawMessage.h"
#include "ReceiveRoom.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace rrm {

class WebsockSession {
public:
    WebsockSession(const BaseSession& handle, std::string peer_text, int64_t now_s,
                   uint32_t peer_address = 0)
        : session(handle),
          peer(std::move(peer_text)),
          address(peer_address),
          last_activity(now_s),
          progress_s(now_s),
          without_ap_s(now_s),
          looked_s(now_s),
          received_s(now_s)
    {
        receive.address = peer_address;
    }
    WebsockSession(const WebsockSession&) = delete;
    WebsockSession& operator=(const WebsockSession&) = delete;

    BaseSession session;
    BufferInfo rx;
    std::string peer;
    // The peer's IPv4 address, host order (its share of what the port gives).
    uint32_t address;
    // CLOCK_MONOTONIC seconds.
    std::atomic<int64_t> last_activity;

    // Set when a chunk of the message being received was refused: the rest
    // of that message is thrown away instead of being glued to what is left.
    bool discard_message = false;
    // Its part of the room for messages being received (service thread).
    ReceiveShare receive;
    // The message being received, from its first frame until it is whole:
    // its frames, when it began and the seconds the server held its
    // reading since (which do not count against it). Service thread.
    bool message_open = false;
    uint32_t message_frames = 0;
    int64_t message_started_s = 0;
    int64_t message_held_s = 0;
    // Of its time, the seconds in which the server had read all that the
    // peer had sent, and since when it has (0 while bytes of the peer wait
    // unread in the socket): only those are the peer's. A message sent at
    // once is never its peer's to finish, however slowly the server reads.
    double message_peer_s = 0;
    double message_drained_at = 0;
    // A close the server decided outside a callback of the connection:
    // sent with its code at the connection's next writeable event.
    int close_code = 0;
    const char* close_reason = "";
    // Set when the connection is being closed by the server; nothing more is
    // taken from it.
    bool closing = false;
    // The hold of the last message written that carries one, kept (service
    // thread only) until the connection is writeable again: the library
    // writes what the socket does not take from a buffer of its own, and
    // calls for the next write only once that is through. (The text itself
    // is freed once written: the library has its copy.)
    std::shared_ptr<const void> held;

    // Service thread only. The server's close of this connection is armed
    // (a drop: closed within DROP_GRACE_S whether or not it can be written,
    // and nothing the peer sends puts it off), a PONG wait is armed, and
    // when the connection last took something of what waits for it
    // (a writeable event, or bytes its peer acknowledged: `acked`).
    bool drop_armed = false;
    bool pong_armed = false;
    int64_t progress_s;
    uint64_t acked = 0;
    // Since when the session holds no AP (or was held up by the server
    // with its texts waiting), as of the once-a-second look; whether it held
    // one then; when it last sent a whole text (its progress, for the choice
    // of a session to close when the port is full). Service thread.
    int64_t without_ap_s;
    // The last such look: seconds since then in which a message of the
    // session waited for room to be received are added to without_ap_s,
    // so they do not count.
    int64_t looked_s;
    bool holds_ap = false;
    int64_t received_s;
    // Read no further for its address's text rate until its address's turn
    // comes, and texts it may send after such a turn without counting them
    // again (the turn took them). Service thread.
    bool rate_paused = false;
    uint32_t rate_credit = 0;
    // Its messages parked on a parsing lane for their domain (the lane's
    // thread counts, the service thread reads).
    std::atomic<uint32_t> parked{0};
    // Set by the ping worker when it has dropped the session for its
    // silence: a session still listed at its next check is not dropped
    // (and announced to every domain) again.
    std::atomic<bool> silence_dropped{false};

    // Texts of this session handed to the parsing thread and not yet done
    // with. The service thread adds (before it queues a text), the parsing
    // thread takes off; while they exceed what one session may hold, the
    // service thread reads nothing more from the connection (`rx_paused`),
    // and the parsing thread asks for reading to resume once they are down
    // to half (`resume_asked`: once per pause).
    std::atomic<uint32_t> waiting_texts{0};
    // Set when the session is erased from the session map: its waiting
    // texts are no longer handed on.
    std::atomic<bool> ended{false};
    std::atomic<uint64_t> waiting_bytes{0};
    std::atomic<bool> rx_paused{false};
    std::atomic<bool> resume_asked{false};
    // Complete texts that found no room among the texts waiting to be
    // parsed, in their order (service thread only): kept here, counted with
    // the messages being received, while the session is read no further,
    // and handed on as room comes.
    std::deque<RawMessage> deferred;

    // Parse time this session has had lately, in seconds, decaying by half
    // every second, as of `parse_load_at` (seconds of the parsing side's
    // clock). The parsing side's alone (ParseScheduler).
    double parse_load = 0;
    double parse_load_at = 0;
};

}  // namespace rrm
