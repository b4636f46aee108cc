// The web API's server and service loop: passes while idle, a stop from
// another thread, a port that cannot be had, the web files, the VRRP timers
// fired between passes; connection states that must neither make the loop
// spin nor leave a session behind; handlers that throw or answer at length.
#include "ApiWeb.h"

#include "Config.h"
#include "ElppCapture.h"
#include "RRM.h"
#include "TestConfig.h"
#include "VrrpWorker.h"
#include "WendaraProcess.h"

#include "ClientHello.h"
#include "FrontEndFixture.h"
#include "Gate.h"
#include "HttpClient.h"
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// libwebsockets 4.1 keeps one internal allocation when lws_create_context
// fails (see tests/lsan.supp).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libwebsockets.so\n";
}
#endif

namespace {

using namespace std::chrono_literals;
using testsupport::LogFolder;

class ApiWebTest : public testsupport::FrontEndFixture {};

using testsupport::HttpConnection;
using testsupport::HttpResponse;

// The web API with the request handlers replaced by a test's own.
class ScriptedWeb : public ApiWeb {
public:
    using ApiWeb::ApiWeb;
    std::function<char*(const rrm::JsonReader&)> answer;

protected:
    char* dispatch(const rrm::JsonReader& request) override
    {
        return answer ? answer(request) : ApiWeb::dispatch(request);
    }
};

// Runs a web API's loop on a thread of its own for the life of the object.
class Loop {
public:
    explicit Loop(ApiWeb& web) : web_(web), thread_([this] { web_.run(); }) {}
    ~Loop()
    {
        web_.request_stop();
        thread_.join();
    }

private:
    ApiWeb& web_;
    std::thread thread_;
};

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Whole 100 ms passes (kServiceTimeoutMs) that fit into `span`: the most
// an idle loop can make in it, give or take the pass in progress.
uint64_t passes_that_fit(std::chrono::steady_clock::duration span)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count() /
                                 ApiWeb::kServiceTimeoutMs);
}

TEST_F(ApiWebTest, IdleLoopPassesAboutTenTimesASecondAndStopsOnRequest)
{
    build();
    ApiWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(web.is_running());
    const auto begin = std::chrono::steady_clock::now();
    std::atomic<bool> returned{false};
    std::thread loop([&] {
        web.run();
        returned = true;
    });
    // Not stuck in one wait: pass after pass.
    EXPECT_TRUE(testsupport::wait_until([&] { return web.passes() >= 10; }, 30s));
    const uint64_t passes = web.passes();
    // Nor spinning: a pass waits 100 ms for its wake-up timer, so there are
    // no more than fit into the time the loop ran (twice that, and two, for
    // timers that fall together). A slow machine makes fewer.
    EXPECT_LE(passes, 2 * passes_that_fit(std::chrono::steady_clock::now() - begin) + 2);
    web.request_stop();
    // Within a pass; only a hang takes as long as this.
    EXPECT_TRUE(testsupport::wait_until([&] { return returned.load(); }, 30s));
    loop.join();
}

TEST_F(ApiWebTest, PortInUseLeavesTheApiNotRunningAndRunReturnsAtOnce)
{
    int port = 0;
    const int holder = testsupport::bind_free_port(port);
    ASSERT_EQ(0, ::listen(holder, 1));
    files.api_port = port;
    build();
    testsupport::ElppCapture capture;
    {
        ApiWeb web(registry.get(), vrrp.get());
        EXPECT_FALSE(web.is_running());
        web.run();
        EXPECT_EQ(0u, web.passes());
    }
    // The front end itself logs nothing about it.
    EXPECT_TRUE(capture.records().empty());
    ::close(holder);
}

TEST_F(ApiWebTest, ServesTheWebFilesUnderTheMountPoint)
{
    build();
    testsupport::put_file(files.www_path() + "/index.html", "<p>wendara</p>");
    testsupport::put_file(files.www_path() + "/app.js", "var x = 1;");
    ApiWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(web.is_running());
    std::thread loop([&] { web.run(); });
    const std::string index =
        testsupport::tcp_exchange(files.api_port, "GET /www/wendara/ HTTP/1.0\r\n\r\n", 30s);
    const std::string script = testsupport::tcp_exchange(
        files.api_port, "GET /www/wendara/app.js HTTP/1.0\r\n\r\n", 30s);
    web.request_stop();
    loop.join();
    EXPECT_EQ(0u, index.find("HTTP/1.0 200")) << index;
    EXPECT_NE(std::string::npos, index.find("\r\n\r\n<p>wendara</p>")) << index;
    EXPECT_NE(std::string::npos, script.find("\r\n\r\nvar x = 1;")) << script;
}

}  // namespace

namespace {

// Service calls of the loop over about a second, once it had five passes
// (some half a second, and as many passes on a slow machine) to take what
// a new connection brought: a request to read, an answer to send until the
// peer's buffers are full. About ten a second while idle (one wake-up every
// 100 ms); a loop that spins makes thousands, in every second. They must
// stay under a hundred for each second the window really lasted, in one of
// a few windows: on a loaded machine under TSan the connection's own work
// (a file written until the peer's buffers are full) may still take a
// window's first passes (105 in 1.005 s).
template <typename Web>
void expect_loop_waits(Web& web)
{
    const uint64_t opened = web.passes();
    ASSERT_TRUE(testsupport::wait_until([&] { return web.passes() >= opened + 5; }, 30s));
    std::string windows;
    for (int window = 0; window < 5; ++window) {
        const uint64_t before = web.service_calls();
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        const uint64_t calls = web.service_calls() - before;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (static_cast<double>(calls) <= 100.0 * seconds)
            return;
        windows += std::to_string(calls) + " calls in " + std::to_string(seconds) + " s; ";
    }
    ADD_FAILURE() << "the loop spins: " << windows;
}

// A reply far larger than the socket buffers of a peer that reads 4 KiB.
const std::string kLargeReply = "{\"large\":\"" + std::string(8 << 20, 'x') + "\"}";

char* large_reply(const rrm::JsonReader&)
{
    return ::strdup(kLargeReply.c_str());
}

TEST_F(ApiWebTest, NoConnectionStateMakesTheLoopSpin)
{
    build();
    // Larger than what loopback buffers hold for a peer that does not read.
    testsupport::put_file(files.www_path() + "/large.txt", std::string(24 << 20, 'f'));
    ScriptedWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(web.is_running());
    web.answer = large_reply;
    Loop loop(web);

    struct Case {
        const char* name;
        std::function<void(std::vector<std::unique_ptr<HttpConnection>>&)> open;
    };
    const auto one = [&](const std::string& bytes, int rcvbuf = 0, bool half_close = false) {
        return [&web, bytes, rcvbuf, half_close](std::vector<std::unique_ptr<HttpConnection>>& c) {
            c.push_back(std::make_unique<HttpConnection>(web.port(), rcvbuf));
            c.back()->send(bytes);
            if (half_close)
                ::shutdown(c.back()->fd(), SHUT_WR);
        };
    };
    const std::string file = "GET /www/wendara/large.txt HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::vector<Case> cases = {
        {"idle", one("")},
        {"partial head", one("GET / HT")},
        {"head, body still to come", one("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{")},
        {"answered, kept alive", one("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n")},
        {"half-closed after its request", one("GET / HTTP/1.1\r\n\r\n", 0, true)},
        {"half-closed inside a body",
         one("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{", 0, true)},
        {"a large file, not read", one(file, 4096)},
        // The library keeps what follows a request whose answer is still
        // being sent, and would service it on every pass.
        {"pipelined behind a large file, not read", one(file + file + file, 4096)},
        {"a large reply, not read", one(post("{}"), 4096)},
        {"pipelined behind a large reply, not read", one(post("{}") + post("{}"), 4096)},
        {"trailing bytes behind a large reply, not read", one(post("{}") + "\r\n", 4096)},
        // 8 MiB replies: two fill the address's 16 MiB, the third waits for
        // room, and the fourth waits behind pipelined bytes.
        {"requests waiting for reply room",
         [&web](std::vector<std::unique_ptr<HttpConnection>>& c) {
             for (const std::string& bytes :
                  {post("{}"), post("{}"), post("{}"), post("{}") + post("{}")}) {
                 c.push_back(std::make_unique<HttpConnection>(web.port(), 4096));
                 c.back()->send(bytes);
             }
         }},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<HttpConnection>> connections;
        c.open(connections);
        // About ten a second while idle (one wake-up every 100 ms); a loop
        // that spins makes thousands.
        SCOPED_TRACE(c.name);
        expect_loop_waits(web);
    }
}

// Every connection the server keeps is being answered, most of them waiting
// for reply room: a new connection still gets one, that of a request
// waiting (its reply not built), not a reply being sent.
TEST_F(ApiWebTest, AFullHouseOfWaitingRequestsMakesRoomForANewConnection)
{
    build();
    const std::string kAsk = "{\"rrm\":{}}";
    // An open-file limit of 512: the web API keeps 512 / 16 - 4 = 28
    // connections, fewer than one address's share (32).
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = 512;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    {
        ScriptedWeb web(registry.get(), vrrp.get());
        ASSERT_TRUE(web.is_running());
        ASSERT_EQ(28u, web.connection_limit());
        web.answer = large_reply;
        Loop loop(web);
        // 28 requests of 127.0.0.2 whose 8 MiB replies nobody reads: two
        // fill the address's 16 MiB, 26 wait for room.
        std::vector<std::unique_ptr<HttpConnection>> peer;
        for (int i = 0; i < 28; ++i) {
            peer.push_back(std::make_unique<HttpConnection>(web.port(), "127.0.0.2", 4096));
            ASSERT_TRUE(peer.back()->send(post(kAsk)));
        }
        EXPECT_TRUE(testsupport::wait_until([&] { return web.requests_waiting() == 26; }, 30s));
        // The operator's connection is kept, for that of the oldest waiting
        // request, and its request answered.
        HttpConnection operator_connection(web.port());
        ASSERT_TRUE(operator_connection.send(post(kAsk)));
        const HttpResponse answered = operator_connection.read_response(60s);
        EXPECT_EQ(200, answered.status);
        EXPECT_TRUE(answered.body == kLargeReply);
        EXPECT_TRUE(peer[2]->wait_closed(30s));
    }
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
}

// An openssl s_client connected to the server over TLS: it sends the bytes
// given, and its output is never read, so once the pipe to the test is full
// it stops reading the connection: a TLS peer that does not read.
class TlsPeer {
public:
    TlsPeer(int port, const std::string& bytes)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        const std::string target = "127.0.0.1:" + std::to_string(port);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execlp("openssl", "openssl", "s_client", "-quiet", "-connect", target.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (!bytes.empty() && ::write(input_, bytes.data(), bytes.size()) < 0)
            ADD_FAILURE() << "cannot hand the request to s_client";
    }
    ~TlsPeer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0)
            ::close(input_);
        if (output_ >= 0)
            ::close(output_);
    }
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    // Reads what s_client writes until `part` is among it (false when the
    // output ends first, or once `patience` is exhausted: Patience.h).
    bool wait_output(const std::string& part, std::chrono::milliseconds patience)
    {
        testsupport::Patience end(patience);
        std::string seen;
        while (seen.find(part) == std::string::npos) {
            pollfd ready{output_, POLLIN, 0};
            const int got = ::poll(&ready, 1, static_cast<int>(end.next_look().count()));
            if (got == 0 && !end.exhausted())
                continue;
            if (got != 1)
                return false;
            char buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            seen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

TEST_F(ApiWebTest, NoTlsConnectionStateMakesTheLoopSpin)
{
    build("\"use_https\":1");
    const testsupport::ProgramResult made = testsupport::run_program(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-keyout", files.work() / "key.pem", "-out",
         files.work() / "cert.pem"});
    ASSERT_EQ(0, made.exit_code) << made.err;
    testsupport::put_file(files.www_path() + "/large.txt", std::string(24 << 20, 'f'));
    ScriptedWeb web(registry.get(), vrrp.get(), files.work() / "cert.pem",
                    files.work() / "key.pem");
    ASSERT_TRUE(web.is_running());
    web.answer = large_reply;
    Loop loop(web);

    const std::string file = "GET /www/wendara/large.txt HTTP/1.1\r\nHost: t\r\n\r\n";
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> open;
    };
    const auto tcp = [&web](const std::string& bytes) {
        return [&web, bytes]() -> std::shared_ptr<void> {
            auto c = std::make_shared<HttpConnection>(web.port());
            c->send(bytes);
            return c;
        };
    };
    const auto tls = [&web](const std::string& bytes) {
        return [&web, bytes]() -> std::shared_ptr<void> {
            return std::make_shared<TlsPeer>(web.port(), bytes);
        };
    };
    const std::vector<Case> cases = {
        {"no handshake", tcp("")},
        {"part of a handshake", tcp(std::string("\x16\x03\x01\x02\x00\x01", 6))},
        {"plain HTTP, partial head", tcp("GET / HT")},
        {"TLS, partial head", tls("GET / HT")},
        {"TLS, body still to come", tls("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n{")},
        {"TLS, a large file, not read", tls(file)},
        {"TLS, pipelined behind a large file, not read", tls(file + file + file)},
        {"TLS, pipelined behind a large reply, not read", tls(post("{}") + post("{}"))},
    };
    for (const Case& c : cases) {
        const std::shared_ptr<void> peer = c.open();
        SCOPED_TRACE(c.name);
        expect_loop_waits(web);
    }
}

using testsupport::client_hello;

// Every connection the server keeps is in its TLS handshake: some have sent
// nothing yet, some part of their ClientHello, some all of it and hold
// there (each handshake costs the loop a private-key operation, and a peer
// paid nothing for it). A newcomer finds none it may take the place of and
// is refused; no handshake is closed for room (a flood of newer
// connections would close an operator's mid-way). The library ends a
// handshake after 5 s whatever comes: a house not filled within that, or a
// newcomer that came only after it, on a slow machine, found room, and the
// house is filled again.
TEST_F(ApiWebTest, AFullHouseOfTlsHandshakesIsNotClosedForRoom)
{
    build("\"use_https\":1");
    const testsupport::ProgramResult made = testsupport::run_program(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-keyout", files.work() / "key.pem", "-out",
         files.work() / "cert.pem"});
    ASSERT_EQ(0, made.exit_code) << made.err;
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 100u);
    ASSERT_EQ('\x16', hello[0]) << "a TLS handshake record";
    // An open-file limit of 512: the web API keeps 28 connections.
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = 512;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    testsupport::ElppCapture capture;
    const auto records = [&capture](const std::string& part) {
        size_t n = 0;
        for (const std::string& text : capture.texts())
            n += text.find(part) != std::string::npos ? 1 : 0;
        return n;
    };
    const std::string refused =
        "connections refused since the last such record, the latest from 127.0.0.9:";
    const std::string closed_for_room = "connections closed to make room";
    {
        ApiWeb web(registry.get(), vrrp.get(), files.work() / "cert.pem",
                   files.work() / "key.pem");
        ASSERT_TRUE(web.is_running());
        ASSERT_EQ(28u, web.connection_limit());
        Loop loop(web);
        for (int round = 0; round < 5 && records(refused) + records(closed_for_room) == 0;
             ++round) {
            SCOPED_TRACE(round);
            // Four addresses, seven handshakes each (within what one address
            // may have in progress): nothing sent, half a hello, a whole one.
            std::vector<std::unique_ptr<HttpConnection>> house;
            for (int i = 0; i < 28; ++i) {
                house.push_back(std::make_unique<HttpConnection>(
                    web.port(), "127.0.0." + std::to_string(2 + i % 4)));
                ASSERT_TRUE(house.back()->connected());
                const std::string sent = i % 3 == 0   ? std::string()
                                         : i % 3 == 1 ? hello.substr(0, hello.size() / 2)
                                                      : hello;
                ASSERT_TRUE(sent.empty() || house.back()->send(sent));
            }
            // Refused at once; let in (the house no longer full), its own
            // handshake ends after 5 s.
            if (testsupport::wait_until([&] { return web.session_count() == 28; }, 30s)) {
                HttpConnection newcomer(web.port(), "127.0.0.9");
                ASSERT_TRUE(newcomer.connected());
                EXPECT_TRUE(newcomer.wait_closed(30s));
            }
            house.clear();
            ASSERT_TRUE(testsupport::wait_until([&] { return web.session_count() == 0; }, 30s))
                << web.session_count();
        }
    }
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(1u, records(refused)) << ::testing::PrintToString(capture.texts());
    EXPECT_EQ(0u, records(closed_for_room));
}

// The library's call for a connection it has just accepted from `address`
// on descriptor `fd`, made by hand with the web API's loop stopped: a
// connection the library never reports after that (its peer reset at once,
// its adoption failed), or the next one on a descriptor used before.
int accept_by_hand(ApiWeb& web, const char* address, int fd)
{
    lws_filter_network_conn_args accepted{};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    std::memcpy(&accepted.cli_addr, &peer, sizeof peer);
    accepted.clilen = sizeof peer;
    accepted.accept_fd = fd;
    return web.worker_lws_callback(nullptr, LWS_CALLBACK_FILTER_NETWORK_CONNECTION, &accepted,
                                   nullptr, 0);
}

// This process's end of the one connection open on `port` (-1: none).
int accepted_socket_of(int port)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_storage local{};
        sockaddr_storage remote{};
        socklen_t local_size = sizeof local;
        socklen_t remote_size = sizeof remote;
        if (entry->d_name[0] == '.' ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0)
            continue;
        const int local_port =
            local.ss_family == AF_INET
                ? ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port)
                : local.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                      : 0;
        if (local_port == port)
            found = fd;
    }
    ::closedir(dir);
    return found;
}

// Descriptors the tests below give by hand: far above any this process has.
constexpr int kHandFd = 1 << 20;

// A connection whose TLS handshake completed, answered and closed, gives
// its count back once, whatever else its address has in progress: the next
// connection the library accepts on its descriptor counts as any other, and
// the address has no more than the eight handshakes in progress that one
// address may have, not nine. 127.0.0.1 has seven in progress (connected,
// nothing sent) when its answered connection ends; the eighth and ninth
// are accepted by hand once the loop has stopped. The library ends a
// handshake after 5 s: a machine that held the test longer than that ends
// one of the seven early, and the round is made again.
TEST_F(ApiWebTest, AHandshakeThatCompletedGivesItsCountBackOnce)
{
    build("\"use_https\":1");
    const testsupport::ProgramResult made = testsupport::run_program(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-keyout", files.work() / "key.pem", "-out",
         files.work() / "cert.pem"});
    ASSERT_EQ(0, made.exit_code) << made.err;
    bool checked = false;
    for (int round = 0; round < 5 && !checked; ++round) {
        SCOPED_TRACE(round);
        ApiWeb web(registry.get(), vrrp.get(), files.work() / "cert.pem",
                   files.work() / "key.pem");
        ASSERT_TRUE(web.is_running());
        int descriptor = -1;
        std::vector<std::unique_ptr<HttpConnection>> waiting;
        {
            Loop loop(web);
            {
                TlsPeer peer(web.port(), post("{\"rrm\":{}}"));
                ASSERT_TRUE(peer.wait_output("HTTP/1.1 200", 30s));
                descriptor = accepted_socket_of(web.port());
                ASSERT_GE(descriptor, 0);
                for (int i = 0; i < 7; ++i) {
                    waiting.push_back(std::make_unique<HttpConnection>(web.port()));
                    ASSERT_TRUE(waiting.back()->connected());
                }
                ASSERT_TRUE(testsupport::wait_until([&] { return web.session_count() == 8; }, 30s))
                    << web.session_count();
            }
            ASSERT_TRUE(testsupport::wait_until([&] { return web.session_count() <= 7; }, 30s))
                << web.session_count();
        }
        // The loop has stopped: none ends any more.
        bool all_waiting = web.session_count() == 7;
        for (auto& c : waiting)
            all_waiting = all_waiting && c->still_open();
        if (!all_waiting)
            continue;
        checked = true;
        EXPECT_EQ(0, accept_by_hand(web, "127.0.0.1", descriptor)) << "the eighth";
        EXPECT_EQ(1, accept_by_hand(web, "127.0.0.1", kHandFd)) << "a ninth in progress";
    }
    EXPECT_TRUE(checked) << "every round held past the handshakes' time";
}

// Connections the library accepted and never reported keep their counts
// while it may yet report them, and give them back once it no longer will
// (10 s on): an address that reset eight of them at once is neither let
// past its eight meanwhile nor shut out afterwards. The counts are looked
// at once a second, on an accept.
TEST_F(ApiWebTest, HandshakesNeverReportedCountUntilTheyAreGivenUp)
{
    build("\"use_https\":1");
    const testsupport::ProgramResult made = testsupport::run_program(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=127.0.0.1", "-keyout", files.work() / "key.pem", "-out",
         files.work() / "cert.pem"});
    ASSERT_EQ(0, made.exit_code) << made.err;
    ApiWeb web(registry.get(), vrrp.get(), files.work() / "cert.pem", files.work() / "key.pem");
    ASSERT_TRUE(web.is_running());
    int fd = kHandFd;
    const auto eight_of = [&](const char* address) {
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(0, accept_by_hand(web, address, fd++)) << address << " " << i;
        EXPECT_EQ(1, accept_by_hand(web, address, fd++)) << address << ": a ninth";
    };

    // Nothing accepted on the port for 10 s after them: 127.0.0.2 gets a
    // handshake again.
    eight_of("127.0.0.2");
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + 10s + 100ms);
    EXPECT_EQ(0, accept_by_hand(web, "127.0.0.2", fd++)) << "after 10 s";

    // A second on, 127.0.0.3's are still counted (unless the machine held
    // this thread for most of their 10 s).
    const auto before = std::chrono::steady_clock::now();
    eight_of("127.0.0.3");
    std::this_thread::sleep_for(1100ms);
    if (std::chrono::steady_clock::now() - before < 9s) {
        EXPECT_EQ(1, accept_by_hand(web, "127.0.0.3", fd++)) << "a second on";
    }
}

TEST_F(ApiWebTest, EveryConnectionLeavesNoSessionBehind)
{
    build();
    ApiWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(web.is_running());
    Loop loop(web);
    // Connections the server keeps for now, closed by their peers, most of
    // them before any request was complete.
    {
        std::vector<std::unique_ptr<HttpConnection>> connections;
        for (const std::string& bytes :
             {std::string(), std::string("GET / HT"),
              std::string("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n{"),
              std::string("GET /x HTTP/1.1\r\n\r\n"), post("{\"rrm\":{}}")}) {
            connections.push_back(std::make_unique<HttpConnection>(web.port()));
            connections.back()->send(bytes);
        }
        EXPECT_TRUE(testsupport::wait_until([&] { return web.session_count() == 5; }, 10s))
            << web.session_count();
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return web.session_count() == 0; }, 10s))
        << web.session_count();

    // Connections the server closes: garbage, an unusable request, and one
    // that sends nothing until it times out.
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (const std::string& bytes :
         {std::string("\x16\x03\x01garbage\r\n\r\n"), post("not json"), std::string()}) {
        connections.push_back(std::make_unique<HttpConnection>(web.port()));
        connections.back()->send(bytes);
    }
    for (auto& c : connections)
        EXPECT_TRUE(c->wait_closed(30s));
    EXPECT_TRUE(testsupport::wait_until([&] { return web.session_count() == 0; }, 10s))
        << web.session_count();
}

TEST_F(ApiWebTest, AHandlerThatThrowsClosesItsConnectionAndTheServerGoesOn)
{
    build();
    ScriptedWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(web.is_running());
    web.answer = [](const rrm::JsonReader& request) -> char* {
        if (request.has("cfg"))
            throw std::runtime_error("handler failed");
        return ::strdup("{\"fine\":1}");
    };
    testsupport::ElppCapture capture;
    Loop loop(web);

    HttpConnection failing(web.port());
    ASSERT_TRUE(failing.send(post("{\"cfg\":{}}")));
    EXPECT_EQ(0, failing.read_response(20s).status);
    EXPECT_TRUE(failing.wait_closed(20s));
    bool logged = false;
    for (const auto& r : capture.records())
        if (r.level == el::Level::Error &&
            r.text == "Exception at processing message on websock-server-worker: handler failed")
            logged = true;
    EXPECT_TRUE(logged);

    HttpConnection next(web.port());
    ASSERT_TRUE(next.send(post("{\"rrm\":{}}")));
    const HttpResponse reply = next.read_response(20s);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("{\"fine\":1}", reply.body);
}

TEST_F(ApiWebTest, ALargeReplyReachesASlowReaderWholeAndWhatFollowedItClosesTheConnection)
{
    build();
    ScriptedWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(web.is_running());
    web.answer = large_reply;
    Loop loop(web);

    // Alone on its connection: the reply whole, and the connection kept.
    HttpConnection alone(web.port(), 4096);
    ASSERT_TRUE(alone.send(post("{\"rrm\":{}}")));
    std::this_thread::sleep_for(1s);
    HttpResponse reply = alone.read_response(60s);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(std::to_string(kLargeReply.size()), reply.header("content-length"));
    EXPECT_TRUE(reply.body == kLargeReply);
    ASSERT_TRUE(alone.send(post("{\"rrm\":{}}")));
    EXPECT_EQ(200, alone.read_response(60s).status);

    // A second request sent behind the first, while its reply is still on
    // its way: the first reply whole, then the server closes (the peer
    // sends the second again on a new connection).
    HttpConnection pipelined(web.port(), 4096);
    ASSERT_TRUE(pipelined.send(post("{\"rrm\":{}}") + post("{\"rrm\":{}}")));
    std::this_thread::sleep_for(1s);
    reply = pipelined.read_response(60s);
    EXPECT_EQ(200, reply.status);
    EXPECT_TRUE(reply.body == kLargeReply);
    // No answer to what the library would read wrongly: just the close.
    EXPECT_EQ(0, pipelined.read_response(20s).status);
    EXPECT_TRUE(pipelined.wait_closed(20s));
}

// The web API with costly requests of a test's own: {"rrm":{"domain":N}}
// is answered with a JSON string of N bytes, "held" with 1,000 bytes once
// the gate opens; other requests as the server answers them.
class GatedWeb : public ApiWeb {
public:
    using ApiWeb::ApiWeb;
    testsupport::Gate gate;
    std::atomic<int> built{0};

protected:
    char* dispatch(const rrm::JsonReader& request) override
    {
        if (!request.has("rrm") || !request.child("rrm").has("domain"))
            return ApiWeb::dispatch(request);
        const std::string domain = request.child("rrm").get_string("domain");
        if (domain == "held")
            gate.pass();
        const size_t size = domain == "held" ? 1000 : std::strtoul(domain.c_str(), nullptr, 10);
        built.fetch_add(1);
        return ::strdup(("\"" + std::string(size - 2, 'x') + "\"").c_str());
    }
};

std::string costly(size_t bytes)
{
    return post("{\"rrm\":{\"domain\":\"" + std::to_string(bytes) + "\"}}");
}

// A domain's status and the like are built off the loop: while one is
// being built (held at the gate), the loop answers other requests, and
// another address's costly request is built beside it; but an address
// gets one built at a time.
TEST_F(ApiWebTest, CostlyRepliesAreBuiltOffTheLoopOneAtATimeForEachAddress)
{
    build();
    GatedWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(web.is_running());
    Loop loop(web);
    // Open before the loop stops, whatever failed.
    struct Opener {
        testsupport::Gate& gate;
        ~Opener() { gate.open(); }
    } opener{web.gate};

    HttpConnection held(web.port(), "127.0.0.2");
    ASSERT_TRUE(held.send(post("{\"rrm\":{\"domain\":\"held\"}}")));
    ASSERT_TRUE(testsupport::wait_until([&] { return web.gate.arrived() == 1; }, 30s));
    // The same address asks again: it waits for its first to be built.
    HttpConnection second(web.port(), "127.0.0.2");
    ASSERT_TRUE(second.send(costly(50)));
    EXPECT_TRUE(testsupport::wait_until([&] { return web.requests_waiting() == 1; }, 30s));

    HttpConnection cheap(web.port(), "127.0.0.3");
    ASSERT_TRUE(cheap.send(post("{\"rrm\":{}}")));
    const HttpResponse list = cheap.read_response(30s);
    EXPECT_EQ(200, list.status);
    EXPECT_NE(std::string::npos, list.body.find("\"domains\":[]"));
    HttpConnection other(web.port(), "127.0.0.4");
    ASSERT_TRUE(other.send(costly(100)));
    const HttpResponse built = other.read_response(30s);
    EXPECT_EQ(200, built.status);
    EXPECT_EQ(100u, built.body.size());
    EXPECT_EQ(1, web.built.load());
    EXPECT_FALSE(web.gate.is_open());

    web.gate.open();
    EXPECT_EQ(1000u, held.read_response(30s).body.size());
    EXPECT_EQ(50u, second.read_response(30s).body.size());
}

// What an address has built is charged when it is built: a peer that asks
// for large replies and resets each connection at once gets no more built
// for it than its budget allows, while another address is served.
TEST_F(ApiWebTest, BuildsOfOneAddressAreChargedWhetherOrNotItsPeerTakesThem)
{
    build();
    GatedWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(web.is_running());
    Loop loop(web);
    const size_t reply = 4u << 20;
    const std::string ask = costly(reply);
    std::atomic<bool> flooding{true};
    const auto begin = std::chrono::steady_clock::now();
    std::thread flood([&] {
        while (flooding.load()) {
            HttpConnection c(web.port(), "127.0.0.2");
            c.send(ask);
            linger reset{1, 0};
            ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            std::this_thread::sleep_for(2ms);
        }
    });
    std::this_thread::sleep_for(2s);
    // Another address is built for meanwhile.
    for (int i = 0; i < 3; ++i) {
        HttpConnection other(web.port(), "127.0.0.3");
        ASSERT_TRUE(other.send(costly(100)));
        EXPECT_EQ(100u, other.read_response(30s).body.size()) << i;
    }
    flooding.store(false);
    flood.join();
    const int built = web.built.load();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // At most the burst, what refilled meanwhile, and a build started on
    // the last bytes of the budget; a slow machine builds fewer. Without the
    // charge it would be hundreds. (The other address's three are counted
    // too.)
    const double allowed = (ReplyBuilders::kBurstBytes + ReplyBuilders::kBytesPerSecond * seconds) /
                               static_cast<double>(reply) + 1 + 3;
    EXPECT_LE(built, allowed) << "in " << seconds << " s";
    EXPECT_GE(built, 4);
}

}  // namespace
