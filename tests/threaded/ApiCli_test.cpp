// The TCP management API's socket and poll loop over real loopback
// connections: one request and one reply per connection, a listening port
// that cannot be had, a stop that the loop notices within a poll wait, and
// the peers that must not hold the loop up: one that sends nothing, one
// that stops reading a long reply, one whose request makes a handler throw.
#include "ApiCli.h"

#include "Config.h"
#include "ElppCapture.h"
#include "JsonReader.h"
#include "LoopbackClient.h"
#include "RRM.h"
#include "TestConfig.h"
#include "Version.h"
#include "VrrpWorker.h"
#include "WendaraProcess.h"

#include "FrontEndFixture.h"
#include "Gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::ElppCapture;

class ApiCliTest : public testsupport::FrontEndFixture {
protected:
    void SetUp() override
    {
        FrontEndFixture::SetUp();
        build();
    }
};

// The front end with two requests of its own for the tests: {"big":N}
// answers N bytes of JSON text, {"throw":1} makes the handler throw; and
// with time limits short enough for a test.
class TestCli : public ApiCli {
public:
    TestCli(rrm::RRM* registry, VrrpWorker* vrrp, int idle_ms, int send_ms)
        : ApiCli(registry, vrrp)
    {
        request_timeout_ms = idle_ms;
        send_timeout_ms = send_ms;
    }

protected:
    char* dispatch(const rrm::JsonReader& request) override
    {
        if (request.has("throw"))
            throw std::runtime_error("handler failed");
        if (request.has("big")) {
            const size_t size = static_cast<size_t>(request.get_int("big"));
            std::string text = "\"" + std::string(size - 2, 'x') + "\"";
            return ::strdup(text.c_str());
        }
        return ApiCli::dispatch(request);
    }
};

// The request is answered with `reply` on a connection of its own, at the
// latest on a try within a minute. (With a loop whose peers get 300 ms to
// send their request, a client that a loaded machine holds up between its
// connect and its send is closed without an answer; it asks again.)
bool answered(int port, const std::string& request, const std::string& reply)
{
    return testsupport::wait_until(
        [&] { return testsupport::tcp_exchange(port, request, std::chrono::seconds(30)) == reply; },
        std::chrono::seconds(60));
}

// A connected client socket with a small receive buffer, so a long reply
// stays mostly on the server's side until it is read.
int connect_client(int port, const char* source = nullptr)
{
    return testsupport::connect_loopback(port, source, 4096);
}

// True while the server keeps the connection open and has sent nothing
// more on it.
bool still_open(int fd)
{
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Everything the server sends until it closes (or 20 s pass).
std::string read_to_end(int fd)
{
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string vrrp_query_reply(const rrm::GlobalConfig& config)
{
    return "{\"version\":\"2.1\",\"server\":\"" + config.hostname() +
           "\",\"wendara_version\":\"" + rrm::WENDARA_VERSION +
           "\",\"role\":\"master\",\"status\":\"success\"}";
}

TEST_F(ApiCliTest, AnswersOneRequestPerConnectionAndStopsWithinAPollWait)
{
    ElppCapture capture;
    ApiCli cli(registry.get(), vrrp.get());
    ASSERT_TRUE(cli.is_running());
    std::thread loop([&] { cli.run(); });

    // A client that connects and leaves without a word gets nothing and
    // does not disturb the next ones.
    EXPECT_EQ("", testsupport::tcp_exchange(files.cli_port, ""));
    const std::string header = "{\"version\":\"2.1\",\"server\":\"" + config->hostname() +
                               "\",\"wendara_version\":\"" + rrm::WENDARA_VERSION + "\"";
    EXPECT_EQ(header + ",\"domains\":[]}", testsupport::tcp_exchange(files.cli_port, "{\"rrm\":{}}"));
    EXPECT_EQ("{\"status\":\"error\"}", testsupport::tcp_exchange(files.cli_port, "not json"));
    // Longer than one receive takes: cut at 4095 bytes, so it does not parse.
    const std::string long_request = "{\"cfg\":\"" + std::string(5000, 'x') + "\"}";
    EXPECT_EQ("{\"status\":\"error\"}", testsupport::tcp_exchange(files.cli_port, long_request));

    EXPECT_EQ(1u, capture.count("REQUEST STR: {\"rrm\":{}}"));
    EXPECT_EQ(2u, capture.count("REQUEST STR: null"));

    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        loop.join();
        returned = true;
    });
    cli.stop();
    // The loop sees the stop after its poll wait (a second at most); only a
    // hang takes as long as this.
    EXPECT_TRUE(testsupport::wait_until([&] { return returned.load(); }, 30s));
    stopper.join();
    EXPECT_FALSE(cli.is_running());
}

// At the descriptor limit the listening socket stays readable and every
// accept() fails: the loop pauses accepting instead of trying again at
// once, logs the failure once for the whole streak, and serves the waiting
// connections once descriptors are free again.
TEST_F(ApiCliTest, AtTheDescriptorLimitAcceptingPausesWithOneErrorAndResumes)
{
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer (built with AddressSanitizer here) checks
    // a virtual call through a pipe of its own, and with no descriptor left
    // it reports every such call as a bad one.
    GTEST_SKIP() << "needs free descriptors for the sanitizer's own checks";
#endif
    ElppCapture capture;
    ApiCli cli(registry.get(), vrrp.get());
    ASSERT_TRUE(cli.is_running());
    std::thread loop([&] { cli.run(); });

    // The clients' sockets exist before the descriptors run out; connecting
    // takes none.
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i)
        clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    int highest = 0;
    for (int fd : clients)
        highest = std::max(highest, fd);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    std::vector<int> fillers;  // whatever lower numbers are free
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(files.cli_port));
    const auto streak_began = std::chrono::steady_clock::now();
    for (int fd : clients)
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // The streak begins; it is left to run for a while (two and a half
    // seconds here) before the descriptors come back.
    EXPECT_TRUE(capture.wait_for(
        [](const std::vector<testsupport::ElppRecord>& records) {
            for (const auto& r : records)
                if (r.text == "accept: Too many open files")
                    return true;
            return false;
        },
        30s));
    std::this_thread::sleep_for(2500ms);

    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(1u, capture.count("accept: Too many open files"));

    for (int fd : clients) {
        // No member that a handler answers: the error reply.
        const std::string request = "{\"other\":{}}";
        ASSERT_EQ(static_cast<ssize_t>(request.size()),
                  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char reply[64] = {};
        EXPECT_GT(::recv(fd, reply, sizeof reply - 1, 0), 0);
        EXPECT_STREQ("{\"status\":\"error\"}", reply);
        ::close(fd);
    }
    EXPECT_EQ(1u, capture.count("accept: Too many open files"));
    // The streak is over by now. Failing at once in a loop made millions
    // of attempts (and took a whole core); pausing a second after each
    // failure makes one a second: at most the streak's whole seconds and
    // one, counted here on the test's side, which sees a longer streak.
    const auto streak = std::chrono::steady_clock::now() - streak_began;
    long failures = -1;
    for (const auto& text : capture.texts())
        if (text.rfind("accept: working again after ", 0) == 0)
            failures = std::atol(text.c_str() + std::strlen("accept: working again after "));
    ASSERT_GE(failures, 1) << "no record of the end of the streak";
    EXPECT_LE(failures, std::chrono::duration_cast<std::chrono::seconds>(streak).count() + 1)
        << "failed attempts in a streak of "
        << std::chrono::duration<double>(streak).count() << " s";
    cli.stop();
    loop.join();
}

TEST_F(ApiCliTest, PortInUseIsLoggedAndLeavesTheApiNotRunning)
{
    int port = 0;
    const int holder = testsupport::bind_free_port(port);
    ASSERT_EQ(0, ::listen(holder, 1));
    // Same address family and any address, as the API binds.
    files.cli_port = port;
    files.write_config();
    config = std::make_unique<rrm::GlobalConfig>(files.config_path());
    registry = std::make_unique<rrm::RRM>(config.get());
    vrrp = std::make_unique<VrrpWorker>(registry.get(), config.get());

    ElppCapture capture;
    {
        // The port is held on 127.0.0.1; the API binds every address.
        ApiCli cli(registry.get(), vrrp.get());
        EXPECT_FALSE(cli.is_running());
        EXPECT_EQ(1u, capture.count("bind: Address already in use"));
        // Returns at once.
        cli.run();
    }
    ::close(holder);
}

TEST_F(ApiCliTest, AReplyIsSentWholeWhileItsPeerReadsSlowlyAndOthersAreServedMeanwhile)
{
    TestCli cli(registry.get(), vrrp.get(), 5000, 60000);
    std::thread loop([&] { cli.run(); });

    // 32 MiB: far more than the two sockets' buffers hold.
    const size_t size = 32u << 20;
    const int slow = connect_client(files.cli_port);
    ASSERT_GE(slow, 0);
    const std::string request = "{\"big\":" + std::to_string(size) + "}";
    ASSERT_EQ(static_cast<ssize_t>(request.size()),
              ::send(slow, request.data(), request.size(), MSG_NOSIGNAL));

    // While that reply waits for its reader, other requests are answered.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(answered(files.cli_port, "{\"vrrp\":{}}", vrrp_query_reply(*config))) << i;

    const std::string reply = read_to_end(slow);
    ::close(slow);
    ASSERT_EQ(size, reply.size());
    EXPECT_EQ(std::string(size - 2, 'x'), reply.substr(1, size - 2));

    cli.stop();
    loop.join();
}

TEST_F(ApiCliTest, PeersThatSendNothingOrTakeNothingAreClosedAndOthersAreServed)
{
    ElppCapture capture;
    TestCli cli(registry.get(), vrrp.get(), 300, 300);
    std::thread loop([&] { cli.run(); });

    // No request: closed without a reply.
    const int silent = connect_client(files.cli_port);
    ASSERT_GE(silent, 0);
    EXPECT_EQ("", read_to_end(silent));
    ::close(silent);

    // A reply that is never read: the connection is given up before the
    // reply is through.
    const size_t size = 32u << 20;
    const int stuck = connect_client(files.cli_port);
    ASSERT_GE(stuck, 0);
    const std::string request = "{\"big\":" + std::to_string(size) + "}";
    ASSERT_EQ(static_cast<ssize_t>(request.size()),
              ::send(stuck, request.data(), request.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(capture.wait_for(
        [](const std::vector<testsupport::ElppRecord>& records) {
            for (const auto& r : records)
                if (r.text.find("Reply of 33554432 bytes not taken by its peer within 300 ms") == 0)
                    return true;
            return false;
        },
        120s));
    EXPECT_LT(read_to_end(stuck).size(), size);
    ::close(stuck);

    // A peer that leaves before its reply is sent does not end the process
    // (no SIGPIPE) and the next client is served.
    const int gone = connect_client(files.cli_port);
    ASSERT_GE(gone, 0);
    const std::string big = "{\"big\":1048576}";
    ASSERT_EQ(static_cast<ssize_t>(big.size()), ::send(gone, big.data(), big.size(), MSG_NOSIGNAL));
    ::close(gone);
    EXPECT_TRUE(answered(files.cli_port, "{\"vrrp\":{}}", vrrp_query_reply(*config)));

    cli.stop();
    loop.join();
}

// With every slot held, a new connection used to wait in the backlog until
// a deadline freed one: 2 s for each slot of a peer that sends nothing, 30 s
// for one that does not read its reply. The deadlines here are ten minutes,
// so only the room made at once can serve the new request: the oldest
// connection that has sent nothing is closed for it, else the oldest whose
// reply is not taken; the others stay.
TEST_F(ApiCliTest, WithEverySlotHeldANewRequestIsServedAtOnceInTheOldestIdlersPlace)
{
    ElppCapture capture;
    TestCli cli(registry.get(), vrrp.get(), 600000, 600000);
    std::thread loop([&] { cli.run(); });
    const std::string role = vrrp_query_reply(*config);

    struct Case {
        const char* what;
        const char* holders;  // the address the slots are held from
        int held;             // how many it holds (every slot it may take)
        const char* newcomer;
    };
    // 24 connections from six addresses fill what other addresses than
    // 127.0.0.1 may hold together; 32 from 127.0.0.1 fill every slot.
    const Case cases[] = {
        {"idle peers of 127.0.0.1, a request from it", "127.0.0.1", 32, "127.0.0.1"},
        {"idle peers of other addresses, a request from yet another", "127.0.0.2-7", 24,
         "127.0.0.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> idle;
        for (int i = 0; i < c.held; ++i) {
            const std::string source =
                c.held == 32 ? "127.0.0.1" : "127.0.0." + std::to_string(2 + i / 4);
            idle.push_back(connect_client(files.cli_port, source.c_str()));
            ASSERT_GE(idle.back(), 0);
        }
        // Each newcomer takes the place of the oldest idle one.
        for (int round = 0; round < 3; ++round) {
            const int newcomer = connect_client(files.cli_port, c.newcomer);
            ASSERT_GE(newcomer, 0);
            const std::string request = "{\"vrrp\":{}}";
            ASSERT_EQ(static_cast<ssize_t>(request.size()),
                      ::send(newcomer, request.data(), request.size(), MSG_NOSIGNAL));
            EXPECT_EQ(role, read_to_end(newcomer));
            ::close(newcomer);
            EXPECT_EQ("", read_to_end(idle[static_cast<size_t>(round)])) << round;
            for (size_t i = static_cast<size_t>(round) + 1; i < idle.size(); ++i)
                EXPECT_TRUE(still_open(idle[i])) << round << " " << i;
        }
        for (int fd : idle)
            ::close(fd);
        // The closed ones leave their slots at once: the next case starts
        // from none held.
        ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::tcp_exchange(
            files.cli_port, "{\"vrrp\":{}}", 10s) == role; }, 20s));
    }

    // Every slot held by a peer that asked for a long reply and reads
    // nothing: the oldest of them is given up for the newcomer.
    const size_t size = 8u << 20;
    std::vector<int> stuck;
    for (int i = 0; i < 32; ++i) {
        stuck.push_back(connect_client(files.cli_port));
        ASSERT_GE(stuck.back(), 0);
        const std::string request = "{\"big\":" + std::to_string(size) + "}";
        ASSERT_EQ(static_cast<ssize_t>(request.size()),
                  ::send(stuck.back(), request.data(), request.size(), MSG_NOSIGNAL));
        // Its reply has begun: the server holds the rest.
        timeval tv{20, 0};
        ::setsockopt(stuck.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte = 0;
        ASSERT_EQ(1, ::recv(stuck.back(), &byte, 1, MSG_PEEK));
    }
    EXPECT_EQ(role, testsupport::tcp_exchange(files.cli_port, "{\"vrrp\":{}}", 20s));
    EXPECT_LT(read_to_end(stuck[0]).size(), size);
    size_t given_up = 0;
    for (const std::string& text : capture.texts())
        if (text.rfind("Reply of 8388608 bytes given up to make room for a new connection: ", 0) == 0)
            ++given_up;
    EXPECT_EQ(1u, given_up);
    // The next one still gets its reply whole.
    EXPECT_EQ(size, read_to_end(stuck[1]).size());
    for (int fd : stuck)
        ::close(fd);

    cli.stop();
    loop.join();
}

TEST_F(ApiCliTest, AHandlerThatThrowsClosesItsConnectionWithoutAReplyAndIsLogged)
{
    ElppCapture capture;
    TestCli cli(registry.get(), vrrp.get(), 5000, 5000);
    std::thread loop([&] { cli.run(); });

    EXPECT_EQ("", testsupport::tcp_exchange(files.cli_port, "{\"throw\":1}"));
    EXPECT_EQ(1u, capture.count("Exception at processing request: handler failed"));
    for (const auto& r : capture.records()) {
        if (r.text.find("Exception at processing") == 0) {
            EXPECT_EQ(el::Level::Error, r.level);
        }
    }
    EXPECT_EQ(vrrp_query_reply(*config), testsupport::tcp_exchange(files.cli_port, "{\"vrrp\":{}}"));

    cli.stop();
    loop.join();
}

// The TCP API with costly requests of a test's own: {"rrm":{"domain":D}}
// is answered {"built":D}, "held" once the gate opens.
class GatedCli : public ApiCli {
public:
    using ApiCli::ApiCli;
    testsupport::Gate gate;

protected:
    char* dispatch(const rrm::JsonReader& request) override
    {
        if (!request.has("rrm") || !request.child("rrm").has("domain"))
            return ApiCli::dispatch(request);
        const std::string domain = request.child("rrm").get_string("domain");
        if (domain == "held")
            gate.pass();
        return ::strdup(("{\"built\":\"" + domain + "\"}").c_str());
    }
};

// Stops the loop once the test is done, the gate open first.
struct StopGated {
    GatedCli& cli;
    std::thread& loop;
    ~StopGated()
    {
        cli.gate.open();
        cli.stop();
        loop.join();
    }
};

// A domain's status and the like are built off the loop: while one is
// being built (held at the gate), the plug-in's small request from the same
// address is answered, and another address's costly request is built
// beside it.
TEST_F(ApiCliTest, CostlyRepliesAreBuiltOffTheLoop)
{
    GatedCli cli(registry.get(), vrrp.get());
    std::thread loop([&] { cli.run(); });
    StopGated stop{cli, loop};

    const int held = connect_client(files.cli_port);
    ASSERT_GE(held, 0);
    const std::string ask = "{\"rrm\":{\"domain\":\"held\"}}";
    ASSERT_EQ(static_cast<ssize_t>(ask.size()), ::send(held, ask.data(), ask.size(), MSG_NOSIGNAL));
    ASSERT_TRUE(testsupport::wait_until([&] { return cli.gate.arrived() == 1; }, 30s));

    EXPECT_EQ(vrrp_query_reply(*config), testsupport::tcp_exchange(files.cli_port, "{\"vrrp\":{}}", 30s));
    const int other = connect_client(files.cli_port, "127.0.0.2");
    ASSERT_GE(other, 0);
    const std::string small = "{\"rrm\":{\"domain\":\"small\"}}";
    ASSERT_EQ(static_cast<ssize_t>(small.size()), ::send(other, small.data(), small.size(), MSG_NOSIGNAL));
    EXPECT_EQ("{\"built\":\"small\"}", read_to_end(other));
    ::close(other);
    EXPECT_FALSE(cli.gate.is_open());

    cli.gate.open();
    EXPECT_EQ("{\"built\":\"held\"}", read_to_end(held));
    ::close(held);
}

// Every slot held by a connection whose reply is being built (or waits for
// its turn): a new connection still takes the place of one of them, so the
// slots stay bounded.
TEST_F(ApiCliTest, WithEverySlotWaitingForABuildANewConnectionStillTakesOnesPlace)
{
    ElppCapture capture;
    GatedCli cli(registry.get(), vrrp.get());
    std::thread loop([&] { cli.run(); });
    StopGated stop{cli, loop};
    const std::string ask = "{\"rrm\":{\"domain\":\"held\"}}";
    std::vector<int> held;
    for (size_t i = 0; i < ApiCli::kMaxConnections; ++i) {
        held.push_back(connect_client(files.cli_port));
        ASSERT_GE(held.back(), 0);
        ASSERT_EQ(static_cast<ssize_t>(ask.size()),
                  ::send(held.back(), ask.data(), ask.size(), MSG_NOSIGNAL));
    }
    // Every request has been read: one at the gate (one build at a time for
    // an address), the others waiting for their turn.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return capture.count("REQUEST STR: " + ask) == ApiCli::kMaxConnections; }, 30s));
    EXPECT_EQ(vrrp_query_reply(*config), testsupport::tcp_exchange(files.cli_port, "{\"vrrp\":{}}", 30s));
    // The oldest was closed for it, without a reply; the others are kept.
    char byte = 0;
    timeval patience{30, 0};
    ::setsockopt(held.front(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    EXPECT_EQ(0, ::recv(held.front(), &byte, 1, 0));
    for (size_t i = 1; i < held.size(); ++i)
        EXPECT_TRUE(still_open(held[i])) << i;
    for (int fd : held)
        ::close(fd);
}

}  // namespace
