// What one AP may do to the domain's client steering, driven by hand: its
// steering messages count only for itself (from any other session they
// change nothing), and a radio takes no more clients than an 802.11 radio
// can associate. The refusals are Warnings at most one a period.
//
//   A 02:00:00:00:01:00  session 1, radios 0 (2.4 GHz, ...01:00), 1 (5 GHz, ...01:10)
//   B 02:00:00:00:02:00  session 2, radios 0 (2.4 GHz, ...02:00), 1 (5 GHz, ...02:10)
//   C 02:00:00:00:03:00  session 3, radios 0 (2.4 GHz, ...03:00), 1 (5 GHz, ...03:10)
//   one VAP "corp" on every radio, open to the balancer and to 802.11v;
//   every AP hears every radio of the others.

#include "SteeringDomain.h"
#include "TpcDcaSubworker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using testsupport::assoc_state_changed;
using testsupport::client_assoc;
using testsupport::client_disassoc;
using testsupport::disassoc_all_clients;
using testsupport::Heard;
using testsupport::probe_response;
using testsupport::radio_mac;
using testsupport::steering_ap;
using testsupport::SteeringDomain;

const std::string A = "02:00:00:00:01:00";
const std::string B = "02:00:00:00:02:00";
const std::string C = "02:00:00:00:03:00";
const std::string X = "00:11:22:33:44:55";

// The clock of the domain worker's records in these tests.
int64_t fake_now = 1000;
int64_t fake_clock() { return fake_now; }

testsupport::ApSpec open_ap(const std::string& mac)
{
    testsupport::ApSpec spec = steering_ap(mac, "d");
    for (auto& radio : spec.radios)
        for (auto& vap : radio.vaps)
            vap.v = true;
    return spec;
}

struct Domain : SteeringDomain {
    explicit Domain(const rrm::DomainConfig& settings = rrm::DomainConfig())
        : SteeringDomain(settings)
    {
        worker->timers.set_clock(&fake_clock);
        a = add(open_ap(A));
        b = add(open_ap(B));
        c = add(open_ap(C));
        all_hear({A, B, C});
    }
    testsupport::ApSpec a, b, c;
};

std::string roam(const testsupport::ApSpec& from, int radio, const std::string& sta,
                 const std::string& target)
{
    return from.message("rrm-sta-roam", ",\"radio\":" + std::to_string(radio) +
                                            ",\"sta-mac\":\"" + sta + "\",\"target-mac\":\"" +
                                            target + "\"");
}

// Everything the steering keeps of the domain: per radio its clients (with
// signal and SSID), expected stations and block list; the probe rounds.
std::string steering_state(Domain& d)
{
    std::string out;
    for (const std::string& ap : {A, B, C})
        for (int id = 0; id < 2; ++id) {
            const rrm::Radio& r = d.radio(ap, id);
            std::map<std::string, std::string> lines;
            for (const auto& e : r.client_table.clients)
                lines["client " + rrm::mac_to_string(e.first)] =
                    std::to_string(e.second.rssi) + " " + e.second.ssid;
            for (const auto& e : r.client_table.expected)
                lines["expected " + rrm::mac_to_string(e.first)] = "";
            for (const auto& e : r.block_list.members)
                lines["blocked " + rrm::mac_to_string(e.first)] = "";
            for (const auto& e : r.block_list.changes)
                lines["change " + rrm::mac_to_string(e.first)] = e.second ? "block" : "unblock";
            for (const auto& line : lines)
                out += ap + "/" + std::to_string(id) + " " + line.first + " " + line.second + "\n";
        }
    for (const auto& round : d.rounds().table) {
        out += "round " + rrm::mac_to_string(round.first) + " awaits " +
               std::to_string(round.second.awaited.size()) + " heard " +
               std::to_string(round.second.results.size()) + "\n";
    }
    return out;
}

// Every steering command, sent as its AP (the owner) would: from the
// owner's session it changes the domain; from any other it must not.
struct Command {
    const char* name;
    char owner;  // 'a' or 'b'
    std::function<void(Domain&)> setup;
    std::function<std::string(Domain&)> message;
};

const std::vector<Command>& commands()
{
    // X on A's 5 GHz radio at -70: between the thresholds, not steered.
    static const auto x_on_a = [](Domain& d) {
        d.send(d.a, client_assoc(d.a, 1, -70, X, "corp", 1));
    };
    static const std::vector<Command> all = {
        {"rrm-client-assoc", 'a', [](Domain&) {},
         [](Domain& d) { return client_assoc(d.a, 1, -50, X, "corp"); }},
        {"rrm-client-disassoc", 'a', x_on_a,
         [](Domain& d) { return client_disassoc(d.a, 1, X, "corp"); }},
        {"rrm-disassoc-all-clients", 'a', x_on_a,
         [](Domain& d) { return disassoc_all_clients(d.a); }},
        {"rrm-assoc-state-changed", 'a', x_on_a,
         [](Domain& d) { return assoc_state_changed(d.a, 1, -90, X, "corp"); }},
        {"rrm-sta-roam", 'a', [](Domain&) {},
         [](Domain& d) { return roam(d.a, 1, X, radio_mac(B, 1)); }},
        // A weak X on A starts a round that asks B and C to listen.
        {"rrm-probe-response", 'b',
         [](Domain& d) { d.send(d.a, client_assoc(d.a, 1, -80, X, "corp")); },
         [](Domain& d) { return probe_response(d.b, {{1, X, "corp", -50}}); }},
    };
    return all;
}

const char* const kRefused = "not taken: invalid session (0 more since the last such record)";

// Records of the level whose text starts with `head`.
size_t starting(const testsupport::LogCapture& log, int level, const std::string& head)
{
    size_t n = 0;
    for (const auto& r : log.records())
        n += r.level == level && r.text.compare(0, head.size(), head) == 0 ? 1 : 0;
    return n;
}

TEST(SteeringFromPeers, AnApsSteeringMessagesCountOnlyFromItsOwnSession)
{
    enum From { OWNER, OTHER_AP, NO_AP, OWNER_CLOSED };
    struct Sender {
        const char* name;
        From from;
    };
    const Sender senders[] = {
        {"the AP's own session", OWNER},
        {"another AP's session", OTHER_AP},
        {"a session that holds no AP", NO_AP},
        {"the AP's session once closed", OWNER_CLOSED},
    };
    for (const Command& command : commands())
        for (const Sender& sender : senders) {
            SCOPED_TRACE(std::string(command.name) + " from " + sender.name);
            Domain d;
            command.setup(d);
            const std::string text = command.message(d);
            const std::string owner = command.owner == 'a' ? A : B;
            const uint32_t owner_session = d.session_of(owner);
            uint32_t session = owner_session;
            if (sender.from == OTHER_AP)
                session = d.session_of(C);
            else if (sender.from == NO_AP)
                session = 99;
            else if (sender.from == OWNER_CLOSED)
                d.registry->end_session(owner_session);

            const std::string before = steering_state(d);
            const size_t mark = d.mark();
            d.log.clear();
            d.from_ap(text, session);

            const std::string refused = "Steering message " + std::string(command.name) +
                                        " for " + owner + " from session " +
                                        std::to_string(session) + " " + kRefused;
            const std::string closed = "Steering message " + std::string(command.name) +
                                       " for " + owner + " from a closed session not taken";
            if (sender.from == OWNER) {
                EXPECT_NE(steering_state(d), before) << "the message must matter";
                EXPECT_EQ(d.log.count(rrm::LOG_LEVEL_WARNING, refused), 0u);
                continue;
            }
            EXPECT_EQ(steering_state(d), before);
            EXPECT_TRUE(d.since(mark).empty());
            EXPECT_EQ(d.log.count(rrm::LOG_LEVEL_WARNING, refused),
                      sender.from == OWNER_CLOSED ? 0u : 1u);
            EXPECT_EQ(d.log.count(rrm::LOG_LEVEL_DEBUG, closed),
                      sender.from == OWNER_CLOSED ? 1u : 0u);
            // The AP itself is still heard.
            if (sender.from != OWNER_CLOSED) {
                d.from_ap(text, owner_session);
                EXPECT_NE(steering_state(d), before);
            }
        }
}

TEST(SteeringFromPeers, AnApNamedByABssidIsStillOnlyItsOwn)
{
    Domain d;
    // A's 5 GHz radio MAC names A.
    testsupport::ApSpec by_radio = d.a;
    by_radio.mac = radio_mac(A, 1);
    d.from_ap(client_assoc(by_radio, 1, -70, X, "corp", 1), d.session_of(B));
    EXPECT_EQ(d.radio(A, 1).client_table.clients.count(rrm::mac_from_string(X.c_str())), 0u);
    d.from_ap(client_assoc(by_radio, 1, -70, X, "corp", 1), d.session_of(A));
    EXPECT_EQ(d.radio(A, 1).client_table.clients.count(rrm::mac_from_string(X.c_str())), 1u);
    // An AP parked in the unanswered map keeps its session test.
    d.park_unanswered(A);
    d.from_ap(client_disassoc(d.a, 1, X, "corp"), d.session_of(B));
    EXPECT_EQ(d.radio(A, 1).client_table.clients.size(), 1u);
    d.from_ap(client_disassoc(d.a, 1, X, "corp"), d.session_of(A));
    EXPECT_EQ(d.radio(A, 1).client_table.clients.size(), 0u);
}

// A flood of refused messages writes one Warning a period, the next one
// telling how many were held back.
TEST(SteeringFromPeers, RefusalsAreRecordedAtMostOnceAPeriod)
{
    Domain d;
    d.log.clear();
    fake_now = 5000;
    for (int i = 0; i < 50; ++i) {
        char sta[18];
        std::snprintf(sta, sizeof sta, "00:99:00:00:00:%02X", i);
        d.from_ap(client_assoc(d.a, 1, -70, sta, "corp", 1), 99);
    }
    fake_now = 5009;
    d.from_ap(client_assoc(d.a, 1, -70, X, "corp", 1), 99);
    EXPECT_EQ(starting(d.log, rrm::LOG_LEVEL_WARNING, "Steering message "), 1u);
    fake_now = 5010;
    d.from_ap(disassoc_all_clients(d.a), 98);
    EXPECT_TRUE(d.log.has(rrm::LOG_LEVEL_WARNING,
                          "Steering message rrm-disassoc-all-clients for " + A +
                              " from session 98 not taken: invalid session (50 more since the "
                              "last such record)"));
    EXPECT_TRUE(d.radio(A, 1).client_table.clients.empty()) << "none of them was taken";
}

// The n-th client, 00:99:xx:xx:xx:xx.
std::string nth(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "00:99:%02X:%02X:%02X:%02X", (n >> 24) & 0xff,
                  (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    return text;
}

// 2007 associated clients on A's 5 GHz radio, as its own list says.
void fill(Domain& d)
{
    rrm::AssocMap& table = d.radio(A, 1).client_table;
    for (int i = 0; i < rrm::AssocMap::MAX_CLIENTS; ++i)
        table.clients[rrm::mac_from_string(nth(i).c_str())] =
            rrm::AssocClient(-70, 0, "corp", true, false);
}

TEST(SteeringFromPeers, AFullRadioRefusesNewClientsAndKeepsServingItsOwn)
{
    struct Case {
        const char* name;
        bool use_balance;  // else the 802.11v balancer takes the associations
    };
    const Case cases[] = {{"probe balancer", true}, {"802.11v balancer", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rrm::DomainConfig settings;
        settings.use_balance = c.use_balance;
        settings.use_80211v = true;
        Domain d(settings);
        fill(d);
        fake_now = 7000;
        d.log.clear();
        const size_t mark = d.mark();
        // A new client, strong and asking for an ack: nothing of it is kept,
        // blocked or acknowledged.
        d.send(d.a, client_assoc(d.a, 1, -50, X, "corp", 0, 1));
        d.send(d.a, client_assoc(d.a, 1, -50, nth(5000), "corp", 0, 1));
        const rrm::AssocMap& table = d.radio(A, 1).client_table;
        EXPECT_EQ(table.clients.size(), 2007u);
        EXPECT_EQ(table.clients.count(rrm::mac_from_string(X.c_str())), 0u);
        EXPECT_TRUE(d.since(mark).empty());
        d.blacklist_tick();
        EXPECT_TRUE(d.since(mark).empty()) << "no block went out for the refused client";
        EXPECT_EQ(d.log.count(rrm::LOG_LEVEL_WARNING,
                              "Client " + X + " refused on radio 1 of AP " + A +
                                  ": the radio holds 2007, the most an 802.11 radio can "
                                  "associate (0 more since the last such record)"),
                  1u);
        EXPECT_EQ(starting(d.log, rrm::LOG_LEVEL_WARNING, "Client "), 1u);
        // A client it holds is still updated; the other radio still takes.
        d.send(d.a, client_assoc(d.a, 1, -60, nth(7), "corp", 1));
        EXPECT_EQ(table.clients.at(rrm::mac_from_string(nth(7).c_str())).rssi, -60);
        d.send(d.a, client_assoc(d.a, 0, -60, X, "corp", 1));
        EXPECT_EQ(d.radio(A, 0).client_table.clients.size(), 1u);
        // The next period's record tells of the one held back.
        fake_now = 7010;
        d.send(d.a, client_assoc(d.a, 1, -50, nth(5001), "corp"));
        EXPECT_TRUE(d.log.has(rrm::LOG_LEVEL_WARNING,
                              "Client " + nth(5001) + " refused on radio 1 of AP " + A +
                                  ": the radio holds 2007, the most an 802.11 radio can "
                                  "associate (1 more since the last such record)"));
    }
}

TEST(SteeringFromPeers, AnnouncedRoamsBeyondTheBoundAreRefused)
{
    Domain d;
    // Filled by the server's own moves (no AP's announcements).
    rrm::AssocMap& target = d.radio(B, 1).client_table;
    rrm::ExpectedSta moved;
    moved.ap_mac = rrm::mac_from_string(C.c_str());
    moved.radio_id = 1;
    moved.ttl = 5;
    for (int i = 0; i < rrm::AssocMap::MAX_CLIENTS; ++i)
        ASSERT_TRUE(target.add_expected_sta(rrm::mac_from_string(nth(i).c_str()), moved));
    fake_now = 9000;
    d.log.clear();
    d.send(d.a, roam(d.a, 1, X, radio_mac(B, 1)));
    EXPECT_EQ(target.expected.size(), 2007u);
    EXPECT_EQ(target.expected.count(rrm::mac_from_string(X.c_str())), 0u);
    EXPECT_TRUE(d.log.has(rrm::LOG_LEVEL_WARNING,
                          "Announced client " + X + " refused on radio 1 of AP " + B +
                              ": the radio holds 2007, the most an 802.11 radio can associate "
                              "(0 more since the last such record)"));
    // Once they have aged out (five ticks), the radio expects again.
    for (int i = 0; i < 5; ++i)
        d.balancer_tick();
    d.send(d.a, roam(d.a, 1, X, radio_mac(B, 1)));
    EXPECT_EQ(target.expected.size(), 1u);
}

// An announced station counts as load on its target radio: one AP
// announcing made-up stations to another's radio made that AP look
// overloaded (and kept it out of probe rounds). What one AP announces
// counts on a radio at most as far as an "rrm-sta-overload" can ask it to
// move, load_balance_roam_count_max (4) for each of its three radios: 12.
// A station it announced again is refreshed; other APs have their own
// share; what has aged out makes room.
TEST(SteeringFromPeers, WhatOneApAnnouncesCountsOnARadioWithinItsShare)
{
    Domain d;
    rrm::AssocMap& target = d.radio(B, 1).client_table;
    const rrm::MacAddress a_mac = rrm::mac_from_string(A.c_str());
    fake_now = 11000;
    d.log.clear();
    for (int i = 0; i < 20; ++i)
        d.send(d.a, roam(d.a, 1, nth(i), radio_mac(B, 1)));
    EXPECT_EQ(target.expected.size(), 12u);
    EXPECT_EQ(target.announced_by(a_mac), 12);
    EXPECT_EQ(target.expected.count(rrm::mac_from_string(nth(12).c_str())), 0u);
    EXPECT_TRUE(d.log.has(rrm::LOG_LEVEL_WARNING,
                          "Roam of client " + nth(12) + " to radio 1 of AP " + B +
                              " not counted: AP " + A +
                              " has 12 stations announced there, at most 12 (0 more since the "
                              "last such record)"));

    // Four ticks later one of them is announced again: it stays, the rest
    // age out at the fifth.
    for (int i = 0; i < 4; ++i)
        d.balancer_tick();
    d.send(d.a, roam(d.a, 1, nth(3), radio_mac(B, 1)));
    d.send(d.c, roam(d.c, 1, nth(100), radio_mac(B, 1)));
    EXPECT_EQ(target.expected.size(), 13u) << "C's announcement is C's share";
    d.balancer_tick();
    EXPECT_EQ(target.expected.size(), 2u);
    EXPECT_EQ(target.expected.count(rrm::mac_from_string(nth(3).c_str())), 1u);
    for (int i = 0; i < 11; ++i)
        d.send(d.a, roam(d.a, 1, nth(200 + i), radio_mac(B, 1)));
    EXPECT_EQ(target.announced_by(a_mac), 12);
}

// A radio that an AP reports with another AP's radio MAC: a probe round,
// its answers and its end name radios by MAC, so such a radio's reports
// ended the rounds of the other AP's clients (and its ack never went) or
// answered for it. Its steering messages are not taken; the round runs out
// and is acknowledged as usual. Only the AP the client left reporting it
// strong, or gone, from the round's own radio ends the round; B, which the
// client left, reporting it strong does not.
TEST(SteeringFromPeers, OnlyTheRoundsOwnRadioEndsItsRound)
{
    Domain d;
    testsupport::ApSpec shadow = open_ap("02:00:00:00:00:80");
    shadow.ap_mac_count = 256;
    shadow.radios[1].mac_offset = 0x90;  // 02:00:00:00:01:10, A's radio 1
    shadow = d.add(shadow);
    ASSERT_EQ(rrm::mac_to_string(d.radio("02:00:00:00:00:80", 1).mac), radio_mac(A, 1));
    const rrm::MacAddress x = rrm::mac_from_string(X.c_str());

    d.send(d.b, client_assoc(d.b, 1, -70, X, "corp"));
    d.send(d.a, client_assoc(d.a, 1, -80, X, "corp", 0, 1));
    ASSERT_NE(d.rounds().find(x), nullptr);
    const std::string with_x = R"(,"assoclist":[{"mac":")" + X + R"(","ssid":"corp","rssi":-50}])";
    testsupport::ApSpec listed = shadow;
    listed.radios[1].extra = with_x;
    fake_now = 12000;
    d.log.clear();
    const std::vector<std::string> others = {
        assoc_state_changed(d.b, 1, -50, X, "corp"),
        client_disassoc(shadow, 1, X, "corp"),
        assoc_state_changed(shadow, 1, -50, X, "corp"),
        probe_response(shadow, {Heard{1, X, "corp", -50}}),
        listed.config_changed(),
        disassoc_all_clients(shadow),
    };
    for (const std::string& text : others) {
        SCOPED_TRACE(text);
        d.send(testsupport::cmd_of(text) == "rrm-assoc-state-changed" &&
                       text.find(B) != std::string::npos
                   ? d.b
                   : shadow,
               text);
        const rrm::RrmProblistEntry* round = d.rounds().find(x);
        ASSERT_NE(round, nullptr);
        EXPECT_TRUE(round->results.empty());
        EXPECT_EQ(round->awaited.size(), 2u) << "B's and C's radio 1 are asked";
    }
    EXPECT_TRUE(d.log.has(rrm::LOG_LEVEL_WARNING,
                          "Steering message rrm-client-disassoc for radio 1 of AP "
                          "02:00:00:00:00:80 not taken: its MAC " +
                              radio_mac(A, 1) + " is a radio of AP " + A +
                              " (0 more since the last such record)"));

    const size_t mark = d.mark();
    for (int i = 0; i < 5; ++i)
        d.balancer_tick();
    EXPECT_EQ(d.since(mark, A, "rrm-client-assoc-ack").size(), 1u);

    // From the round's own radio a strong report ends it.
    d.send(d.a, client_assoc(d.a, 1, -80, X, "corp", 0, 1));
    ASSERT_NE(d.rounds().find(x), nullptr);
    d.send(d.a, assoc_state_changed(d.a, 1, -50, X, "corp"));
    EXPECT_EQ(d.rounds().find(x), nullptr);
}

// A radio whose MAC is a VAP BSSID of another AP (APs of adjacent MAC
// ranges: S's 5 GHz radio has the BSSID of A's second SSID on its 2.4 GHz
// radio) names no other radio, and is steered as any radio: only a MAC that
// is another AP's radio makes its steering messages not taken. A's VAP
// holds the MAC in the domain's index (A came first).
//
//   A 02:00:00:00:01:00  radios 0 (...01:00; VAPs "corp" ...01:00, "guest" ...01:01)
//                        and 1 (...01:10)
//   S 02:00:00:00:00:80  radios 0 (2.4 GHz, ...00:80) and 1 (5 GHz, ...01:01)
//   B 02:00:00:00:02:00  radios 0 (...02:00) and 1 (...02:10)
//   every AP hears every radio of the others.
TEST(SteeringFromPeers, ARadioWhoseMacIsAnotherApsVapBssidIsSteeredAsAnyOther)
{
    static const std::string S = "02:00:00:00:00:80";
    static const std::string shared = "02:00:00:00:01:01";
    static const std::string Y = "00:11:22:33:44:66";
    const rrm::MacAddress x = rrm::mac_from_string(X.c_str());
    const rrm::MacAddress y = rrm::mac_from_string(Y.c_str());
    struct Site : testsupport::SteeringDomain {
        Site()
        {
            worker->timers.set_clock(&fake_clock);
            testsupport::ApSpec two_ssids = steering_ap(A, "d", {2, 5}, {"corp", "guest"});
            for (auto& radio : two_ssids.radios)
                for (auto& vap : radio.vaps)
                    vap.v = true;
            a = add(two_ssids);
            testsupport::ApSpec adjacent = open_ap("02:00:00:00:00:80");
            adjacent.ap_mac_count = 256;
            adjacent.radios[1].mac_offset = 0x81;
            s = add(adjacent);
            b = add(open_ap(B));
            const std::vector<std::string> radios[] = {
                {radio_mac(A, 0), radio_mac(A, 1)},
                {"02:00:00:00:00:80", "02:00:00:00:01:01"},
                {radio_mac(B, 0), radio_mac(B, 1)}};
            const std::string aps[] = {A, "02:00:00:00:00:80", B};
            for (int listener = 0; listener < 3; ++listener)
                for (int heard = 0; heard < 3; ++heard)
                    if (heard != listener)
                        for (const std::string& mac : radios[heard])
                            hears(aps[listener], mac);
        }
        testsupport::ApSpec a, s, b;
    };

    struct Case {
        const char* what;
        std::function<void(Site&)> setup;
        std::function<std::string(Site&)> message;  // sent by S
        std::function<void(Site&, size_t)> check;  // given the mark before the message
    };
    const Case cases[] = {
        {"an association is recorded and acknowledged", [](Site&) {},
         [](Site& d) { return client_assoc(d.s, 1, -70, X, "corp", 0, 1); },
         [&](Site& d, size_t mark) {
             EXPECT_EQ(d.radio(S, 1).client_table.clients.count(x), 1u);
             EXPECT_EQ(d.since(mark, S, "rrm-client-assoc-ack").size(), 1u);
         }},
        {"a strong client is blocked on the radios that hear S", [](Site&) {},
         [](Site& d) { return client_assoc(d.s, 1, -50, X, "corp"); },
         [&](Site& d, size_t) {
             for (int id = 0; id < 2; ++id)
                 EXPECT_EQ(d.radio(B, id).block_list.members.count(x), 1u) << id;
         }},
        {"a weak client gets a probe round from this radio", [](Site&) {},
         [](Site& d) { return client_assoc(d.s, 1, -80, X, "corp"); },
         [&](Site& d, size_t mark) {
             const rrm::RrmProblistEntry* round = d.rounds().find(x);
             ASSERT_NE(round, nullptr);
             EXPECT_EQ(rrm::mac_to_string(round->src_mac), shared);
             EXPECT_EQ(d.since(mark, B, "rrm-probe-request").size(), 1u);
         }},
        {"a disassociation lifts the blocks",
         [](Site& d) { d.send(d.s, client_assoc(d.s, 1, -50, X, "corp")); },
         [](Site& d) { return client_disassoc(d.s, 1, X, "corp"); },
         [&](Site& d, size_t) {
             EXPECT_EQ(d.radio(S, 1).client_table.clients.count(x), 0u);
             for (int id = 0; id < 2; ++id) {
                 EXPECT_EQ(d.radio(B, id).block_list.members.count(x), 0u) << id;
                 ASSERT_EQ(d.radio(B, id).block_list.changes.count(x), 1u) << id;
                 EXPECT_FALSE(d.radio(B, id).block_list.changes.at(x)) << "unblock " << id;
             }
         }},
        {"a fall below the low threshold lifts the blocks",
         [](Site& d) { d.send(d.s, client_assoc(d.s, 1, -50, X, "corp")); },
         [](Site& d) { return assoc_state_changed(d.s, 1, -90, X, "corp"); },
         [&](Site& d, size_t) {
             for (int id = 0; id < 2; ++id) {
                 EXPECT_EQ(d.radio(B, id).block_list.members.count(x), 0u) << id;
                 ASSERT_EQ(d.radio(B, id).block_list.changes.count(x), 1u) << id;
                 EXPECT_FALSE(d.radio(B, id).block_list.changes.at(x)) << "unblock " << id;
             }
         }},
        {"its answer to another AP's round counts",
         [](Site& d) { d.send(d.b, client_assoc(d.b, 1, -80, Y, "corp")); },
         [](Site& d) { return probe_response(d.s, {{1, Y, "corp", -50}}); },
         [&](Site& d, size_t) {
             const rrm::RrmProblistEntry* round = d.rounds().find(y);
             ASSERT_NE(round, nullptr);
             ASSERT_EQ(round->results.count(rrm::mac_from_string(shared.c_str())), 1u);
             EXPECT_EQ(round->results.at(rrm::mac_from_string(shared.c_str())), -50);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site d;
        // The MAC is A's VAP BSSID in the domain's index, and S's radio.
        const auto owner = d.worker->aps.index.table.find(rrm::mac_from_string(shared.c_str()));
        ASSERT_NE(owner, d.worker->aps.index.table.end());
        ASSERT_EQ(rrm::mac_to_string(owner->second.ap->base_mac), A);
        ASSERT_EQ(owner->second.radio_id, 0);
        ASSERT_EQ(rrm::mac_to_string(d.radio(S, 1).mac), shared);
        c.setup(d);
        const size_t mark = d.mark();
        d.log.clear();
        d.send(d.s, c.message(d));
        c.check(d, mark);
        EXPECT_EQ(0u, starting(d.log, rrm::LOG_LEVEL_WARNING, "Steering message "));
        EXPECT_EQ(0u, starting(d.log, rrm::LOG_LEVEL_WARNING, "Skip probe-response"));
    }
}

// An AP that empties its table by an "assoclist" (as it may at any report)
// left the blocks placed around it for its strong clients on every
// neighbour, by the thousand when repeated. The clients a new list no
// longer holds are released as by a disassociation: blocks lifted
// ("unblock" queued), their rounds from that radio ended.
TEST(SteeringFromPeers, AnAssoclistLiftsTheBlocksOfTheClientsItNoLongerHolds)
{
    Domain d;
    const std::string weak = nth(7);
    d.send(d.a, client_assoc(d.a, 1, -50, X, "corp"));
    d.send(d.a, client_assoc(d.a, 1, -80, weak, "corp"));
    const rrm::MacAddress x = rrm::mac_from_string(X.c_str());
    const rrm::MacAddress w = rrm::mac_from_string(weak.c_str());
    for (const std::string& ap : {B, C})
        for (int id = 0; id < 2; ++id)
            ASSERT_EQ(d.radio(ap, id).block_list.members.count(x), 1u) << ap << "/" << id;
    ASSERT_NE(d.rounds().find(w), nullptr);
    d.blacklist_tick();

    testsupport::ApSpec spec = d.a;
    spec.radios[1].extra = R"(,"assoclist":[{"mac":")" + nth(9) + R"(","ssid":"corp"}])";
    d.send(d.a, spec.config_changed());
    EXPECT_EQ(d.radio(A, 1).client_table.clients.size(), 1u);
    EXPECT_TRUE(d.radio(A, 1).client_table.left.empty());
    for (const std::string& ap : {B, C})
        for (int id = 0; id < 2; ++id) {
            const rrm::RadioBlacklist& list = d.radio(ap, id).block_list;
            EXPECT_EQ(list.members.count(x), 0u) << ap << "/" << id;
            ASSERT_EQ(list.changes.count(x), 1u) << ap << "/" << id;
            EXPECT_FALSE(list.changes.at(x)) << "unblock";
        }
    EXPECT_EQ(d.rounds().find(w), nullptr);
}

// The blocks that hold a client at its new radio were lifted by any report
// of the radio it left. X roamed from A's radio 1 to B's radio 1 (blocked
// on A's radio 0, B's radio 0 and both of C's); Y, dual-band, moved from
// A's radio 1 to its radio 0 (blocked on B's and C's). A's next lists,
// which no longer hold them on radio 1, lifted all of it; so did its late
// disassociations from radio 1, and its session's end for X. Each road of A
// now lifts what the client's leaving lifts: nothing for a client another
// radio of A (the whole AP leaving aside), or another AP since, holds;
// nothing while steering is paused (the planning answers); the rest as
// before: W, strong on A's radio 1 alone, is let go.
TEST(SteeringFromPeers, ABlockHoldingAClientWhereItRoamedIsLiftedByNoReportOfTheRadioItLeft)
{
    const std::string Y = nth(21), W = nth(22);
    const auto lists = [&](const testsupport::ApSpec& a) {
        testsupport::ApSpec spec = a;
        spec.radios[0].extra = R"(,"assoclist":[{"mac":")" + Y + R"(","ssid":"corp","rssi":-50}])";
        spec.radios[1].extra = R"(,"assoclist":[])";
        return spec;
    };
    const auto each = [&](Domain& d, const std::function<std::string(const std::string&)>& text) {
        for (const std::string& client : {X, Y, W})
            d.send(d.a, text(client));
    };
    struct Road {
        const char* name;
        std::function<void(Domain&)> report;
        bool y_lifted;  // the whole AP lets it go
        bool w_lifted;
    };
    const Road roads[] = {
        {"rrm-config-changed", [&](Domain& d) { d.send(d.a, lists(d.a).config_changed()); },
         false, true},
        {"rrm-mode-response",
         [&](Domain& d) {
             d.tpc().state = rrm::STATE_MODE_REQUEST;
             d.worker->load_balancer_lock = true;
             d.send(d.a, lists(d.a).mode_response());
         },
         false, false},
        {"rrm-response",
         [&](Domain& d) {
             d.tpc().state = rrm::STATE_SCAN;
             d.worker->load_balancer_lock = true;
             d.send(d.a, lists(d.a).scan_response());
         },
         false, false},
        {"rrm-client-disassoc",
         [&](Domain& d) {
             each(d, [&](const std::string& c) { return client_disassoc(d.a, 1, c, "corp"); });
         },
         false, true},
        {"rrm-disassoc-all-clients", [&](Domain& d) { d.send(d.a, disassoc_all_clients(d.a)); },
         true, true},
        {"the session's end",
         [&](Domain& d) {
             d.notice(R"({"service":"rrm-internal","cmd":"drop-session"})", d.session_of(A));
         },
         true, true},
    };
    const auto state_of = [](const rrm::RadioBlacklist& list, const rrm::MacAddress& client) {
        if (list.changes.count(client) != 0)
            return std::string(list.changes.at(client) ? "block" : "unblock");
        return std::string(list.members.count(client) != 0 ? "member" : "");
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        Domain d;
        d.send(d.a, client_assoc(d.a, 1, -70, X, "corp"));
        d.send(d.a, client_assoc(d.a, 1, -70, Y, "corp"));
        d.send(d.a, client_assoc(d.a, 1, -50, W, "corp"));
        d.send(d.b, client_assoc(d.b, 1, -50, X, "corp"));
        d.send(d.a, client_assoc(d.a, 0, -50, Y, "corp"));
        d.blacklist_tick();  // the blocks go out
        const std::vector<std::pair<std::string, int>> x_held = {{A, 0}, {B, 0}, {C, 0}, {C, 1}};
        const std::vector<std::pair<std::string, int>> around_a = {{B, 0}, {B, 1}, {C, 0}, {C, 1}};
        const rrm::MacAddress x = rrm::mac_from_string(X.c_str());
        const rrm::MacAddress y = rrm::mac_from_string(Y.c_str());
        const rrm::MacAddress w = rrm::mac_from_string(W.c_str());
        for (const auto& [ap, id] : x_held)
            ASSERT_EQ(state_of(d.radio(ap, id).block_list, x), "member") << ap << "/" << id;
        for (const auto& [ap, id] : around_a) {
            ASSERT_EQ(state_of(d.radio(ap, id).block_list, y), "member") << ap << "/" << id;
            ASSERT_EQ(state_of(d.radio(ap, id).block_list, w), "member") << ap << "/" << id;
        }

        road.report(d);
        for (const auto& [ap, id] : x_held) {
            if (ap == A)
                continue;  // the AP's own block lists are its own
            EXPECT_EQ(state_of(d.radio(ap, id).block_list, x), "member") << ap << "/" << id;
        }
        for (const auto& [ap, id] : around_a) {
            EXPECT_EQ(state_of(d.radio(ap, id).block_list, y),
                      road.y_lifted ? "unblock" : "member")
                << "Y on " << ap << "/" << id;
            EXPECT_EQ(state_of(d.radio(ap, id).block_list, w),
                      road.w_lifted ? "unblock" : "member")
                << "W on " << ap << "/" << id;
        }
    }
}

// A planning answer's list takes the clients it no longer holds out of the
// steering as any list does, steering paused or not: their rounds from that
// radio end.
TEST(SteeringFromPeers, APlanningAnswersListEndsTheRoundsFromTheRadioItLeft)
{
    for (const rrm::DomainState state : {rrm::STATE_MODE_REQUEST, rrm::STATE_SCAN}) {
        SCOPED_TRACE(state);
        Domain d;
        d.send(d.a, client_assoc(d.a, 1, -80, X, "corp"));
        const rrm::MacAddress x = rrm::mac_from_string(X.c_str());
        ASSERT_NE(d.rounds().find(x), nullptr);
        d.tpc().state = state;
        d.worker->load_balancer_lock = true;
        testsupport::ApSpec spec = d.a;
        spec.radios[1].extra = R"(,"assoclist":[])";
        d.send(d.a, state == rrm::STATE_SCAN ? spec.scan_response() : spec.mode_response());
        EXPECT_EQ(d.radio(A, 1).client_table.clients.count(x), 0u);
        EXPECT_TRUE(d.radio(A, 1).client_table.left.empty());
        EXPECT_EQ(d.rounds().find(x), nullptr);
    }
}

TEST(SteeringFromPeers, AnAssoclistBeyondTheBoundKeepsItsFirstClientsWithAWarning)
{
    Domain d;
    testsupport::ApSpec spec = d.a;
    std::string list = ",\"assoclist\":[";
    for (int i = 0; i < 2010; ++i)
        list += std::string(i ? "," : "") + "{\"mac\":\"" + nth(i) +
                "\",\"ssid\":\"corp\",\"rssi\":-60}";
    spec.radios[1].extra = list + "]";
    d.log.clear();
    d.send(d.a, spec.config_changed());
    EXPECT_EQ(d.radio(A, 1).client_table.clients.size(), 2007u);
    EXPECT_EQ(d.radio(A, 1).client_table.clients.count(rrm::mac_from_string(nth(2006).c_str())),
              1u);
    EXPECT_TRUE(d.log.has(rrm::LOG_LEVEL_WARNING,
                          "Radio 1 of AP " + A +
                              ": 3 clients of its assoclist left out; a radio holds at most 2007"));
}

}  // namespace
