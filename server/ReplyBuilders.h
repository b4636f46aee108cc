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
// until it has refilled (kBytesPerSecond, up to kBurstBytes).
//
// Addresses are served in turns: at most kServedAtOnce addresses hold a
// turn at once, and the builders go round among them, one build of an
// address at a time; the others wait for a turn. So an address served gets
// a share of the builders that does not shrink however many other addresses
// ask (with 100 asking, shared window by window, an operator's status took
// forty times as long as alone). A turn lasts while the address has
// something to build or a reply being made (its peer taking the last
// window), for up to kTurnMs while others wait (or until its budget is
// spent); then the next waiting address takes it. Of the waiting addresses,
// the one whose last turn ended longest ago goes first, so an address that
// asks now and then goes before those that ask all the time, and each
// waiting address has its turn: every one served since it began to wait
// goes behind it. One never served (or not remembered) counts as served
// kNewcomerLeadMs before it asked: ahead of those served lately, but a
// steady supply of new addresses does not hold back one whose turn ended
// longer ago than that.
// A build that has not started within its wait is handed back as expired.
//
// An operator who reads a status now and then would still wait its turn
// behind addresses that ask all the time (100 of them reading large
// statuses whole: a round of their turns). So an address whose reply was
// made to its end within the last kAnsweredMs and that asks after a pause
// of kQuietMs (nothing asked, built or being made for that long) leads: its
// builds go before the turns, without one, for up to kLeadBytes, the first
// builder taking them before any other. Addresses that ask again at once,
// new ones and those whose peer resets never lead; and however many lead,
// the other builders still go round the turns.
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
    // Addresses served at once: with kThreads builders, each gets at least
    // half a builder.
    static constexpr size_t kServedAtOnce = 4;
    // The longest turn while other addresses wait: longer than the making
    // of a status that takes well under a second alone (16.5 MB: 0.13-0.6 s),
    // at its share.
    static constexpr int64_t kTurnMs = 2000;
    // The lead of a new address over those served before (see above):
    // longer than a round of 100 addresses' statuses at their shares.
    static constexpr int64_t kNewcomerLeadMs = 30000;
    // Ended turns remembered, for the order of the waiting (an address not
    // remembered counts as never served): an address idle this long after
    // its turn is forgotten, and beyond kRememberedAddresses any idle one.
    static constexpr int64_t kRememberMs = 60000;
    static constexpr size_t kRememberedAddresses = 4096;
    // While addresses wait for a turn, the builders look this often whether
    // one has ended without a build (its reply dropped, its time up).
    static constexpr int64_t kTurnCheckMs = 20;
    // A wait that never expires (the next window of a reply being made:
    // its peer waits for it, and each waiting address has its turn).
    static constexpr int64_t kNoExpiry = -1;
    // The pause after which an address answered before leads, for how
    // long since its last reply made whole, the bytes it leads for, and the
    // addresses answered that are remembered (beyond, the oldest answer is
    // forgotten).
    static constexpr int64_t kQuietMs = 2000;
    static constexpr int64_t kAnsweredMs = 3600 * 1000;
    static constexpr int64_t kLeadBytes = kBurstBytes;
    static constexpr size_t kRememberedAnswers = 4096;
    // A pause no address ever makes: none leads.
    static constexpr int64_t kNeverLead = INT64_MAX / 4;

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
    explicit ReplyBuilders(std::function<void()> wake, size_t threads = kThreads,
                           size_t served_at_once = kServedAtOnce, int64_t turn_ms = kTurnMs,
                           int64_t quiet_ms = kQuietMs);
    ~ReplyBuilders();
    ReplyBuilders(const ReplyBuilders&) = delete;
    ReplyBuilders& operator=(const ReplyBuilders&) = delete;

    // Queues a build for `peer` (a group, PeerAddress::group); a ticket
    // that names it, never 0. `open` opens the reply, of which the build
    // makes `bytes` or more (all of a whole one). A build not begun within
    // `wait_ms` (kNoExpiry: none) is handed back as expired.
    uint64_t submit(const PeerAddress& peer, Build build, int64_t wait_ms);
    // `asked_ms` (CLOCK_MONOTONIC; 0: now) is when its request came, for
    // the order of the turns.
    uint64_t open(const PeerAddress& peer, Open open, size_t bytes, int64_t wait_ms,
                  int64_t asked_ms = 0);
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
    // Whether a build of `peer` asked at `asked_ms` would have the next
    // free turn: it holds none, and it goes before every address waiting
    // for one.
    bool goes_first(const PeerAddress& peer, int64_t asked_ms);
    // The place in the order of the turns of a build of `peer` asked at
    // `asked_ms`: the lower goes first.
    int64_t turn_order(const PeerAddress& peer, int64_t asked_ms);
    // Whether `peer` has a build that opens a reply queued or running.
    bool opening(const PeerAddress& peer);
    // Whether a build of `peer` asked at `asked_ms` (0: now) would lead
    // (see above), or one of its builds does.
    bool leads(const PeerAddress& peer, int64_t asked_ms = 0);
    // `peer` asked for a costly reply at `asked_ms`, whether or not it is
    // let on to the builders (a front end that holds or refuses a request
    // tells it so; open tells it too).
    void asked(const PeerAddress& peer, int64_t asked_ms);
    // Builds made ahead of the turns so far.
    uint64_t led() const { return led_.load(); }
    // Addresses whose answer is remembered now (at most kRememberedAnswers).
    size_t answers_remembered();
    // Bytes made by every build so far.
    uint64_t made() const { return made_.load(); }
    // Addresses holding a turn now, the most that held one at once so far,
    // and the turns begun so far.
    size_t served();
    size_t served_peak() const { return served_peak_.load(); }
    uint64_t turns() const { return turns_.load(); }
    // Drops the queued builds and waits for the running ones; no build
    // starts after it. Called by the front end before it goes, since a
    // build calls into it.
    void stop();

private:
    // An address's replies being made, and when the last one went.
    struct Making {
        std::atomic<int> count{0};
        std::atomic<int64_t> ended_ms{0};
    };
    struct Job {
        uint64_t ticket = 0;
        Open open;
        std::unique_ptr<rrm::ReplySource> rest;
        size_t bytes = 0;
        int64_t deadline_ms = 0;
        int64_t asked_ms = 0;
    };
    struct Address {
        PeerAddress peer;
        std::deque<Job> queue;
        bool running = false;
        // Its builds that open a reply, queued or running.
        size_t opens = 0;
        double budget = kBurstBytes;
        int64_t refilled_ms = 0;
        // It holds a turn, begun then; when its last turn ended (0: none
        // remembered), and its place in the builders' round among the
        // addresses served.
        bool served = false;
        int64_t turn_began_ms = 0;
        int64_t turn_ended_ms = 0;
        uint64_t round = 0;
        // Its replies being made (handed back with a rest, not yet complete
        // or dropped): counted by the rest itself, wherever it is.
        std::shared_ptr<Making> making = std::make_shared<Making>();
        // When it last asked or had a build end, and the bytes it may still
        // have built ahead of the turns (see above).
        int64_t active_ms = 0;
        double lead = 0;
    };
    class Counted;
    uint64_t queue(const PeerAddress& peer, Job job, int64_t wait_ms);
    // `first`: the builder that takes the builds of leading addresses
    // before any other.
    void run(bool first);
    // Refills an address's budget up to now.
    static void refill(Address& address, int64_t now_ms);
    // Hands the queued builds whose wait ran out to `expired`; true when
    // there were some. (What they hold is dropped by the caller, unlocked.)
    bool expire(int64_t now_ms, std::vector<Job>& expired);
    // Ends the turns that are over, gives the free ones to the waiting
    // addresses, and picks the served address whose build goes next, or
    // null; `wait_ms` gets how long until one may go when none may now.
    Address* next(int64_t now_ms, int64_t& wait_ms, bool first);
    // Whether a build of `address` (null: `peer`, not remembered) asked at
    // `asked_ms` would be given a lead.
    bool earns_lead(const PeerAddress& peer, const Address* address, int64_t now_ms,
                    int64_t asked_ms) const;
    // Remembers that a reply of `peer` was made to its end.
    void answered(const PeerAddress& peer, int64_t now_ms);
    // What is remembered of an address answered before: when, when it was
    // last at work (a build of it ended), and its last two asks. Kept apart
    // from `addresses_`, whose entries go once idle a while or when too
    // many: an address forgotten there is not one that paused.
    struct Answered {
        int64_t answered_ms = 0;
        int64_t active_ms = 0;
        int64_t asked_ms = 0;
        int64_t asked_before_ms = 0;
    };
    void note_ask(Answered& memory, int64_t asked_ms);
    void end_turn(Address& address, int64_t now_ms);
    // The order of the turns (the lower goes first) of an address whose
    // build was asked at `asked_ms`.
    static int64_t order_of(const Address& address, int64_t asked_ms);
    // Forgets the addresses that owe nothing and whose turn is long over.
    void forget(int64_t now_ms);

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
    // The addresses answered before (kept apart from `addresses_` too,
    // which the builders go through at every build).
    std::unordered_map<PeerAddress, Answered, PeerAddressHash> answered_;
    // Running builds whose reply is not wanted any more.
    std::unordered_map<uint64_t, bool> cancelled_;
    std::vector<Done> done_;
    std::atomic<uint64_t> made_{0};
    const size_t served_at_once_;
    const int64_t turn_ms_;
    const int64_t quiet_ms_;
    // The first builder makes a build of the turns now.
    bool first_on_turns_ = false;
    std::atomic<uint64_t> led_{0};
    size_t served_ = 0;
    uint64_t round_ = 0;
    std::atomic<size_t> served_peak_{0};
    std::atomic<uint64_t> turns_{0};
    std::vector<std::thread> threads_;
};
