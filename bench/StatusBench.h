#pragma once
// What the benchmarks of large domain statuses share: the largest AP
// subscription the status tests use, a request over HTTP, and a reader of
// one request's answer to the close, at once or paced, and the site they
// measure: a server with one domain of the largest APs, subscribed.

#include "ApSimulator.h"
#include "HttpClient.h"
#include "LoopbackClient.h"
#include "StatusSubscription.h"
#include "WendaraProcess.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace statusbench {

// The site: 100 of the largest APs, 150 links each, in domain "site"; the
// request for its status.
constexpr int kSiteAps = 100;
constexpr int kSiteLinks = 150;
inline const std::string kStatus = R"({"rrm":{"domain":"site"}})";

constexpr size_t kReadBytes = 64 * 1024;
constexpr auto kReadPause = std::chrono::milliseconds(8);  // 64 KiB each: 8 MB a second

inline std::string post(const std::string& body, const char* version)
{
    return std::string("POST / ") + version + "\r\nHost: t\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The subscription of AP number n of `aps` in domain "site": three radios
// of 16 VAPs, each with its key holders and `links` links, and none with
// 802.11v (as the status tests have them).
inline testsupport::ApSpec largest_ap(int n, int aps, int links)
{
    testsupport::StatusAp ap = testsupport::large_ap(n, aps, 16, links);
    for (auto& radio : ap.radios)
        for (testsupport::StatusVap& vap : radio)
            vap.v = false;
    return testsupport::status_subscription(ap, "site");
}

// One request on a new connection from `source` (null: 127.0.0.1), its
// answer read until the server closes, kReadBytes at a time with kReadPause
// after each when `pace` (none: at once). What came.
inline std::string read_to_close(int port, const char* source, const std::string& request,
                                 bool pace, const std::atomic<bool>& stop,
                                 std::atomic<uint64_t>* bytes = nullptr)
{
    const int fd = testsupport::connect_loopback(port, source, pace ? 65536 : 0);
    if (fd < 0)
        return {};
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    std::vector<char> buffer(kReadBytes);
    for (ssize_t n; !stop.load() && (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        reply.append(buffer.data(), static_cast<size_t>(n));
        if (bytes)
            bytes->fetch_add(static_cast<uint64_t>(n));
        if (pace)
            std::this_thread::sleep_for(kReadPause);
    }
    ::close(fd);
    return reply;
}

// The body of an HTTP/1.0 answer read to the close ("" when it was not a
// 200).
inline std::string body_of(const std::string& raw)
{
    testsupport::HttpResponse head;
    const size_t body = testsupport::parse_http_head(raw, head);
    if (body == std::string::npos || head.status != 200)
        return {};
    return raw.substr(body);
}

// Starts `p` (Debug records off, as in production; a pattern that plans
// nothing on AP events and leaves 802.11r to the APs, so the status stays as
// the APs made it) and subscribes the site's APs. The status read whole
// over the TCP API is the reference a whole answer is compared with. The
// reason when the site could not be set up, else empty.
inline std::string start_site(testsupport::WendaraProcess& p,
                              std::vector<std::unique_ptr<testsupport::ApSimulator>>& aps,
                              std::string& reference)
{
    using testsupport::WendaraProcess;
    p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
    p.write_config("",
                   "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,"
                   "\"use_optimization_time\":0,\"use_80211r\":0}],"
                   "\"domains\":[{\"domain\":\"site\",\"pattern\":\"calm\"}]");
    p.start({p.config_path()});
    if (!p.wait_for_port(p.listen_port) || !p.wait_for_port(p.api_port) ||
        !p.wait_for_port(p.cli_port))
        return "the server did not start";
    for (int n = 0; n < kSiteAps; ++n) {
        aps.push_back(
            std::make_unique<testsupport::ApSimulator>(largest_ap(n, kSiteAps, kSiteLinks)));
        if (!aps.back()->connect(p.listen_port) || !aps.back()->subscribe())
            return "an AP did not subscribe";
    }
    for (auto& ap : aps)
        if (!ap->wait_for("subscribe-response", 60000))
            return "an AP was not answered";
    const std::atomic<bool> never{false};
    reference = read_to_close(p.cli_port, nullptr, kStatus, false, never);
    if (reference.size() < (1u << 20))
        return "no status";
    return "";
}

// start_site for one run of `state`: false, with the benchmark skipped and
// why, when the site could not be set up.
inline bool start_site_or_skip(benchmark::State& state, testsupport::WendaraProcess& p,
                               std::vector<std::unique_ptr<testsupport::ApSimulator>>& aps,
                               std::string& reference)
{
    const std::string not_set_up = start_site(p, aps, reference);
    if (not_set_up.empty())
        return true;
    state.SkipWithError(not_set_up.c_str());
    return false;
}

}  // namespace statusbench
