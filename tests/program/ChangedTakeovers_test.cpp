// A site of typical tri-band APs (12 VAPs with 802.11r each: past the full
// 802.11r mesh) on the real binary, over real WebSocket connections from a
// few loopback addresses: once its links are planned, every AP comes back
// over a new connection while its old one is still open (a takeover), as a
// site does after a configuration push applied by a restart. An AP that
// reports its first VAP under another SSID with a new key is planned as it
// joins, which needs indexes of the whole domain; made again for each AP,
// they stalled the domain for a minute at 1,000 APs, every AP's answer and
// acks waiting behind them.
#include "AckProbe.h"
#include "ApSimulator.h"
#include "LoopbackClient.h"
#include "ServingProgram.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::ServingProgram;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAps = 1000;
// A campus domain. Under the sanitizer each AP costs several times as much
// on both sides; a cost that grows with the square of the domain shows
// from a couple of thousand.
#ifdef __SANITIZE_ADDRESS__
constexpr int kLargeAps = 1500;
#else
constexpr int kLargeAps = 3000;
#endif

// Radio r of AP `index` is given the AP's MAC plus 16 r.
std::string radio_mac(int index, int radio)
{
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:11:00:%02X:%02X:%02X", (index >> 8) & 0xFF, index & 0xFF,
                  radio * 16);
    return mac;
}

// AP `index` of a square grid: it hears the three radios of every AP
// within two grid steps, so each has partners to be linked with.
ApSpec grid_ap(int index, int count, int side, bool moved)
{
    ApSpec spec = ApSpec::typical(radio_mac(index, 0), "site");
    static const int channels[] = {6, 36, 37};
    static const int bands[] = {2, 5, 6};
    const int x = index % side;
    const int y = index / side;
    std::string scan = "[[";
    bool first = true;
    for (int other = 0; other < count; ++other) {
        const int dx = other % side - x;
        const int dy = other / side - y;
        const int d2 = dx * dx + dy * dy;
        if (other == index || d2 > 4)
            continue;
        for (int r = 0; r < 3; ++r) {
            scan += first ? "" : ",";
            first = false;
            scan += "{\"bssid\":\"" + radio_mac(other, r) + "\",\"channel\":" +
                    std::to_string(channels[r]) + ",\"band\":" + std::to_string(bands[r]) +
                    ",\"rssi\":" + std::to_string(-50 - 6 * d2) +
                    ",\"bandwidth\":20,\"tx-power\":17}";
        }
    }
    spec.rf_environment = scan + "]]";
    // Its clients are steered: their associations are answered.
    for (testsupport::SimRadio& radio : spec.radios)
        radio.locked_balancer = 0;
    if (moved) {
        spec.radios[0].vaps[0].ssid = "moved";
        spec.radios[0].vaps[0].rrb_key = "NEWKEYabcdefghij";
    }
    return spec;
}

// A client on the AP's first radio whose association asks for an ack.
std::string assoc_asking_ack(const ApSpec& spec, int index, int round)
{
    char sta[32];
    std::snprintf(sta, sizeof sta, "02:99:%02X:%02X:%02X:01", round, (index >> 8) & 0xFF,
                  index & 0xFF);
    return spec.message("rrm-client-assoc", std::string(",\"radio\":0,\"rssi\":-50,\"sta-mac\":\"") +
                                                sta +
                                                "\",\"ssid\":\"ssid1\",\"no-balance\":0,"
                                                "\"need-ack\":1");
}

class ProgramTakeovers : public ServingProgram {
protected:
    ProgramTakeovers() : ServingProgram(120s) {}

    static int side_of(int count)
    {
        return static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
    }

    // The program with one domain, "site", on the common settings, and
    // `count` APs of its grid connected (not yet subscribed).
    void serve_site(int count, std::vector<std::unique_ptr<ApSimulator>>& aps)
    {
        // The program inherits it: two connections an AP during the
        // takeovers, with room to spare under its own limits.
        ASSERT_TRUE(testsupport::raise_own_fd_limit(std::max<rlim_t>(8192, 5 * count)));
        p.write_logger_config(testsupport::WendaraProcess::logger_config(
            "* DEBUG:\n    ENABLED = false\n* TRACE:\n    ENABLED = false\n"));
        p.write_config("", "\"domains\":[{\"domain\":\"site\",\"pattern\":\"common\"}]");
        ASSERT_NO_FATAL_FAILURE(serve({p.config_path()}));
        for (int i = 0; i < count; ++i) {
            aps.push_back(std::make_unique<ApSimulator>(grid_ap(i, count, side_of(count), false)));
            ASSERT_TRUE(aps.back()->connect(p.listen_port, testsupport::ap_source(i))) << i;
        }
    }

    // Waits until each AP has `done`; a generous bound only a stalled
    // domain reaches. False then.
    template <class Done>
    bool all(const std::vector<std::unique_ptr<ApSimulator>>& aps, Done done,
             std::chrono::seconds patience)
    {
        std::vector<char> ok(aps.size(), 0);
        size_t left = aps.size();
        return testsupport::wait_until(
            [&] {
                for (size_t i = 0; i < aps.size(); ++i)
                    if (!ok[i] && done(*aps[i])) {
                        ok[i] = 1;
                        --left;
                    }
                return left == 0;
            },
            patience);
    }

    // Every AP on a new connection (all connected first, the old ones still
    // open), then at once each one's subscription and a client association
    // that asks for an ack. The seconds until every AP has both answers;
    // -1 when some never came.
    double takeovers(std::vector<std::unique_ptr<ApSimulator>>& aps, int side, bool moved,
                     int round)
    {
        const int count = static_cast<int>(aps.size());
        std::vector<std::unique_ptr<ApSimulator>> again;
        for (int i = 0; i < count; ++i) {
            again.push_back(std::make_unique<ApSimulator>(grid_ap(i, count, side, moved)));
            if (!again.back()->connect(p.listen_port, testsupport::ap_source(i)))
                return -1;
        }
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            again[i]->subscribe();
            again[i]->send(assoc_asking_ack(again[i]->spec(), i, round));
        }
        const bool answered = all(
            again,
            [](ApSimulator& ap) {
                return ap.count("subscribe-response") > 0 && ap.count("rrm-client-assoc-ack") > 0;
            },
            600s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        aps.swap(again);
        return answered ? seconds : -1;
    }
};

// The baseline is the same APs' takeovers reporting what they had (no
// planning), measured in the same run; those that report a changed VAP are
// all answered, subscription and ack, within five times as long (measured
// 1.3 times, 1.6 under ASan). Indexing the domain once per AP took 28 times
// as long here (16 s against 0.6 s).
TEST_F(ProgramTakeovers, ChangedTakeoversOfASiteAreAnsweredAboutAsFastAsUnchangedOnes)
{
    std::vector<std::unique_ptr<ApSimulator>> aps;
    ASSERT_NO_FATAL_FAILURE(serve_site(kAps, aps));
    const int side = side_of(kAps);
    for (auto& ap : aps)
        ap->subscribe();
    ASSERT_TRUE(all(aps, [](ApSimulator& ap) { return ap.count("subscribe-response") > 0; }, 600s));
    // The planning cycle the joins started (the simulated APs answer it)
    // ends with every AP told its links: a second "fbt-info" after the one
    // of its subscription.
    ASSERT_TRUE(all(aps, [](ApSimulator& ap) { return ap.count("fbt-info") >= 2; }, 900s))
        << p.all_logs_text().substr(0, 20000);

    const double unchanged = takeovers(aps, side, false, 1);
    ASSERT_GT(unchanged, 0) << "an unchanged takeover was not answered";
    const double changed = takeovers(aps, side, true, 2);
    ASSERT_GT(changed, 0) << "a changed takeover was not answered";
    RecordProperty("unchanged_s", std::to_string(unchanged));
    RecordProperty("changed_s", std::to_string(changed));
    EXPECT_LE(changed, 5 * unchanged) << "unchanged " << unchanged << " s, changed " << changed
                                      << " s";

    // The moved VAPs are linked with each other as the APs are planned.
    EXPECT_TRUE(all(
        aps,
        [](ApSimulator& ap) {
            for (const std::string& text : ap.received("fbt-info"))
                if (text.find("\"remote-r1-kh-key\":\"NEWKEYabcdefghij\"") != std::string::npos)
                    return true;
            return false;
        },
        600s));
}

// A campus domain comes back: every AP taken over at once with a changed
// VAP, each planned as it joins. An ordinary AP of the domain asks an ack
// every 0.2 s all along; the domain works through the burst in turn, so it
// waits behind the takeovers queued before its association, as it waited
// behind the subscriptions of the site's first join: the longest wait
// during the takeovers stays within a few times the longest during the
// join of the same run, or the join's own time (measured 4-7 times at
// 1,000 to 5,000 APs; a cost per takeover that grows with the domain made
// it 13-47 times at 3,000).
// Under the sanitizer the two phases' costs differ in their own way: every
// answer and ack is checked, the ratio only recorded.
TEST_F(ProgramTakeovers, AnOrdinaryApIsServedThroughALargeDomainsTakeoversAsThroughItsJoin)
{
    std::vector<std::unique_ptr<ApSimulator>> aps;
    ASSERT_NO_FATAL_FAILURE(serve_site(kLargeAps, aps));
    const int side = side_of(kLargeAps);
    enum Phase { kJoin, kTakeovers, kElse };
    testsupport::AckProbe ordinary("02:12:00:00:01:00", "site", p.listen_port);
    ASSERT_TRUE(ordinary.running());
    // Its first acks come before the storm: the wait it has in a quiet
    // domain.
    ASSERT_TRUE(testsupport::wait_until([&] { return ordinary.asked(kJoin) >= 3; }, 60s));
    const auto storm = Clock::now();
    for (auto& ap : aps)
        ap->subscribe();
    ASSERT_TRUE(all(aps, [](ApSimulator& ap) { return ap.count("subscribe-response") > 0; }, 600s));
    const double storm_ms = std::chrono::duration<double, std::milli>(Clock::now() - storm).count();
    ordinary.set_phase(kElse);
    ASSERT_TRUE(all(aps, [](ApSimulator& ap) { return ap.count("fbt-info") >= 2; }, 900s))
        << p.all_logs_text().substr(0, 20000);

    ordinary.set_phase(kTakeovers);
    const double seconds = takeovers(aps, side, true, 1);
    ordinary.set_phase(kElse);
    ASSERT_GT(seconds, 0) << "a takeover was not answered";
    ordinary.stop();
    EXPECT_EQ(0, ordinary.lost());
    // Its waits during the join are few: the longer of the longest and the
    // join's own time, so that one lucky ack does not make the baseline.
    const double join_ms = std::max(ordinary.max_ms(kJoin), storm_ms);
    const double takeover_ms = ordinary.max_ms(kTakeovers);
    RecordProperty("takeovers_s", std::to_string(seconds));
    RecordProperty("ack_join_max_ms", std::to_string(join_ms));
    RecordProperty("ack_takeover_max_ms", std::to_string(takeover_ms));
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LE(takeover_ms, 10 * join_ms)
        << "the ordinary AP waited up to " << ordinary.max_ms(kJoin)
        << " ms for an ack during the join (" << storm_ms << " ms), " << takeover_ms << " ms during the takeovers (" << seconds << " s)";
#endif
}

}  // namespace
