// Access points that stop reading, on the real binary (started as the
// program tests start it: tests/support/WendaraProcess.h), every client on
// 127.0.0.1 over real sockets; Debug records off, as in production.
//
// BM_StuckPeers/stuck:S: a domain of 93 typical tri-band APs (3 radios, 4
// VAPs with 802.11k and 802.11r each; within the full mesh, so every AP's
// "fbt-info" links every other AP: some 400 KB). A first planning cycle,
// forced from the TCP API, plans everybody's links. Then S of them (3 in
// the issue's case; 0 for the peer in the same run) stop reading, and
// those 3 subscribe again 40 times each (each answered with an "fbt-info"
// with a hold of the domain's send window; with S = 0 they read). A second
// cycle is forced; once every working AP has had its "rrm-info", one of
// them renames an SSID, which changes every other one's links. Counters:
//   rrm_info_s    force to the last working AP's "rrm-info" (the cycle's
//                 fixed delays, some 20-40 s, included)
//   spread_s      its first to its last "rrm-info" among the working APs
//   rename_s      rename to the last other working AP's "fbt-info" (the
//                 planning delay of 20 s included)
//   told          working APs that got the cycle's "rrm-info" in time (of
//                 90), and
//   told_rename   those that got the rename's "fbt-info" (of 89)
// A wait ends after kWaitS; what had not come then counts as that long.
//
// BM_ConfigChangedFlood: 300 APs of 48 VAPs in a domain where every
// "rrm-info" lists every VAP of the domain (use_all_ap_balance, some 1 MB
// each); 20 more subscribe and stop reading, and each sends 32
// "rrm-config-changed". Counters: rss_before_mib (before the 20 came),
// growth_mib (the most the server's resident memory grew while they were
// answered, sampled every 20 ms); goal < 100.
//
// WENDARA_SLOW_PEERS_BINARY names another build of the program to run
// instead (the peer: the same work on an earlier tree).

#include "ApSimulator.h"
#include "SlowPeers.h"
#include "WendaraProcess.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::group_ap_mac;
using testsupport::MemoryWatch;
using testsupport::StuckAp;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

constexpr int kWaitS = 180;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string logger_config()
{
    return WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"
                                         "* TRACE:\n    ENABLED = false\n");
}

void start(WendaraProcess& p, const std::string& pattern, benchmark::State& state)
{
    if (const char* peer = std::getenv("WENDARA_SLOW_PEERS_BINARY"); peer && *peer)
        p.set_binary(peer);
    p.write_logger_config(logger_config());
    p.write_config("", "\"patterns\":[" + pattern +
                           "],\"domains\":[{\"domain\":\"site\",\"pattern\":\"slow\"}]");
    p.start({p.config_path()});
    if (!p.wait_for_port(p.listen_port) || !p.wait_for_port(p.cli_port))
        state.SkipWithError("the server did not start");
}

bool force(const WendaraProcess& p)
{
    const std::string reply = testsupport::tcp_exchange(
        p.cli_port, R"({"rrm":{"domain":"site","start_optimization":"true"}})", 30s);
    return reply.find("\"success\"") != std::string::npos;
}

// When each of the APs (but `except`) had more than `before` of `cmd`,
// in seconds from `start`; kWaitS for those that had not by then.
std::vector<double> arrivals(std::vector<std::unique_ptr<ApSimulator>>& aps, const std::string& cmd,
                             const std::vector<size_t>& before, Clock::time_point start,
                             size_t except = SIZE_MAX)
{
    std::vector<double> at(aps.size(), -1);
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < aps.size(); ++i) {
            if (i == except || at[i] >= 0)
                continue;
            if (aps[i]->count(cmd) > before[i])
                at[i] = seconds_since(start);
            else
                all = false;
        }
        if (all || seconds_since(start) > kWaitS)
            break;
        std::this_thread::sleep_for(10ms);
    }
    std::vector<double> out;
    for (size_t i = 0; i < aps.size(); ++i)
        if (i != except)
            out.push_back(at[i] < 0 ? kWaitS : at[i]);
    return out;
}

std::vector<size_t> counts(std::vector<std::unique_ptr<ApSimulator>>& aps, const std::string& cmd)
{
    std::vector<size_t> out;
    for (auto& ap : aps)
        out.push_back(ap->count(cmd));
    return out;
}

size_t in_time(const std::vector<double>& at)
{
    return static_cast<size_t>(std::count_if(at.begin(), at.end(), [](double s) { return s < kWaitS; }));
}

void BM_StuckPeers(benchmark::State& state)
{
    const bool stop_reading = state.range(0) != 0;
    for (auto _ : state) {
        WendaraProcess p;
        start(p, R"({"pattern":"slow","use_optimization_event":0})", state);
        std::vector<std::unique_ptr<ApSimulator>> working;
        for (int i = 0; i < 90; ++i) {
            working.push_back(
                std::make_unique<ApSimulator>(ApSpec::typical(group_ap_mac(0x20, i), "site")));
            if (!working.back()->connect(p.listen_port) || !working.back()->subscribe()) {
                state.SkipWithError("an AP did not connect");
                return;
            }
        }
        std::vector<std::unique_ptr<StuckAp>> stuck;
        for (int i = 0; i < 3; ++i)
            stuck.push_back(std::make_unique<StuckAp>(
                ApSpec::typical(group_ap_mac(0x30, i), "site"), p.listen_port));
        for (auto& ap : working)
            ap->wait_for("subscribe-response", kWaitS * 1000);
        for (auto& ap : stuck)
            ap->send(ap->spec.subscribe_request());
        testsupport::wait_until(
            [&] {
                return std::all_of(stuck.begin(), stuck.end(),
                                   [](const auto& ap) { return ap->links() >= 1; });
            },
            std::chrono::seconds(kWaitS));
        // The first cycle plans the links.
        std::vector<size_t> links = counts(working, "fbt-info");
        if (!force(p)) {
            state.SkipWithError("no forced cycle");
            return;
        }
        arrivals(working, "fbt-info", links, Clock::now());
        testsupport::wait_until(
            [&] {
                return std::all_of(stuck.begin(), stuck.end(),
                                   [](const auto& ap) { return ap->links() >= 2; });
            },
            std::chrono::seconds(kWaitS));

        for (auto& ap : stuck) {
            if (stop_reading)
                ap->pause();
            for (int i = 0; i < 40; ++i)
                ap->send(ap->spec.subscribe_request());
        }
        const std::vector<size_t> infos = counts(working, "rrm-info");
        const auto forced = Clock::now();
        force(p);
        const std::vector<double> info_at = arrivals(working, "rrm-info", infos, forced);

        const std::vector<size_t> before_rename = counts(working, "fbt-info");
        working[0]->update_spec([](ApSpec& spec) {
            for (auto& radio : spec.radios)
                radio.vaps[0].ssid = "renamed";
        });
        const auto renamed = Clock::now();
        working[0]->config_changed();
        const std::vector<double> rename_at = arrivals(working, "fbt-info", before_rename, renamed, 0);

        stuck.clear();
        working.clear();
        p.signal(SIGKILL);
        p.wait(5s);

        state.counters["rrm_info_s"] = *std::max_element(info_at.begin(), info_at.end());
        state.counters["spread_s"] = *std::max_element(info_at.begin(), info_at.end()) -
                                     *std::min_element(info_at.begin(), info_at.end());
        state.counters["rename_s"] = *std::max_element(rename_at.begin(), rename_at.end());
        state.counters["told"] = static_cast<double>(in_time(info_at));
        state.counters["told_rename"] = static_cast<double>(in_time(rename_at));
    }
}
BENCHMARK(BM_StuckPeers)->ArgName("stuck")->Arg(0)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ConfigChangedFlood(benchmark::State& state)
{
    for (auto _ : state) {
        WendaraProcess p;
        start(p, R"({"pattern":"slow","use_optimization_event":0,"use_all_ap_balance":1})", state);
        std::vector<std::unique_ptr<ApSimulator>> working;
        for (int i = 0; i < 300; ++i) {
            working.push_back(std::make_unique<ApSimulator>(
                ApSpec::typical(group_ap_mac(0x20, i), "site", 3, 16)));
            if (!working.back()->connect(p.listen_port) || !working.back()->subscribe()) {
                state.SkipWithError("an AP did not connect");
                return;
            }
        }
        for (auto& ap : working)
            ap->wait_for("subscribe-response", kWaitS * 1000);
        const long before_kib = p.rss_kib();
        MemoryWatch watch(p);
        std::vector<std::unique_ptr<StuckAp>> stuck;
        for (int i = 0; i < 20; ++i) {
            stuck.push_back(std::make_unique<StuckAp>(
                ApSpec::typical(group_ap_mac(0x30, i), "site", 3, 16), p.listen_port));
            stuck.back()->pause();
            stuck.back()->send(stuck.back()->spec.subscribe_request());
        }
        const auto flooding = Clock::now();
        for (int i = 0; i < 32; ++i)
            for (auto& ap : stuck)
                ap->send(ap->spec.config_changed());
        // Until every one is handled (the domain's status counts them).
        testsupport::config_changed_handled(p, "site", 20 * 32, std::chrono::seconds(kWaitS));
        const double handled_s = seconds_since(flooding);
        const long most_kib = watch.stop();
        const size_t answer = working.back()->received("subscribe-response").back().size();

        stuck.clear();
        working.clear();
        p.signal(SIGKILL);
        p.wait(5s);
        state.counters["rss_before_mib"] = static_cast<double>(before_kib) / 1024.0;
        state.counters["growth_mib"] = static_cast<double>(most_kib - before_kib) / 1024.0;
        state.counters["handled_s"] = handled_s;
        state.counters["answer_kib"] = static_cast<double>(answer) / 1024.0;
    }
}
BENCHMARK(BM_ConfigChangedFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
