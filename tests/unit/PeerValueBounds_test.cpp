// What an AP sends is kept only as it can be, and a list in its message
// makes a few records, not one per element: a domain worker fed by hand.
//
// The bounds come from outside the code: an R0 key holder has 1 to 48
// octets and an SSID 1 to 32 (IEEE 802.11), a model name and a hardware
// revision at most 255 (the Entity MIB's SnmpAdminString).

#include "DomainFixture.h"
#include "JsonReader.h"
#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::ApSpec;
using testsupport::DomainFixture;
using testsupport::SimRadio;
using testsupport::SimVap;

int64_t fake_now = 5000;
int64_t fake_clock() { return fake_now; }

rrm::DomainConfig quiet_settings()
{
    rrm::DomainConfig settings;
    settings.use_optimization_event = false;
    return settings;
}

// An AP with one 2.4 GHz radio (MAC 02:00:00:00:01:00, 16 VAP MACs) and no
// VAP.
ApSpec plain_ap()
{
    ApSpec spec;
    spec.mac = "02:00:00:00:01:00";
    spec.domain = "d";
    SimRadio radio;
    radio.id = 0;
    radio.channel = 6;
    radio.band = 2;
    spec.radios.push_back(radio);
    return spec;
}

// The message `text` with `elements` spliced into its "radios" array after
// the first radio.
std::string with_radio_elements(const std::string& text, const std::string& elements)
{
    const std::string marker = "\"radios\":[";
    std::string out = text;
    int depth = 0;
    for (size_t i = out.find(marker) + marker.size(); i < out.size(); ++i) {
        if (out[i] == '{') {
            ++depth;
        } else if (out[i] == '}' && --depth == 0) {
            out.insert(i + 1, elements);
            break;
        }
    }
    return out;
}

std::vector<std::string> records_of(const DomainFixture& domain, int level)
{
    std::vector<std::string> out;
    for (const auto& r : domain.log.records())
        if (r.level == level)
            out.push_back(r.text);
    return out;
}

std::string repeat(const std::string& element, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += element;
    return out;
}

// Each kind of record a list can make element by element is written once
// for the message, with the count of its elements, and then at the pace of
// the records a peer can repeat: one per 10 s per kind, the next saying how
// many were held back.
TEST(PeerValueBounds, AListMakesOneRecordPerKindAndMessage)
{
    const ApSpec spec = plain_ap();
    std::string vaps_left_out;  // MAC and default MAC outside the pool: ids 16 and up
    for (int i = 0; i < 20000; ++i)
        vaps_left_out += R"(,{"id":)" + std::to_string(16 + i) + R"(,"ssid":"s)" +
                         std::to_string(i) + R"(","mac":"00:00:00:00:00:01"})";
    std::string vaps_replaced;  // MAC outside, default inside: ids 0..15
    for (int i = 0; i < 16; ++i)
        vaps_replaced += R"(,{"id":)" + std::to_string(i % 16) + R"(,"ssid":"r)" +
                         std::to_string(i) + R"(","mac":"00:00:00:00:00:01"})";
    struct Case {
        const char* what;
        std::string elements;  // spliced after radio 0
        int level;
        std::string first;     // the first element's record
        unsigned long long count;
        const char* unit;
        size_t vap_events;
    } cases[] = {
        {"radios with ids no radio has", repeat(R"(,{"id":9})", 60000),
         rrm::LOG_LEVEL_WARNING, "Skip invalid radio id=9, radios_count=3", 60000,
         "radio elements", 0},
        {"radios whose band cannot be placed", repeat(R"(,{"id":1,"status":1,"channel":20})", 500),
         rrm::LOG_LEVEL_WARNING,
         "radio message without band and band cannot be inferred: mac=02:00:00:00:01:10 id=1 "
         "channel=20",
         500, "radio elements", 0},
        {"VAPs left out for their MAC",
         R"(,{"id":1,"status":1,"channel":36,"band":5,"vaps":[)" + vaps_left_out.substr(1) + "]}",
         rrm::LOG_LEVEL_ERROR,
         "Invalid VAP MAC 00:00:00:00:00:01: radio.mac=02:00:00:00:01:10, "
         "radio.max_mac_count=16",
         20000, "VAPs", 1},
        {"VAPs given their default MAC",
         R"(,{"id":1,"status":1,"channel":36,"band":5,"vaps":[)" + vaps_replaced.substr(1) + "]}",
         rrm::LOG_LEVEL_WARNING,
         "VAP MAC 00:00:00:00:00:01 outside radio pool [02:00:00:00:01:10, +16), using "
         "02:00:00:00:01:10 for ssid=r0",
         16, "VAPs", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DomainFixture domain(quiet_settings());
        domain.worker->timers.set_clock(&fake_clock);
        const std::string tail = " such " + std::string(c.unit) +
                                 " in the message of 02:00:00:00:01:00, ";
        domain.from_ap(with_radio_elements(spec.subscribe_request(), c.elements), 1);
        EXPECT_EQ(records_of(domain, c.level),
                  (std::vector<std::string>{c.first + " (" + std::to_string(c.count) + tail +
                                            "0 more such records since the last)"}));
        EXPECT_EQ(domain.log.event_count(rrm::EVENT_INVALID_VAP_MAC), c.vap_events);

        // The same list again (the AP's next report) within the period: held
        // back, the event still raised; a period later, written with the
        // count of those held back.
        ApSpec again = spec;
        domain.log.clear();
        domain.from_ap(with_radio_elements(again.config_changed(), c.elements), 1);
        EXPECT_TRUE(records_of(domain, c.level).empty());
        EXPECT_EQ(domain.log.event_count(rrm::EVENT_INVALID_VAP_MAC), c.vap_events);
        fake_now += 10;
        domain.from_ap(with_radio_elements(again.config_changed(), c.elements), 1);
        // A message read twice (on the side to compare, then for good)
        // counts its elements once.
        EXPECT_EQ(records_of(domain, c.level),
                  (std::vector<std::string>{c.first + " (" + std::to_string(c.count) + tail +
                                            "1 more such records since the last)"}));
        fake_now += 10;
    }
}

TEST(PeerValueBounds, ScanEntriesWithoutBandMakeOneRecord)
{
    DomainFixture domain(quiet_settings());
    domain.worker->timers.set_clock(&fake_clock);
    ApSpec spec = plain_ap();
    domain.from_ap(spec.subscribe_request(), 1);
    std::string entries;
    for (int i = 0; i < 3000; ++i)
        entries += std::string(i ? "," : "") + R"({"bssid":"0a:00:00:00:00:01","channel":20})";
    spec.rf_environment = "[[" + entries + "]]";
    // Scan results are taken while a cycle waits for them.
    domain.tpc().state = rrm::STATE_SCAN;
    domain.log.clear();
    domain.from_ap(spec.scan_response(), 1);
    EXPECT_EQ(records_of(domain, rrm::LOG_LEVEL_WARNING),
              (std::vector<std::string>{
                  "rf-environment entry without band: bssid=0a:00:00:00:00:01 channel=20 "
                  "bandwidth=0 rssi=0 (3000 such rf-environment entries in the message of "
                  "02:00:00:00:01:00, 0 more such records since the last)"}));
}

// An identity is taken only as the server keeps it: board and hw of 1 to
// 255 bytes, a serial of 1 to 48 (it becomes the R0 key holder of every
// VAP that names none). Past that a subscription is refused as one
// without the value is.
TEST(PeerValueBounds, FactoryTextsLongerThanTheyCanBeAreRefusedAsMissingOnes)
{
    struct Case {
        const char* what;
        std::string board, hw, serial;
        bool taken;
    } cases[] = {
        {"the longest of each", std::string(255, 'b'), std::string(255, 'h'),
         std::string(48, 's'), true},
        {"a board of 256 bytes", std::string(256, 'b'), "h", "s", false},
        {"a hw of 256 bytes", "b", std::string(256, 'h'), "s", false},
        {"a serial of 49 bytes", "b", "h", std::string(49, 's'), false},
        {"a serial of 0.9 MB", "b", "h", std::string(900000, 's'), false},
        {"a serial holding a NUL byte", "b", "h", "s\\u0000t", false},
        {"an empty serial", "b", "h", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DomainFixture domain(quiet_settings());
        ApSpec spec = plain_ap();
        SimVap vap;
        vap.id = 1;
        vap.ssid = "corp";
        vap.r = true;
        vap.rrb_key = "KEYaaaaaaaaaaaaa";  // no R0: the serial stands for it
        spec.radios[0].vaps.push_back(vap);
        spec.board = c.board;
        spec.hw = c.hw;
        spec.serial = c.serial;
        domain.from_ap(spec.subscribe_request(), 1);
        const rrm::JsonReader answer(domain.last("subscribe-response").c_str());
        EXPECT_STREQ(answer.get_string("status"), c.taken ? "success" : "fail");
        EXPECT_EQ(domain.worker->aps.size(), c.taken ? 1u : 0u);
        if (!c.taken) {
            EXPECT_EQ(answer.get_int("code"), 503);
            continue;
        }
        domain.tpc().fill_missing_key_holders();
        const auto ap = domain.find(domain.worker->aps, spec.mac);
        EXPECT_EQ(ap->radios.radios[0].vaps.find("corp")->fbt_r0_keyholder, c.serial);
    }
}

// An SSID has 1 to 32 octets; a radio keeps at most 16 VAPs, the first 16
// of its list (one Warning for the message with the count of those left
// out), whether they come in a subscription or a backup.
TEST(PeerValueBounds, VapsAreKeptAsARadioCanHaveThem)
{
    DomainFixture domain(quiet_settings());
    domain.worker->timers.set_clock(&fake_clock);
    ApSpec spec = plain_ap();
    spec.radios[0].radio_mac_count = 1;  // every VAP on the radio's own MAC
    spec.ap_mac_count = 48;
    for (const std::string& ssid : {std::string(32, 'a'), std::string(33, 'b'), std::string()}) {
        SimVap vap;
        vap.ssid = ssid;
        spec.radios[0].vaps.push_back(vap);
    }
    for (int i = 0; i < 300; ++i) {
        SimVap vap;
        vap.ssid = "v" + std::to_string(1000 + i);
        spec.radios[0].vaps.push_back(vap);
    }
    domain.from_ap(spec.subscribe_request(), 1);
    const auto ap = domain.find(domain.worker->aps, spec.mac);
    ASSERT_TRUE(ap);
    const rrm::VapMap& vaps = ap->radios.radios[0].vaps;
    EXPECT_EQ(vaps.size(), 16u);
    EXPECT_TRUE(vaps.find(std::string(32, 'a')));
    EXPECT_FALSE(vaps.find(std::string(33, 'b')));
    // The 32-octet SSID and v1000 .. v1014 are kept; v1015 .. v1299 (285)
    // are past the 16.
    EXPECT_TRUE(vaps.find("v1014"));
    EXPECT_FALSE(vaps.find("v1015"));
    EXPECT_EQ(records_of(domain, rrm::LOG_LEVEL_WARNING),
              (std::vector<std::string>{
                  "VAP ssid=v1015 of radio 02:00:00:00:01:00 left out: a radio keeps at most 16 "
                  "VAPs (285 such VAPs in the message of 02:00:00:00:01:00, 0 more such records "
                  "since the last)"}));

    // The AP's state as a backup holds it, with 17 VAPs on the radio: read
    // back with the first 16.
    rrm::JsonWriter state("");
    ap->to_json(state);
    std::string text = state.to_string();
    const std::string last_kept = "\"ssid\":\"v1014\"";
    const size_t at = text.find(last_kept);
    ASSERT_NE(at, std::string::npos);
    const size_t start = text.rfind('{', at);
    const size_t end = text.find('}', at);
    std::string extra = text.substr(start, end + 1 - start);
    extra.replace(extra.find("v1014"), 5, "v1099");
    text.insert(end + 1, "," + extra);
    rrm::ApEntry restored(&domain.worker->config, ap->base_mac, rrm::null_session);
    rrm::ChannelSets sets;
    restored.restore(rrm::JsonReader(text.c_str()), sets);
    EXPECT_EQ(restored.radios.radios[0].vaps.size(), 16u);
    EXPECT_FALSE(restored.radios.radios[0].vaps.find("v1099"));
}

// A known AP may subscribe again (or report its configuration) at will:
// what its message asks to be updated (802.11k, 802.11r) is written once a
// period, both records of one message together, the next saying how many
// messages were held back. (5,000 re-subscriptions wrote 10,000 records.)
TEST(PeerValueBounds, ResubscriptionsOfAKnownApArePaced)
{
    rrm::DomainConfig settings = quiet_settings();
    settings.use_80211k = true;
    settings.use_80211r = true;
    DomainFixture domain(settings);
    domain.worker->timers.set_clock(&fake_clock);
    ApSpec spec = plain_ap();
    SimVap vap;
    vap.ssid = "corp";
    vap.r = true;
    spec.radios[0].vaps.push_back(vap);
    auto written = [&] {
        std::vector<std::string> out;
        for (const std::string& text : records_of(domain, rrm::LOG_LEVEL_INFO))
            if (text.find("process_exists_ap") != std::string::npos)
                out.push_back(text);
        return out;
    };
    domain.from_ap(spec.subscribe_request(), 1);  // new: nothing to compare
    for (int i = 0; i < 5; ++i)
        domain.from_ap(spec.subscribe_request(), 1);
    EXPECT_EQ(written(), (std::vector<std::string>{
                             "process_exists_ap update_802dot11k 0 (0/0) (0 more since the last "
                             "such record)",
                             "process_exists_ap update_802dot11r 0 (0 more since the last such "
                             "record)"}));
    fake_now += 10;
    domain.log.clear();
    domain.from_ap(spec.config_changed(), 1);
    EXPECT_EQ(written(), (std::vector<std::string>{
                             "process_exists_ap update_802dot11k 0 (0/0) (4 more since the last "
                             "such record)",
                             "process_exists_ap update_802dot11r 0 (4 more since the last such "
                             "record)"}));
    // Every one of them was answered all the same.
    EXPECT_EQ(domain.sent("subscribe-response").size(), 6u);
}

// Records a reconnecting peer can repeat at will: a subscription refused
// for its "ap-mac" or its MAC parameters writes one Error a period per kind.
TEST(PeerValueBounds, RefusedSubscriptionsArePaced)
{
    DomainFixture domain(quiet_settings());
    domain.worker->timers.set_clock(&fake_clock);
    ApSpec bad_mac = plain_ap();
    bad_mac.mac = "not-a-mac-at-all!";
    ApSpec bad_count = plain_ap();
    bad_count.ap_mac_count = 0;
    // Each session is refused and closed; the peer comes back on a new one.
    uint32_t session = 10;
    for (int round = 0; round < 3; ++round) {
        domain.from_ap(bad_mac.subscribe_request(), session++);
        domain.from_ap(bad_count.subscribe_request(), session++);
    }
    EXPECT_EQ(records_of(domain, rrm::LOG_LEVEL_ERROR),
              (std::vector<std::string>{
                  "Send subscribe-response 'fail' due to invalid ap-mac 'not-a-mac-at-all!' (0 "
                  "more since the last such record)",
                  "Send subscribe-response 'fail' due to invalid MAC parameters of "
                  "02:00:00:00:01:00: Invalid ap-mac-count(0) (0 more since the last such "
                  "record)"}));
    EXPECT_EQ(domain.log.event_count(rrm::EVENT_INVALID_MAC_PARAMS), 3u);
    fake_now += 10;
    domain.log.clear();
    domain.from_ap(bad_count.subscribe_request(), session++);
    EXPECT_EQ(records_of(domain, rrm::LOG_LEVEL_ERROR),
              (std::vector<std::string>{
                  "Send subscribe-response 'fail' due to invalid MAC parameters of "
                  "02:00:00:00:01:00: Invalid ap-mac-count(0) (2 more since the last such "
                  "record)"}));
    EXPECT_EQ(domain.sent("subscribe-response").size(), 7u);
}

}  // namespace
