// The real binary against an AP whose steering messages carry more than a
// client can be, over real WebSocket sessions on 127.0.0.1: what it sends is
// not kept or relayed beyond a MAC text and an SSID, so the server's memory
// stays where it was; and the records such messages cause, which any peer
// can repeat at will, come one a period. The domain's state is read through
// the TCP API.
//
// Domain "lab" runs on a pattern that balances over every AP of the domain
// (use_all_ap_balance: a probe request goes to every other AP) without
// event-driven planning; domain "vlab" steers with 802.11v alone.
#include "ApSimulator.h"
#include "ServingProgram.h"
#include "SteeringDomain.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::client_assoc;
using testsupport::kMemoryIsMeaningful;
using testsupport::occurrences;
using testsupport::ServingProgram;
using testsupport::steering_ap;
using testsupport::WendaraProcess;
using testsupport::WsTestClient;
using namespace std::chrono_literals;

// What the server may still hold after the inputs below, in KiB: a few
// MiB of allocator slack, against the hundreds of MiB the inputs made it
// hold before.
constexpr long kFewMib = 16 * 1024;
// The long texts: a megabyte where memory is measured; where it is not,
// less, as the sanitizer's reallocation copies a text at each of its
// chunks.
constexpr size_t kLongText = kMemoryIsMeaningful ? 1000 * 1000 : 100 * 1000;

const std::string A = "02:00:00:00:01:00";
const std::string B = "02:00:00:00:02:00";

std::string nth_ap(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:00:%02X:00", n);
    return text;
}

std::string nth_client(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "00:99:00:00:%02X:%02X", (n >> 8) & 0xff, n & 0xff);
    return text;
}

class ProgramSteeringInput : public ServingProgram {
protected:
    ProgramSteeringInput() : ServingProgram(60s) {}
    void SetUp() override
    {
        // As in production: without the Debug records every message writes.
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"
                                                            "* TRACE:\n    ENABLED = false\n"));
        p.write_config("", R"("patterns":[{"pattern":"all","use_optimization_event":0,)"
                           R"("use_all_ap_balance":1},)"
                           R"({"pattern":"v","use_optimization_event":0,"use_balance":0,)"
                           R"("use_80211v":1}],)"
                           R"("domains":[{"domain":"lab","pattern":"all"},)"
                           R"({"domain":"vlab","pattern":"v"}])");
        serve({p.config_path()});
    }
    std::string ap_state(const std::string& domain, const std::string& mac)
    {
        return ask(R"({"rrm":{"domain":")" + domain + R"(","ap":")" + mac + "\"}}");
    }
    // The server's resident memory comes back within a few MiB of `before`.
    void memory_returns_to(long before, const char* what)
    {
        if (!kMemoryIsMeaningful)
            return;
        const bool back = testsupport::wait_until([&] { return p.rss_kib() - before < kFewMib; },
                                                  30s);
        std::cout << what << ": resident " << before << " KiB before, " << p.rss_kib()
                  << " KiB after, peak " << p.peak_rss_kib() << " KiB" << std::endl;
        EXPECT_TRUE(back) << "resident memory " << p.rss_kib() << " KiB, " << before
                          << " KiB before";
    }
};

// One AP sent 16 associations whose "sta-mac" was a client's MAC followed by
// a megabyte; the server read the first six pairs and wrote the whole text
// into the probe request to every other AP: with 38 APs that do not read,
// it went from 14 MB to 538 MB. Such a text names no client now: nothing is
// sent, nothing kept.
TEST_F(ProgramSteeringInput, AClientMacCarryingAMegabyteCostsNoMemory)
{
    const ApSpec a = steering_ap(A, "lab");
    ApSimulator sender(a), reader(steering_ap(B, "lab"));
    ASSERT_TRUE(subscribe(sender));
    ASSERT_TRUE(subscribe(reader));
    // 38 APs that subscribe and never read what the server sends them.
    std::vector<std::unique_ptr<WsTestClient>> deaf;
    for (int i = 3; i < 41; ++i) {
        deaf.push_back(std::make_unique<WsTestClient>());
        ASSERT_EQ(deaf.back()->connect(p.listen_port, "/apb/rrm", "websock-rrm", false, 4096), 101);
        ASSERT_TRUE(deaf.back()->send_text(steering_ap(nth_ap(i), "lab").subscribe_request()));
    }
    const std::string forty = R"("name":"lab","ap-count":40,)";
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return ask(R"({"rrm":{}})").find(forty) != std::string::npos; }, 60s))
        << ask(R"({"rrm":{}})");
    ASSERT_TRUE(handled(sender));
    const long before = p.rss_kib();

    const std::string tail(kLongText, 'x');
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(sender.send(client_assoc(a, 1, -80, nth_client(i) + tail, "corp", 0, 1)));
    ASSERT_TRUE(handled(sender));
    memory_returns_to(before, "16 associations with a 1 MB sta-mac, 40 APs");
    EXPECT_EQ(reader.count("rrm-probe-request"), 0u);
    EXPECT_EQ(sender.count("rrm-client-assoc-ack"), 0u);
    EXPECT_EQ(occurrences(ap_state("lab", A), "\"dbm-signal\""), 0u);

    // A client's own MAC text is asked for as it came.
    ASSERT_TRUE(sender.send(client_assoc(a, 1, -80, "0a:1b:2c:3d:4e:5f", "corp", 0, 1)));
    auto request = reader.wait_for("rrm-probe-request");
    ASSERT_TRUE(request);
    EXPECT_NE(request->find(R"("mac":"0a:1b:2c:3d:4e:5f","timeout":0)"), std::string::npos)
        << *request;
    EXPECT_LT(request->size(), 300u);
}

// 250 associations of distinct clients, each with an "ssid" of a megabyte,
// made the server hold 240 MB until the AP left, and every AP query wrote
// them out again. An SSID holds at most 32 octets: such an association is
// not recorded, by either balancer, and one Warning a period says so.
TEST_F(ProgramSteeringInput, AnSsidOfAMegabyteIsNotKept)
{
    const ApSpec a = steering_ap(A, "lab");
    ApSpec v = steering_ap(B, "vlab");
    for (auto& radio : v.radios) {
        radio.locked_balancer = 1;
        radio.vaps[0].v = true;
    }
    ApSimulator probe_side(a), v_side(v);
    ASSERT_TRUE(subscribe(probe_side));
    ASSERT_TRUE(subscribe(v_side));
    ASSERT_TRUE(handled(probe_side));
    ASSERT_TRUE(handled(v_side));
    const long before = p.rss_kib();

    const std::string ssid(kLongText, 's');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 125; ++i) {
        ASSERT_TRUE(probe_side.send(client_assoc(a, 1, -60, nth_client(i), ssid, 0, 0)));
        ASSERT_TRUE(v_side.send(client_assoc(v, 1, -60, nth_client(i), ssid, 0, 0)));
    }
    ASSERT_TRUE(handled(probe_side));
    ASSERT_TRUE(handled(v_side));
    // A slow machine takes more periods over them: one more record each.
    const auto periods = static_cast<size_t>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 10);
    memory_returns_to(before, "250 associations with a 1 MB ssid");
    const std::string state_a = ap_state("lab", A);
    const std::string state_v = ap_state("vlab", B);
    EXPECT_EQ(occurrences(state_a, "\"dbm-signal\""), 0u);
    EXPECT_EQ(occurrences(state_v, "\"dbm-signal\""), 0u);
    EXPECT_LT(state_a.size() + state_v.size(), 64u * 1024) << "an AP query answers its AP only";
    const std::string log = p.all_logs_text();
    const size_t warnings =
        occurrences(log, "ssid holds " + std::to_string(kLongText) + " bytes, an SSID at most 32");
    EXPECT_GE(warnings, 2u) << "one in each domain";
    EXPECT_LT(warnings, 12u + 2 * periods) << "one a period in each domain, not one a message";
}

// An "rrm-probe-response" whose "radios" held 10,000 elements for a radio
// the AP does not have wrote one Warning an element: five such texts wrote
// 50,000 records (10,000 one-member objects parse well within the
// document bound; 100,000 would be dropped unparsed). And every planning
// answer from a connection without a session wrote an Error. One record a
// message, and those one a period.
TEST_F(ProgramSteeringInput, RecordsAPeerCanRepeatComeOneAPeriod)
{
    const ApSpec a = steering_ap(A, "lab");
    ApSimulator ap_a(a);
    ASSERT_TRUE(subscribe(ap_a));
    std::string radios;
    for (int i = 0; i < 10000; ++i) {
        if (i)
            radios += ',';
        radios += R"({"id":7})";
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(ap_a.send(a.message("rrm-probe-response", R"(,"radios":[)" + radios + "]")));

    // Answers for A from another AP of the domain (texts of a session that
    // holds no AP of it do not reach its worker at all).
    ApSimulator stranger(steering_ap(B, "lab"));
    ASSERT_TRUE(subscribe(stranger));
    for (int i = 0; i < 500; ++i)
        for (const char* cmd : {"rrm-response", "rrm-mode-response", "rrm-config-changed"})
            ASSERT_TRUE(stranger.send(a.message(cmd)));
    ASSERT_TRUE(stranger.send(a.message("rrm-client-assoc", R"(,"radio":9)")));
    // Each connection's texts are handled in their order, but nothing orders
    // the two connections: once each has its own report answered, everything
    // it sent before has been handled.
    ASSERT_TRUE(handled(stranger));
    ASSERT_TRUE(handled(ap_a));
    // A slow machine takes more periods over them: one more record each.
    const auto periods = static_cast<size_t>(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 10);

    const std::string log = p.all_logs_text();
    const size_t skips = occurrences(log, "Skip probe-response for invalid/disabled radio_id=7");
    EXPECT_GE(skips, 1u);
    EXPECT_LT(skips, 6u + periods) << "one a period, not one an element";
    EXPECT_NE(log.find("(10000 such element(s) in the message; 0 more since the last such "
                       "record)"),
              std::string::npos);
    const size_t errors = occurrences(log, "Exception at processing message on worker 'lab'");
    EXPECT_GE(errors, 1u);
    EXPECT_LT(errors, 6u + periods) << "1,500 answers without a session: one record a period";
    EXPECT_LT(log.size(), 1024u * 1024) << "the whole log";
}

}  // namespace
