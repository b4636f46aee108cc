// A large domain's status read slowly by several peers at once, on the real
// binary (started as the program tests start it: tests/support/
// WendaraProcess.h), every client a real socket on loopback: what the
// server grows by, and how long operators wait meanwhile.
//
// The server holds the domain "site": 100 APs of the largest subscription
// the AP port takes (three radios of 16 VAPs, each VAP with the key holders
// of 150 802.11r links its AP reports: some 840 KB), subscribed over real
// WebSocket connections; its status {"rrm":{"domain":"site"}} is some 15 MB.
// After a first read of it (the reference), `readers` peers ask for it over
// and over, half over the web API (HTTP/1.0, each from an address of its
// own, 127.0.0.2 on) and half over the TCP API (from 127.0.0.1, the
// plug-in's address), each reading at about 8 MB a second. After a head
// start of 2 s an operator asks 10 times, 200 ms apart, for the domain list
// {"rrm":{}} over HTTP (from 127.0.0.200) and over TCP (operator_ms,
// operator_tcp_ms: from the connect to the whole answer; 30 s counts for
// none), and once for the status itself over HTTP (status_head_ms: until its
// head came; it is then read at once). Reported: the medians and the
// largest (p50/max), the server's resident memory before the readers and
// the most seen while they read (sampled every 50 ms) and their difference
// (growth_mib), its CPU time while they read (per cent of one core), the
// statuses read whole and not (a reply refused, cut or different from the
// reference) and what all readers took a second (read_mb_s).
//
// The goals: the server grows by a few MB, not by the replies; every
// operator request is answered in under 1 s.
//
// WENDARA_STATUS_BINARY names another build of the program to run instead
// (the peer: the same readers and probes on an earlier tree).

#include "ApSimulator.h"
#include "HttpClient.h"
#include "LoopbackClient.h"
#include "OperatorProbe.h"
#include "Percentile.h"
#include "StatusSubscription.h"
#include "StatusBench.h"
#include "StatusText.h"
#include "WendaraProcess.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ApSimulator;
using testsupport::ms_since;
using testsupport::percentile;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

constexpr int kProbes = 10;
constexpr int kProbeTimeoutMs = 30000;
constexpr std::chrono::milliseconds kProbeTimeout{kProbeTimeoutMs};

using statusbench::body_of;
using statusbench::kStatus;
using statusbench::post;
using statusbench::read_to_close;

void BM_StatusReaders(benchmark::State& state)
{
    const int readers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        WendaraProcess p;
        if (const char* peer = std::getenv("WENDARA_STATUS_BINARY"); peer && *peer)
            p.set_binary(peer);
        std::vector<std::unique_ptr<ApSimulator>> aps;
        std::string reference;
        if (!statusbench::start_site_or_skip(state, p, aps, reference))
            return;
        std::this_thread::sleep_for(1s);
        const double rss_before = static_cast<double>(p.rss_kib()) / 1024.0;
        const double cpu_before = p.cpu_seconds();
        const auto began = Clock::now();

        std::atomic<bool> stop{false};
        std::atomic<double> rss_peak{rss_before};
        std::thread sampler([&] {
            while (!stop.load()) {
                rss_peak.store(std::max(rss_peak.load(), static_cast<double>(p.rss_kib()) / 1024.0));
                std::this_thread::sleep_for(50ms);
            }
        });
        std::atomic<int> whole{0};
        std::atomic<int> failed{0};
        std::atomic<uint64_t> bytes_read{0};
        std::vector<std::thread> reading;
        for (int i = 0; i < readers; ++i) {
            reading.emplace_back([&, i] {
                const bool http = i % 2 == 0;
                const std::string source = "127.0.0." + std::to_string(2 + i / 2);
                while (!stop.load()) {
                    const std::string raw =
                        http ? read_to_close(p.api_port, source.c_str(),
                                             post(kStatus, "HTTP/1.0"), true, stop, &bytes_read)
                             : read_to_close(p.cli_port, nullptr, kStatus, true, stop, &bytes_read);
                    if (stop.load())
                        break;
                    const bool same = (http ? body_of(raw) : raw) == reference;
                    (same ? whole : failed).fetch_add(1);
                    if (!same)
                        std::this_thread::sleep_for(100ms);
                }
            });
        }
        std::this_thread::sleep_for(2s);

        std::vector<double> operator_ms;
        std::vector<double> operator_tcp_ms;
        for (int i = 0; i < kProbes; ++i) {
            operator_ms.push_back(testsupport::http_domains_ms(p.api_port, "127.0.0.200",
                                                               kProbeTimeout));
            operator_tcp_ms.push_back(testsupport::tcp_domains_ms(p.cli_port, kProbeTimeout));
            std::this_thread::sleep_for(200ms);
        }
        auto start = Clock::now();
        testsupport::HttpConnection status(p.api_port, "127.0.0.201");
        status.send(post(kStatus, "HTTP/1.1"));
        const testsupport::HttpResponse head =
            status.read_head(std::chrono::milliseconds(kProbeTimeoutMs));
        const double status_head_ms = head.status == 200 ? ms_since(start) : kProbeTimeoutMs;
        const bool status_whole = status.read_response(30s).body == reference;

        stop.store(true);
        for (std::thread& t : reading)
            t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        const double cpu_used = p.cpu_seconds() - cpu_before;
        sampler.join();
        p.signal(SIGKILL);
        aps.clear();
        p.wait(5s);

        state.counters["status_mb"] = static_cast<double>(reference.size()) / 1e6;
        state.counters["rss_before_mib"] = rss_before;
        state.counters["rss_peak_mib"] = rss_peak.load();
        state.counters["growth_mib"] = rss_peak.load() - rss_before;
        state.counters["server_cpu_pct"] = 100.0 * cpu_used / seconds;
        state.counters["read_whole"] = whole.load();
        state.counters["read_not_whole"] = failed.load();
        state.counters["read_mb_s"] = static_cast<double>(bytes_read.load()) / 1e6 / seconds;
        state.counters["operator_ms_p50"] = percentile(operator_ms, 0.5);
        state.counters["operator_ms_max"] = percentile(operator_ms, 1.0);
        state.counters["operator_tcp_ms_p50"] = percentile(operator_tcp_ms, 0.5);
        state.counters["operator_tcp_ms_max"] = percentile(operator_tcp_ms, 1.0);
        state.counters["status_head_ms"] = status_head_ms;
        state.counters["status_whole"] = status_whole ? 1 : 0;
    }
}

BENCHMARK(BM_StatusReaders)
    ->ArgName("readers")
    ->Arg(0)
    ->Arg(12)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
