// What one peer's flood costs everybody else, on the real binary (started
// as the program tests start it: tests/support/WendaraProcess.h), with every
// client on 127.0.0.1 over real sockets.
//
// The server holds two domains: "flooded", where three simulated APs are
// subscribed, and "quiet". While a flood runs (after a head start of 2 s),
// probes are taken one after the other:
//   subscribe_ms: a new AP of "quiet" connects, subscribes and waits for its
//     "subscribe-response";
//   tcp_ms: the domain list {"rrm":{}} over the TCP API (127.0.0.1), which
//     reads every domain worker, the flooded one too, inside its lock.
// Reported: the median and the largest of each (p50/max), what the flood
// got in (flood_mib_s: MiB a second that the flooding peers got into their
// sockets, head start included), and the server's resident memory before
// the flood and at its peak (rss_before_mib, peak_rss_mib: VmHWM).
//
// WENDARA_FLOOD_BINARY names another build of the program to run instead
// (the peer: the same floods on an earlier tree). Run the costly floods
// under an address-space limit (ulimit -v): an earlier tree takes
// gigabytes.
//
// Floods (the first argument):
//   none:     no flood; the same probes, the baseline in the same run;
//   assoc:    an AP of "flooded" subscribes, then sends "rrm-client-assoc"
//             for itself (weak signal, 30,000 client MACs in turn) as fast
//             as the socket takes them, and never reads what comes back;
//   resubscribe: the same AP sends its subscription again and again, and
//             never reads: each costs the domain worker more than its parse
//             (and an answer that is never taken), so the domain's queue
//             fills;
//   parse:    `peers` connections (the second argument) each send texts of
//             the parser's costliest known shape, just under the 1 MiB
//             message limit, back to back, and never read;
//   assoc_list: `peers` connections send "rrm-client-assoc" for a resident
//             AP of "flooded" carrying a list of one-member objects, 480 KB
//             of text (about 62 MiB once parsed: the attack that took the
//             server past 4 GB in a second when the document bound was
//             64 MiB), back to back, and never read;
//   assoc_fit: the same with the largest such text whose document the
//             parsing threads still take (MAX_DOCUMENT_BYTES, 16 MiB): some
//             200 KB, and nearly 16 MiB once parsed;
//   ..._busy: the same while three APs of "flooded" subscribe again and
//             again and read nothing (resubscribe), so that the domain's
//             worker lags and parsed documents wait for it;
//   tcp_idle: 400 connections to the TCP API from 127.0.0.2 to 127.0.0.9
//             that send nothing, each opened again as soon as the server
//             closes it;
//   tcp_idle_local: the same from 127.0.0.1, the plug-in's own address,
//             which has no share of its own;
//   tcp_slow: 40 connections from 127.0.0.1, opened before the head start,
//             each asking for the configuration's domain list (100,000
//             domains: about 5 MB, far more than the sockets' buffers take
//             while nothing is read) and reading nothing. Its head start is
//             10 s: the CLI thread builds the 40 replies one after the
//             other (some 0.1 s each here), and the probes are to measure
//             the slots the readers hold, not the building.
//   ap_shares: one address (127.0.0.2) opens WebSocket sessions to the AP
//             port as fast as it can and keeps them open, while another
//             (127.0.0.3, `peers` connections at once) subscribes a fresh
//             made-up AP of "flooded" on each connection and drops it; the
//             probes' AP comes from 127.0.0.1. Reported besides:
//             flood_sessions (sessions the first address holds at the end)
//             and flood_aps (subscriptions the second got taken).
// The goal: during any flood, subscribe_ms below 1,000 and tcp_ms below 100,
// and during the costly ones peak_rss_mib below 1,024.
//
// WENDARA_FLOOD_BINARY names another build of the program to run instead
// (the peer: the same floods on an earlier tree).
//
// BM_DescriptorLimit: the AP port at its descriptor limit. The server's
// open-file limit is 512 (which the program cannot raise), so the AP port
// holds some 380 connections; 440 connections try (beyond), and those the
// port does not take wait in the kernel's backlog. Reported: how many were
// upgraded, and the server process's CPU time over 5 s while all of them
// sit there, in percent of one core (cpu_pct). It used to fail accept() in
// a loop at full CPU. The peer, in the same run: the same server with 370
// connections, all taken, none waiting (below). Goal: beyond under 10% of
// a core, about what below costs. WENDARA_FLOOD_BINARY applies here too.
//
// BM_CloseBursts: the AP port with 12,288 descriptors (10,237 connections),
// eight addresses (127.0.0.10 to 127.0.0.17) each holding 1,024
// connections that send nothing, within their shares, each opened again as
// soon as the server closes it: every 10 s thousands of them come due for
// their upgrade together. Meanwhile a subscribed AP of "flooded" (from
// 127.0.0.200) sends "rrm-client-assoc" with "need-ack" every 200 ms and
// waits for each ack (a lost one counts as 10 s). After a head start in
// which the connections are opened, 25 s are measured: the acks' median,
// 99th percentile and largest (ack_ms_p50/p99/max, acks), the connections
// the server closed meanwhile (closes) and the server's CPU in percent of
// one core (cpu_pct). It used to close them all in one pass of its service
// thread, each close walking every connection that waits (the library's
// lists), and the AP waited up to 5 s. Goal: ack_ms_p99 below 100 and
// ack_ms_max below 500. The peer in the same run: idle_1 (one address,
// 1,024 connections).

#include "ApSimulator.h"
#include "LoopbackClient.h"
#include "OperatorProbe.h"
#include "Percentile.h"
#include "SteeringDomain.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"
#include "JsonReader.h"
#include "WebsockServerWorker.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::ms_since;
using testsupport::percentile;
using testsupport::WendaraProcess;
using testsupport::WsTestClient;
using namespace std::chrono_literals;

enum Flood {
    kNone,
    kAssoc,
    kResubscribe,
    kParse,
    kAssocList,
    kAssocFit,
    kTcpIdle,
    kTcpIdleLocal,
    kTcpSlow,
    kApShares
};

// Configured domains besides the two of the probes when the flood asks for
// a long reply: their list is about 5 MB of text.
constexpr int kPaddingDomains = 100000;

constexpr int kProbes = 8;
constexpr auto kHeadStart = 2s;
constexpr auto kSlowHeadStart = 10s;
// A probe that gets no answer counts as this long.
constexpr int kProbeTimeoutMs = 30000;
constexpr std::chrono::milliseconds kProbeTimeout{kProbeTimeoutMs};

// AP n of a group: a base MAC of its own (an AP takes 48 MACs from its
// base).
std::string ap_mac(int group, int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:%02X:00:00:%02X:00", group & 0xff, n & 0xff);
    return text;
}

// Client MAC n.
std::string client_mac(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:EE:00:%02X:%02X:%02X", (n >> 16) & 0xff, (n >> 8) & 0xff,
                  n & 0xff);
    return text;
}

// The parser's costliest shape known: a long array of one-member objects.
std::string costly(size_t size)
{
    std::string text = R"({"service":"rrm","cmd":"x","version":"2.4","domain":"nowhere","list":[)";
    while (text.size() + 12 < size)
        text += R"({"a":0},)";
    text += R"({"a":0}]})";
    return text;
}

// An "rrm-client-assoc" of the AP that carries `items` one-member objects.
std::string assoc_list(const ApSpec& ap, int items)
{
    std::string list = R"(,"list":[{"a":0})";
    for (int i = 1; i < items; ++i)
        list += R"(,{"a":0})";
    return ap.message("rrm-client-assoc", list + "]");
}

// The issue's attack: 480 KB of text.
std::string assoc_list_480k(const ApSpec& ap)
{
    return assoc_list(ap, 480 * 1000 / 8);
}

// The largest such text whose document the parsing threads take.
std::string assoc_list_fitting(const ApSpec& ap)
{
    int fits = 1000;
    int too_many = 200000;
    while (too_many - fits > 100) {
        const int mid = (fits + too_many) / 2;
        const std::string text = assoc_list(ap, mid);
        rrm::JsonReader reader(text.c_str(), static_cast<std::size_t>(8192),
                               rrm::WebsockServerWorker::MAX_DOCUMENT_BYTES);
        (reader.arena_limit_reached() ? too_many : fits) = mid;
    }
    return assoc_list(ap, fits);
}

// Waits up to 20 ms on the connections, closes those the server ended and
// takes them out; how many those were.
long close_ended(std::vector<pollfd>& open)
{
    ::poll(open.data(), open.size(), 20);
    long ended = 0;
    for (size_t i = 0; i < open.size();) {
        if (open[i].revents != 0) {
            char buffer[64];
            if (::recv(open[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                ::close(open[i].fd);
                ++ended;
                open[i] = open.back();
                open.pop_back();
                continue;
            }
        }
        ++i;
    }
    return ended;
}

class Flooder {
public:
    Flooder(Flood kind, int peers, bool busy, const WendaraProcess& p)
        : kind_(kind), peers_(peers), busy_(busy), p_(p)
    {
    }
    ~Flooder() { stop(); }

    void start()
    {
        if (busy_)
            for (int i = 0; i < 3; ++i)
                threads_.emplace_back([this, i] { resubscribe(i); });
        switch (kind_) {
        case kNone:
            break;
        case kAssoc:
        case kResubscribe:
            threads_.emplace_back([this] { own_domain(kind_ == kResubscribe); });
            break;
        case kParse:
            for (int i = 0; i < peers_; ++i)
                threads_.emplace_back([this] { parse(costly(1024 * 1024 - 64)); });
            break;
        case kAssocList:
        case kAssocFit: {
            const ApSpec resident = ApSpec::typical(ap_mac(1, 0), "flooded");
            const std::string text =
                kind_ == kAssocList ? assoc_list_480k(resident) : assoc_list_fitting(resident);
            for (int i = 0; i < peers_; ++i)
                threads_.emplace_back([this, text] { parse(text); });
            break;
        }
        case kTcpIdle:
        case kTcpIdleLocal:
            threads_.emplace_back([this] { tcp_idle(kind_ == kTcpIdleLocal); });
            break;
        case kTcpSlow:
            tcp_slow();
            break;
        case kApShares:
            threads_.emplace_back([this] { ap_sessions(); });
            for (int i = 0; i < peers_; ++i)
                threads_.emplace_back([this, i] { forged_aps(i); });
            break;
        }
    }
    // Sessions the session flood holds, and made-up APs taken.
    int flood_sessions() const { return sessions_.load(); }
    int flood_aps() const { return forged_.load(); }
    void stop()
    {
        running_ = false;
        for (auto& t : threads_)
            t.join();
        threads_.clear();
        for (int fd : slow_)
            ::close(fd);
        slow_.clear();
    }
    uint64_t bytes() const { return bytes_.load(); }

private:
    // One address opens sessions as fast as it can and keeps them.
    void ap_sessions()
    {
        std::vector<std::unique_ptr<WsTestClient>> held;
        while (running_) {
            auto c = std::make_unique<WsTestClient>();
            c->source = "127.0.0.2";
            if (c->connect(p_.listen_port, "/apb/rrm", "websock-rrm", false, 0, 2s) == 101) {
                held.push_back(std::move(c));
                sessions_.store(static_cast<int>(held.size()));
            }
        }
    }
    // Another subscribes a fresh made-up AP on each connection and drops it.
    void forged_aps(int worker)
    {
        for (int n = 0; running_; ++n) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "06:%02X:%02X:%02X:00:00", worker & 0xff,
                          (n >> 8) & 0xff, n & 0xff);
            ApSimulator ap(ApSpec::typical(mac, "flooded"));
            ap.answer_requests = false;
            if (!ap.connect(p_.listen_port, "127.0.0.3") || !ap.subscribe())
                continue;
            const std::string answer = ap.wait_for("subscribe-response", 5000).value_or("");
            if (answer.find("\"success\"") != std::string::npos)
                ++forged_;
            ap.drop();
        }
    }

    void own_domain(bool resubscribe)
    {
        WsTestClient c;
        if (c.connect(p_.listen_port) != 101)
            return;
        {
            std::lock_guard<std::mutex> g(fds_mutex_);
            fds_.push_back(c.fd());
        }
        const ApSpec ap = ApSpec::typical("02:ff:00:00:00:01", "flooded");
        c.send_text(ap.subscribe_request());
        int n = 0;
        while (running_) {
            const std::string text =
                resubscribe ? ap.subscribe_request()
                            : testsupport::client_assoc(ap, 1, -90, client_mac(n++ % 30000), "ssid0", 0, 1);
            // A send that the server does not take blocks; the socket is
            // shut down at the end, which ends it.
            if (!c.send_text(text))
                break;
            bytes_ += text.size();
        }
    }

    // An AP of "flooded" of its own that subscribes again and again.
    void resubscribe(int i)
    {
        const ApSpec ap = ApSpec::typical(ap_mac(3, i), "flooded");
        const std::string text = ap.subscribe_request();
        parse(text);
    }

    void parse(const std::string& text)
    {
        WsTestClient c;
        if (c.connect(p_.listen_port) != 101)
            return;
        {
            std::lock_guard<std::mutex> g(fds_mutex_);
            fds_.push_back(c.fd());
        }
        while (running_ && c.send_text(text))
            bytes_ += text.size();
    }

    void tcp_idle(bool local)
    {
        constexpr int kConnections = 400;
        std::vector<pollfd> open;
        int next = 0;
        while (running_) {
            while (static_cast<int>(open.size()) < kConnections && running_) {
                char source[16];
                std::snprintf(source, sizeof source, "127.0.0.%d", local ? 1 : 2 + next++ % 8);
                const int fd = testsupport::connect_loopback(p_.cli_port, source);
                if (fd < 0)
                    break;
                open.push_back(pollfd{fd, POLLIN, 0});
            }
            close_ended(open);
        }
        for (const pollfd& entry : open)
            ::close(entry.fd);
    }

    // Each asks for a long reply and reads none of it (a small receive
    // buffer, so the server holds nearly all of it).
    void tcp_slow()
    {
        const std::string request = R"({"cfg":{"operation":"get","level":"domain"}})";
        for (int i = 0; i < peers_; ++i) {
            const int fd = testsupport::connect_loopback(p_.cli_port, nullptr, 4096);
            if (fd < 0)
                continue;
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            bytes_ += request.size();
            slow_.push_back(fd);
        }
    }

public:
    // Unblocks senders that wait for the server to take more.
    void shut_down()
    {
        running_ = false;
        std::lock_guard<std::mutex> g(fds_mutex_);
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
    }

private:
    Flood kind_;
    int peers_;
    bool busy_;
    const WendaraProcess& p_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<int> sessions_{0};
    std::atomic<int> forged_{0};
    std::vector<std::thread> threads_;
    std::mutex fds_mutex_;
    std::vector<int> fds_;
    std::vector<int> slow_;
};

void BM_Flood(benchmark::State& state, Flood kind, int peers, bool busy)
{
    for (auto _ : state) {
        WendaraProcess p;
        if (const char* peer = std::getenv("WENDARA_FLOOD_BINARY"); peer && *peer)
            p.set_binary(peer);
        // Records as in production: Debug off.
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
        std::string domains = "\"domains\":[{\"domain\":\"flooded\",\"pattern\":\"common\"},"
                              "{\"domain\":\"quiet\",\"pattern\":\"common\"}";
        if (kind == kTcpSlow)
            for (int i = 0; i < kPaddingDomains; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "padding-%06d", i);
                domains += std::string(",{\"domain\":\"") + name + "\",\"pattern\":\"common\"}";
            }
        p.write_config("", "\"common\":{\"use_all_ap_balance\":1}," + domains + "]");
        p.start({p.config_path()});
        if (!p.wait_for_port(p.listen_port) || !p.wait_for_port(p.cli_port)) {
            state.SkipWithError("the server did not start");
            return;
        }
        std::vector<std::unique_ptr<ApSimulator>> residents;
        for (int i = 0; i < 3; ++i) {
            residents.push_back(
                std::make_unique<ApSimulator>(ApSpec::typical(ap_mac(1, i), "flooded")));
            if (!residents.back()->connect(p.listen_port) || !residents.back()->subscribe() ||
                !residents.back()->wait_for("subscribe-response")) {
                state.SkipWithError("a resident AP did not subscribe");
                return;
            }
        }

        const long rss_before_kib = p.rss_kib();
        Flooder flood(kind, peers, busy, p);
        const auto flooding = Clock::now();
        flood.start();
        std::this_thread::sleep_for(kind == kTcpSlow ? kSlowHeadStart : kHeadStart);

        std::vector<double> subscribe_ms, tcp_ms;
        for (int i = 0; i < kProbes; ++i) {
            ApSimulator ap(ApSpec::typical(ap_mac(2, i), "quiet"));
            auto start = Clock::now();
            const bool answered = ap.connect(p.listen_port) && ap.subscribe() &&
                                  ap.wait_for("subscribe-response", kProbeTimeoutMs);
            subscribe_ms.push_back(answered ? ms_since(start) : kProbeTimeoutMs);
            ap.drop();

            tcp_ms.push_back(testsupport::tcp_domains_ms(p.cli_port, kProbeTimeout));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - flooding).count();
        const uint64_t bytes = flood.bytes();
        const long peak_kib = p.peak_rss_kib();
        const bool survived = p.running();
        flood.shut_down();
        // The server's end of the flooding connections goes with it.
        p.signal(SIGKILL);
        flood.stop();
        residents.clear();
        p.wait(5s);

        state.counters["subscribe_ms_p50"] = percentile(subscribe_ms, 0.5);
        state.counters["subscribe_ms_max"] = percentile(subscribe_ms, 1.0);
        state.counters["tcp_ms_p50"] = percentile(tcp_ms, 0.5);
        state.counters["tcp_ms_max"] = percentile(tcp_ms, 1.0);
        state.counters["flood_mib_s"] = static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
        state.counters["rss_before_mib"] = static_cast<double>(rss_before_kib) / 1024.0;
        state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024.0;
        // 0: the server did not live through the flood (an address-space
        // limit, say).
        state.counters["survived"] = survived ? 1 : 0;
        if (kind == kApShares) {
            state.counters["flood_sessions"] = flood.flood_sessions();
            state.counters["flood_aps"] = flood.flood_aps();
        }
    }
}

void BM_DescriptorLimit(benchmark::State& state, int clients)
{
    // The clients' own descriptors.
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur < 4096) {
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    for (auto _ : state) {
        WendaraProcess p;
        if (const char* peer = std::getenv("WENDARA_FLOOD_BINARY"))
            p.set_binary(peer);
        p.set_fd_limit(512);
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
        p.write_config();
        p.start({p.config_path()});
        if (!p.wait_for_port(p.listen_port)) {
            state.SkipWithError("the server did not start");
            return;
        }
        std::vector<std::unique_ptr<WsTestClient>> open(static_cast<size_t>(clients));
        std::atomic<int> upgraded{0};
        std::vector<std::thread> openers;
        for (int t = 0; t < 20; ++t)
            openers.emplace_back([&, t] {
                for (int i = t; i < clients; i += 20) {
                    auto& c = open[static_cast<size_t>(i)];
                    c = std::make_unique<WsTestClient>();
                    // From twenty addresses, each within its share of the
                    // port (a quarter of it).
                    c->source = "127.0.1." + std::to_string(t + 1);
                    // Those beyond the limit get no answer: 5 s for it.
                    if (c->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, 5s) == 101)
                        ++upgraded;
                }
            });
        for (auto& t : openers)
            t.join();
        const double cpu_before = p.cpu_seconds();
        const auto begin = Clock::now();
        std::this_thread::sleep_for(5s);
        const double cpu = p.cpu_seconds() - cpu_before;
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.counters["upgraded"] = upgraded.load();
        state.counters["cpu_pct"] = 100.0 * cpu / seconds;
        open.clear();
        p.interrupt();
        p.wait(30s);
    }
}

// Connections from `addresses` addresses (127.0.0.10 on), `per_address`
// each, that send nothing; each closed by the server is opened again.
class IdleCrowd {
public:
    IdleCrowd(int port, int addresses, int per_address)
    {
        for (int a = 0; a < addresses; ++a)
            threads_.emplace_back([this, port, a, per_address] { hold(port, a, per_address); });
    }
    ~IdleCrowd() { stop(); }
    void stop()
    {
        running_ = false;
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }
    long opened() const { return opened_.load(); }
    long closed() const { return closed_.load(); }

private:
    void hold(int port, int address, int count)
    {
        const std::string source = "127.0.0." + std::to_string(10 + address);
        std::vector<pollfd> open;
        while (running_) {
            while (static_cast<int>(open.size()) < count && running_) {
                const int fd = testsupport::connect_loopback(port, source.c_str());
                if (fd < 0)
                    break;
                ++opened_;
                open.push_back(pollfd{fd, POLLIN, 0});
            }
            closed_ += close_ended(open);
        }
        for (const pollfd& entry : open)
            ::close(entry.fd);
    }

    std::atomic<bool> running_{true};
    std::atomic<long> opened_{0};
    std::atomic<long> closed_{0};
    std::vector<std::thread> threads_;
};

void BM_CloseBursts(benchmark::State& state, int addresses)
{
    constexpr int kPerAddress = 1024;
    constexpr auto kMeasured = 25s;
    constexpr int kAckTimeoutMs = 10000;
    if (!testsupport::raise_own_fd_limit(static_cast<rlim_t>(addresses) * kPerAddress + 1024)) {
        state.SkipWithError("this process cannot open that many connections");
        return;
    }
    for (auto _ : state) {
        WendaraProcess p;
        if (const char* peer = std::getenv("WENDARA_FLOOD_BINARY"); peer && *peer)
            p.set_binary(peer);
        p.set_fd_limit(12288);
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
        p.write_config("", R"("patterns":[{"pattern":"all","use_optimization_event":0,)"
                           R"("use_balance":1}],"domains":[{"domain":"flooded","pattern":"all"}])");
        p.start({p.config_path()});
        if (!p.wait_for_port(p.listen_port)) {
            state.SkipWithError("the server did not start");
            return;
        }
        ApSpec spec = ApSpec::typical(ap_mac(1, 0), "flooded");
        // Its radios open to the balancer, which acknowledges associations.
        for (auto& radio : spec.radios)
            radio.locked_balancer = 0;
        ApSimulator ap(spec);
        if (!ap.connect(p.listen_port, "127.0.0.200") || !ap.subscribe() ||
            !ap.wait_for("subscribe-response")) {
            state.SkipWithError("the AP did not subscribe");
            return;
        }
        IdleCrowd crowd(p.listen_port, addresses, kPerAddress);
        // The head start: every connection opened once.
        const auto opening = Clock::now();
        while (crowd.opened() < static_cast<long>(addresses) * kPerAddress &&
               Clock::now() - opening < 30s)
            std::this_thread::sleep_for(10ms);

        const double cpu_before = p.cpu_seconds();
        const long closed_before = crowd.closed();
        const auto begin = Clock::now();
        std::vector<double> ack_ms;
        int lost = 0;
        for (int n = 0; Clock::now() - begin < kMeasured; ++n) {
            const auto sent = Clock::now();
            char sta[18];
            std::snprintf(sta, sizeof sta, "0C:00:00:%02X:%02X:%02X", (n >> 16) & 0xff,
                          (n >> 8) & 0xff, n & 0xff);
            ap.send(testsupport::client_assoc(spec, 0, -50, sta, "ssid0", 0, 1));
            if (ap.wait_for("rrm-client-assoc-ack", kAckTimeoutMs)) {
                ack_ms.push_back(ms_since(sent));
            } else {
                ack_ms.push_back(kAckTimeoutMs);
                ++lost;
            }
            std::this_thread::sleep_until(sent + 200ms);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const double cpu = p.cpu_seconds() - cpu_before;
        const long closes = crowd.closed() - closed_before;
        crowd.stop();
        ap.drop();
        p.signal(SIGKILL);
        p.wait(5s);

        state.counters["ack_ms_p50"] = percentile(ack_ms, 0.5);
        state.counters["ack_ms_p99"] = percentile(ack_ms, 0.99);
        state.counters["ack_ms_max"] = percentile(ack_ms, 1.0);
        state.counters["acks"] = static_cast<double>(ack_ms.size() - static_cast<size_t>(lost));
        state.counters["lost"] = lost;
        state.counters["closes"] = static_cast<double>(closes);
        state.counters["cpu_pct"] = 100.0 * cpu / seconds;
    }
}

BENCHMARK_CAPTURE(BM_CloseBursts, idle_1, 1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_CloseBursts, idle_8, 8)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_CAPTURE(BM_DescriptorLimit, below, 370)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_DescriptorLimit, beyond, 440)->Iterations(1)->Unit(benchmark::kSecond);

#define FLOOD(name, kind, peers, busy) \
    BENCHMARK_CAPTURE(BM_Flood, name, kind, peers, busy)->Iterations(1)->Unit(benchmark::kSecond)
FLOOD(none, kNone, 0, false);
FLOOD(assoc, kAssoc, 1, false);
FLOOD(resubscribe, kResubscribe, 1, false);
FLOOD(parse_2, kParse, 2, false);
FLOOD(parse_8, kParse, 8, false);
FLOOD(assoc_list_8, kAssocList, 8, false);
FLOOD(assoc_list_48, kAssocList, 48, false);
FLOOD(assoc_fit_8, kAssocFit, 8, false);
FLOOD(assoc_fit_48, kAssocFit, 48, false);
FLOOD(assoc_list_busy_8, kAssocList, 8, true);
FLOOD(assoc_list_busy_48, kAssocList, 48, true);
FLOOD(assoc_fit_busy_8, kAssocFit, 8, true);
FLOOD(assoc_fit_busy_48, kAssocFit, 48, true);
FLOOD(tcp_idle_400, kTcpIdle, 400, false);
FLOOD(tcp_idle_local_400, kTcpIdleLocal, 400, false);
FLOOD(tcp_slow_40, kTcpSlow, 40, false);
FLOOD(ap_shares_8, kApShares, 8, false);
#undef FLOOD

}  // namespace

BENCHMARK_MAIN();
