// Radios in JSON: the "radios" of AP messages, the backup's "interfaces",
// the radio object sent to APs, the state form, the VAP lists, the steering
// lists, and the domain's channel sets.

#include "DomainConfig.h"
#include "JsonAppender.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "RadioList.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

using rrm::ChannelSets;
using rrm::JsonReader;
using rrm::JsonWriter;
using rrm::MacAddress;
using rrm::Radio;
using rrm::RadioList;

// The base MAC of every list built here; a radio's MAC is this plus its mac-offset, so offsets 0,
// 16 and 32 give 00:11:22:33:44:50, :60 and :70, as the state form shows.
const MacAddress BASE = rrm::mac_from_string("00:11:22:33:44:50");

// Copies the unordered set into an ordered one, so EXPECT_EQ compares members regardless of hash
// order and prints them sorted on failure.
std::set<int32_t> as_set(const std::unordered_set<int32_t>& s)
{
    return std::set<int32_t>(s.begin(), s.end());
}

// The radios of one "subscribe-request" as an AP sends them.
const char* const SUBSCRIBE_RADIOS = R"({"radios":[
  {"id":0,"status":1,"channel":6,"band":2,"power":17,"power-max":20,"power-min":5,
   "bandwidth":20,"available-channels":"1,6,11","locked-for-balancer":0,
   "locked-for-80211v":0,
   "vaps":[{"id":0,"ssid":"corp","802dot11k":1,"802dot11r":1,"802dot11v":1}]},
  {"id":1,"status":1,"channel":36,"power":20,"power-max":23,"power-min":3,"bandwidth":80,
   "primary-channel":"uu","eirp-min":10,"eirp-max":30,
   "antenna-configuration":{"antenna-gain":3,"cable-loss":1},
   "available-channels":"48 44 40 36",
   "vaps":[{"id":1,"ssid":"guest","802dot11v":1},
           {"id":0,"ssid":"corp","mac":"00:11:22:33:44:60"}],
   "assoclist":[{"mac":"aa:bb:cc:dd:ee:01","ssid":"guest","rssi":-55}]}]})";

// What the server sends back in "subscribe-response" / "rrm-info": the
// enabled radios only, with the domain's steering values. Radio 1's
// "uu" is overridden by the bonding plan (channel 36 is the lowest of its
// 80 MHz block); its EIRP is power + gain - loss.
const char* const RADIOS_TO_AP =
    R"({"radios":[{"id":0,"channel":6,"band":2,"power":17,"bandwidth":20,)"
    R"("primary-channel":"none","tavik-sta-rssi-thr-low":-75,"tavik-sta-rssi-thr-high":-65,)"
    R"("tavik-roam-attempt-timeout":600,"tavik-client-rssi-renew":15,"tavik-client-max-age":20,)"
    R"("tavik-try-no-balance":2,"no-balance-enterprise":0},)"
    R"({"id":1,"channel":36,"band":5,"power":20,"eirp-min":10,"eirp-max":30,"eirp":22,)"
    R"("antenna-configuration":{"antenna-gain":3,"cable-loss":1},"bandwidth":80,)"
    R"("primary-channel":"ll","tavik-sta-rssi-thr-low":-75,"tavik-sta-rssi-thr-high":-65,)"
    R"("tavik-roam-attempt-timeout":600,"tavik-client-rssi-renew":15,"tavik-client-max-age":20,)"
    R"("tavik-try-no-balance":2,"no-balance-enterprise":0}]})";

// The state form of the same list: all three radios, locks absent from the
// message read as 1, channels ascending, VAPs by SSID; radio 1's "guest"
// loses 802.11v to its lock.
const char* const RADIO_STATE =
    R"({"received":0,"interfaces":[)"
    R"({"id":0,"mac":"00:11:22:33:44:50","mac-offset":0,"radio-mac-count":16,"status":1,)"
    R"("power-changed":0,"conflicted":0,"locked-tpc":0,"locked-dca":0,"locked-balancer":0,)"
    R"("locked-80211v":0,"channel":6,"band":2,"power":17,"max-power":20,"min-power":5,)"
    R"("bandwidth":20,"primary-channel":0,"available-channels":[1,6,11],)"
    R"("vaps":[{"id":0,"ssid":"corp","mac":"00:11:22:33:44:50","mobility-domain":47383,)"
    R"("use_802dot11k":1,"use_802dot11r":1,"use_802dot11v":1}],"assoc_clients":[]},)"
    R"({"id":1,"mac":"00:11:22:33:44:60","mac-offset":16,"radio-mac-count":16,"status":1,)"
    R"("power-changed":0,"conflicted":0,"locked-tpc":0,"locked-dca":0,"locked-balancer":1,)"
    R"("locked-80211v":1,"channel":36,"band":5,"power":20,"max-power":23,"min-power":3,)"
    R"("bandwidth":80,"primary-channel":256,"eirp-min":10,"eirp-max":30,"eirp":22,)"
    R"("available-channels":[36,40,44,48],)"
    R"("antenna-configuration":{"antenna-gain":3,"cable-loss":1},)"
    R"("vaps":[{"id":0,"ssid":"corp","mac":"00:11:22:33:44:60","mobility-domain":47383,)"
    R"("use_802dot11k":0,"use_802dot11r":0,"use_802dot11v":0},)"
    R"({"id":1,"ssid":"guest","mac":"00:11:22:33:44:61","mobility-domain":52163,)"
    R"("use_802dot11k":0,"use_802dot11r":0,"use_802dot11v":0}],)"
    R"("assoc_clients":[{"mac":"AA:BB:CC:DD:EE:01","dbm-signal":-55,"ssid":"guest",)"
    R"("no-balance":0}]},)"
    R"({"id":2,"mac":"00:11:22:33:44:70","mac-offset":32,"radio-mac-count":16,"status":0,)"
    R"("power-changed":0,"conflicted":0,"locked-tpc":0,"locked-dca":0,"locked-balancer":0,)"
    R"("locked-80211v":0,"channel":0,"band":0,"power":0,"max-power":0,"min-power":0,)"
    R"("bandwidth":20,"primary-channel":0,"available-channels":[],"vaps":[],)"
    R"("assoc_clients":[]}]})";

// Each test gets a fresh fixture. Every list it builds shares the fixture's config and channel
// sets, and LogCapture collects the log lines that logs.has and logs.count search.
class RadioJson : public ::testing::Test {
protected:
    // Passed by address into each list, so a change made after list() still reaches a list that
    // already exists; VapsAndClientsOnlyForFeaturesThatUseThem relies on this.
    rrm::DomainConfig config;
    // The domain's channel sets, indexed by band number (0, 2, 5 and 6 are checked). They are
    // filled by from_json and restore and accumulate across calls, so tests that count them reset
    // them first.
    ChannelSets sets;
    testsupport::LogCapture logs;

    // Three radio slots per list; the warnings report radios_count=3.
    RadioList list() { return RadioList(&config, BASE); }

    // parse_vaps is forwarded as from_json's third argument. The fourth argument is false in every
    // call made through this helper.
    void apply(RadioList& radios, const char* message, bool parse_vaps = true)
    {
        JsonReader json(message);
        // A fatal assertion in a helper returns only from the helper, so the calling test goes on
        // with an untouched list.
        ASSERT_FALSE(json.is_null()) << message;
        radios.from_json(json, sets, parse_vaps, false);
    }

    // One radio element applied to radio `id` of a fresh list.
    Radio one(const std::string& element, int id = 0)
    {
        // An element without an "id" is placed by its array position, so a lone element lands on
        // radio 0; `id` only picks which slot to return.
        RadioList radios = list();
        apply(radios, ("{\"radios\":[" + element + "]}").c_str());
        // Returned by value, because the list is local and is gone when this returns.
        return radios.radios[static_cast<size_t>(id)];
    }

    // Writes the radio object sent to APs; the expected text starts with {"radios":.
    static std::string to_ap(const RadioList& radios)
    {
        JsonWriter object("");
        radios.to_json(object);
        return object.to_string();
    }
    // The same, appended to a text.
    static std::string appended_to_ap(const RadioList& radios)
    {
        // The inner block ends the appender's lifetime before `text` is returned, so the text is
        // read only once the appender is gone.
        std::string text;
        {
            rrm::JsonAppender object(text, nullptr, nullptr, nullptr);
            radios.to_json(object);
        }
        return text;
    }
    // Writes the backup's form: "received" followed by "interfaces" for all three slots, whether
    // enabled or not.
    static std::string state(const RadioList& radios)
    {
        JsonWriter object("");
        radios.state_to_json(object);
        return object.to_string();
    }
};

// All three forms are compared as whole strings, so member order and number formatting are part of
// what is checked.
TEST_F(RadioJson, SubscribeRadiosWrittenBackExactly)
{
    RadioList radios = list();
    apply(radios, SUBSCRIBE_RADIOS);
    // Radio 2 is missing from the message and is left out here, but it still appears as off in the
    // state form.
    EXPECT_EQ(RADIOS_TO_AP, to_ap(radios));
    EXPECT_EQ(RADIOS_TO_AP, appended_to_ap(radios));
    EXPECT_EQ(RADIO_STATE, state(radios));
    // A message that carries "radios" clears the defaults flag.
    EXPECT_FALSE(radios.defaults_pending);
    EXPECT_EQ((std::set<int32_t>{1, 6, 11}), as_set(sets[2]));
    // Radio 1 sends no band, yet its channels go to band 5, the band inferred from channel 36; the
    // order "48 44 40 36" does not matter.
    EXPECT_EQ((std::set<int32_t>{36, 40, 44, 48}), as_set(sets[5]));
    EXPECT_TRUE(sets[6].empty());
    EXPECT_TRUE(sets[0].empty());

    // A list without enabled radio sends an empty array.
    RadioList none = list();
    // A fresh list has no enabled radio.
    EXPECT_EQ(R"({"radios":[]})", to_ap(none));
}

// A message describes the whole set of radios: a slot it does not name is reset to off, channel 0
// and band 0.
TEST_F(RadioJson, SingleRadioMessageDisablesTheOthers)
{
    RadioList radios = list();
    // Radio 2 is enabled here; the next message does not name it, so it ends up off.
    apply(radios, R"({"radios":[{"id":2,"status":1,"channel":1}]})");
    apply(radios, R"({"radios":[{"id":1,"status":1,"channel":40,"bandwidth":80,
                                 "primary-channel":"ll"}]})");
    const Radio& r1 = radios.radios[1];
    EXPECT_TRUE(r1.status);
    EXPECT_EQ(40, r1.channel);
    EXPECT_EQ(5, r1.band);
    // Channels 36, 40, 44 and 48 form one 80 MHz block. 36 as the first position gives 256 in the
    // state form, and 40 as the second gives 512. The plan's value replaces the sent "ll".
    EXPECT_EQ(512, r1.primary_channel);  // second in its 80 MHz block
    for (int id : {0, 2}) {
        EXPECT_FALSE(radios.radios[id].status) << id;
        EXPECT_EQ(0, radios.radios[id].channel) << id;
        EXPECT_EQ(0, radios.radios[id].band) << id;
    }
    // The band is absent from the message, so it is taken from channel 40 and reported at debug
    // level with the radio's MAC.
    EXPECT_TRUE(logs.has(rrm::LOG_LEVEL_DEBUG,
                         "radio message without band: inferred/reused band=5 "
                         "mac=00:11:22:33:44:60 id=1 channel=40"));
}

// Shows how a radio slot is found. Array position is used when "id" is missing, and nulls still
// take up a position. An id outside 0..2 is skipped with one warning. A "radios" that is an object
// rather than an array enables nothing and warns nothing.
TEST_F(RadioJson, RadioNumbersOfElements)
{
    struct Case {
        const char* radios;
        // -1 matches none of the ids 0..2, so every slot must stay off.
        int enabled;      // -1: none
        const char* warning;
    } cases[] = {
        {R"([null,null,{"status":1,"channel":6}])", 2, nullptr},
        {R"([{"id":3,"status":1,"channel":6}])", -1, "Skip invalid radio id=3, radios_count=3"},
        {R"([{"id":-1,"status":1,"channel":6}])", -1, "Skip invalid radio id=-1, radios_count=3"},
        {R"({"id":0,"status":1})", -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radios);
        logs.clear();
        RadioList radios = list();
        apply(radios, (std::string("{\"radios\":") + c.radios + "}").c_str());
        for (int id = 0; id < 3; ++id)
            EXPECT_EQ(id == c.enabled, radios.radios[id].status) << id;
        // Exactly one matching warning line is expected when a warning is given.
        EXPECT_EQ(c.warning ? 1u : 0u, logs.count(rrm::LOG_LEVEL_WARNING,
                                                  c.warning ? c.warning : ""));
        // The flag is cleared even when no radio was enabled.
        EXPECT_FALSE(radios.defaults_pending);
    }

    // Without "radios" nothing changes but the defaults flag.
    RadioList radios = list();
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6}]})");
    RadioList fresh = list();
    // A null "radios" on a fresh list still clears the flag.
    apply(fresh, R"({"radios":null})");
    EXPECT_FALSE(fresh.defaults_pending);
    // With no "radios" member at all, the slots are not reset, unlike a message that names only
    // other radios.
    apply(radios, R"({})");
    EXPECT_TRUE(radios.radios[0].status);
}

// A missing lock reads differently per member. locked-for-balancer and locked-for-80211v read as 1
// when absent, while locked-for-tpc reads as 0. An explicit null reads as 0, while the string "1"
// and true read as 1.
TEST_F(RadioJson, LocksForTheBalancers)
{
    struct Case {
        const char* member;
        int value;
    } cases[] = {{"", 1}, {R"(,"locked-for-balancer":null)", 0},
                 {R"(,"locked-for-balancer":"1")", 1}, {R"(,"locked-for-balancer":0)", 0},
                 {R"(,"locked-for-balancer":true)", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        Radio radio = one(std::string(R"({"status":1,"channel":6)") + c.member + "}");
        EXPECT_EQ(c.value, radio.locked_balancer);
        EXPECT_EQ(1, radio.locked_80211v);
        EXPECT_EQ(0, radio.locked_tpc);
    }
}

// Once a radio's power is initialised, the server keeps its own value and ignores what the AP
// reports. An off radio takes the reported power and clears both initialised flags.
TEST_F(RadioJson, PowerManagedByTheTransmitPowerControl)
{
    RadioList radios = list();
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6,"power":15,"power-max":20}]})");
    EXPECT_EQ(15, radios.radios[0].power);
    EXPECT_TRUE(radios.radios[0].power_initialized);
    EXPECT_TRUE(radios.radios[0].channel_initialized);
    // Still on, so the AP's 18 is ignored and 15 stays.
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6,"power":18,"power-max":20}]})");
    EXPECT_EQ(15, radios.radios[0].power);
    // Status 0 takes the AP's 18 and clears the flags, so the next enabled message starts the
    // power over.
    apply(radios, R"({"radios":[{"id":0,"status":0,"channel":6,"power":18,"power-max":20}]})");
    EXPECT_EQ(18, radios.radios[0].power);
    EXPECT_FALSE(radios.radios[0].power_initialized);
    EXPECT_FALSE(radios.radios[0].channel_initialized);

    // A radio locked for power planning always takes the AP's power.
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6,"power":12,"power-max":20,
                                 "locked-for-tpc":1}]})");
    // With locked-for-tpc, the second report of 13 replaces 12, although power was already
    // initialised by the first.
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6,"power":13,"power-max":20,
                                 "locked-for-tpc":1}]})");
    EXPECT_EQ(13, radios.radios[0].power);
}

// The text is split on spaces, commas and semicolons. The radio's set keeps each number from 1 to
// 233 once. A radio of band 2 or 5 adds its numbers up to 165 to its band's domain set. For
// example, "36,200" keeps both for the radio but gives sets[5] only 36, and 1 is kept in sets[5]
// for a band-5 radio.
TEST_F(RadioJson, AvailableChannelsText)
{
    struct Case {
        const char* text;
        // This is the "band" member written into the element; the domain set checked is
        // sets[band].
        int band;  // of the radio element
        std::set<int32_t> radio;
        std::set<int32_t> domain;  // the set of the radio's band
    } cases[] = {
        {"36 40,44;48", 5, {36, 40, 44, 48}, {36, 40, 44, 48}},
        {"0 00 -36", 5, {36}, {36}},
        {"36,200", 5, {36, 200}, {36}},
        // Only numbers some band has (1 to 233), each once.
        {"300", 5, {}, {}},
        {"0 1 233 234 36 36 36", 5, {1, 233, 36}, {1, 36}},
        // Beyond 32 bits: dropped, not wrapped to channel 36.
        {"4294967332,40", 5, {40}, {40}},
        {"2147483648 2147483647", 5, {}, {}},
        {"99999999999999999999999 1", 2, {1}, {1}},
        {"1 6 11 13", 2, {1, 6, 11, 13}, {1, 6, 11, 13}},
        {"", 5, {}, {}},
        {"abc", 5, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ChannelSets fresh;
        // Each case starts from empty domain sets, so a case's expected domain set holds only its
        // own numbers.
        sets = fresh;
        Radio radio = one(std::string(R"({"status":1,"channel":36,"band":)") +
                          std::to_string(c.band) + R"(,"available-channels":")" + c.text +
                          "\"}");
        EXPECT_EQ(c.radio, as_set(radio.available_channels));
        // 4294967332 is 2^32 + 36, so wrapping would yield 36; that case proves it is dropped
        // instead.
        EXPECT_EQ(c.domain, as_set(sets[static_cast<size_t>(c.band)]));
    }

    // 6 GHz channels above 165 count only for a 6 GHz radio; a radio
    // without band sorts by the channel alone.
    sets = ChannelSets{};
    // For a 6 GHz radio, 200 is above 165 and still goes into sets[6].
    one(R"({"status":1,"channel":37,"band":6,"available-channels":"5 37 200"})");
    EXPECT_EQ((std::set<int32_t>{5, 37, 200}), as_set(sets[6]));
    sets = ChannelSets{};
    // With no band and channel 0, each number goes to the band its value suggests: 6 to band 2, 36
    // to band 5. 20 goes to none, and 200 goes nowhere since the radio is not 6 GHz.
    Radio unbanded = one(R"({"status":1,"channel":0,"available-channels":"6 20 36 200"})");
    EXPECT_EQ(0, unbanded.band);
    EXPECT_EQ((std::set<int32_t>{6}), as_set(sets[2]));
    EXPECT_EQ((std::set<int32_t>{36}), as_set(sets[5]));
    EXPECT_TRUE(sets[6].empty());

    // An array is no text: the radio's set is emptied.
    Radio array = one(R"({"status":1,"channel":36,"available-channels":[36,40]})");
    EXPECT_TRUE(array.available_channels.empty());

    // Three radios of "1 2 3 ... 50000": each keeps 1 to 233 and no more,
    // so a report line lists at most 233 numbers.
    std::string all;
    // The text is about 240 kB and goes into each of the three elements, so the message is roughly
    // three times that.
    for (int n = 1; n <= 50000; ++n)
        all += std::to_string(n) + ' ';
    sets = ChannelSets{};
    RadioList many = list();
    std::string message = R"({"radios":[)";
    for (int id = 0; id < 3; ++id)
        message += std::string(id ? "," : "") + R"({"id":)" + std::to_string(id) +
                   R"(,"status":1,"channel":37,"band":6,"available-channels":")" + all + "\"}";
    message += "]}";
    apply(many, message.c_str());
    for (const Radio& radio : many.radios) {
        EXPECT_EQ(233u, radio.available_channels.size());
        EXPECT_EQ(1, *std::min_element(radio.available_channels.begin(),
                                       radio.available_channels.end()));
        EXPECT_EQ(233, *std::max_element(radio.available_channels.begin(),
                                         radio.available_channels.end()));
    }
}

// An EIRP member that is not sent reads as -1, and without an antenna description
// antenna_configured stays false. The AP form leaves out eirp-min at -1 but still writes eirp as
// -1: the searched text goes straight from power to eirp-max.
TEST_F(RadioJson, EirpGroup)
{
    RadioList radios = list();
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6,"power":10,"power-max":20,
                                 "eirp-max":20}]})");
    const Radio& r = radios.radios[0];
    EXPECT_EQ(-1, r.eirp);
    EXPECT_EQ(-1, r.eirp_min);
    EXPECT_EQ(20, r.eirp_max);
    EXPECT_FALSE(r.antenna_configured);
    EXPECT_NE(std::string::npos, to_ap(radios).find(R"("power":10,"eirp-max":20,"eirp":-1,)"));

    // Without any EIRP member the previous values stay.
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6,"power":10,"power-max":20}]})");
    // A message with none of the EIRP members leaves the previous 20 in place.
    EXPECT_EQ(20, radios.radios[0].eirp_max);

    // A null antenna description is none; any other value is one, a
    // non-object without gain or loss.
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6,"antenna-configuration":null}]})");
    // antenna-configuration counts as an EIRP member, so a null one also resets eirp_max to -1.
    EXPECT_FALSE(radios.radios[0].antenna_configured);
    EXPECT_EQ(-1, radios.radios[0].eirp_max);
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6,"antenna-configuration":5}]})");
    EXPECT_TRUE(radios.radios[0].antenna_configured);
    // A number is taken as a configured antenna with gain 0.
    EXPECT_EQ(0, radios.radios[0].antenna_gain);

    // The state form of a radio without EIRP data has none of its members.
    RadioList plain = list();
    apply(plain, R"({"radios":[{"id":0,"status":1,"channel":6}]})");
    // Built from a list of its own, so radio 0 here never had EIRP data.
    const std::string text = state(plain);
    for (const char* key : {"\"eirp-min\"", "\"eirp-max\"", "\"eirp\"", "antenna-configuration"})
        EXPECT_EQ(std::string::npos, text.find(key)) << key;
}

// Radio 1 without a mac-offset gets 16, and its MAC becomes BASE + 16. The trace line is written
// when the MAC parameters change and not when a message repeats them.
TEST_F(RadioJson, MacParametersWhileDefaultsArePending)
{
    RadioList radios = list();
    apply(radios, R"({"radios":[{"id":1,"status":1,"channel":36}]})");
    EXPECT_EQ(16, radios.radios[1].mac_offset);
    EXPECT_EQ(rrm::mac_from_string("00:11:22:33:44:60"), radios.radios[1].mac);
    const std::string set_mac_line =
        "radio id=1, max_mac_count=16, mac_offset=16, mac = 00:11:22:33:44:60";
    EXPECT_EQ(1u, logs.count(rrm::LOG_LEVEL_TRACE, set_mac_line));

    logs.clear();
    apply(radios, R"({"radios":[{"id":1,"status":1,"channel":36,"mac-offset":16}]})");
    // Sending the same offset 16 again changes nothing, so no second trace line is written.
    EXPECT_EQ(0u, logs.count(rrm::LOG_LEVEL_TRACE, set_mac_line));
    apply(radios, R"({"radios":[{"id":1,"status":1,"channel":36,"mac-offset":32,
                                 "radio-mac-count":8}]})");
    // Offset 32 gives 0x50 + 32 = 0x70, and the sent count of 8 replaces 16.
    EXPECT_EQ(rrm::mac_from_string("00:11:22:33:44:70"), radios.radios[1].mac);
    EXPECT_EQ(8, radios.radios[1].radio_mac_count);
    EXPECT_TRUE(logs.has(rrm::LOG_LEVEL_TRACE,
                         "radio id=1, max_mac_count=8, mac_offset=32, mac = 00:11:22:33:44:70"));
}

// With balancing and all three 802.11 features off, VAPs and associated clients are dropped when
// read. Turning one feature on, here 802.11r, makes the same message fill both and write a trace
// dump of the radio.
TEST_F(RadioJson, VapsAndClientsOnlyForFeaturesThatUseThem)
{
    const char* message = R"({"radios":[{"id":0,"status":1,"channel":6,
        "vaps":[{"id":0,"ssid":"a"}],"assoclist":[{"mac":"aa:bb:cc:dd:ee:01","ssid":"a"}]}]})";
    config.use_balance = false;
    config.use_80211k = false;
    config.use_80211r = false;
    config.use_80211v = false;
    RadioList radios = list();
    apply(radios, message);
    EXPECT_TRUE(radios.radios[0].vaps.empty());
    EXPECT_TRUE(radios.radios[0].client_table.clients.empty());

    // The list holds the config by address, so this takes effect on the next apply without
    // building a new list.
    config.use_80211r = true;
    apply(radios, message);
    EXPECT_EQ(1u, radios.radios[0].vaps.size());
    EXPECT_EQ(1u, radios.radios[0].client_table.clients.size());
    EXPECT_TRUE(logs.has(rrm::LOG_LEVEL_TRACE, "----------------------------------"));
    EXPECT_TRUE(logs.has(rrm::LOG_LEVEL_TRACE, "wlan_id = 0, mac = 00:11:22:33:44:50 , "
                                               "channel = 6, band = 2, power = 0"));

    // Without parse_vaps the VAPs stay as they were; with it, a message
    // without "vaps" leaves none.
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6,"vaps":[]}]})", false);
    EXPECT_EQ(1u, radios.radios[0].vaps.size());
    apply(radios, R"({"radios":[{"id":0,"status":1,"channel":6}]})", true);
    // Clearing the VAPs does not touch the client table, which still holds the earlier client.
    EXPECT_TRUE(radios.radios[0].vaps.empty());
    EXPECT_EQ(1u, radios.radios[0].client_table.clients.size());
}

// Restore reads the backup's form. A record with id 7 is skipped with a warning. The backup's
// "received":1 still leaves received false. Locks absent from a record read as 0. The MAC is
// recomputed from offset 16 rather than taken from the record. Band 5 comes from channel 104.
// power-changed, conflicted and the EIRP group are not kept.
TEST_F(RadioJson, BackupRadioRestore)
{
    RadioList radios = list();
    JsonReader backup(R"({"received":1,"interfaces":[
        {"id":1,"status":1,"channel":104,"power":14,"max-power":20,"min-power":4,
         "bandwidth":40,"primary-channel":256,"available-channels":[100,0,-3,104,300],
         "mac":"99:99:99:99:99:99","eirp-max":3,"power-changed":4,"conflicted":1,
         "vaps":[{"id":1,"ssid":"corp","use_802dot11k":1,"use_802dot11r":1,"use_802dot11v":1,
                  "802dot11k":0,"fbt-r0-keyholder":"r0","fbt-r1-keyholder":"001122334461",
                  "fbt-rrb-key":"AbCdEfGhIjKlMnOp",
                  "fbt-links":[{"remote-r0-kh-id":"x","remote-r1-kh-id":"02:00:00:00:00:01",
                                "remote-r1-kh-key":"k"}]}]},
        {"id":7}]})");
    // Records 0 and 2 are not in the backup, so those slots end up off.
    radios.restore(backup, sets);
    EXPECT_TRUE(logs.has(rrm::LOG_LEVEL_WARNING, "Skip invalid restore radio id=7, radios_count=3"));
    EXPECT_FALSE(radios.received);
    EXPECT_FALSE(radios.defaults_pending);
    const Radio& r = radios.radios[1];
    EXPECT_TRUE(r.status);
    EXPECT_EQ(0, r.locked_balancer);  // absent: 0, unlike AP messages
    EXPECT_EQ(0, r.locked_80211v);
    EXPECT_EQ(16, r.mac_offset);
    EXPECT_EQ(rrm::mac_from_string("00:11:22:33:44:60"), r.mac);  // recomputed
    EXPECT_EQ(5, r.band);
    // In the 40 MHz pair 100 and 104, 104 is the upper half, so the backup's 256 becomes 512.
    EXPECT_EQ(512, r.primary_channel);  // normalised: 104 is above its centre 102
    EXPECT_EQ(14, r.power);
    EXPECT_TRUE(r.power_initialized);
    EXPECT_TRUE(r.channel_initialized);
    EXPECT_EQ(-1, r.eirp_max);  // the EIRP group is not restored
    EXPECT_EQ(0, r.power_changed);
    EXPECT_FALSE(r.conflicted);
    // The backup's numbers under the rule of the AP's text: 1 to 233 only.
    EXPECT_EQ((std::set<int32_t>{100, 104}), as_set(r.available_channels));
    // The entries 0, -3 and 300 are dropped from both the radio's set and sets[5].
    EXPECT_EQ((std::set<int32_t>{100, 104}), as_set(sets[5]));
    const rrm::Vap* vap = r.vaps.find("corp");
    ASSERT_NE(nullptr, vap);
    // "use_802dot11k":1 wins over "802dot11k":0, because the state form's names are the ones read
    // here.
    EXPECT_TRUE(vap->use_802dot11k);
    EXPECT_TRUE(vap->use_802dot11v);
    // This equals the radio's 00:11:22:33:44:60 plus the VAP id 1, matching the VAP MACs shown in
    // RADIO_STATE.
    EXPECT_EQ(rrm::mac_from_string("00:11:22:33:44:61"), vap->mac);
    EXPECT_EQ("AbCdEfGhIjKlMnOp", vap->fbt_rrb_key);
    ASSERT_EQ(1u, vap->fbt_links.size());
    EXPECT_TRUE(logs.has(rrm::LOG_LEVEL_TRACE,
                         "wlan_id = 1, mac = 00:11:22:33:44:60 , channel = 104, power = 14"));
    for (int id : {0, 2})
        EXPECT_FALSE(radios.radios[id].status);

    // No "interfaces": nothing but the defaults flag.
    RadioList other = list();
    // A backup without "interfaces" only clears the defaults flag.
    JsonReader empty(R"({"received":1})");
    other.restore(empty, sets);
    EXPECT_FALSE(other.defaults_pending);
}

// Writes the state form, restores it into a new list and writes it again. The result must equal
// the first text with the EIRP group, the antenna description and the client removed.
TEST_F(RadioJson, StateFormRestoresIntoAnEqualRadio)
{
    RadioList radios = list();
    apply(radios, SUBSCRIBE_RADIOS);
    const std::string first = state(radios);
    JsonReader backup(first.c_str());
    RadioList restored = list();
    restored.restore(backup, sets);
    // The locks read by name in both forms; EIRP data and clients are not
    // restored.
    std::string expected = first;
    const std::string eirp =
        R"("eirp-min":10,"eirp-max":30,"eirp":22,)";
    // Each find must succeed; at npos, erase throws std::out_of_range and the test fails.
    expected.erase(expected.find(eirp), eirp.size());
    const std::string antenna = R"("antenna-configuration":{"antenna-gain":3,"cable-loss":1},)";
    expected.erase(expected.find(antenna), antenna.size());
    const std::string client =
        R"({"mac":"AA:BB:CC:DD:EE:01","dbm-signal":-55,"ssid":"guest","no-balance":0})";
    expected.erase(expected.find(client), client.size());
    // Radio 1's locked-balancer 1 and locked-80211v 1 survive, because restore reads the locks by
    // the same names the state form writes.
    EXPECT_EQ(expected, state(restored));
}

// The backup holds every radio slot, the one a two-radio AP never reported
// too, kept as the server keeps it: off, band 0, channel 0. Its restore
// wrote "radio restore without band ..." for every such AP at every
// failover. It is read back as the unused slot it is, silently; a record
// that is really damaged (on without band or channel, a band that is no
// band, a channel that gives none) still gets its Warning.
TEST_F(RadioJson, TheUnusedSlotRestoresSilentlyAndADamagedRecordIsReported)
{
    // Builds a backup with a valid radio 0 and `slot` as radio 2. It checks that radio 2's status
    // matches the slot's, and returns how many restore warnings name radio 2 with the slot's
    // channel.
    const auto records = [&](const std::string& slot) {
        logs.clear();
        RadioList radios = list();
        const std::string text = R"({"received":1,"interfaces":[)"
                                 R"({"id":0,"status":1,"channel":6,"band":2},)" +
                                 slot + "]}";
        JsonReader backup(text.c_str());
        radios.restore(backup, sets);
        EXPECT_EQ(JsonReader(slot.c_str()).get_int("status") != 0, radios.radios[2].status);
        // When the restored channel is 0 the band must be 0; otherwise both sides are 0 and
        // nothing is checked.
        EXPECT_EQ(0, radios.radios[2].channel == 0 ? radios.radios[2].band : 0);
        return logs.count(rrm::LOG_LEVEL_WARNING,
                          "radio restore without band and band cannot be inferred: "
                          "mac=00:11:22:33:44:70 id=2 channel=" +
                              std::to_string(JsonReader(slot.c_str()).get_int("channel")));
    };
    struct Case {
        const char* what;
        std::string slot;
        size_t warnings;
    };
    // The off slot with channel 0 warns whether its band is 0 or missing. Being on, a band of 7,
    // or channel 300 each give one warning.
    const Case cases[] = {
        // As the server writes it (and wrote it before).
        {"the unused slot", R"({"id":2,"status":0,"channel":0,"band":0,"power":0})", 0},
        {"the unused slot without a band member", R"({"id":2,"status":0,"channel":0})", 0},
        {"on, without band or channel", R"({"id":2,"status":1,"channel":0,"band":0})", 1},
        {"off, a band that is no band", R"({"id":2,"status":0,"channel":0,"band":7})", 1},
        {"off, a channel that gives no band", R"({"id":2,"status":0,"channel":300,"band":0})", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.warnings, records(c.slot));
    }
}

// The short VAP list covers every slot, the off radio 2 with an empty array, and leaves out the
// keys. The full form adds the keyholders and the rrb key after use_802dot11v, so the key set on
// radio 0's corp VAP shows there.
TEST_F(RadioJson, VapListsAndSteeringLists)
{
    RadioList radios = list();
    apply(radios, SUBSCRIBE_RADIOS);
    radios.radios[0].vaps.find("corp")->fbt_rrb_key = "K";
    JsonWriter short_form("");
    radios.vaps_to_json(short_form);
    EXPECT_EQ(
        R"({"radios":[{"id":0,"vaps":[{"id":0,"ssid":"corp","mac":"00:11:22:33:44:50",)"
        R"("mobility-domain":47383,"use_802dot11k":1,"use_802dot11r":1,"use_802dot11v":1}]},)"
        R"({"id":1,"vaps":[{"id":0,"ssid":"corp","mac":"00:11:22:33:44:60",)"
        R"("mobility-domain":47383,"use_802dot11k":0,"use_802dot11r":0,"use_802dot11v":0},)"
        R"({"id":1,"ssid":"guest","mac":"00:11:22:33:44:61","mobility-domain":52163,)"
        R"("use_802dot11k":0,"use_802dot11r":0,"use_802dot11v":0}]},{"id":2,"vaps":[]}]})",
        std::string(short_form.to_string()));
    JsonWriter full_form("");
    radios.vaps_to_json_full(full_form);
    EXPECT_NE(std::string::npos,
              std::string(full_form.to_string())
                  .find(R"("use_802dot11v":1,"fbt-r0-keyholder":"","fbt-r1-keyholder":"",)"
                        R"("fbt-rrb-key":"K"})"));

    Radio& r = radios.radios[1];
    // The writer opens with "service", "version" and "cmd" before the arrays, as the expected text
    // shows.
    JsonWriter message("rrm", "x", "");
    // Each *_to_json call below appends one object to this array, made of radio 1's id and one
    // named list.
    JsonWriter list_writer = message.add_array("radios");
    // Before anything is blocked, the disassociation list is written as empty.
    r.disassoc_list_to_json(list_writer);
    r.block_list.block_disassoc(rrm::mac_from_string("aa:00:00:00:00:02"), 30, "guest");
    // The entries come out in MAC order, 01 before 02, although 02 was added first. MACs are
    // written in upper case.
    r.block_list.block_disassoc(rrm::mac_from_string("aa:00:00:00:00:01"), 30, "corp");
    // A plain block lands in the blacklist only, not in diassoc-list.
    r.block_list.block(rrm::mac_from_string("aa:00:00:00:00:03"), 30);
    r.disassoc_list_to_json(list_writer);
    // The probe entry keeps the MAC text as passed, in lower case, with the given timeout of 9.
    r.probe_request_to_json(list_writer, "aa:bb:cc:dd:ee:ff", "corp", 9);
    r.blacklist_to_json(list_writer);
    EXPECT_EQ(
        R"({"service":"rrm","version":"2.4","cmd":"x","radios":[)"
        R"({"id":1,"diassoc-list":[]},)"
        R"({"id":1,"diassoc-list":[{"mac":"AA:00:00:00:00:01","ssid":"corp","timeout":30},)"
        R"({"mac":"AA:00:00:00:00:02","ssid":"guest","timeout":30}]},)"
        R"({"id":1,"probe-list":[{"ssid":"corp","mac":"aa:bb:cc:dd:ee:ff","timeout":9}]},)"
        R"({"id":1,"blacklist":[{"mac":"AA:00:00:00:00:03","action":"block","timeout":30}]}]})",
        std::string(message.to_string()));
}

}  // namespace
