// The real binary's AP port against addresses that take what the later
// stages of its ingest road give, over real connections on loopback
// addresses of their own, with a real AP of another address beside them:
// sessions that never subscribe give way when the port is full, those of
// the addresses holding the most first, never an AP that has just
// subscribed; one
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

// Whether the server closed the client's session to make room: it ended
// without the 1008 close of a session that held no AP for a minute (which
// a slow run may reach). Read on the caller's thread alone.
bool closed_for_room(WsTestClient& client)
{
    for (;;) {
        pollfd p{client.fd(), POLLIN, 0};
        if (client.close_received || client.eof || ::poll(&p, 1, 0) <= 0)
            break;
        client.read_text(100);
    }
    return (client.close_received || client.eof) && client.close_code != 1008;
}

// With an open-file limit of 256 the port holds 125 connections, one
// address 31 of them. Five addresses open WebSocket sessions that never
// subscribe: four of them 31 each, the fifth 15; more than the port holds;
// they answer the server's pings. Each newcomer beyond makes room by the
// close of a session that holds no AP, of an address holding the most:
// while the port is full the four hold more than a hundred of its places,
// one of them 25 or more, so the fifth address, holding the fewest, never loses
// one; nor does the AP subscribed before the flood; and an AP of another
// address still gets in and subscribes. (Before, the port stayed full of
// idle sessions for good and the AP's upgrade got no answer.)
TEST_F(ProgramApTurns, IdleSessionsGiveWayWhenThePortIsFull)
{
    p.set_fd_limit(256);
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    ApSimulator kept(ap("02:00:00:00:07:01"));
    ASSERT_TRUE(kept.connect(p.listen_port, "127.0.0.7"));
    ASSERT_TRUE(subscribed(kept, 30s));

    constexpr int kAddresses = 5;
    constexpr int kPerAddress[kAddresses] = {31, 31, 31, 31, 15};
    constexpr int kFewest = 4;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<std::unique_ptr<WsTestClient>>> flood(kAddresses);
    std::vector<std::vector<bool>> upgraded(kAddresses);
    std::atomic<int> opened{0};
    std::vector<std::thread> openers;
    for (int a = 0; a < kAddresses; ++a)
        openers.emplace_back([&, a] {
            const std::string source = "127.0.0." + std::to_string(2 + a);
            for (int i = 0; i < kPerAddress[a]; ++i) {
                auto client = std::make_unique<WsTestClient>();
                client->source = source;
                const bool up =
                    client->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, 5s) == 101;
                if (up)
                    ++opened;
                upgraded[a].push_back(up);
                flood[a].push_back(std::move(client));
            }
        });
    for (auto& t : openers)
        t.join();
    // The flood answers the server's pings (so it is never dropped as
    // silent) until the test reads it itself.
    auto answering = std::make_unique<PingAnswerer>();
    for (auto& clients : flood)
        for (auto& client : clients)
            answering->add(*client);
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

    // The room came from the four addresses holding the most.
    answering.reset();
    int closed_of_most = 0;
    int closed_of_fewest = 0;
    for (int a = 0; a < kAddresses; ++a)
        for (size_t i = 0; i < flood[a].size(); ++i)
            if (upgraded[a][i] && closed_for_room(*flood[a][i]))
                ++(a == kFewest ? closed_of_fewest : closed_of_most);
    EXPECT_GT(closed_of_most, 0);
    EXPECT_EQ(closed_of_fewest, 0) << "sessions of the address holding the fewest were closed";
}

// A once-a-second look of the port has run since the call: a connection of
// `source` sends a ping without a mask, which brings no callback, and only
// that look closes it (1002).
bool port_looked(int port, const std::string& source)
{
    WsTestClient sentinel;
    sentinel.source = source;
    if (sentinel.connect(port, "/apb/rrm", "websock-rrm", false, 0, std::chrono::seconds(5)) != 101)
        return false;
    sentinel.mask_frames = false;
    return sentinel.send_frame(testsupport::WS_PING, "x") && sentinel.wait_closed(30000) &&
           sentinel.close_code == 1002;
}

// With an open-file limit of 256 the port holds 125 connections, one
// address 31 of them. 127.0.0.2, a large site, holds the most: 26 APs,
// then one more each round; four addresses hold 23 or 24 sessions that
// never subscribe; a small site, 127.0.0.8, has two sessions that have not
// subscribed yet. Each round a further AP of the large site subscribes and
// at once an AP of 127.0.0.9 comes, which fills the port: room is made by
// closing sessions of the addresses that hold the most of those without an
// AP, never an AP that has just subscribed (the port's last look at its
// sessions older than its subscription), nor a session of the small site,
// which holds the fewest connections. Each newcomer subscribes.
TEST_F(ProgramApTurns, RoomIsMadeOfTheIdleSessionsOfTheAddressesHoldingTheMost)
{
    ASSERT_TRUE(raise_own_fd_limit(4096));
    p.set_fd_limit(256);
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    std::vector<std::unique_ptr<ApSimulator>> large;
    const auto large_ap = [&] {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:02:00:%02X:00:00", static_cast<int>(large.size()));
        large.push_back(std::make_unique<ApSimulator>(ap(mac)));
        return large.back()->connect(p.listen_port, "127.0.0.2") && subscribed(*large.back(), 30s);
    };
    for (int i = 0; i < 26; ++i)
        ASSERT_TRUE(large_ap()) << i;
    std::vector<std::unique_ptr<WsTestClient>> idle;
    std::vector<std::unique_ptr<WsTestClient>> small;
    const auto open = [&](std::vector<std::unique_ptr<WsTestClient>>& into,
                          const std::string& source) {
        into.push_back(std::make_unique<WsTestClient>());
        into.back()->source = source;
        return into.back()->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, 5s) == 101;
    };
    for (int a = 0; a < 4; ++a)
        for (int i = 0; i < (a == 3 ? 23 : 24); ++i)
            ASSERT_TRUE(open(idle, "127.0.0." + std::to_string(3 + a))) << a << " " << i;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(open(small, "127.0.0.8")) << i;
    // 123 connections, and the port has seen every AP of the large site
    // subscribed.
    ASSERT_TRUE(port_looked(p.listen_port, "127.0.0.10"));

    std::vector<std::unique_ptr<ApSimulator>> newcomers;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(large_ap());
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:09:00:%02X:00:00", round);
        newcomers.push_back(std::make_unique<ApSimulator>(ap(mac)));
        ASSERT_TRUE(newcomers.back()->connect(p.listen_port, "127.0.0.9"));
        EXPECT_TRUE(subscribed(*newcomers.back(), 30s));
    }
    // 133 connections opened: at least eight closed for room.
    const auto closed = [&] {
        size_t n = 0;
        for (const auto* group : {&idle, &small})
            for (const auto& client : *group)
                n += closed_by_server(client->fd()) ? 1 : 0;
        for (const auto& ap : large)
            n += ap->wait_closed(0) ? 1 : 0;
        return n;
    };
    testsupport::Patience patience(60s);
    while (closed() < 8 && !patience.exhausted())
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(closed(), 8u);

    for (size_t i = 0; i < large.size(); ++i)
        EXPECT_FALSE(large[i]->wait_closed(0)) << "the large site's AP " << i;
    for (const auto& ap : newcomers)
        EXPECT_FALSE(ap->wait_closed(0));
    // The small site's sessions are open (or closed for holding no AP for a
    // minute, on a machine that took that long).
    for (const auto& client : small)
        if (closed_by_server(client->fd())) {
            client->wait_closed(5000);
            EXPECT_EQ(1008, client->close_code) << "a small site's session closed for room";
        }
    const std::string log = p.all_logs_text();
    EXPECT_EQ(occurrences(log, "from 127.0.0.2, which holds"), 0u);
    EXPECT_EQ(occurrences(log, "from 127.0.0.8, which holds"), 0u);
    EXPECT_GE(occurrences(log, "closed to make room"), 1u) << warnings(log);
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
