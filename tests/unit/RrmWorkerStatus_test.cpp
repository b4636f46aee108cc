// The domain status: the "details" object and the full form.

#include "ApSimulator.h"
#include "DomainFixture.h"
#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using testsupport::ApSpec;
using testsupport::DomainFixture;

// The whole string is compared, so key order counts as well as values: each metric's
// expected/count pair, the three AP counts and the queue size are 0, both planning states are 0,
// and all three AP lists are empty arrays.
TEST(RrmWorkerStatus, DetailsOfADomainWithoutAps)
{
    DomainFixture domain;
    rrm::JsonWriter out("");
    domain.worker->to_json(out);
    EXPECT_STREQ(out.to_string(),
                 R"({"details":{"name":"d","metrics":{"rrm-response-expected":0,)"
                 R"("rrm-response-count":0,"rrm-mode-response-expected":0,)"
                 R"("rrm-mode-response-count":0,"rrm-config-changed-expected":0,)"
                 R"("rrm-config-changed-count":0,"timer-request-modes-expected":0,)"
                 R"("timer-request-modes-count":0,"timer-request-scan-expected":0,)"
                 R"("timer-request-scan-count":0,"timer-optimize-expected":0,)"
                 R"("timer-optimize-count":0},"ap-count":0,"unanswered-ap-count":0,)"
                 R"("deleted-ap-count":0,"queue-size":0,"rrm-status":0,"fbt-status":0,"aps":[],)"
                 R"("unanswered-aps":[],"deleted-aps":[]}})");
}

// Fills all three AP maps and sets metrics and planning states by hand, then reads them back from
// both the details object and the full form.
TEST(RrmWorkerStatus, DetailsCountsMetricsAndApLists)
{
    DomainFixture domain;
    // Two APs subscribe, one of them loses its session; the third is held
    // as unanswered.
    ApSpec first = ApSpec::typical("02:00:00:00:01:00", "d", 1, 1);
    ApSpec second = ApSpec::typical("02:00:00:00:02:00", "d", 1, 1);
    ApSpec third = ApSpec::typical("02:00:00:00:03:00", "d", 1, 1);
    domain.from_ap(first.subscribe_request(), 1);
    domain.from_ap(second.subscribe_request(), 2);
    domain.from_ap(third.subscribe_request(), 3);
    // Dropping connection 2 ends the second AP's session; the test expects that AP in the deleted
    // map, which makes deleted-ap-count 1.
    domain.drop(2);
    auto held = domain.find(domain.worker->aps, "02:00:00:00:03:00");
    // The third AP is moved by hand: it is erased from aps by its base MAC and inserted under the
    // same key into unanswered_aps, so each map ends up holding exactly one AP.
    domain.worker->aps.erase(held->base_mac);
    domain.worker->unanswered_aps.insert(held->base_mac, held);

    domain.worker->config_changed_metric.count = 3;
    // The expected value is total_us divided by count in integer arithmetic: 1000 / 3 gives 333
    // here, and 70 / 7 gives 10 for the mode responses below.
    domain.worker->config_changed_metric.total_us = 1000;  // 1000 / 3 = 333
    domain.tpc().mode_response_metric.count = 7;
    domain.tpc().mode_response_metric.total_us = 70;       // 10
    // The subworker's state and fbt_status are what the details report as rrm-status and
    // fbt-status, so 4 and 1 must come back unchanged.
    domain.tpc().state = 4;
    domain.tpc().fbt_status = 1;

    rrm::JsonWriter out("");
    domain.worker->to_json(out);
    const rrm::JsonReader json(out.to_string());
    const rrm::JsonReader details = json.child("details");
    EXPECT_STREQ(details.get_string("name"), "d");
    const rrm::JsonReader metrics = details.child("metrics");
    EXPECT_EQ(metrics.get_int("rrm-config-changed-expected"), 333);
    EXPECT_EQ(metrics.get_int("rrm-config-changed-count"), 3);
    EXPECT_EQ(metrics.get_int("rrm-mode-response-expected"), 10);
    EXPECT_EQ(metrics.get_int("rrm-mode-response-count"), 7);
    EXPECT_EQ(details.get_int("ap-count"), 1);
    EXPECT_EQ(details.get_int("unanswered-ap-count"), 1);
    EXPECT_EQ(details.get_int("deleted-ap-count"), 1);
    EXPECT_EQ(details.get_int("rrm-status"), 4);
    EXPECT_EQ(details.get_int("fbt-status"), 1);
    struct List {
        const char* key;
        const char* mac;
    };
    // Each list is expected to hold only the AP placed in its map, with the serial built as "SN-"
    // followed by that AP's MAC.
    for (const List& list : {List{"aps", "02:00:00:00:01:00"},
                             List{"unanswered-aps", "02:00:00:00:03:00"},
                             List{"deleted-aps", "02:00:00:00:02:00"}}) {
        SCOPED_TRACE(list.key);
        const rrm::JsonReader entries = details.child(list.key);
        ASSERT_EQ(entries.size(), 1);
        const rrm::JsonReader ap = entries.child(0);
        EXPECT_STREQ(ap.get_string("board"), "tavik-ap");
        EXPECT_STREQ(ap.get_string("mac"), list.mac);
        EXPECT_EQ(std::string(ap.get_string("serial")), std::string("SN-") + list.mac);
        EXPECT_STREQ(ap.get_string("hw"), "rev-a");
        EXPECT_EQ(ap.child("radios").size(), 3);  // all three, enabled or not
    }

    // The full form: "details" first, then the AP states of the three maps.
    rrm::JsonWriter full("");
    // The full form starts with the same details object and then appends each map's AP states; the
    // text offsets below check that aps, unanswered-aps and deleted-aps follow in that order.
    domain.worker->to_json_full(full);
    const rrm::JsonReader all(full.to_string());
    const std::string text = full.to_string();
    EXPECT_EQ(text.find("{\"details\":"), 0u);
    const size_t at_aps = text.find(",\"aps\":[{\"mac\":\"02:00:00:00:01:00\"");
    const size_t at_unanswered = text.find(",\"unanswered-aps\":[{\"mac\":\"02:00:00:00:03:00\"");
    const size_t at_deleted = text.find(",\"deleted-aps\":[{\"mac\":\"02:00:00:00:02:00\"");
    ASSERT_NE(at_aps, std::string::npos);
    ASSERT_NE(at_unanswered, std::string::npos);
    ASSERT_NE(at_deleted, std::string::npos);
    EXPECT_LT(at_aps, at_unanswered);
    EXPECT_LT(at_unanswered, at_deleted);
    // In the full form each AP's radios object carries an interfaces array, again with all three
    // radios.
    EXPECT_EQ(all.child("aps").child(0).child("radios").child("interfaces").size(), 3);
}

// A backup puts the planning states back (the planning is held, so the
// management API cannot force an optimisation meanwhile) and every AP of
// the three lists into the deleted map; a list that is missing is passed
// over, and an AP whose MAC ranges do not fit is left out.
TEST(RrmWorkerStatus, RestoreTakesThePlanningStatesAndTheApsOfEveryList)
{
    // Each case gives the backup text, the rrm-status and fbt-status it should restore, and the
    // sorted MACs expected in the deleted map.
    struct Case {
        const char* what;
        const char* backup;
        int state;
        int fbt;
        std::vector<std::string> restored;
    };
    // In the first case the AP at 00:11:22:33:44:80 has ap-mac-count 0 and is refused, so only
    // ...60 and ...70 remain; in the second case the null lists add nothing and the absent states
    // read as 0.
    const Case cases[] = {
        {"a scan under way, no \"aps\"",
         R"({"rrm-status":3,"fbt-status":1,)"
         R"("unanswered-aps":[{"mac":"00:11:22:33:44:60","board":"b","hw":"h","serial":"s2"}],)"
         R"("deleted-aps":[{"mac":"00:11:22:33:44:70","board":"b","hw":"h","serial":"s3"},)"
         R"({"mac":"00:11:22:33:44:80","board":"b","hw":"h","serial":"s4","ap-mac-count":0}]})",
         3, 1, {"00:11:22:33:44:60", "00:11:22:33:44:70"}},
        {"idle, null lists",
         R"({"aps":null,"unanswered-aps":null,)"
         R"("deleted-aps":[{"mac":"00:11:22:33:44:70","board":"b","hw":"h","serial":"s3"}]})",
         0, 0, {"00:11:22:33:44:70"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DomainFixture domain;
        domain.worker->restore_domain_state(rrm::JsonReader(c.backup));
        std::vector<std::string> restored;
        // The map's iteration order is not guaranteed, so the MACs are collected and sorted before
        // they are compared.
        for (const auto& entry : domain.worker->aps_to_delete.table)
            restored.push_back(rrm::mac_to_string(entry.first));
        std::sort(restored.begin(), restored.end());
        EXPECT_EQ(c.restored, restored);

        rrm::JsonWriter out("");
        domain.worker->to_json(out);
        const rrm::JsonReader root(out.to_string());
        const rrm::JsonReader details = root.child("details");
        EXPECT_EQ(c.state, details.get_int("rrm-status"));
        EXPECT_EQ(c.fbt, details.get_int("fbt-status"));
        // Every accepted AP of any list lands in the deleted map, so deleted-ap-count must equal
        // the number of expected MACs.
        EXPECT_EQ(static_cast<int>(c.restored.size()), details.get_int("deleted-ap-count"));

        // Held for the away time whatever the state: no forced optimisation.
        EXPECT_FALSE(domain.worker->force_optimization());
        // The refusal is logged together with the restored state, which shows the hold applies to
        // state 3 as well as to idle.
        EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_DEBUG, "NOT Planning optimization domain d status " +
                                                             std::to_string(c.state)));
    }
}

TEST(RrmWorkerStatus, ARestoredApWhoseMacRangesDoNotFitIsLeftOutAndReported)
{
    DomainFixture domain;
    domain.worker->restore_domain_state(rrm::JsonReader(
        R"({"deleted-aps":[{"mac":"00:11:22:33:44:80","board":"b","hw":"h","serial":"s4",)"
        R"("ap-mac-count":0}]})"));
    // The refused AP leaves nothing behind in the deleted map.
    EXPECT_TRUE(domain.worker->aps_to_delete.empty());
    EXPECT_TRUE(domain.log.has(rrm::LOG_LEVEL_ERROR,
                               "Can't restore ap '00:11:22:33:44:80' from backup due to invalid "
                               "MAC parameters: Invalid ap-mac-count(0)"));
    // The loop counts the matching events, so the invalid-MAC-parameters event must be raised
    // exactly once and carry the AP's MAC as its details.
    size_t reported = 0;
    for (const auto& e : domain.log.events())
        reported += e.code == rrm::EVENT_INVALID_MAC_PARAMS && e.details == "00:11:22:33:44:80";
    EXPECT_EQ(1u, reported);
}

}  // namespace
