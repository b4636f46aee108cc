// What parsed AP messages may hold while they wait for their domain, against
// real clients on 127.0.0.1 and the real registry: documents are charged to
// a budget per domain and in all, and what does not fit waits as its text
// on its parsing lane; texts that find no room among those waiting to be
// parsed wait on their own sessions, so the service thread serves everyone
// else; messages held back while a domain's worker is replaced all reach
// the next one; an idle parsing thread sleeps until it has work. The
// budgets are made small here.

#include "ApMessageText.h"
#include "JsonReader.h"
#include "LogCapture.h"
#include "WebsockHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::LogCapture;
using testsupport::RecordingWorker;
using testsupport::WebsockHarness;
using testsupport::WsTestClient;
using testsupport::wait_until;

constexpr uint64_t KiB = 1024;
constexpr int kPatienceMs = 20000;

// {"service":"rrm","cmd":cmd,"version":"2.4","domain":domain,"n":n} with a
// list of `items` one-member objects, which makes the document take far
// more than the text (about 110 bytes of arena for the 8 of text each).
std::string message(const std::string& domain, const std::string& cmd, int n, int items = 0)
{
    std::string extra = R"(,"n":)" + std::to_string(n);
    if (items > 0) {
        extra += R"(,"list":[)";
        for (int i = 0; i < items; ++i)
            extra += i ? R"(,{"a":0})" : R"({"a":0})";
        extra += "]";
    }
    return testsupport::ap_message(domain, cmd, extra);
}

// What the parsing thread's document of the text takes.
uint64_t document_bytes(const std::string& text)
{
    return rrm::JsonReader(text.c_str(), static_cast<std::size_t>(8192)).arena_bytes();
}

void open(WebsockHarness& harness, WsTestClient& client)
{
    ASSERT_TRUE(harness.open(client));
}

// `count` clients, opened one after another: their session ids count on
// from `first_session`.
void open_clients(WebsockHarness& harness, int count, uint32_t first_session,
                  std::vector<std::unique_ptr<WsTestClient>>& clients,
                  std::vector<uint32_t>& sessions)
{
    for (int c = 0; c < count; ++c) {
        clients.push_back(std::make_unique<WsTestClient>());
        open(harness, *clients.back());
        if (::testing::Test::HasFatalFailure())
            return;
        sessions.push_back(first_session + static_cast<uint32_t>(c));
    }
}

// Each client sends text(c, 0) to text(c, messages - 1) on a thread of its
// own, until a send fails.
void start_sending(std::vector<std::unique_ptr<WsTestClient>>& clients, int messages,
                   const std::function<std::string(size_t, int)>& text,
                   std::vector<std::thread>& senders)
{
    for (size_t c = 0; c < clients.size(); ++c)
        senders.emplace_back([&clients, messages, text, c] {
            for (int n = 0; n < messages; ++n)
                if (!clients[c]->send_text(text(c, n)))
                    return;
        });
}

// Watches a figure on a thread of its own and keeps its largest value.
class Peak {
public:
    explicit Peak(std::function<uint64_t()> figure)
        : figure_(std::move(figure)), thread_([this] {
              while (watching_.load()) {
                  const uint64_t now = figure_();
                  if (now > most_.load())
                      most_.store(now);
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    ~Peak() { stop(); }
    uint64_t stop()
    {
        watching_.store(false);
        if (thread_.joinable())
            thread_.join();
        return most_.load();
    }

private:
    std::function<uint64_t()> figure_;
    std::atomic<bool> watching_{true};
    std::atomic<uint64_t> most_{0};
    std::thread thread_;
};

// Each sender's messages, in the order it sent them, from what a recorder
// received: faults counts those out of order or changed.
int faults_in_order(RecordingWorker& recorder, const std::vector<uint32_t>& sessions,
                    const std::function<std::string(size_t, int)>& expected, std::vector<int>& next)
{
    int faults = 0;
    next.assign(sessions.size(), 0);
    for (const auto& r : recorder.received()) {
        for (size_t c = 0; c < sessions.size(); ++c) {
            if (r.session.id != sessions[c])
                continue;
            if (r.text != expected(c, next[c]))
                ++faults;
            ++next[c];
        }
    }
    return faults;
}

// A domain whose worker takes nothing for a while: what waits for it in its
// queue stays within the domain's budget (the first document always goes),
// the rest waits as texts on the parsing lanes; once the worker goes on,
// every message arrives, in order and whole, and the budget is given back.
TEST(DocumentBudget, DocumentsWaitingForADomainStayWithinItsBudgetAndTheRestWaitAsTexts)
{
    constexpr int kSenders = 3;
    constexpr int kMessages = 30;
    LogCapture log;
    WebsockHarness harness({"slow", "fast"});
    rrm::DocumentBudget& budget = harness.registry->document_budget();
    budget.set_bounds(4096 * KiB, 8192 * KiB, 256 * KiB);
    ASSERT_TRUE(harness.start());
    auto slow = harness.add_recorder("slow");
    auto fast = harness.add_recorder("fast");

    // 1,000 one-member objects: about 500 KiB of document each (and 8 KB
    // of text); the budget holds eight of them.
    const auto text = [](size_t c, int n) { return message("slow", "x", int(c) * 1000 + n, 1000); };
    const uint64_t each = document_bytes(text(0, 0));
    ASSERT_GT(each, 256 * KiB);
    ASSERT_LT(each, 1024 * KiB);

    WsTestClient holder;
    open(harness, holder);
    ASSERT_TRUE(holder.send_text(message("slow", "hold", 0)));
    ASSERT_TRUE(slow->wait_blocked());
    Peak held([&] { return budget.held(); });

    // Session ids count from 1, the holder's.
    std::vector<std::unique_ptr<WsTestClient>> clients;
    std::vector<uint32_t> sessions;
    ASSERT_NO_FATAL_FAILURE(open_clients(harness, kSenders, 2, clients, sessions));
    std::vector<std::thread> senders;
    start_sending(clients, kMessages, text, senders);
    // Those that do not fit wait as their texts.
    ASSERT_TRUE(wait_until([&] { return harness.server()->parked_text_count() >= 1; }));
    EXPECT_LE(budget.held(), budget.per_domain() + each);
    EXPECT_TRUE(wait_until([&] {
        for (const auto& r : log.records())
            if (r.level == rrm::LOG_LEVEL_WARNING && r.text.rfind("Worker 'slow' has ", 0) == 0 &&
                r.text.find(" bytes of parsed messages waiting, the most a domain may hold") !=
                    std::string::npos)
                return true;
        return false;
    }));

    // The other domain is served meanwhile.
    WsTestClient other;
    open(harness, other);
    ASSERT_TRUE(other.send_text(message("fast", "echo", 7)));
    auto echo = other.read_text(kPatienceMs);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(*echo, message("fast", "echo", 7));

    slow->release();
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(slow->wait_received(1 + kSenders * kMessages));
    // The hold's own document stayed charged while the worker held it.
    EXPECT_LE(held.stop(), budget.per_domain() + each);
    std::vector<int> next;
    EXPECT_EQ(faults_in_order(*slow, sessions, text, next), 0);
    for (int c = 0; c < kSenders; ++c)
        EXPECT_EQ(next[c], kMessages) << c;
    EXPECT_EQ(slow->offers_dropped(), 0u);
    EXPECT_TRUE(wait_until([&] {
        return budget.held() == 0 && harness.server()->parked_message_count() == 0 &&
               harness.server()->queued_text_bytes() == 0;
    }));
}

// Two domains whose workers are held fill the total; a third domain's
// message that is small still goes (a domain that holds little is not held
// up by those that fill the total), and one that is not waits for room.
TEST(DocumentBudget, DomainsThatFillTheTotalDoNotHoldUpTheSmallMessagesOfAnother)
{
    LogCapture log;
    WebsockHarness harness({"a", "b", "c"});
    rrm::DocumentBudget& budget = harness.registry->document_budget();
    budget.set_bounds(4096 * KiB, 6144 * KiB, 256 * KiB);
    ASSERT_TRUE(harness.start());
    auto a = harness.add_recorder("a");
    auto b = harness.add_recorder("b");
    auto c = harness.add_recorder("c");

    WsTestClient flood_a, flood_b, probe;
    open(harness, flood_a);
    open(harness, flood_b);
    open(harness, probe);
    ASSERT_TRUE(flood_a.send_text(message("a", "hold", 0)));
    ASSERT_TRUE(flood_b.send_text(message("b", "hold", 0)));
    ASSERT_TRUE(a->wait_blocked());
    ASSERT_TRUE(b->wait_blocked());
    std::vector<std::thread> senders;
    for (auto* flood : {&flood_a, &flood_b})
        senders.emplace_back([flood, domain = flood == &flood_a ? "a" : "b"] {
            for (int n = 1; n <= 20; ++n)
                if (!flood->send_text(message(domain, "x", n, 1000)))
                    return;
        });
    // Both domains have documents waiting, and the total is full.
    ASSERT_TRUE(wait_until([&] {
        return budget.held() + document_bytes(message("c", "x", 0, 1000)) > budget.total() &&
               harness.server()->parked_message_count() >= 2;
    }));

    // A small message of the third domain goes; a large one waits.
    ASSERT_TRUE(probe.send_text(message("c", "echo", 1)));
    auto echo = probe.read_text(kPatienceMs);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(*echo, message("c", "echo", 1));
    ASSERT_TRUE(probe.send_text(message("c", "x", 2, 1000)));
    ASSERT_TRUE(wait_until([&] { return harness.server()->parked_message_count() >= 3; }));
    EXPECT_EQ(c->received().size(), 1u);

    a->release();
    b->release();
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(c->wait_received(2));
    EXPECT_EQ(c->received()[1].text, message("c", "x", 2, 1000));
    ASSERT_TRUE(a->wait_received(21));
    ASSERT_TRUE(b->wait_received(21));
    EXPECT_TRUE(wait_until([&] { return budget.held() == 0; }));
}

// A later message of a domain waits behind the domain's parked ones, from
// whichever session of the lane it comes: a small one that the domain's
// budget would take at once does not pass a large one parked before it.
// Both reach the worker in the order they were parsed.
TEST(DocumentBudget, ALaterMessageOfADomainWaitsBehindItsParkedOnes)
{
    LogCapture log;
    WebsockHarness harness({"slow"});
    // One lane: every session's texts are parsed on it, in order.
    harness.server()->set_parse_threads(1);
    const auto large = [](int n) { return message("slow", "x", n, 1000); };
    const uint64_t each = document_bytes(large(1));
    const uint64_t hold = document_bytes(message("slow", "hold", 0));
    rrm::DocumentBudget& budget = harness.registry->document_budget();
    // Room for the hold, two large documents and a little more.
    budget.set_bounds(hold + 2 * each + 16 * KiB, 64 * 1024 * KiB, KiB);
    ASSERT_TRUE(harness.start());
    auto slow = harness.add_recorder("slow");

    WsTestClient holder, filler, later;
    open(harness, holder);
    open(harness, filler);
    open(harness, later);
    ASSERT_TRUE(holder.send_text(message("slow", "hold", 0)));
    ASSERT_TRUE(slow->wait_blocked());
    // Two fill the budget; the third does not fit and is parked.
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(filler.send_text(large(n)));
    ASSERT_TRUE(wait_until([&] { return harness.server()->parked_message_count() >= 1; }));
    // A small message of another session would fit: it waits behind.
    ASSERT_TRUE(later.send_text(message("slow", "y", 4)));
    ASSERT_TRUE(wait_until([&] { return harness.server()->parked_message_count() >= 2; }));

    slow->release();
    ASSERT_TRUE(slow->wait_received(5));
    const auto got = slow->received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].text, large(3));
    EXPECT_EQ(got[4].text, message("slow", "y", 4));
    EXPECT_TRUE(wait_until([&] { return budget.held() == 0; }));
}

// A session whose texts wait on it (no room among the texts waiting to be
// parsed) is closed: those texts are freed and their bytes given back at
// once, not left counted for a session that is gone.
TEST(TextBudget, TextsWaitingOnASessionThatClosesAreFreedAndTheirRoomGivenBack)
{
    LogCapture log;
    WebsockHarness harness({"rec"});
    harness.server()->set_parse_threads(1);
    harness.server()->set_text_budgets(32 * 1024 * KiB, 256 * KiB);
    ASSERT_TRUE(harness.start());
    auto rec = harness.add_recorder("rec");
    WsTestClient blocker, sender;
    open(harness, blocker);
    open(harness, sender);
    // The parsing thread is held inside the hand-over of "block".
    ASSERT_TRUE(blocker.send_text(message("rec", "block", 0)));
    ASSERT_TRUE(rec->wait_blocked());
    // 100 KB texts: two fit the room, the next waits on its session.
    const auto text = [](int n) {
        const std::string head = message("rec", "x", n);
        return head.substr(0, head.size() - 1) + R"(,"blob":")" + std::string(100 * KiB, 'b') +
               "\"}";
    };
    for (int n = 1; n <= 4; ++n)
        ASSERT_TRUE(sender.send_text(text(n)));
    ASSERT_TRUE(wait_until([&] { return harness.server()->deferred_text_count() >= 1; }));
    ASSERT_GT(harness.server()->reassembly_bytes(), 0u);
    // The server closes it (its reading paused, it would see the peer go
    // only once it reads again).
    harness.registry->drop_session_at_websock_worker(harness.session_by_id(2), true);
    ASSERT_TRUE(wait_until([&] { return harness.session_count() == 1; }));
    EXPECT_TRUE(wait_until([&] {
        return harness.server()->deferred_text_count() == 0 &&
               harness.server()->reassembly_bytes() == 0;
    }));
    rec->release();
    EXPECT_TRUE(wait_until([&] { return harness.server()->queued_text_bytes() == 0; }));
}

// Texts waiting to be parsed share a room, and texts parked for a domain
// that cannot take them keep theirs: once they fill it, the senders that
// fill it wait on their own sessions (read no further) while the service
// thread goes on with every other session, whose texts have a reserve of
// their own. Nothing is lost.
TEST(TextBudget, ParkedTextsThatFillTheRoomHoldUpOnlyTheirOwnSenders)
{
    constexpr int kSenders = 8;
    constexpr int kMessages = 40;
    LogCapture log;
    WebsockHarness harness({"slow", "fast"});
    harness.server()->set_text_budgets(32 * 1024 * KiB, 1024 * KiB);
    harness.registry->document_budget().set_bounds(256 * KiB, 1024 * KiB, 64 * KiB);
    ASSERT_TRUE(harness.start());
    auto slow = harness.add_recorder("slow");
    auto fast = harness.add_recorder("fast");

    WsTestClient holder;
    open(harness, holder);
    ASSERT_TRUE(holder.send_text(message("slow", "hold", 0)));
    ASSERT_TRUE(slow->wait_blocked());

    // 100 KB texts (a string member: documents about as large): the domain
    // takes two, each sender parks one and has more waiting to be parsed.
    const auto text = [](size_t c, int n) {
        const std::string head = message("slow", "x", int(c) * 1000 + n);
        return head.substr(0, head.size() - 1) + R"(,"blob":")" + std::string(100 * KiB, 'b') +
               "\"}";
    };
    std::vector<std::unique_ptr<WsTestClient>> clients;
    std::vector<uint32_t> sessions;
    ASSERT_NO_FATAL_FAILURE(open_clients(harness, kSenders, 2, clients, sessions));
    std::vector<std::thread> senders;
    start_sending(clients, kMessages, text, senders);
    // The room is full: the next 100 KB text of any of them does not fit.
    ASSERT_TRUE(wait_until(
        [&] { return harness.server()->queued_text_bytes() + 100 * KiB > 1024 * KiB; }));

    // Another session, new or one that has talked before, is served.
    std::list<WsTestClient> others;
    for (int n = 0; n < 3; ++n) {
        WsTestClient& other = others.emplace_back();
        open(harness, other);
        ASSERT_TRUE(other.send_text(message("fast", "echo", n)));
        auto echo = other.read_text(kPatienceMs);
        ASSERT_TRUE(echo.has_value()) << n;
        EXPECT_EQ(*echo, message("fast", "echo", n));
        ASSERT_TRUE(other.send_text(message("fast", "echo", 10 + n)));
        echo = other.read_text(kPatienceMs);
        ASSERT_TRUE(echo.has_value()) << n;
    }
    EXPECT_LE(harness.server()->queued_text_bytes(), 1024 * KiB + 256 * KiB);
    // The senders' texts that did not fit wait on their sessions.
    EXPECT_GE(harness.server()->deferred_text_count(), 1u);

    slow->release();
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(slow->wait_received(1 + kSenders * kMessages));
    std::vector<int> next;
    EXPECT_EQ(faults_in_order(*slow, sessions, text, next), 0);
    for (int c = 0; c < kSenders; ++c)
        EXPECT_EQ(next[c], kMessages) << c;
    EXPECT_EQ(log.event_count(rrm::EVENT_WS_QUEUE_OVERFLOW), 0u);
    EXPECT_TRUE(wait_until([&] {
        return harness.server()->queued_text_bytes() == 0 &&
               harness.server()->reassembly_bytes() == 0 &&
               harness.server()->deferred_text_count() == 0;
    }));
}

// Messages held back for a domain while its worker is replaced go to the
// next worker, however many: 3,000 held back (more than a worker's ring,
// 2,048) behind a first message that holds the next worker's thread, so
// that its ring fills; none is lost, and they keep their order.
TEST(HeldBack, MoreThanAQueuesWorthHeldBackDuringARemovalAllReachTheNextWorker)
{
    constexpr int kHeld = 3000;
    LogCapture log;
    WebsockHarness harness({"rec"});
    std::atomic<RecordingWorker*> next_worker{nullptr};
    harness.registry->make_worker = [&](const std::string& domain) -> rrm::Worker* {
        auto* worker = new RecordingWorker(domain, harness.registry.get());
        next_worker.store(worker);
        return worker;
    };
    ASSERT_TRUE(harness.start());
    harness.add_recorder("rec");

    std::thread removal([&] {
        harness.registry->remove_workers({"rec"}, [&] {
            // Routed as the parsing threads route, while the domain is held.
            harness.registry->process_incoming_message(
                rrm::JsonReader(message("rec", "subscribe-request", -2).c_str()), null_session);
            harness.registry->process_incoming_message(
                rrm::JsonReader(message("rec", "hold", -1).c_str()), null_session);
            for (int n = 0; n < kHeld; ++n)
                harness.registry->process_incoming_message(
                    rrm::JsonReader(message("rec", "x", n).c_str()), null_session);
        });
    });
    // The next worker is made by the subscription and held by the second
    // message, and its ring fills.
    ASSERT_TRUE(wait_until([&] {
        RecordingWorker* worker = next_worker.load();
        return worker && worker->queue_size() >= worker->queue_capacity();
    }));
    next_worker.load()->release();
    removal.join();
    ASSERT_TRUE(next_worker.load()->wait_received(2 + kHeld));
    const auto got = next_worker.load()->received();
    ASSERT_EQ(got.size(), static_cast<size_t>(2 + kHeld));
    int faults = 0;
    for (int n = 0; n < kHeld; ++n)
        faults += got[2 + n].text != message("rec", "x", n);
    EXPECT_EQ(faults, 0);
    EXPECT_EQ(next_worker.load()->offers_dropped(), 0u);
    EXPECT_EQ(log.event_count(rrm::EVENT_WORKER_QUEUE_OVERFLOW), 0u);
}

// The same over real connections: what the parsing threads route to a
// domain under removal waits on their lanes (its senders read no further)
// and reaches the domain's next worker once the removal is over, every
// message in the order sent, more than a ring's worth in all.
TEST(HeldBack, MessagesOfSendersDuringARemovalWaitParkedAndAllReachTheNextWorker)
{
    constexpr int kSenders = 3;
    constexpr int kMessages = 800;
    LogCapture log;
    WebsockHarness harness({"rec"});
    // Two parsing threads may make one each: the one registered is the
    // domain's next worker.
    harness.registry->make_worker = [&](const std::string& domain) -> rrm::Worker* {
        return new RecordingWorker(domain, harness.registry.get());
    };
    ASSERT_TRUE(harness.start());
    auto first = harness.add_recorder("rec");
    std::vector<std::unique_ptr<WsTestClient>> clients;
    std::vector<uint32_t> sessions;
    ASSERT_NO_FATAL_FAILURE(open_clients(harness, kSenders, 1, clients, sessions));
    const auto text = [](size_t c, int n) {
        return message("rec", n == 0 ? "subscribe-request" : "x", int(c) * 10000 + n);
    };

    std::vector<std::thread> senders;
    bool parked = false;
    std::thread removal([&] {
        harness.registry->remove_workers({"rec"}, [&] {
            start_sending(clients, kMessages, text, senders);
            // Held back: each sender's first message waits parked.
            parked = wait_until([&] {
                return harness.server()->parked_message_count() >= static_cast<uint64_t>(kSenders);
            });
        });
    });
    removal.join();
    EXPECT_TRUE(parked);
    for (auto& t : senders)
        t.join();
    // The first subscription let through makes the next worker.
    std::shared_ptr<rrm::Worker> found;
    ASSERT_TRUE(wait_until([&] {
        found = harness.registry->find_worker("rec");
        return found && found != first;
    }));
    auto* next_worker = dynamic_cast<RecordingWorker*>(found.get());
    ASSERT_NE(next_worker, nullptr);
    ASSERT_TRUE(next_worker->wait_received(kSenders * kMessages));
    std::vector<int> next;
    EXPECT_EQ(faults_in_order(*next_worker, sessions, text, next), 0);
    for (int c = 0; c < kSenders; ++c)
        EXPECT_EQ(next[c], kMessages) << c;
    EXPECT_EQ(log.event_count(rrm::EVENT_WORKER_QUEUE_OVERFLOW), 0u);
}

// With nothing to parse and nothing parked, a parsing thread sleeps until a
// text comes (or the server stops): it used to wake every 10 ms.
TEST(ParsingThreads, AnIdleParsingThreadSleepsUntilItHasWork)
{
    WebsockHarness harness({"rec"});
    harness.server()->set_parse_threads(4);
    ASSERT_TRUE(harness.start());
    auto recorder = harness.add_recorder("rec");
    WsTestClient client;
    open(harness, client);
    ASSERT_TRUE(client.send_text(message("rec", "x", 1)));
    ASSERT_TRUE(recorder->wait_received(1));
    // A sleep is counted when it ends: a second of nothing ends none.
    const uint64_t before = harness.server()->parse_thread_sleeps();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(harness.server()->parse_thread_sleeps(), before);
    // A text still wakes its thread at once.
    ASSERT_TRUE(client.send_text(message("rec", "x", 2)));
    ASSERT_TRUE(recorder->wait_received(2));
}

}  // namespace
