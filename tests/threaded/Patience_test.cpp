// The tests' waits end on a lack of progress, not on a total: a wait whose
// condition needs several times its window of work comes true as long as
// that work goes on, in a thread of the test or in a process it watches;
// with nothing at work it ends by itself.
#include "Patience.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::Patience;
using testsupport::WatchedProcesses;

// The shortest window that waits on work (a shorter one is a poll).
constexpr auto kWindow = Patience::kShortest;

// Burns this thread's CPU until it has used `amount`.
void burn(std::chrono::milliseconds amount)
{
    const auto used = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto until = used() + amount;
    volatile unsigned sink = 0;
    while (used() < until)
        for (int i = 0; i < 10000; ++i)
            sink = sink + static_cast<unsigned>(i);
}

TEST(Patience, AWaitGoesOnWhileAnotherThreadWorksAndEndsOnceNothingDoes)
{
    // Three windows of CPU: past any deadline of one window, on any machine.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        burn(3 * kWindow);
        done = true;
    });
    EXPECT_TRUE(testsupport::wait_patiently([&] { return done.load(); }, kWindow));
    worker.join();

    // Nothing at work: the wait ends by itself; so it does beside a thread
    // that only wakes for its timers, as an idle server's do (2% of a core).
    EXPECT_FALSE(testsupport::wait_patiently([] { return false; }, kWindow));
    std::atomic<bool> idle{true};
    std::thread timers([&] {
        while (idle.load()) {
            burn(2ms);
            std::this_thread::sleep_for(100ms);
        }
    });
    EXPECT_FALSE(testsupport::wait_patiently([] { return false; }, kWindow));
    idle = false;
    timers.join();
    Patience none(0ms);
    EXPECT_TRUE(none.exhausted()) << "a window of nothing is over at once";
    // A poll ends on the clock, whatever works meanwhile.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load())
            burn(10ms);
    });
    EXPECT_FALSE(testsupport::wait_patiently([] { return false; }, 300ms));
    stop = true;
    busy.join();
}

TEST(Patience, AConditionWaitGoesOnWhileAnotherThreadWorks)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::thread worker([&] {
        burn(3 * kWindow);
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(testsupport::wait_patiently(changed, lock, kWindow, [&] { return done; }));
    }
    worker.join();
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(testsupport::wait_patiently(changed, lock, kWindow, [] { return false; }));
}

TEST(Patience, AWatchedProcessAtWorkKeepsAWaitGoing)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        burn(3 * kWindow);
        ::_exit(0);
    }
    WatchedProcesses::add(child);
    int status = 0;
    const bool ended = testsupport::wait_patiently(
        [&] { return ::waitpid(child, &status, WNOHANG) == child; }, kWindow);
    WatchedProcesses::remove(child);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the wait ended while the process worked";
    EXPECT_TRUE(WIFEXITED(status));

    // Once reaped, it counts no more.
    EXPECT_EQ(-1, testsupport::process_cpu_ns(child)) << "a process gone has none";
}

TEST(Patience, AProcessCpuTimeIsReadFromItsStat)
{
    const long long before = testsupport::process_cpu_ns(::getpid());
    ASSERT_GE(before, 0);
    burn(300ms);
    // Counted in clock ticks: the 300 ms, less a tick or two of rounding.
    EXPECT_GE(testsupport::process_cpu_ns(::getpid()) - before, 250LL * 1000000);
}

}  // namespace
