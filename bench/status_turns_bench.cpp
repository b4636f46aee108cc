// An operator's domain status while other addresses ask for costly replies,
// on the real binary (started as the program tests start it: tests/support/
// WendaraProcess.h), every client a real socket on loopback.
//
// The server holds the domain "site": 100 APs of the largest subscription
// the AP port takes (three radios of 16 VAPs, each VAP with the key holders
// of 150 802.11r links its AP reports), subscribed over real WebSocket
// connections; its status {"rrm":{"domain":"site"}} is some 15 MB. `others`
// addresses (127.0.0.2 on, one connection each) ask for that status over
// the web API again and again, each reading it as fast as it comes. After a
// head start of 3 s the operator, at 127.0.0.1, reads the status
// kProbes times over HTTP and kProbes times over TCP, one after the other
// (operator_http_s, operator_tcp_s: from the connect to the last byte; a
// status not whole counts as kProbeTimeoutMs). With others 0 that is the
// status alone: the peer the rest are measured against.
//
// BM_OperatorAsksOnceAmongOthers is the realistic case: the others ask as
// above until each has had its status once (so each is one the builders
// served lately), then the operator asks once over HTTP (operator_once_s)
// and, for comparison, at once again (operator_again_s: now one served
// lately itself, it waits for its turn behind the others).
//
// The goal: an operator's status taken alone in under a second stays under
// a few seconds whatever 100 other addresses ask (before the builders were
// served in turns by address, 20 addresses made it take 6-7 s over HTTP,
// 80 addresses 22 s).

#include "ApSimulator.h"
#include "HttpClient.h"
#include "LoopbackClient.h"
#include "Percentile.h"
#include "StatusSubscription.h"
#include "StatusBench.h"
#include "StatusText.h"
#include "StatusTurns.h"
#include "ReplyBuilders.h"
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

constexpr int kProbes = 5;
constexpr int kProbeTimeoutMs = 60000;

using statusbench::body_of;
using statusbench::kStatus;
using statusbench::post;
using statusbench::read_to_close;

void run_operator(benchmark::State& state, bool once)
{
    const int others = static_cast<int>(state.range(0));
    for (auto _ : state) {
        WendaraProcess p;
        std::vector<std::unique_ptr<ApSimulator>> aps;
        std::string reference;
        if (!statusbench::start_site_or_skip(state, p, aps, reference))
            return;
        const std::atomic<bool> never{false};
        std::this_thread::sleep_for(1s);

        std::atomic<bool> stop{false};
        std::atomic<int> whole{0};
        std::atomic<int> refused{0};
        std::atomic<int> served_once{0};
        std::vector<std::thread> asking;
        for (int i = 0; i < others; ++i) {
            asking.emplace_back([&, i] {
                const std::string source = "127.0.0." + std::to_string(2 + i);
                bool counted = false;
                while (!stop.load()) {
                    const std::string raw = read_to_close(p.api_port, source.c_str(),
                                                          post(kStatus, "HTTP/1.0"), false, stop);
                    if (stop.load())
                        break;
                    if (body_of(raw) == reference) {
                        whole.fetch_add(1);
                        if (!counted) {
                            counted = true;
                            served_once.fetch_add(1);
                        }
                    } else {
                        // Refused for want of room (503): asks again soon.
                        refused.fetch_add(1);
                        std::this_thread::sleep_for(50ms);
                    }
                }
            });
        }
        if (others > 0)
            std::this_thread::sleep_for(3s);
        const auto head_start = Clock::now();
        if (once)
            while (served_once.load() < others && Clock::now() - head_start < 120s)
                std::this_thread::sleep_for(100ms);

        std::vector<double> http_s;
        std::vector<double> tcp_s;
        int not_whole = 0;
        for (int i = 0; i < (once ? 2 : kProbes); ++i) {
            if (once) {
                const auto start = Clock::now();
                const std::string got = body_of(read_to_close(
                    p.api_port, nullptr, post(kStatus, "HTTP/1.0"), false, never));
                http_s.push_back(got == reference ? ms_since(start) / 1000.0
                                                  : kProbeTimeoutMs / 1000.0);
                not_whole += got == reference ? 0 : 1;
                continue;
            }
            auto start = Clock::now();
            std::string got = body_of(read_to_close(p.api_port, nullptr, post(kStatus, "HTTP/1.0"),
                                                    false, never));
            http_s.push_back(got == reference ? ms_since(start) / 1000.0 : kProbeTimeoutMs / 1000.0);
            not_whole += got == reference ? 0 : 1;
            start = Clock::now();
            got = read_to_close(p.cli_port, nullptr, kStatus, false, never);
            tcp_s.push_back(got == reference ? ms_since(start) / 1000.0 : kProbeTimeoutMs / 1000.0);
            not_whole += got == reference ? 0 : 1;
        }
        stop.store(true);
        for (std::thread& t : asking)
            t.join();
        p.signal(SIGKILL);
        aps.clear();
        p.wait(5s);

        state.counters["status_mb"] = static_cast<double>(reference.size()) / 1e6;
        state.counters["others_served_once"] = served_once.load();
        if (once) {
            state.counters["operator_once_s"] = http_s[0];
            state.counters["operator_again_s"] = http_s[1];
            state.counters["operator_not_whole"] = not_whole;
            state.counters["others_whole"] = whole.load();
            state.counters["others_refused"] = refused.load();
            continue;
        }
        state.counters["operator_http_s_p50"] = percentile(http_s, 0.5);
        state.counters["operator_http_s_max"] = percentile(http_s, 1.0);
        state.counters["operator_tcp_s_p50"] = percentile(tcp_s, 0.5);
        state.counters["operator_tcp_s_max"] = percentile(tcp_s, 1.0);
        state.counters["operator_not_whole"] = not_whole;
        state.counters["others_whole"] = whole.load();
        state.counters["others_refused"] = refused.load();
    }
}

void BM_OperatorStatusAmongOthers(benchmark::State& state)
{
    run_operator(state, false);
}

void BM_OperatorAsksOnceAmongOthers(benchmark::State& state)
{
    run_operator(state, true);
}

// As many other addresses as a busy site's operators and scripts, and more.
void among_others(benchmark::internal::Benchmark* b)
{
    b->ArgName("others");
    for (int others : {0, 20, 40, 80, 100})
        b->Arg(others);
    b->Iterations(1)->Unit(benchmark::kSecond);
}

// The operator's status alone and behind others that ask for it and reset
// after 64 KiB, as a ratio measured in one run (tests/support/
// StatusTurns.h), over the API of the argument (0: HTTP, 1: TCP): behind
// 40 addresses of their own, and behind 6 clients each of whose requests
// comes from an address never seen before (a pool of 2,000); then behind 100
// addresses of their own (127.0.0.2 on) that read the status whole, again
// and again. Each read of the operator's comes after the operator's pause
// (tests/support/StatusTurns.h: its budget full again, and long enough for
// it to lead).
void BM_OperatorStatusBehindResets(benchmark::State& state)
{
    const testsupport::StatusApi api =
        state.range(0) == 0 ? testsupport::StatusApi::Http : testsupport::StatusApi::Tcp;
    for (auto _ : state) {
        WendaraProcess p;
        std::vector<std::unique_ptr<ApSimulator>> aps;
        std::string reference;
        if (!statusbench::start_site_or_skip(state, p, aps, reference))
            return;
        const int port = api == testsupport::StatusApi::Http ? p.api_port : p.cli_port;
        const auto operator_s = [&] {
            std::vector<double> took;
            for (int i = 0; i < kProbes; ++i) {
                std::this_thread::sleep_for(testsupport::kOperatorPause);
                const double s = testsupport::operator_status_s(port, api, kStatus, reference);
                took.push_back(s < 0 ? kProbeTimeoutMs / 1000.0 : s);
            }
            return percentile(took, 0.5);
        };
        const double alone = operator_s();
        double behind_40 = 0;
        double behind_new = 0;
        double behind_100_whole = 0;
        {
            testsupport::ResettingAskers others(port, api, kStatus, 40, false);
            std::this_thread::sleep_for(2s);
            behind_40 = operator_s();
        }
        {
            testsupport::ResettingAskers others(port, api, kStatus, 6, true);
            std::this_thread::sleep_for(2s);
            behind_new = operator_s();
        }
        {
            testsupport::ResettingAskers others(port, api, kStatus, 100, false, SIZE_MAX);
            std::this_thread::sleep_for(2s);
            behind_100_whole = operator_s();
        }
        p.signal(SIGKILL);
        aps.clear();
        p.wait(5s);
        state.counters["status_mb"] = static_cast<double>(reference.size()) / 1e6;
        state.counters["alone_s"] = alone;
        state.counters["behind_40_resets_s"] = behind_40;
        state.counters["behind_40_resets_ratio"] = behind_40 / alone;
        state.counters["behind_6_new_s"] = behind_new;
        state.counters["behind_6_new_ratio"] = behind_new / alone;
        state.counters["behind_100_whole_s"] = behind_100_whole;
        state.counters["behind_100_whole_ratio"] = behind_100_whole / alone;
    }
}

BENCHMARK(BM_OperatorStatusBehindResets)
    ->ArgName("tcp")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_OperatorAsksOnceAmongOthers)->Apply(among_others);

BENCHMARK(BM_OperatorStatusAmongOthers)->Apply(among_others);

}  // namespace

BENCHMARK_MAIN();
