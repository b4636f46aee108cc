// The queue of the requests that wait for the VRRP switches, served by a
// thread of the test as the VRRP worker's thread serves it: requests carried
// out one at a time in the order they came, each reply handed to the front
// end that asked (its tickets told from a reply builder's); configuration
// commands answered on the caller's thread while nothing is owed, queued
// while something is, and a queued request begun only once the commands
// carried out inline have ended; a reply nobody wants dropped, its request
// carried out all the same; a front end's share bounded, and an address's
// share of it; a stop dropping what has not begun.
#include "SwitchQueue.h"

#include "Gate.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

// The queue and the thread that serves it, woken as the VRRP worker's is.
class Served {
public:
    Served()
        : queue([this] {
              {
                  std::lock_guard<std::mutex> lock(mutex);
                  arrived = true;
              }
              wake.notify_all();
          }),
          thread([this] { run(); })
    {
    }
    ~Served()
    {
        queue.stop();
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

    SwitchQueue queue;

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            wake.wait(lock, [this] { return arrived || stopping; });
            arrived = false;
            lock.unlock();
            queue.run_queued();
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool arrived = false;
    bool stopping = false;
    std::thread thread;
};

char* text(const std::string& reply)
{
    return ::strdup(reply.c_str());
}

// 127.0.0.n: the peer address a request comes from.
PeerAddress address(int n)
{
    return PeerAddress::ipv4(0x7f000000u + static_cast<uint32_t>(n));
}
const PeerAddress kOperator = address(1);

// What a front end has been handed so far, by ticket.
std::vector<SwitchQueue::Done> collect(SwitchQueue::Client& client, size_t count)
{
    std::vector<SwitchQueue::Done> all;
    wait_until(
        [&] {
            for (SwitchQueue::Done& done : client.take_done())
                all.push_back(std::move(done));
            return all.size() >= count;
        },
        20s);
    return all;
}

TEST(SwitchQueue, RequestsAreCarriedOutInTurnAndTheirRepliesGoToWhoAsked)
{
    Served served;
    std::atomic<int> woken_a{0}, woken_b{0};
    auto a = served.queue.client([&] { woken_a.fetch_add(1); });
    auto b = served.queue.client([&] { woken_b.fetch_add(1); });
    testsupport::Gate gate;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto work = [&](const std::string& name, bool held) {
        return [&, name, held]() -> char* {
            if (held)
                gate.pass();
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(name);
            if (name == "throws")
                throw std::runtime_error("no room");
            return name == "unanswered" ? nullptr : text("reply " + name);
        };
    };
    const uint64_t first = served.queue.submit(a, kOperator, work("first", true));
    ASSERT_TRUE(wait_until([&] { return gate.arrived() == 1; }, 20s));
    EXPECT_TRUE(served.queue.owed());
    const uint64_t second = served.queue.submit(b, kOperator, work("second", false));
    const uint64_t throws = served.queue.submit(a, kOperator, work("throws", false));
    const uint64_t unanswered = served.queue.submit(b, kOperator, work("unanswered", false));
    for (uint64_t ticket : {first, second, throws, unanswered})
        EXPECT_TRUE(SwitchQueue::owns(ticket)) << ticket;
    // Nothing behind the first begins before it is done.
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> lock(order_mutex);
        EXPECT_TRUE(order.empty());
    }
    gate.open();

    std::vector<SwitchQueue::Done> of_a = collect(*a, 2);
    std::vector<SwitchQueue::Done> of_b = collect(*b, 2);
    ASSERT_EQ(2u, of_a.size());
    ASSERT_EQ(2u, of_b.size());
    EXPECT_EQ(first, of_a[0].ticket);
    EXPECT_EQ("reply first", of_a[0].text);
    EXPECT_EQ(throws, of_a[1].ticket);
    EXPECT_TRUE(of_a[1].failed);
    EXPECT_EQ("no room", of_a[1].error);
    EXPECT_EQ(second, of_b[0].ticket);
    EXPECT_EQ("reply second", of_b[0].text);
    EXPECT_EQ(unanswered, of_b[1].ticket);
    EXPECT_TRUE(of_b[1].unanswered);
    EXPECT_EQ(2, woken_a.load());
    EXPECT_EQ(2, woken_b.load());
    EXPECT_EQ((std::vector<std::string>{"first", "second", "throws", "unanswered"}), order);
    EXPECT_TRUE(wait_until([&] { return !served.queue.owed(); }, 20s));
}

TEST(SwitchQueue, CommandsGoInlineWhileNothingIsOwedAndAQueuedRequestWaitsForThem)
{
    Served served;
    auto client = served.queue.client(nullptr);
    std::atomic<bool> began{false};

    // Nothing owed: a command is answered on its own thread.
    std::unique_ptr<SwitchQueue::Turn> command = std::make_unique<SwitchQueue::Turn>(
        served.queue.take(client, kOperator, [] { return text("never queued"); }, false));
    EXPECT_EQ(0u, command->ticket);
    EXPECT_FALSE(command->refused);
    // A switch asked meanwhile waits for it: it would take the command lock
    // the inline command holds or is about to take.
    const SwitchQueue::Turn role =
        served.queue.take(client, kOperator, [&] { began = true; return text("switched"); }, true);
    EXPECT_NE(0u, role.ticket);
    // While it is owed, a command is queued behind it.
    const SwitchQueue::Turn later = served.queue.take(client, kOperator, [] { return text("got"); }, false);
    EXPECT_NE(0u, later.ticket);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(began.load());
    command.reset();

    std::vector<SwitchQueue::Done> done = collect(*client, 2);
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(role.ticket, done[0].ticket);
    EXPECT_EQ("switched", done[0].text);
    EXPECT_EQ(later.ticket, done[1].ticket);
    EXPECT_EQ("got", done[1].text);
    // Nothing owed any more: inline again.
    EXPECT_TRUE(wait_until([&] { return !served.queue.owed(); }, 20s));
    const SwitchQueue::Turn again = served.queue.take(client, kOperator, [] { return text("x"); }, false);
    EXPECT_EQ(0u, again.ticket);
}

// A switch is no longer owed once its reply is handed over: the front end,
// roused by the reply, may send it and read the operator's next command
// before the queue's thread has gone any further, and that command is then
// answered inline. Were the switch still owed at that moment, the command
// would wait behind the queue's thread (and whatever it does next).
TEST(SwitchQueue, ACommandRightAfterARoleReplyIsAnsweredInline)
{
    Served served;
    std::mutex mutex;
    std::condition_variable changed;
    bool handed = false;
    bool command_read = false;
    // The front end's wake: the queue's thread goes no further until the
    // front end has read the next command (or a while only a fault reaches).
    auto client = served.queue.client([&] {
        std::unique_lock<std::mutex> lock(mutex);
        handed = true;
        changed.notify_all();
        testsupport::wait_patiently(changed, lock, 10s, [&] { return command_read; });
    });
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(mutex);
            handed = false;
            command_read = false;
        }
        const SwitchQueue::Turn role =
            served.queue.take(client, kOperator, [] { return text("role changed"); }, true);
        ASSERT_NE(0u, role.ticket);
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(testsupport::wait_patiently(changed, lock, 20s, [&] { return handed; }));
        }
        const SwitchQueue::Turn command =
            served.queue.take(client, kOperator, [] { return text("queued"); }, false);
        {
            std::lock_guard<std::mutex> lock(mutex);
            command_read = true;
        }
        changed.notify_all();
        EXPECT_EQ(0u, command.ticket) << "the switch was still owed at its reply";
        EXPECT_FALSE(command.refused);
        std::vector<SwitchQueue::Done> done = collect(*client, command.ticket == 0 ? 1 : 2);
        ASSERT_FALSE(done.empty());
        EXPECT_EQ(role.ticket, done[0].ticket);
        EXPECT_EQ("role changed", done[0].text);
    }
}

TEST(SwitchQueue, AReplyNobodyWantsIsDroppedAndAFrontEndsShareIsBounded)
{
    Served served;
    auto greedy = served.queue.client(nullptr);
    auto other = served.queue.client(nullptr);
    testsupport::Gate gate;
    std::atomic<int> carried_out{0};
    auto held = [&] {
        gate.pass();
        carried_out.fetch_add(1);
        return text("done");
    };
    // Its places filled by addresses that each take their whole share, the
    // operator's own last.
    std::vector<uint64_t> tickets;
    for (size_t i = 0; i < SwitchQueue::kMaxOwed; ++i) {
        const bool kept = i >= SwitchQueue::kMaxOwed - SwitchQueue::kKeptPlaces;
        tickets.push_back(served.queue.submit(
            greedy, kept ? kOperator : address(2 + static_cast<int>(i / SwitchQueue::kMaxPerAddress)),
            held));
    }
    for (uint64_t ticket : tickets)
        EXPECT_NE(0u, ticket);
    for (const PeerAddress& peer : {kOperator, address(9)}) {
        EXPECT_FALSE(greedy->has_room(peer));
        EXPECT_EQ(0u, served.queue.submit(greedy, peer, held));
        const SwitchQueue::Turn refused = served.queue.take(greedy, peer, held, true);
        EXPECT_TRUE(refused.refused);
    }
    // Another front end has a share of its own.
    EXPECT_TRUE(other->has_room(kOperator));
    const uint64_t others = served.queue.submit(other, kOperator, [] { return text("other"); });
    EXPECT_NE(0u, others);

    // Its connection went: no reply, but the request is carried out.
    greedy->cancel(tickets[0]);
    gate.open();
    std::vector<SwitchQueue::Done> done = collect(*greedy, SwitchQueue::kMaxOwed - 1);
    EXPECT_EQ(SwitchQueue::kMaxOwed - 1, done.size());
    for (const SwitchQueue::Done& d : done)
        EXPECT_NE(tickets[0], d.ticket);
    EXPECT_EQ(1u, collect(*other, 1).size());
    EXPECT_EQ(static_cast<int>(SwitchQueue::kMaxOwed), carried_out.load());
    EXPECT_TRUE(greedy->has_room(kOperator));
    EXPECT_TRUE(greedy->take_done().empty());
}

// One address holds at most its share of a front end's places: three that
// sent changes as fast as they were answered used to hold all of them, and
// an operator's own change was refused nearly every time. The places an
// address held are its again once its requests are answered.
TEST(SwitchQueue, AnAddressHoldsAtMostItsShareOfAFrontEndsPlaces)
{
    Served served;
    auto client = served.queue.client(nullptr);
    testsupport::Gate gate;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto work = [&](const std::string& name) {
        return [&, name]() -> char* {
            gate.pass();
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(name);
            return text(name);
        };
    };
    for (int a = 2; a <= 4; ++a) {
        SCOPED_TRACE(a);
        const PeerAddress flood = address(a);
        for (size_t i = 0; i < SwitchQueue::kMaxPerAddress; ++i) {
            EXPECT_TRUE(client->has_room(flood));
            EXPECT_NE(0u, served.queue.submit(client, flood, work("flood")));
        }
        EXPECT_FALSE(client->has_room(flood));
        EXPECT_EQ(0u, served.queue.submit(client, flood, work("flood")));
        EXPECT_TRUE(served.queue.take(client, flood, work("flood"), true).refused);
    }
    ASSERT_TRUE(wait_until([&] { return gate.arrived() == 1; }, 20s));
    // A fourth address finds the others' places held: the last two are
    // the plug-in's address's (127.0.0.1).
    EXPECT_FALSE(client->has_room(address(5)));
    EXPECT_EQ(0u, served.queue.submit(client, address(5), work("late")));
    // The operator's change is taken, and one more of it: then the front
    // end's places are all held (3 x 2 + 2), another address waits for one.
    for (const char* name : {"operator 1", "operator 2"}) {
        EXPECT_TRUE(client->has_room(kOperator)) << name;
        EXPECT_NE(0u, served.queue.submit(client, kOperator, work(name))) << name;
    }
    EXPECT_FALSE(client->has_room(address(5)));
    EXPECT_EQ(0u, served.queue.submit(client, address(5), work("late")));

    gate.open();
    EXPECT_EQ(SwitchQueue::kMaxOwed, collect(*client, SwitchQueue::kMaxOwed).size());
    {
        std::lock_guard<std::mutex> lock(order_mutex);
        EXPECT_EQ((std::vector<std::string>{"flood", "flood", "flood", "flood", "flood", "flood",
                                            "operator 1", "operator 2"}),
                  order);
    }
    for (int a = 1; a <= 5; ++a)
        EXPECT_TRUE(client->has_room(address(a))) << a;
    for (int a = 2; a <= 4; ++a)
        EXPECT_NE(0u, served.queue.submit(client, address(a), [] { return text("again"); }));
    EXPECT_EQ(3u, collect(*client, 3).size());
}

TEST(SwitchQueue, AStopDropsWhatHasNotBegun)
{
    Served served;
    auto client = served.queue.client(nullptr);
    testsupport::Gate gate;
    std::atomic<int> carried_out{0};
    auto work = [&] {
        gate.pass();
        carried_out.fetch_add(1);
        return text("done");
    };
    const uint64_t running = served.queue.submit(client, kOperator, work);
    ASSERT_TRUE(wait_until([&] { return gate.arrived() == 1; }, 20s));
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(0u, served.queue.submit(client, address(2 + i), work));
    served.queue.stop();
    EXPECT_EQ(0u, served.queue.submit(client, address(5), work));
    gate.open();
    std::vector<SwitchQueue::Done> done = collect(*client, 1);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(running, done[0].ticket);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1, carried_out.load());
    for (int a = 1; a <= 4; ++a)
        EXPECT_TRUE(client->has_room(address(a))) << a;
    EXPECT_TRUE(wait_until([&] { return !served.queue.owed(); }, 20s));
    served.queue.start();
    EXPECT_NE(0u, served.queue.submit(client, kOperator, [] { return text("again"); }));
    EXPECT_EQ("again", collect(*client, 1).at(0).text);
}

}  // namespace
