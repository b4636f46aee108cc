#pragma once
// A gate that a handler waits at, on whatever thread calls it, until the
// test opens it: a request whose work takes as long as the test wants. It
// opens by itself once two minutes have passed with the test's threads idle
// (Patience.h), so that a test that fails before it opens the gate still
// ends; its destructor opens it too.

#include "Patience.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
public:
    ~Gate() { open(); }
    void pass()
    {
        arrived_.fetch_add(1);
        std::unique_lock<std::mutex> lock(mutex_);
        wait_patiently(changed_, lock, std::chrono::minutes(2), [this] { return open_; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool is_open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }
    // Handlers that have come to the gate so far.
    int arrived() const { return arrived_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::atomic<int> arrived_{0};
};

}  // namespace testsupport
