// Access points that stop reading, on the real binary over real connections:
// they keep at most one message of their domain's send window, so every
// other AP of the domain still gets its "rrm-info" and "fbt-info"; what is
// queued for each of them is bounded, so answering their requests again and
// again does not take the server's memory; and having taken nothing for a
// few seconds they are closed.
#include "ApSimulator.h"
#include "ServingProgram.h"
#include "SlowPeers.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::group_ap_mac;
using testsupport::kMemoryIsMeaningful;
using testsupport::MemoryWatch;
using testsupport::ServingProgram;
using testsupport::StuckAp;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

// A planning cycle takes its fixed delays (some 40 s) whatever the load.
constexpr int kPatienceMs = 180000;

class ProgramSlowPeers : public ServingProgram {
protected:
    ProgramSlowPeers() : ServingProgram(120s) {}
    void start(const std::string& pattern)
    {
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"
                                                            "* TRACE:\n    ENABLED = false\n"));
        p.write_config("", "\"patterns\":[" + pattern +
                               "],\"domains\":[{\"domain\":\"site\",\"pattern\":\"slow\"}]");
        serve({p.config_path()});
    }
    void TearDown() override
    {
        stuck.clear();
        working.clear();
        ServingProgram::TearDown();
    }
    // `count` APs of the domain subscribe and are answered.
    void subscribe_working(int count, int vaps_per_radio)
    {
        for (int i = 0; i < count; ++i) {
            working.push_back(std::make_unique<ApSimulator>(
                ApSpec::typical(group_ap_mac(0x20, i), "site", 3, vaps_per_radio)));
            ASSERT_TRUE(working.back()->connect(p.listen_port)) << i;
            ASSERT_TRUE(working.back()->subscribe()) << i;
        }
        for (auto& ap : working)
            ASSERT_TRUE(ap->wait_for("subscribe-response", kPatienceMs).has_value());
    }
    void subscribe_stuck(int count, int vaps_per_radio)
    {
        for (int i = 0; i < count; ++i) {
            stuck.push_back(std::make_unique<StuckAp>(
                ApSpec::typical(group_ap_mac(0x30, i), "site", 3, vaps_per_radio), p.listen_port));
            ASSERT_TRUE(stuck.back()->connected) << i;
            ASSERT_TRUE(stuck.back()->send(stuck.back()->spec.subscribe_request())) << i;
        }
    }
    // Every working AP (but `except`) has had more than `before` of `cmd`.
    bool every_working_gets(const std::string& cmd, const std::vector<size_t>& before,
                            size_t except = SIZE_MAX)
    {
        return testsupport::wait_until(
            [&] {
                for (size_t i = 0; i < working.size(); ++i)
                    if (i != except && working[i]->count(cmd) <= before[i])
                        return false;
                return true;
            },
            std::chrono::milliseconds(kPatienceMs));
    }
    std::vector<size_t> counts(const std::string& cmd)
    {
        std::vector<size_t> out;
        for (auto& ap : working)
            out.push_back(ap->count(cmd));
        return out;
    }

    std::vector<std::unique_ptr<ApSimulator>> working;
    std::vector<std::unique_ptr<StuckAp>> stuck;
};

// 40 working APs and 5 more that, once their links are planned, stop
// reading and subscribe again 40 times (each answered with an "fbt-info" of
// some 170 KB, with a hold of the domain's 8 MiB send window). The holds
// used to stay until their connection took the text whole, so the window
// filled, and a planning cycle's "rrm-info" and the "fbt-info" of an SSID
// renamed reached none of the working APs, for good. Now each of those
// connections holds at most one message of the window, and is closed once
// it has taken nothing for a few seconds: every working AP is told, both
// times.
TEST_F(ProgramSlowPeers, ApsThatStopReadingDoNotHoldUpTheOthersRrmInfoAndFbtInfo)
{
    start(R"({"pattern":"slow","use_optimization_event":0})");
    subscribe_working(40, 4);
    subscribe_stuck(5, 4);
    const auto force = [&] {
        const std::string reply =
            ask(R"({"rrm":{"domain":"site","start_optimization":"true"}})");
        return reply.find("\"success\"") != std::string::npos;
    };
    // Every subscription handled (a later one would call the forced cycle
    // off); then a first cycle plans everybody's links (the 802.11r update
    // at its end).
    const auto stuck_links = [&](size_t n) {
        return testsupport::wait_until(
            [&] {
                for (auto& ap : stuck)
                    if (ap->links() < n)
                        return false;
                return true;
            },
            std::chrono::milliseconds(kPatienceMs));
    };
    ASSERT_TRUE(stuck_links(1));
    std::vector<size_t> links = counts("fbt-info");
    ASSERT_TRUE(force());
    ASSERT_TRUE(every_working_gets("fbt-info", links));
    ASSERT_TRUE(stuck_links(2));

    for (auto& ap : stuck) {
        ap->pause();
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(ap->send(ap->spec.subscribe_request()));
    }
    const std::vector<size_t> infos = counts("rrm-info");
    ASSERT_TRUE(force());
    // The cycle ends with "rrm-info" to every active AP.
    EXPECT_TRUE(every_working_gets("rrm-info", infos));
    // The connections that took nothing were closed: for the messages
    // they lost (their queues full), or for taking nothing for a while.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            const std::string log = p.all_logs_text();
            return log.find("loses messages meant for it") != std::string::npos ||
                   log.find("has taken nothing of what waits for it") != std::string::npos;
        },
        60s));

    // One AP renames an SSID: every other one's links to it change.
    const std::vector<size_t> before_rename = counts("fbt-info");
    working[0]->update_spec([](ApSpec& spec) {
        for (auto& radio : spec.radios)
            radio.vaps[0].ssid = "renamed";
    });
    ASSERT_TRUE(working[0]->config_changed());
    EXPECT_TRUE(every_working_gets("fbt-info", before_rename, 0));
}

// 20 APs that stop reading each send 20 "rrm-config-changed" in a domain of
// 150 APs of 48 VAPs where every "rrm-info" lists every VAP of the domain
// (some 470 KB each). Each answer used to be queued whole for its
// connection, 16 a connection and one more in the library: the server grew
// by some 160 MB (20 reports an AP fill that as well as more would). Now an
// AP that has not taken its last answer waits for one in its newest state,
// and what is queued for a connection is bounded in bytes. Under a sanitizer
// the process's memory says nothing of the program's, and building answers
// of that size costs it minutes: a domain of 40 APs there shows that every
// report is handled, answered or not.
TEST_F(ProgramSlowPeers, AnswersToApsThatStopReadingStayWithinBoundedMemory)
{
    constexpr int kWorking = kMemoryIsMeaningful ? 150 : 40;
    constexpr int kStuck = 20;
    constexpr int kReports = 20;
    start(R"({"pattern":"slow","use_optimization_event":0,"use_all_ap_balance":1})");
    subscribe_working(kWorking, 16);
    const long before_kib = p.rss_kib();
    MemoryWatch watch(p);
    subscribe_stuck(kStuck, 16);
    for (auto& ap : stuck)
        ap->pause();
    for (int i = 0; i < kReports; ++i)
        for (auto& ap : stuck)
            ASSERT_TRUE(ap->send(ap->spec.config_changed()));
    // Until the domain has handled every one of them, for as long as it
    // goes on handling them.
    ASSERT_TRUE(testsupport::config_changed_handled_while_progressing(
        p, "site", kStuck * kReports, std::chrono::milliseconds(kPatienceMs)))
        << testsupport::config_changed_count(p, "site") << " of " << kStuck * kReports
        << " handled";
    const long most_kib = watch.stop();
    // (AddressSanitizer's quarantine and padding say nothing about it.)
    if (kMemoryIsMeaningful) {
        EXPECT_LT(most_kib - before_kib, 100 * 1024) << "resident memory grown by, in KiB";
    }
}

}  // namespace
