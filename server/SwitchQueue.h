#pragma once
// The management requests that wait for the VRRP role switches: every role
// request, every change of the server section, and the configuration
// commands that come while one is owed. A switch to master restores every
// domain of the backup folder (seconds for a folder of hundreds of MB), and
// a change of the server section closes every AP connection with the AP
// transport it restarts (seconds for ten thousand APs); made on the thread
// that serves a management port, either held every other request of that
// port for as long. These
// requests are carried out here one at a time, in the order they came, on
// the thread of their owner (the VRRP worker's), while the front ends go on
// serving; each front end takes their replies as it takes its reply
// builders' (ReplyBuilders): a ticket per request, what was made handed
// back through the front end's Client (take_done), and the Client's `wake`
// called to rouse its loop.
//
// A configuration command is carried out at once on the front end's own
// thread while nothing is owed (enter_inline), and queued behind what is
// owed otherwise: a switch holds the management command lock (it re-reads
// the configuration file and changes what the commands change), and a
// command that waited for that lock on a serving thread held that port for
// the whole switch. Before a queued request begins, the commands being
// carried out on the serving threads end (they never wait for it).
//
// A request owed is carried out whether its peer is still there or not: a
// switch asked for is made; a peer that went only misses its reply. Each
// front end may have kMaxOwed requests owed at once (what they hold is their
// parsed request), and each peer address (PeerAddress::group) kMaxPerAddress
// of them: a few addresses that send changes as fast as they are answered
// used to hold every place, and an operator's own change was refused nearly
// every time; and 127.0.0.1, the plug-in's address, has kKeptPlaces of them
// that no other address takes. One more is refused, and the front end
// answers it as one it has no room for.

#include "PeerAddress.h"
#include "ReplyBuilders.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class SwitchQueue {
public:
    using Done = ReplyBuilders::Done;
    // The request's work: its reply, allocated with malloc, or null when no
    // handler answers. Called on the thread that serves the queue.
    using Work = std::function<char*()>;
    // Requests one front end may have owed at once, and of them one peer
    // address: an operator who waits for each reply needs one place.
    static constexpr size_t kMaxOwed = 8;
    static constexpr size_t kMaxPerAddress = 2;
    // Places only the plug-in's address (127.0.0.1) may take: four or more
    // other addresses sending changes as fast as they were answered held
    // every place, and the operator at the console was refused nearly
    // every time, its reads of the settings too.
    static constexpr size_t kKeptPlaces = kMaxPerAddress;
    static const PeerAddress kKeptAddress;
    // Set in every ticket of this queue, never in a reply builder's (those
    // count up from 1): a front end tells whose a ticket is.
    static constexpr uint64_t kTicketBit = uint64_t{1} << 63;
    static bool owns(uint64_t ticket) { return (ticket & kTicketBit) != 0; }

    // One front end's side: its requests owed, and what was made for them.
    class Client {
    public:
        // The replies made since the last call.
        std::vector<Done> take_done();
        // The reply is not wanted any more (its connection went): dropped
        // when made. The request is carried out all the same.
        void cancel(uint64_t ticket);
        // Whether one more request of the address may be owed.
        bool has_room(const PeerAddress& peer) const;
        // What rouses the front end's loop once a reply is made (may be
        // null). Returns once a call of the former one in progress has
        // ended: a front end that sets null may then take its loop down.
        void set_wake(std::function<void()> wake);

    private:
        friend class SwitchQueue;
        explicit Client(std::function<void()> wake) : wake_(std::move(wake)) {}
        // One more request of the address owed: false when there is no
        // room for it (under mutex_).
        bool owe_locked(const PeerAddress& peer);
        // Whether one more request of the address fits (under mutex_).
        bool room_locked(const PeerAddress& peer) const;
        // One request of the address less owed (under mutex_).
        void settle_locked(const PeerAddress& peer);
        // A reply made for one of its tickets.
        void deliver(const PeerAddress& peer, Done done);
        // A request that will not be carried out (the queue stopped).
        void forget(const PeerAddress& peer, uint64_t ticket);

        mutable std::mutex mutex_;
        std::function<void()> wake_;
        std::vector<Done> done_;
        std::unordered_set<uint64_t> unwanted_;
        size_t owed_ = 0;
        // The addresses with requests owed (kMaxOwed at most), and how many.
        std::unordered_map<PeerAddress, size_t, PeerAddressHash> owed_by_;
    };

    // How a front end answers one request (take): queued (its ticket),
    // refused for want of room, or else at once by the front end itself; a
    // configuration command answered so counts as carried out inline for as
    // long as its turn lives.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept
            : ticket(other.ticket), refused(other.refused), inline_queue(other.inline_queue)
        {
            other.inline_queue = nullptr;
        }
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn()
        {
            if (inline_queue)
                inline_queue->leave_inline();
        }

        uint64_t ticket = 0;
        bool refused = false;

    private:
        friend class SwitchQueue;
        SwitchQueue* inline_queue = nullptr;
    };

    // `arrived` is called (on the front end's thread, no lock held) once a
    // request is queued, to rouse the thread that serves the queue.
    explicit SwitchQueue(std::function<void()> arrived);
    SwitchQueue(const SwitchQueue&) = delete;
    SwitchQueue& operator=(const SwitchQueue&) = delete;

    std::shared_ptr<Client> client(std::function<void()> wake);

    // Queues a request of `client` from the peer address: its ticket, or 0
    // when the client has kMaxOwed requests owed already, or the address
    // kMaxPerAddress of them (or the queue is stopped).
    uint64_t submit(const std::shared_ptr<Client>& client, const PeerAddress& peer, Work work);

    // A request's turn: a role request or a change of the server section
    // (`always`) is queued; another configuration command is queued while
    // requests are owed, and else answered at once (inline, for as long as
    // the turn lives).
    Turn take(const std::shared_ptr<Client>& client, const PeerAddress& peer, Work work,
              bool always);

    // A configuration command is to be carried out at once on the caller's
    // thread: true, and it counts until leave_inline, unless requests are
    // owed (false: it is to be queued behind them).
    bool enter_inline();
    void leave_inline();

    // Requests queued or being carried out.
    bool owed() const;

    // On the thread that serves the queue: carries out the queued requests
    // in order until none is left (or the queue is stopped). What a
    // request's work throws is its reply's failure.
    void run_queued();

    // The requests not begun are dropped (their connections get no reply)
    // and none is queued any more; one being carried out goes on. start
    // takes requests again.
    void stop();
    void start();

private:
    struct Job {
        uint64_t ticket = 0;
        std::shared_ptr<Client> client;
        PeerAddress peer;
        Work work;
    };

    std::function<void()> arrived_;
    mutable std::mutex mutex_;
    std::condition_variable inline_done_;
    std::deque<Job> queue_;
    // Requests queued or being carried out; commands carried out inline.
    size_t owed_ = 0;
    size_t inline_ = 0;
    bool stopped_ = false;
    uint64_t next_ticket_ = 1;
};
