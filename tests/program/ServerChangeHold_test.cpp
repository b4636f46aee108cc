// The real binary with one domain of thousands of live APs: a change of the
// server section restarts every worker and the AP transport (every AP
// connection closed, the port opened again), a change of the domain's
// pattern restarts the domain alone. Neither may hold the management APIs
// for a time that grows with the APs: while either is made, over the TCP
// API and then over the web API, an operator asks for the domain list
// {"rrm":{}} on both APIs every 50 ms, and the longest of those waits
// during the server section's change stays within a small multiple of the
// longest during the pattern's, at the same size in the same run (in the
// normal build; under ASan the flows alone are checked). The APs
// come back after each change as real ones do, and every one of them is
// answered again.
//
// WENDARA_HOLD_APS sets the number of APs (5,000 by default, 2,000 under ASan);
// WENDARA_HOLD_PEER names another build of the program, measured the same
// way after ours in the same run, its figures printed beside ours (the
// tree before a mend, docs/PERFORMANCE.md).
#include "ApSimulator.h"
#include "HttpClient.h"
#include "LoopbackClient.h"
#include "OperatorProbe.h"
#include "ReturningAps.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::ReturningAps;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

int ap_count()
{
    const char* text = std::getenv("WENDARA_HOLD_APS");
    const int n = text != nullptr ? std::atoi(text) : 0;
#ifdef __SANITIZE_ADDRESS__
    // Under the sanitizer each AP's reader costs several times as much; the
    // hold the test guards against shows from a couple of thousand.
    constexpr int kDefault = 2000;
#else
    constexpr int kDefault = 5000;
#endif
    return n > 0 ? n : kDefault;
}

// An AP without radios: thousands of them join and come back in seconds.
ApSpec bare_ap(int n)
{
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:5C:%02X:%02X:00:00", (n >> 8) & 0xff, n & 0xff);
    ApSpec spec;
    spec.mac = mac;
    spec.serial = std::string("SN-") + mac;
    return spec;
}

std::string post(const std::string& body)
{
    return "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Below this a wait says nothing of a change: the scheduling of a loaded
// machine alone makes some tens of milliseconds.
constexpr double kNoiseFloorMs = 20;
// The longest wait during the server section's change against the longest
// during the pattern's. Before the restart went off the serving thread it
// was 4-10 times at 5,000 APs (docs/PERFORMANCE.md), growing with the APs.
constexpr double kHoldRatio = 3;

struct Holds {
    double pattern_ms = 0;  // the longest wait during the pattern's changes
    double server_ms = 0;   // during the server section's
    std::string text;       // each change's waits, for the record
};

// One program (`binary`, "" for ours) with `aps` live APs: each change over
// each API, the operator's longest waits meanwhile.
class HoldSite {
public:
    HoldSite(const std::string& binary, int aps) : aps_(aps)
    {
        if (!binary.empty())
            p_.set_binary(binary);
    }
    ~HoldSite()
    {
        stop_askers();
        if (back_)
            back_->stop();
        p_.interrupt();
        EXPECT_EQ(0, p_.wait(60s).code) << p_.stderr_text();
    }

    void serve()
    {
        p_.write_logger_config(WendaraProcess::logger_config(
            "* DEBUG:\n    ENABLED = false\n* TRACE:\n    ENABLED = false\n"));
        // No planning on the APs' events, and no AP forgotten while away:
        // the changes and the APs' returns are all the server does.
        p_.write_config("\"vrrp_timeout\":" + std::to_string(vrrp_timeout_),
                        R"("patterns":[{"pattern":"calm","use_optimization_event":0,)"
                            R"("away_timeout":3600}],"domains":[{"domain":"lab","pattern":"calm"}])");
        p_.start({p_.config_path()});
        ASSERT_TRUE(p_.wait_for_port(p_.cli_port)) << p_.stderr_text();
        ASSERT_TRUE(p_.wait_for_port(p_.api_port)) << p_.stderr_text();
        ASSERT_TRUE(p_.wait_for_port(p_.listen_port)) << p_.stderr_text();

        std::vector<ReturningAps::Member> members;
        for (int i = 0; i < aps_; ++i) {
            sims_.push_back(std::make_unique<ApSimulator>(bare_ap(i)));
            const std::string source = testsupport::ap_source(i);
            ASSERT_TRUE(sims_.back()->connect(p_.listen_port, source)) << i;
            ASSERT_TRUE(sims_.back()->subscribe()) << i;
            members.push_back({sims_.back().get(), source});
        }
        ASSERT_TRUE(all_active()) << ask(testsupport::kDomainListRequest);
        back_ = std::make_unique<ReturningAps>(p_.listen_port, std::move(members), 65);
    }

    // `request` over `via` ("TCP" or "HTTP") while the operator asks on
    // both APIs; the longest wait from 0.2 s before it to 0.3 s after its
    // reply. The APs it ended come back, all of them answered, before it
    // returns.
    double change(const std::string& via, const std::string& request, bool server)
    {
        SCOPED_TRACE(via + " " + request);
        const long long answered = answers();
        start_askers();
        std::this_thread::sleep_for(200ms);
        const std::string reply = via == "HTTP" ? ask_web(request) : ask(request);
        EXPECT_NE(std::string::npos, reply.find("\"invalid_parameters\":[]"))
            << "the change was refused: " << reply;
        // The reply means the change is in force: a server section's new
        // value reads back at once, and the AP port it restarted takes a
        // connection.
        if (server) {
            EXPECT_NE(std::string::npos,
                      ask(R"({"cfg":{"operation":"get","level":"global"}})")
                          .find("\"vrrp_timeout\":" + std::to_string(vrrp_timeout_)))
                << "the reply came before the change was in force";
            ApSimulator probe(bare_ap(aps_));
            EXPECT_TRUE(probe.connect(p_.listen_port)) << "the AP port was closed after the reply";
        }
        std::this_thread::sleep_for(300ms);
        const double longest = stop_askers();
        // Every AP the change closed (all of them: their sessions end as
        // the server gets to them) comes back and is answered.
        EXPECT_TRUE(testsupport::wait_while_progressing(
            [&] { return answers() - answered >= aps_; }, [&] { return answers(); }, 60s))
            << "the change did not close every AP's session, or not all came back: "
            << answers() - answered << " of " << aps_ << " answered again";
        EXPECT_TRUE(back_->wait_settled(60s)) << back_->report();
        EXPECT_TRUE(all_active()) << ask(testsupport::kDomainListRequest);
        EXPECT_FALSE(back_->violated()) << back_->report();
        return longest;
    }

    Holds measure()
    {
        Holds holds;
        int hysteresis = 4;
        for (const std::string via : {"TCP", "HTTP"}) {
            const double pattern = change(
                via,
                R"({"cfg":{"operation":"set","level":"pattern","pattern":"calm","config":{"hysteresis_2g":)" +
                    std::to_string(++hysteresis) + "}}}",
                false);
            ++vrrp_timeout_;
            const double server = change(
                via,
                R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_timeout":)" +
                    std::to_string(vrrp_timeout_) + "}}}",
                true);
            holds.pattern_ms = std::max(holds.pattern_ms, pattern);
            holds.server_ms = std::max(holds.server_ms, server);
            char line[160];
            std::snprintf(line, sizeof line, "%s: pattern %.1f ms, server section %.1f ms; ",
                          via.c_str(), pattern, server);
            holds.text += line;
        }
        return holds;
    }

private:
    std::string ask(const std::string& request)
    {
        return testsupport::tcp_exchange(p_.cli_port, request, 60s);
    }
    std::string ask_web(const std::string& request)
    {
        testsupport::HttpConnection c(p_.api_port);
        if (!c.send(post(request)))
            return "";
        return c.read_response(60s).body;
    }

    // Every AP of the site active in its domain.
    bool all_active()
    {
        const std::string whole = "\"ap-count\":" + std::to_string(aps_) + ",";
        return testsupport::wait_while_progressing(
            [&] {
                return ask(testsupport::kDomainListRequest).find(whole) != std::string::npos;
            },
            [&] { return answers(); }, 60s);
    }
    long long answers() const
    {
        long long answered = 0;
        for (const auto& sim : sims_)
            answered += static_cast<long long>(sim->count("subscribe-response"));
        return answered;
    }

    // The operator: the domain list on each API, a request every 50 ms.
    void start_askers()
    {
        asking_ = true;
        longest_ms_ = 0;
        const auto asker = [this](bool web) {
            while (asking_) {
                const double took =
                    web ? testsupport::http_domains_ms(p_.api_port, "", 60s)
                        : testsupport::tcp_domains_ms(p_.cli_port, 60s);
                {
                    std::lock_guard<std::mutex> g(m_);
                    longest_ms_ = std::max(longest_ms_, took);
                }
                std::this_thread::sleep_for(50ms);
            }
        };
        askers_.emplace_back(asker, false);
        askers_.emplace_back(asker, true);
    }
    double stop_askers()
    {
        asking_ = false;
        for (auto& t : askers_)
            t.join();
        askers_.clear();
        std::lock_guard<std::mutex> g(m_);
        return longest_ms_;
    }

    const int aps_;
    WendaraProcess p_;
    std::vector<std::unique_ptr<ApSimulator>> sims_;
    std::unique_ptr<ReturningAps> back_;
    int vrrp_timeout_ = 10;
    std::atomic<bool> asking_{false};
    std::vector<std::thread> askers_;
    std::mutex m_;
    double longest_ms_ = 0;
};

Holds measure(const std::string& binary, int aps)
{
    HoldSite site(binary, aps);
    site.serve();
    if (::testing::Test::HasFatalFailure())
        return {};
    return site.measure();
}

TEST(ProgramServerChangeHold, AServerSectionChangeHoldsTheApisNoLongerThanAPatternChange)
{
    const int aps = ap_count();
    // The APs' connections and their reader threads.
    ASSERT_TRUE(testsupport::raise_own_fd_limit(static_cast<rlim_t>(aps) + 2048));

    const Holds ours = measure("", aps);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    std::printf("%d APs, ours: %s\n", aps, ours.text.c_str());
    RecordProperty("pattern_ms", std::to_string(ours.pattern_ms));
    RecordProperty("server_ms", std::to_string(ours.server_ms));
    // Under ASan the site is 2,000 APs, each several times as costly to
    // serve again: the server section's change closes every AP connection and
    // all of them come back at once, and on a loaded machine's cores that
    // work, not a hold of the serving thread, sets the operator's wait (it
    // failed so on CI's machine while the normal build, at 5,000, passed).
    // The changes' flows and the APs' return are checked; the bound is the
    // normal build's.
    if (!testsupport::kAddressSanitizer) {
        EXPECT_LE(ours.server_ms, kHoldRatio * std::max(ours.pattern_ms, kNoiseFloorMs))
            << "a change of the server section held the APIs for longer than a change of the "
               "domain's pattern at the same size: "
            << ours.text;
    }

    if (const char* peer = std::getenv("WENDARA_HOLD_PEER")) {
        const Holds theirs = measure(peer, aps);
        std::printf("%d APs, peer: %s\n", aps, theirs.text.c_str());
        std::printf("ratio server/pattern: ours %.1f, peer %.1f\n",
                    ours.server_ms / std::max(ours.pattern_ms, kNoiseFloorMs),
                    theirs.server_ms / std::max(theirs.pattern_ms, kNoiseFloorMs));
    }
}

}  // namespace
