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
#include "Patience.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <new>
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
    TestCli(rrm::RRM* registry, VrrpWorker* vrrp, int idle_ms, int stall_ms)
        : ApiCli(registry, vrrp, stall_ms)
    {
        request_timeout_ms = idle_ms;
    }
    // Fewer slots, so that each can hold a reply larger than the sockets'
    // buffers without the test holding hundreds of megabytes; and how soon
    // a connection that sends nothing counts as idle.
    void set_slots(size_t count, int idle_after_ms)
    {
        slots = ConnectionSlots(count, count == kMaxConnections ? kMaxPerAddress : count,
                                count == kMaxConnections ? kPluginSlots : 1, idle_after_ms);
    }
    // As if the server kept closing connections of `address` for sending
    // nothing (before run): for ten minutes from now, not for the few
    // seconds that one such close counts, which a loaded machine spends
    // before a test has even connected all it needs.
    void left_unused(const char* address)
    {
        in_addr parsed{};
        ::inet_pton(AF_INET, address, &parsed);
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        slots.note_unused(ntohl(parsed.s_addr),
                          static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 +
                              600000);
    }

protected:
    char* dispatch(const rrm::JsonReader& request) override
    {
        if (request.has("throw"))
            throw std::runtime_error("handler failed");
        if (request.has("big")) {
            // Filled in place: under ThreadSanitizer each pass over tens of
            // megabytes takes about a second, and a copy or two more made
            // a loaded machine's first byte of it come half a minute late.
            const size_t size = static_cast<size_t>(request.get_int("big"));
            char* text = static_cast<char*>(std::malloc(size + 1));
            if (!text)
                throw std::bad_alloc();
            std::memset(text, 'x', size);
            text[0] = text[size - 1] = '"';
            text[size] = '\0';
            return text;
        }
        return ApiCli::dispatch(request);
    }
};

// The request is answered with `reply` on a connection of its own, at the
// latest on a try within a minute. (With a loop whose peers get 300 ms to
// send their request, a client that a loaded machine holds up between its
// connect and its send gets the error reply; it asks again.)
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

// True once there is something to read on `fd` (bytes, its end, an
// error); false once the server has used no CPU for 20 s while nothing
// came. A long reply is made on the loop's thread before its first byte
// goes, which takes a loaded machine as long as it takes.
bool readable(int fd)
{
    testsupport::Patience patience(std::chrono::seconds(20));
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(patience.next_look().count()));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
        if (patience.exhausted())
            return false;
    }
}

// True while the server keeps the connection open and has sent nothing
// more on it.
bool still_open(int fd)
{
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Everything the server sends until it closes (or, see readable, stops
// working on it).
std::string read_to_end(int fd)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        if (!readable(fd))
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Stops the loop however the test leaves its scope, a fatal assertion's
// early return included.
class StopLoop {
public:
    StopLoop(ApiCli& cli, std::thread& loop) : cli_(cli), loop_(loop) {}
    StopLoop(const StopLoop&) = delete;
    StopLoop& operator=(const StopLoop&) = delete;
    ~StopLoop()
    {
        cli_.stop();
        if (loop_.joinable())
            loop_.join();
    }

private:
    ApiCli& cli_;
    std::thread& loop_;
};

// Ends the test's reader threads however the test leaves its scope: one
// still at work has its socket shut down first, so that its read ends.
// Made after what the readers use, so that it ends them first.
class EndReaders {
public:
    EndReaders() = default;
    EndReaders(const EndReaders&) = delete;
    EndReaders& operator=(const EndReaders&) = delete;
    // `thread` reads `fd` and stays where it is until the end.
    void add(std::thread& thread, int fd) { readers_.emplace_back(&thread, fd); }
    ~EndReaders()
    {
        for (auto& [thread, fd] : readers_)
            if (thread->joinable()) {
                ::shutdown(fd, SHUT_RDWR);
                thread->join();
            }
    }

private:
    std::vector<std::pair<std::thread*, int>> readers_;
};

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

    // A client that connects and sends nothing gets the error reply once
    // its time-out has passed, and does not disturb the next ones.
    EXPECT_EQ("{\"status\":\"error\"}", testsupport::tcp_exchange(files.cli_port, ""));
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

// The peer takes a few kilobytes, pauses 50 ms, takes a few more, for
// three times the five seconds after which a peer that takes nothing is
// given up, counted from its first byte, and until others have been
// answered meanwhile; then it reads the rest at once. The reply comes
// whole: a peer that keeps taking is never given up, however long its reply
// lasts. (With two seconds, a ThreadSanitizer build at load 35-50 held the
// reader, or the loop's look at what it took, up for the whole stall: the
// peer was given up rightly.)
//
// The reader keeps away from its socket only for its pauses: its text has
// room for the whole reply from the start. Grown as it came, the copy of
// 16 MiB took a ThreadSanitizer build at load 60 5-10 s, in which the
// reader took nothing, and the server gave it up rightly after 17-21 MB.
// And the slow part counts from the first byte: making the reply took such
// a build 11-21 s, so counted from the request it was over after one read
// or two.
TEST_F(ApiCliTest, AReplyIsSentWholeWhileItsPeerReadsSlowlyAndOthersAreServedMeanwhile)
{
    constexpr int kStallMs = 5000;
    TestCli cli(registry.get(), vrrp.get(), 5000, kStallMs);
    std::thread loop([&] { cli.run(); });
    StopLoop stop(cli, loop);

    // 32 MiB: far more than the two sockets' buffers hold, and than the
    // slow part takes. One byte more of room tells a reply that is too
    // long.
    const size_t size = 32u << 20;
    std::string reply(size + 1, '\0');
    size_t got = 0;
    const int slow = connect_client(files.cli_port);
    ASSERT_GE(slow, 0);
    const std::string request = "{\"big\":" + std::to_string(size) + "}";
    ASSERT_EQ(static_cast<ssize_t>(request.size()),
              ::send(slow, request.data(), request.size(), MSG_NOSIGNAL));

    std::atomic<bool> others_served{false};
    size_t taken_slowly = 0;
    // The longest the reader was away between two reads: a loaded machine
    // that holds it up for the stall's time makes the server give it up,
    // rightly.
    std::chrono::steady_clock::duration away{};
    std::thread reader([&] {
        // Reads at most `most` bytes into the reply once the socket has
        // something; false at its end (or once the server stops working on
        // it, see readable).
        const auto take = [&](size_t most) {
            if (!readable(slow))
                return false;
            const ssize_t n =
                ::recv(slow, &reply[got], std::min(most, reply.size() - got), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return true;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
            return got < reply.size();
        };
        std::chrono::steady_clock::time_point first{};
        while (!others_served.load() || got == 0 ||
               std::chrono::steady_clock::now() - first < 3 * std::chrono::milliseconds(kStallMs)) {
            const bool more = take(4096);
            if (got > 0 && first == std::chrono::steady_clock::time_point{})
                first = std::chrono::steady_clock::now();
            if (!more)
                break;
            const auto read_at = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(50ms);
            away = std::max(away, std::chrono::steady_clock::now() - read_at);
        }
        taken_slowly = got;
        while (take(reply.size()))
            ;
    });
    EndReaders ending;
    ending.add(reader, slow);

    // While that reply is taken slowly, other requests are answered.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(answered(files.cli_port, "{\"vrrp\":{}}", vrrp_query_reply(*config))) << i;
    others_served = true;
    reader.join();
    ::close(slow);

    EXPECT_GT(taken_slowly, 0u);
    EXPECT_LT(taken_slowly, size) << "the reply was through before the slow part ended";
    ASSERT_EQ(size, got)
        << taken_slowly << " bytes taken slowly, the reader away for up to "
        << std::chrono::duration_cast<std::chrono::milliseconds>(away).count() << " ms at once";
    reply.resize(size);
    EXPECT_EQ(std::string(size - 2, 'x'), reply.substr(1, size - 2));
}

TEST_F(ApiCliTest, PeersThatSendNothingOrTakeNothingAreClosedAndOthersAreServed)
{
    ElppCapture capture;
    TestCli cli(registry.get(), vrrp.get(), 300, 300);
    std::thread loop([&] { cli.run(); });

    // No request: closed with the error reply.
    const int silent = connect_client(files.cli_port);
    ASSERT_GE(silent, 0);
    EXPECT_EQ(ApiCli::kErrorReply, read_to_end(silent));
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
                if (r.text.find("Reply of 33554432 bytes not taken by its peer for 300 ms") == 0)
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

// Connections just accepted keep their slots while their requests may be
// on their way: a newcomer from 127.0.0.1 waits for one of them to be done
// (in the backlog meanwhile), and one from elsewhere, finding the other
// addresses' slots held so, gets the error reply. Before, the newcomer took
// the place of the oldest, whose client lost its request: two hundred
// ordinary clients of one address, some held up between their connect and
// their send, lost some of theirs. The holders become idle only after ten
// minutes here.
TEST_F(ApiCliTest, ConnectionsJustAcceptedKeepTheirSlotsWhileTheirRequestsMayBeOnTheirWay)
{
    const std::string role = vrrp_query_reply(*config);
    const std::string request = "{\"vrrp\":{}}";
    struct Case {
        const char* what;
        std::vector<const char*> holders;
        const char* newcomer;
        bool refused;  // the newcomer gets the error reply at once
    };
    std::vector<const char*> others;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                             "127.0.0.7"})
        for (int i = 0; i < 4; ++i)
            others.push_back(from);
    const Case cases[] = {
        {"every slot held from 127.0.0.1", std::vector<const char*>(32, "127.0.0.1"),
         "127.0.0.1", false},
        {"the other addresses' slots held", others, "127.0.0.9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestCli cli(registry.get(), vrrp.get(), 600000, 600000);
        cli.set_slots(ApiCli::kMaxConnections, 600000);
        std::thread loop([&] { cli.run(); });
        std::vector<int> fds;
        for (const char* from : c.holders) {
            fds.push_back(connect_client(files.cli_port, from));
            ASSERT_GE(fds.back(), 0);
        }
        const int newcomer = connect_client(files.cli_port, c.newcomer);
        ASSERT_GE(newcomer, 0);
        ASSERT_EQ(static_cast<ssize_t>(request.size()),
                  ::send(newcomer, request.data(), request.size(), MSG_NOSIGNAL));
        if (c.refused) {
            EXPECT_EQ(ApiCli::kErrorReply, read_to_end(newcomer));
        }
        // Each holder's request comes late, but it comes: each is answered.
        for (size_t i = 0; i < fds.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(static_cast<ssize_t>(request.size()),
                      ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL));
            EXPECT_EQ(role, read_to_end(fds[i]));
            ::close(fds[i]);
        }
        if (!c.refused) {
            EXPECT_EQ(role, read_to_end(newcomer));
        }
        ::close(newcomer);
        cli.stop();
        loop.join();
    }
}

// With every slot held, a new connection takes the place of one that made
// no progress: an idle one of the address holding the most slots, else a
// reply whose peer took nothing for a while; never one whose peer is
// reading its reply while another has stalled. The holders are accepted in
// the order they connect. Connections that send nothing become idle only
// after ten minutes here, but those of an address whose connections the
// server has lately closed for sending nothing (one opening connections as
// fast as it can), which are idle at once; and replies stall after 200 ms
// where a case says so.
//
// Before, the oldest connection that had sent nothing went, whatever its
// address: one address opening connections as fast as it could pushed out an
// operator elsewhere whose request was on its way; and of the replies, the
// oldest went, even one being read while others had stalled.
TEST_F(ApiCliTest, WithEverySlotHeldANewcomerTakesThePlaceOfOneThatMadeNoProgress)
{
    enum Kind {
        idle,     // sends nothing
        stalled,  // asks for a long reply and reads none of it
        reading,  // asks for a long reply and reads it slowly
    };
    struct Holder {
        const char* from;
        Kind kind;
    };
    struct Case {
        const char* what;
        size_t slots;                  // 32: the real shares
        int idle_after_ms;             // when a reply counts as stalled
        std::vector<const char*> unused;  // addresses that left connections unused
        std::vector<Holder> holders;   // connected in this order
        const char* newcomer;
        std::vector<size_t> may_close;  // one of these gives way
    };
    auto many = [](size_t n, const char* from, Kind kind) {
        return std::vector<Holder>(n, Holder{from, kind});
    };
    auto join = [](std::vector<std::vector<Holder>> parts) {
        std::vector<Holder> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // 24 idle connections, four from each of 127.0.0.2 to 127.0.0.7: all
    // that other addresses than 127.0.0.1 may hold together.
    static const char* const kOthers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4",
                                          "127.0.0.5", "127.0.0.6", "127.0.0.7"};
    std::vector<Holder> others;
    for (const char* from : kOthers)
        for (int i = 0; i < 4; ++i)
            others.push_back({from, idle});
    const int never = 600000;
    const Case cases[] = {
        {"idle connections of an address that left one unused: its oldest", 32, never,
         {"127.0.0.1"}, many(32, "127.0.0.1", idle), "127.0.0.1", {0}},
        {"such an address pushes out its own, not an older one of another address", 32, never,
         {"127.0.0.1"}, join({many(1, "127.0.0.2", idle), many(31, "127.0.0.1", idle)}),
         "127.0.0.1", {1}},
        {"the same for a newcomer of a third address", 32, never, {"127.0.0.1"},
         join({many(1, "127.0.0.2", idle), many(31, "127.0.0.1", idle)}), "127.0.0.9", {1}},
        // The 8 kept for 127.0.0.1 are its oldest and its address holds the
        // most: a newcomer from elsewhere still takes the place of one of the
        // other addresses' 24.
        {"another address takes none of the slots kept for 127.0.0.1", 32, never,
         {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
          "127.0.0.7"},
         join({many(8, "127.0.0.1", idle), others}), "127.0.0.9", {8}},
        {"an idle connection goes before a reply, however young", 4, never, {"127.0.0.1"},
         join({many(3, "127.0.0.1", stalled), many(1, "127.0.0.1", idle)}), "127.0.0.1", {3}},
        {"a stalled reply goes, not the older one being read", 4, 200, {},
         join({many(1, "127.0.0.1", reading), many(3, "127.0.0.1", stalled)}), "127.0.0.1",
         {1, 2, 3}},
        {"every reply stalled: one of them", 4, 200, {}, many(4, "127.0.0.1", stalled),
         "127.0.0.1", {0, 1, 2, 3}},
    };
    const std::string role = vrrp_query_reply(*config);
    // Larger than what the two sockets' buffers take of it.
    const size_t size = 8u << 20;
    const std::string big = "{\"big\":" + std::to_string(size) + "}";
    const std::string longer = "{\"big\":" + std::to_string(4 * size) + "}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.slots, c.holders.size());
        ElppCapture capture;
        TestCli cli(registry.get(), vrrp.get(), 600000, 600000);
        cli.set_slots(c.slots, c.idle_after_ms);
        for (const char* from : c.unused)
            cli.left_unused(from);
        std::thread loop([&] { cli.run(); });
        StopLoop stop(cli, loop);

        std::vector<int> fds;
        for (const Holder& h : c.holders) {
            const int fd = connect_client(files.cli_port, h.from);
            ASSERT_GE(fd, 0) << h.from;
            fds.push_back(fd);
            if (h.kind == idle)
                continue;
            const std::string& request = h.kind == reading ? longer : big;
            ASSERT_EQ(static_cast<ssize_t>(request.size()),
                      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
            // Its reply has begun: the server holds the rest.
            ASSERT_TRUE(readable(fd));
            char byte = 0;
            ASSERT_EQ(1, ::recv(fd, &byte, 1, MSG_PEEK));
        }
        // The reader takes its reply from now on, after every other reply
        // has stalled: more than the buffers held when it began at once (so
        // the server has seen its peer take bytes since the others
        // stalled), then slowly until the newcomer is answered, then the
        // rest at once.
        std::atomic<size_t> got{0};
        std::atomic<bool> hurry{false};
        std::vector<std::thread> readers;
        readers.reserve(c.holders.size());
        EndReaders ending;
        for (size_t i = 0; i < c.holders.size(); ++i)
            if (c.holders[i].kind == reading) {
                readers.emplace_back([&, fd = fds[i]] {
                    char buffer[65536];
                    for (;;) {
                        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                        if (n <= 0)
                            return;
                        got += static_cast<size_t>(n);
                        if (got > size && !hurry)
                            std::this_thread::sleep_for(1ms);
                    }
                });
                ending.add(readers.back(), fds[i]);
            }
        if (!readers.empty()) {
            ASSERT_TRUE(testsupport::wait_until([&] { return got.load() > size; }, 60s));
        }

        const int newcomer = connect_client(files.cli_port, c.newcomer);
        ASSERT_GE(newcomer, 0);
        const std::string request = "{\"vrrp\":{}}";
        ASSERT_EQ(static_cast<ssize_t>(request.size()),
                  ::send(newcomer, request.data(), request.size(), MSG_NOSIGNAL));
        EXPECT_EQ(role, read_to_end(newcomer));
        ::close(newcomer);
        hurry = true;

        // Exactly one of those that may give way did; the rest are served.
        size_t closed = fds.size();
        for (const size_t i : c.may_close)
            if (c.holders[i].kind == idle ? !still_open(fds[i])
                                          : read_to_end(fds[i]).size() < size) {
                EXPECT_EQ(fds.size(), closed) << "both " << closed << " and " << i;
                closed = i;
            }
        EXPECT_NE(fds.size(), closed);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (c.holders[i].kind == reading ||
                std::find(c.may_close.begin(), c.may_close.end(), i) != c.may_close.end())
                continue;
            SCOPED_TRACE(i);
            if (c.holders[i].kind == idle) {
                EXPECT_TRUE(still_open(fds[i]));
            } else {
                EXPECT_EQ(size, read_to_end(fds[i]).size());
            }
        }
        for (std::thread& t : readers)
            t.join();
        if (!readers.empty()) {
            EXPECT_EQ(4 * size, got.load());
        }
        // A reply given up says so, once.
        size_t given_up = 0;
        for (const std::string& text : capture.texts())
            if (text.rfind("Reply of 8388608 bytes given up to make room for a new connection: ",
                           0) == 0)
                ++given_up;
        EXPECT_EQ(closed < fds.size() && c.holders[closed].kind == stalled ? 1u : 0u, given_up);
        for (int fd : fds)
            ::close(fd);
    }
}

// A peer that resets its connection as soon as it has made it, again and
// again: one Error a period says so, with the count held back, where every
// reset used to write its own.
TEST_F(ApiCliTest, ResetConnectionsAreRecordedOnceAPeriod)
{
    ElppCapture capture;
    TestCli cli(registry.get(), vrrp.get(), 600000, 600000);
    std::thread loop([&] { cli.run(); });
    const auto began = std::chrono::steady_clock::now();
    const int resets = 200;
    for (int i = 0; i < resets; ++i) {
        const int fd = connect_client(files.cli_port);
        ASSERT_GE(fd, 0);
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }
    // The connections are accepted in order, each read in the pass after
    // its accept: once this one is answered, every reset one has been read.
    EXPECT_EQ(vrrp_query_reply(*config), testsupport::tcp_exchange(files.cli_port, "{\"vrrp\":{}}"));
    cli.stop();
    loop.join();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - began)
                             .count();
    size_t records = 0;
    for (const std::string& text : capture.texts())
        if (text.rfind("recv: Connection reset by peer (", 0) == 0)
            ++records;
    EXPECT_GE(records, 1u);
    // One a period of 10 s at most, the first at once.
    EXPECT_LE(records, static_cast<size_t>(1 + seconds / rrm::RecordPace::PERIOD_S + 1));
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
TEST_F(ApiCliTest, WithEverySlotWaitingForABuildTheNewestGivesWayWithTheErrorReply)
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
    // The newest of them gave way: its request was answered with the error
    // reply, then closed. The others are kept, the one at the gate among
    // them.
    timeval patience{30, 0};
    ::setsockopt(held.back(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string answer;
    char piece[256];
    for (ssize_t n; (n = ::recv(held.back(), piece, sizeof piece, 0)) > 0;)
        answer.append(piece, static_cast<size_t>(n));
    EXPECT_EQ(ApiCli::kErrorReply, answer);
    for (size_t i = 0; i + 1 < held.size(); ++i)
        EXPECT_TRUE(still_open(held[i])) << i;
    for (int fd : held)
        ::close(fd);
}

}  // namespace
