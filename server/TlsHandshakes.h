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
// Addresses that replay a ClientHello, or take a handshake and go silent,
// can fill the total from as many addresses as they have; the operators'
// cannot be told from them by their first packet. So kReserved of the
// total are kept for addresses whose handshake completed within
// kRememberMs (kRemembered of them at most, the oldest forgotten first):
// an operator who has been answered over TLS lately gets a handshake
// whatever hello floods from addresses never answered. A peer gets its
// addresses remembered only by completing handshakes from them, and each
// of them then takes at most kReservedPerAddress of the reserve: once the
// rest is full, a handful of addresses answered once cannot hold the
// reserve whole against an operator answered before.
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
    static constexpr size_t kReserved = 32;
    static constexpr size_t kReservedPerAddress = 1;
    static constexpr int64_t kRememberMs = 3600 * 1000;
    static constexpr size_t kRemembered = 4096;

    explicit TlsHandshakes(std::string port);

    // A handshake of `group` may begin (it is counted) or not.
    bool begin(const PeerAddress& group, int64_t now_ms);
    // `completed`: it ended with a request head read, so the address is
    // remembered.
    void end(const PeerAddress& group, bool completed, int64_t now_ms);
    size_t in_progress() const { return total_; }
    void clear()
    {
        uses_.clear();
        completed_.clear();
        total_ = 0;
        reserved_ = 0;
    }

private:
    struct Use {
        size_t running = 0;
        // Of them, taken from the reserve.
        size_t reserved = 0;
        double tokens = kBurst;
        int64_t refilled_ms = 0;
    };
    void report_refusal(const PeerAddress& group, int64_t now_ms);

    const std::string port_;
    std::unordered_map<PeerAddress, Use, PeerAddressHash> uses_;
    // Addresses whose handshake completed, and when it last did.
    std::unordered_map<PeerAddress, int64_t, PeerAddressHash> completed_;
    size_t total_ = 0;
    // Of them, taken from the reserve; the rest may be at most
    // kTotal - kReserved.
    size_t reserved_ = 0;
    int64_t next_sweep_ms_ = 0;
    rrm::RecordPace refusal_pace_;
};
