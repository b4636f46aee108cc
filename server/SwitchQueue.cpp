/*
 * Runs the management requests that wait on role switches, one at a time, on a single serving
 * thread, and hands their replies back to each front end's Client. `owed_` on the queue counts
 * requests queued or running, so `enter_inline` can tell whether a command may run at once on the
 * front end's thread. Each Client separately counts what it owes overall and per peer address, to
 * refuse requests beyond its places. The lock order is the queue's mutex, then a Client's mutex. A
 * queued job goes from submit through run_queued to deliver, or to forget when stop drops it.
 */
#include "SwitchQueue.h"

#include <cstdlib>
#include <exception>
#include <utility>

const PeerAddress SwitchQueue::kKeptAddress = PeerAddress::ipv4(0x7f000001u);

std::vector<SwitchQueue::Done> SwitchQueue::Client::take_done()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Done> done;
    done.swap(done_);
    return done;
}

void SwitchQueue::Client::cancel(uint64_t ticket)
{
    // Declared before the lock, so a reply taken out here is destroyed after the lock is released.
    std::vector<Done> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = done_.begin(); it != done_.end(); ++it)
        if (it->ticket == ticket) {
            dropped.push_back(std::move(*it));
            done_.erase(it);
            return;
        }
    // Not made yet: deliver drops it on arrival but still frees its place.
    unwanted_.insert(ticket);
}

bool SwitchQueue::Client::has_room(const PeerAddress& peer) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return room_locked(peer);
}

bool SwitchQueue::Client::room_locked(const PeerAddress& peer) const
{
    if (owed_ >= kMaxOwed)
        return false;
    const auto kept = owed_by_.find(kKeptAddress);
    const size_t of_kept = kept == owed_by_.end() ? 0 : kept->second;
    // Other addresses share what is left after kKeptPlaces. Example: kMaxOwed 8 and kKeptPlaces 2
    // give others 6 places; once they owe 6, only the kept address gets more, up to its own
    // kMaxPerAddress.
    if (peer != kKeptAddress && owed_ - of_kept >= kMaxOwed - kKeptPlaces)
        return false;
    const auto found = owed_by_.find(peer);
    return found == owed_by_.end() || found->second < kMaxPerAddress;
}

bool SwitchQueue::Client::owe_locked(const PeerAddress& peer)
{
    if (!room_locked(peer))
        return false;
    ++owed_by_[peer];
    ++owed_;
    return true;
}

void SwitchQueue::Client::settle_locked(const PeerAddress& peer)
{
    if (owed_ > 0)
        --owed_;
    const auto found = owed_by_.find(peer);
    // Entries at zero are erased, so `owed_by_` only holds addresses that owe something.
    if (found != owed_by_.end() && --found->second == 0)
        owed_by_.erase(found);
}

void SwitchQueue::Client::set_wake(std::function<void()> wake)
{
    // The former wake is destroyed after the lock is released.
    std::function<void()> old;
    std::lock_guard<std::mutex> lock(mutex_);
    old.swap(wake_);
    wake_ = std::move(wake);
}

void SwitchQueue::Client::deliver(const PeerAddress& peer, Done done)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Settled before the unwanted check, so a cancelled request still frees its place.
    settle_locked(peer);
    if (unwanted_.erase(done.ticket) != 0)
        return;
    done_.push_back(std::move(done));
    // Under the lock: set_wake(nullptr) returns only once this call is
    // over, so the front end can take down what it wakes.
    if (wake_)
        wake_();
}

void SwitchQueue::Client::forget(const PeerAddress& peer, uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settle_locked(peer);
    unwanted_.erase(ticket);
}

SwitchQueue::SwitchQueue(std::function<void()> arrived) : arrived_(std::move(arrived)) {}

std::shared_ptr<SwitchQueue::Client> SwitchQueue::client(std::function<void()> wake)
{
    // The constructor is private, so std::make_shared cannot be used here.
    return std::shared_ptr<Client>(new Client(std::move(wake)));
}

uint64_t SwitchQueue::submit(const std::shared_ptr<Client>& client, const PeerAddress& peer,
                             Work work)
{
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return 0;
        {
            std::lock_guard<std::mutex> owed(client->mutex_);
            // A refusal leaves the queue unchanged and returns ticket 0.
            if (!client->owe_locked(peer))
                return 0;
        }
        // Numbers count up from 1 under kTicketBit, so a ticket is never 0 and never collides with
        // a reply builder's.
        ticket = kTicketBit | next_ticket_++;
        Job job;
        job.ticket = ticket;
        job.client = client;
        job.peer = peer;
        job.work = std::move(work);
        queue_.push_back(std::move(job));
        ++owed_;
    }
    // Called with no lock held.
    if (arrived_)
        arrived_();
    return ticket;
}

SwitchQueue::Turn SwitchQueue::take(const std::shared_ptr<Client>& client, const PeerAddress& peer,
                                    Work work, bool always)
{
    Turn turn;
    // Inline only while nothing is owed, so a command never overtakes a queued switch.
    if (!always && enter_inline()) {
        turn.inline_queue = this;
        return turn;
    }
    turn.ticket = submit(client, peer, std::move(work));
    // A refused request yields ticket 0; the front end answers that it has no room.
    turn.refused = turn.ticket == 0;
    return turn;
}

bool SwitchQueue::enter_inline()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (owed_ > 0)
        return false;
    ++inline_;
    return true;
}

void SwitchQueue::leave_inline()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --inline_;
    }
    // Notified after unlocking; run_queued waits for `inline_` to reach zero.
    inline_done_.notify_all();
}

bool SwitchQueue::owed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return owed_ > 0;
}

void SwitchQueue::run_queued()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Nothing enters inline while a request is owed; those already
            // in end without waiting for anything of the queue's.
            inline_done_.wait(lock, [this] { return inline_ == 0 || stopped_; });
            if (stopped_ || queue_.empty())
                return;
            // Still owed until it is carried out.
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        Done done;
        done.ticket = job.ticket;
        try {
            // Work runs without the lock, so front ends keep queuing and checking `owed()`
            // meanwhile.
            char* text = job.work();
            if (text == nullptr) {
                done.unanswered = true;
            } else {
                done.text = text;
                std::free(text);
            }
        } catch (const std::exception& e) {
            done.failed = true;
            done.error = e.what();
        } catch (...) {
            done.failed = true;
            done.error = "unknown exception";
        }
        // Releases what the work holds before the request stops counting as owed and its reply is
        // delivered.
        job.work = nullptr;
        {
            // Done: a command that comes once its peer has the reply (or
            // before) is answered inline again.
            std::lock_guard<std::mutex> lock(mutex_);
            --owed_;
        }
        job.client->deliver(job.peer, std::move(done));
    }
}

void SwitchQueue::stop()
{
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
        // A job already taken by run_queued stays owed until it finishes.
        owed_ -= dropped.size();
    }
    // Wakes a run_queued waiting on inline commands, so it sees `stopped_` and returns.
    inline_done_.notify_all();
    for (Job& job : dropped)
        job.client->forget(job.peer, job.ticket);
}

void SwitchQueue::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
}
