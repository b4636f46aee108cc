// The real binary against APs that write what they had waiting right behind
// their subscription, in the same write: five associations that ask for an
// ack and a configuration report that renames an SSID. Nothing in the
// protocol tells an AP to wait for its "subscribe-response" first, and an AP
// that (re)connects with events pending writes them at once. Every one of
// them must reach the domain: each AP gets its five acks and the domain holds
// its renamed SSID, whether its domain had no worker yet, ran already, or
// the AP took its MAC over from a connection still open, or came back at
// once after a change of its pattern closed its session.
#include "ApSimulator.h"
#include "ServingProgram.h"
#include "SteeringDomain.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::client_assoc;
using testsupport::ServingProgram;
using testsupport::steering_ap;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

constexpr int kAps = 30;
constexpr size_t kAssocs = 5;

std::string nth_ap(int group, int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:%02X:00:%02X:00", group, n);
    return text;
}

std::string nth_client(int group, int ap, int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "00:77:%02X:%02X:%02X:00", group, ap, n);
    return text;
}

class ProgramApIngest : public ServingProgram {
protected:
    ProgramApIngest() : ServingProgram(60s) {}
    void SetUp() override
    {
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"
                                                            "* TRACE:\n    ENABLED = false\n"));
        p.write_config("", R"("patterns":[{"pattern":"all","use_optimization_event":0}],)"
                           R"("domains":[{"domain":"lab","pattern":"all"},)"
                           R"({"domain":"annex","pattern":"all"}])");
        serve({p.config_path()});
    }
    void TearDown() override
    {
        aps.clear();
        ServingProgram::TearDown();
    }
    // `count` APs of a group, not connected.
    void make_aps(int group, int count = kAps)
    {
        for (int i = 0; i < count; ++i)
            aps.push_back(std::make_unique<ApSimulator>(steering_ap(nth_ap(group, i), "lab")));
    }
    // What AP `index` of `group` writes at once: its subscription, five
    // associations of strong clients (acked at once) and its configuration
    // with its first SSID renamed.
    static std::vector<std::string> pending_texts(const ApSpec& spec, int group, int index)
    {
        std::vector<std::string> texts{spec.subscribe_request()};
        for (size_t j = 0; j < kAssocs; ++j)
            texts.push_back(client_assoc(spec, static_cast<int>(j % 2), -50,
                                         nth_client(group, index, static_cast<int>(j)), "corp",
                                         0, 1));
        ApSpec renamed = spec;
        for (auto& radio : renamed.radios)
            radio.vaps[0].ssid = renamed_ssid(index);
        texts.push_back(renamed.config_changed());
        return texts;
    }
    static std::string renamed_ssid(int index) { return "renamed" + std::to_string(index); }
    // Connects every AP and has each write its pending texts at once, one
    // right after the other.
    void connect_and_write(int group)
    {
        for (auto& ap : aps)
            ASSERT_TRUE(ap->connect(p.listen_port));
        write_pending(group);
    }
    void write_pending(int group)
    {
        for (size_t i = 0; i < aps.size(); ++i)
            ASSERT_TRUE(aps[i]->send_together(pending_texts(aps[i]->spec(), group,
                                                            static_cast<int>(i))));
    }
    long long acks() const
    {
        long long n = 0;
        for (const auto& ap : aps)
            n += static_cast<long long>(ap->count("rrm-client-assoc-ack"));
        return n;
    }
    // Every AP has its five acks, and the domain holds every renamed SSID.
    // Waited for as long as acks keep coming.
    void expect_everything_taken()
    {
        const bool acked = testsupport::wait_while_progressing(
            [&] {
                for (const auto& ap : aps)
                    if (ap->count("rrm-client-assoc-ack") < kAssocs)
                        return false;
                return true;
            },
            [&] { return acks(); }, 60s);
        EXPECT_TRUE(acked) << acks() << " acks of " << aps.size() * kAssocs;
        // The renames, asked for until every AP shows its own.
        std::vector<char> renamed(aps.size(), 0);
        const auto renames = [&] {
            long long n = 0;
            for (size_t i = 0; i < aps.size(); ++i) {
                if (!renamed[i]) {
                    const std::string query =
                        R"({"rrm":{"domain":"lab","ap":")" + aps[i]->spec().mac + "\"}}";
                    const std::string ssid = "\"" + renamed_ssid(static_cast<int>(i)) + "\"";
                    renamed[i] = ask(query).find(ssid) != std::string::npos;
                }
                n += renamed[i];
            }
            return n;
        };
        const bool all_renamed = testsupport::wait_while_progressing(
            [&] { return renames() == static_cast<long long>(aps.size()); }, renames, 30s);
        EXPECT_TRUE(all_renamed) << renames() << " renames of " << aps.size();
    }

    std::vector<std::unique_ptr<ApSimulator>> aps;
};

// The first subscription makes the domain's worker; the texts behind it,
// and behind the subscriptions that follow while the worker starts, wait
// for it.
TEST_F(ProgramApIngest, TextsWrittenWithTheSubscriptionReachADomainWithoutAWorker)
{
    make_aps(1);
    connect_and_write(1);
    expect_everything_taken();
}

TEST_F(ProgramApIngest, TextsWrittenWithTheSubscriptionReachARunningDomain)
{
    ApSimulator first(steering_ap(nth_ap(9, 0), "lab"));
    ASSERT_TRUE(subscribe(first));
    make_aps(2);
    connect_and_write(2);
    expect_everything_taken();
}

// Each AP connects again with its MAC while its first connection is still
// open: the new connection takes the AP over, with what it wrote at once.
TEST_F(ProgramApIngest, TextsWrittenWithTheSubscriptionOfATakeoverReachTheDomain)
{
    std::vector<std::unique_ptr<ApSimulator>> old;
    for (int i = 0; i < kAps; ++i) {
        old.push_back(std::make_unique<ApSimulator>(steering_ap(nth_ap(3, i), "lab")));
        ASSERT_TRUE(subscribe(*old.back())) << i;
    }
    make_aps(3);
    connect_and_write(3);
    expect_everything_taken();
    for (auto& ap : old)
        EXPECT_TRUE(ap->wait_closed()) << "the old connection goes";
}

// A change of the domain's pattern closes its APs' sessions; each comes
// back at once with what it had waiting, while the domain's worker is
// replaced.
TEST_F(ProgramApIngest, TextsWrittenWithTheSubscriptionAfterAPatternChangeReachTheDomain)
{
    make_aps(4);
    for (auto& ap : aps)
        ASSERT_TRUE(subscribe(*ap));
    std::vector<std::thread> returns;
    std::vector<char> back(aps.size(), 0);
    for (size_t i = 0; i < aps.size(); ++i)
        returns.emplace_back([&, i] {
            if (!aps[i]->wait_closed(60000) || !aps[i]->connect(p.listen_port))
                return;
            back[i] = aps[i]->send_together(
                pending_texts(aps[i]->spec(), 4, static_cast<int>(i)));
        });
    const std::string reply = ask(R"({"cfg":{"operation":"set","level":"pattern",)"
                                  R"("pattern":"all","config":{"use_tpc":0}}})");
    for (auto& t : returns)
        t.join();
    ASSERT_NE(reply.find(R"("operation":"set")"), std::string::npos) << reply;
    for (size_t i = 0; i < aps.size(); ++i)
        ASSERT_TRUE(back[i]) << "AP " << i << " came back";
    expect_everything_taken();
}

// An AP moved to another domain writes its unsubscription from the old one,
// its subscription to the new one and three associations that ask for an
// ack there, all in one write. The two domains' workers raced: the new one
// refused the session the old one still held ("fail", the session closed,
// the Warning naming the AP's own MAC twice), or took the AP and its texts
// were dropped for a session that held the old domain (0-30 of 120 acks came,
// 1-22 of 40 sessions were closed). Every AP stays connected, is subscribed
// to the new domain and gets its three acks from it, and the old domain
// keeps it no longer as active.
TEST_F(ProgramApIngest, AMoveToAnotherDomainInOneWriteTakesTheTextsBehindIt)
{
    constexpr int kMoving = 40;
    constexpr size_t kMoveAcks = 3;
    constexpr int kGroup = 7;
    make_aps(kGroup, kMoving);
    for (auto& ap : aps)
        ASSERT_TRUE(subscribe(*ap));
    for (size_t i = 0; i < aps.size(); ++i) {
        const std::string leave = aps[i]->spec().unsubscribe_request();
        aps[i]->update_spec([](ApSpec& spec) { spec.domain = "annex"; });
        const ApSpec there = aps[i]->spec();
        std::vector<std::string> texts{leave, there.subscribe_request()};
        for (size_t j = 0; j < kMoveAcks; ++j)
            texts.push_back(client_assoc(there, static_cast<int>(j % 2), -50,
                                         nth_client(kGroup, static_cast<int>(i),
                                                    static_cast<int>(j)),
                                         "corp", 0, 1));
        ASSERT_TRUE(aps[i]->send_together(texts));
    }
    const bool acked = testsupport::wait_while_progressing(
        [&] {
            for (const auto& ap : aps)
                if (ap->count("rrm-client-assoc-ack") < kMoveAcks)
                    return false;
            return true;
        },
        [&] { return acks(); }, 60s);
    EXPECT_TRUE(acked) << acks() << " acks of " << aps.size() * kMoveAcks;
    for (size_t i = 0; i < aps.size(); ++i) {
        ASSERT_TRUE(aps[i]->wait_count("subscribe-response", 2, 60000)) << "AP " << i;
        const std::vector<std::string> answers = aps[i]->received("subscribe-response");
        EXPECT_NE(answers.back().find(R"("status":"success")"), std::string::npos)
            << "AP " << i << ": " << answers.back();
        EXPECT_FALSE(aps[i]->wait_closed(0)) << "AP " << i << " closed: " << aps[i]->close_code();
        const std::string mac = aps[i]->spec().mac;
        const std::string there = ask(R"({"rrm":{"domain":"annex","ap":")" + mac + "\"}}");
        EXPECT_NE(there.find(mac), std::string::npos) << there;
    }
    EXPECT_EQ(testsupport::occurrences(p.all_logs_text(), "Send subscribe-response 'fail'"), 0u);
}

// Empty texts have nothing to parse, but each counts among its session's
// waiting texts until the parser is done with it: once that count reached
// 16, the session was read no further, for good, and the association the AP
// sent next was never acked. At once and spread out alike.
TEST_F(ProgramApIngest, EmptyTextsDoNotStopAnApBeingRead)
{
    make_aps(6, 2);
    for (auto& ap : aps)
        ASSERT_TRUE(subscribe(*ap));
    const std::vector<std::string> empties(40, std::string());
    ASSERT_TRUE(aps[0]->send_together(empties));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(aps[1]->send(""));
        std::this_thread::sleep_for(5ms);
    }
    for (size_t i = 0; i < aps.size(); ++i)
        ASSERT_TRUE(aps[i]->send(client_assoc(aps[i]->spec(), 0, -50,
                                              nth_client(6, static_cast<int>(i), 0), "corp", 0,
                                              1)));
    for (auto& ap : aps)
        EXPECT_TRUE(ap->wait_for("rrm-client-assoc-ack", 60000).has_value());
}

}  // namespace
