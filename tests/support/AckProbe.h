#pragma once
// An ordinary AP of a domain that asks for an ack every 0.2 s while a site
// around it joins, changes or comes back: how long the domain keeps it
// waiting, the longest wait of each phase the caller names. A wait that
// spans a change of phase counts in both.

#include "ApSimulator.h"
#include "ClientTexts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

class AckProbe {
public:
    static constexpr int kPhases = 3;

    // `mac`: the probe AP's own, in `domain`; it subscribes at once.
    AckProbe(const std::string& mac, const std::string& domain, int listen_port)
    {
        ApSpec spec = ApSpec::typical(mac, domain, 1, 1);
        // Its clients are steered: their associations are answered.
        spec.radios[0].locked_balancer = 0;
        ap_ = std::make_unique<ApSimulator>(spec);
        // Only its acks are counted: the domain's lists, 1 MB each when
        // they name the whole domain, are taken and let go.
        ap_->keep_texts_of({});
        if (ap_->connect(listen_port) && ap_->subscribe() &&
            ap_->wait_for("subscribe-response", 60000))
            thread_ = std::thread([this] { loop(); });
    }
    ~AckProbe() { stop(); }
    AckProbe(const AckProbe&) = delete;
    AckProbe& operator=(const AckProbe&) = delete;

    bool running() const { return thread_.joinable(); }
    void set_phase(int phase) { phase_ = phase; }
    void stop()
    {
        running_ = false;
        if (thread_.joinable())
            thread_.join();
    }
    // The longest wait for an ack in that phase, in milliseconds.
    double max_ms(int phase) const { return max_ms_[phase]; }
    // Acks asked in that phase.
    int asked(int phase) const { return asked_[phase]; }
    // Acks that never came (the probe gave up after 10 minutes).
    int lost() const { return lost_; }

private:
    using Clock = std::chrono::steady_clock;

    void loop()
    {
        for (unsigned round = 0; running_; ++round) {
            const auto start = Clock::now();
            const int phase = phase_;
            ++asked_[phase];
            char client[32];
            std::snprintf(client, sizeof client, "02:3F:00:%02X:%02X:%02X", (round >> 16) & 0xFF,
                          (round >> 8) & 0xFF, round & 0xFF);
            const size_t acked = ap_->count("rrm-client-assoc-ack");
            ap_->send(need_ack_assoc(ap_->spec(), 0, client));
            bool came = false;
            while (running_ && !(came = ap_->count("rrm-client-assoc-ack") > acked) &&
                   Clock::now() - start < std::chrono::minutes(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!came && running_)
                ++lost_;
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            for (int p : {phase, phase_.load()})
                max_ms_[p] = std::max(max_ms_[p].load(), ms);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(200));
        }
    }

    std::unique_ptr<ApSimulator> ap_;
    std::thread thread_;
    std::atomic<bool> running_{true};
    std::atomic<int> phase_{0};
    std::atomic<double> max_ms_[kPhases] = {{0}, {0}, {0}};
    std::atomic<int> asked_[kPhases] = {{0}, {0}, {0}};
    std::atomic<int> lost_{0};
};

}  // namespace testsupport
