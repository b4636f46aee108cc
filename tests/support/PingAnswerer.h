#pragma once
// Answers the server's pings for clients that otherwise only send, as a
// real AP does: a test that runs long on a loaded machine must not have its
// sessions dropped as silent. Clients may be added while it runs; each is
// read on the answerer's thread alone, so none may be read elsewhere
// meanwhile. Stops (and is joined) when destroyed, before the clients it
// reads: declare it after them.

#include "WsTestClient.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class PingAnswerer {
public:
    PingAnswerer() : thread_([this] { run(); }) {}
    ~PingAnswerer()
    {
        running_ = false;
        thread_.join();
    }
    PingAnswerer(const PingAnswerer&) = delete;
    PingAnswerer& operator=(const PingAnswerer&) = delete;

    void add(WsTestClient& client)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        clients_.push_back(&client);
    }

private:
    void run()
    {
        while (running_.load()) {
            std::vector<WsTestClient*> now;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                now = clients_;
            }
            if (now.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (WsTestClient* client : now)
                if (client->connected() && !client->eof)
                    client->read_text(1);
        }
    }

    std::mutex mutex_;
    std::vector<WsTestClient*> clients_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace testsupport
