// What one address's flood on the AP port's ingest road costs another
// address's APs, on the real binary (started as the program tests start it:
// tests/support/WendaraProcess.h), over real sockets on loopback addresses of
// their own: the flood comes from 127.0.0.2, the probes from 127.0.0.3 and
// 127.0.0.4.
//
// The server holds two domains: "flooded" and "quiet". A resident AP of
// "quiet" (127.0.0.4) subscribes before the flood. While the flood runs
// (after a head start of 2 s, then 5 s in which the server's CPU is taken),
// probes are taken one after the other:
//   subscribe_ms: a new AP of "quiet" (127.0.0.3) connects and subscribes
//     with 84 KB of text (many reads), and waits for its
//     "subscribe-response";
//   message_ms: the resident AP sends an 84 KB "rrm-config-changed" and waits
//     for the "rrm-info" that answers it.
// Reported: the median and the largest of each (p50/max), the server's CPU
// over the 5 s (cpu_cores, in cores), the texts the flood got into its
// sockets a second (flood_texts_s), the server's peak resident memory
// (peak_rss_mib) and what its log grew by (log_mib).
//
// Floods (the first argument):
//   none:       no flood; the same probes, the baseline in the same run;
//   stalled:    1,000 sessions that never subscribe, each announcing a frame
//               of 1 MiB, sending 64 bytes of it and then nothing (one
//               closed is opened again);
//   trickle:    40 sessions that never subscribe, each sending texts of
//               1 MiB at 40 KB a second (1.6 MB a second in all);
//   stalled_aps: 34 APs of "flooded" that subscribe, then each stop 200 KB
//               into a message of 1 MiB;
//   cheap:      200 sessions, each an AP of "flooded", sending texts the
//               domain does not know as fast as the server takes them (a
//               send buffer of 16 KiB each);
//   malformed:  200 sessions sending texts that do not parse, alike.
// Goals: during any flood, subscribe_ms and message_ms below 1,000, the
// cheap floods under one core.
//
// WENDARA_FLOOD_BINARY names another build of the program to run instead
// (the peer: the same floods on an earlier tree).

#include "ApSimulator.h"
#include "Percentile.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::ms_since;
using testsupport::percentile;
using testsupport::WendaraProcess;
using testsupport::WsTestClient;
using namespace std::chrono_literals;

enum Flood { kNone, kStalled, kTrickle, kStalledAps, kCheap, kMalformed };

constexpr int kProbes = 5;
constexpr auto kHeadStart = 2s;
constexpr auto kCpuWindow = 5s;
// A probe that gets no answer counts as this long.
constexpr int kProbeTimeoutMs = 20000;
constexpr const char* kFlooder = "127.0.0.2";
constexpr size_t kMiB = 1024 * 1024;

std::string ap_mac(int group, int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:%02X:%02X:%02X:00:00", group & 0xff, (n >> 8) & 0xff,
                  n & 0xff);
    return text;
}

// An AP whose messages carry 84 KB (in a member the server does not read).
ApSpec large_ap(const std::string& mac, const std::string& domain)
{
    ApSpec spec = ApSpec::typical(mac, domain, 2, 2);
    spec.radios[0].extra = ",\"padding\":\"" + std::string(84 * 1024, 'p') + "\"";
    return spec;
}

class Flooder {
public:
    Flooder(Flood kind, const WendaraProcess& p) : kind_(kind), p_(p) {}
    ~Flooder() { stop(); }

    void start()
    {
        switch (kind_) {
        case kNone:
            break;
        case kStalled:
            for (int t = 0; t < 10; ++t)
                threads_.emplace_back([this] { stalled(100); });
            break;
        case kTrickle:
            for (int i = 0; i < 40; ++i)
                threads_.emplace_back([this] { trickle(); });
            break;
        case kStalledAps:
            for (int i = 0; i < 34; ++i)
                threads_.emplace_back([this, i] { stalled_ap(i); });
            break;
        case kCheap:
        case kMalformed:
            for (int i = 0; i < 200; ++i)
                threads_.emplace_back([this, i] { texts(i); });
            break;
        }
    }
    void stop()
    {
        running_ = false;
        {
            std::lock_guard<std::mutex> g(fds_mutex_);
            for (int fd : fds_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }
    uint64_t texts_sent() const { return texts_.load(); }

private:
    void track(int fd)
    {
        std::lock_guard<std::mutex> g(fds_mutex_);
        fds_.push_back(fd);
    }

    // `count` sessions, each announcing 1 MiB, sending 64 bytes and then
    // nothing; one the server closes is opened again.
    void stalled(int count)
    {
        std::vector<std::unique_ptr<WsTestClient>> held(static_cast<size_t>(count));
        while (running_) {
            for (auto& c : held) {
                if (!running_)
                    break;
                if (c && c->connected() && !c->eof)
                    continue;
                c = std::make_unique<WsTestClient>();
                c->source = kFlooder;
                if (c->connect(p_.listen_port, "/apb/rrm", "websock-rrm", false, 0, 5s) != 101)
                    continue;
                track(c->fd());
                c->send_frame_start(testsupport::WS_TEXT, kMiB, std::string(64, 'x'));
            }
            for (auto& c : held)
                if (c && c->connected())
                    c->read_frame(0);
            std::this_thread::sleep_for(100ms);
        }
    }

    // Texts of 1 MiB at 40 KB a second.
    void trickle()
    {
        while (running_) {
            WsTestClient c;
            c.source = kFlooder;
            if (c.connect(p_.listen_port, "/apb/rrm", "websock-rrm", false, 0, 5s) != 101) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            track(c.fd());
            size_t sent = 4096;
            if (!c.send_frame_start(testsupport::WS_TEXT, kMiB, std::string(4096, 't')))
                continue;
            while (running_ && sent < kMiB) {
                std::this_thread::sleep_for(100ms);
                if (!c.send_frame_rest(std::string(4096, 't')))
                    break;
                sent += 4096;
            }
            if (sent >= kMiB)
                ++texts_;
        }
    }

    // A subscribed AP that stops 200 KB into a message of 1 MiB.
    void stalled_ap(int n)
    {
        const ApSpec ap = ApSpec::typical(ap_mac(5, n), "flooded", 2, 2);
        WsTestClient c;
        c.source = kFlooder;
        if (c.connect(p_.listen_port, "/apb/rrm", "websock-rrm", false, 0, 10s) != 101)
            return;
        track(c.fd());
        c.send_text(ap.subscribe_request());
        const auto deadline = Clock::now() + 20s;
        bool answered = false;
        while (!answered && running_ && Clock::now() < deadline)
            answered = c.read_text(100).value_or("").find("subscribe-response") != std::string::npos;
        const std::string head = ap.message("rrm-config-changed", ",\"padding\":\"");
        c.send_frame_start(testsupport::WS_TEXT, kMiB, head + std::string(200 * 1024 - head.size(), 'p'));
        while (running_)
            c.read_text(50);
    }

    void texts(int n)
    {
        WsTestClient c;
        c.source = kFlooder;
        if (c.connect(p_.listen_port, "/apb/rrm", "websock-rrm", false, 0, 10s) != 101)
            return;
        track(c.fd());
        // A small send buffer: a sender blocks as soon as the server stops
        // reading, instead of spending this machine's cores on filling
        // megabytes of socket buffer (the flood comes from other machines).
        const int sndbuf = 16 * 1024;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        std::string text = "{\"domain\":";
        if (kind_ == kCheap) {
            const ApSpec ap = ApSpec::typical(ap_mac(6, n), "flooded", 1, 1);
            c.send_text(ap.subscribe_request());
            text = ap.message("rrm-nothing-known");
        }
        // What comes back is never read: a subscription's answer or two.
        while (running_ && c.send_text(text))
            ++texts_;
    }

    Flood kind_;
    const WendaraProcess& p_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> texts_{0};
    std::vector<std::thread> threads_;
    std::mutex fds_mutex_;
    std::vector<int> fds_;
};

long log_bytes(const WendaraProcess& p)
{
    return static_cast<long>(p.all_logs_text().size());
}

void BM_Turns(benchmark::State& state, Flood kind)
{
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur < 8192) {
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    for (auto _ : state) {
        WendaraProcess p;
        if (const char* peer = std::getenv("WENDARA_FLOOD_BINARY"); peer && *peer)
            p.set_binary(peer);
        // Records as in production: Debug off.
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
        p.write_config("", R"("patterns":[{"pattern":"calm","use_optimization_event":0}],)"
                           R"("domains":[{"domain":"flooded","pattern":"calm"},)"
                           R"({"domain":"quiet","pattern":"calm"}])");
        p.start({p.config_path()});
        if (!p.wait_for_port(p.listen_port)) {
            state.SkipWithError("the server did not start");
            return;
        }
        ApSimulator resident(large_ap(ap_mac(1, 0), "quiet"));
        if (!resident.connect(p.listen_port, "127.0.0.4") || !resident.subscribe() ||
            !resident.wait_for("subscribe-response")) {
            state.SkipWithError("the resident AP did not subscribe");
            return;
        }

        const long log_before = log_bytes(p);
        Flooder flood(kind, p);
        const auto flooding = Clock::now();
        flood.start();
        std::this_thread::sleep_for(kHeadStart);
        const double cpu_before = p.cpu_seconds();
        const auto window = Clock::now();
        std::this_thread::sleep_for(kCpuWindow);
        const double cpu_cores =
            (p.cpu_seconds() - cpu_before) /
            std::chrono::duration<double>(Clock::now() - window).count();

        std::vector<double> subscribe_ms, message_ms;
        for (int i = 0; i < kProbes; ++i) {
            ApSimulator ap(large_ap(ap_mac(2, i), "quiet"));
            auto start = Clock::now();
            const bool answered = ap.connect(p.listen_port, "127.0.0.3") && ap.subscribe() &&
                                  ap.wait_for("subscribe-response", kProbeTimeoutMs);
            subscribe_ms.push_back(answered ? ms_since(start) : kProbeTimeoutMs);
            ap.drop();

            const size_t infos = resident.count("rrm-info");
            start = Clock::now();
            const bool informed = resident.config_changed() &&
                                  resident.wait_count("rrm-info", infos + 1, kProbeTimeoutMs);
            message_ms.push_back(informed ? ms_since(start) : kProbeTimeoutMs);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - flooding).count();
        const uint64_t texts = flood.texts_sent();
        const long peak_kib = p.peak_rss_kib();
        const long log_after = log_bytes(p);
        const bool survived = p.running();
        flood.stop();
        p.signal(SIGKILL);
        p.wait(5s);

        state.counters["subscribe_ms_p50"] = percentile(subscribe_ms, 0.5);
        state.counters["subscribe_ms_max"] = percentile(subscribe_ms, 1.0);
        state.counters["message_ms_p50"] = percentile(message_ms, 0.5);
        state.counters["message_ms_max"] = percentile(message_ms, 1.0);
        state.counters["cpu_cores"] = cpu_cores;
        state.counters["flood_texts_s"] = static_cast<double>(texts) / seconds;
        state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024.0;
        state.counters["log_mib"] = static_cast<double>(log_after - log_before) / (1024.0 * 1024.0);
        state.counters["survived"] = survived ? 1 : 0;
    }
}

#define TURNS(name, kind) \
    BENCHMARK_CAPTURE(BM_Turns, name, kind)->Iterations(1)->Unit(benchmark::kSecond)
TURNS(none, kNone);
TURNS(stalled, kStalled);
TURNS(trickle, kTrickle);
TURNS(stalled_aps, kStalledAps);
TURNS(cheap, kCheap);
TURNS(malformed, kMalformed);
#undef TURNS

}  // namespace

BENCHMARK_MAIN();
