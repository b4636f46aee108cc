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
// A build opens a reply (a function called on a builder thread, which must
// not touch the front end's own state) and makes its first pieces; a reply
// that is made as its peer takes it (rrm::ReplySource) comes back with the
// rest to make, which the front end hands back (resume) when what it holds
// runs low. Each such build is charged and takes its turn like any other,
// so the reply of a large domain is made at the pace its peer takes it, and
// one address's replies at its budget's. What a build made is handed back
// through take_done, on the front end's thread, which `wake` is called to
// rouse.

#include "PeerAddress.h"
#include "ReplySource.h"

#include <atomic>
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

    // A reply made whole: a text allocated with malloc, or null when no
    // handler answers.
    using Build = std::function<char*()>;
    // A reply to be made, or null when no handler answers.
    using Open = std::function<std::unique_ptr<rrm::ReplySource>()>;
    struct Done {
        uint64_t ticket = 0;
        // What the build made of the reply: the whole of it when `rest` is
        // null, else its next pieces, and what is still to be made.
        std::string text;
        std::unique_ptr<rrm::ReplySource> rest;
        // No handler answered the request.
        bool unanswered = false;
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
    // that names it, never 0. `open` opens the reply, of which the build
    // makes `bytes` or more (all of a whole one).
    uint64_t submit(const PeerAddress& peer, Build build, int64_t wait_ms);
    uint64_t open(const PeerAddress& peer, Open open, size_t bytes, int64_t wait_ms);
    // Queues the making of the next `bytes` or more of a reply a build
    // handed back unfinished.
    uint64_t resume(const PeerAddress& peer, std::unique_ptr<rrm::ReplySource> rest, size_t bytes,
                    int64_t wait_ms);
    // The build is not wanted any more: dropped when it has not started,
    // its reply freed when it is done (it is charged all the same).
    void cancel(uint64_t ticket);
    // The builds done since the last call.
    std::vector<Done> take_done();
    // Whether a build of `peer` would start at once if a thread were free:
    // no reply of its is being opened, and its budget is not spent. (The
    // next windows of its replies being made may be queued: one goes
    // before it, each a window.)
    bool may_build(const PeerAddress& peer);
    // Builds that open a reply, queued or running (the next windows of
    // replies being made are not counted: each is one connection's window).
    size_t outstanding();
    // Bytes made by every build so far.
    uint64_t made() const { return made_.load(); }
    // Drops the queued builds and waits for the running ones; no build
    // starts after it. Called by the front end before it goes, since a
    // build calls into it.
    void stop();

private:
    struct Job {
        uint64_t ticket = 0;
        Open open;
        std::unique_ptr<rrm::ReplySource> rest;
        size_t bytes = 0;
        int64_t deadline_ms = 0;
    };
    struct Address {
        std::deque<Job> queue;
        bool running = false;
        // Its builds that open a reply, queued or running.
        size_t opens = 0;
        double budget = kBurstBytes;
        int64_t refilled_ms = 0;
    };
    uint64_t queue(const PeerAddress& peer, Job job, int64_t wait_ms);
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
    size_t opening_ = 0;
    std::unordered_map<PeerAddress, Address, PeerAddressHash> addresses_;
    // Running builds whose reply is not wanted any more.
    std::unordered_map<uint64_t, bool> cancelled_;
    std::vector<Done> done_;
    std::atomic<uint64_t> made_{0};
    std::vector<std::thread> threads_;
};
