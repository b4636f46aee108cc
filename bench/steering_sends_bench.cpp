// What one AP's steering texts make the server send to the other APs of
// its domain, per second of the worker's clock, against the texts' own
// bytes.
//
// The domain: 200 APs, two radios each (2.4 and 5 GHz) serving "corp",
// open to the balancer; every AP hears the radios of AP 0, the sender. AP 0
// sends 600 texts a second (within the overload guard's 1,024),
// "rrm-client-assoc" each: one in ten for one of 6 clients with a weak
// signal (-80 dBm: a probe round, a "rrm-probe-request" to each AP that
// hears it), the others for one of 54 clients with a strong one (-50 dBm:
// the client held, blocked on every serving radio of those APs), in turn. Each second: the 600 texts through the worker's own message
// handling, then the load-balancer and block-list ticks (rounds end,
// block lists go out). Ten seconds are timed after two untimed ones.
// Counted: the bytes of text sent to APs other than the sender, and the
// messages, per second and per text; the texts' own bytes for the ratio.
// Measured before and after the block lists stopped sending a block again
// at every refresh and one AP's texts were bounded in what they make the
// server send (docs/PERFORMANCE.md, "One AP's steering texts").

#include "ApEntry.h"
#include "ApMap.h"
#include "BlacklistSubworker.h"
#include "Config.h"
#include "DomainConfig.h"
#include "JsonReader.h"
#include "Log.h"
#include "MacAddress.h"
#include "Neighbour.h"
#include "QueueMessage.h"
#include "RRM.h"
#include "RrmWorker.h"
#include "TimerQueue.h"

#include "BenchDomain.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kAps = 200;
constexpr int kTextsPerSecond = 600;
constexpr int kClients = 60;
constexpr int kSeconds = 10;

int64_t fake_now = 1000;
int64_t fake_clock() { return fake_now; }

using bench::hex2;

std::string ap_mac(int i) { return bench::ap_mac(i); }
using bench::radio_mac;

std::string header(const std::string& cmd, int ap)
{
    return bench::header(cmd, ap_mac(ap));
}

std::string subscribe_request(int ap)
{
    std::string text = header("subscribe-request", ap) +
                       ",\"factory\":{\"board\":\"tavik-ap\",\"hw\":\"rev-a\",\"serial\":\"SN" +
                       std::to_string(ap) + "\",\"mac\":\"" + ap_mac(ap) + "\"},\"radios\":[";
    for (int id = 0; id < 2; ++id)
        text += std::string(id ? "," : "") + bench::radio_head(id, id ? 36 : 6, id ? "5" : "2") +
                "{\"id\":0,\"ssid\":\"corp\",\"802dot11k\":0,\"802dot11r\":0,\"802dot11v\":0}]}";
    return text + "]}";
}

class CountRegistry : public bench::SinkRegistry {
public:
    using SinkRegistry::SinkRegistry;
    uint64_t bytes_to_others = 0;
    uint64_t messages_to_others = 0;

private:
    void take(const char*, size_t bytes, const BaseSession& session) override
    {
        if (session.id == 1)
            return;
        bytes_to_others += bytes;
        ++messages_to_others;
    }
};

class BenchWorker : public rrm::RrmWorker {
public:
    using RrmWorker::RrmWorker;
    using RrmWorker::load_balancer_tick;
};

BaseSession session_of(int ap)
{
    return bench::session_of(static_cast<uint32_t>(ap + 1));
}

struct Domain : bench::Domain<BenchWorker, CountRegistry> {
    Domain() : bench::Domain<BenchWorker, CountRegistry>(true)
    {
        worker->timers.set_clock(&fake_clock);
        for (int ap = 0; ap < kAps; ++ap)
            deliver(subscribe_request(ap), session_of(ap));
        for (int ap = 1; ap < kAps; ++ap)
            for (int id = 0; id < 2; ++id)
                worker->aps.table.at(rrm::mac_from_string(ap_mac(ap).c_str()))
                    ->visible_members.insert(rrm::mac_from_string(radio_mac(0, id).c_str()),
                                             rrm::Neighbour(-60, 36, 5, 20, 17, 0));
        for (int t = 0; t < kTextsPerSecond; ++t) {
            // One text in ten a weak client (6 of them in turn), the others
            // the 54 strong ones in turn.
            const bool weak = t % 10 == 0;
            const int c = weak ? t / 10 % 6 : 6 + t % 54;
            texts.push_back(header("rrm-client-assoc", 0) + ",\"radio\":1,\"rssi\":" +
                            (weak ? "-80" : "-50") + ",\"sta-mac\":\"0a:00:00:00:00:" +
                            hex2(c) + "\",\"ssid\":\"corp\",\"no-balance\":0,\"need-ack\":1}");
            text_bytes += texts.back().size();
        }
    }
    void second()
    {
        for (const auto& msg : parsed)
            worker->process_message(msg->json, *msg);
        worker->load_balancer_tick();
        worker->subworkers.get_blacklist()->process_timer();
        ++fake_now;
    }
    void parse()
    {
        parsed.clear();
        for (const std::string& text : texts)
            parsed.push_back(
                std::make_unique<rrm::QueueMessage>(rrm::JsonReader(text.c_str()), session_of(0)));
    }

    std::vector<std::string> texts;
    std::vector<std::unique_ptr<rrm::QueueMessage>> parsed;
    uint64_t text_bytes = 0;
};

void BM_OneApsSteeringTexts(benchmark::State& state)
{
    double bytes = 0, messages = 0, seconds = 0, own = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Domain d;
        for (int s = 0; s < 2; ++s) {
            d.parse();
            d.second();
        }
        const uint64_t bytes_before = d.registry->bytes_to_others;
        const uint64_t messages_before = d.registry->messages_to_others;
        state.ResumeTiming();
        for (int s = 0; s < kSeconds; ++s) {
            state.PauseTiming();
            d.parse();
            state.ResumeTiming();
            d.second();
        }
        state.PauseTiming();
        bytes += static_cast<double>(d.registry->bytes_to_others - bytes_before);
        messages += static_cast<double>(d.registry->messages_to_others - messages_before);
        own += static_cast<double>(d.text_bytes) * kSeconds;
        seconds += kSeconds;
        state.ResumeTiming();
    }
    state.counters["sent_MB_per_s"] = bytes / seconds / 1e6;
    state.counters["messages_per_text"] = messages / (seconds * kTextsPerSecond);
    state.counters["times_its_bytes"] = bytes / own;
}
BENCHMARK(BM_OneApsSteeringTexts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
