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
#include <cstdint>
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
// new peers does.
class ResettingAskers {
public:
    static constexpr size_t kResetAfter = 64 * 1024;
    static constexpr uint32_t kFreshAddresses = 2000;

    // `reset_after` SIZE_MAX: each reads its status whole instead.
    ResettingAskers(int port, StatusApi api, const std::string& ask, int count, bool fresh,
                    size_t reset_after = kResetAfter)
    {
        const std::string request = status_request(api, ask);
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, port, request, fresh, i, reset_after] {
                while (!stop_.load()) {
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
                    // Refused (no room, or its turn not come in time): asks
                    // again a little later.
                    if (got.size() < kResetAfter)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
    }
    ~ResettingAskers()
    {
        stop_.store(true);
        for (std::thread& t : threads_)
            t.join();
    }
    ResettingAskers(const ResettingAskers&) = delete;
    ResettingAskers& operator=(const ResettingAskers&) = delete;

    uint64_t asked() const { return asked_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> asked_{0};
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

}  // namespace testsupport
