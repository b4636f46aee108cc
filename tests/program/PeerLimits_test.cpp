// The real binary against APs that speak for others, or say too much, over
// real WebSocket sessions on 127.0.0.1: steering messages count only from
// the session that holds their AP, a session holds one AP, a radio takes at
// most 2007 clients, and what an AP sends reaches the log quoted, one record
// a line. The domain's state is read through the TCP API.
//
// The domain "lab" runs on a pattern without event-driven optimisation, so
// no planning cycle holds its steering back while the tests look at it.
#include "ApSimulator.h"
#include "ServingProgram.h"
#include "SteeringDomain.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::lines_of;
using testsupport::occurrences;
using testsupport::ServingProgram;
using testsupport::steering_ap;
using namespace std::chrono_literals;

const std::string A = "02:00:00:00:01:00";
const std::string B = "02:00:00:00:02:00";

// A client of `ap` on `radio`, marked not to be steered and heard between
// the thresholds: it is only recorded.
std::string assoc(const ApSpec& ap, int radio, const std::string& sta)
{
    return ap.message("rrm-client-assoc", ",\"radio\":" + std::to_string(radio) +
                                              ",\"rssi\":-70,\"sta-mac\":\"" + sta +
                                              "\",\"ssid\":\"corp\",\"no-balance\":1");
}

std::string nth(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "00:99:00:%02X:%02X:%02X", (n >> 16) & 0xff,
                  (n >> 8) & 0xff, n & 0xff);
    return text;
}

class ProgramPeers : public ServingProgram {
protected:
    void SetUp() override
    {
        p.write_logger_config();
        p.write_config("", R"("patterns":[{"pattern":"calm","use_optimization_event":0}],)"
                           R"("domains":[{"domain":"lab","pattern":"calm"},)"
                           R"({"domain":"annex","pattern":"calm"}])");
        serve({p.config_path()});
    }
    // The AP's state as the management API shows it ("" when none).
    std::string ap_state(const std::string& mac, const std::string& domain = "lab")
    {
        return ask(R"({"rrm":{"domain":")" + domain + R"(","ap":")" + mac + "\"}}");
    }
    // Whether the domain knows the AP (active or deleted).
    bool knows(const std::string& domain, const std::string& mac)
    {
        return ap_state(mac, domain).find("not found") == std::string::npos;
    }
    // The clients the AP's radios hold, as the API lists them.
    size_t clients_of(const std::string& mac) { return occurrences(ap_state(mac), "\"dbm-signal\""); }
    bool clients_become(const std::string& mac, size_t n)
    {
        return testsupport::wait_until([&] { return clients_of(mac) == n; }, 30s);
    }
};

// A connection that never subscribed, and another AP's, used to plant
// clients on any AP, remove them, and empty its table. Only A's own session
// changes A now; the others get one Warning a period.
TEST_F(ProgramPeers, SteeringMessagesCountOnlyFromTheSessionThatHoldsTheirAp)
{
    const ApSpec a = steering_ap(A, "lab");
    const ApSpec b = steering_ap(B, "lab");
    ApSimulator ap_a(a), ap_b(b), stranger(a);
    ASSERT_TRUE(subscribe(ap_a));
    ASSERT_TRUE(subscribe(ap_b));
    ASSERT_TRUE(ap_a.send(assoc(a, 1, nth(1))));
    ASSERT_TRUE(ap_a.send(assoc(a, 1, nth(2))));
    ASSERT_TRUE(clients_become(A, 2)) << ap_state(A);

    const std::vector<std::string> foreign = {
        a.message("rrm-disassoc-all-clients"),
        assoc(a, 1, nth(3)),
        a.message("rrm-client-disassoc", R"(,"radio":1,"sta-mac":")" + nth(1) +
                                              R"(","ssid":"corp")"),
    };
    ASSERT_TRUE(stranger.connect(p.listen_port));
    for (const std::string& text : foreign) {
        ASSERT_TRUE(stranger.send(text));
        ASSERT_TRUE(ap_b.send(text));
    }
    // What each sent before is handled before its own next message: B's own
    // client, and the stranger's refused subscription.
    ASSERT_TRUE(ap_b.send(assoc(b, 1, nth(4))));
    ApSpec newer = a;
    newer.version = "2.9";
    ASSERT_TRUE(stranger.send(newer.subscribe_request()));
    ASSERT_TRUE(stranger.wait_for("subscribe-response"));
    ASSERT_TRUE(clients_become(B, 1));

    const std::string state = ap_state(A);
    EXPECT_EQ(occurrences(state, "\"dbm-signal\""), 2u) << state;
    EXPECT_EQ(occurrences(state, nth(1)), 1u);
    EXPECT_EQ(occurrences(state, nth(2)), 1u);
    const std::string log = p.all_logs_text();
    const size_t warnings = occurrences(log, "not taken: invalid session");
    EXPECT_GE(warnings, 1u);
    EXPECT_LT(warnings, 6u) << "one a period, not one a message";

    // A itself is still heard.
    ASSERT_TRUE(ap_a.send(a.message("rrm-disassoc-all-clients")));
    EXPECT_TRUE(clients_become(A, 0));
}

// One connection subscribed APs made up by the thousand. A session now
// holds one AP: asking for another is refused with 400 and the connection
// closed; the other AP is never added, nor taken from its own session.
TEST_F(ProgramPeers, ASessionThatAsksForASecondApIsRefusedAndClosed)
{
    ApSimulator ap_a(steering_ap(A, "lab")), ap_b(steering_ap(B, "lab"));
    ASSERT_TRUE(subscribe(ap_b));
    ASSERT_TRUE(subscribe(ap_a));
    ASSERT_TRUE(ap_a.send(steering_ap("02:00:00:00:03:00", "lab").subscribe_request()));
    EXPECT_EQ(ap_a.wait_for("subscribe-response").value_or(""),
              R"({"service":"rrm","version":"2.4","cmd":"subscribe-response",)"
              R"("status":"fail","code":400,"ap-mac":"02:00:00:00:03:00"})");
    EXPECT_TRUE(ap_a.wait_closed());
    ASSERT_TRUE(ap_b.send(steering_ap(A, "lab").subscribe_request()));
    EXPECT_EQ(ap_b.wait_for("subscribe-response").value_or(""),
              R"({"service":"rrm","version":"2.4","cmd":"subscribe-response",)"
              R"("status":"fail","code":400,"ap-mac":"02:00:00:00:01:00"})");
    EXPECT_TRUE(ap_b.wait_closed());

    // Both wait as deleted, the made-up AP is nowhere.
    const std::string entry = R"({"name":"lab","ap-count":0,"unanswered-ap-count":0,)"
                              R"("deleted-ap-count":2,"common-config":0})";
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return ask(R"({"rrm":{}})").find(entry) != std::string::npos; }, 30s))
        << ask(R"({"rrm":{}})");
    EXPECT_NE(ap_state("02:00:00:00:03:00").find(R"("error":"ap not found")"), std::string::npos);
    EXPECT_NE(p.all_logs_text().find("Send subscribe-response 'fail': session "),
              std::string::npos);

    // A comes back on a connection of its own.
    ApSimulator again(steering_ap(A, "lab"));
    EXPECT_TRUE(subscribe(again));
}

const std::string kFail400 =
    R"({"service":"rrm","version":"2.4","cmd":"subscribe-response","status":"fail","code":400,)";

// One connection used to hold one AP in each domain: the check saw only the
// domain worker's own sessions. A session holds one AP across all domains
// now: a subscription for another domain is refused as one for another AP
// of the same domain ("fail" 400, the connection closed, a paced Warning).
// A takeover on a new session, and a new subscription after the session's
// AP unsubscribed, go on as before.
TEST_F(ProgramPeers, ASessionHoldsOneApAcrossDomains)
{
    const std::string C = "02:00:00:00:03:00";
    const std::string D = "02:00:00:00:04:00";
    ApSimulator ap_a(steering_ap(A, "lab"));
    ASSERT_TRUE(subscribe(ap_a));
    ASSERT_TRUE(ap_a.send(steering_ap(B, "annex").subscribe_request()));
    EXPECT_EQ(ap_a.wait_for("subscribe-response").value_or(""),
              kFail400 + R"("ap-mac":"02:00:00:00:02:00"})");
    EXPECT_TRUE(ap_a.wait_closed());
    EXPECT_TRUE(p.wait_for_log(" holds AP 02:00:00:00:01:00 in domain 'lab', not "
                               "02:00:00:00:02:00 (0 more since the last such record)"));
    EXPECT_FALSE(knows("annex", B));
    EXPECT_TRUE(knows("lab", A)) << "waits as deleted";

    // Each on a connection of its own: B joins "annex", A comes back to
    // "lab"; then A's session is taken over by a new one, which holds A.
    ApSimulator ap_b(steering_ap(B, "annex")), again(steering_ap(A, "lab")),
        takeover(steering_ap(A, "lab"));
    ASSERT_TRUE(subscribe(ap_b));
    ASSERT_TRUE(subscribe(again));
    ASSERT_TRUE(subscribe(takeover));
    EXPECT_TRUE(again.wait_closed()) << "the session taken over is closed";
    ASSERT_TRUE(takeover.send(steering_ap(C, "annex").subscribe_request()));
    EXPECT_EQ(takeover.wait_for("subscribe-response").value_or(""),
              kFail400 + R"("ap-mac":"02:00:00:00:03:00"})");
    EXPECT_TRUE(takeover.wait_closed());
    EXPECT_FALSE(knows("annex", C));

    // A session whose AP unsubscribed holds nothing: it may subscribe in
    // another domain.
    ApSimulator ap_c(steering_ap(C, "lab"));
    ASSERT_TRUE(subscribe(ap_c));
    ASSERT_TRUE(ap_c.unsubscribe());
    ASSERT_TRUE(testsupport::wait_until([&] { return !knows("lab", C); }, 30s));
    ASSERT_TRUE(ap_c.send(steering_ap(C, "annex").subscribe_request()));
    EXPECT_NE(ap_c.wait_for("subscribe-response").value_or("").find(R"("status":"success")"),
              std::string::npos);
    EXPECT_TRUE(knows("annex", C));

    // Two subscriptions for two domains at once, each decided by its own
    // domain's worker: never both are taken. The refusal closes the session,
    // and a subscription whose session closed before it was finished is not
    // taken either, so on a busy machine neither may be.
    ApSimulator both(steering_ap(D, "lab"));
    ASSERT_TRUE(both.connect(p.listen_port));
    ASSERT_TRUE(both.send(steering_ap(D, "lab").subscribe_request()));
    ASSERT_TRUE(both.send(steering_ap(D, "annex").subscribe_request()));
    // The one refused closes the session; the other was taken before.
    EXPECT_TRUE(both.wait_closed());
    EXPECT_GE(both.count("subscribe-response"), 1u);
    for (const std::string& text : both.received("subscribe-response"))
        if (text.find(R"("status":"fail")") != std::string::npos) {
            EXPECT_EQ(text, kFail400 + R"("ap-mac":"02:00:00:00:04:00"})");
        }
    EXPECT_LE((knows("lab", D) ? 1 : 0) + (knows("annex", D) ? 1 : 0), 1)
        << ap_state(D, "lab") << ap_state(D, "annex");
}

// Every "subscribe-request" for a domain that is not configured wrote one
// Error: one connection wrote hundreds of thousands of lines in seconds.
// Each is still refused, but the record is written once a period (10 s)
// and the next one says how many were held back.
TEST_F(ProgramPeers, SubscriptionsForDomainsNotConfiguredWriteOneRecordAPeriod)
{
    ApSimulator ap_a(steering_ap(A, "lab"));
    ASSERT_TRUE(ap_a.connect(p.listen_port));
    const auto start = std::chrono::steady_clock::now();
    const int flood = 500;
    for (int i = 1; i <= flood; ++i)
        ASSERT_TRUE(ap_a.send(steering_ap(A, "ghost-" + std::to_string(i)).subscribe_request()));
    // The session's texts are routed in their order: once this one is
    // answered, every one before it has been refused.
    ASSERT_TRUE(ap_a.send(steering_ap(A, "lab").subscribe_request()));
    ASSERT_TRUE(ap_a.wait_for("subscribe-response"));
    const std::string record = "Exception at processing message for domain '";
    ASSERT_TRUE(p.wait_for_log(record + "ghost-1': Domain not found (0 more since the last "
                               "such record)"));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One at once, then at most one for each 10 s that passed.
    EXPECT_LE(occurrences(p.all_logs_text(), record), 2 + static_cast<size_t>(elapsed / 10));

    // Then one more request now and then, until a period has passed: its
    // record counts what was held back since the first, which is every
    // request in between (the domain names tell which were written).
    int sent = flood;
    size_t at = std::string::npos;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            const std::string log = p.all_logs_text();
            at = log.find(record, log.find(record) + 1);
            if (at != std::string::npos)
                return true;
            ap_a.send(steering_ap(A, "ghost-" + std::to_string(++sent)).subscribe_request());
            return false;
        },
        60s));
    const std::string log = p.all_logs_text();
    const size_t name_at = at + record.size();
    const int second = std::stoi(log.substr(name_at + 6));
    const std::string tail = log.substr(name_at, log.find('\n', name_at) - name_at);
    EXPECT_EQ(tail, "ghost-" + std::to_string(second) + "': Domain not found (" +
                        std::to_string(second - 2) + " more since the last such record)");
    EXPECT_GT(second, flood);
}

// A flood of forged associations used to leave tens of thousands of
// clients on one radio. An 802.11 radio associates at most 2007 stations:
// the rest are refused, with one Warning a period.
TEST_F(ProgramPeers, ARadioHoldsAtMost2007Clients)
{
    const ApSpec a = steering_ap(A, "lab");
    ApSimulator ap_a(a);
    ASSERT_TRUE(subscribe(ap_a));
    // In batches, each closed by a "rrm-config-changed" that is answered
    // with "rrm-info" once everything before it was handled: a full domain
    // queue drops what comes, and a slow (sanitizer) build would fill it.
    for (int i = 0; i < 2100; i += 150) {
        for (int k = i; k < std::min(i + 150, 2100); ++k)
            ASSERT_TRUE(ap_a.send(assoc(a, 1, nth(k))));
        ASSERT_TRUE(ap_a.send(a.config_changed()));
        ASSERT_TRUE(ap_a.wait_for("rrm-info", 60000)) << "batch from " << i;
    }
    const std::string state = ap_state(A);
    EXPECT_EQ(occurrences(state, "\"dbm-signal\""), 2007u);
    EXPECT_EQ(occurrences(state, nth(2006)), 1u);
    EXPECT_EQ(occurrences(state, nth(2007)), 0u);
    const std::string log = p.all_logs_text();
    const size_t warnings = occurrences(log, " refused on radio 1 of AP " + A);
    EXPECT_GE(warnings, 1u);
    EXPECT_LT(warnings, 10u) << "93 refusals, one Warning a period";
    EXPECT_NE(log.find("Client " + nth(2007) + " refused on radio 1 of AP " + A +
                       ": the radio holds 2007, the most an 802.11 radio can associate"),
              std::string::npos);
}

// SSIDs, client and target MACs used to reach Warning and Error records
// whole: a text with a line break wrote a record of the AP's making, and
// a long one grew the log by its length. They are quoted now: control
// bytes as \xNN, at most 1024 bytes and the length.
TEST_F(ProgramPeers, RecordsQuoteWhatAnApSaysOnOneLine)
{
    const std::string forged = "2030-01-01 00:00:00,000 ERROR forged record";
    const std::string tail(3000, 'x');
    ApSpec a = steering_ap(A, "lab");
    // The VAP's MAC lies outside its radio's range: the Warning names the
    // SSID (at most 32 bytes, as any SSID). In JSON the line break is "\n".
    const std::string forged_ssid = "2030 ERROR forged";
    a.radios[0].vaps[0].ssid = "corp\\n" + forged_ssid;
    a.radios[0].vaps[0].mac = "02:00:00:00:09:00";
    ApSimulator ap_a(a);
    ASSERT_TRUE(subscribe(ap_a));
    ASSERT_TRUE(ap_a.send(a.message("rrm-sta-roam", R"(,"radio":1,"sta-mac":")" + nth(1) +
                                                         R"(","target-mac":"nowhere\n)" +
                                                         forged + tail + "\"")));
    ASSERT_TRUE(ap_a.send(a.config_changed()));
    ASSERT_TRUE(ap_a.wait_for("rrm-info"));

    const std::string log = p.all_logs_text();
    size_t longest = 0;
    for (const std::string& line : lines_of(log)) {
        longest = std::max(longest, line.size());
        EXPECT_NE(line.rfind(forged, 0), 0u) << "a record of the AP's making: " << line;
        EXPECT_NE(line.rfind(forged_ssid, 0), 0u) << "a record of the AP's making: " << line;
    }
    EXPECT_LT(longest, 1300u);
    EXPECT_NE(log.find("for ssid=corp\\x0a" + forged_ssid), std::string::npos);
    EXPECT_NE(log.find("No target ap with mac nowhere\\x0a" + forged), std::string::npos);
}

}  // namespace
