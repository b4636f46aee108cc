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
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticket = next_ticket_++;
        Address& address = addresses_[peer];
        if (address.refilled_ms == 0)
            address.refilled_ms = monotonic_ms();
        Job job;
        job.ticket = ticket;
        job.build = std::move(build);
        job.deadline_ms = monotonic_ms() + wait_ms;
        address.queue.push_back(std::move(job));
        ++queued_;
    }
    changed_.notify_one();
    return ticket;
}

void ReplyBuilders::cancel(uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [peer, address] : addresses_) {
        for (auto job = address.queue.begin(); job != address.queue.end(); ++job)
            if (job->ticket == ticket) {
                address.queue.erase(job);
                --queued_;
                return;
            }
    }
    auto running = cancelled_.find(ticket);
    if (running != cancelled_.end())
        running->second = true;
    done_.erase(std::remove_if(done_.begin(), done_.end(),
                               [ticket](const Done& d) { return d.ticket == ticket; }),
                done_.end());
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
    return !address.running && address.queue.empty() && address.budget > 0;
}

size_t ReplyBuilders::outstanding()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_ + running_;
}

void ReplyBuilders::stop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto& [peer, address] : addresses_)
        address.queue.clear();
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
            done.reply.reset(job.build());
        } catch (const std::exception& e) {
            done.failed = true;
            done.error = e.what();
        } catch (...) {
            done.failed = true;
            done.error = "unknown exception";
        }
        const size_t bytes = done.reply ? std::strlen(done.reply.get()) : 0;
        job.build = nullptr;

        lock.lock();
        Address& built = *address;
        refill(built, monotonic_ms());
        built.budget -= static_cast<double>(std::max<int64_t>(kLeastCharge, static_cast<int64_t>(bytes)));
        built.running = false;
        const bool wanted = !cancelled_[job.ticket];
        cancelled_.erase(job.ticket);
        if (wanted)
            done_.push_back(std::move(done));
        // Another address's turn may have come.
        changed_.notify_one();
        if (wanted && wake_) {
            // Still counted as running: stop() waits for the wake too.
            lock.unlock();
            wake_();
            lock.lock();
        }
        if (--running_ == 0)
            idle_.notify_all();
    }
}
