// Connections of the AP port that never upgrade (nothing sent, or a request
// head left unfinished) are closed once their wait is over, every one of
// them and none sooner, while an AP that upgraded keeps its session and is
// answered throughout.

#include "ApMessageText.h"
#include "LoopbackClient.h"
#include "WebsockHarness.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using testsupport::WebsockHarness;
using testsupport::ap_message;
using testsupport::WsTestClient;
using testsupport::closed_by_server;
using testsupport::connect_loopback;
using testsupport::wait_until;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 400;

struct Idle {
    int fd;
    Clock::time_point opened;
    Clock::time_point closed{};
};

TEST(WebsockUpgradeWait, ConnectionsThatNeverUpgradeAreClosedAfterTheirWaitAndAnApStays)
{
    ASSERT_TRUE(testsupport::raise_own_fd_limit(2048));
    WebsockHarness harness;
    harness.server()->set_upgrade_wait_ms(kWaitMs);
    ASSERT_TRUE(harness.start());
    auto recorder = harness.add_recorder("rec");

    WsTestClient ap;
    ASSERT_TRUE(harness.open(ap));

    // Many at once, from two addresses, so that their closes come due
    // together; a few have sent part of an upgrade request.
    const std::string part = "GET /apb/rrm HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<Idle> idle;
    for (int i = 0; i < 600; ++i) {
        const int fd = connect_loopback(harness.port(), i % 2 ? "127.0.0.2" : "127.0.0.3");
        ASSERT_GE(fd, 0);
        if (i % 50 == 0) {
            ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(part.size()));
        }
        idle.push_back(Idle{fd, Clock::now()});
    }

    size_t open = idle.size();
    const bool all_closed = wait_until(
        [&] {
            for (Idle& c : idle)
                if (c.closed == Clock::time_point{} && closed_by_server(c.fd)) {
                    c.closed = Clock::now();
                    --open;
                }
            return open == 0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(all_closed) << open << " still open";
    for (const Idle& c : idle) {
        // Seen closed after the wait from before its connect: never sooner.
        if (c.closed != Clock::time_point{}) {
            EXPECT_GE(c.closed - c.opened, std::chrono::milliseconds(kWaitMs));
        }
        ::close(c.fd);
    }
    EXPECT_GE(harness.server()->upgrade_closes(), idle.size());

    // The AP upgraded before all of them: its session stays, and it is heard.
    EXPECT_EQ(harness.session_count(), 1u);
    const std::string echo = ap_message("rec", "echo", R"(,"n":1)");
    ASSERT_TRUE(ap.send_text(echo));
    const auto reply = ap.read_text(20000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, echo);
    EXPECT_TRUE(wait_until([&] { return harness.server()->open_connections() == 1; }));
}

}  // namespace
