#pragma once
// An operator's large status among other addresses' costly requests, over
// the web API or the TCP API: the operator (127.0.0.1) reads the status
// whole, and the others ask for it from addresses of their own and reset
// their connection after its first 64 KiB, again and again. What the
// program test and the benchmark of the builders' turns share.

#include "HttpClient.h"
#include "LoopbackClient.h"
#include "ReplyBuilders.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

enum class StatusApi { Http, Tcp };

// The operator's pause before each read of its status: its address's
// budget of bytes built full again (it would hold a status read right after
// another at its pace, alone as behind others), and longer than the quiet
// time after which an address answered before leads the builders.
inline constexpr std::chrono::milliseconds kOperatorPause(
    std::max(1000 * ReplyBuilders::kBurstBytes / ReplyBuilders::kBytesPerSecond,
             ReplyBuilders::kQuietMs) +
    100);

inline const char* api_name(StatusApi api)
{
    return api == StatusApi::Http ? "HTTP" : "TCP";
}

// The request for `body`: the JSON itself on the TCP API, a POST over
// HTTP/1.0 (answered to the close) on the web API.
inline std::string status_request(StatusApi api, const std::string& body)
{
    if (api == StatusApi::Tcp)
        return body;
    return "POST / HTTP/1.0\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// What a reply read to the close holds of the status: the TCP API's text, or
// the body of a web API answer 200 ("" else).
inline std::string status_of(StatusApi api, const std::string& raw)
{
    if (api == StatusApi::Tcp)
        return raw;
    HttpResponse head;
    const size_t body = parse_http_head(raw, head);
    if (body == std::string::npos || head.status != 200)
        return {};
    return raw.substr(body);
}

// One request from `source` (null: 127.0.0.1) read to the close, at most
// `limit` bytes: past them the connection is reset (SO_LINGER 0) instead.
// What came.
inline std::string ask_status(int port, const char* source, const std::string& request,
                              size_t limit = SIZE_MAX)
{
    const int fd = connect_loopback(port, source);
    if (fd < 0)
        return {};
    timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    std::vector<char> buffer(64 * 1024);
    for (ssize_t n; reply.size() < limit && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
        reply.append(buffer.data(), static_cast<size_t>(n));
    if (reply.size() >= limit) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
    return reply;
}

// The operator's status, read whole from 127.0.0.1: the seconds from the
// connect to its last byte, or a negative number when it was not `whole`.
inline double operator_status_s(int port, StatusApi api, const std::string& ask,
                                const std::string& whole)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string got = status_of(api, ask_status(port, nullptr, status_request(api, ask)));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return got == whole ? took.count() : -1.0;
}

// `count` clients that ask for the status and reset after 64 KiB, again and
// again until destroyed: each from an address of its own (127.0.0.2 on), or,
// when `fresh`, every request from an address never seen before (127.1.0.1
// on, kFreshAddresses of them, then again from the first), as a supply of
// new peers does. They may pause (each ends the request it has under way)
// and go on again.
class ResettingAskers {
public:
    static constexpr size_t kResetAfter = 64 * 1024;
    static constexpr uint32_t kFreshAddresses = 2000;

    // `reset_after` SIZE_MAX: each reads its status whole instead.
    ResettingAskers(int port, StatusApi api, const std::string& ask, int count, bool fresh,
                    size_t reset_after = kResetAfter)
        : count_(count), each_(new std::atomic<uint64_t>[static_cast<size_t>(count)]())
    {
        const std::string request = status_request(api, ask);
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, port, request, fresh, i, reset_after] {
                for (;;) {
                    {
                        std::unique_lock<std::mutex> hold(mutex_);
                        changed_.wait(hold, [&] { return stop_ || !pause_; });
                        if (stop_)
                            return;
                        ++asking_;
                    }
                    std::string source;
                    if (fresh) {
                        // Fewer than the builders remember: past them, the
                        // crowd itself, not the lead, is measured.
                        const uint32_t n = 1 + next_fresh_.fetch_add(1) % kFreshAddresses;
                        source = "127.1." + std::to_string(n / 250) + "." +
                                 std::to_string(1 + n % 250);
                    } else {
                        source = "127.0.0." + std::to_string(2 + i);
                    }
                    const std::string got =
                        ask_status(port, source.c_str(), request, reset_after);
                    asked_.fetch_add(1);
                    each_[static_cast<size_t>(i)].fetch_add(1);
                    {
                        std::lock_guard<std::mutex> hold(mutex_);
                        --asking_;
                    }
                    // Refused (no room, or its turn not come in time): asks
                    // again a little later.
                    if (got.size() < kResetAfter)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
    }
    ~ResettingAskers()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    ResettingAskers(const ResettingAskers&) = delete;
    ResettingAskers& operator=(const ResettingAskers&) = delete;

    uint64_t asked() const { return asked_.load(); }
    // The fewest requests one of them has made.
    uint64_t least_asked() const
    {
        uint64_t least = UINT64_MAX;
        for (int i = 0; i < count_; ++i)
            least = std::min(least, each_[static_cast<size_t>(i)].load());
        return count_ > 0 ? least : 0;
    }

    // Asks no more once each has ended the request it has under way (see
    // paused()); go_on() lets them ask again.
    void pause()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        pause_ = true;
    }
    void go_on()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            pause_ = false;
        }
        changed_.notify_all();
    }
    // True once paused and none has a request under way.
    bool paused() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return pause_ && asking_ == 0;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool pause_ = false;
    int asking_ = 0;
    std::atomic<uint64_t> asked_{0};
    const int count_;
    std::unique_ptr<std::atomic<uint64_t>[]> each_;
    std::atomic<uint32_t> next_fresh_{0};
    std::vector<std::thread> threads_;
};

// The middle of `values` (their mean of the two in the middle for an even
// count); a negative value (a status not whole) counts as the largest.
inline double middle_of(std::vector<double> values)
{
    for (double& v : values)
        if (v < 0)
            v = 1e9;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The operator's reads alone and behind others, in turns: each round the
// others pause (their requests ended), the operator reads alone, the others
// go on until they have asked `under_way` more and each has been answered
// once more, and the operator reads behind them. Each round's two reads are
// neighbours in time, so a change of the machine's other load between
// rounds changes both. (An address that paused for longer than the
// builders' quiet time leads with its next request, as the operator does:
// once answered, it asks again at once and leads no more.)
struct OperatorTurns {
    std::vector<double> alone;   // seconds; negative: a read not whole
    std::vector<double> behind;
    uint64_t asked = 0;          // the others' requests in all
    bool under_way = true;       // false: the others stopped getting going

    // The middle of the rounds' ratios (behind over alone, alone taken as
    // at least `floor`); a round with a read not whole counts as the
    // largest.
    double ratio(double floor = 0) const
    {
        std::vector<double> ratios;
        for (size_t i = 0; i < alone.size() && i < behind.size(); ++i)
            ratios.push_back(alone[i] < 0 || behind[i] < 0
                                 ? -1
                                 : behind[i] / std::max(alone[i], floor));
        return ratios.empty() ? 1e9 : middle_of(ratios);
    }
    // Each round's seconds, for a report: "alone/behind ms, ...".
    std::string rounds() const
    {
        std::string text;
        char one[64];
        for (size_t i = 0; i < alone.size() && i < behind.size(); ++i) {
            std::snprintf(one, sizeof one, "%s%.1f/%.1f ms", text.empty() ? "" : ", ",
                          alone[i] * 1e3, behind[i] * 1e3);
            text += one;
        }
        return text;
    }
};

// `rounds` rounds of the operator's `read` (one read of its status after
// the operator's pause: its seconds, negative when not whole) alone and
// behind `others`. `wait_working` waits for a condition while the program
// works (WendaraProcess::wait_while_working).
inline OperatorTurns operator_in_turns(
    ResettingAskers& others, uint64_t under_way, int rounds, const std::function<double()>& read,
    const std::function<bool(const std::function<bool()>&)>& wait_working)
{
    OperatorTurns turns;
    for (int round = 0; round < rounds; ++round) {
        others.pause();
        if (!wait_working([&] { return others.paused(); })) {
            turns.under_way = false;
            break;
        }
        turns.alone.push_back(read());
        const uint64_t before = others.asked();
        const uint64_t least = others.least_asked();
        others.go_on();
        if (!wait_working([&] {
                return others.asked() >= before + under_way && others.least_asked() > least;
            })) {
            turns.under_way = false;
            break;
        }
        turns.behind.push_back(read());
    }
    turns.asked = others.asked();
    return turns;
}

}  // namespace testsupport
