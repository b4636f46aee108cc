// The real binary against peers that try to pause, hold or plant client
// steering from outside what they own, over real WebSocket sessions on
// 127.0.0.1: a flood that names a domain from outside it pauses nothing; a
// probe round waits for its own radio's news only, whatever another AP, or
// an AP reporting another AP's radio MAC, says of the client; a neighbour's
// block list holds no more than a radio's clients, and an AP that reports
// its clients gone by a new list lifts what was placed for them, but not
// what holds a client that roamed; what one AP announces counts on another
// AP's radio only within bounds.
//
// Domains "d1" and "d2" balance over every AP of the domain
// (use_all_ap_balance) with blocks held for ten minutes; "vlab" steers with
// 802.11v (a round of moves each second, a radio overloaded only when it
// holds four clients more than the average of it and its candidates). None
// plans on events, so no planning cycle locks steering meanwhile.
#include "ApSimulator.h"
#include "ServingProgram.h"
#include "SteeringDomain.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::assoc_ack;
using testsupport::assoc_state_changed;
using testsupport::client_assoc;
using testsupport::client_disassoc;
using testsupport::occurrences;
using testsupport::ServingProgram;
using testsupport::steering_ap;
using testsupport::wait_until;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

const std::string A = "02:00:00:00:01:00";
const std::string B = "02:00:00:00:02:00";
const std::string N = "02:00:00:00:03:00";
// A forged AP whose radio 1 (base + 0x90) has A's radio 1 MAC,
// 02:00:00:00:01:10.
const std::string F = "02:00:00:00:00:80";

const char* const kStopD1 = "rrm: stop-load-balancer: d1";

// Client n as the AP writes it, and as the server writes it back.
std::string client(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "0a:99:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
    return text;
}
std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Occurrences of `what` in every text of that "cmd" the AP received.
size_t received(const ApSimulator& ap, const std::string& cmd, const std::string& what)
{
    size_t n = 0;
    for (const std::string& text : ap.received(cmd))
        n += occurrences(text, what);
    return n;
}

class ProgramSteeringGuards : public ServingProgram {
protected:
    ProgramSteeringGuards() : ServingProgram(60s) {}
    void SetUp() override
    {
        p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"
                                                            "* TRACE:\n    ENABLED = false\n"));
        p.write_config("", R"("patterns":[{"pattern":"all","use_optimization_event":0,)"
                           R"("use_all_ap_balance":1,"blacklist_timeout":600},)"
                           R"({"pattern":"v","use_optimization_event":0,"use_80211v":1,)"
                           R"("sta_load_balance_period":1,"load_balance_roam_count_min":4,)"
                           R"("load_balance_roam_count_max":1}],)"
                           R"("domains":[{"domain":"d1","pattern":"all"},)"
                           R"({"domain":"d2","pattern":"all"},)"
                           R"({"domain":"vlab","pattern":"v"}])");
        serve({p.config_path()});
    }
};

// 2,100 texts naming the domain in one go, then one in a later second: the
// count at which a domain's overload guard fires (1,024 in a window, a
// window being the texts of one second and the first of a later one) when
// it counts them. A burst the server routes across a change of second
// still leaves 1,024 on one side of it (1,100 did not: under ASan on a
// loaded machine five bursts in a row were cut so).
bool burst(ApSimulator& sender, const std::string& domain)
{
    const std::string text = R"({"domain":")" + domain + R"("})";
    for (int i = 0; i < 2100; ++i)
        if (!sender.send(text))
            return false;
    std::this_thread::sleep_for(1100ms);
    return sender.send(text);
}

// The overload guard counted every text naming a domain, whoever sent it:
// a connection that never subscribed, or an AP of another domain, sending
// 1,100 texts of 16 bytes every 30 s kept the domain's steering off. It
// counts the domain's own APs' texts now: the same bursts from them still
// pause it. Nor do such texts reach the domain's worker at all (a flood of
// them filled its queue, so that its APs' reports waited and its steering
// stalled): the worker refuses the bursts' texts with a record, and writes
// none until its own AP sends them.
TEST_F(ProgramSteeringGuards, BurstsNamingADomainFromOutsideItLeaveItsSteeringOn)
{
    ApSimulator a(steering_ap(A, "d1")), b(steering_ap(B, "d1"));
    ApSimulator other(steering_ap(N, "d2"));
    // Subscribes (to d2) only once its bursts are sent.
    ApSimulator stranger(steering_ap("02:00:00:00:04:00", "d2"));
    ASSERT_TRUE(subscribe(a));
    ASSERT_TRUE(subscribe(b));
    ASSERT_TRUE(subscribe(other));
    ASSERT_TRUE(stranger.connect(p.listen_port));

    // Three bursts each, from both at once.
    bool stranger_sent = true;
    std::thread from_stranger([&] {
        for (int i = 0; i < 3; ++i)
            stranger_sent = burst(stranger, "d1") && stranger_sent;
    });
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(burst(other, "d1"));
    from_stranger.join();
    ASSERT_TRUE(stranger_sent);
    // A session's texts are routed in order: all of theirs were once these
    // are answered.
    ASSERT_TRUE(stranger.subscribe());
    ASSERT_TRUE(stranger.wait_for("subscribe-response"));
    ASSERT_TRUE(handled(other));

    // d1 steers: a strong client of A is blocked on B.
    ASSERT_TRUE(a.send(client_assoc(a.spec(), 1, -50, client(1), "corp")));
    const std::string blocked = R"({"mac":")" + upper(client(1)) + R"(","action":"block")";
    EXPECT_TRUE(wait_until([&] { return received(b, "rrm-blacklist", blocked) > 0; }, 30s))
        << "d1's steering is paused";
    EXPECT_EQ(occurrences(p.all_logs_text(), kStopD1), 0u);
    const std::string refused = "Incoming message validation failed";
    EXPECT_EQ(occurrences(p.all_logs_text(), refused), 0u)
        << "texts of sessions that hold no AP of d1 reached its worker";

    // The same bursts from d1's own AP pause d1.
    bool stopped = false;
    for (int i = 0; i < 5 && !stopped; ++i) {
        ASSERT_TRUE(burst(a, "d1"));
        stopped = p.wait_for_log(kStopD1, 3s);
    }
    EXPECT_TRUE(stopped) << "d1's own AP's bursts do not pause it";
    EXPECT_TRUE(p.wait_for_log(refused)) << "its own AP's texts are the worker's to refuse";
}

// Two clients roam to A's radio 1, weak, and ask for an ack, which waits
// for the end of their probe rounds. A strong signal report from B, the AP
// the first left, in flight when it roamed, ended its round; a
// disassociation from F, an AP that subscribed with A's radio 1 MAC,
// ended the second's. A never got those acks. Now only news from the
// round's own radio ends a round: both rounds run out and A is answered.
TEST_F(ProgramSteeringGuards, ARoundWaitsForItsOwnRadioWhateverOthersReport)
{
    const ApSpec a_spec = steering_ap(A, "d1");
    const ApSpec b_spec = steering_ap(B, "d1");
    ApSpec f_spec = steering_ap(F, "d1");
    f_spec.ap_mac_count = 256;
    f_spec.radios[1].mac_offset = 0x90;
    ApSimulator a(a_spec), b(b_spec), f(f_spec);
    ASSERT_TRUE(subscribe(a));
    ASSERT_TRUE(subscribe(b));
    ASSERT_TRUE(subscribe(f));

    const std::string c1 = client(1), c2 = client(2);
    ASSERT_TRUE(b.send(client_assoc(b_spec, 1, -70, c1, "corp")));
    ASSERT_TRUE(handled(b));
    ASSERT_TRUE(a.send(client_assoc(a_spec, 1, -80, c1, "corp", 0, 1)));
    ASSERT_TRUE(a.send(client_assoc(a_spec, 1, -80, c2, "corp", 0, 1)));
    // Both rounds started: B and F are asked to listen for both.
    ASSERT_TRUE(b.wait_count("rrm-probe-request", 2));
    ASSERT_TRUE(f.wait_count("rrm-probe-request", 2));
    ASSERT_TRUE(b.send(assoc_state_changed(b_spec, 1, -50, c1, "corp")));
    ASSERT_TRUE(f.send(client_disassoc(f_spec, 1, c2, "corp")));

    ASSERT_TRUE(a.wait_count("rrm-client-assoc-ack", 2, 60000))
        << a.count("rrm-client-assoc-ack") << " acks";
    const auto acks = a.received("rrm-client-assoc-ack");
    for (const std::string& c : {c1, c2}) {
        const std::string ack = assoc_ack(A, "d1", upper(c), 1, "corp");
        EXPECT_NE(std::find(acks.begin(), acks.end(), ack), acks.end()) << ack;
    }
    EXPECT_NE(p.all_logs_text().find("Steering message rrm-client-disassoc for radio 1 of AP " +
                                     F + " not taken: its MAC 02:00:00:00:01:10 is a radio of "
                                     "AP " + A),
              std::string::npos);
}

// An AP reported fresh strong clients and emptied its own table with an
// "assoclist" of [], again and again: the blocks it caused on every
// neighbour radio stayed, by the thousand. A radio's block list holds as
// many clients as its table, 2,007; and an "assoclist" that no longer holds
// a client lifts its blocks, as a disassociation does.
TEST_F(ProgramSteeringGuards, ABlockListIsBoundedAndAnAssoclistLiftsItsBlocks)
{
    const ApSpec a_spec = steering_ap(A, "d1");
    ApSimulator a(a_spec), n(steering_ap(N, "d1", {5}));
    ASSERT_TRUE(subscribe(a));
    ASSERT_TRUE(subscribe(n));

    // 2,007 strong clients on A's radio 1 and 93 on its radio 0: N's one
    // radio is asked to block 2,100. At 250 a second at most: 1,024 texts
    // of the domain's own APs in a second would pause its steering. Each
    // 250 are taken before the second begins (a loaded server that read
    // late would otherwise take several of them in one second).
    for (int i = 0; i < 2100; ++i) {
        ASSERT_TRUE(a.send(client_assoc(a_spec, i < 2007 ? 1 : 0, -50, client(i), "corp")));
        if (i % 250 == 249) {
            ASSERT_TRUE(handled(a));
            std::this_thread::sleep_for(1s);
        }
    }
    ASSERT_TRUE(handled(a));
    const std::string block = R"("action":"block")";
    const std::string unblock = R"("action":"unblock")";
    ASSERT_TRUE(p.wait_for_log("Blocks of ", 60s));
    ASSERT_TRUE(wait_until([&] { return received(n, "rrm-blacklist", block) >= 2007; }, 60s))
        << received(n, "rrm-blacklist", block) << " blocks";

    // A's clients are gone by its new lists: N lifts every block it holds.
    a.update_spec([](ApSpec& s) {
        for (auto& radio : s.radios)
            radio.extra = R"(,"assoclist":[])";
    });
    ASSERT_TRUE(handled(a));
    EXPECT_TRUE(wait_until([&] { return received(n, "rrm-blacklist", unblock) >= 2007; }, 60s))
        << received(n, "rrm-blacklist", unblock) << " unblocks";
    // A tick later nothing more came.
    const std::size_t sent = n.count("rrm-blacklist");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(n.count("rrm-blacklist"), sent);
    EXPECT_EQ(received(n, "rrm-blacklist", block), 2007u);
    EXPECT_EQ(received(n, "rrm-blacklist", unblock), 2007u);
    EXPECT_EQ(occurrences(p.all_logs_text(), kStopD1), 0u) << "steering was paused meanwhile";
}

// How often `ap` was told `action` ("block", "unblock") for `client` (as
// the AP writes it) on its radio `radio`.
size_t told(const ApSimulator& ap, int radio, const std::string& client,
            const std::string& action)
{
    size_t n = 0;
    for (const std::string& text : ap.received("rrm-blacklist")) {
        const rrm::JsonReader message(text.c_str());
        const rrm::JsonReader radios = message.child("radios");
        for (int i = 0; i < radios.size(); ++i) {
            const rrm::JsonReader element = radios.child(i);
            if (element.get_int("id") != radio)
                continue;
            const rrm::JsonReader list = element.child("blacklist");
            for (int j = 0; j < list.size(); ++j)
                n += list.child(j).get_string("mac") == upper(client) &&
                             list.child(j).get_string("action") == action
                         ? 1
                         : 0;
        }
    }
    return n;
}

// A client held by blocks at its new radio: X roamed from A's radio 1 to
// B's radio 1 (blocked then on A's radio 0, B's radio 0 and both of C's),
// and Y, a dual-band client, moved from A's radio 1 to A's radio 0 (blocked
// on B's and C's radios). A's next lists, which no longer hold them on
// radio 1, made the server send "unblock" for both to every radio that held
// them there within a second; those carried by a planning cycle's answers
// (steering paused) made it forget those blocks, which the APs still held,
// so the unblocks owed when the clients later left went nowhere. A list
// now lifts what the client's disassociation from that radio would lift:
// nothing for a client another radio of the AP, or another AP since, holds,
// and nothing while steering is paused. One row for each message that
// carries the lists; a planning cycle is asked for through the TCP API.
TEST_F(ProgramSteeringGuards, AnAssoclistLeavesTheBlocksThatHoldARoamedClientWhereItIs)
{
    const ApSpec a_spec = steering_ap(A, "d1");
    ApSimulator a(a_spec), b(steering_ap(B, "d1")), c(steering_ap(N, "d1"));
    ASSERT_TRUE(subscribe(a));
    ASSERT_TRUE(subscribe(b));
    ASSERT_TRUE(subscribe(c));
    const ApSpec b_spec = b.spec();

    const char* rows[] = {"rrm-config-changed", "rrm-mode-response", "rrm-response"};
    for (int row = 0; row < 3; ++row) {
        const std::string carrier = rows[row];
        SCOPED_TRACE(carrier);
        const std::string x = client(100 + 3 * row), y = client(101 + 3 * row),
                          z = client(102 + 3 * row);
        a.update_spec([](ApSpec& s) {
            for (auto& radio : s.radios)
                radio.extra.clear();
        });
        ASSERT_TRUE(a.send(client_assoc(a_spec, 1, -70, x, "corp")));
        ASSERT_TRUE(a.send(client_assoc(a_spec, 1, -70, y, "corp")));
        ASSERT_TRUE(handled(a));
        ASSERT_TRUE(b.send(client_assoc(b_spec, 1, -50, x, "corp")));
        ASSERT_TRUE(handled(b));
        ASSERT_TRUE(a.send(client_assoc(a_spec, 0, -50, y, "corp")));
        ASSERT_TRUE(handled(a));
        // The radios that hold them: X around B's radio 1, Y around A's
        // radio 0.
        const std::vector<std::pair<ApSimulator*, int>> x_held = {{&a, 0}, {&b, 0}, {&c, 0},
                                                                   {&c, 1}};
        const std::vector<std::pair<ApSimulator*, int>> y_held = {{&b, 0}, {&b, 1}, {&c, 0},
                                                                   {&c, 1}};
        for (const auto& [ap, radio] : x_held)
            ASSERT_TRUE(wait_until([&, ap = ap, radio = radio] {
                return told(*ap, radio, x, "block") >= 1;
            }, 30s)) << ap->spec().mac << " radio " << radio;
        for (const auto& [ap, radio] : y_held)
            ASSERT_TRUE(wait_until([&, ap = ap, radio = radio] {
                return told(*ap, radio, y, "block") >= 1;
            }, 30s)) << ap->spec().mac << " radio " << radio;

        // A's lists: X and Y gone from radio 1, Y on radio 0.
        const auto set_lists = [&] {
            a.update_spec([&](ApSpec& s) {
                s.radios[0].extra = R"(,"assoclist":[{"mac":")" + y + R"(","ssid":"corp","rssi":-50}])";
                s.radios[1].extra = R"(,"assoclist":[])";
            });
        };
        if (carrier == "rrm-config-changed") {
            set_lists();
            ASSERT_TRUE(handled(a));
        } else {
            a.answer_requests = false;
            EXPECT_NE(std::string::npos,
                      ask(R"({"rrm":{"domain":"d1","start_optimization":"true"}})")
                          .find(R"("status":"success")"));
            ASSERT_TRUE(a.wait_for("rrm-request-mode", 120000));
            if (carrier == "rrm-mode-response")
                set_lists();
            ASSERT_TRUE(a.send(a.spec().mode_response()));
            ASSERT_TRUE(a.wait_for("rrm-update", 120000));
            set_lists();
            const size_t infos = a.count("rrm-info");
            ASSERT_TRUE(a.send(a.spec().scan_response()));
            // The run's end tells every AP, and steering goes on once the
            // domain is back to idle or planned.
            ASSERT_TRUE(a.wait_count("rrm-info", infos + 1, 120000));
            ASSERT_TRUE(wait_until([&] {
                const std::string status = ask(R"({"rrm":{"domain":"d1"}})");
                const size_t at = status.find(R"("rrm-status":)");
                return at != std::string::npos &&
                       (status.compare(at + 13, 1, "0") == 0 || status.compare(at + 13, 1, "1") == 0);
            }, 120s));
            a.answer_requests = true;
        }
        // Whatever that queued has gone once a later block has: B's strong
        // client Z, after A's lists were taken, is blocked on C.
        ASSERT_TRUE(b.send(client_assoc(b_spec, 1, -50, z, "corp")));
        for (int radio : {0, 1})
            ASSERT_TRUE(wait_until([&] { return told(c, radio, z, "block") >= 1; }, 30s));
        for (ApSimulator* ap : {&a, &b, &c})
            for (int radio : {0, 1}) {
                EXPECT_EQ(told(*ap, radio, x, "unblock"), 0u)
                    << "X let go on " << ap->spec().mac << " radio " << radio;
                EXPECT_EQ(told(*ap, radio, y, "unblock"), 0u)
                    << "Y let go on " << ap->spec().mac << " radio " << radio;
            }

        // They leave strong: every block that held them is lifted.
        ASSERT_TRUE(b.send(client_disassoc(b_spec, 1, x, "corp")));
        ASSERT_TRUE(a.send(client_disassoc(a_spec, 0, y, "corp")));
        for (const auto& [ap, radio] : x_held)
            EXPECT_TRUE(wait_until([&, ap = ap, radio = radio] {
                return told(*ap, radio, x, "unblock") >= 1;
            }, 30s)) << "X still blocked on " << ap->spec().mac << " radio " << radio;
        for (const auto& [ap, radio] : y_held)
            EXPECT_TRUE(wait_until([&, ap = ap, radio = radio] {
                return told(*ap, radio, y, "unblock") >= 1;
            }, 30s)) << "Y still blocked on " << ap->spec().mac << " radio " << radio;
    }
    EXPECT_EQ(occurrences(p.all_logs_text(), kStopD1), 0u) << "steering was paused meanwhile";
}

// X roamed from A's radio 1 to B's radio 1, strong, and B then listed it in
// its own "assoclist". Its blocks on N (placed around A, and around B as
// every AP counts as a neighbour here) hold it at B. A record read from a
// list counted as older than A's association of X, so A's late
// disassociation, its list without X and its session's end each made the
// server send N "unblock" for X. A list's record is never older now: on no
// road is X let go on N, while Y, held by A alone, is, as before. One row a
// road; the session's end last, as A does not come back.
TEST_F(ProgramSteeringGuards, NoRoadOfTheApAClientLeftLetsGoWhatAnotherApLists)
{
    const ApSpec a_spec = steering_ap(A, "d1");
    ApSimulator a(a_spec), b(steering_ap(B, "d1")), n(steering_ap(N, "d1"));
    ASSERT_TRUE(subscribe(a));
    ASSERT_TRUE(subscribe(b));
    ASSERT_TRUE(subscribe(n));
    const ApSpec b_spec = b.spec();

    const char* rows[] = {"rrm-client-disassoc", "rrm-config-changed", "the session's end"};
    for (int row = 0; row < 3; ++row) {
        const std::string road = rows[row];
        SCOPED_TRACE(road);
        const std::string x = client(200 + 2 * row), y = client(201 + 2 * row);
        a.update_spec([](ApSpec& s) {
            for (auto& radio : s.radios)
                radio.extra.clear();
        });
        ASSERT_TRUE(a.send(client_assoc(a_spec, 1, -50, x, "corp")));
        ASSERT_TRUE(a.send(client_assoc(a_spec, 1, -50, y, "corp")));
        ASSERT_TRUE(handled(a));
        ASSERT_TRUE(b.send(client_assoc(b_spec, 1, -50, x, "corp")));
        b.update_spec([&](ApSpec& s) {
            s.radios[1].extra = R"(,"assoclist":[{"mac":")" + x + R"(","ssid":"corp","rssi":-50}])";
        });
        ASSERT_TRUE(handled(b));
        for (int radio : {0, 1})
            for (const std::string& c : {x, y})
                ASSERT_TRUE(wait_until([&] { return told(n, radio, c, "block") >= 1; }, 30s))
                    << c << " on N's radio " << radio;

        if (road == "rrm-client-disassoc") {
            ASSERT_TRUE(a.send(client_disassoc(a_spec, 1, x, "corp")));
            ASSERT_TRUE(a.send(client_disassoc(a_spec, 1, y, "corp")));
        } else if (road == "rrm-config-changed") {
            a.update_spec([](ApSpec& s) { s.radios[1].extra = R"(,"assoclist":[])"; });
            ASSERT_TRUE(handled(a));
        } else {
            a.drop();
        }
        // Y's unblock comes in the tick that would carry X's, or later.
        for (int radio : {0, 1}) {
            EXPECT_TRUE(wait_until([&] { return told(n, radio, y, "unblock") >= 1; }, 30s))
                << "Y still blocked on N's radio " << radio;
            EXPECT_EQ(told(n, radio, x, "unblock"), 0u) << "X let go on N's radio " << radio;
        }
    }
    EXPECT_EQ(occurrences(p.all_logs_text(), kStopD1), 0u) << "steering was paused meanwhile";
}

// AP 1 announced 25 made-up stations roaming to AP 2's radio every few
// seconds: they counted as AP 2's load, and the server told AP 2, which
// holds 3 clients, to move clients off again and again. What one AP
// announces counts on another AP's radio at most as far as the moves it can
// be asked for (here 1 a radio, 3 for its three): AP 2 never looks
// overloaded.
TEST_F(ProgramSteeringGuards, RoamAnnouncementsCountOnAnotherApOnlyWithinBounds)
{
    auto v_ap = [](const std::string& mac) {
        ApSpec spec = steering_ap(mac, "vlab");
        for (auto& radio : spec.radios) {
            radio.locked_balancer = 1;
            radio.vaps[0].v = true;
        }
        return spec;
    };
    const ApSpec one = v_ap(A), two = v_ap(B);
    ApSimulator ap1(one), ap2(two);
    ASSERT_TRUE(subscribe(ap1));
    ASSERT_TRUE(subscribe(ap2));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ap2.send(client_assoc(two, 1, -60, client(i), "corp")));
    ASSERT_TRUE(handled(ap2));

    const std::string target = testsupport::radio_mac(two, 1);
    for (int round = 0; round < 8; ++round) {
        for (int i = 0; i < 25; ++i)
            ASSERT_TRUE(ap1.send(one.message(
                "rrm-sta-roam", R"(,"radio":1,"sta-mac":")" + client(100 + round * 25 + i) +
                                    R"(","target-mac":")" + target + "\"")));
        std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(handled(ap1));
    EXPECT_EQ(ap2.count("rrm-sta-overload"), 0u);
    EXPECT_NE(p.all_logs_text().find("not counted: AP " + A + " has 3 stations announced there, "
                                     "at most 3"),
              std::string::npos);
}

}  // namespace
