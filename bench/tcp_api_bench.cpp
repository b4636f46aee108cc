// Whether the TCP management API answers every request of ordinary clients
// while its 32 slots are contended, on the real binary (started as the
// program tests start it: tests/support/WendaraProcess.h), every client a
// real socket on loopback.
//
// BM_Clients: `clients` threads on 127.0.0.1 each ask {"rrm":{}} ten times,
// one request after the other, each on a new connection and sent `gap_ms`
// after its connect (0: at once, as the plug-in does; 2: a client held up
// between the two, as one in an interpreted language is). clients:1 is the
// same requests without contention, the peer in the same run.
//
// BM_Churn: while a local peer (127.0.0.1) opens connections about as fast
// as the server takes them (10,000 a second at most), sends nothing and
// resets the oldest of its last 64 (`churn`; none: the same probes without
// it, the peer in the same run), and after a head start of 1 s, three
// probes run side by side:
//   late: an operator on 127.0.0.2 sends {"vrrp":{}} 15 ms after each
//     connect, 100 times (late_ms: from the connect to the whole answer);
//   local: a client on 127.0.0.1 (the churn's own address) sends it with
//     its connect, as the plug-in does, until the late operator is done
//     (local_ms);
//   reader: a client on 127.0.0.3 asks for the configured domain list
//     (27,000 domains: some 1.5 MB) and reads it at about 4 MB a second,
//     three times (reader_cut: replies not received whole).
// Reported: the requests not answered (late_lost, local_lost), the
// latencies' median, 99th percentile and largest (p50/p99/max), and the
// connections the churn opened a second (churn_s).
//
// The goals: under the churn every request of the late operator answered
// and no reply cut; with 200 clients every request answered.
//
// WENDARA_TCP_BINARY names another build of the program to run instead (the
// peer: the same clients on an earlier tree).

#include "ConnectionChurn.h"
#include "LoopbackClient.h"
#include "Percentile.h"
#include "WendaraProcess.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ms_since;
using testsupport::percentile;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

// One exchange on a new connection from `source` (null: 127.0.0.1), the
// request sent `gap` after the connect, the answer read at most `chunk`
// bytes every `pause` (no pause: at once). The reply; empty when none came.
std::string exchange(int port, const char* source, const std::string& request,
                     std::chrono::milliseconds gap, size_t chunk = 65536,
                     std::chrono::milliseconds pause = 0ms)
{
    const int fd = testsupport::connect_loopback(port, source);
    if (fd < 0)
        return {};
    if (gap.count() > 0)
        std::this_thread::sleep_for(gap);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    std::vector<char> buffer(chunk);
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        reply.append(buffer.data(), static_cast<size_t>(n));
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    ::close(fd);
    return reply;
}

bool start(WendaraProcess& p, const std::string& rest, benchmark::State& state)
{
    if (const char* peer = std::getenv("WENDARA_TCP_BINARY"); peer && *peer)
        p.set_binary(peer);
    // Records as in production: Debug off.
    p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
    p.write_config("", rest);
    p.start({p.config_path()});
    if (!p.wait_for_port(p.cli_port)) {
        state.SkipWithError("the server did not start");
        return false;
    }
    return true;
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& ms,
            size_t lost)
{
    state.counters[name + "_lost"] = static_cast<double>(lost);
    state.counters[name + "_p50"] = percentile(ms, 0.5);
    state.counters[name + "_p99"] = percentile(ms, 0.99);
    state.counters[name + "_max"] = percentile(ms, 1.0);
}

void BM_Clients(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    const auto gap = std::chrono::milliseconds(state.range(1));
    const int rounds = 10;
    for (auto _ : state) {
        WendaraProcess p;
        if (!start(p, "", state))
            return;
        std::vector<std::vector<double>> ms(static_cast<size_t>(clients));
        std::vector<size_t> lost(static_cast<size_t>(clients), 0);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < clients)
                    std::this_thread::yield();
                for (int round = 0; round < rounds; ++round) {
                    const auto begin = Clock::now();
                    const std::string reply =
                        exchange(p.cli_port, nullptr, "{\"rrm\":{}}", gap);
                    if (reply.find("\"domains\"") == std::string::npos)
                        ++lost[static_cast<size_t>(i)];
                    else
                        ms[static_cast<size_t>(i)].push_back(ms_since(begin));
                }
            });
        for (auto& t : threads)
            t.join();
        std::vector<double> all;
        size_t unanswered = 0;
        for (int i = 0; i < clients; ++i) {
            all.insert(all.end(), ms[static_cast<size_t>(i)].begin(),
                       ms[static_cast<size_t>(i)].end());
            unanswered += lost[static_cast<size_t>(i)];
        }
        report(state, "request", all, unanswered);
        state.counters["requests"] = clients * rounds;
        p.interrupt();
        p.wait(30s);
    }
}

BENCHMARK(BM_Clients)
    ->ArgNames({"clients", "gap_ms"})
    ->Args({1, 0})
    ->Args({200, 0})
    ->Args({200, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_Churn(benchmark::State& state, bool churn)
{
    for (auto _ : state) {
        WendaraProcess p;
        std::string domains = "\"domains\":[";
        for (int i = 0; i < 27000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "domain-%06d", i);
            domains += std::string(i ? "," : "") + "{\"domain\":\"" + name +
                       "\",\"pattern\":\"common\"}";
        }
        if (!start(p, domains + "]", state))
            return;
        const std::string list_request = "{\"cfg\":{\"operation\":\"get\",\"level\":\"domain\"}}";
        const std::string list = exchange(p.cli_port, nullptr, list_request, 0ms);
        const std::string probe = "{\"vrrp\":{}}";

        // 10,000 connects a second at most, ten every millisecond: faster,
        // the backlog overflows, and a connect whose handshake is dropped
        // waits a second for its retry.
        std::unique_ptr<testsupport::ConnectionChurn> churner;
        if (churn)
            churner = std::make_unique<testsupport::ConnectionChurn>(p.cli_port, 10);
        const auto churn_began = Clock::now();
        std::this_thread::sleep_for(1s);

        std::atomic<bool> late_done{false};
        std::vector<double> late_ms, local_ms;
        size_t late_lost = 0, local_lost = 0, reader_cut = 0;
        std::thread late([&] {
            for (int i = 0; i < 100; ++i) {
                const auto begin = Clock::now();
                const std::string reply = exchange(p.cli_port, "127.0.0.2", probe, 15ms);
                if (reply.find("\"role\"") == std::string::npos)
                    ++late_lost;
                else
                    late_ms.push_back(ms_since(begin));
            }
            late_done = true;
        });
        std::thread local([&] {
            while (!late_done) {
                const auto begin = Clock::now();
                const std::string reply = exchange(p.cli_port, nullptr, probe, 0ms);
                if (reply.find("\"role\"") == std::string::npos)
                    ++local_lost;
                else
                    local_ms.push_back(ms_since(begin));
                std::this_thread::sleep_for(5ms);
            }
        });
        std::thread reader([&] {
            for (int i = 0; i < 3; ++i)
                if (exchange(p.cli_port, "127.0.0.3", list_request, 0ms, 65536, 16ms) != list)
                    ++reader_cut;
        });
        late.join();
        local.join();
        reader.join();
        if (churner)
            churner->stop();
        const long opened = churner ? churner->opened() : 0;
        const double seconds = ms_since(churn_began) / 1000.0;

        report(state, "late", late_ms, late_lost);
        report(state, "local", local_ms, local_lost);
        state.counters["reader_cut"] = static_cast<double>(reader_cut);
        state.counters["churn_s"] = static_cast<double>(opened) / seconds;
        p.interrupt();
        p.wait(30s);
    }
}

BENCHMARK_CAPTURE(BM_Churn, none, false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Churn, churn, true)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
