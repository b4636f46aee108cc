#pragma once
// Waits whose patience is tied to the work they wait on, not to a clock that
// a loaded machine can outrun. A wait of `window` gives up only once
// `window` has passed without the work moving: a thread of this process
// other than the waiting one (an in-process server, the test's clients), or
// of the processes the test runs (the program under test, see
// WatchedProcesses), using CPU. On a quiet machine with an idle server that
// is `window` after its start, as a plain deadline; on a loaded one it goes
// on for as long as the server gets CPU and spends it. Only ctest's
// time-out bounds it in all.
//
// The work moves when one thread of the program uses 1/20 of the window's
// time in it (an idle program's threads wake for their timers and use some
// 1% each, 4% in all, measured; a thread at work on a machine at load 90
// some 9%), or the test's other threads together do.
//
// A window under a second is a poll (a reader's turn, "anything there?") or
// a check that something does not happen at once: it ends on the clock, as
// does any window that must (a check that something does NOT happen before
// a timeout of the server's own sleeps or reads with a deadline itself).

#include "LogFolder.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// CPU clock ticks (user and system) that a /proc stat file counts: -1 when
// there is none (the process or thread is gone).
inline long long stat_ticks(const std::string& path)
{
    const std::string stat = LogFolder::read(path);
    // The fields after the command name, which is in parentheses: utime and
    // stime are the 12th and 13th of them.
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    at += 2;
    long long ticks = 0;
    for (int field = 1; field <= 13; ++field) {
        if (at >= stat.size())
            return -1;
        if (field >= 12)
            ticks += std::atoll(stat.c_str() + at);
        const size_t space = stat.find(' ', at);
        if (space == std::string::npos)
            return field == 13 ? ticks : -1;
        at = space + 1;
    }
    return ticks;
}

inline long long ns_per_tick()
{
    return 1000000000LL / ::sysconf(_SC_CLK_TCK);
}

// CPU time (user and system) a process has used so far, in nanoseconds; -1
// once it is gone.
inline long long process_cpu_ns(pid_t pid)
{
    const long long ticks = stat_ticks("/proc/" + std::to_string(pid) + "/stat");
    return ticks < 0 ? -1 : ticks * ns_per_tick();
}

// The processes a test runs whose work its waits count (WendaraProcess adds
// the program while it runs).
class WatchedProcesses {
public:
    static void add(pid_t pid)
    {
        std::lock_guard<std::mutex> hold(mutex());
        pids().push_back(pid);
    }
    static void remove(pid_t pid)
    {
        std::lock_guard<std::mutex> hold(mutex());
        auto& all = pids();
        all.erase(std::remove(all.begin(), all.end(), pid), all.end());
    }
    static std::vector<pid_t> now()
    {
        std::lock_guard<std::mutex> hold(mutex());
        return pids();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<pid_t>& pids()
    {
        static std::vector<pid_t> all;
        return all;
    }
};

// The CPU ticks of each thread whose work a wait counts: those of `pid`
// alone, or (pid 0) this process's threads but the calling one and those of
// the watched processes. moved() tells whether one thread has used a given
// amount since the last look.
class WorkMeter {
public:
    explicit WorkMeter(pid_t pid = 0) : pid_(pid), self_(static_cast<pid_t>(::syscall(SYS_gettid)))
    {
        look();
    }

    // True when one thread used at least `ticks` since the last look (a
    // thread new since then counts all it used); looks anew.
    bool moved(long long ticks)
    {
        const std::map<pid_t, long long> before = std::move(last_);
        const long long own_before = own_ns_;
        look();
        if (pid_ == 0 && own_ns_ - own_before >= ticks * ns_per_tick())
            return true;
        for (const auto& [tid, now] : last_) {
            const auto was = before.find(tid);
            if (now - (was == before.end() ? 0 : was->second) >= ticks)
                return true;
        }
        return false;
    }

private:
    void look()
    {
        last_.clear();
        if (pid_ != 0) {
            add_threads(pid_);
            return;
        }
        // This process's other threads all together: a test may run a
        // thousand (its APs' readers), too many to look at one by one at
        // every wait.
        timespec process{}, self{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &self);
        own_ns_ = (process.tv_sec - self.tv_sec) * 1000000000LL + (process.tv_nsec - self.tv_nsec);
        for (pid_t pid : WatchedProcesses::now())
            add_threads(pid);
    }
    void add_threads(pid_t pid)
    {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* folder = ::opendir(tasks.c_str());
        if (!folder)
            return;
        while (const dirent* entry = ::readdir(folder)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (tid <= 0 || tid == self_)
                continue;
            const long long ticks = stat_ticks(tasks + "/" + entry->d_name + "/stat");
            if (ticks >= 0)
                last_[tid] = ticks;
        }
        ::closedir(folder);
    }

    pid_t pid_;
    pid_t self_;
    long long own_ns_ = 0;
    std::map<pid_t, long long> last_;
};

class Patience {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kShortest{1000};

    // The work of `pid` alone, or (0) of this process's other threads and
    // the watched processes.
    explicit Patience(std::chrono::milliseconds window, pid_t pid = 0)
        : window_(std::max(window, std::chrono::milliseconds(0))),
          moved_(Clock::now()),
          pid_(pid)
    {
        if (window_ >= kShortest)
            meter_ = std::make_shared<WorkMeter>(pid_);
    }

    // The window starts again from now (say, bytes came in).
    void restart()
    {
        moved_ = Clock::now();
        if (meter_)
            meter_ = std::make_shared<WorkMeter>(pid_);
    }

    // True once the window has passed since the work last moved.
    bool exhausted()
    {
        const auto now = Clock::now();
        if (now - moved_ < window_)
            return false;
        if (!meter_)
            return true;
        // A twentieth of the window, in clock ticks rounded up.
        const long long quantum_ns = window_.count() * 1000000LL / 20;
        if (meter_->moved((quantum_ns + ns_per_tick() - 1) / ns_per_tick()))
            moved_ = now;
        return now - moved_ >= window_;
    }

    // How long a wait on a poll or a condition may last before it asks
    // exhausted() again: what is left of the window (at least a
    // millisecond), and at most an eighth of a window that waits on work.
    std::chrono::milliseconds next_look() const
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(moved_ + window_ - Clock::now());
        const auto most = window_ < kShortest ? std::max(window_, std::chrono::milliseconds(1))
                                              : window_ / 8;
        return std::clamp(left, std::chrono::milliseconds(1), most);
    }

private:
    std::chrono::milliseconds window_;
    Clock::time_point moved_;
    pid_t pid_;
    std::shared_ptr<WorkMeter> meter_;
};

// Polls `condition` every `step` until it holds, with the patience of
// `window` (see above).
inline bool wait_patiently(const std::function<bool()>& condition, std::chrono::milliseconds window,
                           std::chrono::milliseconds step = std::chrono::milliseconds(20))
{
    Patience patience(window);
    for (;;) {
        if (condition())
            return true;
        if (patience.exhausted())
            return false;
        std::this_thread::sleep_for(std::min(step, patience.next_look()));
    }
}

// Waits on `cv` (with `lock` held) until `condition` holds, with the
// patience of `window`.
template <class Lock, class Condition>
bool wait_patiently(std::condition_variable& cv, Lock& lock, std::chrono::milliseconds window,
                    Condition condition)
{
    Patience patience(window);
    for (;;) {
        if (cv.wait_for(lock, patience.next_look(), condition))
            return true;
        if (patience.exhausted())
            return false;
    }
}

}  // namespace testsupport
