// A domain of the largest APs the server takes, on the real program
// (started as the program tests start it: tests/support/WendaraProcess.h)
// with VRRP on: what they make the server keep, send the other APs, back up
// and report, in sum, and what an operator waits meanwhile.
//
// N simulated APs (tests/support/ApSimulator.h), each as large as the
// server keeps one: board and hw of 255 bytes and a serial of 48, three
// radios (2.4, 5 and 6 GHz) of 16 VAPs with 802.11k and 802.11r, the same
// 16 SSIDs of 32 octets on every AP, R0 key holders of 48 octets and RRB keys
// of 64, every channel number 1-233 available, 2,007 associated clients a
// radio, and scans that hear the other APs nearest first on a ring (each
// AP's radios and VAPs: 48 BSSIDs an AP, the first 3,000 of them kept) and
// 500 foreign BSSIDs more, the nearer APs louder. They subscribe over real
// WebSocket connections to one domain with 802.11k and 802.11r on; the
// planning cycle their subscriptions start (some 40 s of the server's fixed
// delays) asks for their scans, runs, and plans the 802.11r links, which
// every AP is sent. The APs answer the cycle's requests one after the
// other, 20 ms apart: 100 answers of 0.8 MB at once overran the room for
// messages being received (32 MiB), and the server closed the sessions
// that did not fit (1013), which is another matter than the sums measured
// here.
//
// Then, each while an operator asks for the domain list over HTTP (from
// 127.0.0.2) and over TCP, one request each every 100 ms:
//   - the domain's status over HTTP ({"rrm":{"domain":"big"}}, 127.0.0.1);
//   - a backup: one AP reports a VAP flag changed, and the backup it causes
//     (vrrp_timeout after the change: 10 s, 1 s in the smoke case) is
//     written.
//
// Counters:
//   sub_mib           the subscriptions the APs sent, all together
//   fbt_max_mib       the largest "fbt-info" an AP received          goal < 4
//   remotes_max       the remotes it named (3,600 at most)
//   fbt_round_mib     the last "fbt-info" of every AP, together
//   info_max_mib      the largest "rrm-info" an AP received
//   rss_mib           the server's resident memory once the domain is
//                     planned and backed up (the domain's own size)
//   peak_rss_mib      its peak over the whole run                     goal < 1024
//   status_mib, status_s
//                     the status reply, and the request until its last byte
//   status_grow_mib   the server's peak while it made and sent it, less
//                     rss_mib                                  goal: a few MB
//   ap_state_kib, ap_fbt_kib
//                     one AP as the AP query gives it, in its state form
//                     and in its 802.11r form ("fbt-links")
//   backup_mib, backup_s
//                     the backup file, and from its temporary file's first
//                     sight until it is in place (5 ms polls)
//   backup_grow_mib   the same peak for the backup              goal: a few MB
//   http_max_ms, tcp_max_ms
//                     the slowest operator request while the status, then
//                     the backup, were made                        goal < 1000
//   probe_failures    operator requests not answered (60 s) or answered
//                     without the domain list
// The status and backup figures depend on how those are made (the status
// as its peer takes it, the backup AP by AP on the VRRP worker's thread);
// the benchmark is the one to run again when that changes.
//
// The smoke pass runs the small case without the cycle (`cycle:0`: no
// scans, no links; the status and the backup all the same).
//
// WENDARA_LARGEST_BINARY names another build of the program to run instead.

#include "ApSimulator.h"
#include "HttpClient.h"
#include "LogFolder.h"
#include "WendaraProcess.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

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
using testsupport::HttpConnection;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

constexpr int kClientsPerRadio = 2007;
constexpr int kForeignBssids = 500;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mib(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

std::string hex2(int value)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// AP i's base MAC; radio r is base + 16 r, its VAP v base + 16 r + v.
std::string bssid(int i, int r, int v)
{
    return "02:50:00:" + hex2(i >> 8) + ":" + hex2(i) + ":" + hex2(r * 16 + v);
}

std::string ssid(int v)
{
    std::string text = "shared-ssid-" + std::to_string(v);
    return text + std::string(32 - text.size(), 's');
}

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// AP i of n, as large as the server keeps one.
ApSpec largest_ap(int i, int n, bool scans)
{
    ApSpec spec = ApSpec::typical(bssid(i, 0, 0), "big", 3, 16);
    spec.board = std::string(255, 'B');
    spec.hw = std::string(255, 'H');
    spec.serial = std::string(31, 'S') + bssid(i, 0, 0);
    std::string channels;
    for (int c = 1; c <= 233; ++c)
        channels += (c > 1 ? " " : "") + std::to_string(c);
    for (testsupport::SimRadio& radio : spec.radios) {
        radio.available_channels = channels;
        for (testsupport::SimVap& vap : radio.vaps) {
            vap.ssid = ssid(vap.id);
            vap.r0 = spec.serial;
            vap.rrb_key = std::string(56, 'k') + hex2(i >> 8) + hex2(i) + hex2(radio.id) + hex2(vap.id);
        }
        std::string clients;
        for (int c = 0; c < kClientsPerRadio; ++c)
            clients += std::string(c ? "," : "") + "{\"mac\":\"0a:" + hex2(i >> 8) + ":" + hex2(i) +
                       ":" + hex2(radio.id) + ":" + hex2(c >> 8) + ":" + hex2(c) + "\",\"ssid\":\"" +
                       ssid(c % 16) + "\",\"rssi\":-60}";
        radio.extra = ",\"assoclist\":[" + clients + "]";
    }
    if (!scans)
        return spec;
    static const int channel_of[] = {6, 36, 37};
    static const int band_of[] = {2, 5, 6};
    std::string scan;
    // The other APs nearest first on the ring, both ways.
    for (int d = 1; d <= n / 2; ++d) {
        std::vector<int> nearest = {(i + d) % n};
        if ((i + n - d) % n != nearest[0])
            nearest.push_back((i + n - d) % n);
        for (int j : nearest)
            for (int r = 0; r < 3; ++r)
                for (int v = 0; v < 16; ++v)
                    scan += std::string(scan.empty() ? "" : ",") + "{\"bssid\":\"" + bssid(j, r, v) +
                            "\",\"channel\":" + std::to_string(channel_of[r]) + ",\"band\":" +
                            std::to_string(band_of[r]) + ",\"rssi\":" + std::to_string(-40 - 2 * d) + "}";
    }
    for (int f = 0; f < kForeignBssids; ++f)
        scan += ",{\"bssid\":\"0e:00:00:" + hex2(i) + ":" + hex2(f >> 8) + ":" + hex2(f) +
                "\",\"channel\":44,\"band\":5,\"rssi\":-90}";
    spec.rf_environment = "[[" + scan + "]]";
    return spec;
}

// Operators asking for the domain list over HTTP and over TCP, one request
// each every 100 ms, until stopped.
class Operators {
public:
    Operators(int api_port, int cli_port)
    {
        http_ = std::thread([this, api_port] {
            loop(http_max_ms_, [api_port] {
                HttpConnection c(api_port, "127.0.0.2");
                c.send(post("{\"rrm\":{}}"));
                const testsupport::HttpResponse reply = c.read_response(60s);
                return reply.status == 200 && reply.body.find("\"domains\"") != std::string::npos;
            });
        });
        tcp_ = std::thread([this, cli_port] {
            loop(tcp_max_ms_, [cli_port] {
                return testsupport::tcp_exchange(cli_port, "{\"rrm\":{}}", 60s).find("\"domains\"") !=
                       std::string::npos;
            });
        });
    }
    ~Operators() { stop(); }
    void stop()
    {
        running_ = false;
        if (http_.joinable())
            http_.join();
        if (tcp_.joinable())
            tcp_.join();
    }
    double http_max_ms() const { return http_max_ms_; }
    double tcp_max_ms() const { return tcp_max_ms_; }
    int failures() const { return failures_; }

private:
    template <class Ask>
    void loop(std::atomic<double>& slowest, Ask ask)
    {
        while (running_) {
            const auto start = Clock::now();
            if (!ask())
                ++failures_;
            slowest.store(std::max(slowest.load(), seconds_since(start) * 1000));
            std::this_thread::sleep_until(start + 100ms);
        }
    }

    std::atomic<bool> running_{true};
    std::atomic<double> http_max_ms_{0};
    std::atomic<double> tcp_max_ms_{0};
    std::atomic<int> failures_{0};
    std::thread http_;
    std::thread tcp_;
};

// The backup file's modification time in nanoseconds; 0 when there is none.
long long modified_ns(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Answers the planning cycle's requests of every AP, one answer every
// 20 ms, until stopped.
class PacedAnswers {
public:
    explicit PacedAnswers(std::vector<std::unique_ptr<ApSimulator>>& aps)
        : aps_(aps), modes_(aps.size(), 0), scans_(aps.size(), 0)
    {
        for (auto& ap : aps_)
            ap->answer_requests = false;
        thread_ = std::thread([this] { loop(); });
    }
    ~PacedAnswers()
    {
        running_ = false;
        thread_.join();
    }

private:
    void loop()
    {
        while (running_) {
            bool sent = false;
            for (size_t i = 0; i < aps_.size() && running_; ++i) {
                ApSimulator& ap = *aps_[i];
                if (ap.count("rrm-request-mode") > modes_[i]) {
                    ++modes_[i];
                    ap.send(ap.spec().mode_response());
                } else if (ap.count("rrm-update") > scans_[i]) {
                    ++scans_[i];
                    ap.send(ap.spec().scan_response());
                } else {
                    continue;
                }
                sent = true;
                std::this_thread::sleep_for(20ms);
            }
            if (!sent)
                std::this_thread::sleep_for(20ms);
        }
    }

    std::vector<std::unique_ptr<ApSimulator>>& aps_;
    std::vector<size_t> modes_;
    std::vector<size_t> scans_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Entries of a folder, "." and ".." left out.
size_t entries_in(const std::string& folder)
{
    size_t n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')) ? 0 : 1;
        ::closedir(d);
    }
    return n;
}

void BM_LargestAps(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const bool cycle = state.range(1) != 0;
    // A backup every change during the cycle would cost the run more than
    // the measurement needs.
    const int vrrp_timeout = cycle ? 10 : 1;
    const rlimit files{16384, 16384};
    ::setrlimit(RLIMIT_NOFILE, &files);
    for (auto _ : state) {
        WendaraProcess server;
        server.write_logger_config(
            WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n* TRACE:\n    ENABLED = false\n"));
        server.write_config("\"vrrp_enabled\":1,\"vrrp_timeout\":" + std::to_string(vrrp_timeout),
                            "\"patterns\":[{\"pattern\":\"large\",\"use_80211k\":1,\"use_80211r\":1,"
                            "\"use_optimization_event\":" +
                                std::string(cycle ? "1" : "0") +
                                "}],\"domains\":[{\"domain\":\"big\",\"pattern\":\"large\"}]");
        server.work().write("keep.mode", "MASTER\n");
        if (const char* other = std::getenv("WENDARA_LARGEST_BINARY"))
            server.set_binary(other);
        server.start({server.config_path()});
        if (!server.wait_for_port(server.cli_port) || !server.wait_for_port(server.listen_port) ||
            !server.wait_for_port(server.api_port)) {
            state.SkipWithError("the program did not start");
            return;
        }

        std::vector<std::unique_ptr<ApSimulator>> aps;
        double sub_bytes = 0;
        for (int i = 0; i < count; ++i) {
            const ApSpec spec = largest_ap(i, count, cycle);
            sub_bytes += static_cast<double>(spec.subscribe_request().size());
            aps.push_back(std::make_unique<ApSimulator>(spec));
            if (!aps.back()->connect(server.listen_port) || !aps.back()->subscribe()) {
                state.SkipWithError("an AP could not subscribe");
                return;
            }
        }
        for (auto& ap : aps)
            if (!ap->wait_for("subscribe-response", 120000)) {
                state.SkipWithError("an AP was not answered");
                return;
            }

        // The cycle: its scans, its run, then each AP's planned links.
        double fbt_max = 0, fbt_round = 0, info_max = 0, remotes_max = 0;
        auto answers = std::make_unique<PacedAnswers>(aps);
        if (cycle) {
            const bool planned = testsupport::wait_until(
                [&] {
                    for (auto& ap : aps) {
                        const std::vector<std::string> told = ap->received("fbt-info");
                        if (ap->count("rrm-info") == 0 || told.size() < 2 ||
                            rrm::JsonReader(told.back().c_str()).child("vaps").child(0).child("remotes").size() == 0)
                            return false;
                    }
                    return true;
                },
                600s);
            if (!planned) {
                state.SkipWithError("the APs did not get their links");
                return;
            }
            for (auto& ap : aps) {
                for (const std::string& text : ap->received("fbt-info")) {
                    if (static_cast<double>(text.size()) <= fbt_max)
                        continue;
                    fbt_max = static_cast<double>(text.size());
                    const rrm::JsonReader message(text.c_str());
                    double remotes = 0;
                    for (int v = 0; v < message.child("vaps").size(); ++v)
                        remotes += message.child("vaps").child(v).child("remotes").size();
                    remotes_max = remotes;
                }
                fbt_round += static_cast<double>(ap->received("fbt-info").back().size());
                for (const std::string& text : ap->received("rrm-info"))
                    info_max = std::max(info_max, static_cast<double>(text.size()));
            }
        }

        // Quiet: the backup holds every AP and nothing has been written for
        // two backup periods.
        const std::string file = server.backup_path() + "/big.json";
        long long last = 0;
        auto since_change = Clock::now();
        const bool quiet = testsupport::wait_until(
            [&] {
                const long long now = modified_ns(file);
                if (now != last) {
                    last = now;
                    since_change = Clock::now();
                }
                return now != 0 && seconds_since(since_change) > 2 * vrrp_timeout;
            },
            900s);
        const std::string backup_text = testsupport::LogFolder::read(file);
        if (!quiet || testsupport::occurrences(backup_text, "\"serial\":") != static_cast<size_t>(count)) {
            state.SkipWithError("the backup did not settle with every AP");
            return;
        }
        const long peak_before_kib = server.peak_rss_kib();
        const double rss = server.rss_kib() / 1024.0;

        // The status over HTTP.
        double status_bytes = 0, status_s = 0, status_grow = 0;
        double http_max = 0, tcp_max = 0;
        int failures = 0;
        {
            server.reset_peak_rss();
            Operators operators(server.api_port, server.cli_port);
            std::this_thread::sleep_for(300ms);
            const auto start = Clock::now();
            HttpConnection c(server.api_port);
            c.send(post("{\"rrm\":{\"domain\":\"big\"}}"));
            const testsupport::HttpResponse reply = c.read_response(900s);
            status_s = seconds_since(start);
            status_bytes = static_cast<double>(reply.body.size());
            std::this_thread::sleep_for(300ms);
            operators.stop();
            status_grow = server.peak_rss_kib() / 1024.0 - rss;
            http_max = operators.http_max_ms();
            tcp_max = operators.tcp_max_ms();
            failures += operators.failures();
            if (reply.status != 200) {
                state.SkipWithError("no status reply");
                return;
            }
        }
        const long peak_status_kib = server.peak_rss_kib();
        // One AP as the AP query gives it: its state, and its 802.11r form.
        auto ap_query = [&](const std::string& extra) {
            HttpConnection c(server.api_port);
            c.send(post("{\"rrm\":{\"domain\":\"big\",\"ap\":\"" + bssid(count / 2, 0, 0) + "\"" +
                        extra + "}}"));
            return static_cast<double>(c.read_response(120s).body.size());
        };
        const double ap_state_bytes = ap_query("");
        const double ap_fbt_bytes = ap_query(",\"fbt-links\":1");

        // A backup: one AP reports a VAP flag changed (802.11k off).
        double backup_s = 0, backup_grow = 0;
        {
            const double before = server.rss_kib() / 1024.0;
            server.reset_peak_rss();
            Operators operators(server.api_port, server.cli_port);
            const long long old = modified_ns(file);
            aps[0]->update_spec([](ApSpec& spec) { spec.radios[0].vaps[0].k = false; });
            aps[0]->config_changed();
            // Its temporary file, then the file renamed over the old one.
            bool started = false;
            bool written = false;
            auto start = Clock::now();
            const auto end = Clock::now() + std::chrono::seconds(60 + 4 * vrrp_timeout) + (cycle ? 900s : 0s);
            while (!written && Clock::now() < end) {
                if (!started && entries_in(server.backup_path()) > 1) {
                    started = true;
                    start = Clock::now();
                }
                written = modified_ns(file) != old;
                std::this_thread::sleep_for(5ms);
            }
            backup_s = seconds_since(start);
            std::this_thread::sleep_for(300ms);
            operators.stop();
            backup_grow = server.peak_rss_kib() / 1024.0 - before;
            http_max = std::max(http_max, operators.http_max_ms());
            tcp_max = std::max(tcp_max, operators.tcp_max_ms());
            failures += operators.failures();
            if (!written) {
                state.SkipWithError("no backup after the change");
                return;
            }
        }
        const long peak_backup_kib = server.peak_rss_kib();
        struct stat st;
        const double backup_bytes = ::stat(file.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;

        answers.reset();
        server.interrupt();
        server.wait(120s);
        aps.clear();

        state.counters["sub_mib"] = mib(sub_bytes);
        if (cycle) {
            state.counters["fbt_max_mib"] = mib(fbt_max);
            state.counters["remotes_max"] = remotes_max;
            state.counters["fbt_round_mib"] = mib(fbt_round);
            state.counters["info_max_mib"] = mib(info_max);
        }
        state.counters["rss_mib"] = rss;
        state.counters["peak_rss_mib"] =
            std::max({peak_before_kib, peak_status_kib, peak_backup_kib}) / 1024.0;
        state.counters["ap_state_kib"] = ap_state_bytes / 1024;
        state.counters["ap_fbt_kib"] = ap_fbt_bytes / 1024;
        state.counters["status_mib"] = mib(status_bytes);
        state.counters["status_s"] = status_s;
        state.counters["status_grow_mib"] = status_grow;
        state.counters["backup_mib"] = mib(backup_bytes);
        state.counters["backup_s"] = backup_s;
        state.counters["backup_grow_mib"] = backup_grow;
        state.counters["http_max_ms"] = http_max;
        state.counters["tcp_max_ms"] = tcp_max;
        state.counters["probe_failures"] = failures;
    }
}

BENCHMARK(BM_LargestAps)
    ->ArgNames({"aps", "cycle"})
    ->Args({4, 0})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
