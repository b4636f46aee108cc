#include "ReplyBuilders.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace {

int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

ReplyBuilders::ReplyBuilders(std::function<void()> wake, size_t threads) : wake_(std::move(wake))
{
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
        threads_.emplace_back([this] { run(); });
        ::pthread_setname_np(threads_.back().native_handle(), "ReplyBuilder");
    }
}

ReplyBuilders::~ReplyBuilders()
{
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
            char* text = build();
            if (text == nullptr)
                return nullptr;
            return std::make_unique<rrm::WholeReply>(text);
        },
        0, wait_ms);
}

uint64_t ReplyBuilders::open(const PeerAddress& peer, Open open, size_t bytes, int64_t wait_ms)
{
    Job job;
    job.open = std::move(open);
    job.bytes = bytes;
    return queue(peer, std::move(job), wait_ms);
}

uint64_t ReplyBuilders::resume(const PeerAddress& peer, std::unique_ptr<rrm::ReplySource> rest,
                               size_t bytes, int64_t wait_ms)
{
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
        if (address.refilled_ms == 0)
            address.refilled_ms = monotonic_ms();
        job.ticket = ticket;
        job.deadline_ms = monotonic_ms() + wait_ms;
        if (job.open) {
            ++address.opens;
            ++opening_;
        }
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
                if (job->open) {
                    --address.opens;
                    --opening_;
                }
                dropped = std::move(*job);
                address.queue.erase(job);
                --queued_;
                return;
            }
    }
    auto running = cancelled_.find(ticket);
    if (running != cancelled_.end())
        running->second = true;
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
    return address.opens == 0 && address.budget > 0;
}

size_t ReplyBuilders::outstanding()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opening_;
}

void ReplyBuilders::stop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& [peer, address] : addresses_) {
        for (const Job& job : address.queue)
            if (job.open) {
                --address.opens;
                --opening_;
            }
        address.queue.clear();
    }
    queued_ = 0;
    idle_.wait(lock, [this] { return running_ == 0; });
    done_.clear();
}

void ReplyBuilders::refill(Address& address, int64_t now_ms)
{
    if (now_ms <= address.refilled_ms)
        return;
    address.budget = std::min<double>(
        kBurstBytes, address.budget + static_cast<double>(now_ms - address.refilled_ms) *
                                          kBytesPerSecond / 1000.0);
    address.refilled_ms = now_ms;
}

bool ReplyBuilders::expire(int64_t now_ms)
{
    bool any = false;
    for (auto& [peer, address] : addresses_) {
        while (!address.queue.empty() && address.queue.front().deadline_ms <= now_ms) {
            Done done;
            done.ticket = address.queue.front().ticket;
            done.expired = true;
            done_.push_back(std::move(done));
            if (address.queue.front().open) {
                --address.opens;
                --opening_;
            }
            address.queue.pop_front();
            --queued_;
            any = true;
        }
    }
    return any;
}

ReplyBuilders::Address* ReplyBuilders::next(int64_t now_ms, int64_t& wait_ms)
{
    Address* best = nullptr;
    wait_ms = -1;
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        Address& address = it->second;
        refill(address, now_ms);
        // An address that is owed nothing and has its whole budget back is
        // forgotten.
        if (!address.running && address.queue.empty() && address.budget >= kBurstBytes) {
            it = addresses_.erase(it);
            continue;
        }
        ++it;
        if (address.running || address.queue.empty())
            continue;
        if (address.budget <= 0) {
            const int64_t until = static_cast<int64_t>(-address.budget * 1000.0 / kBytesPerSecond) + 1;
            wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
            continue;
        }
        if (!best || address.budget > best->budget ||
            (address.budget == best->budget &&
             address.queue.front().ticket < best->queue.front().ticket))
            best = &address;
    }
    return best;
}

void ReplyBuilders::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const int64_t now = monotonic_ms();
        if (expire(now) && wake_) {
            lock.unlock();
            wake_();
            lock.lock();
            continue;
        }
        int64_t wait_ms = -1;
        Address* address = next(now, wait_ms);
        if (!address) {
            // The next deadline of a queued build bounds the wait too.
            for (auto& [peer, a] : addresses_)
                if (!a.queue.empty()) {
                    const int64_t until = std::max<int64_t>(1, a.queue.front().deadline_ms - now);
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
        cancelled_[job.ticket] = false;
        // A running address is never forgotten, and the map's elements stay
        // where they are: `address` holds while the lock is released.
        lock.unlock();

        Done done;
        done.ticket = job.ticket;
        try {
            std::unique_ptr<rrm::ReplySource> source =
                job.open ? job.open() : std::move(job.rest);
            if (!source)
                done.unanswered = true;
            else if (source->more(done.text, job.bytes))
                done.rest = std::move(source);
        } catch (const std::exception& e) {
            done.failed = true;
            done.error = e.what();
        } catch (...) {
            done.failed = true;
            done.error = "unknown exception";
        }
        const size_t bytes = done.text.size();
        made_.fetch_add(bytes);
        const bool opened = static_cast<bool>(job.open);
        job = Job();

        lock.lock();
        Address& built = *address;
        refill(built, monotonic_ms());
        built.budget -= static_cast<double>(std::max<int64_t>(kLeastCharge, static_cast<int64_t>(bytes)));
        built.running = false;
        if (opened) {
            --built.opens;
            --opening_;
        }
        const bool wanted = !cancelled_[done.ticket];
        cancelled_.erase(done.ticket);
        if (wanted)
            done_.push_back(std::move(done));
        // Another address's turn may have come.
        changed_.notify_one();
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
        if (--running_ == 0)
            idle_.notify_all();
    }
}
