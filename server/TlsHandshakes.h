#pragma once
// The TLS handshakes of an HTTPS port, bounded before any of their work is
// done: each costs the serving thread a private-key operation, and a peer
// that replays a recorded ClientHello pays nothing for it. One address (a
// group, PeerAddress::group) may have kPerAddress handshakes in progress
// and begin kPerSecond a second (kBurst at once after a quiet while), all
// together kTotal may be in progress. A connection beyond is refused as it
// is accepted (closed before it is read); a handshake in progress is never
// closed to make room for another connection. A handshake ends when its
// connection's first request head is read, or the connection closes.
//
// Refusals are written as a Warning at most once a period, with the count
// held back. No lock: the owner serialises every call.

#include "PeerAddress.h"
#include "RecordPace.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class TlsHandshakes {
public:
    static constexpr size_t kPerAddress = 8;
    static constexpr double kPerSecond = 16;
    static constexpr double kBurst = 32;
    static constexpr size_t kTotal = 128;

    explicit TlsHandshakes(std::string port);

    // A handshake of `group` may begin (it is counted) or not.
    bool begin(const PeerAddress& group, int64_t now_ms);
    void end(const PeerAddress& group);
    size_t in_progress() const { return total_; }
    void clear()
    {
        uses_.clear();
        total_ = 0;
    }

private:
    struct Use {
        size_t running = 0;
        double tokens = kBurst;
        int64_t refilled_ms = 0;
    };
    void report_refusal(const PeerAddress& group, int64_t now_ms);

    const std::string port_;
    std::unordered_map<PeerAddress, Use, PeerAddressHash> uses_;
    size_t total_ = 0;
    int64_t next_sweep_ms_ = 0;
    rrm::RecordPace refusal_pace_;
};
