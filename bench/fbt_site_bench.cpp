// 802.11r planning at the size of real sites, on the real program: N
// typical tri-band access points (tests/support/ApSimulator.h: 3 radios, the
// third on 6 GHz, 4 VAPs with 802.11r on each) on a square grid subscribe
// over real WebSocket connections on 127.0.0.1 to one domain of the real
// `wendara` binary, with default settings and records below Info off. The
// simulated APs answer the planning cycle their subscriptions start (mode
// requests, scans: each AP hears the three radios of every AP within two
// grid steps, 12 APs inside the grid); at its end the server sends every AP
// its "fbt-info". Then an inner AP of the grid comes back with other VAP
// ids (its links read anew, planned as it joins), and the process gets
// SIGINT.
//
// Measured per run, as counters:
//   peak_rss_mib   the server's peak resident memory (VmHWM)     goal < 1024
//   api_max_ms     slowest TCP API domain list, every 100 ms     goal < 100
//   other_max_ms   slowest subscribe round trip of an AP of another
//                  domain, every 250 ms                         goal < 1000
//   links_s        from the cycle's end (the first "rrm-info")
//                  until the last AP holds its links              goal < 60
//   join_s         that AP's subscription until its "fbt-info"
//                  with links for its new VAPs                    goal < 5
//                  (past the full mesh; within it they come with
//                  the next update, some 20 s later)
//   sigint_s       SIGINT until the process has ended (exit 0)    goal < 2
//   cycle_s        last subscription answered until the cycle's end
//   fbt_mib        "fbt-info" text the APs received at the cycle's end
//   remotes        remotes of an inner AP's VAP (36: three radios of
//                  each of the 12 APs it hears; N - 1 times 3 within
//                  the full mesh)
// With a third argument of 1, after the join every AP of the grid is taken
// over: a new connection per AP, all connected first, then each sends the
// AP's own subscription (the same radios and VAPs) at once:
//   takeover_p50_s, takeover_max_s
//                  a takeover's write until its answer
//   takeovers_s    the first takeover sent until the last answered and
//                  its association acked
//   takeover_cpu_per_ap_ms
//                  the server's CPU time over takeovers_s, per AP
//   subscribe_max_s
//                  for comparison, the slowest first subscription of the
//                  storm at the start (sent at once too)
// With a third argument of 2 the takeovers are changed ones: each AP's
// first VAP comes back under another SSID with a new RRB key (a
// configuration pushed, applied by a restart), so each is planned as it
// joins; the counters are the same, and
//   moved_links_s  the first takeover sent until every AP has been told a
//                  link of its moved VAP
//   moved_cpu_per_ap_ms
//                  the server's CPU time over moved_links_s, per AP
// With a third argument of 3 (unchanged) or 4 (changed) the takeovers are
// spread over 30 s, as a pushed configuration reaches a site AP by AP.
// Each takeover's write carries an association that asks for an ack, and an
// ordinary AP of the domain (not taken over) asks an ack every 0.2 s from
// the start:
//   ack_join_max_ms      its slowest ack while the site first joins
//   ack_takeover_max_ms  its slowest ack while the site is taken over
// Linear in the site: takeover_per_ap_ms stays flat from 1,000 to 5,000
// APs, and the ordinary AP is served through the takeovers as through the
// join.
// The latency probes run from the first subscription until SIGINT.
//
// The second argument says whether the run waits for the planning cycle
// (some 40 s of the server's fixed delays whatever the size): the CI smoke
// pass runs only the small case without it (`cycle:0`).
//
// WENDARA_SITE_BINARY names another build of the program to run instead
// (the peer: the same work on an earlier tree). With WENDARA_SITE_KV set the
// site's domain has 802.11k and 802.11v on (as the sample configuration's
// pattern): its APs, whose radios are locked for 802.11v, each get the whole
// domain as their 802.11k list.
//
// The simulated APs read as real ones do: each on a thread of its own takes
// every text as it comes and keeps whole only the "fbt-info" the run looks
// into; the others are counted by their "cmd", read from the text's head
// (ApSimulator::keep_texts_of). Parsing every text whole and holding every
// one (12.8 GB in the bench after ten minutes at 1,000 APs) made them fall
// behind the whole-domain lists, 1 MB to each AP, until the server closed
// the sessions that took nothing for 10 s.

#include "AckProbe.h"
#include "ApSimulator.h"
#include "LoopbackClient.h"
#include "Percentile.h"
#include "WendaraProcess.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
using testsupport::percentile;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The BSSID of radio r of AP `index`: the server gives radio r the AP's MAC
// (02:10:00:HH:LL:00) plus 16 r.
std::string radio_mac(int index, int radio)
{
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:10:00:%02X:%02X:%02X", (index >> 8) & 0xFF, index & 0xFF,
                  radio * 16);
    return mac;
}

std::string ap_mac(int index)
{
    return radio_mac(index, 0);
}

// AP `index` of a grid `side` wide: it hears every AP within two grid
// steps (Euclidean), its three radios each.
ApSpec grid_ap(int index, int count, int side, const std::string& domain)
{
    ApSpec spec = ApSpec::typical(ap_mac(index), domain);
    static const int channels[] = {6, 36, 37};
    static const int bands[] = {2, 5, 6};
    const int x = index % side;
    const int y = index / side;
    std::string scan = "[[";
    bool first = true;
    for (int other = 0; other < count; ++other) {
        if (other == index)
            continue;
        const int dx = other % side - x;
        const int dy = other / side - y;
        const int d2 = dx * dx + dy * dy;
        if (d2 > 4)
            continue;
        for (int r = 0; r < 3; ++r) {
            scan += first ? "" : ",";
            first = false;
            scan += "{\"bssid\":\"" + radio_mac(other, r) + "\",\"channel\":" +
                    std::to_string(channels[r]) + ",\"band\":" + std::to_string(bands[r]) +
                    ",\"rssi\":" + std::to_string(-50 - 6 * d2) +
                    ",\"bandwidth\":20,\"tx-power\":17}";
        }
    }
    spec.rf_environment = scan + "]]";
    // Its clients are steered: the takeovers' associations are answered.
    for (testsupport::SimRadio& radio : spec.radios)
        radio.locked_balancer = 0;
    return spec;
}

std::string logger_config()
{
    // Info and above to the file, as a site runs it.
    return "* GLOBAL:\n"
           "    FORMAT = \"%datetime %level %msg\"\n"
           "    ENABLED = true\n"
           "    TO_FILE = true\n"
           "    TO_STANDARD_OUTPUT = false\n"
           "    MAX_LOG_FILE_SIZE = 0\n"
           "* DEBUG:\n"
           "    ENABLED = false\n"
           "* TRACE:\n"
           "    ENABLED = false\n";
}

// Latency probes running on threads of their own until stopped.
class Probes {
public:
    Probes(int cli_port, int listen_port) : cli_port_(cli_port)
    {
        api_ = std::thread([this] { api_loop(); });
        other_ = std::make_unique<ApSimulator>(ApSpec::typical("02:20:00:00:01:00", "other", 1, 1));
        if (other_->connect(listen_port) && other_->subscribe() &&
            other_->wait_for("subscribe-response", 20000))
            other_thread_ = std::thread([this] { other_loop(); });
        ordinary_ = std::make_unique<testsupport::AckProbe>("02:30:00:00:01:00", "site",
                                                             listen_port);
    }
    ~Probes() { stop(); }

    void stop()
    {
        running_ = false;
        if (api_.joinable())
            api_.join();
        if (other_thread_.joinable())
            other_thread_.join();
        ordinary_->stop();
    }
    // The phase the ordinary AP's acks are counted in: 0 the join, 1 the
    // takeovers, 2 neither.
    void set_phase(int phase) { ordinary_->set_phase(phase); }
    double ack_max_ms(int phase) const { return ordinary_->max_ms(phase); }
    double api_max_ms() const { return api_max_ms_; }
    double other_max_ms() const { return other_max_ms_; }
    int api_failures() const { return api_failures_; }

private:
    void api_loop()
    {
        while (running_) {
            const auto start = Clock::now();
            const std::string reply = testsupport::tcp_exchange(cli_port_, "{\"rrm\":{}}", 30s);
            const double ms = seconds_since(start) * 1000;
            if (reply.find("\"domains\"") == std::string::npos)
                ++api_failures_;
            api_max_ms_ = std::max(api_max_ms_.load(), ms);
            std::this_thread::sleep_until(start + 100ms);
        }
    }
    void other_loop()
    {
        while (running_) {
            const auto start = Clock::now();
            other_->subscribe();
            if (!other_->wait_for("subscribe-response", 30000))
                other_max_ms_ = 30000;
            other_max_ms_ = std::max(other_max_ms_.load(), seconds_since(start) * 1000);
            std::this_thread::sleep_until(start + 250ms);
        }
    }

    const int cli_port_;
    std::atomic<bool> running_{true};
    std::unique_ptr<testsupport::AckProbe> ordinary_;
    std::atomic<double> api_max_ms_{0};
    std::atomic<double> other_max_ms_{0};
    std::atomic<int> api_failures_{0};
    std::thread api_;
    std::unique_ptr<ApSimulator> other_;
    std::thread other_thread_;
};

// Waits until `done` holds, polling every 20 ms; false after the patience.
template <class F>
bool wait_for(F done, std::chrono::seconds patience)
{
    return testsupport::wait_until(done, patience);
}

// The seconds from `start` until each AP has its first "subscribe-response".
std::vector<double> answer_times(const std::vector<std::unique_ptr<ApSimulator>>& aps,
                                 Clock::time_point start, std::chrono::seconds patience)
{
    std::vector<double> times(aps.size(), -1);
    size_t left = aps.size();
    while (left > 0 && Clock::now() - start < patience) {
        for (size_t i = 0; i < aps.size(); ++i)
            if (times[i] < 0 && aps[i]->count("subscribe-response") > 0) {
                times[i] = seconds_since(start);
                --left;
            }
        std::this_thread::sleep_for(2ms);
    }
    return left == 0 ? times : std::vector<double>();
}

void BM_SiteOf80211rAps(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const bool cycle = state.range(1) != 0;
    const bool takeovers = state.range(2) != 0;
    const bool changed = state.range(2) == 2 || state.range(2) == 4;
    const bool spread = state.range(2) >= 3;
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    // A descriptor per AP on this side too.
    const rlimit files{16384, 16384};
    ::setrlimit(RLIMIT_NOFILE, &files);
    for (auto _ : state) {
        state.PauseTiming();
        testsupport::WendaraProcess server;
        server.write_logger_config(logger_config());
        const bool kv = std::getenv("WENDARA_SITE_KV") != nullptr;
        server.write_config(
            "", std::string(kv ? "\"patterns\":[{\"pattern\":\"kv\",\"use_80211v\":1,"
                                 "\"use_80211k\":1}],"
                               : "") +
                    "\"domains\":[{\"domain\":\"site\",\"pattern\":\"" + (kv ? "kv" : "common") +
                    "\"},{\"domain\":\"other\",\"pattern\":\"common\"}]");
        if (const char* peer = std::getenv("WENDARA_SITE_BINARY"))
            server.set_binary(peer);
        server.start({server.config_path()});
        if (!server.wait_for_port(server.cli_port) || !server.wait_for_port(server.listen_port)) {
            state.SkipWithError("the program did not start");
            return;
        }
        state.ResumeTiming();

        std::vector<std::unique_ptr<ApSimulator>> aps;
        aps.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            aps.push_back(std::make_unique<ApSimulator>(grid_ap(i, count, side, "site")));
            aps.back()->keep_texts_of({"fbt-info"});
            if (!aps.back()->connect(server.listen_port, testsupport::ap_source(i))) {
                state.SkipWithError("an AP could not connect");
                return;
            }
        }
        Probes probes(server.cli_port, server.listen_port);
        const auto storm = Clock::now();
        for (auto& ap : aps)
            ap->subscribe();
        const std::vector<double> first = answer_times(aps, storm, 120s);
        if (first.empty()) {
            state.SkipWithError("an AP was not answered");
            return;
        }
        probes.set_phase(2);
        const auto subscribed = Clock::now();

        double cycle_s = 0;
        double links_s = 0;
        double join_s = 0;
        double fbt_mib = 0;
        long remotes = 0;
        bool all_linked = true;
        if (cycle) {
            // The cycle's end: its "rrm-info" reaches the first AP.
            const bool ended = wait_for(
                [&] {
                    for (auto& ap : aps)
                        if (ap->count("rrm-info") > 0)
                            return true;
                    return false;
                },
                600s);
            const auto end = Clock::now();
            cycle_s = std::chrono::duration<double>(end - subscribed).count();
            // Its links: the second "fbt-info" (the first came with the
            // subscription, before any planning).
            const bool linked = ended && wait_for(
                                             [&] {
                                                 for (auto& ap : aps)
                                                     if (ap->count("fbt-info") < 2)
                                                         return false;
                                                 return true;
                                             },
                                             600s);
            links_s = seconds_since(end);
            if (!linked) {
                state.SkipWithError("not every AP got its links");
                return;
            }
            // Every VAP of every AP holds remotes; an inner AP's count.
            size_t bytes = 0;
            for (int i = 0; i < count; ++i) {
                const std::vector<std::string> got = aps[static_cast<size_t>(i)]->received("fbt-info");
                bytes += got.back().size();
                const rrm::JsonReader message(got.back().c_str());
                const rrm::JsonReader vaps = message.child("vaps");
                if (vaps.size() != 12)
                    all_linked = false;
                for (int v = 0; v < vaps.size(); ++v)
                    if (vaps.child(v).child("remotes").size() == 0)
                        all_linked = false;
                if (i == side * (side / 2) + side / 2)
                    remotes = vaps.child(0).child("remotes").size();
            }
            fbt_mib = static_cast<double>(bytes) / (1 << 20);

            // An inner AP comes back with other VAP ids: the domain hears
            // it, and its links are planned as it joins. (A new AP that
            // nobody hears has no partner past the full mesh until its
            // first scan.)
            ApSimulator& joining = *aps[static_cast<size_t>(side * (side / 2) + side / 2)];
            joining.update_spec([](ApSpec& spec) {
                for (testsupport::SimRadio& radio : spec.radios)
                    for (testsupport::SimVap& vap : radio.vaps)
                        vap.id += 4;
            });
            const size_t told_before = joining.count("fbt-info");
            const auto join_start = Clock::now();
            if (joining.subscribe()) {
                const bool told = wait_for(
                    [&] {
                        const std::vector<std::string> got = joining.received("fbt-info");
                        for (size_t k = told_before; k < got.size(); ++k) {
                            const rrm::JsonReader message(got[k].c_str());
                            const rrm::JsonReader first = message.child("vaps").child(0);
                            if (first.get_int("vap_id") >= 4 && first.child("remotes").size() > 0)
                                return true;
                        }
                        return false;
                    },
                    120s);
                join_s = told ? seconds_since(join_start) : -1;
            }
        }

        double takeover_p50_s = 0;
        double takeover_max_s = 0;
        double takeovers_s = 0;
        double moved_links_s = 0;
        double takeover_cpu_s = 0;
        double moved_cpu_s = 0;
        if (cycle && takeovers) {
            std::vector<std::unique_ptr<ApSimulator>> again;
            again.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                ApSpec spec = grid_ap(i, count, side, "site");
                if (changed) {
                    spec.radios[0].vaps[0].ssid = "moved";
                    spec.radios[0].vaps[0].rrb_key = "NEWKEYabcdefghij";
                }
                again.push_back(std::make_unique<ApSimulator>(spec));
                again.back()->keep_texts_of({"fbt-info"});
                if (!again.back()->connect(server.listen_port, testsupport::ap_source(i))) {
                    state.SkipWithError("an AP could not connect again");
                    return;
                }
            }
            probes.set_phase(1);
            const auto start = Clock::now();
            const double cpu_start = server.cpu_seconds();
            // Each takeover's time counts from its own write; spread, the
            // writes go out as the answers are watched.
            const size_t n = again.size();
            std::vector<Clock::time_point> sent(n);
            std::vector<double> times(n, -1);
            size_t next = 0;
            size_t left = n;
            while (left > 0 && Clock::now() - start < 600s) {
                while (next < n && (!spread || Clock::now() >= start + std::chrono::milliseconds(
                                                                          30000 * next / n))) {
                    char client[32];
                    std::snprintf(client, sizeof client, "02:32:00:%02X:%02X:00",
                                  static_cast<unsigned>(next >> 8) & 0xFF,
                                  static_cast<unsigned>(next) & 0xFF);
                    const ApSpec spec = again[next]->spec();
                    again[next]->send_together(
                        {spec.subscribe_request(), testsupport::need_ack_assoc(spec, 0, client)});
                    sent[next++] = Clock::now();
                }
                for (size_t i = 0; i < next; ++i)
                    if (times[i] < 0 && again[i]->count("subscribe-response") > 0) {
                        times[i] = seconds_since(sent[i]);
                        --left;
                    }
                std::this_thread::sleep_for(2ms);
            }
            if (left > 0)
                times.clear();
            // Its ack comes after its answer.
            const bool acked = wait_for(
                [&] {
                    for (size_t i = 0; i < again.size(); ++i)
                        if (again[i]->count("rrm-client-assoc-ack") == 0)
                            return false;
                    return true;
                },
                600s);
            takeover_cpu_s = server.cpu_seconds() - cpu_start;
            probes.set_phase(2);
            if (!acked)
                times.clear();
            if (times.empty()) {
                state.SkipWithError("a takeover was not answered");
                return;
            }
            takeover_p50_s = percentile(times, 0.5);
            takeover_max_s = percentile(times, 1.0);
            takeovers_s = seconds_since(start);
            if (changed) {
                // Each AP's moved VAP linked with moved VAPs of its
                // partners: a remote with the new key.
                std::vector<size_t> read(again.size(), 0);
                std::vector<char> linked(again.size(), 0);
                const bool moved_linked = wait_for(
                    [&] {
                        bool all = true;
                        for (size_t i = 0; i < again.size(); ++i) {
                            if (linked[i])
                                continue;
                            // Each text read once: copying every AP's
                            // texts at each look made this wait, not the
                            // server, the bottleneck at 5,000 APs.
                            for (const auto& [cmd, text] : again[i]->received_since(read[i])) {
                                ++read[i];
                                if (cmd == "fbt-info" &&
                                    text.find("\"remote-r1-kh-key\":\"NEWKEYabcdefghij\"") !=
                                        std::string::npos)
                                    linked[i] = 1;
                            }
                            all = all && linked[i];
                        }
                        return all;
                    },
                    600s);
                moved_links_s = moved_linked ? seconds_since(start) : -1;
                moved_cpu_s = server.cpu_seconds() - cpu_start;
            }
            state.PauseTiming();
            aps.swap(again);
            again.clear();
            state.ResumeTiming();
        }

        probes.stop();
        const long peak_kib = server.peak_rss_kib();
        const auto interrupted = Clock::now();
        server.interrupt();
        const testsupport::WendaraProcess::Exit exit = server.wait(60s);
        const double sigint_s = seconds_since(interrupted);

        state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024;
        state.counters["api_max_ms"] = probes.api_max_ms();
        state.counters["api_failures"] = probes.api_failures();
        state.counters["other_max_ms"] = probes.other_max_ms();
        state.counters["sigint_s"] = sigint_s;
        state.counters["exit_code"] = exit.exited ? exit.code : -1;
        state.counters["subscribe_max_s"] = percentile(first, 1.0);
        if (cycle && takeovers) {
            state.counters["takeover_p50_s"] = takeover_p50_s;
            state.counters["takeover_max_s"] = takeover_max_s;
            state.counters["takeovers_s"] = takeovers_s;
            state.counters["takeover_per_ap_ms"] = takeovers_s * 1000 / count;
            state.counters["takeover_cpu_per_ap_ms"] = takeover_cpu_s * 1000 / count;
            state.counters["ack_join_max_ms"] = probes.ack_max_ms(0);
            state.counters["ack_takeover_max_ms"] = probes.ack_max_ms(1);
            if (changed) {
                state.counters["moved_links_s"] = moved_links_s;
                state.counters["moved_cpu_per_ap_ms"] = moved_cpu_s * 1000 / count;
            }
        }
        if (cycle) {
            state.counters["cycle_s"] = cycle_s;
            state.counters["links_s"] = links_s;
            state.counters["join_s"] = join_s;
            state.counters["fbt_mib"] = fbt_mib;
            state.counters["remotes"] = static_cast<double>(remotes);
            state.counters["all_linked"] = all_linked ? 1 : 0;
        }
        state.PauseTiming();
        aps.clear();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_SiteOf80211rAps)
    ->ArgNames({"aps", "cycle", "takeovers"})
    ->Args({20, 0, 0})
    ->Args({100, 1, 0})
    ->Args({300, 1, 0})
    ->Args({1000, 1, 0})
    ->Args({2000, 1, 0})
    ->Args({1000, 1, 1})
    ->Args({500, 1, 2})
    ->Args({1000, 1, 2})
    ->Args({2000, 1, 2})
    ->Args({3000, 1, 2})
    ->Args({5000, 1, 2})
    ->Args({1000, 1, 3})
    ->Args({3000, 1, 3})
    ->Args({5000, 1, 3})
    ->Args({1000, 1, 4})
    ->Args({3000, 1, 4})
    ->Args({5000, 1, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
