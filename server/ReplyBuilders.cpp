/*
 * Runs a pool of threads that build replies for peer addresses and hands the results back through
 * take_done(). submit(), open() and resume() queue a Job under `mutex_` on the peer's Address and
 * wake one thread. Each thread in run() expires overdue jobs, asks next() which address goes,
 * builds outside the lock and then charges the address's byte budget. next() serves addresses
 * quiet after a recent answer ("leading") first, grants turns to at most `served_at_once_` others
 * in order_of order, and rotates builds among served addresses by `round`. A reply still being
 * made is wrapped in Counted, so its address keeps its turn until that reply is complete or
 * dropped.
 */
#include "ReplyBuilders.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

namespace {

// Milliseconds of the monotonic clock, which wall-clock changes do not move; e.g. 5 s and
// 250000000 ns give 5250.
int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// A reply being made: counts for its address's turn until it is complete
// or dropped, wherever it is then (with a connection, queued, in a build).
// Only an atomic is touched when it goes: it may go under the builders'
// lock.
class ReplyBuilders::Counted : public rrm::ReplySource {
public:
    Counted(std::unique_ptr<rrm::ReplySource> inner, std::shared_ptr<Making> making)
        : inner_(std::move(inner)), making_(std::move(making))
    {
        // Each live Counted adds one, so `count` is the number of this address's replies still
        // being made.
        making_->count.fetch_add(1);
    }
    ~Counted() override
    {
        // When it went first: whoever sees the count fall sees when.
        making_->ended_ms.store(monotonic_ms());
        making_->count.fetch_sub(1);
    }
    // Passes straight through: the wrapper only adds the count and the end time.
    bool more(std::string& out, std::size_t bytes) override { return inner_->more(out, bytes); }

private:
    std::unique_ptr<rrm::ReplySource> inner_;
    std::shared_ptr<Making> making_;
};

// Zero for `served_at_once` or `threads` is raised to one, so turns can always be granted and some
// thread always runs.
ReplyBuilders::ReplyBuilders(std::function<void()> wake, size_t threads, size_t served_at_once,
                             int64_t turn_ms, int64_t quiet_ms)
    : wake_(std::move(wake)), served_at_once_(std::max<size_t>(1, served_at_once)),
      turn_ms_(turn_ms), quiet_ms_(quiet_ms)
{
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
        // Only thread 0 runs as `first`, the builder next() gives the leading addresses to first.
        threads_.emplace_back([this, i] { run(i == 0); });
        ::pthread_setname_np(threads_.back().native_handle(), "ReplyBuilder");
    }
}

ReplyBuilders::~ReplyBuilders()
{
    // stop() drops the queued jobs and waits until no build runs; only then is `stopping_` set so
    // the threads leave their loops and can be joined.
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

uint64_t ReplyBuilders::submit(const PeerAddress& peer, Build build, int64_t wait_ms)
{
    return open(
        peer,
        [build = std::move(build)]() -> std::unique_ptr<rrm::ReplySource> {
            // A null text gives no source, which run() reports as `unanswered`.
            char* text = build();
            if (text == nullptr)
                return nullptr;
            return std::make_unique<rrm::WholeReply>(text);
        },
        0, wait_ms);
}

uint64_t ReplyBuilders::open(const PeerAddress& peer, Open open, size_t bytes, int64_t wait_ms,
                             int64_t asked_ms)
{
    // An opening job: run() calls `open`, and the reply counts in `opens` until that build ends.
    Job job;
    job.open = std::move(open);
    job.bytes = bytes;
    job.asked_ms = asked_ms;
    return queue(peer, std::move(job), wait_ms);
}

uint64_t ReplyBuilders::resume(const PeerAddress& peer, std::unique_ptr<rrm::ReplySource> rest,
                               size_t bytes, int64_t wait_ms)
{
    // A resumed job carries the rest of a reply already opened, so it is not counted in `opens`,
    // and `asked_ms` is left zero to become the time it is queued.
    Job job;
    job.rest = std::move(rest);
    job.bytes = bytes;
    return queue(peer, std::move(job), wait_ms);
}

uint64_t ReplyBuilders::queue(const PeerAddress& peer, Job job, int64_t wait_ms)
{
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticket = next_ticket_++;
        Address& address = addresses_[peer];
        // A zero `refilled_ms` marks an Address just made by the map lookup; refill() measures
        // elapsed time from it.
        if (address.refilled_ms == 0) {
            address.refilled_ms = monotonic_ms();
            address.peer = peer;
        }
        job.ticket = ticket;
        const int64_t now = monotonic_ms();
        // A negative wait never expires: expire() and run() skip INT64_MAX.
        job.deadline_ms = wait_ms < 0 ? INT64_MAX : now + wait_ms;
        if (job.asked_ms == 0)
            job.asked_ms = now;
        if (job.open) {
            auto memory = answered_.find(peer);
            if (memory != answered_.end())
                note_ask(memory->second, job.asked_ms);
            if (earns_lead(peer, &address, now, job.asked_ms))
                address.lead = kLeadBytes;
            ++address.opens;
            ++opening_;
        }
        // Set after earns_lead(), so this request's own activity does not shorten the pause it is
        // judged on.
        address.active_ms = now;
        address.queue.push_back(std::move(job));
        ++queued_;
    }
    changed_.notify_one();
    return ticket;
}

void ReplyBuilders::cancel(uint64_t ticket)
{
    // What is dropped goes once the lock is released.
    Job dropped;
    std::vector<Done> undone;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [peer, address] : addresses_) {
        for (auto job = address.queue.begin(); job != address.queue.end(); ++job)
            if (job->ticket == ticket) {
                // A queued job is simply removed, with its `opens` count given back.
                if (job->open) {
                    --address.opens;
                    --opening_;
                }
                dropped = std::move(*job);
                address.queue.erase(job);
                --queued_;
                address.active_ms = monotonic_ms();
                return;
            }
    }
    // A job being built only gets marked; run() then drops its result instead of adding it to
    // `done_`.
    auto running = cancelled_.find(ticket);
    if (running != cancelled_.end())
        running->second = true;
    // A result already finished for this ticket is taken back so take_done() never returns it.
    for (auto done = done_.begin(); done != done_.end();) {
        if (done->ticket == ticket) {
            undone.push_back(std::move(*done));
            done = done_.erase(done);
        } else {
            ++done;
        }
    }
}

std::vector<ReplyBuilders::Done> ReplyBuilders::take_done()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Done> done;
    // Hands over every result at once and leaves `done_` empty.
    done.swap(done_);
    return done;
}

bool ReplyBuilders::may_build(const PeerAddress& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = addresses_.find(peer);
    if (found == addresses_.end())
        return true;
    Address& address = found->second;
    refill(address, monotonic_ms());
    // An address may build only while none of its openings is queued or running and its refilled
    // budget is positive; an unknown address may always.
    return address.opens == 0 && address.budget > 0;
}

size_t ReplyBuilders::outstanding()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opening_;
}

// Lower goes first: an address that had a turn is ordered by when it ended, so it goes behind the
// others; one that never had a turn is ordered by its ask moved back by kNewcomerLeadMs.
int64_t ReplyBuilders::order_of(const Address& address, int64_t asked_ms)
{
    return address.turn_ended_ms != 0 ? address.turn_ended_ms : asked_ms - kNewcomerLeadMs;
}

bool ReplyBuilders::earns_lead(const PeerAddress& peer, const Address* address, int64_t now_ms,
                               int64_t asked_ms) const
{
    auto answer = answered_.find(peer);
    // Only a peer answered within the last kAnsweredMs can lead.
    if (answer == answered_.end() || now_ms - answer->second.answered_ms >= kAnsweredMs)
        return false;
    const Answered& memory = answer->second;
    int64_t active = memory.active_ms;
    if (address) {
        // One still queued, building, or making a reply is not pausing, so it does not lead.
        if (!address->queue.empty() || address->running || address->making->count.load() != 0)
            return false;
        active = std::max({active, address->active_ms, address->making->ended_ms.load()});
    }
    // The pause is the one before the request came (one that waited for
    // room or its turn in the front end was not quiet meanwhile), and
    // since the address's ask before it: one asked after it means the
    // address asks on.
    int64_t before = 0;
    // An ask older than the latest known one means the address asked on after it, so no lead.
    if (asked_ms == memory.asked_ms)
        before = memory.asked_before_ms;
    else if (asked_ms > memory.asked_ms)
        before = memory.asked_ms;
    else
        return false;
    // E.g. `quiet_ms_` 500, last activity at 1000, ask before at 800, this ask at 1600: 1600 -
    // 1000 = 600 >= 500, so it leads.
    return asked_ms - std::max(active, before) >= quiet_ms_;
}

void ReplyBuilders::note_ask(Answered& memory, int64_t asked_ms)
{
    // Keeps only the latest two asks; a repeated or older ask changes nothing.
    if (asked_ms <= memory.asked_ms)
        return;
    memory.asked_before_ms = memory.asked_ms;
    memory.asked_ms = asked_ms;
}

void ReplyBuilders::asked(const PeerAddress& peer, int64_t asked_ms)
{
    // Only peers already answered are remembered; an ask of any other peer is not noted.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = answered_.find(peer);
    if (found != answered_.end())
        note_ask(found->second, asked_ms);
}

void ReplyBuilders::answered(const PeerAddress& peer, int64_t now_ms)
{
    auto found = answered_.find(peer);
    if (found == answered_.end()) {
        // When the memory is full, the ones answered over kAnsweredMs ago are swept, and if it is
        // still full the one answered longest ago goes.
        if (answered_.size() >= kRememberedAnswers) {
            auto oldest = answered_.begin();
            for (auto it = answered_.begin(); it != answered_.end();) {
                if (now_ms - it->second.answered_ms >= kAnsweredMs) {
                    it = answered_.erase(it);
                    continue;
                }
                if (it->second.answered_ms < oldest->second.answered_ms)
                    oldest = it;
                ++it;
            }
            if (answered_.size() >= kRememberedAnswers)
                answered_.erase(oldest);
        }
        // A new memory starts from default ask and activity times; only the answer time is set
        // here.
        found = answered_.emplace(peer, Answered()).first;
    }
    found->second.answered_ms = now_ms;
}

size_t ReplyBuilders::answers_remembered()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_.size();
}

bool ReplyBuilders::leads(const PeerAddress& peer, int64_t asked_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = addresses_.find(peer);
    const Address* address = found != addresses_.end() ? &found->second : nullptr;
    const int64_t now = monotonic_ms();
    // A zero `asked_ms` means the ask is judged as made now.
    return (address && address->lead > 0) ||
           earns_lead(peer, address, now, asked_ms != 0 ? asked_ms : now);
}

int64_t ReplyBuilders::turn_order(const PeerAddress& peer, int64_t asked_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = addresses_.find(peer);
    const Address* address = found != addresses_.end() ? &found->second : nullptr;
    // One that would lead goes before any in the turns.
    if ((address && address->lead > 0) || earns_lead(peer, address, monotonic_ms(), asked_ms))
        return asked_ms - kAnsweredMs;
    return address ? order_of(*address, asked_ms) : asked_ms - kNewcomerLeadMs;
}

bool ReplyBuilders::opening(const PeerAddress& peer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = addresses_.find(peer);
    return found != addresses_.end() && found->second.opens != 0;
}

bool ReplyBuilders::goes_first(const PeerAddress& peer, int64_t asked_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t order = asked_ms - kNewcomerLeadMs;
    auto found = addresses_.find(peer);
    const Address* known = found != addresses_.end() ? &found->second : nullptr;
    // A leading address waits for no turn at all.
    if ((known && known->lead > 0) || earns_lead(peer, known, monotonic_ms(), asked_ms))
        return true;  // it waits for no turn
    if (found != addresses_.end()) {
        // An address holding a turn now does not count as going first.
        if (found->second.served)
            return false;
        order = order_of(found->second, asked_ms);
    }
    // Any other unserved address with a job queued and an order no later than this one's goes
    // first, so ties go against the caller.
    for (const auto& [other, address] : addresses_)
        if (!(other == peer) && !address.served && !address.queue.empty() &&
            order_of(address, address.queue.front().asked_ms) <= order)
            return false;
    return true;
}

void ReplyBuilders::stop()
{
    // What is dropped goes once the lock is released.
    std::vector<Job> dropped;
    std::vector<Done> undone;
    // Declared after `dropped` and `undone`, so the lock is released before the dropped jobs and
    // results are destroyed.
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& [peer, address] : addresses_) {
        for (Job& job : address.queue) {
            if (job.open) {
                --address.opens;
                --opening_;
            }
            dropped.push_back(std::move(job));
        }
        address.queue.clear();
    }
    queued_ = 0;
    // Running builds still finish; the wait ends when run() brings `running_` to zero, after its
    // wake_ call too.
    idle_.wait(lock, [this] { return running_ == 0; });
    // Results of builds that ended meanwhile are dropped, not returned.
    undone.swap(done_);
}

size_t ReplyBuilders::served()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
}

void ReplyBuilders::refill(Address& address, int64_t now_ms)
{
    // A clock that has not moved adds nothing.
    if (now_ms <= address.refilled_ms)
        return;
    // Budget grows by elapsed ms times kBytesPerSecond / 1000, up to kBurstBytes; e.g. with a rate
    // of 4000 bytes a second, 250 ms adds 1000. It may be negative after a charge.
    address.budget = std::min<double>(
        kBurstBytes, address.budget + static_cast<double>(now_ms - address.refilled_ms) *
                                          kBytesPerSecond / 1000.0);
    address.refilled_ms = now_ms;
}

bool ReplyBuilders::expire(int64_t now_ms, std::vector<Job>& expired)
{
    bool any = false;
    for (auto& [peer, address] : addresses_) {
        for (auto job = address.queue.begin(); job != address.queue.end();) {
            // A job whose deadline is still ahead stays; the rest become `expired` results.
            if (job->deadline_ms > now_ms) {
                ++job;
                continue;
            }
            Done done;
            done.ticket = job->ticket;
            done.expired = true;
            done_.push_back(std::move(done));
            if (job->open) {
                --address.opens;
                --opening_;
            }
            // It asked all this while: a pause begins only now.
            address.active_ms = now_ms;
            auto memory = answered_.find(peer);
            if (memory != answered_.end())
                memory->second.active_ms = now_ms;
            expired.push_back(std::move(*job));
            job = address.queue.erase(job);
            --queued_;
            any = true;
        }
    }
    return any;
}

void ReplyBuilders::end_turn(Address& address, int64_t now_ms)
{
    address.served = false;
    // Kept at least 1, since a zero `turn_ended_ms` means "never had a turn" in order_of().
    address.turn_ended_ms = std::max<int64_t>(1, now_ms);
    --served_;
}

void ReplyBuilders::forget(int64_t now_ms)
{
    // With more than kRememberedAddresses known, an idle address is forgotten whenever its turn
    // ended.
    const bool crowded = addresses_.size() > kRememberedAddresses;
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        const Address& address = it->second;
        // One that owes nothing, has its whole budget back and had its turn
        // long ago (or any such one, when too many are remembered) is
        // forgotten.
        if (!address.served && !address.running && address.queue.empty() &&
            address.making->count.load() == 0 && address.budget >= kBurstBytes &&
            (crowded || now_ms - address.turn_ended_ms >= kRememberMs))
            it = addresses_.erase(it);
        else
            ++it;
    }
}

ReplyBuilders::Address* ReplyBuilders::next(int64_t now_ms, int64_t& wait_ms, bool first)
{
    // -1 means no timed wait is needed.
    wait_ms = -1;
    forget(now_ms);
    // Whether an address that could build waits for a turn (one that
    // leads waits for none), and the leading address whose build goes
    // next.
    bool waiting = false;
    Address* leader = nullptr;
    for (auto& [peer, address] : addresses_) {
        refill(address, now_ms);
        // A served address with nothing queued, building or still being made gives its turn back.
        if (address.served && !address.running && address.queue.empty() &&
            address.making->count.load() == 0)
            end_turn(address, now_ms);  // nothing left to make for it
        else if (!address.served && !address.queue.empty() && address.budget > 0 &&
                 address.lead <= 0)
            waiting = true;
        // Among leading addresses that can build now, the one picked longest ago (lowest `round`),
        // then the lowest ticket, goes.
        if (address.lead > 0 && !address.running && !address.queue.empty() &&
            address.budget > 0 &&
            (!leader || address.round < leader->round ||
             (address.round == leader->round &&
              address.queue.front().ticket < leader->queue.front().ticket)))
            leader = &address;
    }
    // Another builder takes it first while the first one makes a build of
    // the turns (a long one would hold the leading address back).
    if (leader && (first || first_on_turns_)) {
        // Each pick takes a new round, so the address picked longest ago wins the next tie.
        leader->round = ++round_;
        return leader;
    }
    if (waiting) {
        // A turn that is over gives way; a running build ends first.
        for (auto& [peer, address] : addresses_)
            if (address.served && !address.running &&
                (now_ms - address.turn_began_ms >= turn_ms_ || address.budget <= 0))
                end_turn(address, now_ms);
        // Free turns go, one at a time, to the unserved, non-leading address with budget and the
        // lowest order_of().
        while (served_ < served_at_once_) {
            Address* first = nullptr;
            int64_t first_order = 0;
            for (auto& [peer, address] : addresses_) {
                if (address.served || address.queue.empty() || address.budget <= 0 ||
                    address.lead > 0)
                    continue;
                const int64_t order = order_of(address, address.queue.front().asked_ms);
                if (!first || order < first_order ||
                    (order == first_order &&
                     address.queue.front().ticket < first->queue.front().ticket)) {
                    first = &address;
                    first_order = order;
                }
            }
            if (!first)
                break;
            first->served = true;
            first->turn_began_ms = now_ms;
            ++served_;
            turns_.fetch_add(1);
            if (served_ > served_peak_.load())
                served_peak_.store(served_);
        }
        // Whether a turn ends without a build (a reply dropped by its
        // connection, a turn's time up) is looked at again soon.
        wait_ms = kTurnCheckMs;
    }
    Address* best = nullptr;
    for (auto& [peer, address] : addresses_) {
        if (address.running || address.queue.empty())
            continue;
        if (address.budget <= 0) {
            // The wait until the budget turns positive again; e.g. budget -500 at 1000 bytes a
            // second gives 500 + 1 = 501 ms.
            const int64_t until = static_cast<int64_t>(-address.budget * 1000.0 / kBytesPerSecond) + 1;
            wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
            continue;
        }
        // Only addresses holding a turn build here; others wait to be granted one.
        if (!address.served)
            continue;
        // In turn among the addresses served.
        if (!best || address.round < best->round ||
            (address.round == best->round &&
             address.queue.front().ticket < best->queue.front().ticket))
            best = &address;
    }
    // The other builders take a leading address's build when the turns
    // have none for them.
    if (!best)
        best = leader;
    // The picked address goes behind the others for the next pick among served ones.
    if (best)
        best->round = ++round_;
    return best;
}

void ReplyBuilders::run(bool first)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const int64_t now = monotonic_ms();
        std::vector<Job> expired;
        // The expired jobs are destroyed and the owner woken outside the lock, then everything is
        // looked at again.
        if (expire(now, expired)) {
            lock.unlock();
            expired.clear();
            if (wake_)
                wake_();
            lock.lock();
            continue;
        }
        int64_t wait_ms = -1;
        Address* address = next(now, wait_ms, first);
        if (!address) {
            // The next deadline of a queued build bounds the wait too.
            for (auto& [peer, a] : addresses_)
                for (const Job& job : a.queue) {
                    if (job.deadline_ms == INT64_MAX)
                        continue;
                    // At least 1 ms, so a deadline just passing never becomes a wait without a
                    // timeout.
                    const int64_t until = std::max<int64_t>(1, job.deadline_ms - now);
                    wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
                }
            if (wait_ms < 0)
                changed_.wait(lock);
            else
                changed_.wait_for(lock, std::chrono::milliseconds(wait_ms));
            continue;
        }
        Job job = std::move(address->queue.front());
        address->queue.pop_front();
        --queued_;
        address->running = true;
        ++running_;
        // The entry lets cancel() mark this build while the lock is released.
        cancelled_[job.ticket] = false;
        // A copy keeps the counter alive for the Counted made below, whatever happens to the
        // Address later.
        const std::shared_ptr<Making> making = address->making;
        // Taken now: what this build is charged against its lead depends on whether it led when it
        // began.
        const bool leading = address->lead > 0;
        if (leading)
            led_.fetch_add(1);
        // Tells the other builders the first one is busy with a build of the turns, so they may
        // take leading builds.
        if (first)
            first_on_turns_ = !leading;
        // A running address is never forgotten, and the map's elements stay
        // where they are: `address` holds while the lock is released.
        lock.unlock();

        Done done;
        done.ticket = job.ticket;
        bool complete = false;
        try {
            std::unique_ptr<rrm::ReplySource> source;
            if (job.open) {
                // Counted for its address's turn until it is complete.
                if (std::unique_ptr<rrm::ReplySource> opened = job.open())
                    source = std::make_unique<Counted>(std::move(opened), making);
            } else {
                source = std::move(job.rest);
            }
            // Three outcomes: no source means unanswered, `more` true leaves a rest to resume,
            // false means the reply is complete.
            if (!source)
                done.unanswered = true;
            else if (source->more(done.text, job.bytes))
                done.rest = std::move(source);
            else
                complete = true;
        } catch (const std::exception& e) {
            done.failed = true;
            done.error = e.what();
        } catch (...) {
            done.failed = true;
            done.error = "unknown exception";
        }
        // Only bytes made here are charged; a failed build charges what it made before throwing.
        const size_t bytes = done.text.size();
        made_.fetch_add(bytes);
        const bool opened = static_cast<bool>(job.open);
        // The job's callable and anything it holds are destroyed now, outside the lock.
        job = Job();

        lock.lock();
        Address& built = *address;
        const int64_t ended = monotonic_ms();
        refill(built, ended);
        // At least kLeastCharge, so even a build that makes nothing uses up budget.
        const double charge =
            static_cast<double>(std::max<int64_t>(kLeastCharge, static_cast<int64_t>(bytes)));
        built.budget -= charge;
        if (leading)
            built.lead -= charge;
        built.active_ms = ended;
        // Only a complete reply counts as answered for a later lead.
        if (complete)
            answered(built.peer, ended);
        auto memory = answered_.find(built.peer);
        if (memory != answered_.end())
            memory->second.active_ms = ended;
        built.running = false;
        if (opened) {
            --built.opens;
            --opening_;
        }
        // The cancelled_ entry is erased either way, so it lives only while the build runs.
        const bool wanted = !cancelled_[done.ticket];
        cancelled_.erase(done.ticket);
        if (wanted)
            done_.push_back(std::move(done));
        // Another address's turn may have come.
        changed_.notify_one();
        // `done` was moved into `done_` when wanted, so only an unwanted result still has its rest
        // to drop.
        if (wanted ? static_cast<bool>(wake_) : static_cast<bool>(done.rest)) {
            // Still counted as running: stop() waits for the wake too. A
            // reply nobody wants is dropped outside the lock.
            lock.unlock();
            if (wanted)
                wake_();
            else
                done.rest.reset();
            lock.lock();
        }
        if (first)
            first_on_turns_ = false;
        // Counted down only now, after the wake, so stop() does not return while a builder may
        // still call wake_.
        if (--running_ == 0)
            idle_.notify_all();
    }
}
