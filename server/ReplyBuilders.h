#pragma once
// Builds the replies of a front end's costly requests (a domain's status,
// an AP's state, the session list, the report queries: megabytes for a
// large domain) on a few threads of their own, so that the thread that
// serves every connection never waits for them, and an operator's small
// request is answered whatever others ask.
//
// What one address has built is bounded per second: every reply built is
// charged to its address (at least kLeastCharge), whether its peer then
// takes it, resets or closes, and an address whose budget is spent waits
// until it has refilled (kBytesPerSecond, up to kBurstBytes). Addresses are
// served in turn: at most one build of an address runs at a time, and of
// the addresses whose turn may come, the one that built least lately goes
// first. A build that has not started within its wait is handed back as
// expired.
//
// A build is a function called on a builder thread; it must not touch the
// front end's own state. What it returns (a reply text allocated with
// malloc, or null) is handed back through take_done, on the front end's
// thread, which `wake` is called to rouse.

#include "PeerAddress.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class ReplyBuilders {
public:
    static constexpr size_t kThreads = 2;
    // What one address may have built: this a second, and this at once
    // after a quiet while.
    static constexpr int64_t kBytesPerSecond = 16 << 20;
    static constexpr int64_t kBurstBytes = 32 << 20;
    // The least a build is charged, whatever its reply's size: a costly
    // request with a short answer still takes a domain's lock.
    static constexpr int64_t kLeastCharge = 64 << 10;

    using Build = std::function<char*()>;
    struct FreeText {
        void operator()(char* text) const { std::free(text); }
    };
    struct Done {
        uint64_t ticket = 0;
        std::unique_ptr<char, FreeText> reply;
        // The build threw (`error` says what), or did not start in time.
        bool failed = false;
        bool expired = false;
        std::string error;
    };

    // `wake` is called (from a builder thread) when a build is done.
    explicit ReplyBuilders(std::function<void()> wake, size_t threads = kThreads);
    ~ReplyBuilders();
    ReplyBuilders(const ReplyBuilders&) = delete;
    ReplyBuilders& operator=(const ReplyBuilders&) = delete;

    // Queues a build for `peer` (a group, PeerAddress::group); a ticket
    // that names it, never 0.
    uint64_t submit(const PeerAddress& peer, Build build, int64_t wait_ms);
    // The build is not wanted any more: dropped when it has not started,
    // its reply freed when it is done (it is charged all the same).
    void cancel(uint64_t ticket);
    // The builds done since the last call.
    std::vector<Done> take_done();
    // Whether a build of `peer` would start at once if a thread were free:
    // none of its builds is queued or running, and its budget is not spent.
    bool may_build(const PeerAddress& peer);
    // Builds queued or running.
    size_t outstanding();
    // Drops the queued builds and waits for the running ones; no build
    // starts after it. Called by the front end before it goes, since a
    // build calls into it.
    void stop();

private:
    struct Job {
        uint64_t ticket = 0;
        Build build;
        int64_t deadline_ms = 0;
    };
    struct Address {
        std::deque<Job> queue;
        bool running = false;
        double budget = kBurstBytes;
        int64_t refilled_ms = 0;
    };
    void run();
    // Refills an address's budget up to now.
    static void refill(Address& address, int64_t now_ms);
    // Hands back the queued builds whose wait ran out; true when there
    // were some.
    bool expire(int64_t now_ms);
    // The address whose build goes next, or null; `wait_ms` gets how long
    // until a spent budget lets one go when none may now.
    Address* next(int64_t now_ms, int64_t& wait_ms);

    std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable idle_;
    bool stopping_ = false;
    uint64_t next_ticket_ = 1;
    size_t running_ = 0;
    size_t queued_ = 0;
    std::unordered_map<PeerAddress, Address, PeerAddressHash> addresses_;
    // Running builds whose reply is not wanted any more.
    std::unordered_map<uint64_t, bool> cancelled_;
    std::vector<Done> done_;
    std::vector<std::thread> threads_;
};
