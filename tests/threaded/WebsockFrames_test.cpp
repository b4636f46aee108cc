// What the AP port asks of the frames a client sends, against real clients
// on 127.0.0.1: every frame masked (else closed with 1002, as RFC 6455
// asks), a message in a bounded number of frames and of seconds of reading
// (else 1008) of which only those the server waited for its peer count, and
// a session whose reading the server itself holds is not closed for a PONG
// it could not deliver.

#include "ApMessageText.h"
#include "Gate.h"
#include "LogCapture.h"
#include "WebsockHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using testsupport::LogCapture;
using testsupport::WebsockHarness;
using testsupport::WsTestClient;
using testsupport::wait_until;

constexpr int kPatienceMs = 20000;
constexpr uint64_t KiB = 1024;

std::string message(const std::string& cmd, int n)
{
    return testsupport::ap_message("rec", cmd, ",\"n\":" + std::to_string(n));
}

class Frames : public ::testing::Test {
protected:
    void start()
    {
        ASSERT_TRUE(harness.start());
        recorder = harness.add_recorder("rec");
    }
    void open(WsTestClient& client) { ASSERT_TRUE(harness.open(client)); }

    LogCapture log;
    WebsockHarness harness;
    std::shared_ptr<testsupport::RecordingWorker> recorder;
};

// A frame without a mask closes its connection with 1002 before anything
// of it is taken: a text, and a ping (which brings no message). Clients
// that mask their frames, before and beside, are served.
TEST_F(Frames, AnUnmaskedFrameClosesItsConnectionWithProtocolError)
{
    ASSERT_NO_FATAL_FAILURE(start());
    WsTestClient good, text, ping;
    open(good);
    open(text);
    open(ping);
    ASSERT_TRUE(text.send_text(message("masked", 1)));
    ASSERT_TRUE(recorder->wait_received(1));

    text.mask_frames = false;
    ASSERT_TRUE(text.send_text(message("unmasked", 2)));
    ASSERT_TRUE(text.wait_closed(kPatienceMs));
    EXPECT_EQ(text.close_code, 1002);
    EXPECT_EQ(text.close_reason, "unmasked frame");

    ping.mask_frames = false;
    ASSERT_TRUE(ping.send_frame(testsupport::WS_PING, "x"));
    ASSERT_TRUE(ping.wait_closed(kPatienceMs));
    EXPECT_EQ(ping.close_code, 1002);

    ASSERT_TRUE(good.send_text(message("masked", 3)));
    ASSERT_TRUE(recorder->wait_received(2));
    const auto got = recorder->received();
    EXPECT_EQ(got[0].text, message("masked", 1));
    EXPECT_EQ(got[1].text, message("masked", 3));
}

// A message is bounded in frames as in bytes: in 4,096 frames it arrives
// whole; one kept open with a 4,097th (empty continuations, as a peer that
// holds a message open for ever sends them) closes its connection with
// 1008, and nothing of it is taken.
TEST_F(Frames, AMessageInTooManyFramesClosesItsConnection)
{
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr uint32_t kMost = rrm::WebsockServerWorker::MAX_MESSAGE_FRAMES;
    WsTestClient fits, endless;
    open(fits);
    open(endless);
    const std::string text = message("many", 1);
    ASSERT_TRUE(fits.send_frame(testsupport::WS_TEXT, text.substr(0, 10), false));
    for (uint32_t i = 1; i + 1 < kMost; ++i)
        ASSERT_TRUE(fits.send_frame(testsupport::WS_CONTINUATION, "", false));
    ASSERT_TRUE(fits.send_frame(testsupport::WS_CONTINUATION, text.substr(10), true));
    ASSERT_TRUE(recorder->wait_received(1));
    EXPECT_EQ(recorder->received()[0].text, text);

    ASSERT_TRUE(endless.send_frame(testsupport::WS_TEXT, "{", false));
    for (uint32_t i = 1; i <= kMost && !endless.eof; ++i)
        endless.send_frame(testsupport::WS_CONTINUATION, "", false);
    ASSERT_TRUE(endless.wait_closed(kPatienceMs));
    EXPECT_EQ(endless.close_code, 1008);
    EXPECT_EQ(endless.close_reason, "message in too many frames");
    EXPECT_EQ(recorder->received().size(), 1u);
}

// A message is bounded in the seconds its session is read (2 here): a peer
// that answers pings but sends its message a frame now and then is closed
// with 1008 once the time is up.
TEST_F(Frames, AMessageKeptOpenTooLongClosesItsConnection)
{
    harness.server()->set_message_time(2);
    ASSERT_NO_FATAL_FAILURE(start());
    WsTestClient slow;
    open(slow);
    ASSERT_TRUE(slow.send_frame(testsupport::WS_TEXT, "{", false));
    testsupport::Patience give_up(std::chrono::seconds(30));
    while (!slow.close_received && !slow.eof && !give_up.exhausted()) {
        slow.send_frame(testsupport::WS_CONTINUATION, " ", false);
        slow.read_text(200);
    }
    ASSERT_TRUE(slow.close_received);
    EXPECT_EQ(slow.close_code, 1008);
    EXPECT_EQ(slow.close_reason, "message too slow");
}

// A message its peer sent at once is the server's to read, however long its
// service thread is held up in the middle of it (here at a call it makes
// with the first chunk, the rest of the message unread in the socket, as a
// starved thread would be; twice the time of a message, 2 s): it arrives
// whole, and its connection stays open.
TEST_F(Frames, AMessageSentAtOnceIsNotTooSlowWhileTheServerIsHeldUpReadingIt)
{
    harness.server()->set_message_time(2);
    // Asked for each frame's room, as a session without an AP is.
    harness.registry->sessions_hold_aps = false;
    testsupport::Gate gate;
    harness.registry->on_holds_ap_asked = [&](const BaseSession& asked) {
        std::shared_ptr<rrm::WebsockSession> session;
        {
            std::lock_guard<std::mutex> guard(harness.server()->sessions.mutex);
            auto it = harness.server()->sessions.map.find(asked.wsi);
            if (it != harness.server()->sessions.map.end())
                session = it->second;
        }
        if (session && session->message_open)
            gate.pass();
    };
    ASSERT_NO_FATAL_FAILURE(start());
    WsTestClient peer;
    open(peer);
    // Several of the server's reads.
    const std::string head = message("whole", 1);
    const std::string text =
        head.substr(0, head.size() - 1) + R"(,"b":")" + std::string(32 * KiB, 'b') + "\"}";
    ASSERT_TRUE(peer.send_text(text));
    ASSERT_TRUE(wait_until([&] { return gate.arrived() > 0; }));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    gate.open();

    // A message closed as too slow is dropped with its connection.
    ASSERT_TRUE(recorder->wait_received(1));
    EXPECT_EQ(recorder->received()[0].text, text);
    EXPECT_EQ(harness.session_count(), 1u);
}

// A session whose reading the server holds (its texts wait: here the parsing
// thread is held up and the room for texts to be parsed is small) cannot
// deliver the PONG of a ping: it is not closed when the PONG wait (2 s)
// runs out. Once the server reads it again, everything it sent arrives.
TEST_F(Frames, ASessionWhoseReadingTheServerHoldsIsNotClosedForItsSilence)
{
    harness.server()->set_pong_wait(2);
    harness.server()->set_parse_threads(1);
    harness.server()->set_text_budgets(32 * 1024 * KiB, 64 * KiB);
    ASSERT_NO_FATAL_FAILURE(start());
    WsTestClient blocker, held;
    open(blocker);
    open(held);
    ASSERT_TRUE(blocker.send_text(message("block", 0)));
    ASSERT_TRUE(recorder->wait_blocked());
    // 40 KB texts: one fits the room, the next waits on the session, whose
    // reading stops.
    const auto text = [](int n) {
        const std::string head = message("x", n);
        return head.substr(0, head.size() - 1) + R"(,"b":")" + std::string(40 * KiB, 'b') + "\"}";
    };
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(held.send_text(text(n)));
    ASSERT_TRUE(wait_until([&] { return harness.server()->deferred_text_count() >= 1; }));
    const BaseSession session = harness.session_by_id(2);
    harness.registry->ping_session_at_websock_worker(session);
    // Well past the PONG wait: still open.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    bool live = false;
    for (const auto& s : harness.sessions())
        live |= s.id == session.id;
    EXPECT_TRUE(live);
    EXPECT_FALSE(held.close_received || held.eof);

    recorder->release();
    ASSERT_TRUE(recorder->wait_received(4));
    const auto got = recorder->received();
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(got[static_cast<size_t>(n)].text, text(n)) << n;
}

}  // namespace
