// The reply builders on their own threads: addresses served in turn (one
// build of an address at a time, another address's build beside it or
// before its next), a cancelled build never handed back, and a build that
// throws handed back as failed.
#include "ReplyBuilders.h"

#include "Gate.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

PeerAddress address(uint32_t n)
{
    return PeerAddress::ipv4(0xC0000200u + n);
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

}  // namespace
