// What one peer of the real binary's web API can cost the others: a share of
// the connections per address (IPv4 and IPv6), room made at once when
// connections fill the header buffers, and replies that nobody reads held
// within a budget per address and in total, the requests past it waiting
// for room (or answered 503), while operators on other addresses are
// answered. Clients are real sockets from 127.0.0.x and ::1, and curl.
#include "ApSimulator.h"
#include "HttpClient.h"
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

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::HttpConnection;
using testsupport::HttpResponse;
using testsupport::WebFlood;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

// The design's figures (server/ApiWeb.h), restated: a test must fail when
// they change unseen.
constexpr size_t kPerAddress = 32;       // connections of one address
constexpr size_t kConnections = 512;     // header buffers: connections at once
constexpr size_t kReplyShare = 16u << 20;  // reply bytes one address holds
constexpr size_t kReplyTotal = 64u << 20;  // reply bytes all addresses hold

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The head of a request whose body trickles: such a connection has not sent
// a whole request for as long as 30 s after its head.
const std::string kTrickleHead = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n{";

// Lifts this process's open-file limit to at least `wanted` (within its hard
// limit): false when it cannot.
bool raise_own_fd_limit(rlim_t wanted)
{
    rlimit own{};
    if (::getrlimit(RLIMIT_NOFILE, &own) != 0)
        return false;
    if (own.rlim_cur >= wanted)
        return true;
    if (own.rlim_max < wanted)
        return false;
    own.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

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
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!admitted && std::chrono::steady_clock::now() < deadline) {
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
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (flood.closed() < 2000 && std::chrono::steady_clock::now() < deadline)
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

// A domain of 360 typical APs with 8 VAPs a radio, subscribed over real
// WebSocket connections; it plans nothing, so its status does not change.
//
// The server closes a connection whose peer has not taken its reply 30 s
// after the reply began, which frees room as a reply taken does; a slow
// machine may reach it within a test that holds tens of megabytes of
// replies. So what these tests assert holds whichever way that time-out
// falls: an outcome that only the budgets decide is expected only while no
// reply can have reached its time-out yet (less than 30 s since the first
// request: a reply begins after its request is sent), and otherwise the
// outcome the time-out may also give is accepted.
class ProgramWebApiReplies : public ProgramWebApiPeers {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override
    {
        start("\"common\":{\"use_optimization_event\":0,\"use_optimization_time\":0},"
              "\"domains\":[{\"domain\":\"big\",\"pattern\":\"common\"}]");
        ASSERT_TRUE(p.wait_for_port(p.listen_port));
        for (int i = 0; i < 360; ++i) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:00:00:%02X:%02X:00", (i >> 8) & 0xff, i & 0xff);
            aps.push_back(std::make_unique<ApSimulator>(ApSpec::typical(mac, "big", 3, 8)));
            ASSERT_TRUE(aps.back()->connect(p.listen_port));
            ASSERT_TRUE(aps.back()->subscribe());
        }
        for (auto& ap : aps)
            ASSERT_TRUE(ap->wait_for("subscribe-response"));
        // The status's size, read whole by a reader that takes it.
        const HttpResponse status = operator_request(kStatus);
        ASSERT_EQ(200, status.status);
        status_body = status.body;
        reply_size = status.body.size();
        // Larger than what the sockets of a peer that reads nothing take
        // (the server's send buffer, 256 KiB asked and so 512 KiB to the
        // kernel, and the peer's 4 KiB receive buffer, doubled), so that
        // such a reply stays in flight; and large enough that an address's
        // share of replies takes fewer connections than its share of those.
        ASSERT_GT(reply_size, (512u << 10) + (8u << 10));
        ASSERT_GT(reply_size, kReplyShare / (kPerAddress - 2));
    }
    // Asks for the status on a new connection from `source` that reads
    // nothing (4 KiB receive buffer).
    HttpConnection& ask_unread(const std::string& source)
    {
        if (unread.empty())
            first_asked = Clock::now();
        unread.push_back(std::make_unique<HttpConnection>(p.api_port, source, 4096));
        EXPECT_TRUE(unread.back()->send(post(kStatus)));
        return *unread.back();
    }
    // Replies a budget lets out before it is spent: each goes while less
    // than the budget is held, so the count is the budget over the reply's
    // size, rounded up.
    size_t fit(size_t budget) const { return (budget + reply_size - 1) / reply_size; }
    // Whether the send time-out may have closed a reply by now.
    bool time_out_may_have_fallen() const
    {
        return !unread.empty() && Clock::now() - first_asked >= kSendTimeout;
    }
    // Reads the rest of a reply whose head came: true when it came whole.
    bool read_whole(HttpConnection& c)
    {
        const HttpResponse rest = c.read_response(60s);
        return rest.status == 200 && rest.body == status_body;
    }

    static constexpr const char* kStatus = "{\"rrm\":{\"domain\":\"big\"}}";
    static constexpr auto kSendTimeout = 30s;
    std::vector<std::unique_ptr<ApSimulator>> aps;
    std::vector<std::unique_ptr<HttpConnection>> unread;
    Clock::time_point first_asked;
    std::string status_body;
    size_t reply_size = 0;
};

TEST_F(ProgramWebApiReplies, OneAddressHoldsItsShareOfReplyBytesAndTheRestWaits)
{
    const size_t share = fit(kReplyShare);
    // Its share of replies from 127.0.0.2, one after the other: each goes
    // while the address holds less than its share, the time-out or not.
    for (size_t i = 0; i < share; ++i) {
        EXPECT_EQ(200, ask_unread("127.0.0.2").read_head(30s).status) << i;
    }

    // The operator is answered meanwhile, a small reply and the large one.
    EXPECT_EQ(200, operator_request("{\"rrm\":{}}").status);
    const HttpResponse whole = operator_request(kStatus);
    EXPECT_EQ(200, whole.status);
    EXPECT_EQ(status_body, whole.body);

    // The first reply taken but its last byte; two requests more wait,
    // their replies not built; the last byte taken gives the room of that
    // reply to one of them, the other waits in vain and is told so.
    const bool almost = unread[0]->read_body_until(reply_size - 1, 30s);
    HttpConnection& one = ask_unread("127.0.0.2");
    HttpConnection& other = ask_unread("127.0.0.2");
    const bool taken = almost && read_whole(*unread[0]);
    const int first = one.read_head(30s).status;
    const int second = other.read_head(30s).status;
    if (!time_out_may_have_fallen()) {
        EXPECT_TRUE(taken);
        EXPECT_EQ(200 + 503, first + second) << first << " " << second;
    } else {
        // Replies closed for their time make room for both.
        EXPECT_TRUE(first == 200 || second == 200) << first << " " << second;
    }
    if (first == 503) {
        EXPECT_TRUE(one.wait_closed(30s));
    }
    if (second == 503) {
        EXPECT_TRUE(other.wait_closed(30s));
    }

    // The replies in flight reach their readers whole when they read.
    const bool late = read_whole(*unread[1]);
    if (!time_out_may_have_fallen()) {
        EXPECT_TRUE(late);
    }
}

TEST_F(ProgramWebApiReplies, AllAddressesHoldTheTotalYetAnAddressHoldingNothingIsServed)
{
    const size_t share = fit(kReplyShare);
    const size_t total = fit(kReplyTotal);
    ASSERT_GT(total, share + 2);
    // Others first, each with one reply less than its share, then 127.0.0.2
    // with its whole share: together the total, and 127.0.0.2 holds the
    // most. One request after the other, each going while less than the
    // total is held.
    size_t address = 3;
    while (unread.size() < total - share) {
        const std::string source = "127.0.0." + std::to_string(address++);
        for (size_t i = 0; i + 1 < share && unread.size() < total - share; ++i) {
            EXPECT_EQ(200, ask_unread(source).read_head(30s).status) << source << " " << i;
        }
    }
    const size_t first_of_most = unread.size();
    for (size_t i = 0; i < share; ++i) {
        EXPECT_EQ(200, ask_unread("127.0.0.2").read_head(30s).status) << i;
    }

    // An address that holds replies waits for room, and is told it found
    // none.
    HttpConnection& more = ask_unread("127.0.0.3");
    const int refused = more.read_head(30s).status;
    if (!time_out_may_have_fallen()) {
        EXPECT_EQ(503, refused);
    }
    if (refused == 503) {
        EXPECT_TRUE(more.wait_closed(30s));
    }

    // The operator holds nothing: answered at once, for the room of the
    // oldest reply of the address holding the most.
    const HttpResponse answered = operator_request("{\"rrm\":{}}");
    EXPECT_EQ(200, answered.status);
    EXPECT_NE(std::string::npos, answered.body.find("\"domains\":[{"));
    const bool in_time = !time_out_may_have_fallen();
    if (in_time) {
        EXPECT_TRUE(p.wait_for_log("WARNING server/ReplyBudget.cpp report_eviction: Web API: 1 "
                                   "replies not taken closed to make room since the last such "
                                   "record, the latest of 127.0.0.2, the address holding the "
                                   "most reply bytes\n"))
            << p.all_logs_text();
    }
    // That reply is cut short; every other reaches its reader whole, the
    // oldest of all (127.0.0.3's first) too. Those two are read first.
    std::vector<size_t> order = {first_of_most, 0};
    for (size_t i = 1; i < first_of_most + share; ++i)
        if (i != first_of_most)
            order.push_back(i);
    for (size_t i : order) {
        const bool whole = read_whole(*unread[i]);
        if (in_time && !time_out_may_have_fallen()) {
            EXPECT_EQ(i != first_of_most, whole) << i;
        }
    }
}

TEST_F(ProgramWebApiReplies, AnAddressWhoseReplyWasClosedForRoomGetsNoneMadeWhileItAsks)
{
    const size_t total = fit(kReplyTotal);
    // The total of replies, one an address: 127.0.0.2 on.
    for (size_t i = 0; i < total; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i);
        EXPECT_EQ(200, ask_unread(source).read_head(30s).status) << source;
    }
    // An address that holds nothing is answered, for the room of the
    // oldest reply: 127.0.0.2's, which then holds nothing either.
    const std::string fresh = "127.0.0." + std::to_string(2 + total);
    EXPECT_EQ(200, ask_unread(fresh).read_head(30s).status);
    // 127.0.0.2 asks again: its reply went unread and was closed, so no
    // room is made for it (else the addresses of one peer would close each
    // other's replies one after the other); it waits in vain.
    HttpConnection& again = ask_unread("127.0.0.2");
    const int refused = again.read_head(30s).status;
    const bool in_time = !time_out_may_have_fallen();
    if (in_time) {
        EXPECT_EQ(503, refused);
    }
    // The operator, whose replies were never closed, is answered: room is
    // made of 127.0.0.3's reply.
    const HttpResponse answered = operator_request("{\"rrm\":{}}");
    EXPECT_EQ(200, answered.status);
    // Read in order: the two closed first, then the rest whole.
    for (size_t i = 0; i <= total; ++i) {
        const bool whole = read_whole(*unread[i]);
        if (in_time && !time_out_may_have_fallen()) {
            EXPECT_EQ(i >= 2, whole) << i;
        }
    }
}

}  // namespace
