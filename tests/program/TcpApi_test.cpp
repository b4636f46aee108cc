// The real binary's TCP management API as a client sees it: which requests
// get the error reply, the 4095-byte limit of a request, a request that
// arrives in two parts, peers that send nothing or stop reading a long
// reply, many clients at once, the share of connections one address may
// hold, and its share of the changes of the server section that wait.
#include "ConnectionChurn.h"
#include "LoopbackClient.h"
#include "Version.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yajson/yajson.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::WendaraProcess;
using namespace std::chrono_literals;

const std::string kError = "{\"status\":\"error\"}";

std::string hostname()
{
    char name[1024] = {0};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string header()
{
    return "{\"version\":\"2.1\",\"server\":\"" + hostname() + "\",\"wendara_version\":\"" +
           rrm::WENDARA_VERSION + "\"";
}

// Reads until the server closes; `closed` tells whether it did within 30 s.
std::string read_to_end(int fd, bool& closed, int* error = nullptr)
{
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    char buffer[65536];
    closed = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        closed = n == 0;
        if (error)
            *error = n == 0 ? 0 : errno;
        return text;
    }
}

class ProgramTcpApi : public ::testing::Test {
protected:
    void start(const std::string& rest = "")
    {
        p.write_logger_config();
        p.write_config("", rest);
        p.start({p.config_path()});
        ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    }
    void TearDown() override
    {
        p.interrupt();
        EXPECT_EQ(0, p.wait(60s).code) << p.stderr_text();
    }
    std::string ask(const std::string& request)
    {
        return testsupport::tcp_exchange(p.cli_port, request, 30s);
    }

    WendaraProcess p;
};

TEST_F(ProgramTcpApi, RequestsThatNoHandlerAnswersGetTheErrorReply)
{
    start();
    const std::string role = header() + ",\"role\":\"master\",\"status\":\"success\"}";
    // {"vrrp":{},"pad":"x...x"} of exactly n bytes.
    auto padded = [](size_t n) {
        const std::string head = "{\"vrrp\":{},\"pad\":\"";
        return head + std::string(n - head.size() - 2, 'x') + "\"}";
    };
    ASSERT_EQ(4095u, padded(4095).size());
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"4095 bytes: read whole", padded(4095), role},
        {"4096 bytes: cut, so it does not parse", padded(4096), kError},
        {"far longer", padded(100000), kError},
        {"no known member", "{\"show\":{}}", kError},
        {"not JSON", "hello", kError},
        {"JSON but not an object", "[{\"rrm\":{}}]", kError},
        {"a number", "5", kError},
        // The configuration handler answers (an operation it does not have
        // is an error), not the query beside it.
        {"configuration first", "{\"rrm\":{},\"cfg\":{\"operation\":\"x\",\"level\":\"y\"}}",
         kError},
        {"then queries", "{\"vrrp\":{},\"rrm\":{}}", header() + ",\"domains\":[]}"},
        {"a configuration command without a reply", "{\"cfg\":{}}", kError},
        {"a role request with VRRP disabled", "{\"vrrp\":{\"role\":\"backup\"}}",
         "{\"version\":\"2.1\",\"wendara_version\":\"" + std::string(rrm::WENDARA_VERSION) +
             "\",\"server\":\"" + hostname() +
             "\",\"status\":\"failure\",\"error\":\"VRRP is disabled, ignore request\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply, ask(c.request));
    }
    // The role was not touched.
    EXPECT_EQ(role, ask("{\"vrrp\":{}}"));
}

// One receive takes the request: a request whose first part arrives alone
// is answered as that part, which does not parse, and the connection is
// closed before the rest can follow.
TEST_F(ProgramTcpApi, ARequestSplitAcrossTwoSendsIsAnsweredAsItsFirstPart)
{
    start();
    const std::string first = "{\"vrrp\":";
    const std::string rest = "{}}";
    // Whole, the same text gets the role.
    EXPECT_EQ(header() + ",\"role\":\"master\",\"status\":\"success\"}", ask(first + rest));

    const int fd = testsupport::connect_loopback(p.cli_port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(first.size()),
              ::send(fd, first.data(), first.size(), MSG_NOSIGNAL));
    bool closed = false;
    EXPECT_EQ(kError, read_to_end(fd, closed));
    EXPECT_TRUE(closed);
    // The rest finds the connection closed by the server (its result does
    // not matter); nothing more comes back.
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    EXPECT_EQ("", read_to_end(fd, closed));
    ::close(fd);
}

// A client held up between its connect and its send past the request
// time-out (an operator's script beside two thousand APs of its own on a
// loaded machine): the server used to close the connection without a byte,
// so the client's "set" met a closed socket and it read nothing at all, not
// even that its change had not been made. It now gets the error reply, and
// its late request is read and thrown away, not answered with a reset.
// Others are served meanwhile, and a prompt request is carried out.
TEST_F(ProgramTcpApi, AClientWhoseRequestComesAfterItsTimeOutIsToldItWasNotCarriedOut)
{
    start("\"domains\":[{\"domain\":\"d1\",\"pattern\":\"common\"}]");
    const std::string get =
        "{\"cfg\":{\"operation\":\"get\",\"level\":\"pattern\",\"pattern\":\"common\"}}";
    auto set = [](int value) {
        return "{\"cfg\":{\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":"
               "\"common\",\"config\":{\"away_timeout\":" +
               std::to_string(value) + "}}}";
    };
    const std::string set_reply = "{\"version\":\"2.1\",\"invalid_parameters\":[],"
                                  "\"operation\":\"set\",\"level\":\"pattern\","
                                  "\"pattern\":\"common\"}";
    ASSERT_NE(std::string::npos, ask(get).find("\"away_timeout\":120,"));

    const int late = testsupport::connect_loopback(p.cli_port);
    ASSERT_GE(late, 0);
    EXPECT_EQ(header() + ",\"role\":\"master\",\"status\":\"success\"}", ask("{\"vrrp\":{}}"));
    // The server gives the connection up: something to read, or its end.
    timeval tv{30, 0};
    ::setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    ASSERT_GE(::recv(late, &byte, 1, MSG_PEEK), 0) << std::strerror(errno);
    // Then the request, as the client had it.
    const std::string request = set(300);
    EXPECT_EQ(static_cast<ssize_t>(request.size()),
              ::send(late, request.data(), request.size(), MSG_NOSIGNAL));
    int error = 0;
    bool closed = false;
    EXPECT_EQ(kError, read_to_end(late, closed, &error));
    EXPECT_TRUE(closed) << std::strerror(error);
    ::close(late);
    // Nothing was made of it.
    EXPECT_NE(std::string::npos, ask(get).find("\"away_timeout\":120,"));

    EXPECT_EQ(set_reply, ask(set(300)));
    EXPECT_NE(std::string::npos, ask(get).find("\"away_timeout\":300,"));
}

TEST_F(ProgramTcpApi, ALongReplyReachesASlowPeerWholeAndHoldsNobodyUp)
{
    // 100,000 domains: the domain list is some 5 MB, more than the two
    // sockets' buffers hold while its reader does not read.
    const int count = 100000;
    std::string domains = "\"domains\":[";
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "domain-%06d", i);
        domains += std::string(i ? "," : "") + "{\"domain\":\"" + name + "\",\"pattern\":\"common\"}";
    }
    domains += "]";
    start(domains);

    const std::string request = "{\"cfg\":{\"operation\":\"get\",\"level\":\"domain\"}}";
    const int slow = testsupport::connect_loopback(p.cli_port, nullptr, 4096);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(static_cast<ssize_t>(request.size()),
              ::send(slow, request.data(), request.size(), MSG_NOSIGNAL));

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(header() + ",\"role\":\"master\",\"status\":\"success\"}", ask("{\"vrrp\":{}}"));

    bool closed = false;
    const std::string reply = read_to_end(slow, closed);
    ::close(slow);
    EXPECT_TRUE(closed);
    yajson::ParseResult parsed = yajson::parse(reply, yajson::ParseOptions());
    ASSERT_FALSE(parsed.error) << reply.size();
    const yajson::JsonValue* list = parsed.value.as_object().find("domains");
    ASSERT_TRUE(list && list->is_array());
    ASSERT_EQ(static_cast<size_t>(count), list->as_array().size());
    EXPECT_EQ("domain-099999",
              list->as_array().back().as_object().find("name")->as_string());
    // The same as a reader that takes it at once gets.
    EXPECT_EQ(ask(request), reply);
}

// Connections that send nothing used to hold the 32 slots for 5 s each, so
// a few hundred of them, opened again and again, kept the plug-in out. One
// address may hold 4, and other addresses than 127.0.0.1 together 24. A
// connection beyond its address's 4 gets the error reply and the close (it
// used to be closed without a byte, which a client cannot tell from a
// fault). One from another address when the 24 are held never takes one of
// the 8 slots kept for 127.0.0.1: it takes the place of one of the 24 that
// has become idle (sent nothing for half a second), or, while they are all
// younger, gets the error reply; which of the two depends on how long the
// opening took, so either is taken here, as long as the 24 stay 24. The
// connections are opened in the table's order (and accepted in it); once
// those refused have been answered, the others send their request.
TEST_F(ProgramTcpApi, NoAddressHoldsMoreThanItsShareAndThePluginsAddressKeepsRoom)
{
    start();
    enum Fate {
        held,
        refused,
        // held, or closed with the error reply for another's room
        held_or_replaced,
        // held (in the place of an older one), or refused for want of room
        held_or_refused,
    };
    struct Peer {
        const char* address;
        std::vector<Fate> fates;  // of its connections, in order
    };
    const std::vector<Fate> four(4, held_or_replaced);
    const Peer peers[] = {
        {"127.0.0.2", {held_or_replaced, held_or_replaced, held_or_replaced, held_or_replaced,
                       refused, refused}},
        {"127.0.0.3", four}, {"127.0.0.4", four}, {"127.0.0.5", four},
        {"127.0.0.6", four}, {"127.0.0.7", four},
        // 24 held by other addresses than 127.0.0.1.
        {"127.0.0.8", {held_or_refused, held_or_refused}},
        // 8 slots are kept for the plug-in's address.
        {"127.0.0.1", std::vector<Fate>(8, held)},
    };
    struct Open {
        const Peer* peer;
        int fd;
        Fate fate;
        std::string reply;
        bool closed = false;
    };
    std::vector<Open> open;
    const std::string request = "{\"vrrp\":{}}";
    const std::string role = header() + ",\"role\":\"master\",\"status\":\"success\"}";
    for (const Peer& peer : peers) {
        // Connections are accepted in the order they came: once a request
        // of 127.0.0.1 that comes after the others' is answered (in one of
        // its free slots), the server has taken or refused each of them, and
        // none will find a slot freed by the answers below.
        if (std::string(peer.address) == "127.0.0.1") {
            ASSERT_EQ(role, ask(request));
        }
        for (const Fate fate : peer.fates) {
            const int fd = testsupport::connect_loopback(p.cli_port, peer.address);
            ASSERT_GE(fd, 0) << peer.address;
            open.push_back({&peer, fd, fate, "", false});
        }
    }
    for (Open& c : open)
        if (c.fate == refused) {
            SCOPED_TRACE(c.peer->address);
            EXPECT_EQ(kError, read_to_end(c.fd, c.closed));
            EXPECT_TRUE(c.closed);
        }
    for (const Open& c : open)
        if (c.fate != refused)
            ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL);
    size_t others_held = 0;
    for (Open& c : open) {
        if (c.fate != refused) {
            SCOPED_TRACE(c.peer->address);
            c.reply = read_to_end(c.fd, c.closed);
            EXPECT_TRUE(c.closed);
            if (c.fate == held)
                EXPECT_EQ(role, c.reply);
            else if (c.fate == held_or_replaced)
                EXPECT_TRUE(c.reply == role || c.reply == kError) << c.reply;
            else
                EXPECT_TRUE(c.reply == role || c.reply == kError) << c.reply;
            if (c.fate != held && c.reply == role)
                ++others_held;
        }
        ::close(c.fd);
    }
    EXPECT_EQ(24u, others_held);
    // One record counts what was refused, not one per connection.
    EXPECT_TRUE(p.wait_for_log("TCP API: 1 connections refused since the last such record, the "
                               "latest from 127.0.0.2: one address may hold 4 connections; each "
                               "got the error reply"));
    EXPECT_EQ(1u, [&] {
        const std::string log = p.all_logs_text();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("connections refused", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }());
    // Afterwards every address is served again.
    EXPECT_EQ(role, ask(request));
}

// A hundred idle connections from 127.0.0.1 (which has no share of its own)
// used to make the plug-in wait for their 2 s deadlines, a batch of 32
// after another. Each new connection now takes the place of the oldest
// that has sent nothing, so the request is served at once; the record says
// which way it went. Each of those closed says so with the error reply,
// whether it gave way or its time-out passed.
TEST_F(ProgramTcpApi, IdleLocalConnectionsGiveWayToARequest)
{
    start();
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(testsupport::connect_loopback(p.cli_port));
        ASSERT_GE(idle.back(), 0);
    }
    const std::string role = header() + ",\"role\":\"master\",\"status\":\"success\"}";
    EXPECT_EQ(role, ask("{\"vrrp\":{}}"));
    EXPECT_TRUE(p.wait_for_log("No request yet: connection closed to make room for a new one"));
    for (const int fd : idle) {
        bool closed = false;
        EXPECT_EQ(kError, read_to_end(fd, closed));
        EXPECT_TRUE(closed);
        ::close(fd);
    }
}

// Eight clients of one address that send whole requests at once: each gets
// either its reply or, beyond the address's share, the error reply; none
// is left with nothing.
TEST_F(ProgramTcpApi, ClientsBeyondTheirAddresssShareGetTheErrorReply)
{
    start();
    const std::string request = "{\"vrrp\":{}}";
    const std::string role = header() + ",\"role\":\"master\",\"status\":\"success\"}";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const int clients = 8;
        // One element per thread, each its own object: the threads write
        // them at once (the bits of a std::vector<bool> share words, and
        // writes to them from several threads get lost).
        struct Outcome {
            std::string reply;
            bool closed = false;
            int error = 0;
        };
        std::vector<Outcome> outcomes(clients);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                Outcome& outcome = outcomes[static_cast<size_t>(i)];
                const int fd = testsupport::connect_loopback(p.cli_port, "127.0.0.2");
                outcome.error = fd < 0 ? errno : 0;
                ++ready;
                while (ready.load() < clients)
                    std::this_thread::yield();
                if (fd < 0)
                    return;
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                outcome.reply = read_to_end(fd, outcome.closed, &outcome.error);
                ::close(fd);
            });
        for (auto& t : threads)
            t.join();
        int answered = 0;
        for (const Outcome& outcome : outcomes) {
            SCOPED_TRACE(&outcome - outcomes.data());
            EXPECT_TRUE(outcome.reply == role || outcome.reply == kError) << outcome.reply;
            EXPECT_TRUE(outcome.closed) << std::strerror(outcome.error);
            answered += outcome.reply == role ? 1 : 0;
        }
        // The first four accepted hold their slots until answered.
        EXPECT_GE(answered, 4);
    }
}

// Three addresses send changes of the server section over four connections
// each, every connection the next one as soon as it has its reply: they
// held all eight places of the changes waiting, and an operator's change
// (127.0.0.1, one after another) got {"status":"error"} nearly every time.
// One address holds at most two of them now: each of the operator's
// changes is taken and carried out while the flood goes on.
TEST_F(ProgramTcpApi, AnOperatorsChangesAreTakenWhileThreeAddressesFloodChanges)
{
    start();
    // A real change each time (a restart of the workers): the flood's values
    // are never the operator's.
    const auto change = [](int timeout) {
        return R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_timeout":)" +
               std::to_string(timeout) + "}}}";
    };
    std::atomic<bool> flooding{true};
    std::atomic<int> flood_sent{0};
    std::atomic<int> flood_refused{0};
    std::vector<std::thread> flood;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        for (int c = 0; c < 4; ++c)
            flood.emplace_back([&, source] {
                while (flooding) {
                    const int fd = testsupport::connect_loopback(p.cli_port, source);
                    if (fd < 0)
                        continue;
                    const std::string request = change(1 + flood_sent++ % 30);
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    bool closed = false;
                    if (read_to_end(fd, closed) == kError) {
                        ++flood_refused;
                        // A little less of the machine: the places stay
                        // full, the answered connections ask again at once.
                        std::this_thread::sleep_for(1ms);
                    }
                    ::close(fd);
                }
            });
    struct Stop {
        std::atomic<bool>& flooding;
        std::vector<std::thread>& flood;
        ~Stop()
        {
            flooding = false;
            for (std::thread& t : flood)
                t.join();
        }
    } stop{flooding, flood};
    // The flood has run into its addresses' share.
    ASSERT_TRUE(testsupport::wait_until([&] { return flood_refused.load() > 0; }, 30s));

    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const int refused_before = flood_refused.load();
        const std::string reply = ask(change(31 + i));
        EXPECT_NE(std::string::npos, reply.find("\"invalid_parameters\":[]")) << reply;
        EXPECT_EQ(std::string::npos, reply.find("failure")) << reply;
        // The flood went on meanwhile.
        EXPECT_GT(flood_refused.load(), refused_before);
    }
}

// A connection refused for its address's share whose request comes only
// after the server has sent the error reply (a client that reads before it
// writes, or one whose request is simply late): the server used to close
// its end at once, so the request met a closed socket and the connection
// was reset instead of closed in order. It now reads what the peer sends
// until the peer closes.
TEST_F(ProgramTcpApi, ARefusedClientWhoseRequestComesLateIsClosedInOrder)
{
    start();
    // The address's share, held by connections that send nothing.
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(testsupport::connect_loopback(p.cli_port, "127.0.0.2"));
        ASSERT_GE(held.back(), 0);
    }
    const int late = testsupport::connect_loopback(p.cli_port, "127.0.0.2");
    ASSERT_GE(late, 0);
    // The error reply, then the server's end of the stream.
    bool ended = false;
    EXPECT_EQ(kError, read_to_end(late, ended));
    EXPECT_TRUE(ended);
    // The request after it: taken and read, not answered with a reset.
    const std::string request = "{\"vrrp\":{}}";
    EXPECT_EQ(static_cast<ssize_t>(request.size()),
              ::send(late, request.data(), request.size(), MSG_NOSIGNAL));
    ::shutdown(late, SHUT_WR);
    char byte = 0;
    errno = 0;
    EXPECT_EQ(0, ::recv(late, &byte, 1, 0)) << std::strerror(errno);
    int error = 0;
    socklen_t length = sizeof error;
    ASSERT_EQ(0, ::getsockopt(late, SOL_SOCKET, SO_ERROR, &error, &length));
    EXPECT_EQ(0, error) << std::strerror(error);
    ::close(late);
    for (const int fd : held)
        ::close(fd);
}

// A request of 4096 bytes or more is not read whole before the reply: the
// server used to close with the rest unread, which resets the connection,
// and a client could lose the reply. The rest is now read after the reply
// until the client closes.
TEST_F(ProgramTcpApi, ARequestTooLongGetsTheErrorReplyAndAnOrderlyClose)
{
    start();
    for (const size_t size : {size_t{4096}, size_t{64 * 1024}, size_t{4 * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        // Well-formed JSON whose first 4095 bytes are too.
        const std::string request = "{\"vrrp\":{}}" + std::string(size - 11, ' ');
        const int fd = testsupport::connect_loopback(p.cli_port);
        ASSERT_GE(fd, 0);
        std::thread sender([&] {
            size_t sent = 0;
            while (sent < request.size()) {
                const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
        });
        bool closed = false;
        EXPECT_EQ(kError, read_to_end(fd, closed));
        EXPECT_TRUE(closed) << "reset or no end: " << std::strerror(errno);
        sender.join();
        ::close(fd);
    }
}

// Two hundred ordinary clients on 127.0.0.1, each asking ten times, one
// request after the other, each request sent 2 ms after its connect (a
// client in an interpreted language, or one that a loaded machine holds up
// in between). With every slot held, a new connection used to take the
// place of the oldest that had not been read yet, whether its request had
// arrived or was about to: some of the requests were closed unanswered.
TEST_F(ProgramTcpApi, TwoHundredClientsAtOnceAllGetEveryReply)
{
    start("\"domains\":[{\"domain\":\"d1\",\"pattern\":\"common\"}]");
    const std::string role = header() + ",\"role\":\"master\",\"status\":\"success\"}";
    const std::string list =
        "{\"version\":\"2.1\",\"domains\":[{\"name\":\"d1\",\"config\":\"common\","
        "\"time_zone\":\"\"}]}";
    const int clients = 200;
    const int rounds = 10;
    // One element per thread, each its own object.
    struct Outcome {
        int answered = 0;
        std::string wrong;  // the first reply that was not the one expected
    };
    std::vector<Outcome> outcomes(clients);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            Outcome& outcome = outcomes[static_cast<size_t>(i)];
            ++ready;
            while (ready.load() < clients)
                std::this_thread::yield();
            for (int round = 0; round < rounds; ++round) {
                const bool query = (i + round) % 2 != 0;
                const std::string request =
                    query ? "{\"vrrp\":{}}"
                          : "{\"cfg\":{\"operation\":\"get\",\"level\":\"domain\"}}";
                std::string reply;
                const int fd = testsupport::connect_loopback(p.cli_port);
                if (fd >= 0) {
                    std::this_thread::sleep_for(2ms);
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    bool closed = false;
                    reply = read_to_end(fd, closed);
                    ::close(fd);
                }
                if (reply == (query ? role : list))
                    ++outcome.answered;
                else if (outcome.wrong.empty())
                    outcome.wrong = "\"" + reply + "\"";
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rounds, outcomes[static_cast<size_t>(i)].answered)
            << outcomes[static_cast<size_t>(i)].wrong;
    }
}

// A local peer that opens connections as fast as it can, sends nothing and
// resets the oldest of its last 64: it holds every slot, and each new
// connection of its own takes the place of another. It used to push out
// anyone whose request was not there at once: an operator elsewhere whose
// request comes a little after its connection lost every one, and a long
// reply being read slowly was given up mid-way. Now the address holding the
// most gives way, and an idle connection before a reply being taken.
TEST_F(ProgramTcpApi, ChurningIdleConnectionsPushOutNeitherALateRequestNorASlowReader)
{
    // 27,000 domains: the configured domain list is some 1.5 MB, more than
    // the sockets' buffers take while it is read slowly.
    std::string domains = "\"domains\":[";
    for (int i = 0; i < 27000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "domain-%06d", i);
        domains += std::string(i ? "," : "") + "{\"domain\":\"" + name + "\",\"pattern\":\"common\"}";
    }
    start(domains + "]");
    const std::string list_request = "{\"cfg\":{\"operation\":\"get\",\"level\":\"domain\"}}";
    const std::string list = ask(list_request);
    ASSERT_GT(list.size(), 1400000u);
    const std::string role = header() + ",\"role\":\"master\",\"status\":\"success\"}";

    testsupport::ConnectionChurn churner(p.cli_port);
    // It holds every slot before the others come.
    ASSERT_TRUE(testsupport::wait_until([&] { return churner.opened() > 1000; }, 60s));

    // An operator on 127.0.0.2 whose request comes 30 ms after its connect.
    std::vector<std::string> late(50);
    std::thread operator_client([&] {
        for (std::string& reply : late) {
            const int fd = testsupport::connect_loopback(p.cli_port, "127.0.0.2");
            if (fd < 0)
                continue;
            std::this_thread::sleep_for(30ms);
            const std::string request = "{\"vrrp\":{}}";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            bool closed = false;
            reply = read_to_end(fd, closed);
            ::close(fd);
        }
    });
    // A reader on 127.0.0.3 that takes the 1.5 MB at some 4 MB a second.
    std::vector<std::string> slow(3);
    std::thread reader([&] {
        for (std::string& reply : slow) {
            const int fd = testsupport::connect_loopback(p.cli_port, "127.0.0.3");
            if (fd < 0)
                continue;
            ::send(fd, list_request.data(), list_request.size(), MSG_NOSIGNAL);
            timeval tv{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buffer[65536];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                reply.append(buffer, static_cast<size_t>(n));
                std::this_thread::sleep_for(16ms);
            }
            ::close(fd);
        }
    });
    operator_client.join();
    reader.join();
    churner.stop();

    for (size_t i = 0; i < late.size(); ++i)
        EXPECT_EQ(role, late[i]) << i;
    for (size_t i = 0; i < slow.size(); ++i)
        EXPECT_TRUE(slow[i] == list) << i << ": " << slow[i].size() << " of " << list.size();
}

}  // namespace
