#pragma once
// Ends a test's helper thread however the test leaves the scope, a fatal
// assertion's early return included: the thread runs while its flag is
// set, so the flag is cleared and the thread joined before what it reads
// goes out of scope.

#include <atomic>
#include <thread>

namespace testsupport {

class StopAndJoin {
public:
    StopAndJoin(std::atomic<bool>& running, std::thread& thread)
        : running_(running), thread_(thread)
    {
    }
    ~StopAndJoin()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    StopAndJoin(const StopAndJoin&) = delete;
    StopAndJoin& operator=(const StopAndJoin&) = delete;

private:
    std::atomic<bool>& running_;
    std::thread& thread_;
};

}  // namespace testsupport
