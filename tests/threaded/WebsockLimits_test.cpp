// What AP messages may hold of the server, against real clients on
// 127.0.0.1: the room all sessions together get for messages still being
// reassembled, the room for complete texts waiting to be parsed, and the
// size a parsed message may take. The budgets are made small here but in
// the tests named for the server's own sizes, which build the server as the
// program does and change none of them.

#include "ApMessageText.h"
#include "ApSimulator.h"
#include "JsonReader.h"
#include "LogCapture.h"
#include "PingAnswerer.h"
#include "WebsockHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace {

using testsupport::LogCapture;
using testsupport::PingAnswerer;
using testsupport::WebsockHarness;
using testsupport::WsTestClient;
using testsupport::wait_until;

constexpr int kPatienceMs = 20000;
constexpr uint64_t KiB = 1024;

std::string message(const std::string& cmd, const std::string& extra = "")
{
    return testsupport::ap_message("rec", cmd, extra);
}

// A message of about `size` bytes: the rest is a string member.
std::string sized(const std::string& cmd, size_t size)
{
    return testsupport::sized_ap_message("rec", cmd, size);
}

size_t warnings_starting(const LogCapture& log, const std::string& prefix)
{
    size_t n = 0;
    for (const auto& r : log.records())
        if (r.level == rrm::LOG_LEVEL_WARNING && r.text.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

class Limits : public ::testing::Test {
protected:
    // `one_share`: the room is one address's whole share (its shares per
    // address are tested on their own).
    bool start(uint64_t reassembly, uint64_t queued, bool one_share = false)
    {
        harness.server()->set_text_budgets(reassembly, queued);
        if (one_share)
            harness.server()->set_room_share(0);
        if (!harness.start())
            return false;
        recorder = harness.add_recorder("rec");
        return true;
    }
    void open(WsTestClient& client) { ASSERT_TRUE(harness.open(client)); }
    uint64_t reassembling() { return harness.server()->reassembly_bytes(); }
    uint64_t queued() { return harness.server()->queued_text_bytes(); }

    LogCapture log;
    WebsockHarness harness;
    std::shared_ptr<testsupport::RecordingWorker> recorder;
};

// Sessions that each hold a message half-sent share the room for messages
// being received. A session whose frame does not fit is not closed (its
// message is within its own share): it is read no further and waits, and
// a later one waits behind it; once a frame in progress is whole and its
// room comes back, both go on and their messages arrive whole. Messages
// that come in one piece are not held up meanwhile. (They used to be
// closed with 1013, and a dense site lost most of its APs at each scan.)
TEST_F(Limits, PartialMessagesShareOneRoomAndWhatDoesNotFitWaitsForIt)
{
    // The room's figures below hold only while the frame in progress keeps
    // its promise and no held message is ended for its time or its session
    // for holding no AP: on a loaded machine the steps between may take
    // longer than the server's own 3, 30 and 60 s.
    harness.server()->set_promise_idle(3600);
    harness.server()->set_message_time(3600);
    harness.server()->set_unsubscribed_timeout(3600);
    ASSERT_TRUE(start(3000 * KiB, 32 * 1024 * KiB, true));
    const std::string part(900 * KiB, 'p');
    const std::string head = message("held", R"(,"blob":")");
    const std::string begun = head + std::string(600 * KiB - head.size(), 'b');
    const std::string rest = std::string(300 * KiB - 2, 'r') + "\"}";

    // Two sessions hold an unfinished message of one whole frame each; a
    // third is in the middle of a frame of 900 KiB (its rest promised).
    WsTestClient holders[3];
    for (int i = 0; i < 2; ++i) {
        open(holders[i]);
        ASSERT_TRUE(holders[i].send_frame(testsupport::WS_TEXT, head + part, false));
    }
    open(holders[2]);
    ASSERT_TRUE(holders[2].send_frame_start(testsupport::WS_TEXT, begun.size() + rest.size(),
                                            begun, true));
    const uint64_t held = 2 * (head.size() + part.size()) + begun.size();
    ASSERT_TRUE(wait_until([&] { return reassembling() == held; }));

    // Two more whose frames do not fit: they wait, in order, not closed.
    WsTestClient late[2];
    for (int i = 0; i < 2; ++i) {
        open(late[i]);
        ASSERT_TRUE(late[i].send_text(sized("late" + std::to_string(i), 400 * KiB)));
        ASSERT_TRUE(wait_until(
            [&] { return harness.server()->sessions_waiting_for_room() == size_t(i) + 1; }));
    }
    EXPECT_EQ(warnings_starting(log, "AP messages being received hold "), 1u);
    EXPECT_EQ(harness.server()->busy_closes(), 0u);

    // A message in one frame of its own still goes through.
    WsTestClient small;
    open(small);
    ASSERT_TRUE(small.send_text(message("small")));
    ASSERT_TRUE(recorder->wait_received(1));
    EXPECT_EQ(recorder->received()[0].text, message("small"));

    // The frame in progress finishes: its room comes back and both waiting
    // messages arrive whole (three sessions: in any order).
    ASSERT_TRUE(holders[2].send_frame_rest(rest));
    ASSERT_TRUE(recorder->wait_received(4));
    const auto got = recorder->received();
    std::multiset<std::string> expected = {begun + rest, sized("late0", 400 * KiB),
                                           sized("late1", 400 * KiB)};
    for (size_t i = 1; i < got.size(); ++i) {
        auto it = expected.find(got[i].text);
        EXPECT_TRUE(it != expected.end()) << "message " << i << " not one of those sent";
        if (it != expected.end())
            expected.erase(it);
    }
    EXPECT_TRUE(expected.empty());
    EXPECT_EQ(harness.server()->sessions_waiting_for_room(), 0u);
    for (auto& l : late)
        EXPECT_FALSE(l.close_received || l.eof);

    for (auto& h : holders)
        h.disconnect();
    ASSERT_TRUE(wait_until([&] { return reassembling() == 0 && queued() == 0; }));
}

// A dense site: 1,000 APs answer a scan at once, each with a message that
// takes several reads (24 KiB here, in a room of 512 KiB: the proportions
// of 220 KB scans in the server's 32 MiB). Those that find the room full
// wait and go on as it drains: none is closed, every message arrives
// whole. (Before, the room's overflow closed them with 1013: most of the
// site lost its connection at each scan.)
TEST_F(Limits, AThousandApsAnsweringLargeScansAtOnceAreSlowedNotClosed)
{
    constexpr int kAps = 1000;
    constexpr int kOpeners = 10;
    ASSERT_TRUE(start(512 * KiB, 1024 * KiB));
    std::vector<std::unique_ptr<WsTestClient>> aps(kAps);
    std::vector<std::thread> openers;
    std::atomic<int> opened{0};
    for (int t = 0; t < kOpeners; ++t)
        openers.emplace_back([&, t] {
            for (int i = t; i < kAps; i += kOpeners) {
                auto client = std::make_unique<WsTestClient>();
                // APs come from addresses of their own.
                client->source = "127.0.2." + std::to_string(1 + i % 100);
                if (client->connect(harness.port()) == 101)
                    ++opened;
                aps[static_cast<size_t>(i)] = std::move(client);
            }
        });
    for (auto& t : openers)
        t.join();
    ASSERT_EQ(opened.load(), kAps);
    ASSERT_TRUE(wait_until([&] { return harness.session_count() == size_t(kAps); }));

    const auto scan = [](int i) { return sized("scan" + std::to_string(i), 24 * KiB); };
    std::vector<std::thread> senders;
    for (int t = 0; t < kOpeners; ++t)
        senders.emplace_back([&, t] {
            for (int i = t; i < kAps; i += kOpeners)
                aps[static_cast<size_t>(i)]->send_text(scan(i));
        });
    for (auto& t : senders)
        t.join();

    ASSERT_TRUE(recorder->wait_received(kAps, std::chrono::seconds(60)));
    std::vector<bool> seen(kAps, false);
    int wrong = 0;
    for (const auto& r : recorder->received()) {
        const int i = std::atoi(r.text.c_str() + r.text.find("scan") + 4);
        if (i < 0 || i >= kAps || seen[static_cast<size_t>(i)] || r.text != scan(i))
            ++wrong;
        else
            seen[static_cast<size_t>(i)] = true;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(harness.server()->busy_closes(), 0u);
    EXPECT_EQ(harness.session_count(), size_t(kAps));
    // The room was full: some waited for it.
    EXPECT_GT(harness.server()->room_waits(), 0u);
    ASSERT_TRUE(wait_until([&] { return reassembling() == 0 && queued() == 0; }));
}

// Complete texts waiting for the parsing thread share a room too: while the
// parsing thread is held up, a text that does not fit waits on its session
// (read no further meanwhile) instead of being queued, and once the parsing
// thread is let go every message arrives, in order.
TEST_F(Limits, TextsWaitingToBeParsedStayWithinTheirRoom)
{
    ASSERT_TRUE(start(32 * 1024 * KiB, 1000 * KiB));
    WsTestClient client;
    open(client);
    ASSERT_TRUE(client.send_text(message("block")));
    ASSERT_TRUE(recorder->wait_blocked());

    std::atomic<bool> watching{true};
    std::atomic<uint64_t> most{0};
    std::thread watcher([&] {
        while (watching.load()) {
            const uint64_t now = queued();
            if (now > most.load())
                most.store(now);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::string> sent;
    for (int i = 0; i < 6; ++i) {
        sent.push_back(sized("q" + std::to_string(i), 300 * KiB));
        ASSERT_TRUE(client.send_text(sent.back()));
    }
    // Three fit beside the blocked one; the fourth waits on the session.
    ASSERT_TRUE(wait_until([&] { return queued() >= 900 * KiB; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(queued(), 1000 * KiB);
    recorder->release();
    ASSERT_TRUE(recorder->wait_received(7));
    watching.store(false);
    watcher.join();
    EXPECT_LE(most.load(), 1000 * KiB);
    const auto got = recorder->received();
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[i + 1].text, sent[i]) << i;
    EXPECT_EQ(log.count(rrm::LOG_LEVEL_ERROR, "jsonificator_queue overflow: message dropped from session 1"),
              0u);
    ASSERT_TRUE(wait_until([&] { return queued() == 0 && reassembling() == 0; }));
}

// The server's own sizes (32 MiB for messages being received and the texts
// that wait on their sessions; 32 MiB, and 8 MiB more for sessions with no
// other text waiting, for texts waiting to be parsed), its one parsing
// thread held: the texts of 50 APs fill the parsing room, the last five
// then wait on their sessions, read no further. An AP that sends three at
// once (more than one session's own share of 2 MiB) has its first wait the
// same way and the rest kept in TCP. So the room holds far more than one
// session's share while no session holds more than its own: none is closed
// (1013), and the room still takes another AP's message in frames without
// a wait. Once the parsing thread goes on, every message arrives whole,
// each session's in its order. (A share weighed against the room instead of
// the session's own bytes closed the third session that waited.)
TEST_F(Limits, AtTheServersOwnSizesEachSessionIsWeighedByItsOwnBytes)
{
    harness.server()->set_parse_threads(1);
    // The sessions here subscribe no AP: a slow build (the sanitizers) runs
    // this past the minute after which the port closes such a session.
    harness.server()->set_unsubscribed_timeout(3600);
    ASSERT_TRUE(harness.start());
    recorder = harness.add_recorder("rec");
    constexpr uint64_t kText = 900 * KiB;
    constexpr uint64_t kRoom = rrm::WebsockServerWorker::REASSEMBLY_BUDGET;
    constexpr uint64_t kParsing = rrm::WebsockServerWorker::QUEUED_TEXT_BUDGET +
                                  rrm::WebsockServerWorker::QUEUED_TEXT_RESERVE;
    constexpr uint64_t kShare = rrm::WebsockServerWorker::SESSION_RECEIVE_SHARE;
    constexpr int kAps = 50;
    const std::string block = message("block");
    const uint64_t parsing_fits = (kParsing - block.size()) / kText;  // 45
    ASSERT_LT(parsing_fits + 3, uint64_t{kAps});

    WsTestClient blocker, late;
    std::vector<std::unique_ptr<WsTestClient>> aps;
    // On a loaded machine this runs past the 90 s after which a session
    // that answers no ping is dropped: these answer, as APs do.
    PingAnswerer answering;
    open(blocker);
    ASSERT_TRUE(blocker.send_text(block));
    ASSERT_TRUE(recorder->wait_blocked());
    answering.add(blocker);

    // One text each, one AP after the other: each waits for parsing, in the
    // parsing room while it has space, else on its own session.
    std::vector<std::string> sent;
    for (int i = 0; i < kAps; ++i) {
        aps.push_back(std::make_unique<WsTestClient>());
        open(*aps.back());
        answering.add(*aps.back());
        sent.push_back(sized("ap" + std::to_string(i), kText));
        ASSERT_TRUE(aps.back()->send_text(sent.back()));
        const uint64_t held = block.size() + (uint64_t(i) + 1) * kText;
        ASSERT_TRUE(wait_until([&] {
            return queued() + reassembling() == held || harness.server()->busy_closes() > 0;
        }, std::chrono::seconds(300))) << i;
    }
    // The last text is counted as held a moment before it is set to wait on
    // its session (seen under TSan): the count is waited for.
    const uint64_t waiting = uint64_t{kAps} - parsing_fits;
    EXPECT_TRUE(wait_until(
        [&] { return harness.server()->deferred_text_count() == waiting; },
        std::chrono::seconds(60)))
        << harness.server()->deferred_text_count() << " texts wait on their sessions, not "
        << waiting;

    // Three texts at once from one AP: its first waits on its session, which
    // is read no further; the others stay with its peer. (Its pings are not
    // answered: its sender may hold the connection's writing meanwhile, and
    // the server counts no silence while it holds the session's reading.)
    WsTestClient busy;
    open(busy);
    std::vector<std::string> busy_sent;
    for (int i = 0; i < 3; ++i)
        busy_sent.push_back(sized("busy" + std::to_string(i), kText));
    std::thread busy_sender([&] {
        for (const std::string& text : busy_sent)
            busy.send_text(text);
    });
    // Should the test end early, the sender blocked in TCP is let go.
    struct Ender {
        WsTestClient& client;
        std::thread& thread;
        ~Ender()
        {
            if (thread.joinable()) {
                ::shutdown(client.fd(), SHUT_RDWR);
                thread.join();
            }
        }
    } ender{busy, busy_sender};
    EXPECT_TRUE(wait_until([&] {
        return harness.server()->deferred_text_count() == waiting + 1 ||
               harness.server()->busy_closes() > 0;
    }, std::chrono::seconds(300)));

    // Another AP's message in three frames: the room has space for it.
    open(late);
    const std::string framed = sized("framed", kText);
    ASSERT_TRUE(late.send_fragmented(framed, 3));
    answering.add(late);
    EXPECT_TRUE(wait_until([&] {
        return harness.server()->deferred_text_count() == waiting + 2 ||
               harness.server()->busy_closes() > 0;
    }, std::chrono::seconds(300)));
    EXPECT_EQ(0u, harness.server()->room_waits());
    EXPECT_EQ((waiting + 2) * kText, reassembling());
    EXPECT_GT(reassembling(), 2 * kShare);
    EXPECT_LT(reassembling() + kText, kRoom);
    EXPECT_EQ(0u, harness.server()->busy_closes());

    recorder->release();
    const size_t total = 1 + kAps + busy_sent.size() + 1;
    // Some 45 MB to parse: minutes in a sanitizer build on a loaded machine.
    const bool all_came = recorder->wait_received(total, std::chrono::seconds(600));
    EXPECT_TRUE(all_came);
    if (!all_came)
        ::shutdown(busy.fd(), SHUT_RDWR);  // its sender must not wait for ever
    busy_sender.join();
    std::vector<std::string> got_aps, got_busy;
    bool framed_arrived = false;
    const auto sent_as = [](const std::string& text, const std::string& cmd) {
        return text.compare(0, 24 + cmd.size(), R"({"service":"rrm","cmd":")" + cmd) == 0;
    };
    for (const auto& r : recorder->received()) {
        if (sent_as(r.text, "busy"))
            got_busy.push_back(r.text);
        else if (sent_as(r.text, "ap"))
            got_aps.push_back(r.text);
        else if (r.text == framed)
            framed_arrived = true;
    }
    std::sort(got_aps.begin(), got_aps.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_TRUE(got_aps == sent) << got_aps.size() << " of " << sent.size();
    EXPECT_TRUE(got_busy == busy_sent) << got_busy.size() << " of 3, in order";
    EXPECT_TRUE(framed_arrived);
    EXPECT_EQ(0u, harness.server()->busy_closes());
    EXPECT_EQ(size_t(kAps) + 3, harness.session_count());
    ASSERT_TRUE(wait_until([&] { return reassembling() == 0 && queued() == 0; },
                           std::chrono::seconds(300)));
}

// The server's own sizes again, nothing set by the test but the time a
// message may take (a slow build): one peer address holds at most a quarter
// of the 32 MiB room for messages being received. Its sessions each hold a
// message begun with a whole frame of 1,000 KiB: eight fill its share, a
// ninth goes beyond it alone (its share is full of what waits, nothing of it
// promised), and a tenth waits, read no further, while three quarters of
// the room are free; another address's message in frames comes meanwhile.
// Once the first address's messages end, every message arrives whole.
// (Without the share, one address could take the whole room and every
// other address's messages in frames waited behind it.)
TEST_F(Limits, AtTheServersOwnSizesOneAddressHoldsAQuarterOfTheRoom)
{
    harness.server()->set_message_time(3600);
    ASSERT_TRUE(harness.start());
    recorder = harness.add_recorder("rec");
    constexpr uint64_t kQuarter = rrm::WebsockServerWorker::REASSEMBLY_BUDGET / 4;
    constexpr uint64_t kFrame = 1000 * KiB;
    const uint64_t fit = kQuarter / kFrame;
    ASSERT_EQ(fit, 8u);
    const std::string head = message("held", R"(,"blob":")");
    const std::string begun = head + std::string(kFrame - head.size(), 'p');
    const std::string end = "\"}";

    std::vector<std::unique_ptr<WsTestClient>> flood;
    WsTestClient tenth, other;
    // On a loaded machine this runs past the 90 s after which a session
    // that answers no ping is dropped (and its message's room given back,
    // which let the tenth in): these answer, as APs do.
    PingAnswerer answering;
    for (uint64_t i = 0; i < fit + 1; ++i) {
        flood.push_back(std::make_unique<WsTestClient>());
        flood.back()->source = "127.0.0.2";
        open(*flood.back());
        answering.add(*flood.back());
        ASSERT_TRUE(flood.back()->send_frame(testsupport::WS_TEXT, begun, false));
        ASSERT_TRUE(wait_until([&] { return reassembling() == (i + 1) * kFrame; })) << i;
    }
    EXPECT_EQ(0u, harness.server()->room_waits());

    tenth.source = "127.0.0.2";
    open(tenth);
    answering.add(tenth);
    const std::string tenth_text = sized("tenth", 100 * KiB);
    ASSERT_TRUE(tenth.send_text(tenth_text));
    ASSERT_TRUE(wait_until([&] { return harness.server()->sessions_waiting_for_room() == 1; }))
        << "the address took " << reassembling() << " bytes of the room";
    EXPECT_LT(reassembling(), rrm::WebsockServerWorker::REASSEMBLY_BUDGET / 3);

    other.source = "127.0.0.3";
    open(other);
    answering.add(other);
    const std::string framed = sized("other", kFrame);
    ASSERT_TRUE(other.send_fragmented(framed, 4));
    ASSERT_TRUE(recorder->wait_received(1));
    EXPECT_EQ(recorder->received()[0].text, framed);
    EXPECT_EQ(1u, harness.server()->sessions_waiting_for_room());

    for (auto& client : flood)
        ASSERT_TRUE(client->send_frame(testsupport::WS_CONTINUATION, end, true));
    ASSERT_TRUE(recorder->wait_received(fit + 3));
    std::multiset<std::string> expected = {tenth_text};
    for (uint64_t i = 0; i < fit + 1; ++i)
        expected.insert(begun + end);
    const auto got = recorder->received();
    for (size_t i = 1; i < got.size(); ++i) {
        auto it = expected.find(got[i].text);
        EXPECT_TRUE(it != expected.end()) << "message " << i << " not one of those sent";
        if (it != expected.end())
            expected.erase(it);
    }
    EXPECT_TRUE(expected.empty());
    EXPECT_EQ(0u, harness.server()->busy_closes());
    EXPECT_EQ(0u, harness.server()->sessions_waiting_for_room());
    ASSERT_TRUE(wait_until([&] { return reassembling() == 0 && queued() == 0; }));
}

// A message whose parsed document takes far more than its text (a shape
// no AP sends) is dropped before it reaches a domain worker's queue.
TEST_F(Limits, AMessageThatTakesTooMuchOnceParsedIsDroppedBeforeRouting)
{
    harness.server()->set_document_limit(2 * 1024 * KiB);
    ASSERT_TRUE(start(32 * 1024 * KiB, 32 * 1024 * KiB));
    std::string list;
    for (int i = 0; list.size() < 200 * KiB; ++i)
        list += i ? ",[{\"a\":0}]" : "[{\"a\":0}]";
    const std::string nested = message("nested", R"(,"list":[)" + list + "]");
    WsTestClient client;
    open(client);
    ASSERT_TRUE(client.send_text(nested));
    ASSERT_TRUE(client.send_text(sized("plain", 200 * KiB)));
    ASSERT_TRUE(recorder->wait_received(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(recorder->received().size(), 1u);
    EXPECT_EQ(recorder->received()[0].text, sized("plain", 200 * KiB));
    size_t errors = 0, dropped = 0;
    for (const auto& r : log.records()) {
        if (r.level != rrm::LOG_LEVEL_ERROR)
            continue;
        ++errors;
        dropped += r.text.rfind("Message from session 1 takes more than 2097152 bytes", 0) == 0 &&
                   r.text.find(" bytes once parsed, more than any AP message needs; dropped") !=
                       std::string::npos;
    }
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(errors, 1u);
}

// The size limit is what bounds one message's cost: parsed as the parsing
// thread parses (its own arena of 8192 bytes to start with), the costliest
// shapes of text at the limit take at most 256 MiB with the text itself.
TEST(MessageCost, TheCostliestShapesAtTheSizeLimitStayWithin256MiB)
{
    const size_t limit = rrm::WebsockServerWorker::MAX_MESSAGE_SIZE;
    const auto repeated = [&](const std::string& item) {
        std::string text = R"({"service":"rrm","cmd":"x","domain":"d","list":[)";
        while (text.size() + 2 * item.size() + 4 <= limit)
            text += item + ",";
        return text + item + "]}";
    };
    std::string deep;
    for (int i = 0; i < 500; ++i)
        deep += '[';
    deep += std::string(500, ']');
    std::string keys = "{";
    for (int i = 0; keys.size() + 16 < limit; ++i)
        keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[]";
    keys += "}";
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"one-member objects", repeated(R"({"a":0})")},
        {"arrays of one number", repeated("[0]")},
        {"objects holding an object", repeated(R"({"a":{}})")},
        {"arrays nested 500 deep", repeated(deep)},
        {"empty arrays", repeated("[]")},
        {"many keys", keys},
    };
    for (const auto& [name, text] : shapes) {
        SCOPED_TRACE(name);
        ASSERT_LE(text.size(), limit);
        rrm::JsonReader reader(text.c_str(), static_cast<std::size_t>(8192));
        ASSERT_FALSE(reader.is_null());
        EXPECT_LE(reader.arena_bytes() + text.size(), 256u * 1024 * 1024) << reader.arena_bytes();
    }
}

// The document bound (MAX_DOCUMENT_BYTES) against the largest messages an
// AP may send, every member present and at its longest: three radios of 16
// VAPs (32-byte SSIDs, 48-byte R0 key holders) and 2,007 clients each (the
// most a radio keeps), and in the scan answer three scans of 1,000 BSSes as
// well. Parsed as the parsing thread parses, each takes at most half the
// bound (the arena's blocks double: the next one would take as much again
// as all before it); a text of the costliest shape that an attack sent
// (480 KB, 62 MiB once parsed) is stopped at the bound.
TEST(MessageCost, TheLargestMessagesOfAnApTakeAtMostHalfTheDocumentBound)
{
    const uint64_t bound = rrm::WebsockServerWorker::MAX_DOCUMENT_BYTES;
    testsupport::ApSpec ap =
        testsupport::ApSpec::typical("02:00:00:00:01:00", std::string(231, 'd'), 3, 16);
    ap.serial = std::string(48, 'S');
    ap.ap_mac_count = 48;
    for (auto& radio : ap.radios) {
        radio.available_channels = "36 40 44 48 52 56 60 64 100 104 108 112 116 120 124 128 132 "
                                   "136 140 144 149 153 157 161 165";
        radio.primary_channel = "upper";
        radio.locked_balancer = 0;
        radio.locked_80211v = 0;
        radio.extra = R"(,"eirp-min":1,"eirp-max":30,"eirp":20,)"
                      R"("antenna-configuration":{"antenna-gain":3,"cable-loss":1},"assoclist":[)";
        for (int c = 0; c < 2007; ++c) {
            char mac[18];
            std::snprintf(mac, sizeof mac, "02:EE:%02X:%02X:%02X:00", radio.id, c >> 8, c & 0xff);
            radio.extra += std::string(c ? "," : "") + R"({"mac":")" + mac + R"(","ssid":")" +
                           std::string(32, 's') + R"(","rssi":-70})";
        }
        radio.extra += "]";
        for (auto& vap : radio.vaps) {
            vap.ssid = std::string(30, 'v') + std::to_string(10 + vap.id);
            vap.v = true;
            vap.r0 = std::string(48, 'R');
            vap.r1 = "02:00:00:00:01:01";
            vap.rrb_key = std::string(64, 'k');
        }
    }
    ap.rf_environment = "[";
    for (int scan = 0; scan < 3; ++scan) {
        ap.rf_environment += scan ? ",[" : "[";
        for (int b = 0; b < 1000; ++b) {
            char bssid[18];
            std::snprintf(bssid, sizeof bssid, "02:BB:%02X:%02X:%02X:00", scan, b >> 8, b & 0xff);
            ap.rf_environment += std::string(b ? "," : "") + R"({"bssid":")" + bssid +
                                 R"(","primary-channel":"upper","channel":36,"band":5,)"
                                 R"("tx-power":20,"bandwidth":80,"rssi":-70})";
        }
        ap.rf_environment += "]";
    }
    ap.rf_environment += "]";

    for (const std::string& text : {ap.subscribe_request(), ap.scan_response()}) {
        SCOPED_TRACE(testsupport::cmd_of(text));
        ASSERT_LE(text.size(), rrm::WebsockServerWorker::MAX_MESSAGE_SIZE);
        rrm::JsonReader reader(text.c_str(), static_cast<std::size_t>(8192), bound);
        ASSERT_FALSE(reader.is_null());
        EXPECT_FALSE(reader.arena_limit_reached());
        EXPECT_LE(reader.arena_bytes(), bound / 2) << text.size() << " bytes of text";
    }

    std::string attack = R"({"service":"rrm","cmd":"rrm-client-assoc","version":"2.4",)"
                         R"("domain":"d","ap-mac":"02:00:00:00:01:00","list":[{"a":0})";
    while (attack.size() < 480 * 1000)
        attack += R"(,{"a":0})";
    attack += "]}";
    rrm::JsonReader stopped(attack.c_str(), static_cast<std::size_t>(8192), bound);
    EXPECT_TRUE(stopped.arena_limit_reached());
    EXPECT_LE(stopped.arena_bytes(), bound);
}

}  // namespace
