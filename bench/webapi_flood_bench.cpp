// What one peer of the web API (api_port) costs the operators and the
// memory, on the real binary (started as the program tests start it:
// tests/support/WendaraProcess.h), every client a real socket on loopback.
//
// The server holds the domain "big": 850 simulated APs (3 radios, 16 VAPs
// each), subscribed over real WebSocket connections, whose status
// {"rrm":{"domain":"big"}} is some 5.3 MB. While a flood runs (after a head
// start of 3 s) an operator on 127.0.0.1 sends {"rrm":{}} over HTTP, one
// request after the other, each on a new connection (operator_ms: from the
// connect to the whole answer; 30 s counts for none). Reported: the median
// and the largest of them (p50/max), and the server's resident memory
// before the flood and the most seen during it (sampled every 50 ms).
//
// Floods (the first argument):
//   none:        the same probes without a flood, the peer in the same run;
//   unread_1:    700 connections from 127.0.0.2 ask for the domain status
//                and read nothing (4 KiB receive buffers); a connection the
//                server closes is opened and asks again;
//   unread_22:   the same 700 spread over 22 addresses (127.0.0.2-23);
//   idle_1:      1,500 connections from 127.0.0.2 that send nothing, each
//                opened again as soon as the server closes it;
//   idle_47:     the same 1,500 over 47 addresses (127.0.0.2-48), more than
//                the header buffers can hold;
//   trickle_1, trickle_47: as idle, but each connection sends a request
//                head and then one byte of its body every 4 s.
// The goals: operator_ms below 1,000 in every flood, and under the unread
// floods the server within 512 MB of what it held before.

#include "ApSimulator.h"
#include "HttpClient.h"
#include "WebFlood.h"
#include "Percentile.h"
#include "WendaraProcess.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::HttpConnection;
using testsupport::percentile;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

enum Flood { kNone, kUnread, kIdle, kTrickle };

testsupport::WebFlood::Kind kind_of(Flood flood)
{
    switch (flood) {
    case kUnread:
        return testsupport::WebFlood::kUnread;
    case kTrickle:
        return testsupport::WebFlood::kTrickle;
    default:
        return testsupport::WebFlood::kIdle;
    }
}

constexpr int kAps = 850;
constexpr int kProbes = 10;
constexpr auto kHeadStart = 3s;
constexpr int kProbeTimeoutMs = 30000;
const std::string kStatus = "{\"rrm\":{\"domain\":\"big\"}}";

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident memory of a process, MiB.
double rss_mib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

void BM_WebApiFlood(benchmark::State& state, Flood kind, int connections, int addresses)
{
    for (auto _ : state) {
        WendaraProcess p;
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
        p.write_config("", "\"common\":{\"use_optimization_event\":0,\"use_optimization_time\":0},"
                           "\"domains\":[{\"domain\":\"big\",\"pattern\":\"common\"}]");
        p.start({p.config_path()});
        if (!p.wait_for_port(p.listen_port) || !p.wait_for_port(p.api_port)) {
            state.SkipWithError("the server did not start");
            return;
        }
        std::vector<std::unique_ptr<ApSimulator>> aps;
        for (int i = 0; i < kAps; ++i) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:00:00:%02X:%02X:00", (i >> 8) & 0xff, i & 0xff);
            aps.push_back(std::make_unique<ApSimulator>(ApSpec::typical(mac, "big", 3, 16)));
            if (!aps.back()->connect(p.listen_port) || !aps.back()->subscribe()) {
                state.SkipWithError("an AP did not subscribe");
                return;
            }
        }
        for (auto& ap : aps)
            if (!ap->wait_for("subscribe-response")) {
                state.SkipWithError("an AP was not answered");
                return;
            }
        size_t status_bytes = 0;
        {
            HttpConnection c(p.api_port);
            c.send(post(kStatus));
            status_bytes = c.read_response(30s).body.size();
        }
        std::this_thread::sleep_for(1s);
        const double rss_before = rss_mib(p.pid());

        std::atomic<bool> sampling{true};
        std::atomic<double> rss_peak{rss_before};
        std::thread sampler([&] {
            while (sampling.load()) {
                rss_peak.store(std::max(rss_peak.load(), rss_mib(p.pid())));
                std::this_thread::sleep_for(50ms);
            }
        });

        testsupport::WebFlood flood(kind_of(kind), connections, addresses, p.api_port,
                                    post(kStatus));
        if (kind != kNone)
            flood.start();
        std::this_thread::sleep_for(kHeadStart);

        std::vector<double> operator_ms;
        for (int i = 0; i < kProbes; ++i) {
            const auto start = Clock::now();
            HttpConnection c(p.api_port);
            c.send(post("{\"rrm\":{}}"));
            const testsupport::HttpResponse reply = c.read_response(std::chrono::milliseconds(kProbeTimeoutMs));
            if (reply.status != 200)
                std::fprintf(stderr, "probe %d: status %d after %.0f ms\n", i, reply.status, ms_since(start));
            operator_ms.push_back(reply.status == 200 &&
                                          reply.body.find("\"domains\"") != std::string::npos
                                      ? ms_since(start)
                                      : kProbeTimeoutMs);
            std::this_thread::sleep_for(200ms);
        }
        const uint64_t opened = flood.opened();
        flood.stop();
        sampling.store(false);
        sampler.join();
        p.signal(SIGKILL);
        aps.clear();
        p.wait(5s);

        state.counters["operator_ms_p50"] = percentile(operator_ms, 0.5);
        state.counters["operator_ms_max"] = percentile(operator_ms, 1.0);
        state.counters["rss_before_mib"] = rss_before;
        state.counters["rss_peak_mib"] = rss_peak.load();
        state.counters["status_mb"] = static_cast<double>(status_bytes) / 1e6;
        state.counters["flood_connections"] = static_cast<double>(opened);
    }
}

#define FLOOD(name, kind, connections, addresses)                                   \
    BENCHMARK_CAPTURE(BM_WebApiFlood, name, kind, connections, addresses)           \
        ->Iterations(1)                                                              \
        ->Unit(benchmark::kSecond)
FLOOD(none, kNone, 0, 1);
FLOOD(unread_1, kUnread, 700, 1);
FLOOD(unread_22, kUnread, 700, 22);
FLOOD(idle_1, kIdle, 1500, 1);
FLOOD(idle_47, kIdle, 1500, 47);
FLOOD(trickle_1, kTrickle, 1500, 1);
FLOOD(trickle_47, kTrickle, 1500, 47);
#undef FLOOD

}  // namespace

BENCHMARK_MAIN();
