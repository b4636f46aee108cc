#pragma once
// A peer that opens connections to a port over and over on a thread of its
// own and never sends a byte: it keeps the last 64 open and resets the older
// ones (SO_LINGER 0), as a crowd of idle clients that comes and goes.

#include "LoopbackClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace testsupport {

class ConnectionChurn {
public:
    // `per_ms` above 0: at most that many connects a millisecond; 0: as
    // fast as the connects go.
    explicit ConnectionChurn(int port, int per_ms = 0)
        : thread_([this, port, per_ms] { run(port, per_ms); })
    {
    }
    ~ConnectionChurn() { stop(); }
    ConnectionChurn(const ConnectionChurn&) = delete;
    ConnectionChurn& operator=(const ConnectionChurn&) = delete;

    // Connections made so far.
    long opened() const { return opened_.load(); }
    // Ends the churn and closes what it still holds open.
    void stop()
    {
        churning_ = false;
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run(int port, int per_ms)
    {
        std::deque<int> open;
        auto next = std::chrono::steady_clock::now();
        for (long n = 0; churning_; ++n) {
            if (per_ms > 0 && n % per_ms == 0) {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
            const int fd = connect_loopback(port);
            if (fd < 0)
                continue;
            ++opened_;
            open.push_back(fd);
            if (open.size() > 64) {
                const linger abort{1, 0};
                ::setsockopt(open.front(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(open.front());
                open.pop_front();
            }
        }
        for (const int fd : open)
            ::close(fd);
    }

    std::atomic<bool> churning_{true};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

}  // namespace testsupport
