// What one peer of the web API (api_port) costs the operators and the
// memory, on the real binary (started as the program tests start it:
// tests/support/WendaraProcess.h), every client a real socket on loopback.
//
// The server holds the domain "big": 850 simulated APs (3 radios, 16 VAPs
// each), subscribed over real WebSocket connections, whose status
// {"rrm":{"domain":"big"}} is some 5.3 MB. While a flood runs (after a head
// start of 3 s) an operator on 127.0.0.1 sends {"rrm":{}} over HTTP, one
// request after the other, each on a new connection (operator_ms: from the
// connect to the whole answer; 30 s counts for none), and the same over the
// TCP API (operator_tcp_ms). Reported: the median and the largest of them
// (p50/max), the server's CPU time over the flood and the probes (per cent
// of one core), and its resident memory before the flood and the most seen
// during it (sampled every 50 ms).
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
//                head and then one byte of its body every 4 s;
//   reset_1:     28 connections from 127.0.0.2 ask for the domain status
//                and reset as soon as its answer begins, opened again at
//                once; beside them 4 such connections to the TCP API from
//                127.0.0.1, the plug-in's address;
//   reset_50:    the same with 200 web connections over 50 addresses;
//   reset_fresh: the same with 200 web connections, each from an address
//                of its own (127.1.0.0 on);
//   hello_none:  the server on HTTPS, no flood: the probes' own cost (curl
//                and a TLS handshake each);
//   hello_fresh: the server on HTTPS; 600 connections, each from an address
//                of its own, send one recorded TLS ClientHello (made by
//                openssl s_client) and read nothing, opened again as soon
//                as the server closes them. The operator asks with curl
//                over HTTPS (operator_ms), having been answered once before
//                the flood, and from an address it never used before
//                (operator_new_ms, 127.0.2.x).
// The goals: operator_ms (and operator_tcp_ms) below 1,000 in every flood,
// and under the unread floods the server within 512 MB of what it held
// before.

#include "ApSimulator.h"
#include "HttpClient.h"
#include "WebFlood.h"
#include "OperatorProbe.h"
#include "Percentile.h"
#include "WendaraProcess.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::HttpConnection;
using testsupport::ms_since;
using testsupport::percentile;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

enum Flood { kNone, kUnread, kIdle, kTrickle, kReset, kHello };

testsupport::WebFlood::Kind kind_of(Flood flood)
{
    switch (flood) {
    case kUnread:
        return testsupport::WebFlood::kUnread;
    case kTrickle:
        return testsupport::WebFlood::kTrickle;
    case kReset:
        return testsupport::WebFlood::kReset;
    case kHello:
        return testsupport::WebFlood::kUnread;
    default:
        return testsupport::WebFlood::kIdle;
    }
}

constexpr int kAps = 850;
constexpr int kProbes = 10;
constexpr auto kHeadStart = 3s;
constexpr int kProbeTimeoutMs = 30000;
constexpr std::chrono::milliseconds kProbeTimeout{kProbeTimeoutMs};
const std::string kStatus = "{\"rrm\":{\"domain\":\"big\"}}";

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The first TLS record a client sends (its ClientHello), as openssl
// s_client sends it to a listening socket of ours; empty when it cannot be
// had.
std::string recorded_client_hello()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        return "";
    }
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    const pid_t client = ::fork();
    if (client == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("openssl", "openssl", "s_client", "-connect", target.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string hello;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[4096];
        // A record: 5 bytes of header, the second pair its length.
        while (hello.size() < 5 ||
               hello.size() < 5u + ((static_cast<size_t>(static_cast<unsigned char>(hello[3])) << 8) |
                                    static_cast<unsigned char>(hello[4]))) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            hello.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    ::close(listener);
    if (client > 0) {
        ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
    }
    return hello;
}

// CPU time a process has used, seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0;
    // Fields 3 on; utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
        const bool https = kind == kHello;
        std::string cert;
        std::string hello;
        if (https) {
            hello = recorded_client_hello();
            const std::string folder = p.etc() / "cert";
            ::mkdir(folder.c_str(), 0700);
            cert = folder + "/server.pem";
            const testsupport::ProgramResult made = testsupport::run_program(
                {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                 folder + "/server.key.pem", "-out", cert});
            if (made.exit_code != 0 || hello.size() < 100) {
                state.SkipWithError("no certificate or no recorded ClientHello");
                return;
            }
        }
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
        p.write_config(https ? "\"use_https\":1" : "",
                       "\"common\":{\"use_optimization_event\":0,\"use_optimization_time\":0},"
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
        const std::string url = "https://127.0.0.1:" + std::to_string(p.api_port) + "/";
        // An operator over HTTPS: curl's whole answer, from 127.0.0.1 or
        // from the address given.
        const auto curl = [&](const std::string& body, const std::string& from) {
            std::vector<std::string> args = {"-sS", "-i", "--max-time", "30", "--cacert", cert,
                                             "-d", body, url};
            if (!from.empty())
                args.insert(args.begin(), {"--interface", from});
            return testsupport::parse_http_text(testsupport::run_curl(args).out);
        };
        size_t status_bytes = 0;
        if (https) {
            status_bytes = curl(kStatus, "").body.size();
        } else {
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
                                    https ? hello : post(kStatus));
        // Beside the web floods that reset, the same on the TCP API from the
        // plug-in's address.
        testsupport::WebFlood tcp_flood(testsupport::WebFlood::kReset, 4, 1, p.cli_port, kStatus,
                                        "127.0.0.1");
        const double cpu_before = cpu_seconds(p.pid());
        const auto flood_began = Clock::now();
        if (kind != kNone && connections > 0)
            flood.start();
        if (kind == kReset)
            tcp_flood.start();
        std::this_thread::sleep_for(kHeadStart);

        std::vector<double> operator_ms;
        std::vector<double> operator_tcp_ms;
        std::vector<double> operator_new_ms;
        for (int i = 0; i < kProbes; ++i) {
            auto start = Clock::now();
            if (https) {
                const testsupport::HttpResponse reply = curl("{\"rrm\":{}}", "");
                operator_ms.push_back(reply.status == 200 ? ms_since(start) : kProbeTimeoutMs);
                if (reply.status != 200)
                    std::fprintf(stderr, "probe %d: status %d after %.0f ms\n", i, reply.status,
                                 ms_since(start));
                start = Clock::now();
                const testsupport::HttpResponse fresh =
                    curl("{\"rrm\":{}}", "127.0.2." + std::to_string(1 + i));
                operator_new_ms.push_back(fresh.status == 200 ? ms_since(start) : kProbeTimeoutMs);
            } else {
                int status = 0;
                operator_ms.push_back(
                    testsupport::http_domains_ms(p.api_port, "", kProbeTimeout, &status));
                if (status != 200)
                    std::fprintf(stderr, "probe %d: status %d after %.0f ms\n", i, status,
                                 ms_since(start));
            }
            operator_tcp_ms.push_back(testsupport::tcp_domains_ms(p.cli_port, kProbeTimeout));
            std::this_thread::sleep_for(200ms);
        }
        const double cpu_used = cpu_seconds(p.pid()) - cpu_before;
        const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_began).count();
        const uint64_t opened = flood.opened();
        const uint64_t resets = flood.resets() + tcp_flood.resets();
        flood.stop();
        tcp_flood.stop();
        sampling.store(false);
        sampler.join();
        p.signal(SIGKILL);
        aps.clear();
        p.wait(5s);

        state.counters["operator_ms_p50"] = percentile(operator_ms, 0.5);
        state.counters["operator_ms_max"] = percentile(operator_ms, 1.0);
        state.counters["operator_tcp_ms_p50"] = percentile(operator_tcp_ms, 0.5);
        state.counters["operator_tcp_ms_max"] = percentile(operator_tcp_ms, 1.0);
        if (https) {
            state.counters["operator_new_ms_p50"] = percentile(operator_new_ms, 0.5);
            state.counters["operator_new_ms_max"] = percentile(operator_new_ms, 1.0);
        }
        if (kind == kReset)
            state.counters["resets"] = static_cast<double>(resets);
        state.counters["server_cpu_pct"] = 100.0 * cpu_used / flood_seconds;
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
FLOOD(reset_1, kReset, 28, 1);
FLOOD(reset_50, kReset, 200, 50);
FLOOD(reset_fresh, kReset, 200, 0);
FLOOD(hello_none, kHello, 0, 0);
FLOOD(hello_fresh, kHello, 600, 0);
#undef FLOOD

}  // namespace

BENCHMARK_MAIN();
