// The real binary's AP port against one address that takes as much as it
// can, over real connections on loopback addresses of their own (127.0.0.2
// floods, 127.0.0.3 is another site's AP): one address keeps at most its
// share of the port's connections, upgrades still in progress among them,
// and the rest of the port stays open to every other address; and the APs
// one address makes the domains keep, those in the deleted map included, are
// bounded, a subscription beyond being answered "fail".
#include "ApSimulator.h"
#include "LoopbackClient.h"
#include "ServingProgram.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::occurrences;
using testsupport::ServingProgram;
using testsupport::WsTestClient;
using namespace std::chrono_literals;

constexpr const char* kFlooder = "127.0.0.2";
constexpr const char* kOther = "127.0.0.3";


// True once the server has ended the connection (end of stream or reset).
bool closed_by_server(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

std::string ap_mac(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:%02X:%02X:00:00:00", (n >> 8) & 0xff, n & 0xff);
    return text;
}

// An AP without radios: a subscription that costs its domain next to
// nothing, so that thousands of them are quick.
ApSpec bare_ap(int n)
{
    ApSpec spec;
    spec.mac = ap_mac(n);
    spec.serial = "SN-" + spec.mac;
    return spec;
}

class ProgramApShares : public ServingProgram {
protected:
    // The answer to a subscription of `spec` from `source` ("" when none
    // came); the connection is dropped after it.
    std::string subscribe_once(const ApSpec& spec, const char* source)
    {
        ApSimulator ap(spec);
        if (!ap.connect(p.listen_port, source) || !ap.subscribe())
            return "";
        const std::string answer = ap.wait_for("subscribe-response").value_or("");
        ap.drop();
        return answer;
    }
};

// With an open-file limit of 256 the port gets 128 descriptors: 125
// connections, of which one address may hold a quarter, 31. One address
// opens 130 connections that each start an upgrade and never finish it:
// 31 are kept and the others closed as they are accepted, so an AP of
// another address still gets in and subscribes (without the share the
// flood held all 125 and the AP waited in the backlog). Sessions count
// the same, and the address gets its room back as they close.
TEST_F(ProgramApShares, OneAddressHoldsAQuarterOfThePortAndAnotherAddressStillGetsIn)
{
    p.set_fd_limit(256);
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    constexpr int kShare = 31;
    constexpr int kFlood = 130;

    const auto start = std::chrono::steady_clock::now();
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) {
        const int fd = testsupport::connect_loopback(p.listen_port, kFlooder);
        ASSERT_GE(fd, 0) << i;
        const std::string head = "GET /apb/rrm HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        flood.push_back(fd);
    }
    const std::string refused = std::string("closed a connection from ") + kFlooder +
                                ", which holds " + std::to_string(kShare) + " connections";
    ASSERT_TRUE(p.wait_for_log(refused, 30s)) << p.all_logs_text();
    // Those beyond the share are closed at once (the kept ones end only
    // by the library's time-out for an unfinished head).
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            int closed = 0;
            for (int fd : flood)
                closed += closed_by_server(fd);
            return closed >= kFlood - kShare;
        },
        30s));

    ApSimulator other(bare_ap(1));
    ASSERT_TRUE(other.connect(p.listen_port, kOther));
    ASSERT_TRUE(other.subscribe());
    const std::string answer = other.wait_for("subscribe-response").value_or("");
    EXPECT_NE(answer.find(R"("status":"success")"), std::string::npos) << answer;
    for (int fd : flood)
        ::close(fd);

    // WebSocket sessions of the address count against the same share.
    std::vector<std::unique_ptr<WsTestClient>> sessions;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            while (static_cast<int>(sessions.size()) < kShare) {
                auto client = std::make_unique<WsTestClient>();
                client->source = kFlooder;
                if (client->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, 5s) != 101)
                    return false;
                sessions.push_back(std::move(client));
            }
            return true;
        },
        60s));
    WsTestClient beyond;
    beyond.source = kFlooder;
    EXPECT_EQ(beyond.connect(p.listen_port), -1);
    // A session that goes gives its room back.
    sessions.back()->disconnect();
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            WsTestClient again;
            again.source = kFlooder;
            return again.connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 0, 5s) == 101;
        },
        30s));
    // One record a period, whatever the number refused (a slow machine
    // takes more periods over the refusals: one more record each).
    const auto periods = static_cast<size_t>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 10);
    EXPECT_LE(occurrences(p.all_logs_text(), "The access point port closed a connection from "),
              2u + periods);
}

// One address subscribes a fresh made-up AP on each connection and drops
// it: the domain keeps the APs it dropped (the deleted map), until the
// address keeps 2,048; the next new AP is answered "fail" (503) and not
// kept. An AP of another address still subscribes, and an AP the domain
// already keeps for the address may come back.
TEST_F(ProgramApShares, TheApsOneAddressMakesTheDomainsKeepAreBounded)
{
    ASSERT_NO_FATAL_FAILURE(serve_calm_lab());
    constexpr int kShare = 2048;
    constexpr int kWorkers = 16;
    constexpr int kMost = kShare + 64;

    std::atomic<int> next{0};
    std::atomic<int> taken{0};
    std::atomic<int> failed{0};
    std::atomic<int> other_answers{0};
    std::vector<std::thread> workers;
    std::string first_fail;
    std::mutex fail_mutex;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            while (failed.load() == 0) {
                const int n = next.fetch_add(1);
                if (n >= kMost)
                    return;
                const std::string answer = subscribe_once(bare_ap(n), kFlooder);
                if (answer.find(R"("status":"success")") != std::string::npos) {
                    ++taken;
                } else if (answer.find(R"("status":"fail")") != std::string::npos) {
                    std::lock_guard<std::mutex> guard(fail_mutex);
                    if (first_fail.empty())
                        first_fail = answer;
                    ++failed;
                } else {
                    ++other_answers;
                }
            }
        });
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(other_answers.load(), 0);
    EXPECT_EQ(taken.load(), kShare);
    ASSERT_GE(failed.load(), 1) << "no subscription of the address was refused";
    EXPECT_NE(first_fail.find(R"("code":503)"), std::string::npos) << first_fail;

    // A refused AP is not kept; a new one is refused again.
    const std::string again = subscribe_once(bare_ap(kMost + 1), kFlooder);
    EXPECT_NE(again.find(R"("status":"fail")"), std::string::npos) << again;
    // Another address is not held to the flooder's share.
    const std::string other = subscribe_once(bare_ap(kMost + 2), kOther);
    EXPECT_NE(other.find(R"("status":"success")"), std::string::npos) << other;
    // An AP the domain keeps (dropped, in the deleted map) comes back.
    const std::string back = subscribe_once(bare_ap(0), kFlooder);
    EXPECT_NE(back.find(R"("status":"success")"), std::string::npos) << back;

    const std::string log = p.all_logs_text();
    EXPECT_NE(log.find(std::string("Send subscribe-response 'fail': ") + kFlooder + " keeps " +
                       std::to_string(kShare) + " APs, the most one address may"),
              std::string::npos);
    EXPECT_LE(occurrences(log, " APs, the most one address may"), 2u);
}

}  // namespace
