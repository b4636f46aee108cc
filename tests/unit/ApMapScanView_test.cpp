/*
 * Tests how ApMap turns an AP's "rf-environment" answer into that AP's scan view. BSSIDs the map's
 * own index knows go to visible_members and all others to visible_rogue, with bands inferred from
 * channels, several scans merged, and a bound on distinct BSSIDs. The ScanView fixture indexes one
 * known AP with a 5 GHz radio and adds a viewer. respond wraps an rf-environment in a whole
 * rrm-response and passes its child to update_rf_environment. Later tests cover DCA channel
 * counting, channel changes reaching other APs' views, radio matching, and the same bound when a
 * backup is restored.
 */
#include "ApMap.h"

#include "DomainConfig.h"
#include "ElementRecords.h"
#include "JsonReader.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using rrm::ApEntry;
using rrm::ApMap;
using rrm::JsonReader;
using rrm::mac_from_string;
using rrm::MacAddress;
using rrm::Neighbour;
using rrm::NeighbourMap;

class ScanView : public ::testing::Test {
protected:
    // Radio 1 of `known` is 00:11:22:33:44:50 (base + 16); its VAP 44:51.
    void SetUp() override
    {
        known = add_ap("00:11:22:33:44:40");
        rrm::Radio& radio = known->radios.radios[1];
        radio.status = true;
        radio.band = rrm::BAND_5G;
        radio.channel = 36;
        radio.vaps.set("corp", rrm::Vap(1, "corp", mac_from_string("00:11:22:33:44:51"), true,
                                        false, false));
        // insert in add_ap ran before the radio and its VAP got their MACs and status, so the AP
        // is reindexed here to make 44:50 and 44:51 known BSSIDs.
        map.reindex_ap(known);
        viewer = add_ap("00:aa:00:00:00:00");
        log.clear();  // the index's own trace lines
    }

    std::shared_ptr<ApEntry> add_ap(const char* base)
    {
        // Every AP shares the fixture's config, so a test that changes config changes it for all
        // of them.
        auto ap = std::make_shared<ApEntry>(&config, mac_from_string(base), rrm::null_session);
        map.insert(ap->base_mac, ap);
        return ap;
    }

    // Feeds the "rf-environment" of a whole "rrm-response" to the viewer.
    void respond(const std::string& rf_environment)
    {
        const std::string text = R"({"service":"rrm","version":"2.4","cmd":"rrm-response",)"
                                 R"("ap-mac":"00:AA:00:00:00:00","rf-environment":)" +
                                 rf_environment + "}";
        JsonReader message(text.c_str());
        // An ASSERT in this void helper only returns from respond, so the calling test goes on
        // after a parse failure.
        ASSERT_FALSE(message.is_null()) << text;
        map.update_rf_environment(*viewer, message.child("rf-environment"));
    }

    // Something heard before, to see what a response keeps.
    void seed_view()
    {
        // The seeded signals are -1 and -2, values no response sends, so a test can tell a kept
        // seed by dbm_signal alone.
        viewer->visible_members.insert(mac_from_string("00:11:22:33:44:50"),
                                       Neighbour(-1, 1, 2, 20, 1, 256));
        viewer->visible_rogue.insert(mac_from_string("0e:00:00:00:00:01"),
                                     Neighbour(-2, 2, 2, 20, 2, 256));
    }

    rrm::DomainConfig config;
    ApMap map;
    std::shared_ptr<ApEntry> known;
    std::shared_ptr<ApEntry> viewer;
    testsupport::LogCapture log;
};

const MacAddress RADIO = mac_from_string("00:11:22:33:44:50");
const MacAddress VAP = mac_from_string("00:11:22:33:44:51");
const MacAddress ROGUE = mac_from_string("aa:bb:cc:dd:ee:01");

TEST_F(ScanView, OneScanSortsMembersFromRogues)
{
    seed_view();
    respond(R"([[
        {"bssid":"00:11:22:33:44:50","channel":36,"rssi":-60,"bandwidth":80,"tx-power":20,"primary-channel":"lu"},
        {"bssid":"00:11:22:33:44:51","channel":36,"rssi":-61,"bandwidth":80,"tx-power":20,"band":5,"primary-channel":"upper"},
        {"bssid":"AA:BB:CC:DD:EE:01","channel":6,"rssi":-75,"bandwidth":20,"tx-power":17}
    ]])");

    ASSERT_EQ(2u, viewer->visible_members.size());
    // No band was sent, but channel 36 gives band 5; "lu" leaves the last field at 256, and only
    // "upper" gives 512, as the next record shows.
    EXPECT_EQ(Neighbour(-60, 36, 5, 80, 20, 256), viewer->visible_members.table.at(RADIO));
    EXPECT_EQ(Neighbour(-61, 36, 5, 80, 20, 512), viewer->visible_members.table.at(VAP));
    ASSERT_EQ(1u, viewer->visible_rogue.size());
    // The BSSID was sent in upper case and is still found under the lower-case constant; channel 6
    // gives band 2.
    EXPECT_EQ(Neighbour(-75, 6, 2, 20, 17, 256), viewer->visible_rogue.table.at(ROGUE));
    EXPECT_TRUE(log.records().empty());  // bands inferred silently
}

TEST_F(ScanView, EntryFields)
{
    struct Case {
        const char* entry;
        Neighbour expected;
    };
    // Band follows channel: 14 gives 2, 165 gives 5, 166 and 233 give 6. Only the exact string
    // "upper" sets 512. Numeric fields sent as strings or booleans are still read: "11" becomes
    // 11, true becomes 1 and "40" becomes 40, while 1.5 for tx-power gives 0.
    const Case cases[] = {
        {R"({"primary-channel":"upper","channel":1})", Neighbour(0, 1, 2, 0, 0, 512)},
        {R"({"primary-channel":"Upper","channel":1})", Neighbour(0, 1, 2, 0, 0, 256)},
        {R"({"primary-channel":"lower","channel":1})", Neighbour(0, 1, 2, 0, 0, 256)},
        {R"({"primary-channel":"uu","channel":1})", Neighbour(0, 1, 2, 0, 0, 256)},
        {R"({"primary-channel":7,"channel":1})", Neighbour(0, 1, 2, 0, 0, 256)},
        {R"({"channel":14})", Neighbour(0, 14, 2, 0, 0, 256)},
        {R"({"channel":165})", Neighbour(0, 165, 5, 0, 0, 256)},
        {R"({"channel":166})", Neighbour(0, 166, 6, 0, 0, 256)},
        {R"({"channel":233})", Neighbour(0, 233, 6, 0, 0, 256)},
        // A given band is taken as read, never inferred.
        {R"({"channel":36,"band":null})", Neighbour(0, 36, 0, 0, 0, 256)},
        {R"({"channel":36,"band":"6"})", Neighbour(0, 36, 6, 0, 0, 256)},
        {R"({"channel":36,"band":[5]})", Neighbour(0, 36, 0, 0, 0, 256)},
        {R"({"channel":"11","rssi":true,"tx-power":1.5,"bandwidth":"40"})",
         Neighbour(1, 11, 2, 40, 0, 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        // Every entry lacks a bssid and is stored under a default MacAddress, and the size check
        // of 1 shows each response replaces the view rather than adding to it.
        respond(std::string("[[") + c.entry + "]]");
        ASSERT_EQ(1u, viewer->visible_rogue.size());
        EXPECT_EQ(c.expected, viewer->visible_rogue.table.at(MacAddress{}));
    }
    EXPECT_TRUE(log.records().empty());
}

TEST_F(ScanView, WarningForEntryWithoutBand)
{
    // Channels 0 and 20 give no inferred band, so each of the first two entries logs a Warning.
    // The third sends "band":null, which counts as a given band, so it logs nothing even on
    // channel 0.
    respond(R"([[
        {"bssid":"aa:bb:cc:dd:ee:01","channel":0,"rssi":-70,"bandwidth":20},
        {"channel":20},
        {"bssid":"aa:bb:cc:dd:ee:03","channel":0,"band":null}
    ]])");
    const auto records = log.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(rrm::LOG_LEVEL_WARNING, records[0].level);
    EXPECT_EQ("server/lib/ApMap.cpp", records[0].file);
    EXPECT_EQ("fill_from_json_rf_environment", records[0].func);
    EXPECT_EQ("rf-environment entry without band: bssid=aa:bb:cc:dd:ee:01 channel=0 "
              "bandwidth=20 rssi=-70",
              records[0].text);
    // A missing bssid, bandwidth or rssi is printed as empty or 0.
    EXPECT_EQ("rf-environment entry without band: bssid= channel=20 bandwidth=0 rssi=0",
              records[1].text);
    EXPECT_EQ(0, viewer->visible_rogue.table.at(ROGUE).band);
    EXPECT_EQ(3u, viewer->visible_rogue.size());
}

TEST_F(ScanView, BssidForms)
{
    // The first entry matches the known radio with the other locally administered bit. The
    // hyphenated form is not read as a MAC. The last entry repeats the third in upper case, so it
    // is a duplicate.
    respond(R"([[
        {"bssid":"02:11:22:33:44:50","channel":36,"rssi":-60},
        {"bssid":"00-11-22-33-44-51","channel":36,"rssi":-61},
        {"bssid":"aa:bb:cc:dd:ee:01","channel":6,"rssi":-70},
        {"bssid":"AA:BB:CC:DD:EE:01","channel":11,"rssi":-80}
    ]])");
    // Known with the other locally-administered bit: a member, stored as heard.
    ASSERT_EQ(1u, viewer->visible_members.size());
    EXPECT_EQ(-60, viewer->visible_members.table.at(mac_from_string("02:11:22:33:44:50"))
                       .dbm_signal);
    // Hyphens read as 00:..:00; the first record of a BSSID stays.
    ASSERT_EQ(2u, viewer->visible_rogue.size());
    EXPECT_EQ(-61, viewer->visible_rogue.table.at(MacAddress{}).dbm_signal);
    EXPECT_EQ(6, viewer->visible_rogue.table.at(ROGUE).channel);
}

TEST_F(ScanView, ClassifiesAgainstThisMapOnly)
{
    // The deleted map knows this AP by its base MAC, yet respond consults only `map`, so the heard
    // BSSID is a rogue.
    ApMap deleted;
    auto away = std::make_shared<ApEntry>(&config, mac_from_string("00:22:00:00:00:00"),
                                          rrm::null_session);
    away->radios.radios[0].status = true;
    deleted.insert(away->base_mac, away);
    ASSERT_TRUE(deleted.find_ap_by_bssid(away->base_mac));

    respond(R"([[{"bssid":"00:22:00:00:00:00","channel":6}]])");
    EXPECT_TRUE(viewer->visible_members.empty());
    EXPECT_EQ(1u, viewer->visible_rogue.table.count(away->base_mac));
}

TEST_F(ScanView, SeveralScansMerge)
{
    // The member is heard in two scans. Its signal is the integer mean of the per-scan samples:
    // (-61 + -64) / 2 = -62, truncated toward zero. Channel and bandwidth come from the later
    // scan, and the empty scan adds no sample.
    respond(R"([
        [{"bssid":"00:11:22:33:44:50","channel":36,"rssi":-61,"bandwidth":80},
         {"bssid":"aa:bb:cc:dd:ee:01","channel":6,"rssi":-70}],
        [{"bssid":"00:11:22:33:44:50","channel":40,"rssi":-64,"bandwidth":40}],
        []
    ])");
    ASSERT_EQ(1u, viewer->visible_members.size());
    EXPECT_EQ(Neighbour(-62, 40, 5, 40, 0, 256), viewer->visible_members.table.at(RADIO));
    ASSERT_EQ(1u, viewer->visible_rogue.size());
    EXPECT_EQ(-70, viewer->visible_rogue.table.at(ROGUE).dbm_signal);

    // The same BSSID twice in one scan: its first record is that scan's sample.
    respond(R"([
        [{"bssid":"00:11:22:33:44:50","channel":36,"rssi":-60},
         {"bssid":"00:11:22:33:44:50","channel":36,"rssi":-10}],
        [{"bssid":"00:11:22:33:44:50","channel":36,"rssi":-62}]
    ])");
    // Only the first records of the two scans count: (-60 + -62) / 2 = -61; the -10 record is
    // ignored.
    EXPECT_EQ(-61, viewer->visible_members.table.at(RADIO).dbm_signal);
}

TEST_F(ScanView, WhatChangesTheView)
{
    const char* e1 = R"({"bssid":"00:11:22:33:44:50","channel":36,"rssi":-60})";
    const char* e3 = R"({"bssid":"aa:bb:cc:dd:ee:01","channel":6,"rssi":-70})";
    struct Case {
        std::string rf_environment;  // empty: the member is left out
        size_t members;
        size_t rogue;
        bool seeded_view_kept;
    };
    // A missing or null rf-environment, or any null scan, leaves the seeded view as it was. A null
    // entry inside a scan still replaces the view, and there only e1 is stored. Every other shape
    // clears both maps.
    const Case cases[] = {
        {"", 1, 1, true},
        {"null", 1, 1, true},
        {"[null]", 1, 1, true},
        {std::string("[[") + e1 + "],null]", 1, 1, true},
        {std::string("[[") + e1 + ",null," + e3 + "]]", 1, 0, false},
        {"[]", 0, 0, false},
        {"[[]]", 0, 0, false},
        {"{}", 0, 0, false},
        {R"({"a":[[1]]})", 0, 0, false},
        {"\"text\"", 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rf_environment);
        viewer->visible_members.clear();
        viewer->visible_rogue.clear();
        seed_view();
        if (c.rf_environment.empty()) {
            // This message has no rf-environment, so the child passed on is the missing member.
            JsonReader message(R"({"cmd":"rrm-response"})");
            map.update_rf_environment(*viewer, message.child("rf-environment"));
        } else {
            respond(c.rf_environment);
        }
        EXPECT_EQ(c.members, viewer->visible_members.size());
        EXPECT_EQ(c.rogue, viewer->visible_rogue.size());
        if (c.seeded_view_kept) {
            EXPECT_EQ(-1, viewer->visible_members.table.at(RADIO).dbm_signal);
        }
    }
}

TEST_F(ScanView, CountNeighbourChannels)
{
    // The count is 4: 6 counts once, and 0, -1 and 256 do not count.
    const int channels[] = {1, 6, 6, 36, 0, -1, 255, 256};
    uint8_t last = 0;
    for (int ch : channels) {
        MacAddress m = RADIO;
        // Each member gets its own last octet so that the eight inserts stay distinct.
        m.octets[5] = ++last;
        viewer->visible_members.insert(m, Neighbour(-50, ch, 2, 20, 0, 256));
    }
    // Rogues do not count.
    viewer->visible_rogue.insert(ROGUE, Neighbour(-50, 11, 2, 20, 0, 256));
    rrm::Radio& radio = viewer->radios.radios[0];
    radio.count_neighbour_channels(*viewer);
    EXPECT_EQ(4, radio.dca_channel_count);  // 1, 6, 36, 255

    viewer->visible_members.clear();
    radio.count_neighbour_channels(*viewer);
    EXPECT_EQ(0, radio.dca_channel_count);
}

TEST_F(ScanView, ChangedChannelReachesWhatOthersHear)
{
    // The viewer hears the radio with the other locally-administered bit;
    // a third AP hears both forms; a fourth does not hear it at all.
    respond(R"([[{"bssid":"02:11:22:33:44:50","channel":36,"rssi":-60,"bandwidth":80,"tx-power":20},
                 {"bssid":"00:11:22:33:44:51","channel":36,"rssi":-62}]])");
    // `both` holds RADIO in both forms; `deaf` holds only a rogue BSSID.
    auto both = add_ap("00:bb:00:00:00:00");
    both->visible_members.insert(RADIO, Neighbour(-70, 36, 5, 80, 20, 256));
    both->visible_members.insert(mac_from_string("02:11:22:33:44:50"),
                                 Neighbour(-71, 36, 5, 80, 20, 256));
    auto deaf = add_ap("00:cc:00:00:00:00");
    deaf->visible_members.insert(ROGUE, Neighbour(-70, 6, 2, 20, 20, 256));

    const rrm::Radio& moved = known->radios.radios[1];
    // The call takes the whole table of APs, and it changes what the other APs hear, not the radio
    // itself.
    moved.update_neighbour_channel(map.table, moved.mac, 44);

    // The viewer holds only the flipped form, so that record takes channel 44 and keeps its other
    // fields.
    EXPECT_EQ(Neighbour(-60, 44, 5, 80, 20, 256),
              viewer->visible_members.table.at(mac_from_string("02:11:22:33:44:50")));
    EXPECT_EQ(36, viewer->visible_members.table.at(VAP).channel);  // the VAP record stays
    // An exact record wins over the flipped one.
    EXPECT_EQ(44, both->visible_members.table.at(RADIO).channel);
    EXPECT_EQ(36, both->visible_members.table.at(mac_from_string("02:11:22:33:44:50")).channel);
    EXPECT_EQ(Neighbour(-70, 6, 2, 20, 20, 256), deaf->visible_members.table.at(ROGUE));
    EXPECT_EQ(1u, deaf->visible_members.size());

    // The channel assignment then counts the new channel.
    rrm::Radio& ranking = viewer->radios.radios[0];
    ranking.count_neighbour_channels(*viewer);
    // The viewer's members are now the flipped radio on 44 and the VAP on 36.
    EXPECT_EQ(2, ranking.dca_channel_count);  // 44 and 36
}

TEST_F(ScanView, SeesRadioOfAnotherAp)
{
    // Radio 0 of `known` is disabled but still counts.
    viewer->visible_members.insert(mac_from_string("02:11:22:33:44:40"), Neighbour());
    EXPECT_TRUE(viewer->visible_members.contains_radio_of(*known));
    EXPECT_TRUE(viewer->sees_radio_of(known));
    // `known` hears nothing, so the relation runs one way only.
    EXPECT_FALSE(known->sees_radio_of(viewer));
    EXPECT_FALSE(viewer->sees_radio_of(nullptr));

    // A VAP MAC is not a radio MAC.
    viewer->visible_members.clear();
    viewer->visible_members.insert(VAP, Neighbour());
    EXPECT_FALSE(viewer->visible_members.contains_radio_of(*known));
}

// Rogue BSSID number i: 0e:00:00:HH:MM:LL.
std::string rogue_bssid(int i)
{
    char text[32];
    // Each of the three low octets takes one byte of i, so distinct i below 2^24 give distinct
    // BSSIDs.
    std::snprintf(text, sizeof text, "0e:00:00:%02x:%02x:%02x", (i >> 16) & 0xFF, (i >> 8) & 0xFF,
                  i & 0xFF);
    return text;
}

// Scan entries for rogues first .. last - 1, at `rssi`.
std::string rogue_entries(int first, int last, int rssi)
{
    std::string out;
    for (int i = first; i < last; ++i)
        out += std::string(out.empty() ? "" : ",") + R"({"bssid":")" + rogue_bssid(i) +
               R"(","channel":6,"rssi":)" + std::to_string(rssi) + "}";
    return out;
}

// A scan view keeps the first 3,000 distinct BSSIDs of an answer, in its
// order (a real radio hears a few hundred); the rest of the answer is left
// out, with a record counted for the message. A BSSID already kept is not
// "the rest": its later entries count as usual.
TEST_F(ScanView, KeepsTheFirstBssidsOfAnAnswerUpToItsBound)
{
    ASSERT_EQ(3000u, rrm::SCAN_VIEW_MAX_BSSIDS);
    struct Case {
        const char* name;
        std::string rf_environment;
        size_t members, rogues;
        std::string last_kept, first_left_out;
        unsigned long long left_out;
        int rssi_of_an_overlap;  // rogue 1500, when both scans hold it
    };
    const std::string member = R"({"bssid":"00:11:22:33:44:50","channel":36,"rssi":-60})";
    // First case: the member and rogues 0..2998 fill the 3000, so rogues 2999..3099 are left out,
    // 101 in all. Second case: rogues 0..2999 fill the bound, the member is the first new BSSID
    // and is left out, and the repeated rogue 5 is not counted. Third case: rogues 1000..1999 are
    // heard in both scans.
    const Case cases[] = {
        {"one scan: the member, then 3,100 rogues",
         "[[" + member + "," + rogue_entries(0, 3100, -70) + "]]", 1, 2999, rogue_bssid(2998),
         rogue_bssid(2999), 101, 0},
        {"a kept BSSID again past the bound is no new one",
         "[[" + rogue_entries(0, 3000, -70) + "," + member + "," +
             R"({"bssid":")" + rogue_bssid(5) + R"(","channel":11,"rssi":-20})" + "]]",
         0, 3000, rogue_bssid(2999), "00:11:22:33:44:50", 1, 0},
        // The distinct BSSIDs of the answer, across its scans: 0 .. 1,999,
        // then 2,000 .. 2,999 of the second scan; its 3,000 .. 3,499 go.
        {"two scans", "[[" + rogue_entries(0, 2000, -70) + "],[" + rogue_entries(1000, 3500, -50) + "]]",
         0, 3000, rogue_bssid(2999), rogue_bssid(3000), 500, -60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Scope routes the records of this respond call into `records` and ends at the closing
        // brace, before they are read.
        rrm::ElementRecords records;
        {
            rrm::ElementRecords::Scope scope(&records);
            respond(c.rf_environment);
        }
        EXPECT_EQ(c.members, viewer->visible_members.size());
        EXPECT_EQ(c.rogues, viewer->visible_rogue.size());
        EXPECT_EQ(1u, viewer->visible_rogue.table.count(mac_from_string(c.last_kept.c_str())));
        EXPECT_EQ(0u, viewer->visible_rogue.table.count(mac_from_string(c.first_left_out.c_str())));
        EXPECT_EQ(0u, viewer->visible_members.table.count(mac_from_string(c.first_left_out.c_str())));
        const auto& counted = records[rrm::ListElement::SCAN_TOO_MANY];
        EXPECT_EQ(c.left_out, counted.count);
        // The message names only the first BSSID left out, while count holds the total.
        EXPECT_EQ("rf-environment entry bssid=" + c.first_left_out +
                      " left out: a scan view keeps at most 3000 BSSIDs",
                  counted.first);
        if (c.rssi_of_an_overlap != 0) {
            // Rogue 1500 was heard at -70 and at -50, so its mean is -60.
            EXPECT_EQ(c.rssi_of_an_overlap,
                      viewer->visible_rogue.table.at(mac_from_string(rogue_bssid(1500).c_str())).dbm_signal);
        }
        // The heard index follows the view.
        EXPECT_EQ(c.members, map.heard.size());
    }
}

// A backup's scan view is read under the same bound: the first 3,000
// BSSIDs, members first, and one Warning for the AP.
TEST_F(ScanView, BackupKeepsTheFirstBssidsUpToTheBound)
{
    auto state_array = [](int first, int last) {
        std::string out = "[";
        for (int i = first; i < last; ++i)
            out += std::string(i == first ? "" : ",") + R"({"mac":")" + rogue_bssid(i) +
                   R"(","channel":6,"dbm-signal":-70})";
        return out + "]";
    };
    // The backup holds 2000 members and then 2500 rogues. Members are read first, so all 2000 are
    // kept, then rogues 2000..2999; the remaining 1500 are left out.
    const std::string element = R"({"mac":"00:aa:00:00:00:00","visible-members":)" +
                                state_array(0, 2000) + R"(,"visible-rogue":)" +
                                state_array(2000, 4500) + "}";
    rrm::ChannelSets sets;
    ApEntry restored(&config, mac_from_string("00:aa:00:00:00:00"), rrm::null_session);
    restored.restore(JsonReader(element.c_str()), sets);
    EXPECT_EQ(2000u, restored.visible_members.size());
    EXPECT_EQ(1000u, restored.visible_rogue.size());
    EXPECT_EQ(1u, restored.visible_rogue.table.count(mac_from_string(rogue_bssid(2999).c_str())));
    // A single Warning names the AP and the total left out, instead of one line for each BSSID.
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_WARNING,
                        "AP 00:AA:00:00:00:00: 1500 heard BSSIDs of its backup left out: a scan "
                        "view keeps at most 3000"));
}

}  // namespace
