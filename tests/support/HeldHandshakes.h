#pragma once
// Connections to an HTTPS port that each send a ClientHello and nothing
// more, `per_address` of them from each of some addresses, every one opened
// again (at most every 500 ms) once the server has closed it (at its
// handshake time-out, or at once when it refused it), until destroyed: a
// peer that keeps the server's handshakes in progress without doing any TLS
// work of its own.

#include "ClientHello.h"
#include "HttpClient.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HeldHandshakes {
public:
    HeldHandshakes(int port, std::vector<std::string> sources, int per_address)
        : port_(port), sources_(std::move(sources)), per_address_(per_address),
          hello_(client_hello()), slots_(sources_.size() * static_cast<size_t>(per_address))
    {
        for (size_t i = 0; i < slots_.size(); ++i)
            open(i);
        keep_ = std::thread([this] {
            while (!stop_.load()) {
                const auto now = std::chrono::steady_clock::now();
                for (size_t i = 0; i < slots_.size(); ++i)
                    if (now - slots_[i].opened >= std::chrono::milliseconds(500) &&
                        !slots_[i].connection->still_open()) {
                        open(i);
                        ++reopened_;
                    }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~HeldHandshakes()
    {
        stop_.store(true);
        keep_.join();
    }
    HeldHandshakes(const HeldHandshakes&) = delete;
    HeldHandshakes& operator=(const HeldHandshakes&) = delete;

    // How many connections were opened again after the server closed them.
    int reopened() const { return reopened_.load(); }

private:
    struct Slot {
        std::unique_ptr<HttpConnection> connection;
        std::chrono::steady_clock::time_point opened;
    };
    void open(size_t i)
    {
        Slot& slot = slots_[i];
        slot.connection =
            std::make_unique<HttpConnection>(port_, sources_[i / static_cast<size_t>(per_address_)]);
        slot.connection->send(hello_);
        slot.opened = std::chrono::steady_clock::now();
    }

    const int port_;
    const std::vector<std::string> sources_;
    const int per_address_;
    const std::string hello_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread keep_;
};

}  // namespace testsupport
