// A large domain's status over the real TCP and web APIs, made as its peer
// takes it: read slowly by several peers at once it arrives whole, equal to
// the text worked out by hand from the domain, while the front end holds a
// window of each reply, not the whole; an operator's small request is
// answered meanwhile; a peer that resets mid-way stops the making; a
// domain that changes mid-way gives a reply without the APs gone; a reader
// that takes its reply more slowly than the stall time allows for the whole
// gets it whole, and one that stops taking it is cut after the stall time;
// peers from more addresses than are served at once all get theirs whole,
// no more than the cap of addresses served at once; an operator asking once
// while a hundred other addresses ask again and again gets its status
// whole over HTTP, not refused for want of room.
#include "ApiCli.h"
#include "ApiWeb.h"

#include "Config.h"
#include "ElppCapture.h"
#include "Gate.h"
#include "HttpClient.h"
#include "JsonReader.h"
#include "LogCapture.h"
#include "LoopbackClient.h"
#include "RrmWorker.h"
#include "StatusText.h"
#include "TestConfig.h"
#include "TestRegistry.h"
#include "Version.h"
#include "VrrpWorker.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::StatusAp;

constexpr int kAps = 100;
// Three radios of 16 VAPs, each VAP with 30 links: some 4 MB of status.
constexpr int kVaps = 16;
constexpr int kLinks = 30;

const std::string kAsk = R"({"rrm":{"domain":"site"}})";

// The front ends over a registry with one quiet domain ("site", planning
// nothing) whose APs are put in by hand.
class StatusStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::reset_easylogging();
        log = std::make_unique<testsupport::LogCapture>();
        files.write_config();
        config = std::make_unique<rrm::GlobalConfig>(files.config_path());
        registry = std::make_unique<testsupport::TestRegistry>(config.get());
        vrrp = std::make_unique<VrrpWorker>(registry.get(), config.get());
        rrm::DomainConfig quiet;
        quiet.domain_timer_period = 100000;
        ASSERT_TRUE(registry->add_domain_worker("site", quiet));
        for (int n = 0; n < kAps; ++n)
            aps.push_back(testsupport::large_ap(n, kAps, kVaps, kLinks));
        ASSERT_TRUE(registry->run_on_domain("site", [&](rrm::RrmWorker& worker) {
            for (const StatusAp& ap : aps)
                domain.put(worker, worker.aps, ap);
        }));
    }
    void TearDown() override { registry->stop(); }

    // The status of the domain as it is, each of `aps` but `left_out`.
    std::string expected(const std::vector<int>& left_out = {}, size_t listed = kAps) const
    {
        std::vector<const StatusAp*> lists[3];
        for (int n = 0; n < kAps; ++n)
            if (std::find(left_out.begin(), left_out.end(), n) == left_out.end())
                lists[0].push_back(&aps[static_cast<size_t>(n)]);
        const size_t counts[3] = {listed, 0, 0};
        return testsupport::status_text(config->hostname(), rrm::WENDARA_VERSION, "site", counts,
                                        lists);
    }

    std::unique_ptr<testsupport::LogCapture> log;
    testsupport::TestConfig files;
    std::unique_ptr<rrm::GlobalConfig> config;
    std::unique_ptr<testsupport::TestRegistry> registry;
    std::unique_ptr<VrrpWorker> vrrp;
    std::vector<StatusAp> aps;
    testsupport::StatusDomain domain;
};

// Runs a front end's loop on a thread of its own for the life of the object.
template <class Api>
class Loop {
public:
    explicit Loop(Api& api) : api_(api), thread_([this] { api_.run(); }) {}
    ~Loop()
    {
        stop(api_);
        thread_.join();
    }

private:
    static void stop(ApiWeb& web) { web.request_stop(); }
    static void stop(ApiCli& cli) { cli.stop(); }
    Api& api_;
    std::thread thread_;
};

std::string post(const std::string& body, const char* version = "HTTP/1.1")
{
    return std::string("POST / ") + version + "\r\nHost: t\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One peer reading a status reply over TCP or HTTP, slowly (a small
// receive buffer, a piece at a time): it reads `first` bytes, waits at the
// gate, then reads the rest until the reply is complete.
class SlowReader {
public:
    enum class Kind { Tcp, Http11, Http10 };

    SlowReader(Kind kind, int port, size_t first, testsupport::Gate& gate)
        : kind_(kind), thread_([this, port, first, &gate] { run(port, first, gate); })
    {
    }
    ~SlowReader() { join(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // The body, once joined ("" when it did not come whole).
    const std::string& body() const { return body_; }
    const testsupport::HttpResponse& response() const { return response_; }
    // Over HTTP/1.1, the status of a next request on the same connection.
    int next_status() const { return next_status_; }

private:
    void run(int port, size_t first, testsupport::Gate& gate)
    {
        if (kind_ == Kind::Tcp) {
            const int fd = testsupport::connect_loopback(port, nullptr, 16384);
            if (fd < 0) {
                gate.pass();
                return;
            }
            timeval patience{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            ::send(fd, kAsk.data(), kAsk.size(), MSG_NOSIGNAL);
            std::string text;
            char piece[16384];
            bool passed = false;
            for (;;) {
                if (!passed && text.size() >= first) {
                    gate.pass();
                    passed = true;
                }
                const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
                if (n <= 0)
                    break;
                text.append(piece, static_cast<size_t>(n));
                std::this_thread::sleep_for(1ms);
            }
            if (!passed)
                gate.pass();
            ::close(fd);
            body_ = text;
            return;
        }
        testsupport::HttpConnection http(port, 16384);
        http.pace_reads(16384, 1ms);
        const bool sent = http.send(post(kAsk, kind_ == Kind::Http11 ? "HTTP/1.1" : "HTTP/1.0"));
        const bool head = sent && http.read_head(60s).status == 200 && http.read_body_until(first, 60s);
        gate.pass();
        if (!head)
            return;
        response_ = http.read_response(60s);
        body_ = response_.body;
        if (kind_ == Kind::Http11 && http.send(post(R"({"rrm":{}})")))
            next_status_ = http.read_response(30s).status;
    }

    Kind kind_;
    std::string body_;
    testsupport::HttpResponse response_;
    int next_status_ = 0;
    std::thread thread_;
};

// Several peers read the status slowly, over both APIs and both HTTP
// versions: each gets it whole, byte for byte the text worked out by hand,
// while each front end holds a window of each reply; and while they are
// mid-way, operators' small requests (from the readers' own address too)
// are answered.
TEST_F(StatusStreamTest, AStatusReadSlowlyArrivesWholeWhileTheServerHoldsAWindowOfIt)
{
    const std::string whole = expected();
    ASSERT_GT(whole.size(), 3u << 20);
    ApiCli cli(registry.get(), vrrp.get());
    ApiWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(cli.is_running());
    ASSERT_TRUE(web.is_running());
    Loop<ApiCli> cli_loop(cli);
    Loop<ApiWeb> web_loop(web);

    using Kind = SlowReader::Kind;
    const size_t first = 1u << 20;
    testsupport::Gate gate;
    std::vector<std::unique_ptr<SlowReader>> readers;
    for (Kind kind : {Kind::Tcp, Kind::Tcp, Kind::Http11, Kind::Http11, Kind::Http10}) {
        const int port = kind == Kind::Tcp ? files.cli_port : files.api_port;
        readers.push_back(std::make_unique<SlowReader>(kind, port, first, gate));
    }
    struct Opener {
        testsupport::Gate& gate;
        ~Opener() { gate.open(); }
    } opener{gate};
    ASSERT_TRUE(testsupport::wait_until([&] { return gate.arrived() == static_cast<int>(readers.size()); }, 60s));

    // Every reader has taken a megabyte and waits: each reply is being
    // made, what was made of each is what its peer took and a few windows
    // (its own, and its socket's), and so is what the web API counts
    // against its budgets (what is made and not yet taken).
    EXPECT_EQ(2u, cli.replies_being_made());
    EXPECT_EQ(3u, web.replies_being_made());
    const size_t ahead = 3u << 19;  // 1.5 MB
    EXPECT_LT(cli.reply_bytes_made(), 2 * (first + ahead));
    EXPECT_LT(web.reply_bytes_made(), 3 * (first + ahead));
    EXPECT_LT(web.reply_bytes_held(), 3 * ahead);

    const std::string list = testsupport::tcp_exchange(files.cli_port, R"({"rrm":{}})", 30s);
    EXPECT_NE(std::string::npos, list.find(R"("domains":[{"name":"site","ap-count":100,)")) << list;
    for (const char* source : {"127.0.0.1", "127.0.0.7"}) {
        testsupport::HttpConnection operator_(files.api_port, source);
        ASSERT_TRUE(operator_.send(post(R"({"rrm":{}})")));
        const testsupport::HttpResponse answer = operator_.read_response(30s);
        EXPECT_EQ(200, answer.status) << source;
        EXPECT_NE(std::string::npos, answer.body.find(R"("name":"site","ap-count":100,)"));
    }

    gate.open();
    for (size_t i = 0; i < readers.size(); ++i) {
        readers[i]->join();
        EXPECT_TRUE(readers[i]->body() == whole)
            << i << ": " << readers[i]->body().size() << " bytes of " << whole.size();
    }
    // Over HTTP/1.1 in chunks, over HTTP/1.0 up to the close.
    EXPECT_EQ("chunked", readers[2]->response().header("transfer-encoding"));
    EXPECT_EQ("", readers[2]->response().header("content-length"));
    EXPECT_EQ(200, readers[2]->next_status());  // and the connection is kept
    EXPECT_EQ("", readers[4]->response().header("transfer-encoding"));
    EXPECT_EQ("close", readers[4]->response().header("connection"));
    // The most text one reply held: a window or two and one take.
    for (size_t peak : {cli.reply_text_peak(), web.reply_text_peak()}) {
        EXPECT_LT(peak, 1u << 20);
        EXPECT_LT(peak * 4, whole.size());
    }
}

// A peer that resets its connection mid-way: the server stops making its
// reply (what was made was charged), over both APIs.
TEST_F(StatusStreamTest, APeerThatResetsMidWayStopsTheMaking)
{
    const size_t whole = expected().size();
    ApiCli cli(registry.get(), vrrp.get());
    ApiWeb web(registry.get(), vrrp.get());
    Loop<ApiCli> cli_loop(cli);
    Loop<ApiWeb> web_loop(web);
    const size_t first = 512u << 10;

    struct Case {
        const char* what;
        std::function<int()> open;  // a connection that asked, the status's first bytes read
        std::function<size_t()> being_made;
        std::function<uint64_t()> made;
    };
    const Case cases[] = {
        {"TCP",
         [&] {
             const int fd = testsupport::connect_loopback(files.cli_port, nullptr, 16384);
             ::send(fd, kAsk.data(), kAsk.size(), MSG_NOSIGNAL);
             return fd;
         },
         [&] { return cli.replies_being_made(); }, [&] { return cli.reply_bytes_made(); }},
        {"HTTP",
         [&] {
             const int fd = testsupport::connect_loopback(files.api_port, nullptr, 16384);
             const std::string request = post(kAsk);
             ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
             return fd;
         },
         [&] { return web.replies_being_made(); }, [&] { return web.reply_bytes_made(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = c.made();
        const int fd = c.open();
        ASSERT_GE(fd, 0);
        timeval patience{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        size_t read = 0;
        char piece[16384];
        while (read < first) {
            const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            ASSERT_GT(n, 0);
            read += static_cast<size_t>(n);
        }
        ASSERT_EQ(1u, c.being_made());
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        // Once the server has seen the reset, nothing more of it is made.
        ASSERT_TRUE(testsupport::wait_until([&] { return c.being_made() == 0; }, 30s));
        const uint64_t made = c.made() - before;
        EXPECT_GE(made, read);
        EXPECT_LT(made, first + (2u << 20)) << "of " << whole;
    }
}

// The domain changes while a reply is on its way: an AP not yet made is
// dropped and another comes; the reply leaves the first out, does not show
// the second, and stays valid JSON.
TEST_F(StatusStreamTest, ADomainThatChangesMidWayGivesTheApsListedAtTheStartThatAreLeft)
{
    ApiCli cli(registry.get(), vrrp.get());
    Loop<ApiCli> loop(cli);
    testsupport::Gate gate;
    SlowReader reader(SlowReader::Kind::Tcp, files.cli_port, 512u << 10, gate);
    struct Opener {
        testsupport::Gate& gate;
        ~Opener() { gate.open(); }
    } opener{gate};
    ASSERT_TRUE(testsupport::wait_until([&] { return gate.arrived() == 1; }, 60s));
    ASSERT_TRUE(registry->run_on_domain("site", [&](rrm::RrmWorker& worker) {
        worker.aps.erase(worker.aps.table.find(rrm::mac_from_string(aps[98].mac.c_str())));
        domain.put(worker, worker.aps, testsupport::large_ap(200, 201, 1, 0));
    }));
    gate.open();
    reader.join();
    const std::string whole = expected({98});
    EXPECT_TRUE(reader.body() == whole) << reader.body().size() << " bytes of " << whole.size();
    EXPECT_TRUE(rrm::JsonReader(reader.body().c_str()).is_object());
}

// A peer that reads its status a piece at a time, `pause` after each, over
// TCP or HTTP/1.0 (up to the close) from `source`; or, with `stop_after`, that stops reading
// once it has that many bytes and reads the rest only when `resume` opens
// (what came by then).
class PacedReader {
public:
    using Kind = SlowReader::Kind;

    PacedReader(Kind kind, int port, const char* source, std::chrono::milliseconds pause,
                size_t stop_after = 0, testsupport::Gate* resume = nullptr)
        : thread_([=] { run(kind, port, source, pause, stop_after, resume); })
    {
    }
    ~PacedReader() { join(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    const std::string& body() const { return body_; }
    // Whether the server answered that it could not build the reply in
    // time (its wait for a builder ran out), rather than with the status.
    bool refused() const { return refused_; }
    // Milliseconds from the request to the last byte.
    double took_ms() const { return took_ms_; }
    bool stopped() const { return stopped_.load(); }

private:
    static constexpr size_t kPiece = 16384;

    void run(Kind kind, int port, const char* source, std::chrono::milliseconds pause,
             size_t stop_after, testsupport::Gate* resume)
    {
        const auto began = std::chrono::steady_clock::now();
        const int fd = testsupport::connect_loopback(port, source, static_cast<int>(kPiece));
        if (fd < 0)
            return;
        timeval patience{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        const std::string request = kind == Kind::Tcp ? kAsk : post(kAsk, "HTTP/1.0");
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string text;
        char piece[kPiece];
        for (;;) {
            if (stop_after > 0 && text.size() >= stop_after && !stopped_.load()) {
                stopped_.store(true);
                resume->pass();
            }
            const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
            if (n <= 0)
                break;
            text.append(piece, static_cast<size_t>(n));
            if (stop_after == 0)
                std::this_thread::sleep_for(pause);
        }
        took_ms_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             began)
                       .count();
        ::close(fd);
        if (kind == Kind::Tcp) {
            body_ = text;
            refused_ = text.rfind("{\"status\":\"error\"", 0) == 0;
            return;
        }
        testsupport::HttpResponse head;
        const size_t body = testsupport::parse_http_head(text, head);
        if (body != std::string::npos && head.status == 200)
            body_ = text.substr(body);
        refused_ = body != std::string::npos && head.status == 503;
    }

    std::string body_;
    bool refused_ = false;
    double took_ms_ = 0;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

bool logged(const testsupport::ElppCapture& capture, const std::string& start)
{
    return capture.wait_for(
        [&](const std::vector<testsupport::ElppRecord>& records) {
            for (const auto& r : records)
                if (r.text.compare(0, start.size(), start) == 0)
                    return true;
            return false;
        },
        60s);
}

// With a stall time of a second, readers that take the status a piece at a
// time over several seconds, over TCP and HTTP, get it whole: a reply is
// not cut for the time it takes while its peer keeps taking bytes (it used
// to be cut at a fixed time from its start, a 16.5 MB status read at
// 0.5 MB/s after 30 s). Readers that stop taking theirs are cut once they
// have taken nothing for the stall time, and get less than the whole.
TEST_F(StatusStreamTest, ASlowButSteadyReaderGetsItsReplyWholeAndAStalledOneIsCut)
{
    const std::string whole = expected();
    constexpr int kStallMs = 1000;
    testsupport::ElppCapture capture;
    ApiCli cli(registry.get(), vrrp.get(), kStallMs);
    ApiWeb web(registry.get(), vrrp.get(), ApiWeb::kCertFile, ApiWeb::kKeyFile, kStallMs);
    ASSERT_TRUE(cli.is_running());
    ASSERT_TRUE(web.is_running());
    Loop<ApiCli> cli_loop(cli);
    Loop<ApiWeb> web_loop(web);

    // 16 KiB every 20 ms: some 0.8 MB a second, so the status takes five
    // times the stall time at least, and each reader takes bytes fifty
    // times within it.
    using Kind = PacedReader::Kind;
    const auto pause = 20ms;
    testsupport::Gate resume;
    std::vector<std::unique_ptr<PacedReader>> steady;
    steady.push_back(std::make_unique<PacedReader>(Kind::Tcp, files.cli_port, nullptr, pause));
    steady.push_back(
        std::make_unique<PacedReader>(Kind::Http10, files.api_port, "127.0.0.2", pause));
    PacedReader stalled_tcp(Kind::Tcp, files.cli_port, "127.0.0.3", pause, 256 * 1024, &resume);
    PacedReader stalled_http(Kind::Http10, files.api_port, "127.0.0.3", pause, 256 * 1024, &resume);

    EXPECT_TRUE(logged(capture, "Reply of "));  // the TCP API's
    EXPECT_TRUE(logged(capture, "Web API: a reply not taken by its peer for 1000 ms closed"));
    resume.open();
    stalled_tcp.join();
    stalled_http.join();
    EXPECT_LT(stalled_tcp.body().size(), whole.size());
    EXPECT_TRUE(stalled_http.body().empty() || stalled_http.body().size() < whole.size());

    for (size_t i = 0; i < steady.size(); ++i) {
        steady[i]->join();
        EXPECT_TRUE(steady[i]->body() == whole)
            << i << ": " << steady[i]->body().size() << " bytes of " << whole.size();
        EXPECT_GT(steady[i]->took_ms(), 3 * kStallMs) << i;
    }
    const std::vector<std::string> texts = capture.texts();
    EXPECT_EQ(1, std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
                  return text.find("not taken by its peer for 1000 ms") != std::string::npos &&
                         text.compare(0, 6, "Reply ") == 0;
              }));
}

// Peers from more addresses than are served at once ask for the status over
// both APIs, each taking it as fast as it comes: every one gets it whole
// (each waiting address has its turn), while no more addresses than the
// cap are served at once, and every address has had a turn.
TEST_F(StatusStreamTest, PeersOfManyAddressesAreServedInTurnsAFewAtOnceAndEachGetsItsReply)
{
    const std::string whole = expected();
    ApiCli cli(registry.get(), vrrp.get());
    ApiWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(cli.is_running());
    ASSERT_TRUE(web.is_running());
    Loop<ApiCli> cli_loop(cli);
    Loop<ApiWeb> web_loop(web);

    using Kind = PacedReader::Kind;
    constexpr int kAddresses = 10;
    std::vector<std::string> sources;
    for (int n = 0; n < kAddresses; ++n)
        sources.push_back("127.0.0." + std::to_string(10 + n));
    std::vector<std::unique_ptr<PacedReader>> readers;
    for (const std::string& source : sources) {
        readers.push_back(
            std::make_unique<PacedReader>(Kind::Tcp, files.cli_port, source.c_str(), 0ms));
        readers.push_back(
            std::make_unique<PacedReader>(Kind::Http10, files.api_port, source.c_str(), 0ms));
    }
    // A machine slow enough (a sanitizer under load) lets a reader's wait
    // for its turn run out: the server then says so, and the reader asks
    // again, as an operator's tool would. What may not happen is a reply
    // cut short or a reader left without one.
    constexpr int kAsksEach = 20;
    for (size_t i = 0; i < readers.size(); ++i) {
        readers[i]->join();
        for (int again = 1; again < kAsksEach && readers[i]->refused(); ++again) {
            readers[i] = std::make_unique<PacedReader>(i % 2 == 0 ? Kind::Tcp : Kind::Http10,
                                                       i % 2 == 0 ? files.cli_port : files.api_port,
                                                       sources[i / 2].c_str(), 0ms);
            readers[i]->join();
        }
        EXPECT_TRUE(readers[i]->body() == whole)
            << sources[i / 2] << (i % 2 == 0 ? " over TCP: " : " over HTTP: ")
            << readers[i]->body().size() << " bytes of " << whole.size();
    }
    for (const size_t peak : {cli.reply_turns_peak(), web.reply_turns_peak()}) {
        EXPECT_GE(peak, 1u);
        EXPECT_LE(peak, ReplyBuilders::kServedAtOnce);
    }
    EXPECT_GE(cli.reply_turns(), static_cast<uint64_t>(kAddresses));
    EXPECT_GE(web.reply_turns(), static_cast<uint64_t>(kAddresses));
}

// One HTTP/1.0 request for the status from `source`, its answer read to the
// close and dropped as it comes: whether it was a 200 with a body of
// `bytes` (so many peers at once hold no copy of their replies).
bool status_of_size(int port, const char* source, size_t bytes, const std::atomic<bool>& stop)
{
    const int fd = testsupport::connect_loopback(port, source);
    if (fd < 0)
        return false;
    timeval patience{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string request = post(kAsk, "HTTP/1.0");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    size_t body = 0;
    bool ok = false;
    char piece[65536];
    for (ssize_t n; !stop.load() && (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
        if (!ok && head.size() < 4096) {
            head.append(piece, static_cast<size_t>(n));
            testsupport::HttpResponse response;
            const size_t at = testsupport::parse_http_head(head, response);
            if (at == std::string::npos)
                continue;
            if (response.status != 200)
                break;
            ok = true;
            body = head.size() - at;
            continue;
        }
        body += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok && body == bytes;
}

// A hundred addresses ask for the status over HTTP again and again, each
// taking it as fast as it comes, more than the web API admits to the
// builders at once. Once each has had its status (so each is one the
// builders served lately), the operator at 127.0.0.1 asks once: its
// request waits for its address's turn, which comes before those of the
// addresses asking all the time, and gets the status whole. (It used to
// wait in the web API's own list, behind the addresses holding fewer reply
// bytes, and be refused with 503 after 5 s with 80-100 addresses asking.)
TEST_F(StatusStreamTest, AnOperatorAskingOnceAmongAHundredAddressesAskingAgainGetsItsStatusWhole)
{
    const std::string whole = expected();
    ApiWeb web(registry.get(), vrrp.get());
    ASSERT_TRUE(web.is_running());
    Loop<ApiWeb> web_loop(web);

    constexpr int kOthers = 100;
    std::atomic<bool> stop{false};
    std::atomic<int> served_once{0};
    std::atomic<uint64_t> whole_replies{0};
    std::atomic<uint64_t> asked{0};
    std::vector<std::thread> others;
    for (int n = 0; n < kOthers; ++n)
        others.emplace_back([&, n] {
            const std::string source = "127.0.1." + std::to_string(10 + n);
            bool counted = false;
            while (!stop.load()) {
                asked.fetch_add(1);
                if (!status_of_size(files.api_port, source.c_str(), whole.size(), stop)) {
                    // Refused (a further request of an address waits only
                    // a while): asks again a little later.
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                whole_replies.fetch_add(1);
                if (!counted) {
                    counted = true;
                    served_once.fetch_add(1);
                }
            }
        });
    // Waited for as long as the others keep getting statuses (a slow
    // machine, a sanitizer's build: minutes).
    bool all_served = false;
    for (uint64_t seen = 0;;) {
        all_served = testsupport::wait_until(
            [&] { return served_once.load() == kOthers || whole_replies.load() > seen; }, 120s);
        if (!all_served || served_once.load() == kOthers)
            break;
        seen = whole_replies.load();
    }
    EXPECT_TRUE(all_served) << served_once.load() << " of " << kOthers << " served";
    // More asked than were admitted to the builders: some waited. Waited
    // for as long as the crowd goes on asking and being answered: its 100
    // threads may get the CPU late on a loaded machine, but they get it.
    const bool crowded = testsupport::wait_while_progressing(
        [&] { return web.requests_waiting() > 0; },
        [&] { return static_cast<long long>(asked.load() + whole_replies.load()); }, 120s);

    std::atomic<bool> never{false};
    const bool operator_whole = status_of_size(files.api_port, "127.0.0.1", whole.size(), never);
    stop.store(true);
    for (std::thread& t : others)
        t.join();
    EXPECT_TRUE(crowded);
    EXPECT_TRUE(operator_whole);
    EXPECT_LE(web.reply_turns_peak(), ReplyBuilders::kServedAtOnce);
    EXPECT_GT(whole_replies.load(), static_cast<uint64_t>(kOthers));
}

}  // namespace
