// The queue of the requests that wait for the VRRP switches, served by a
// thread of the test as the VRRP worker's thread serves it: requests carried
// out one at a time in the order they came, each reply handed to the front
// end that asked (its tickets told from a reply builder's); configuration
// commands answered on the caller's thread while nothing is owed, queued
// while something is, and a queued request begun only once the commands
// carried out inline have ended; a reply nobody wants dropped, its request
// carried out all the same; a front end's share bounded; a stop dropping
// what has not begun.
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
    const uint64_t first = served.queue.submit(a, work("first", true));
    ASSERT_TRUE(wait_until([&] { return gate.arrived() == 1; }, 20s));
    EXPECT_TRUE(served.queue.owed());
    const uint64_t second = served.queue.submit(b, work("second", false));
    const uint64_t throws = served.queue.submit(a, work("throws", false));
    const uint64_t unanswered = served.queue.submit(b, work("unanswered", false));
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
        served.queue.take(client, [] { return text("never queued"); }, false));
    EXPECT_EQ(0u, command->ticket);
    EXPECT_FALSE(command->refused);
    // A switch asked meanwhile waits for it: it would take the command lock
    // the inline command holds or is about to take.
    const SwitchQueue::Turn role =
        served.queue.take(client, [&] { began = true; return text("switched"); }, true);
    EXPECT_NE(0u, role.ticket);
    // While it is owed, a command is queued behind it.
    const SwitchQueue::Turn later = served.queue.take(client, [] { return text("got"); }, false);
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
    const SwitchQueue::Turn again = served.queue.take(client, [] { return text("x"); }, false);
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
            served.queue.take(client, [] { return text("role changed"); }, true);
        ASSERT_NE(0u, role.ticket);
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(testsupport::wait_patiently(changed, lock, 20s, [&] { return handed; }));
        }
        const SwitchQueue::Turn command =
            served.queue.take(client, [] { return text("queued"); }, false);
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
    std::vector<uint64_t> tickets;
    for (size_t i = 0; i < SwitchQueue::kMaxOwed; ++i)
        tickets.push_back(served.queue.submit(greedy, held));
    for (uint64_t ticket : tickets)
        EXPECT_NE(0u, ticket);
    EXPECT_FALSE(greedy->has_room());
    EXPECT_EQ(0u, served.queue.submit(greedy, held));
    const SwitchQueue::Turn refused = served.queue.take(greedy, held, true);
    EXPECT_TRUE(refused.refused);
    // Another front end has a share of its own.
    EXPECT_TRUE(other->has_room());
    const uint64_t others = served.queue.submit(other, [] { return text("other"); });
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
    EXPECT_TRUE(greedy->has_room());
    EXPECT_TRUE(greedy->take_done().empty());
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
    const uint64_t running = served.queue.submit(client, work);
    ASSERT_TRUE(wait_until([&] { return gate.arrived() == 1; }, 20s));
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(0u, served.queue.submit(client, work));
    served.queue.stop();
    EXPECT_EQ(0u, served.queue.submit(client, work));
    gate.open();
    std::vector<SwitchQueue::Done> done = collect(*client, 1);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(running, done[0].ticket);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(1, carried_out.load());
    EXPECT_TRUE(client->has_room());
    EXPECT_TRUE(wait_until([&] { return !served.queue.owed(); }, 20s));
    served.queue.start();
    EXPECT_NE(0u, served.queue.submit(client, [] { return text("again"); }));
    EXPECT_EQ("again", collect(*client, 1).at(0).text);
}

}  // namespace
