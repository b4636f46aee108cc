// One address's large APs leaving a domain at once: what their release
// costs the domain worker, in all and in its longest pass (what another
// AP's message may wait for behind it).
//
// The domain: 100 ordinary APs on a 10 x 10 grid, 15 m apart, three radios
// each serving "corp", each hearing the radios of the APs within 40 m; every
// ordinary AP holds 10 strong clients, which the steering holds there with
// blocks on the APs around it. Beside them, N made-up APs of the largest
// legal size (three radios of 2,007 clients each, in their subscriptions'
// "assoclist"), each on its own session, as one address subscribes them.
//
// Timed: the N sessions end (N "drop-session" notices, which the registry
// puts into the worker's force ring, so they come before any AP message),
// then the worker's passes until the release is complete. Each pass is
// what the worker thread does under its lock: the timer pass (which carries
// the work done in shares), then one message. The counters:
// - "longest_pass_ms": the longest of these passes, the most an AP message
//   queued behind the batch waits between two of the worker's turns;
// - "passes": how many passes the batch took (drop notices and shares).
// Measured before and after the release was made linear and cut in shares
// (docs/PERFORMANCE.md, "Releasing many APs at once").

#include "ApEntry.h"
#include "ApMap.h"
#include "Config.h"
#include "DomainConfig.h"
#include "InternalCommands.h"
#include "JsonReader.h"
#include "Log.h"
#include "MacAddress.h"
#include "Neighbour.h"
#include "QueueMessage.h"
#include "RRM.h"
#include "Radio.h"
#include "RrmWorker.h"

#include "BenchDomain.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kColumns = 10;
constexpr int kOrdinary = kColumns * kColumns;
constexpr int kRadios = 3;
constexpr int kClientsPerOrdinary = 10;
constexpr int kClientsPerRadio = 2007;
constexpr double kSpacing = 15.0;
constexpr double kHearing = 40.0;

using bench::hex2;
using bench::radio_mac;

// Ordinary APs 02:00:00:00:ii:00, large ones 06:00:00:ii:ii:00.
std::string ap_mac(int i, bool large)
{
    return bench::ap_mac(i, large ? "06" : "02");
}

double distance(int a, int b)
{
    return bench::grid_distance(a, b, kColumns, kSpacing);
}

using bench::header;

std::string subscribe_request(int i, bool large)
{
    const std::string mac = ap_mac(i, large);
    std::string text = header("subscribe-request", mac) +
                       ",\"factory\":{\"board\":\"tavik-ap\",\"hw\":\"rev-a\",\"serial\":\"SN" +
                       mac + "\",\"mac\":\"" + mac + "\"},\"radios\":[";
    const int channels[] = {6, 36, 37};
    const char* bands[] = {"2", "5", "6"};
    for (int id = 0; id < kRadios; ++id) {
        if (id)
            text += ',';
        text += bench::radio_head(id, channels[id], bands[id]) +
                "{\"id\":0,\"ssid\":\"corp\",\"802dot11k\":0,\"802dot11r\":0,\"802dot11v\":0}]";
        if (large) {
            text += ",\"assoclist\":[";
            for (int c = 0; c < kClientsPerRadio; ++c)
                text += std::string(c ? "," : "") + "{\"mac\":\"0a:" + hex2(i >> 8) + ":" +
                        hex2(i) + ":" + hex2(id) + ":" + hex2(c >> 8) + ":" + hex2(c) +
                        "\",\"ssid\":\"corp\",\"rssi\":-50}";
            text += "]";
        }
        text += "}";
    }
    return text + "]}";
}

class BenchWorker : public rrm::RrmWorker {
public:
    using RrmWorker::RrmWorker;
    using RrmWorker::poll_timers;
};

BaseSession ordinary_session(int i)
{
    return bench::session_of(static_cast<uint32_t>(i + 1));
}

BaseSession large_session(int i)
{
    return bench::session_of(static_cast<uint32_t>(100000 + i));
}

class Domain : public bench::Domain<BenchWorker, bench::SinkRegistry> {
public:
    explicit Domain(int large) : bench::Domain<BenchWorker, bench::SinkRegistry>(true)
    {
        for (int i = 0; i < kOrdinary; ++i)
            deliver(subscribe_request(i, false), ordinary_session(i));
        for (int i = 0; i < kOrdinary; ++i) {
            rrm::ApEntry& entry = *worker->aps.table.at(rrm::mac_from_string(ap_mac(i, false).c_str()));
            for (int other = 0; other < kOrdinary; ++other) {
                if (other == i || distance(i, other) > kHearing)
                    continue;
                for (int id = 0; id < kRadios; ++id)
                    entry.visible_members.insert(rrm::mac_from_string(radio_mac(other, id).c_str()),
                                                 rrm::Neighbour(-60, 36, 5, 20, 17, 0));
            }
        }
        // Strong clients on the ordinary APs: blocked around them.
        for (int i = 0; i < kOrdinary; ++i)
            for (int c = 0; c < kClientsPerOrdinary; ++c)
                deliver(header("rrm-client-assoc", ap_mac(i, false)) + ",\"radio\":1,\"rssi\":-40," +
                            "\"sta-mac\":\"0c:00:00:" + hex2(i) + ":" + hex2(c) +
                            ":01\",\"ssid\":\"corp\",\"no-balance\":0,\"need-ack\":0}",
                        ordinary_session(i));
        for (int i = 0; i < large; ++i)
            deliver(subscribe_request(i, true), large_session(i));
    }
};

double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_ReleaseBatch(benchmark::State& state)
{
    const int large = static_cast<int>(state.range(0));
    double longest = 0;
    double passes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto d = std::make_unique<Domain>(large);
        std::vector<std::unique_ptr<rrm::QueueMessage>> drops;
        for (int i = 0; i < large; ++i) {
            drops.push_back(std::make_unique<rrm::QueueMessage>(
                rrm::JsonReader(rrm::DROP_SESSION_CMD_TEXT), large_session(i)));
            drops.back()->from_server = true;
        }
        state.ResumeTiming();
        // One pass per notice, then passes until nothing of the batch is left.
        for (const auto& drop : drops) {
            const auto start = std::chrono::steady_clock::now();
            d->worker->poll_timers();
            d->worker->process_message(drop->json, *drop);
            longest = std::max(longest, ms_since(start));
            ++passes;
        }
        while (d->worker->releasing()) {
            const auto start = std::chrono::steady_clock::now();
            d->worker->poll_timers();
            longest = std::max(longest, ms_since(start));
            ++passes;
        }
        state.PauseTiming();
        if (d->worker->aps.size() != static_cast<size_t>(kOrdinary))
            state.SkipWithError("the large APs did not leave");
        d.reset();
        state.ResumeTiming();
    }
    state.counters["longest_pass_ms"] = longest;
    state.counters["passes"] = passes / static_cast<double>(state.iterations());
    state.counters["aps"] = large;
}
BENCHMARK(BM_ReleaseBatch)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
