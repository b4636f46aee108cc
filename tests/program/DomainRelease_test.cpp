// The real binary while one address drops a thousand large APs of a domain
// at once, over real connections on loopback addresses of their own
// (127.0.0.2 holds the large APs, 127.0.0.3 is a real AP of the same
// domain): the domain releases their clients in time proportional to what
// they held, a share at a time, and the real AP's steering is answered
// meanwhile.
#include "ApSimulator.h"
#include "ServingProgram.h"
#include "SteeringDomain.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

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

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::client_assoc;
using testsupport::ServingProgram;
using testsupport::steering_ap;
using testsupport::WendaraProcess;
using testsupport::WsTestClient;
using namespace std::chrono_literals;

constexpr const char* kLarge = "127.0.0.2";
constexpr const char* kReal = "127.0.0.3";
// Within the 1,024 connections one address may hold. A sanitizer build
// takes a quarter of them: it parses several times slower, and the release
// in one go it would catch (the square of the batch: a sixteenth of the
// 18 s of a thousand) is still seconds there.
constexpr int kBatch = testsupport::kAddressSanitizer ? 250 : 1000;
constexpr int kClientsPerRadio = 2007;
// The most of the batch's subscriptions' CPU time an answer may wait for
// while the batch is released (the release in one go waited for more than
// the subscriptions took).
constexpr double kAnswerShare = 0.25;
const std::string kProbe = "02:00:00:00:01:00";

std::string hex2(int v)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02x", v & 0xff);
    return text;
}

// Large AP i: three radios of 2,007 clients each in its "assoclist", some
// 420 KB of subscription; base MACs 256 apart, so that no two share their
// radios' and VAPs' MACs.
std::string large_subscription(int i)
{
    ApSpec spec = ApSpec::typical("06:00:" + hex2(i >> 8) + ":" + hex2(i) + ":00:00", "lab", 3, 1);
    for (testsupport::SimRadio& radio : spec.radios) {
        std::string list;
        for (int c = 0; c < kClientsPerRadio; ++c)
            list += std::string(c ? "," : "") + "{\"mac\":\"0a:" + hex2(i >> 8) + ":" + hex2(i) +
                    ":" + hex2(radio.id) + ":" + hex2(c >> 8) + ":" + hex2(c) +
                    "\",\"ssid\":\"ssid0\",\"rssi\":-50}";
        radio.extra = ",\"assoclist\":[" + list + "]";
    }
    return spec.subscribe_request();
}

class ProgramDomainRelease : public ServingProgram {
protected:
    ProgramDomainRelease() : ServingProgram(120s) {}
    void SetUp() override
    {
        // A thousand connections of this process.
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        }
        ASSERT_GE(limit.rlim_cur, static_cast<rlim_t>(kBatch + 64));
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"
                                                            "* TRACE:\n    ENABLED = false\n"));
        p.write_config("", R"("patterns":[{"pattern":"calm","use_optimization_event":0,)"
                           R"("away_timeout":3600}],"domains":[{"domain":"lab","pattern":"calm"}])");
        serve({p.config_path()});
    }
};

// How many APs of "lab" wait as deleted, from the domain list (-1: none listed).
long deleted_count(const std::string& list)
{
    const std::string key = R"("name":"lab",)";
    const size_t entry = list.find(key);
    const size_t at = entry == std::string::npos ? entry : list.find(R"("deleted-ap-count":)", entry);
    return at == std::string::npos ? -1 : std::atol(list.c_str() + at + 19);
}

// The address subscribes its thousand APs (each answered "success"), then
// all its connections end. A thousand drop notices reach the domain worker
// ahead of any AP message, and their six million clients are released:
// that took 18 s in one go (the square of the batch: a quarter of it for
// 512), and the real AP's steering answers waited as long, far longer than
// the whole batch took to subscribe. Now each of the real AP's associations
// sent while the batch is released waits for a small part of what the
// subscriptions cost (about a third of a second on an idle machine).
//
// Both are measured in the server's CPU time, in the same run: a loaded
// machine stretches the wall clock of every step, not the server's work.
TEST_F(ProgramDomainRelease, ARealApsSteeringIsAnsweredWhileABatchOfLargeApsIsReleased)
{
    ApSimulator real(steering_ap(kProbe, "lab"));
    ASSERT_TRUE(real.connect(p.listen_port, kReal));
    ASSERT_TRUE(real.subscribe());
    ASSERT_NE(real.wait_for("subscribe-response").value_or("").find(R"("status":"success")"),
              std::string::npos);

    const long rss_before = p.rss_kib();
    const double cpu_before = p.cpu_seconds();
    std::vector<std::unique_ptr<WsTestClient>> large(kBatch);
    std::atomic<int> next{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> subscribers;
    for (int t = 0; t < 8; ++t)
        subscribers.emplace_back([&] {
            for (int i = next++; i < kBatch; i = next++) {
                auto c = std::make_unique<WsTestClient>();
                c->source = kLarge;
                if (c->connect(p.listen_port) != 101 || !c->send_text(large_subscription(i)))
                    continue;
                // Its answer may wait behind the others' subscriptions: the
                // wait goes on while they are answered.
                int seen = taken.load();
                for (;;) {
                    const auto text = c->read_text(60000);
                    if (!text) {
                        if (taken.load() == seen)
                            break;
                        seen = taken.load();
                        continue;
                    }
                    if (testsupport::cmd_of(*text) != "subscribe-response")
                        continue;
                    if (text->find(R"("status":"success")") != std::string::npos)
                        ++taken;
                    break;
                }
                large[i] = std::move(c);
            }
        });
    for (auto& t : subscribers)
        t.join();
    ASSERT_EQ(taken.load(), kBatch);
    const double subscribe_cpu = p.cpu_seconds() - cpu_before;
    RecordProperty("subscribe_cpu_ms", static_cast<int>(subscribe_cpu * 1000));
    // What one such AP costs the server's memory (docs/PERFORMANCE.md, "The
    // budget of the APs kept"), against its estimate of 679,121 bytes.
    if (testsupport::kMemoryIsMeaningful)
        RecordProperty("rss_bytes_per_large_ap",
                       static_cast<int>((p.rss_kib() - rss_before) * 1024 / kBatch));

    // Every connection of the address ends at once.
    const double cpu_at_end = p.cpu_seconds();
    double release_cpu = 0;
    for (auto& c : large)
        if (c)
            ::shutdown(c->fd(), SHUT_RDWR);
    for (auto& c : large)
        if (c)
            c->disconnect();

    // The real AP's strong clients, one association every 200 ms, each
    // asking for its ack (no AP hears it: no round, the ack goes at once),
    // until the whole batch has left the domain (it waits as deleted) and
    // five more after that. A batch that stops leaving for a minute is a
    // fault.
    double slowest_cpu = 0;
    std::chrono::milliseconds slowest{0};
    int after_left = 0;
    long left = -1;
    auto moved = std::chrono::steady_clock::now();
    for (int n = 0; after_left < 5; ++n) {
        const std::string sta = "0c:00:00:" + hex2(n >> 16) + ":" + hex2(n >> 8) + ":" + hex2(n);
        const double cpu_sent = p.cpu_seconds();
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(real.send(client_assoc(real.spec(), 1, -50, sta, "corp", 0, 1)));
        const auto ack = real.wait_for("rrm-client-assoc-ack", 60000);
        ASSERT_TRUE(ack.has_value()) << n;
        EXPECT_NE(ack->find(sta), std::string::npos) << *ack;
        slowest_cpu = std::max(slowest_cpu, p.cpu_seconds() - cpu_sent);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent));
        const long now_left = deleted_count(ask(R"({"rrm":{}})"));
        if (now_left != left) {
            left = now_left;
            moved = std::chrono::steady_clock::now();
            if (left == kBatch)
                release_cpu = p.cpu_seconds() - cpu_at_end;
        }
        if (left == kBatch)
            ++after_left;
        else
            ASSERT_LT(std::chrono::steady_clock::now() - moved, 60s) << left << " of " << kBatch;
        std::this_thread::sleep_for(200ms);
    }
    RecordProperty("slowest_answer_ms", static_cast<int>(slowest.count()));
    RecordProperty("slowest_answer_cpu_ms", static_cast<int>(slowest_cpu * 1000));
    RecordProperty("batch_left_cpu_ms", static_cast<int>(release_cpu * 1000));
    EXPECT_LT(slowest_cpu, kAnswerShare * subscribe_cpu)
        << "the slowest answer waited for " << slowest_cpu << " s of the server's CPU, the "
        << "subscriptions took " << subscribe_cpu << " s";
}

}  // namespace
