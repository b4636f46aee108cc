#pragma once
// The overload guard of one domain: the texts its own APs send that are
// routed to its worker, counted over all its sessions together. A window
// opens with a text and is looked at by the first text of a later second,
// which it still counts:
// when it then holds OVERLOAD_TEXTS or more, and more than HOLD_OFF_S
// seconds passed since the guard last fired, the guard fires (the registry
// then pauses that domain's steering).
//
// One guard per domain, counting only the texts of sessions that hold an AP
// of that domain: texts for no domain, for another one, or that merely name
// the domain from outside it pause nobody's steering; a domain's own AP
// that floods it pauses its own domain only.
//
// The same window also counts the bytes the domain worker sent because of
// its APs' steering texts (count_sent, on the worker's thread): a domain
// whose APs' texts make it send OVERLOAD_BYTES or more in a window fires
// the guard as OVERLOAD_TEXTS texts do, however few texts that took (one
// AP's texts fan out to every AP that hears it).
//
// Any thread: the parsing threads route at once.

#include <cstdint>
#include <mutex>

namespace rrm {

class OverloadGuard {
public:
    static constexpr uint32_t OVERLOAD_TEXTS = 1024;
    static constexpr uint64_t OVERLOAD_BYTES = 16u * 1024u * 1024u;
    static constexpr int64_t HOLD_OFF_S = 29;

    // One text routed at now_s (seconds of CLOCK_MONOTONIC); true when the
    // guard fires.
    bool count(int64_t now_s);
    // Bytes the domain's worker sent at now_s because of its APs' steering
    // texts, counted in the window; the next text looks at them.
    void count_sent(uint64_t bytes, int64_t now_s);

private:
    std::mutex lock;
    uint32_t texts = 0;
    uint64_t bytes = 0;
    int64_t window_s = 0;
    int64_t fired_s = 0;
};

}  // namespace rrm
