// What one peer of the real binary's web API can cost the others: a share of
// the connections per address (IPv4 and IPv6) and room made at once when
// connections fill the header buffers, while operators on other addresses
// are answered. Clients are real sockets from 127.0.0.x and ::1, and curl.
// (The reply budgets are tested over the real front end with replies made
// whole, tests/threaded/ApiWebReplyBudget_test.cpp: a domain's status, the
// one large reply the program makes, is made as its peer takes it.)
#include "HttpClient.h"
#include "LoopbackClient.h"
#include "PrivateNetwork.h"
#include "WebFlood.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::HttpConnection;
using testsupport::HttpResponse;
using testsupport::WebFlood;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;
using testsupport::raise_own_fd_limit;

// The design's figures (server/ApiWeb.h), restated: a test must fail when
// they change unseen.
constexpr size_t kPerAddress = 32;       // connections of one address
constexpr size_t kConnections = 512;     // header buffers: connections at once

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The head of a request whose body trickles: such a connection has not sent
// a whole request for as long as 30 s after its head.
const std::string kTrickleHead = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n{";


bool has_ipv6_loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

class ProgramWebApiPeers : public ::testing::Test {
protected:
    void start(const std::string& rest = "")
    {
        p.write_logger_config();
        p.write_config("", rest);
        p.start({p.config_path()});
        ASSERT_TRUE(p.wait_for_port(p.api_port)) << p.stderr_text();
        // The connection that found the port open is gone once the server
        // has answered and closed a request sent after it: the counts below
        // start from nothing.
        HttpConnection settle(p.api_port);
        ASSERT_TRUE(settle.send("GET /nothing HTTP/1.0\r\n\r\n"));
        ASSERT_EQ(404, settle.read_response(30s).status);
        ASSERT_TRUE(settle.wait_closed(30s));
    }
    void TearDown() override
    {
        stop_trickle();
        if (!p.running())
            return;
        p.interrupt();
        EXPECT_EQ(0, p.wait(60s).code) << p.stderr_text();
    }
    // The operator: curl from 127.0.0.1.
    HttpResponse operator_request(const std::string& body)
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(p.api_port) + "/";
        return testsupport::parse_http_text(
            testsupport::run_curl({"-sS", "-i", "--max-time", "60", "-d", body, url}).out);
    }
    // Keeps the connections given alive: a byte of body each second.
    void trickle(std::vector<HttpConnection*> connections)
    {
        trickling_ = std::thread([this, connections] {
            while (!stop_.load()) {
                for (HttpConnection* c : connections)
                    ::send(c->fd(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int i = 0; i < 10 && !stop_.load(); ++i)
                    std::this_thread::sleep_for(100ms);
            }
        });
    }
    void stop_trickle()
    {
        stop_.store(true);
        if (trickling_.joinable())
            trickling_.join();
    }

    WendaraProcess p;
    std::thread trickling_;
    std::atomic<bool> stop_{false};
};

TEST_F(ProgramWebApiPeers, OneAddressHoldsItsShareOfConnections)
{
    start();
    std::vector<std::string> sources = {"127.0.0.2"};
    if (has_ipv6_loopback())
        sources.push_back("::1");
    // Each address its share, each connection inside a request.
    std::vector<std::unique_ptr<HttpConnection>> held;
    std::vector<HttpConnection*> all;
    for (const std::string& source : sources)
        for (size_t i = 0; i < kPerAddress; ++i) {
            held.push_back(std::make_unique<HttpConnection>(p.api_port, source));
            ASSERT_TRUE(held.back()->connected());
            ASSERT_TRUE(held.back()->send(kTrickleHead));
            all.push_back(held.back().get());
        }
    trickle(all);
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        // One more of the same address is told why and closed, whether it
        // has sent its request or not.
        for (const std::string& bytes : {std::string(), post("{\"rrm\":{}}")}) {
            HttpConnection over(p.api_port, source);
            ASSERT_TRUE(over.connected());
            over.send(bytes);
            EXPECT_EQ(503, over.read_head(30s).status);
            EXPECT_TRUE(over.wait_closed(30s));
        }
    }
    for (HttpConnection* c : all)
        EXPECT_TRUE(c->still_open());
    EXPECT_TRUE(p.wait_for_log("WARNING server/PeerAdmission.cpp report_refusal: Web API: 1 connections "
                               "refused since the last such record, the latest from 127.0.0.2: "
                               "one address may hold 32 connections, and all together 512\n"))
        << p.all_logs_text();

    // Other addresses are not touched by it: another of 127.0.0.x, and the
    // operator.
    HttpConnection other(p.api_port, "127.0.0.3");
    ASSERT_TRUE(other.send(post("{\"rrm\":{}}")));
    EXPECT_EQ(200, other.read_response(30s).status);
    const HttpResponse answered = operator_request("{\"rrm\":{}}");
    EXPECT_EQ(200, answered.status);
    EXPECT_NE(std::string::npos, answered.body.find("\"domains\":[]"));

    // A connection closed by its peer gives its place back.
    stop_trickle();
    held.front().reset();
    bool admitted = false;
    testsupport::Patience patience(30s);
    while (!admitted && !patience.exhausted()) {
        HttpConnection again(p.api_port, "127.0.0.2");
        again.send(post("{\"rrm\":{}}"));
        admitted = again.read_head(30s).status == 200;
    }
    EXPECT_TRUE(admitted);
}

TEST_F(ProgramWebApiPeers, AFullHouseMakesRoomAtOnceFromTheAddressHoldingTheMost)
{
    start();
    // 512 connections in requests that do not end, so that every header
    // buffer is taken for 30 s: 16 addresses with 30 each (480), then
    // 127.0.0.2 with its 32. The oldest connection of all is 127.0.0.3's
    // first; the address holding the most is 127.0.0.2.
    std::vector<std::unique_ptr<HttpConnection>> crowd;
    for (int address = 3; address <= 18; ++address)
        for (int i = 0; i < 30; ++i)
            crowd.push_back(
                std::make_unique<HttpConnection>(p.api_port, "127.0.0." + std::to_string(address)));
    const size_t first_of_most = crowd.size();
    for (size_t i = 0; i < kPerAddress; ++i)
        crowd.push_back(std::make_unique<HttpConnection>(p.api_port, "127.0.0.2"));
    ASSERT_EQ(kConnections, crowd.size());
    std::vector<HttpConnection*> all;
    for (auto& c : crowd) {
        ASSERT_TRUE(c->connected());
        ASSERT_TRUE(c->send(kTrickleHead));
        all.push_back(c.get());
    }
    trickle(all);

    // The operator's whole request is answered, though it found every
    // connection taken by requests that have not ended...
    const HttpResponse answered = operator_request("{\"rrm\":{}}");
    EXPECT_EQ(200, answered.status);
    EXPECT_NE(std::string::npos, answered.body.find("\"domains\":[]"));
    // ...for the room of 127.0.0.2's oldest connection, and only that.
    EXPECT_TRUE(crowd[first_of_most]->wait_closed(20s));
    size_t open = 0;
    for (size_t i = 0; i < crowd.size(); ++i)
        if (i != first_of_most && crowd[i]->still_open())
            ++open;
    EXPECT_EQ(kConnections - 1, open);
    EXPECT_TRUE(p.wait_for_log("WARNING server/PeerAdmission.cpp report_eviction: Web API: 1 connections "
                               "closed to make room since the last such record, the latest of "
                               "127.0.0.2, the address holding the most\n"))
        << p.all_logs_text();
    // The trickle writes to the crowd's connections, which end with this body.
    stop_trickle();
}

TEST_F(ProgramWebApiPeers, ManyAddressesReopeningWhatIsClosedLeaveTheOperatorsRoom)
{
    // The flood's 1,500 connections on this side; on the server's, room for
    // 1,024 descriptors in the web API (a sixteenth of its limit), twice the
    // connections it keeps.
    ASSERT_TRUE(raise_own_fd_limit(4096));
    p.set_fd_limit(16384);
    start();
    // 1,500 connections from 47 addresses (31 or 32 each: within the
    // share), each inside a request whose body trickles, each opened again
    // as soon as the server closes it. The connections the server closes to
    // make room must go at once, whatever they send or are given meanwhile:
    // else they keep the header buffers, and the connections that made room
    // for themselves wait for one until the library closes them, the
    // operator's too.
    WebFlood flood(WebFlood::kTrickle, 1500, 47, p.api_port);
    flood.start();
    // The flood has filled the server and is being made room for: more than
    // it opened at first has been closed.
    testsupport::Patience patience(120s);
    while (flood.closed() < 2000 && !patience.exhausted())
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(flood.closed(), 2000u);
    for (int i = 0; i < 5; ++i) {
        const HttpResponse answered = operator_request("{\"rrm\":{}}");
        EXPECT_EQ(200, answered.status) << i;
        EXPECT_NE(std::string::npos, answered.body.find("\"domains\":[]")) << i;
    }
    flood.stop();
}

// IPv6 peers in a network of the test's own: the hosts fd00::2 on of one
// /64, and fd01::2 of another.
class ProgramWebApiIpv6 : public ProgramWebApiPeers {
protected:
    void SetUp() override
    {
        std::vector<std::string> hosts;
        for (int i = 2; i < 2 + kHosts; ++i)
            hosts.push_back(host(i));
        hosts.push_back("fd01::2");
        const std::string failed = testsupport::enter_private_network(hosts);
        ASSERT_EQ("", failed);
        start();
    }
    static std::string host(int i)
    {
        char text[32];
        std::snprintf(text, sizeof text, "fd00::%x", i);
        return text;
    }
    // A connection inside a request whose body trickles, from `source`.
    HttpConnection& hold(const std::string& source)
    {
        held.push_back(std::make_unique<HttpConnection>(p.api_port, source));
        EXPECT_TRUE(held.back()->connected()) << source;
        EXPECT_TRUE(held.back()->send(kTrickleHead)) << source;
        return *held.back();
    }
    // A whole request from `source`, answered.
    int ask(const std::string& source)
    {
        HttpConnection c(p.api_port, source);
        if (!c.send(post("{\"rrm\":{}}")))
            return 0;
        return c.read_head(30s).status;
    }
    size_t closed_count()
    {
        size_t closed = 0;
        for (auto& c : held)
            if (!c->still_open())
                ++closed;
        return closed;
    }

    static constexpr int kHosts = 40;
    std::vector<std::unique_ptr<HttpConnection>> held;
};

TEST_F(ProgramWebApiIpv6, TheHostsOfOneNetworkShareOneShare)
{
    // 40 hosts of fd00::/64, a connection each (a host that rotates its
    // addresses looks the same): their network holds the share of one
    // address, whatever room it makes among its hosts.
    for (int i = 2; i < 2 + kHosts; ++i)
        hold(host(i));
    std::vector<HttpConnection*> all;
    for (auto& c : held)
        all.push_back(c.get());
    trickle(all);
    // Another network, and IPv4, are not touched by it; their answers also
    // say the server has taken every connection before them.
    EXPECT_EQ(200, ask("fd01::2"));
    EXPECT_EQ(200, ask("127.0.0.2"));
    EXPECT_TRUE(testsupport::wait_until([&] { return closed_count() >= kHosts - kPerAddress; }, 30s))
        << closed_count();
    EXPECT_EQ(kHosts - kPerAddress, closed_count());
}

TEST_F(ProgramWebApiIpv6, AHostHoldingItsNetworksShareDoesNotLockTheOthersOut)
{
    // fd00::2 takes its /64's share, and is refused beyond it.
    std::vector<HttpConnection*> all;
    for (size_t i = 0; i < kPerAddress; ++i)
        all.push_back(&hold(host(2)));
    trickle(all);
    HttpConnection over(p.api_port, host(2));
    ASSERT_TRUE(over.send(post("{\"rrm\":{}}")));
    EXPECT_EQ(503, over.read_head(30s).status);
    EXPECT_TRUE(p.wait_for_log("WARNING server/PeerAdmission.cpp report_refusal: Web API: 1 "
                               "connections refused since the last such record, the latest "
                               "from fd00::/64: one address may hold 32 connections, and all "
                               "together 512\n"))
        << p.all_logs_text();
    // Another host of the same /64 is answered, each time, for the room of
    // fd00::2's oldest connections.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(200, ask(host(3))) << i;
    EXPECT_TRUE(held.front()->wait_closed(30s));
    EXPECT_TRUE(p.wait_for_log("WARNING server/PeerAdmission.cpp report_eviction: Web API: 1 "
                               "connections closed to make room since the last such record, the "
                               "latest of fd00::2, the address holding the most\n"))
        << p.all_logs_text();
    // fd00::3 keeps a connection; fd00::2, holding the rest, takes its
    // network's share back until it is refused, never fd00::3's place.
    HttpConnection& kept = hold(host(3));
    for (size_t i = 0; i < kPerAddress; ++i)
        hold(host(2));
    // Answered once the server has taken every connection before it.
    EXPECT_EQ(200, ask("fd01::2"));
    EXPECT_TRUE(kept.still_open());
}

}  // namespace
