// Connections that take nothing, against real clients on 127.0.0.1 that
// stop reading: what waits for one of them is bounded in bytes, and after a
// few seconds of taking nothing it gives its messages and their holds up and
// is closed, which the domain workers hear; a drop or a PONG wait closes a
// connection whether or not it ever becomes writeable; a client that reads
// slowly keeps its session. The time-outs are made short here.

#include "LogCapture.h"
#include "SendWindow.h"
#include "WebsockHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::LogCapture;
using testsupport::WebsockHarness;
using testsupport::WsTestClient;
using testsupport::wait_until;

constexpr uint64_t MiB = 1024 * 1024;
constexpr int kPatienceMs = 30000;

// A JSON string text of `size` bytes.
std::string text_of(size_t size, char fill)
{
    std::string text(size, fill);
    text.front() = '"';
    text.back() = '"';
    return text;
}

class Stalled : public ::testing::Test {
protected:
    // stall_s: the stall time-out; pong_s: the PONG wait.
    void start(int stall_s, int pong_s)
    {
        harness.server()->set_stall_timeout(stall_s);
        harness.server()->set_pong_wait(pong_s);
        ASSERT_TRUE(harness.start());
        recorder = harness.add_recorder("rec");
    }
    // A client with a small receive buffer, and its session.
    BaseSession open(WsTestClient& client)
    {
        EXPECT_TRUE(harness.open(client, 4096));
        return harness.session_by_id(++opened);
    }
    bool live(const BaseSession& session)
    {
        for (const auto& s : harness.sessions())
            if (s.id == session.id)
                return true;
        return false;
    }
    // What the client can still take is taken by the kernel; the library
    // keeps the rest of the text: the connection is not writeable again.
    void fill(const BaseSession& session, char fill_with)
    {
        harness.registry->enqueue_serialized(text_of(12 * MiB, fill_with), session);
        ASSERT_TRUE(wait_until([&] { return harness.server()->queued_output_bytes(session) == 0; }));
    }

    LogCapture log;
    WebsockHarness harness;
    std::shared_ptr<testsupport::RecordingWorker> recorder;
    uint32_t opened = 0;
};

// A client that reads nothing once its connection is full: its messages and
// their holds of the sender's window go, and it is closed, as a close of the
// peer's own (the domain workers are told); the others are not touched.
TEST_F(Stalled, AConnectionThatTakesNothingGivesUpItsHoldsAndIsClosed)
{
    start(2, 600);
    auto window = std::make_shared<rrm::SendWindow>(8 * MiB);
    WsTestClient stuck, fine;
    const BaseSession stuck_session = open(stuck);
    const BaseSession fine_session = open(fine);
    harness.registry->enqueue_serialized(text_of(12 * MiB, 'A'), stuck_session,
                                         window->take_for(12 * MiB, stuck_session.id));
    // A session holds one message of the window: the next goes without.
    EXPECT_EQ(window->take_for(MiB, stuck_session.id), nullptr);
    // Queued once the first has left the queue for the connection (a text
    // that finds 12 MiB queued is dropped, its hold with it).
    ASSERT_TRUE(wait_until([&] { return harness.server()->queued_output_bytes(stuck_session) == 0; }));
    harness.registry->enqueue_serialized(text_of(MiB, 'B'), stuck_session, window->take(MiB));
    EXPECT_EQ(window->held_bytes(), 13 * MiB);

    ASSERT_TRUE(wait_until([&] { return !live(stuck_session); }, std::chrono::milliseconds(kPatienceMs)));
    EXPECT_EQ(harness.server()->stalled_closes(), 1u);
    EXPECT_TRUE(wait_until([&] { return window->held_bytes() == 0; }));
    EXPECT_TRUE(recorder->wait_internal(stuck_session.id));
    EXPECT_TRUE(stuck.wait_closed(kPatienceMs));
    bool warned = false;
    for (const auto& r : log.records())
        warned |= r.level == rrm::LOG_LEVEL_WARNING &&
                  r.text.rfind("Session " + std::to_string(stuck_session.id) +
                                   " from 127.0.0.1 has taken nothing of what waits for it for ",
                               0) == 0;
    EXPECT_TRUE(warned);

    // The client that reads is served as before.
    EXPECT_TRUE(live(fine_session));
    harness.registry->enqueue_serialized(std::string("\"still\""), fine_session);
    auto got = fine.read_text(kPatienceMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "\"still\"");
}

// A client that reads slowly (8 KB every 20 ms through a 4 KB receive
// buffer: several seconds for what waits for it, longer than the stall
// time-out) takes something every second: it keeps its session and gets
// every byte.
TEST_F(Stalled, AClientThatReadsSlowlyKeepsItsSession)
{
    start(2, 600);
    WsTestClient slow;
    const BaseSession session = open(slow);
    constexpr size_t kTexts = 3;
    const size_t size = MiB;
    for (size_t i = 0; i < kTexts; ++i)
        harness.registry->enqueue_serialized(text_of(size, char('a' + i)), session);
    // Each frame: a head of 10 bytes (a 64-bit length) and the text.
    const size_t expected = kTexts * (size + 10);
    size_t got = 0;
    char buffer[8192];
    // For as long as bytes come in or the server works on them.
    testsupport::Patience patience(std::chrono::seconds(120));
    while (got < expected && !patience.exhausted()) {
        const ssize_t n = ::recv(slow.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0) {
            got += static_cast<size_t>(n);
            patience.restart();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(harness.server()->stalled_closes(), 0u);
    EXPECT_TRUE(live(session));
    harness.registry->enqueue_serialized(std::string("\"after\""), session);
    auto after = slow.read_text(kPatienceMs);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, "\"after\"");
}

// A drop closes the connection with its close frame when it can be written;
// one that cannot (its client reads nothing and its buffers are full) is
// closed all the same, a few seconds later. A ping's PONG wait likewise
// starts when the ping is asked for, not when it could be written.
TEST_F(Stalled, ADropOrAPongWaitClosesAConnectionThatIsNeverWriteable)
{
    // The stall time-out out of the way: these close first.
    start(600, 2);
    WsTestClient dropped, pinged;
    const BaseSession dropped_session = open(dropped);
    const BaseSession pinged_session = open(pinged);
    fill(dropped_session, 'D');
    fill(pinged_session, 'P');

    harness.registry->drop_session_at_websock_worker(dropped_session, true);
    harness.registry->ping_session_at_websock_worker(pinged_session);
    EXPECT_TRUE(wait_until([&] { return !live(dropped_session); }, std::chrono::milliseconds(kPatienceMs)));
    EXPECT_TRUE(wait_until([&] { return !live(pinged_session); }, std::chrono::milliseconds(kPatienceMs)));
    EXPECT_TRUE(recorder->wait_internal(dropped_session.id));
    EXPECT_TRUE(recorder->wait_internal(pinged_session.id));
    EXPECT_EQ(harness.server()->stalled_closes(), 0u);

    // A connection that keeps sending does not put its drop off.
    WsTestClient talker;
    const BaseSession talker_session = open(talker);
    fill(talker_session, 'T');
    harness.registry->drop_session_at_websock_worker(talker_session, true);
    std::thread chatter([&] {
        for (int i = 0; i < 200 && talker.connected(); ++i) {
            if (!talker.send_text(R"({"service":"rrm","cmd":"x","domain":"rec"})"))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_TRUE(wait_until([&] { return !live(talker_session); }, std::chrono::milliseconds(kPatienceMs)));
    ::shutdown(talker.fd(), SHUT_RDWR);
    chatter.join();
}

// What waits for one connection is bounded in bytes: a client that reads
// nothing gets at most CONNECTION_QUEUE_BYTES queued (and a message alone
// always goes); what does not fit is dropped, its hold with it.
TEST_F(Stalled, WhatIsQueuedForOneConnectionIsBoundedInBytes)
{
    start(600, 600);
    auto window = std::make_shared<rrm::SendWindow>(64 * MiB);
    WsTestClient stuck;
    const BaseSession session = open(stuck);
    fill(session, 'F');
    uint64_t most = 0;
    for (int i = 0; i < 30; ++i) {
        harness.registry->enqueue_serialized(text_of(MiB, 'x'), session, window->take(MiB));
        most = std::max(most, harness.server()->queued_output_bytes(session));
    }
    EXPECT_LE(most, rrm::WebsockServerWorker::CONNECTION_QUEUE_BYTES);
    EXPECT_LE(harness.server()->queued_output_bytes(session),
              rrm::WebsockServerWorker::CONNECTION_QUEUE_BYTES);
    // The dropped texts' holds are gone with them: the window holds what is
    // queued, and at most one text written.
    EXPECT_LE(window->held_bytes(), rrm::WebsockServerWorker::CONNECTION_QUEUE_BYTES + MiB);
    EXPECT_GE(log.event_count(rrm::EVENT_WS_QUEUE_OVERFLOW), 1u);
    // A message larger than the bound goes when nothing else waits.
    WsTestClient reader;
    const BaseSession reader_session = open(reader);
    harness.registry->enqueue_serialized(text_of(6 * MiB, 'L'), reader_session);
    auto big = reader.read_text(kPatienceMs);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 6 * MiB);
}

}  // namespace
