// The real binary's AP port against addresses that take what the later
// stages of its ingest road give, over real connections on loopback
// addresses of their own, with a real AP of another address beside them:
// sessions that never subscribe give way when the port is full; one
// address's frames take only its share of the room for messages being
// received; and texts that do not parse write one record a period.
#include "ApSimulator.h"
#include "LoopbackClient.h"
#include "PingAnswerer.h"
#include "ServingProgram.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::PingAnswerer;
using testsupport::ServingProgram;
using testsupport::WsTestClient;
using namespace std::chrono_literals;
using testsupport::closed_by_server;
using testsupport::occurrences;
using testsupport::raise_own_fd_limit;



// The Warning and Error records of a log, to say what went wrong.
std::string warnings(const std::string& log)
{
    std::string out;
    size_t at = 0;
    while (at < log.size() && out.size() < 20000) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos)
            out += line.substr(0, 300) + "\n";
        at = end + 1;
    }
    return out;
}


ApSpec ap(const std::string& mac)
{
    return ApSpec::typical(mac, "lab", 2, 2);
}

bool subscribed(ApSimulator& sim, std::chrono::milliseconds wait)
{
    if (!sim.subscribe())
        return false;
    const std::string answer =
        sim.wait_for("subscribe-response", static_cast<int>(wait.count())).value_or("");
    return answer.find(R"("status":"success")") != std::string::npos;
}

class ProgramApTurns : public ServingProgram {};

// With an open-file limit of 256 the port holds 125 connections, one
// address 31 of them. Five addresses open WebSocket sessions that never
// subscribe, 31 each: more than the port holds; they answer the server's
// pings. Each newcomer beyond makes room by the close of a session that
// holds no AP, of an address holding the most, never of the AP subscribed
// before the flood; and an AP of another address still gets in and
// subscribes. (Before, the port stayed full of idle sessions for good and
// the AP's upgrade got no answer.)
TEST_F(ProgramApTurns, IdleSessionsGiveWayWhenThePortIsFull)
{
    p.set_fd_limit(256);
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    ApSimulator kept(ap("02:00:00:00:07:01"));
    ASSERT_TRUE(kept.connect(p.listen_port, "127.0.0.7"));
    ASSERT_TRUE(subscribed(kept, 30s));

    constexpr int kAddresses = 5;
    constexpr int kPerAddress = 31;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<std::unique_ptr<WsTestClient>>> flood(kAddresses);
    std::atomic<int> opened{0};
    std::vector<std::thread> openers;
    for (int a = 0; a < kAddresses; ++a)
        openers.emplace_back([&, a] {
            const std::string source = "127.0.0." + std::to_string(2 + a);
            for (int i = 0; i < kPerAddress; ++i) {
                auto client = std::make_unique<WsTestClient>();
                client->source = source;
                if (client->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, 5s) == 101)
                    ++opened;
                flood[a].push_back(std::move(client));
            }
        });
    for (auto& t : openers)
        t.join();
    // The flood answers the server's pings (so it is never dropped as
    // silent) until the test is done.
    PingAnswerer answering;
    for (auto& clients : flood)
        for (auto& client : clients)
            answering.add(*client);
    // More than the port holds opened: room was made for the later ones.
    EXPECT_GT(opened.load(), 125) << p.all_logs_text();
    EXPECT_TRUE(p.wait_for_log("closed to make room", 30s));

    // Answered at once; a deadline far beyond that, for a loaded sanitizer
    // build (before, no answer came for as long as the flood held its
    // sessions, which it does to the test's end).
    ApSimulator newcomer(ap("02:00:00:00:09:01"));
    ASSERT_TRUE(newcomer.connect(p.listen_port, "127.0.0.9"));
    EXPECT_TRUE(subscribed(newcomer, 120s));
    // The AP subscribed before the flood was never chosen.
    EXPECT_FALSE(kept.wait_closed(200));
    EXPECT_EQ(occurrences(p.all_logs_text(), "from 127.0.0.7, which holds"), 0u);
    // One record a period, however many were closed (a slow machine takes
    // more periods over the flood: one more record each).
    const auto periods = static_cast<size_t>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 10);
    EXPECT_LE(occurrences(p.all_logs_text(), "closed to make room"), 2u + periods);
}

// One address opens 1,000 sessions that never subscribe, each announcing a
// frame of 1 MiB, sending 64 bytes of it and then nothing. An AP of another
// address subscribes with 84 KB (many reads) meanwhile: it is answered while
// the flood's connections are all still open with their frames unfinished.
// (Before, the flood's frames held the whole room for the 30 s of a message
// and, each replaced by the next, the subscription waited some 150 s.)
TEST_F(ProgramApTurns, AnotherAddressSubscribesDuringAFloodOfStalledFrames)
{
    ASSERT_TRUE(raise_own_fd_limit(4096));
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    constexpr int kFlood = 1000;
    std::vector<std::unique_ptr<WsTestClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
        auto client = std::make_unique<WsTestClient>();
        client->source = "127.0.0.2";
        ASSERT_EQ(client->connect(p.listen_port), 101) << i;
        ASSERT_TRUE(client->send_frame_start(testsupport::WS_TEXT, 1u << 20, std::string(64, 'x')))
            << i;
        flood.push_back(std::move(client));
    }

    ApSpec spec = ap("02:00:00:00:03:01");
    // 84 KB, in a member the server does not read.
    spec.radios[0].extra = ",\"padding\":\"" + std::string(84 * 1024, 'p') + "\"";
    ASSERT_GT(spec.subscribe_request().size(), 84u * 1024);
    ApSimulator other(spec);
    ASSERT_TRUE(other.connect(p.listen_port, "127.0.0.3"));
    // Far beyond a second, far below what the flood held it before.
    EXPECT_TRUE(subscribed(other, 30s));
    // The flood still holds every connection and its unfinished frame.
    int closed = 0;
    for (const auto& client : flood)
        closed += closed_by_server(client->fd());
    EXPECT_EQ(closed, 0);
}

// A session sends a thousand texts that do not parse, and the text null:
// each is dropped, and the log holds one Error for them (the next after
// the period says how many were held back); the session's subscription
// after them is answered. (Before, one Error each.)
TEST_F(ProgramApTurns, TextsThatDoNotParseWriteOneRecordAPeriod)
{
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    ApSimulator sender(ap("02:00:00:00:05:01"));
    ASSERT_TRUE(sender.connect(p.listen_port, "127.0.0.5"));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(sender.send(i % 2 ? "{\"domain\":" : "null")) << i;
    // Texts of one session are handled in their order.
    ASSERT_TRUE(subscribed(sender, 30s));
    // One, and one more for each period a slow machine took over them.
    const auto periods = static_cast<size_t>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 10);
    const size_t records = occurrences(p.all_logs_text(), "json parse failed or null root");
    EXPECT_GE(records, 1u);
    EXPECT_LE(records, 1u + periods);
}

// A site behind one NAT address: 1,024 APs subscribe, then each answers a
// scan and reports a configuration change at once (2,048 texts in a burst,
// on top of the 1,024 subscriptions): every AP gets its "rrm-info" for the
// change, no connection of the address is held for its text rate and none
// is closed for holding no AP.
TEST_F(ProgramApTurns, ASiteBehindOneAddressAnswersAtOnceWithinItsShares)
{
    ASSERT_TRUE(raise_own_fd_limit(4096));
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    constexpr int kAps = 1024;
    constexpr int kThreads = 16;
    std::vector<std::unique_ptr<ApSimulator>> aps(kAps);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kAps; i += kThreads) {
                // Each AP's own block of MACs, as real APs have.
                char mac[18];
                std::snprintf(mac, sizeof mac, "02:04:%02X:%02X:00:00", i >> 8, i & 0xff);
                aps[i] = std::make_unique<ApSimulator>(ap(mac));
                if (aps[i]->connect(p.listen_port, "127.0.0.4") && subscribed(*aps[i], 60s))
                    ++ready;
            }
        });
    for (auto& t : threads)
        t.join();
    threads.clear();
    ASSERT_EQ(ready.load(), kAps) << warnings(p.all_logs_text());

    std::vector<size_t> infos(kAps);
    for (int i = 0; i < kAps; ++i)
        infos[i] = aps[i]->count("rrm-info");
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kAps; i += kThreads) {
                aps[i]->send(aps[i]->spec().scan_response());
                aps[i]->config_changed();
            }
        });
    for (auto& t : threads)
        t.join();
    // Some 2,048 texts for one domain worker: the wait goes on while the
    // server works on them.
    int answered = 0;
    p.wait_while_working([&] {
        answered = 0;
        for (int i = 0; i < kAps; ++i)
            answered += aps[i]->count("rrm-info") > infos[i];
        return answered == kAps;
    });
    EXPECT_EQ(answered, kAps);
    const std::string log = p.all_logs_text();
    EXPECT_EQ(occurrences(log, "texts a second, the most one address may"), 0u);
    EXPECT_EQ(occurrences(log, "has held no access point"), 0u);
    EXPECT_EQ(occurrences(log, "closed to make room"), 0u);
}

}  // namespace
