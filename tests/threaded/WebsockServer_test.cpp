// The AP WebSocket transport against real clients on 127.0.0.1: upgrade,
// sessions, reassembly, the parsing thread's hand-over to the registry, the
// send path with its per-connection queues, session commands and domain
// removal.

#include "ApEntry.h"
#include "ApMap.h"
#include "ApMessageText.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"
#include "LogCapture.h"
#include "MacAddress.h"
#include "RecordPace.h"
#include "RrmWorker.h"
#include "SendWindow.h"
#include "WebsockHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ap_message;
using testsupport::LogCapture;
using testsupport::WebsockHarness;
using testsupport::WsTestClient;
using testsupport::wait_until;

constexpr int kPatienceMs = 20000;

// Threads of this process, as the kernel lists them.
size_t thread_count()
{
    size_t n = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            n += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return n;
}

bool has_record_starting(const LogCapture& log, int level, const std::string& prefix)
{
    for (const auto& r : log.records())
        if (r.level == level && r.text.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

class WebsockServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(harness.start()); }

    // Connects a client and returns its session, the newest one.
    BaseSession open(WsTestClient& client, int rcvbuf = 0)
    {
        EXPECT_TRUE(harness.open(client, rcvbuf));
        return harness.newest_session();
    }

    // Makes the connection stall: a text larger than the client's and the
    // kernel's buffers goes out first and the client does not read, so the
    // library keeps the rest and the connection is not writeable until the
    // client reads again. Returns the filler's size.
    size_t stall(const BaseSession& session)
    {
        std::string filler(12 * 1024 * 1024, 'F');
        filler[0] = '"';
        filler.back() = '"';
        const size_t size = filler.size();
        harness.registry->enqueue_serialized(std::move(filler), session);
        EXPECT_TRUE(wait_until([&] { return has_record_starting(log, rrm::LOG_LEVEL_DEBUG, "Send \"FFFF"); }));
        return size;
    }

    static constexpr int kQueued = 16;

    // Fills the stalled connection's queue with kQueued numbered texts, then
    // keeps adding `extra` (which the full queue gives up, the first after
    // its attempts, later ones at once) until `other` has been served
    // meanwhile, so that the outcome does not depend on how long an echo
    // takes on a loaded machine. Returns how many `extra` were added.
    // With `serve_other` false, only the few `extra` that start the stall
    // are added, without waiting for `other`: the stalled client is to read
    // again within the grace of a close armed by the first loss.
    int overflow(const BaseSession& slow_session, WsTestClient& other, const std::string& extra,
                 bool serve_other = true)
    {
        constexpr int kMaxExtra = 3000, kMinExtra = 3;
        std::atomic<bool> served{!serve_other};
        std::atomic<int> added{0};
        std::thread producer([&] {
            for (int i = 0; i < kQueued; ++i)
                harness.registry->enqueue_serialized(
                    std::string("\"m" + std::to_string(i) + "\""), slow_session);
            while (added < kMaxExtra && (added < kMinExtra || !served)) {
                harness.registry->enqueue_serialized(std::string(extra), slow_session);
                if (++added >= kMinExtra)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        for (int i = 0; i < 5 && serve_other; ++i) {
            const std::string req = ap_message("rec", "echo", ",\"n\":" + std::to_string(i));
            EXPECT_TRUE(other.send_text(req));
            auto reply = other.read_text(kPatienceMs);
            EXPECT_TRUE(reply && *reply == req);
            served = true;
        }
        producer.join();
        // The other client was answered while the slow one's overflow went on.
        EXPECT_LT(added.load(), kMaxExtra);
        return added.load();
    }

    // The stalled client, reading again, gets the filler and the kQueued
    // texts, in order.
    static void expect_queued(WsTestClient& slow, size_t filler)
    {
        auto first = slow.read_text(kPatienceMs);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size(), filler);
        for (int i = 0; i < kQueued; ++i) {
            auto got = slow.read_text(kPatienceMs);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, "\"m" + std::to_string(i) + "\"");
        }
    }

    LogCapture log;
    WebsockHarness harness;
};

TEST_F(WebsockServerTest, UpgradeOnThePathWithTheProtocolAndIpv4Only)
{
    WsTestClient client;
    ASSERT_EQ(client.connect(harness.port()), 101);
    EXPECT_NE(client.response_head.find("Sec-WebSocket-Protocol: websock-rrm"), std::string::npos)
        << client.response_head;
    ASSERT_TRUE(wait_until([&] { return harness.session_count() == 1; }));
    EXPECT_EQ(harness.sessions()[0].id, 1u);

    rrm::JsonWriter out("");
    harness.server()->to_json_full(out);
    EXPECT_STREQ(out.to_string(), R"({"websock-sessions":[{"id":1,"peer":"127.0.0.1"}]})");

    WsTestClient v6;
    EXPECT_EQ(v6.connect(harness.port(), "/apb/rrm", "websock-rrm", true), -1);
    EXPECT_EQ(v6.connect_errno, ECONNREFUSED);

    client.disconnect();
    ASSERT_TRUE(wait_until([&] { return harness.session_count() == 0; }));
    rrm::JsonWriter empty("");
    harness.server()->to_json(empty);
    EXPECT_STREQ(empty.to_string(), R"({"websock-sessions":[]})");
}

// A WebSocket opened without "websock-rrm" is upgraded all the same but
// never becomes an AP session, so no ping would ever end it: it is closed
// after a short time, whether it stays silent or keeps talking.
TEST_F(WebsockServerTest, AWebSocketWithoutTheApProtocolIsClosedAfterAShortTime)
{
    auto recorder = harness.add_recorder("rec");
    WsTestClient ap;
    open(ap);
    struct Case {
        const char* name;
        const char* path;
        bool chatty;
    };
    const Case cases[] = {{"silent, on the AP path", "/apb/rrm", false},
                          {"talking, on the AP path", "/apb/rrm", true},
                          {"silent, elsewhere", "/", false}};
    std::vector<std::thread> threads;
    std::atomic<int> closed{0};
    for (const Case& c : cases)
        threads.emplace_back([&, c] {
            WsTestClient stray;
            ASSERT_EQ(stray.connect(harness.port(), c.path, ""), 101) << c.name;
            const auto begin = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(40)) {
                if (c.chatty) {
                    stray.send_text(ap_message("rec", "stray"));
                    stray.send_frame(testsupport::WS_PING, "p");
                }
                stray.read_text(300);
                if (stray.eof || stray.close_received) {
                    ++closed;
                    return;
                }
            }
            ADD_FAILURE() << c.name << ": still open after 40 s";
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(closed.load(), 3);
    // None was an AP session, nothing it sent was taken, and the AP's own
    // session was left alone.
    EXPECT_TRUE(recorder->received().empty());
    EXPECT_EQ(harness.session_count(), 1u);
    ASSERT_TRUE(ap.send_text(ap_message("rec", "still-here")));
    ASSERT_TRUE(recorder->wait_received(1));
}

TEST_F(WebsockServerTest, SessionIdsGoOnAcrossARestartOfTheWorker)
{
    WsTestClient a, b;
    EXPECT_EQ(open(a).id, 1u);
    EXPECT_EQ(open(b).id, 2u);

    // Stopping closes every connection and tells the registry once each.
    harness.server()->stop();
    EXPECT_EQ(harness.session_count(), 0u);
    EXPECT_EQ(harness.port(), 0);
    EXPECT_TRUE(a.wait_closed(kPatienceMs));
    EXPECT_TRUE(b.wait_closed(kPatienceMs));

    harness.server()->start();
    ASSERT_TRUE(wait_until([&] { return harness.port() != 0; }));
    WsTestClient c;
    EXPECT_EQ(open(c).id, 3u);
}

TEST_F(WebsockServerTest, UnknownDomainAndUnparsableTextAreReportedByRouting)
{
    WsTestClient client;
    open(client);
    ASSERT_TRUE(client.send_text(ap_message("nowhere", "subscribe-request")));
    ASSERT_TRUE(client.send_text("{not json"));
    ASSERT_TRUE(wait_until([&] { return log.event_count(rrm::EVENT_JSON_PARSE_FAILED) == 1; }));
    ASSERT_TRUE(wait_until([&] { return log.event_count(rrm::EVENT_DOMAIN_WORKER_CREATE_FAILED) == 1; }));

    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_ERROR,
                        "Exception at processing message for domain 'nowhere': Domain not found "
                        "(0 more since the last such record)"));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_ERROR, "process_incoming_message: json parse failed or null root"));
    for (const auto& e : log.events()) {
        if (e.code == rrm::EVENT_DOMAIN_WORKER_CREATE_FAILED) {
            EXPECT_EQ(e.details, "nowhere");
        }
        if (e.code == rrm::EVENT_JSON_PARSE_FAILED) {
            EXPECT_FALSE(e.has_details);
        }
    }
    // The session stays open and gets nothing.
    EXPECT_FALSE(client.read_text(200).has_value());
    EXPECT_FALSE(client.eof);
    EXPECT_EQ(harness.session_count(), 1u);
}

TEST_F(WebsockServerTest, LargeAndFragmentedMessagesArriveOnceAndWhole)
{
    auto recorder = harness.add_recorder("rec");
    WsTestClient client;
    const BaseSession session = open(client);

    const std::string big = ap_message("rec", "big", R"(,"blob":")" + std::string(200 * 1024, 'b') + "\"");
    const std::string pieces = ap_message("rec", "pieces", R"(,"blob":")" + std::string(5000, 'p') + "\"");
    const std::string small = ap_message("rec", "small");
    const std::string empty;
    ASSERT_TRUE(client.send_text(big));
    ASSERT_TRUE(client.send_fragmented(pieces, 50));
    ASSERT_TRUE(client.send_text(empty));  // no text: nothing to route
    ASSERT_TRUE(client.send_fragmented(big, 7));
    ASSERT_TRUE(client.send_text(small));

    ASSERT_TRUE(recorder->wait_received(4));
    // Nothing more arrives later.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto got = recorder->received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, big);
    EXPECT_EQ(got[1].text, pieces);
    EXPECT_EQ(got[2].text, big);
    EXPECT_EQ(got[3].text, small);
    for (const auto& r : got) {
        EXPECT_EQ(r.session.id, session.id);
    }
}

TEST_F(WebsockServerTest, OversizedMessagesAreRefusedAndTheirConnectionClosed)
{
    auto recorder = harness.add_recorder("rec");
    constexpr uint64_t kMax = rrm::WebsockServerWorker::MAX_MESSAGE_SIZE;
    const std::string part(256 * 1024, 'x');
    struct Case {
        const char* name;
        std::function<void(WsTestClient&)> send;
    };
    const std::vector<Case> cases = {
        {"one frame announcing one byte too many",
         [&](WsTestClient& c) { c.send_frame_start(testsupport::WS_TEXT, kMax + 1, part); }},
        {"fragments that add up to one byte too many",
         [&](WsTestClient& c) {
             const std::string first(kMax / 8, 'y');
             c.send_frame(testsupport::WS_TEXT, first, false);
             c.send_frame_start(testsupport::WS_CONTINUATION, kMax + 1 - first.size(), part);
         }},
        {"a fragment of exactly the limit, then a final frame of one byte",
         [&](WsTestClient& c) {
             c.send_frame(testsupport::WS_TEXT, std::string(kMax, 'z'), false);
             c.send_frame(testsupport::WS_CONTINUATION, "z", true);
         }},
    };
    uint32_t first_id = 0;
    const auto began = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestClient client;
        const uint32_t id = open(client).id;
        if (first_id == 0)
            first_id = id;
        c.send(client);
        ASSERT_TRUE(client.wait_closed(kPatienceMs));
        EXPECT_EQ(client.close_code, 1009);
        // The server still waits for the announced bytes, so it would not
        // read a close frame as one: the client just goes.
        client.disconnect();
        ASSERT_TRUE(wait_until([&] { return harness.session_count() == 0; }));
    }
    const auto took = std::chrono::steady_clock::now() - began;
    // The first refusal is recorded; the others within its period are
    // counted for the next record (a peer repeats them at the cost of a
    // connection each). The server's clock counts whole seconds: refusals
    // less than a period less one second apart fall within one period. A
    // slower run may see a record a period later, which counts those held
    // back.
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_ERROR,
                        "websocket message exceeds " + std::to_string(kMax) + " bytes; session " +
                            std::to_string(first_id) +
                            " from 127.0.0.1 closed (0 more since the last such record)"));
    size_t records = 0, counted = 0;
    for (const auto& record : log.records()) {
        if (record.text.rfind("websocket message exceeds ", 0) != 0)
            continue;
        ++records;
        const size_t at = record.text.find(" closed (");
        ASSERT_NE(at, std::string::npos) << record.text;
        counted += 1 + std::stoul(record.text.substr(at + 9));
    }
    if (took < std::chrono::seconds(rrm::RecordPace::PERIOD_S - 1)) {
        EXPECT_EQ(records, 1u);
    }
    EXPECT_GE(records, 1u);
    EXPECT_LE(counted, cases.size());
    // Nothing of them was handed on, and the next connection is served.
    WsTestClient next;
    open(next);
    ASSERT_TRUE(next.send_text(ap_message("rec", "after")));
    ASSERT_TRUE(recorder->wait_received(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(recorder->received().size(), 1u);
    EXPECT_EQ(recorder->received()[0].text, ap_message("rec", "after"));
}

TEST_F(WebsockServerTest, AnExceptionWhileHandingOverDropsOnlyThatMessage)
{
    auto recorder = harness.add_recorder("rec");
    WsTestClient client;
    open(client);
    ASSERT_TRUE(client.send_text(ap_message("rec", "throw")));
    ASSERT_TRUE(client.send_text(ap_message("rec", "throw-int")));
    ASSERT_TRUE(client.send_text(ap_message("rec", "after")));
    ASSERT_TRUE(recorder->wait_received(1));
    EXPECT_EQ(recorder->received()[0].text, ap_message("rec", "after"));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_ERROR,
                        "Exception at handling message from session 1: refused by test; message dropped"));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_ERROR,
                        "Exception at handling message from session 1: unknown exception; message dropped"));
}

TEST_F(WebsockServerTest, TextsNotParsedBeforeAStopAreNotHandedOnAfterTheRestart)
{
    auto recorder = harness.add_recorder("rec");
    WsTestClient client;
    open(client);
    ASSERT_TRUE(client.send_text(ap_message("rec", "block")));
    ASSERT_TRUE(recorder->wait_blocked());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(client.send_text(ap_message("rec", "queued-" + std::to_string(i))));
    // Let the service thread queue them behind the blocked one.
    ASSERT_TRUE(wait_until([&] {
        size_t n = 0;
        for (const auto& r : log.records())
            if (r.text.compare(0, 5, "Recv ") == 0)
                ++n;
        return n == 6;
    }));

    const size_t threads = thread_count();
    std::thread stopper([&] { harness.server()->stop(); });
    // The stop waits for the parsing thread; it is let go once the stop is
    // under way: the service thread, which only ends in a stop, has ended
    // (the stopper counts one more, the service thread one less).
    EXPECT_TRUE(wait_until([&] { return thread_count() < threads + 1; }));
    recorder->release();
    stopper.join();

    harness.server()->start();
    ASSERT_TRUE(wait_until([&] { return harness.port() != 0; }));
    WsTestClient again;
    open(again);
    ASSERT_TRUE(again.send_text(ap_message("rec", "fresh")));
    ASSERT_TRUE(recorder->wait_received(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto got = recorder->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, ap_message("rec", "block"));
    EXPECT_EQ(got[1].text, ap_message("rec", "fresh"));
}

// A session whose texts wait for the parsing thread is read only up to
// SESSION_WAITING_TEXTS of them: the rest waits in TCP, other sessions are
// read meanwhile, and once the parsing thread goes on nothing is lost and
// the order holds.
TEST_F(WebsockServerTest, ASessionWhoseTextsPileUpIsReadOnlyAsTheyAreParsed)
{
    auto recorder = harness.add_recorder("rec");
    WsTestClient client, other;
    open(client);
    open(other);
    ASSERT_TRUE(client.send_text(ap_message("rec", "block")));
    ASSERT_TRUE(recorder->wait_blocked());
    constexpr int kSent = 100;
    for (int i = 0; i < kSent; ++i)
        ASSERT_TRUE(client.send_text(ap_message("rec", "m", ",\"n\":" + std::to_string(i))));
    const auto received = [&](const std::string& cmd) {
        const std::string head = "Recv " + ap_message("rec", cmd).substr(0, 40);
        size_t n = 0;
        for (const auto& r : log.records())
            if (r.text.compare(0, head.size(), head) == 0)
                ++n;
        return n;
    };
    // The blocked text and 15 more make 16 waiting.
    constexpr size_t kRead = rrm::WebsockServerWorker::SESSION_WAITING_TEXTS - 1;
    ASSERT_TRUE(wait_until([&] { return received("m") >= kRead; }));
    ASSERT_TRUE(other.send_text(ap_message("rec", "other")));
    ASSERT_TRUE(wait_until([&] { return received("other") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(kRead, received("m"));

    recorder->release();
    ASSERT_TRUE(recorder->wait_received(kSent + 2));
    std::vector<std::string> from_client;
    for (const auto& r : recorder->received())
        if (r.text.find("\"other\"") == std::string::npos)
            from_client.push_back(r.text);
    ASSERT_EQ(static_cast<size_t>(kSent + 1), from_client.size());
    EXPECT_EQ(ap_message("rec", "block"), from_client[0]);
    for (int i = 0; i < kSent; ++i)
        EXPECT_EQ(ap_message("rec", "m", ",\"n\":" + std::to_string(i)), from_client[i + 1]);
}

// A paused session is read again once its waiting texts are down to half
// (SESSION_RESUME_TEXTS), not at the first one done: otherwise a sender that
// keeps its connection full costs a wake-up and a pause per message.
TEST_F(WebsockServerTest, APausedSessionIsReadAgainOnceHalfItsTextsAreDone)
{
    using Server = rrm::WebsockServerWorker;
    auto recorder = harness.add_recorder("rec");
    WsTestClient client;
    open(client);
    constexpr int kSent = 60;
    for (int i = 0; i < kSent; ++i)
        ASSERT_TRUE(client.send_text(ap_message("rec", "step", ",\"n\":" + std::to_string(i))));
    const std::string head = "Recv " + ap_message("rec", "step").substr(0, 40);
    const auto read = [&] {
        size_t n = 0;
        for (const auto& r : log.records())
            if (r.text.compare(0, head.size(), head) == 0)
                ++n;
        return n;
    };
    // The first text waits for its permit inside the parsing thread; it and
    // the 15 behind it make 16 waiting.
    ASSERT_TRUE(wait_until([&] { return read() >= Server::SESSION_WAITING_TEXTS; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(Server::SESSION_WAITING_TEXTS, read());

    // 7 done: 9 wait, one above the mark.
    constexpr int kAboveMark = Server::SESSION_WAITING_TEXTS - Server::SESSION_RESUME_TEXTS - 1;
    recorder->allow(kAboveMark);
    ASSERT_TRUE(recorder->wait_received(kAboveMark));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Server::SESSION_WAITING_TEXTS, read());

    // One more: 8 wait, and the session is read again.
    recorder->allow(1);
    ASSERT_TRUE(wait_until([&] { return read() > Server::SESSION_WAITING_TEXTS; }));

    recorder->allow(kSent);
    ASSERT_TRUE(recorder->wait_received(kSent));
    const auto got = recorder->received();
    ASSERT_EQ(static_cast<size_t>(kSent), got.size());
    for (int i = 0; i < kSent; ++i)
        EXPECT_EQ(ap_message("rec", "step", ",\"n\":" + std::to_string(i)), got[i].text);
}

TEST_F(WebsockServerTest, RepliesReachTheSessionTheyAreFor)
{
    auto recorder = harness.add_recorder("rec");
    WsTestClient a, b;
    open(a);
    open(b);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(a.send_text(ap_message("rec", "echo", R"(,"who":"a","n":)" + std::to_string(i))));
        ASSERT_TRUE(b.send_text(ap_message("rec", "echo", R"(,"who":"b","n":)" + std::to_string(i))));
    }
    for (int i = 0; i < 20; ++i) {
        auto ra = a.read_text(kPatienceMs);
        auto rb = b.read_text(kPatienceMs);
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(*ra, ap_message("rec", "echo", R"(,"who":"a","n":)" + std::to_string(i)));
        EXPECT_EQ(*rb, ap_message("rec", "echo", R"(,"who":"b","n":)" + std::to_string(i)));
    }
}

TEST_F(WebsockServerTest, PreSerializedTextsAreSentUnchanged)
{
    WsTestClient client;
    const BaseSession session = open(client);
    const std::vector<std::string> texts = {
        R"({"service":"rrm-internal", "cmd":"drop-session"} )",
        "not json at all",
        R"({ "spaced" : [ 1 , 2 ] })",
    };
    harness.registry->enqueue_serialized(texts[0].c_str(), session);
    harness.registry->enqueue_serialized(std::string(texts[1]), session);
    harness.registry->enqueue_serialized(std::string(texts[2]), session);
    for (const auto& t : texts) {
        auto got = client.read_text(kPatienceMs);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, t);
    }
    EXPECT_EQ(harness.session_count(), 1u);

    // An empty text has nothing to send: its document is null.
    harness.server()->enqueue_serialized(std::string(), session);
    ASSERT_TRUE(wait_until([&] { return log.event_count(rrm::EVENT_WS_SEND_JSON_NULL) == 1; }));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_ERROR, "ws_send json null"));
}

TEST_F(WebsockServerTest, StaleAndDeadHandlesAreDropped)
{
    WsTestClient client;
    const BaseSession session = open(client);
    BaseSession stale = session;
    stale.id += 100;
    harness.server()->enqueue_serialized(std::string("\"x\""), stale);
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG,
                        "enqueue_serialized: BaseSession stale or mismatched (msg id=101 tsi=0 vs live id=1 tsi=0)"));
    BaseSession bad_index = session;
    bad_index.tsi = 8;
    harness.server()->enqueue_serialized(std::string("\"x\""), bad_index);
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_ERROR, "enqueue_serialized: invalid lws tsi 8"));
    harness.server()->enqueue_serialized(std::string("\"x\""), null_session);

    client.disconnect();
    ASSERT_TRUE(wait_until([&] { return harness.session_count() == 0; }));
    harness.server()->enqueue_message(rrm::JsonReader("{}"), session);
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG,
                        "enqueue_message: no live websocket session for wsi (dropped id=1)"));
}

TEST_F(WebsockServerTest, ForceQueueGoesFirst)
{
    WsTestClient client;
    const BaseSession session = open(client, 4096);
    const size_t filler = stall(session);
    for (int i = 1; i <= 5; ++i)
        harness.registry->enqueue_serialized(std::string("\"normal-" + std::to_string(i) + "\""), session);
    harness.server()->enqueue_message_force(rrm::JsonReader(R"({"forced":1})"), session);

    auto first = client.read_text(kPatienceMs);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), filler);
    std::vector<std::string> order;
    for (int i = 0; i < 6; ++i) {
        auto got = client.read_text(kPatienceMs);
        ASSERT_TRUE(got);
        order.push_back(*got);
    }
    EXPECT_EQ(order, (std::vector<std::string>{R"({"forced":1})", "\"normal-1\"", "\"normal-2\"",
                                               "\"normal-3\"", "\"normal-4\"", "\"normal-5\""}));
}

TEST_F(WebsockServerTest, AClientThatStopsReadingLosesWhatExceedsItsQueueOnly)
{
    auto recorder = harness.add_recorder("rec");
    WsTestClient slow, other;
    const BaseSession slow_session = open(slow, 4096);
    open(other);
    const size_t filler = stall(slow_session);
    const int extra = overflow(slow_session, other, "\"x\"");

    // One Error for the stall, an event for each message lost.
    EXPECT_EQ(log.count(rrm::LOG_LEVEL_ERROR,
                        "per-wsi queue overflow: outgoing message dropped for session " +
                            std::to_string(slow_session.id)),
              1u);
    EXPECT_EQ(log.event_count(rrm::EVENT_WS_QUEUE_OVERFLOW), static_cast<size_t>(extra));
    for (const auto& e : log.events()) {
        if (e.code == rrm::EVENT_WS_QUEUE_OVERFLOW) {
            EXPECT_FALSE(e.has_details);
        }
    }

    expect_queued(slow, filler);
    EXPECT_FALSE(slow.read_text(300).has_value());
    // The rest of the stall is counted once the client takes messages again.
    EXPECT_TRUE(wait_until([&] {
        return log.has(rrm::LOG_LEVEL_WARNING,
                       "per-wsi queue overflow: " + std::to_string(extra - 1) +
                           " more outgoing messages dropped for session " +
                           std::to_string(slow_session.id) + " while it took none");
    }));
    // Stalled no more: a message queued now is sent. (What it lost was
    // nothing it waits for: the session stays.)
    harness.registry->enqueue_serialized(std::string("\"again\""), slow_session);
    auto again = slow.read_text(kPatienceMs);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "\"again\"");
}

TEST_F(WebsockServerTest, AClientThatLosesAnAnswerItWaitsForGetsWhatWasQueuedBeforeThenIsClosed)
{
    // The close armed by the loss ends the connection after a grace, taken
    // or not: on a loaded machine the server may take longer than that to
    // write the filler and what follows it. (The grace itself is tested
    // with connections that are never writeable.)
    harness.server()->stop();
    harness.server()->set_drop_grace(3600);
    harness.server()->start();
    ASSERT_TRUE(wait_until([&] { return harness.port() != 0; }));
    auto recorder = harness.add_recorder("rec");
    WsTestClient slow, other;
    const BaseSession slow_session = open(slow, 4096);
    open(other);
    const size_t filler = stall(slow_session);
    // Acknowledgements of associations it asked for.
    overflow(slow_session, other,
             R"({"service":"rrm","version":"2.4","cmd":"rrm-client-assoc-ack","domain":"rec",)"
             R"("ap-mac":"02:00:00:00:00:01","sta-mac":"0A:00:00:00:00:01","radio":0,"ssid":"s"})",
             false);

    // Once it reads again it gets what was queued before, then the close:
    // an AP that goes on without an answer it missed is never told; closed,
    // it subscribes again.
    expect_queued(slow, filler);
    EXPECT_TRUE(slow.wait_closed(kPatienceMs));
    EXPECT_EQ(slow.close_code, 1011);
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_WARNING,
                        "Session " + std::to_string(slow_session.id) +
                            " from 127.0.0.1 loses messages meant for it (its queue is full): it "
                            "is closed once it has taken those queued before (0 more since the "
                            "last such record)"));
    // The other client keeps its session.
    const std::string req = ap_message("rec", "echo", ",\"n\":9");
    ASSERT_TRUE(other.send_text(req));
    auto reply = other.read_text(kPatienceMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, req);
}

TEST_F(WebsockServerTest, AHeldTextIsReleasedOnceTheConnectionTookItWhole)
{
    // A sender's window, and texts larger than the client's and the
    // kernel's buffers, so that the library must keep the rest of each.
    auto window = std::make_shared<rrm::SendWindow>(1);
    std::atomic<int> wakes{0};
    window->set_waker([&] { ++wakes; });
    auto big = [](char fill) {
        std::string text(12 * 1024 * 1024, fill);
        text.front() = '"';
        text.back() = '"';
        return text;
    };

    WsTestClient client;
    const BaseSession session = open(client, 4096);
    const size_t size = big('A').size();
    harness.registry->enqueue_serialized(big('A'), session, window->take(size));
    ASSERT_TRUE(wait_until([&] { return has_record_starting(log, rrm::LOG_LEVEL_DEBUG, "Send \"AAAA"); }));
    // Written as far as the socket takes it, not yet whole: still held.
    EXPECT_EQ(window->held_bytes(), size);
    EXPECT_FALSE(window->has_room());
    EXPECT_EQ(wakes.load(), 0);

    // The client reads it: the hold goes, and the sender is woken.
    auto got = client.read_text(kPatienceMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), size);
    EXPECT_TRUE(wait_until([&] { return window->held_bytes() == 0; }));
    EXPECT_EQ(wakes.load(), 1);

    // A connection that goes away before it took the text releases it too.
    WsTestClient gone;
    const BaseSession gone_session = open(gone, 4096);
    harness.registry->enqueue_serialized(big('B'), gone_session, window->take(size));
    ASSERT_TRUE(wait_until([&] { return has_record_starting(log, rrm::LOG_LEVEL_DEBUG, "Send \"BBBB"); }));
    EXPECT_EQ(window->held_bytes(), size);
    gone.disconnect();
    EXPECT_TRUE(wait_until([&] { return window->held_bytes() == 0; }));
    // And one for a session that no longer exists is released at once.
    harness.registry->enqueue_serialized(big('C'), gone_session, window->take(size));
    EXPECT_EQ(window->held_bytes(), 0u);
    window->set_waker(nullptr);
}

TEST_F(WebsockServerTest, DropSessionClosesWithDoneAndPingIsAnswered)
{
    WsTestClient a, b;
    const BaseSession sa = open(a);
    const BaseSession sb = open(b);

    harness.registry->ping_session_at_websock_worker(sb);
    auto frame = b.read_frame(kPatienceMs);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, testsupport::WS_PING);
    EXPECT_EQ(frame->payload, "lws_ping");

    // An unforced drop waits behind what is queued before it.
    harness.registry->enqueue_serialized(std::string("\"before\""), sa);
    harness.registry->drop_session_at_websock_worker(sa, false);
    auto before = a.read_text(kPatienceMs);
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, "\"before\"");
    ASSERT_TRUE(a.wait_closed(kPatienceMs));
    EXPECT_EQ(a.close_code, 1000);
    EXPECT_EQ(a.close_reason, "done");
    ASSERT_TRUE(wait_until([&] { return harness.session_count() == 1; }));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "cmd:drop-session " + std::to_string(sa.id)));

    // The command was for a session that is gone: nothing happens.
    harness.registry->drop_session_at_websock_worker(sa, true);
    EXPECT_EQ(harness.session_count(), 1u);
    EXPECT_FALSE(b.eof);
}

TEST_F(WebsockServerTest, RemovingADomainClosesEveryApSessionWithDone)
{
    WsTestClient unanswered, deleted, active, outsider;
    const BaseSession s1 = open(unanswered);
    const BaseSession s2 = open(deleted);
    const BaseSession s3 = open(active);
    open(outsider);

    ASSERT_TRUE(outsider.send_text(ap_message("lab", "subscribe-request")));
    ASSERT_TRUE(wait_until([&] { return log.has(rrm::LOG_LEVEL_DEBUG, "Created new worker 'lab'."); }));
    ASSERT_TRUE(harness.registry->run_on_domain("lab", [&](rrm::RrmWorker& w) {
        auto put = [&](rrm::ApMap& list, const char* mac, const BaseSession& s) {
            const rrm::MacAddress m = rrm::mac_from_string(mac);
            list.insert(m, std::make_shared<rrm::ApEntry>(&w.config, m, s));
        };
        put(w.unanswered_aps, "02:00:00:00:00:01", s1);
        put(w.aps_to_delete, "02:00:00:00:00:02", s2);
        put(w.aps, "02:00:00:00:00:03", s3);
    }));

    harness.registry->remove_workers({"lab"});
    for (WsTestClient* c : {&unanswered, &deleted, &active}) {
        ASSERT_TRUE(c->wait_closed(kPatienceMs));
        EXPECT_EQ(c->close_code, 1000);
        EXPECT_EQ(c->close_reason, "done");
    }
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "Drop session 02:00:00:00:00:01(1) on worker 'lab'."));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "Drop session 02:00:00:00:00:02(2) on worker 'lab'."));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "Drop session 02:00:00:00:00:03(3) on worker 'lab'."));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "Worker with domain 'lab' erased."));
    ASSERT_TRUE(wait_until([&] { return harness.session_count() == 1; }));
    EXPECT_FALSE(outsider.eof);
}

// The server's end of `client`'s connection to `port` (this process holds
// both); -1 when there is none.
int server_end(const WsTestClient& client, int port)
{
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &length) != 0)
        return -1;
    int found = -1;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            sockaddr_in local{}, peer{};
            socklen_t local_length = sizeof local, peer_length = sizeof peer;
            if (entry->d_name[0] != '.' && fd != client.fd() &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
                local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0 &&
                peer.sin_port == mine.sin_port)
                found = fd;
        }
        ::closedir(fds);
    }
    return found;
}

// A peer that goes away with texts queued for each of its many connections
// fails a send on each: one Error a period says so, with the count held
// back, where each failed send wrote its own (some 250 a second). Each
// record keeps its text's start, which the program tests allow; what the
// records say adds up to the sends that failed.
TEST_F(WebsockServerTest, FailedSendsAreRecordedOnceAPeriodWithTheCountHeldBack)
{
    constexpr size_t kConnections = 40;
    const std::string prefix = "Can't send msg type [0] to websocket (ret=-1 len=102)";
    auto failure_records = [&] {
        std::vector<std::string> texts;
        for (const auto& r : log.records())
            if (r.level == rrm::LOG_LEVEL_ERROR && r.text.compare(0, prefix.size(), prefix) == 0)
                texts.push_back(r.text);
        return texts;
    };
    const std::string text = "\"" + std::string(100, 't') + "\"";
    // Each connection gone for the server's sends (its end shut for
    // writing: a send fails as on a reset connection), then a text for it.
    auto fail = [&](std::vector<std::unique_ptr<WsTestClient>>& clients, size_t count) {
        std::vector<BaseSession> sessions;
        for (size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<WsTestClient>());
            sessions.push_back(open(*clients.back()));
            const int end = server_end(*clients.back(), harness.port());
            ASSERT_GE(end, 0);
            ASSERT_EQ(0, ::shutdown(end, SHUT_WR));
        }
        for (const BaseSession& session : sessions)
            harness.registry->enqueue_serialized(std::string(text), session);
    };
    std::vector<std::unique_ptr<WsTestClient>> clients;
    const auto began = std::chrono::steady_clock::now();
    fail(clients, kConnections);
    ASSERT_TRUE(wait_until(
        [&] { return log.event_count(rrm::EVENT_WS_SEND_FAILED) == kConnections; }, std::chrono::seconds(60)));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - began)
                             .count();
    const size_t written = failure_records().size();
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 1u + static_cast<size_t>(seconds / rrm::RecordPace::PERIOD_S) + 1u);
    EXPECT_EQ(prefix + " (0 more since the last such record)", failure_records().front());

    // A period later, one more failed send writes a record that counts
    // those held back.
    std::this_thread::sleep_for(std::chrono::seconds(rrm::RecordPace::PERIOD_S + 1));
    fail(clients, 1);
    ASSERT_TRUE(wait_until([&] { return failure_records().size() > written; }, std::chrono::seconds(60)));
    size_t told = 0;
    for (const std::string& record : failure_records())
        if (record.size() > prefix.size() + 2)
            told += 1 + std::stoul(record.substr(prefix.size() + 2));
    EXPECT_EQ(kConnections + 1, told);
    EXPECT_EQ(kConnections + 1, log.event_count(rrm::EVENT_WS_SEND_FAILED));
}

TEST(WebsockServerPort, APortInUseIsRetriedOnceASecondWithOneError)
{
    LogCapture log;
    // Hold a port.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    WebsockHarness harness({"lab"}, port);
    const auto began = std::chrono::steady_clock::now();
    harness.registry->start();
    const std::string error = "Can't open the access point port " + std::to_string(port) +
                              "; retrying every second";
    ASSERT_TRUE(wait_until([&] { return log.has(rrm::LOG_LEVEL_ERROR, error); }));
    // The port stays taken for a while longer (two and a half seconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(harness.port(), 0);
    EXPECT_EQ(log.count(rrm::LOG_LEVEL_ERROR, error), 1u);

    ::close(holder);
    ASSERT_TRUE(wait_until([&] { return harness.port() == port; }));
    const auto taken = std::chrono::steady_clock::now() - began;
    WsTestClient client;
    EXPECT_EQ(client.connect(port), 101);
    EXPECT_EQ(log.count(rrm::LOG_LEVEL_ERROR, error), 1u);
    // Waiting a second between the attempts, not trying again at once: at
    // most one failed attempt for each whole second the port was taken and
    // one more (measured here, around the worker's own span).
    unsigned failed = 0;
    const std::string head = "Access point port " + std::to_string(port) + " open after ";
    for (const auto& r : log.records())
        if (r.level == rrm::LOG_LEVEL_INFO && r.text.rfind(head, 0) == 0)
            failed = static_cast<unsigned>(std::stoul(r.text.substr(head.size())));
    EXPECT_GE(failed, 1u);
    EXPECT_LE(failed, std::chrono::duration_cast<std::chrono::seconds>(taken).count() + 1)
        << "failed attempts in " << std::chrono::duration<double>(taken).count() << " s";
}

TEST(WebsockServerCallback, ReasonsOutsideTheTableAndADestroyedServer)
{
    LogCapture log;
    {
        WebsockHarness harness;
        rrm::WebsockServerWorker* server = harness.server();
        log.clear();
        EXPECT_EQ(server->worker_lws_callback(nullptr, LWS_CALLBACK_HTTP, nullptr, nullptr, 0), 0);
        EXPECT_EQ(server->worker_lws_callback(nullptr, static_cast<lws_callback_reasons>(72), nullptr,
                                              nullptr, 0),
                  0);
        EXPECT_TRUE(log.records().empty());
        EXPECT_EQ(rrm::websock_protocol_callback(nullptr, LWS_CALLBACK_PROTOCOL_INIT, nullptr,
                                                 nullptr, 0),
                  0);
        EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "LWS_CALLBACK_PROTOCOL_INIT"));
    }
    EXPECT_EQ(rrm::websock_protocol_callback(nullptr, LWS_CALLBACK_ESTABLISHED, nullptr, nullptr, 0),
              -1);
}

}  // namespace
