// The reply builders on their own threads: addresses served in turn (one
// build of an address at a time, another address's build beside it or
// before its next), a cancelled build never handed back, a build that
// throws handed back as failed, and a reply made as its peer takes it: a
// window a build, its rest handed back and resumed, dropped when cancelled.
// Turns: no more addresses served at once than the cap, however many
// builders are idle, the others in the order they came; a turn that lasts
// gives way to each waiting address, and the address whose turn ended
// longest ago goes first; a new address goes before one served lately but
// not before one whose turn ended longer ago than its lead. An address
// answered before that asks after a pause leads, ahead of the turns, for
// its bytes of lead; one that asks again at once, or a new one, does not.
// An address whose build waited until its wait ran out asked until then,
// also once the builders forget its entry. The answers remembered for that
// are bounded: a crowd of addresses past the bound has the oldest answers
// forgotten, not the memory grown.
#include "ReplyBuilders.h"

#include "Gate.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

PeerAddress address(uint32_t n)
{
    return PeerAddress::ipv4(0xC0000200u + n);
}

// The builders' clock (CLOCK_MONOTONIC milliseconds).
int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(ReplyBuilders, AddressesAreServedInTurn)
{
    std::atomic<int> woken{0};
    ReplyBuilders builders([&] { woken.fetch_add(1); }, 1);
    testsupport::Gate gate;
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto build = [&](const std::string& name, bool held) {
        return [&, name, held]() -> char* {
            if (held)
                gate.pass();
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(name);
            return ::strdup(name.c_str());
        };
    };
    // A's first holds the one builder; A's next two wait behind it, B's
    // comes after them but goes first: A has a build running.
    builders.submit(address(1), build("a1", true), 60000);
    ASSERT_TRUE(testsupport::wait_until([&] { return gate.arrived() == 1; }, 30s));
    builders.submit(address(1), build("a2", false), 60000);
    builders.submit(address(1), build("a3", false), 60000);
    builders.submit(address(2), build("b1", false), 60000);
    EXPECT_FALSE(builders.may_build(address(1)));
    EXPECT_TRUE(builders.may_build(address(3)));
    gate.open();
    ASSERT_TRUE(testsupport::wait_until([&] { return builders.outstanding() == 0; }, 30s));
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "a2", "a3"}), order);
    const std::vector<ReplyBuilders::Done> done = builders.take_done();
    ASSERT_EQ(4u, done.size());
    EXPECT_GE(woken.load(), 1);
}

TEST(ReplyBuilders, CancelledBuildsAreNotHandedBackAndAThrowIsAFailure)
{
    ReplyBuilders builders(nullptr, 1);
    testsupport::Gate gate;
    const uint64_t running = builders.submit(
        address(1),
        [&]() -> char* {
            gate.pass();
            return ::strdup("running");
        },
        60000);
    ASSERT_TRUE(testsupport::wait_until([&] { return gate.arrived() == 1; }, 30s));
    const uint64_t queued = builders.submit(address(2), [] { return ::strdup("queued"); }, 60000);
    const uint64_t failing = builders.submit(
        address(3), []() -> char* { throw std::runtime_error("no domain"); }, 60000);
    builders.cancel(running);
    builders.cancel(queued);
    gate.open();
    ASSERT_TRUE(testsupport::wait_until([&] { return builders.outstanding() == 0; }, 30s));
    const std::vector<ReplyBuilders::Done> done = builders.take_done();
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(failing, done[0].ticket);
    EXPECT_TRUE(done[0].failed);
    EXPECT_EQ("no domain", done[0].error);
}

// A reply of `windows` pieces of `bytes` each; counts the sources alive.
class CountedSource : public rrm::ReplySource {
public:
    CountedSource(int windows, size_t bytes, std::atomic<int>& alive)
        : left_(windows), bytes_(bytes), alive_(alive)
    {
        alive_.fetch_add(1);
    }
    ~CountedSource() override { alive_.fetch_sub(1); }
    bool more(std::string& out, size_t) override
    {
        out.append(bytes_, static_cast<char>('a' + --left_));
        return left_ > 0;
    }

private:
    int left_;
    size_t bytes_;
    std::atomic<int>& alive_;
};

TEST(ReplyBuilders, AReplyIsMadeAWindowABuildAndItsRestIsDroppedWhenCancelled)
{
    ReplyBuilders builders(nullptr, 1);
    std::atomic<int> alive{0};
    const auto take_one = [&](uint64_t ticket) {
        std::vector<ReplyBuilders::Done> done;
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                for (ReplyBuilders::Done& d : builders.take_done())
                    done.push_back(std::move(d));
                return !done.empty();
            },
            30s));
        EXPECT_EQ(1u, done.size());
        EXPECT_EQ(ticket, done.empty() ? 0 : done[0].ticket);
        return done.empty() ? ReplyBuilders::Done() : std::move(done[0]);
    };
    const uint64_t before = builders.made();
    ReplyBuilders::Done first = take_one(builders.open(
        address(1), [&] { return std::make_unique<CountedSource>(3, 1000, alive); }, 1, 60000));
    EXPECT_EQ(std::string(1000, 'c'), first.text);
    ASSERT_TRUE(first.rest);
    ReplyBuilders::Done second = take_one(builders.resume(address(1), std::move(first.rest), 1, 60000));
    EXPECT_EQ(std::string(1000, 'b'), second.text);
    ASSERT_TRUE(second.rest);
    EXPECT_EQ(2000u, builders.made() - before);

    // The next window waits behind a build of another address held at the
    // gate: it is no reply being opened, so the address may open another
    // and the builds opening replies are none but the held one; cancelled,
    // its rest goes with it and nothing more is made.
    testsupport::Gate gate;
    builders.open(
        address(2),
        [&] {
            gate.pass();
            return std::unique_ptr<rrm::ReplySource>();
        },
        1, 60000);
    ASSERT_TRUE(testsupport::wait_until([&] { return gate.arrived() == 1; }, 30s));
    const uint64_t queued = builders.resume(address(1), std::move(second.rest), 1, 60000);
    EXPECT_TRUE(builders.may_build(address(1)));
    EXPECT_EQ(1u, builders.outstanding());
    EXPECT_EQ(1, alive.load());
    builders.cancel(queued);
    EXPECT_EQ(0, alive.load());
    gate.open();
    ASSERT_TRUE(testsupport::wait_until([&] { return builders.outstanding() == 0; }, 30s));
    const std::vector<ReplyBuilders::Done> rest = builders.take_done();
    ASSERT_EQ(1u, rest.size());
    EXPECT_TRUE(rest[0].unanswered);
    EXPECT_EQ(2000u, builders.made() - before);
}

// Builds of five addresses, each held at its own gate, on four builders
// with two addresses served at once: two run, the third and later wait
// although builders are idle, and each freed turn goes to the address that
// asked first.
TEST(ReplyBuilders, NoMoreAddressesAreServedAtOnceThanTheCapAndTheOthersComeInOrder)
{
    ReplyBuilders builders(nullptr, 4, 2, 60000);
    testsupport::Gate gates[5];
    std::mutex order_mutex;
    std::vector<int> order;
    const auto submit = [&](int n) {
        builders.submit(
            address(static_cast<uint32_t>(n)),
            [&, n]() -> char* {
                {
                    std::lock_guard<std::mutex> lock(order_mutex);
                    order.push_back(n);
                }
                gates[n].pass();
                return ::strdup("built");
            },
            60000);
    };
    const auto started = [&](size_t count) {
        return testsupport::wait_until(
            [&] {
                std::lock_guard<std::mutex> lock(order_mutex);
                return order.size() == count;
            },
            30s);
    };
    // The first two run on builders of their own: each is let start before
    // the next is asked, so that the order they start in is the order asked.
    submit(0);
    ASSERT_TRUE(started(1));
    submit(1);
    ASSERT_TRUE(started(2));
    for (int n = 2; n < 5; ++n)
        submit(n);
    EXPECT_EQ(2u, builders.served());
    // Another address never served would wait behind those that asked
    // first; those served have no next turn to have.
    EXPECT_FALSE(builders.goes_first(address(9), now_ms()));
    EXPECT_FALSE(builders.goes_first(address(0), now_ms()));
    // Each turn freed goes to the next in line, one at a time.
    gates[1].open();
    ASSERT_TRUE(started(3));
    gates[0].open();
    ASSERT_TRUE(started(4));
    gates[2].open();
    ASSERT_TRUE(started(5));
    gates[3].open();
    gates[4].open();
    ASSERT_TRUE(testsupport::wait_until([&] { return builders.outstanding() == 0; }, 30s));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
    EXPECT_EQ(2u, builders.served_peak());
    EXPECT_EQ(5u, builders.turns());
    ASSERT_TRUE(testsupport::wait_until([&] { return builders.served() == 0; }, 30s));
}

// A reply without end, one window a build, resumed as soon as each window
// is back: the address always has something to build. Each window is told
// as it is made, on the builder's thread.
class EndlessSource : public rrm::ReplySource {
public:
    explicit EndlessSource(std::function<void()> made) : made_(std::move(made)) {}
    bool more(std::string& out, size_t bytes) override
    {
        made_();
        out.append(std::max<size_t>(bytes, 1000), 'x');
        return true;
    }

private:
    std::function<void()> made_;
};

// One address served at a time. A's reply has no end and it keeps asking
// for its next window; B and C, asking once, each get their turn once A's
// has lasted its time, and A goes on after them. Then D, never served,
// goes before A, whose turn ended last.
TEST(ReplyBuilders, ATurnThatLastsGivesWayToEachWaitingAddressInTurn)
{
    ReplyBuilders builders(nullptr, 2, 1, 100);
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto once = [&](const char* name) {
        return [&, name]() -> char* {
            std::lock_guard<std::mutex> lock(order_mutex);
            order.push_back(name);
            return ::strdup(name);
        };
    };
    const auto made_a = [&] {
        std::lock_guard<std::mutex> lock(order_mutex);
        if (order.empty() || order.back() != "a")
            order.push_back("a");
    };
    uint64_t a_ticket = builders.open(
        address(1), [&] { return std::make_unique<EndlessSource>(made_a); }, 1, 60000);
    int a_windows = 0;
    // Resumes A's reply each time a window of it is back, until `until`
    // holds; false when that took more than a minute.
    const auto keep_a_going = [&](const std::function<bool()>& until) {
        return testsupport::wait_until(
            [&] {
                for (ReplyBuilders::Done& done : builders.take_done()) {
                    if (done.ticket != a_ticket)
                        continue;
                    ++a_windows;
                    a_ticket = builders.resume(address(1), std::move(done.rest), 1,
                                               ReplyBuilders::kNoExpiry);
                }
                return until();
            },
            60s);
    };
    const auto orders = [&](size_t count) {
        return [&, count] {
            std::lock_guard<std::mutex> lock(order_mutex);
            return order.size() >= count;
        };
    };
    ASSERT_TRUE(keep_a_going(orders(1)));
    builders.submit(address(2), once("b"), 60000);
    builders.submit(address(3), once("c"), 60000);
    ASSERT_TRUE(keep_a_going(orders(4)));  // and A again after them
    builders.submit(address(4), once("d"), 60000);
    ASSERT_TRUE(keep_a_going(orders(6)));
    // B, whose turn ended before A's, would go first; A would not.
    EXPECT_TRUE(builders.goes_first(address(2), now_ms()));
    builders.cancel(a_ticket);
    {
        std::lock_guard<std::mutex> lock(order_mutex);
        EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "a", "d", "a"}),
                  std::vector<std::string>(order.begin(), order.begin() + 6));
    }
    EXPECT_EQ(1u, builders.served_peak());
    EXPECT_GT(a_windows, 2);
}

// One address served at a time, X holding the turn at a gate. A was
// served just before and asks again. A new address that asked within the
// newcomers' lead after A's turn ended goes before A; one that asked later
// than that goes behind it: a steady supply of new addresses holds an
// address served before back for the lead at most. (When each asked is
// given, so the order does not hang on how fast this runs.)
TEST(ReplyBuilders, NewAddressesGoFirstOnlyWithinTheirLeadOverOneServedBefore)
{
    // A's pause between its asks may be long on a loaded machine: it is
    // kept from leading, which is the next test's.
    ReplyBuilders builders(nullptr, 2, 1, 60000, ReplyBuilders::kNeverLead);
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto once = [&](const char* name) {
        return [&, name]() -> std::unique_ptr<rrm::ReplySource> {
            {
                std::lock_guard<std::mutex> lock(order_mutex);
                order.push_back(name);
            }
            return std::make_unique<rrm::WholeReply>(::strdup(name));
        };
    };
    const int64_t before_a = now_ms();
    builders.open(address(1), once("a"), 1, 60000);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return builders.outstanding() == 0 && builders.served() == 0; }, 30s));
    const int64_t after_a = now_ms();

    testsupport::Gate gate;
    builders.open(
        address(9),
        [&]() -> std::unique_ptr<rrm::ReplySource> {
            gate.pass();
            return std::make_unique<rrm::WholeReply>(::strdup("x"));
        },
        1, 60000);
    ASSERT_TRUE(testsupport::wait_until([&] { return gate.arrived() == 1; }, 30s));
    const int64_t lead = ReplyBuilders::kNewcomerLeadMs;
    builders.open(address(1), once("a"), 1, 60000);
    builders.open(address(3), once("late"), 1, 60000, after_a + lead + 1);
    builders.open(address(2), once("early"), 1, 60000, before_a + lead - 1);
    // The order the web API admits its waiting requests in is the same.
    EXPECT_LT(builders.turn_order(address(2), before_a + lead - 1),
              builders.turn_order(address(1), now_ms()));
    EXPECT_GT(builders.turn_order(address(3), after_a + lead + 1),
              builders.turn_order(address(1), now_ms()));
    EXPECT_TRUE(builders.goes_first(address(4), before_a - 1 + lead - 1));
    EXPECT_FALSE(builders.goes_first(address(4), after_a + lead + 1));
    gate.open();
    ASSERT_TRUE(testsupport::wait_until([&] { return builders.outstanding() == 0; }, 30s));
    std::lock_guard<std::mutex> lock(order_mutex);
    EXPECT_EQ((std::vector<std::string>{"a", "early", "a", "late"}), order);
}

// One address served at a time and A holding the turn with a reply without
// end (it asks for its next window as soon as one is back); C, never served,
// waits for the turn. O's reply was made whole before; once it has paused
// for the quiet time it leads: it goes before C although A holds the turn,
// each window of its reply too, until its lead's bytes are built. B, whose
// reply was made whole and which asks again at once, does not lead, even
// when its asks are refused before they reach the builders; nor does C.
TEST(ReplyBuilders, AnAddressAnsweredBeforeThatAsksAfterAPauseLeadsForItsBytes)
{
    constexpr int64_t kQuietMs = 1000;
    constexpr size_t kWindow = 4 << 20;
    ReplyBuilders builders(nullptr, 2, 1, 60000, kQuietMs);
    const PeerAddress o = address(1), a = address(2), b = address(3), c = address(4);
    std::mutex order_mutex;
    std::vector<std::string> order;
    const auto note = [&](const char* name) {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(name);
    };
    const auto whole = [&](const char* name) {
        return [&, name]() -> char* {
            note(name);
            return ::strdup(name);
        };
    };
    const auto endless = [&](const char* name) {
        return [&, name] { return std::make_unique<EndlessSource>([&, name] { note(name); }); };
    };
    const auto done_of = [&](const PeerAddress& peer) {
        return testsupport::wait_until(
            [&] { return builders.outstanding() == 0 && !builders.opening(peer); }, 30s);
    };
    const PeerAddress e = address(5);
    builders.submit(o, whole("o"), 60000);
    builders.submit(b, whole("b"), 60000);
    builders.submit(e, whole("e"), 60000);
    ASSERT_TRUE(done_of(o) && done_of(b) && done_of(e));
    const int64_t answered = now_ms();
    // B asks again at once: answered, but without a pause.
    EXPECT_FALSE(builders.leads(b, answered));
    EXPECT_FALSE(builders.leads(c, answered));

    uint64_t a_ticket = builders.open(a, endless("a"), 1, 60000);
    uint64_t o_ticket = 0;
    int o_windows = 0;
    // Resumes the windows of A and O as they come back, until `until`
    // holds; false when that took more than a minute.
    const auto keep_going = [&](const std::function<bool()>& until) {
        return testsupport::wait_until(
            [&] {
                for (ReplyBuilders::Done& done : builders.take_done()) {
                    if (done.ticket == a_ticket) {
                        a_ticket = builders.resume(a, std::move(done.rest), 1,
                                                   ReplyBuilders::kNoExpiry);
                    } else if (done.ticket == o_ticket && done.rest) {
                        ++o_windows;
                        o_ticket = builders.resume(o, std::move(done.rest), kWindow,
                                                   ReplyBuilders::kNoExpiry);
                    }
                }
                return until();
            },
            60s);
    };
    const auto count_of = [&](const char* name) {
        std::lock_guard<std::mutex> lock(order_mutex);
        return static_cast<size_t>(std::count(order.begin(), order.end(), std::string(name)));
    };
    ASSERT_TRUE(keep_going([&] { return count_of("a") >= 2; }));
    builders.submit(c, whole("c"), 60000);
    // E, answered before, asks again while A holds the turn, too soon to
    // lead, and its build waits for a turn until its wait runs out, well past the
    // quiet time: it asked all that while, so asking again at once it does
    // not lead.
    const uint64_t e_ticket = builders.submit(e, whole("e2"), 2 * kQuietMs);
    bool e_expired = false;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            for (ReplyBuilders::Done& done : builders.take_done()) {
                if (done.ticket == a_ticket)
                    a_ticket = builders.resume(a, std::move(done.rest), 1,
                                               ReplyBuilders::kNoExpiry);
                e_expired = e_expired || (done.ticket == e_ticket && done.expired);
            }
            return e_expired;
        },
        60s));
    EXPECT_FALSE(builders.leads(e, now_ms()));
    // The pause: O has asked, built and been made nothing since its answer.
    // B meanwhile asks on, each ask refused before the builders (a front
    // end's list full): no build of it, but no pause either.
    const int64_t pause_began = now_ms();
    ASSERT_TRUE(keep_going([&] {
        builders.asked(b, now_ms());
        return now_ms() - pause_began > kQuietMs && now_ms() - answered > kQuietMs;
    }));
    // Its next ask (a millisecond on at least: asks of one millisecond are
    // taken as one).
    EXPECT_FALSE(builders.leads(b, now_ms() + 1));
    EXPECT_TRUE(builders.leads(o, now_ms()));
    EXPECT_TRUE(builders.goes_first(o, now_ms()));
    EXPECT_LT(builders.turn_order(o, now_ms()), builders.turn_order(c, now_ms()));
    EXPECT_FALSE(builders.leads(c, now_ms()));

    o_ticket = builders.open(o, endless("o2"), kWindow, 60000);
    // Its lead is kLeadBytes: that many windows go while A holds the turn
    // and C waits for it.
    const size_t lead_windows = ReplyBuilders::kLeadBytes / kWindow;
    ASSERT_TRUE(keep_going([&] { return count_of("o2") >= lead_windows; }));
    EXPECT_EQ(0u, count_of("c"));
    EXPECT_EQ(lead_windows, builders.led());
    // Its lead spent, its next window waits for a turn like C's build:
    // neither goes while A holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kQuietMs));
    ASSERT_TRUE(keep_going([] { return true; }));
    EXPECT_EQ(lead_windows, count_of("o2"));
    EXPECT_EQ(0u, count_of("c"));
    EXPECT_FALSE(builders.leads(o, now_ms()));
    builders.cancel(a_ticket);
    ASSERT_TRUE(keep_going([&] { return count_of("c") == 1 && count_of("o2") > lead_windows; }));
    EXPECT_EQ(lead_windows, builders.led());
    EXPECT_GE(o_windows, static_cast<int>(lead_windows));
    builders.cancel(o_ticket);
}

// A crowd of addresses, each answered once, past the answers remembered:
// what is remembered stays within the bound, the address answered first is
// the one forgotten (it does not lead, however long it pauses), and the
// last one answered leads after a pause. (Asked with a time a minute on,
// so no one waits for the pause.)
TEST(ReplyBuilders, AnswersOfACrowdBeyondTheBoundForgetTheOldest)
{
    ReplyBuilders builders(nullptr);
    const auto whole = [] { return ::strdup("x"); };
    const auto all_done = [&] {
        return testsupport::wait_until([&] { return builders.outstanding() == 0; }, 30s);
    };
    const PeerAddress first = address(1);
    builders.submit(first, whole, ReplyBuilders::kNoExpiry);
    ASSERT_TRUE(all_done());
    // The others' answers come a millisecond later at least.
    const int64_t first_answered = now_ms();
    while (now_ms() <= first_answered)
        std::this_thread::sleep_for(1ms);
    const uint32_t crowd = static_cast<uint32_t>(ReplyBuilders::kRememberedAnswers) + 100;
    for (uint32_t n = 2; n <= crowd; ++n) {
        builders.submit(address(n), whole, ReplyBuilders::kNoExpiry);
        // A few hundred queued at a time, as a crowd's front end lets on.
        if (n % 256 == 0) {
            ASSERT_TRUE(all_done());
        }
    }
    ASSERT_TRUE(all_done());
    builders.take_done();
    EXPECT_EQ(ReplyBuilders::kRememberedAnswers, builders.answers_remembered());
    const int64_t later = now_ms() + 60000;
    EXPECT_FALSE(builders.leads(first, later)) << "the oldest answer is still remembered";
    EXPECT_TRUE(builders.leads(address(crowd), later));
    EXPECT_TRUE(builders.leads(address(crowd - 1), later));
}

// E's reply was made whole; then E asks again while X holds the one turn,
// and its build waits among the builders until its wait runs out, past the
// quiet time. A crowd of addresses (no handler answers them) then goes
// through the builders, more than the addresses they keep: E's entry there
// is forgotten, what is remembered of its answer is not. Asking again at
// once after its wait ran out, E has not paused and does not lead (when
// only its entry among the builders kept that it asked until then, it led).
// Judged for an ask a moment after the expiry was seen, while that is less
// than the quiet time past any end the wait can have had.
TEST(ReplyBuilders, AnAddressForgottenAfterItsWaitRanOutStillAskedUntilThen)
{
    constexpr int64_t kQuietMs = 1000;
    ReplyBuilders builders(nullptr, 2, 1, 60000, kQuietMs);
    const PeerAddress e = address(1), x = address(2);
    const auto whole = [] { return ::strdup("w"); };
    const auto all_done = [&] {
        return testsupport::wait_until([&] { return builders.outstanding() == 0; }, 30s);
    };
    builders.submit(e, whole, 60000);
    ASSERT_TRUE(all_done());
    builders.take_done();

    testsupport::Gate gate;
    builders.submit(
        x,
        [&]() -> char* {
            gate.pass();
            return ::strdup("x");
        },
        60000);
    ASSERT_TRUE(testsupport::wait_until([&] { return gate.arrived() == 1; }, 30s));
    const int64_t asked = now_ms();
    const uint64_t ticket = builders.submit(e, whole, 2 * kQuietMs);
    int64_t seen = 0;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            for (const ReplyBuilders::Done& done : builders.take_done())
                if (done.ticket == ticket && done.expired)
                    seen = now_ms();
            return seen != 0;
        },
        60s));
    gate.open();
    ASSERT_TRUE(all_done());

    const uint32_t crowd = static_cast<uint32_t>(ReplyBuilders::kRememberedAddresses) + 100;
    for (uint32_t n = 3; n < 3 + crowd; ++n) {
        builders.submit(address(n), [] { return static_cast<char*>(nullptr); },
                        ReplyBuilders::kNoExpiry);
        if (n % 256 == 0) {
            ASSERT_TRUE(all_done());
        }
    }
    ASSERT_TRUE(all_done());
    builders.take_done();

    // The wait ended at `asked` + 2 quiet times or later.
    const int64_t again = seen + 1;
    if (again - (asked + 2 * kQuietMs) < kQuietMs) {
        EXPECT_FALSE(builders.leads(e, again)) << "asking again at once after its wait ran out";
    }
    EXPECT_TRUE(builders.leads(e, seen + 2 * kQuietMs));
}

}  // namespace
