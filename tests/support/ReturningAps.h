#pragma once
// Simulated APs that come back as real APs do: once the server closes an
// AP's session (a settings change drops them all), the AP connects again
// after a delay of its own (0.2 to 1.1 s) and subscribes. What they saw is
// kept for the checks: every subscription answered "success", none of their
// sessions closed as holding no AP while its subscription awaited its
// answer.
//
//     ReturningAps back(port, {{&sim, "127.0.0.4"}, ...}, seed);
//     ... changes that drop their sessions ...
//     EXPECT_TRUE(back.wait_settled(30s)) << back.report();
//
// The APs are connected and subscribed when handed over; while a
// ReturningAps has them, nothing else uses them.

#include "ApSimulator.h"
#include "WendaraProcess.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ReturningAps {
public:
    struct Member {
        ApSimulator* sim;
        std::string source;
    };

    ReturningAps(int port, std::vector<Member> members, uint64_t seed, int threads = 32)
        : port_(port), members_(std::move(members)), states_(members_.size())
    {
        for (size_t i = 0; i < members_.size(); ++i)
            states_[i].base = members_[i].sim->count("subscribe-response");
        seen_.resize(members_.size());
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, t, threads, seed] { run(t, threads, seed + t); });
    }
    ~ReturningAps() { stop(); }
    ReturningAps(const ReturningAps&) = delete;
    ReturningAps& operator=(const ReturningAps&) = delete;

    void stop()
    {
        stopping_ = true;
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }

    // True once every AP is connected with its subscriptions answered
    // "success"; gives up once no AP came back, was answered or was closed
    // for `stall`.
    bool wait_settled(std::chrono::milliseconds stall)
    {
        return wait_while_progressing([&] { return unsettled(1).empty(); },
                                      [&] { return events_.load(); }, stall);
    }

    // What is wrong: the APs not settled (some of them) and what the
    // closes showed; "" when nothing is.
    std::string report()
    {
        std::string text;
        {
            std::lock_guard<std::mutex> g(m_);
            for (const std::string& v : violations_)
                text += v + "\n";
        }
        const std::vector<std::string> open = unsettled(20);
        for (const std::string& u : open)
            text += u + "\n";
        return text;
    }
    bool violated()
    {
        std::lock_guard<std::mutex> g(m_);
        return !violations_.empty();
    }

private:
    struct State {
        bool away = false;
        std::chrono::steady_clock::time_point back_at{};
        size_t base = 0;  // subscribe-responses before this session's
        int sent = 0;     // subscribe-requests on this session
    };

    // Up to `most` APs not settled, each with why.
    std::vector<std::string> unsettled(size_t most)
    {
        std::vector<std::string> out;
        std::lock_guard<std::mutex> g(m_);
        for (size_t i = 0; i < members_.size() && out.size() < most; ++i) {
            const std::string why = pending_locked(i);
            if (!why.empty())
                out.push_back(members_[i].sim->spec().mac + ": " + why);
        }
        return out;
    }

    std::string pending_locked(size_t i) const
    {
        const State& s = states_[i];
        if (s.away)
            return "not back";
        const std::vector<std::string> all = members_[i].sim->received("subscribe-response");
        const size_t answered = all.size() - std::min(all.size(), s.base);
        if (answered < static_cast<size_t>(s.sent))
            return "its subscribe-request is unanswered";
        if (s.sent > 0 && all.back().find("\"status\":\"success\"") == std::string::npos)
            return "its subscription was refused: " + all.back();
        return "";
    }

    void run(int first, int step, uint64_t seed)
    {
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<int> delay_ms(200, 1100);
        while (!stopping_) {
            for (size_t i = static_cast<size_t>(first); i < members_.size() && !stopping_;
                 i += static_cast<size_t>(step)) {
                ApSimulator& sim = *members_[i].sim;
                const auto now = std::chrono::steady_clock::now();
                bool due = false;
                {
                    std::lock_guard<std::mutex> g(m_);
                    State& s = states_[i];
                    if (!s.away && sim.wait_closed(0)) {
                        if (sim.close_reason() == "no access point subscribed")
                            violations_.push_back(
                                sim.spec().mac +
                                (pending_locked(i).empty()
                                     ? ": answered \"success\", yet closed as holding no AP"
                                     : ": its subscribe-request was never answered; closed as "
                                       "holding no AP"));
                        s.away = true;
                        s.back_at = now + std::chrono::milliseconds(delay_ms(rng));
                        ++events_;
                    }
                    due = s.away && now >= s.back_at;
                }
                if (due) {
                    // Only this thread uses the AP: its connect waits on no
                    // one else's.
                    const size_t base = sim.count("subscribe-response");
                    const bool back = sim.connect(port_, members_[i].source) && sim.subscribe();
                    std::lock_guard<std::mutex> g(m_);
                    State& s = states_[i];
                    if (back) {
                        s = State{};
                        s.base = base;
                        s.sent = 1;
                    } else {
                        s.back_at = std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(delay_ms(rng));
                    }
                    ++events_;
                }
                const size_t seen = sim.count();
                if (seen != seen_[i]) {
                    seen_[i] = seen;
                    ++events_;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const int port_;
    const std::vector<Member> members_;
    std::mutex m_;
    std::vector<State> states_;
    std::vector<size_t> seen_;  // each AP's texts, seen by its thread alone
    std::vector<std::string> violations_;
    std::atomic<long long> events_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

}  // namespace testsupport
