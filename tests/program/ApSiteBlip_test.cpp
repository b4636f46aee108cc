// The real binary's AP port against sites whose APs all lose their
// connections at once without a word (a switch restarts, a link flaps): the
// old connections stay open and unread, so that no FIN reaches the server
// and its pings go unanswered, and every AP connects again at once and
// subscribes with its MAC, as a real AP does. A site behind one NAT address
// comes back about as fast as the same site over eight addresses, although
// its dead sessions still count for its address; and an address that merely
// opens connections beyond its share keeps no more than its share of them,
// the place a takeover frees going to the connection whose AP took over.
#include "ApSimulator.h"
#include "LoopbackClient.h"
#include "ServingProgram.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSpec;
using testsupport::cmd_of;
using testsupport::occurrences;
using testsupport::raise_own_fd_limit;
using testsupport::ServingProgram;
using testsupport::WsTestClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An AP without radios: a subscription that costs its domain next to
// nothing, so that thousands of them are quick.
ApSpec bare_ap(int site, int n)
{
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:%02X:%02X:%02X:00:00", 0x30 + site, (n >> 8) & 0xff,
                  n & 0xff);
    ApSpec spec;
    spec.mac = mac;
    spec.serial = std::string("SN-") + mac;
    return spec;
}

// The peer has ended the connection (without reading what came).
bool ended_by_peer(const WsTestClient& client)
{
    pollfd p{client.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// One AP of a site: where it connects from, its connection, and the one it
// lost (kept open and never read again).
struct SiteAp {
    ApSpec spec;
    std::string source;
    std::unique_ptr<WsTestClient> live;
    std::unique_ptr<WsTestClient> lost;
};

// A new connection from the AP's address and its subscription on it: true
// when it was answered "success" (the connection is then the AP's).
bool subscribe_anew(SiteAp& ap, int port)
{
    auto client = std::make_unique<WsTestClient>();
    client->source = ap.source;
    if (client->connect(port, "/apb/rrm", "websock-rrm", false, 0, 60s) != 101)
        return false;
    if (!client->send_text(ap.spec.subscribe_request()))
        return false;
    testsupport::Patience patience(60s);
    while (!patience.exhausted()) {
        const auto text = client->read_text(patience);
        if (!text)
            return false;
        if (cmd_of(*text) != "subscribe-response")
            continue;
        if (text->find(R"("status":"success")") == std::string::npos)
            return false;
        ap.live = std::move(client);
        return true;
    }
    return false;
}

// Every AP of the site comes back: a new connection each, tried again (after
// the others of its thread) while the server closes it or refuses the
// subscription; 50 APs at a time. The seconds it took, or -1 when some AP
// was not back within `limit` (a bound only a fault reaches).
double bring_back(std::vector<SiteAp>& site, int port, std::chrono::seconds limit)
{
    constexpr size_t kThreads = 50;
    const auto begin = Clock::now();
    std::atomic<size_t> back{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<size_t> pending;
            for (size_t i = t; i < site.size(); i += kThreads)
                pending.push_back(i);
            while (!pending.empty() && Clock::now() - begin < limit) {
                bool progressed = false;
                for (auto it = pending.begin(); it != pending.end();) {
                    if (subscribe_anew(site[*it], port)) {
                        it = pending.erase(it);
                        progressed = true;
                        ++back;
                    } else {
                        ++it;
                    }
                }
                if (!progressed)
                    std::this_thread::sleep_for(20ms);
            }
        });
    for (auto& thread : threads)
        thread.join();
    if (back.load() != site.size())
        return -1;
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Every AP loses its connection: no FIN, no more reading, no PONG.
void lose_connections(std::vector<SiteAp>& site)
{
    for (auto& ap : site)
        ap.lost = std::move(ap.live);
}

std::vector<SiteAp> make_site(int id, int count, const std::vector<std::string>& sources)
{
    std::vector<SiteAp> site(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        site[static_cast<size_t>(i)].spec = bare_ap(id, i);
        site[static_cast<size_t>(i)].source = sources[static_cast<size_t>(i) % sources.size()];
    }
    return site;
}

class ProgramSiteBlip : public ServingProgram {
protected:
    ProgramSiteBlip() : ServingProgram(60s) {}

    // A connection from `address`, opened now beyond its share (tried again
    // while the server closes it at accept: its trials are taken) and
    // holding no AP; true once the server has closed it for finding no
    // place. The trial of every connection the address opened before it
    // is then over too, whatever came of it: the server's own clock says
    // so, not a sleep of the test's.
    bool trials_over(const std::string& address)
    {
        auto probe = std::make_unique<WsTestClient>();
        const bool opened = p.wait_while_working([&] {
            probe = std::make_unique<WsTestClient>();
            probe->source = address;
            return probe->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, 30s) ==
                   101;
        });
        return opened && p.wait_while_working([&] { return ended_by_peer(*probe); });
    }
};

// 1,024 APs behind one address (its whole share of connections: the README
// says such a site fits) and the same number over eight addresses lose their
// connections and come back. The dead sessions of the one address used to
// fill its share: its APs were closed at accept until the ping worker gave
// the dead sessions up, some 80 s later (1,000 APs: 24 got in at once; over
// eight addresses all were back in 2-4 s). Now each AP takes its AP over
// from its dead session, which gives its place up: the one address's site
// is back within twice the time of the eight addresses' (both measured
// here), and its APs stay connected once the time a connection beyond the
// share has to find its place is over.
TEST_F(ProgramSiteBlip, ASiteBehindOneAddressComesBackAsFastAsOverEightAddresses)
{
    ASSERT_TRUE(raise_own_fd_limit(16384));
    p.set_fd_limit(16384);
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    constexpr int kAps = 1024;
    std::vector<SiteAp> one = make_site(0, kAps, {"127.0.0.20"});
    std::vector<SiteAp> eight =
        make_site(1, kAps, {"127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24",
                            "127.0.0.25", "127.0.0.26", "127.0.0.27", "127.0.0.28"});
    ASSERT_GE(bring_back(one, p.listen_port, 300s), 0) << "the site behind one address subscribes";
    ASSERT_GE(bring_back(eight, p.listen_port, 300s), 0) << "the site over eight subscribes";

    // Each site twice, the second time in the other order: a return goes
    // faster with the server idle than while it still closes the sessions
    // of the one before.
    double behind_one = 0;
    double over_eight = 0;
    for (std::vector<SiteAp>* site : {&one, &eight, &eight, &one}) {
        lose_connections(*site);
        const double took = bring_back(*site, p.listen_port, 300s);
        ASSERT_GE(took, 0) << (site == &one ? "the site behind one address came back"
                                            : "the site over eight addresses came back");
        (site == &one ? behind_one : over_eight) += took;
    }
    std::printf("back behind one address in %.2f s, over eight addresses in %.2f s\n", behind_one,
                over_eight);
    EXPECT_LE(behind_one, 2 * over_eight)
        << "behind one address: " << behind_one << " s, over eight: " << over_eight << " s";

    // Each AP's new connection keeps its place once the 10 s that a
    // connection beyond its address's share has to find one are over: the
    // one connection closed for finding none is the probe that shows it.
    ASSERT_TRUE(trials_over("127.0.0.20"));
    int ended = 0;
    for (const auto& ap : one)
        ended += ended_by_peer(*ap.live);
    EXPECT_EQ(ended, 0) << "connections of the site behind one address closed after its return";
    const std::string logs = p.all_logs_text();
    EXPECT_EQ(occurrences(logs, "got no place of a session of its address"), 1u);
    EXPECT_EQ(occurrences(logs, "got no place of a session of its address in 10 s; closed (0 more "
                                "since the last such record)"),
              1u);
}

// With an open-file limit of 256 the port holds 125 connections, one
// address 31 of them, and an address whose sessions hold APs may have 3
// more (an eighth) on trial. An address whose 31 sessions each hold a
// made-up AP opens more connections: while 3 are on trial, every other one
// is closed at accept, so it never holds more than 34 at once; those that
// subscribe new APs take no session of the address over and are closed
// within the 10 s of their trial, and its 31 sessions stay. One that
// subscribes an AP one of the 31 holds takes it over, that session closes,
// and the newcomer keeps its place.
TEST_F(ProgramSiteBlip, AnAddressBeyondItsShareKeepsOnlyWhatTakesItsOwnSessionsOver)
{
    p.set_fd_limit(256);
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    constexpr size_t kShare = 31;
    constexpr size_t kTrials = 3;
    const std::string address = "127.0.0.30";
    std::vector<SiteAp> held = make_site(2, static_cast<int>(kShare), {address});
    ASSERT_GE(bring_back(held, p.listen_port, 120s), 0);

    std::vector<std::unique_ptr<WsTestClient>> extra;
    size_t most_open = 0;
    size_t refused = 0;
    const auto open_now = [&] {
        size_t open = 0;
        for (const auto& ap : held)
            open += !ended_by_peer(*ap.live);
        for (const auto& client : extra)
            open += !ended_by_peer(*client);
        return open;
    };
    // The trials are let in once the server has seen the sessions hold
    // APs; then 20 more attempts while they are open.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            auto client = std::make_unique<WsTestClient>();
            client->source = address;
            if (client->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, 30s) == 101)
                extra.push_back(std::move(client));
            else if (extra.size() == kTrials)
                ++refused;
            most_open = std::max(most_open, open_now());
            return refused >= 20;
        },
        60s))
        << extra.size() << " let in beyond the share";
    EXPECT_LE(most_open, kShare + kTrials);
    EXPECT_GE(extra.size(), kTrials);

    // New APs on them: no session of the address gives way.
    for (size_t i = 0; i < extra.size(); ++i)
        EXPECT_TRUE(extra[i]->send_text(bare_ap(3, static_cast<int>(i)).subscribe_request()));
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            for (const auto& client : extra)
                if (!ended_by_peer(*client))
                    return false;
            return true;
        },
        60s))
        << "connections on trial that took nothing over are closed";
    int ended = 0;
    for (const auto& ap : held)
        ended += ended_by_peer(*ap.live);
    EXPECT_EQ(ended, 0) << "sessions of the address closed";
    EXPECT_GE(occurrences(p.all_logs_text(), "got no place of a session of its address"), 1u);

    // An AP of the address comes back on a new connection: its old session
    // goes, the new one stays beyond its trial.
    SiteAp again;
    again.spec = held[0].spec;
    again.source = address;
    ASSERT_TRUE(testsupport::wait_until([&] { return subscribe_anew(again, p.listen_port); }, 60s));
    EXPECT_TRUE(testsupport::wait_until([&] { return ended_by_peer(*held[0].live); }, 60s))
        << "the session taken over is closed";
    ASSERT_TRUE(trials_over(address));
    EXPECT_FALSE(ended_by_peer(*again.live)) << "the AP's new connection kept its place";
}

// The same address at its share of 31 sessions, each holding an AP. A
// connection that holds nothing goes on trial first; then an AP of the
// address comes back on a second one and takes its AP over from its old
// session, which the server closes. The place freed is the AP's: its
// connection stays beyond its trial, and the older trial, which took
// nothing over, is the one closed (given to the oldest trial, the place
// went to a connection that holds nothing, and the AP that came back was
// closed 10 s later).
TEST_F(ProgramSiteBlip, ThePlaceATakeoverFreesGoesToTheTrialHoldingAnAp)
{
    p.set_fd_limit(256);
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    constexpr size_t kShare = 31;
    const std::string address = "127.0.0.31";
    std::vector<SiteAp> held = make_site(4, static_cast<int>(kShare), {address});
    ASSERT_GE(bring_back(held, p.listen_port, 120s), 0);

    // On trial once the server has seen the sessions hold APs.
    std::unique_ptr<WsTestClient> idle;
    ASSERT_TRUE(p.wait_while_working([&] {
        idle = std::make_unique<WsTestClient>();
        idle->source = address;
        return idle->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, 30s) == 101;
    }));
    SiteAp again;
    again.spec = held[0].spec;
    again.source = address;
    ASSERT_TRUE(p.wait_while_working([&] { return subscribe_anew(again, p.listen_port); }));
    EXPECT_TRUE(p.wait_while_working([&] { return ended_by_peer(*held[0].live); }))
        << "the session taken over is closed";

    // The first of the two the server closes is the one holding nothing.
    ASSERT_TRUE(p.wait_while_working(
        [&] { return ended_by_peer(*idle) || ended_by_peer(*again.live); }));
    EXPECT_FALSE(ended_by_peer(*again.live)) << "the AP that came back was closed";
    EXPECT_TRUE(ended_by_peer(*idle));
    ASSERT_TRUE(trials_over(address));
    EXPECT_FALSE(ended_by_peer(*again.live)) << "the AP's new connection lost its place";
    int ended = 0;
    for (size_t i = 1; i < held.size(); ++i)
        ended += ended_by_peer(*held[i].live);
    EXPECT_EQ(ended, 0) << "other sessions of the address closed";
}

}  // namespace
