// A client that roamed is held where it is now, whatever road brings the
// news that it left its old AP. The blocks around an AP (the steering does
// not record who placed one) hold a client at its new AP as much as at the
// old one, so no report of the radio it left lifts them, nor lets them run
// out unrenewed, while another AP holds it with a record as recent or more;
// a record read from that AP's own "assoclist" is never older. A block is
// renewed only for a client some radio holds, and never on the radio it is
// associated with.
//
// A corridor, hearing one way:
//   A1 02:00:00:00:01:00  session 1
//   A3 02:00:00:00:03:00  session 2, hears A1's and A4's radios
//   A4 02:00:00:00:04:00  session 3
// No one else hears anyone, so A1's blocks go to A3 alone, and so do A4's.
// Each AP: radio 0 on 2.4 GHz, radio 1 on 5 GHz, one VAP "corp".
//
// X and Y associate strong with A1's radio 1: each is blocked on both of
// A3's radios (and A1's radio 0). X roams to A4's radio 1, strong: A4's
// blocks hold it on A3's radios too. Then A1 says that X and Y left, by
// one road. Worked out from the rules, on A3's radios:
// - X stays blocked: no "unblock"; when steering was paused meanwhile (a
//   planning cycle), its blocks are renewed after the cycle as they come
//   due, since A4 holds it;
// - Y, held by no one, is let go ("unblock") on a road taken while steering
//   runs; on a road taken while it is paused nothing is lifted, and after
//   the cycle its blocks are not renewed.
// Each road once with A4 holding X by its association, once by its list.

#include "SteeringDomain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using testsupport::client_assoc;
using testsupport::client_disassoc;
using testsupport::disassoc_all_clients;
using testsupport::radio_mac;
using testsupport::steering_ap;
using testsupport::SteeringDomain;

const std::string A1 = "02:00:00:00:01:00";
const std::string A3 = "02:00:00:00:03:00";
const std::string A4 = "02:00:00:00:04:00";
const std::string X = "0a:00:00:00:00:01";
const std::string Y = "0a:00:00:00:00:02";
const std::string Z = "0a:00:00:00:00:03";

std::string upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

struct Corridor : SteeringDomain {
    Corridor()
    {
        a1 = add(steering_ap(A1, "d"));
        a3 = add(steering_ap(A3, "d"));
        a4 = add(steering_ap(A4, "d"));
        for (const std::string& heard : {A1, A4})
            for (int id = 0; id < 2; ++id)
                hears(A3, radio_mac(heard, id));
    }

    // How often, since the mark, `ap` was told `action` for the client on
    // its radio `radio`.
    int told(size_t from, const std::string& ap, int radio, const std::string& client,
             const std::string& action)
    {
        int n = 0;
        for (const std::string& text : since(from, ap, "rrm-blacklist")) {
            const rrm::JsonReader message(text.c_str());
            const rrm::JsonReader radios = message.child("radios");
            for (int r = 0; r < radios.size(); ++r) {
                if (radios.child(r).get_int("id") != radio)
                    continue;
                const rrm::JsonReader list = radios.child(r).child("blacklist");
                for (int j = 0; j < list.size(); ++j)
                    n += std::string(list.child(j).get_string("mac")) == upper(client) &&
                         std::string(list.child(j).get_string("action")) == action;
            }
        }
        return n;
    }

    // A planning cycle holds steering; ten block-list ticks pass in it.
    void cycle_starts(rrm::DomainState state)
    {
        tpc().state = state;
        worker->load_balancer_lock = true;
        for (int i = 0; i < 10; ++i)
            blacklist_tick();
    }
    void cycle_ends()
    {
        tpc().state = rrm::STATE_IDLE;
        worker->load_balancer_lock = false;
    }

    // A1's lists without X and Y (both were on its radio 1).
    testsupport::ApSpec a1_gone() const
    {
        testsupport::ApSpec spec = a1;
        spec.radios[1].extra = R"(,"assoclist":[])";
        return spec;
    }

    testsupport::ApSpec a1, a3, a4;
};

TEST(RoamedClientRoads, NoRoadOfTheApAClientLeftLetsItGoWhereItIsNow)
{
    struct Road {
        const char* name;
        std::function<void(Corridor&)> report;
        bool paused;  // taken within a planning cycle
    };
    const Road roads[] = {
        {"rrm-client-disassoc",
         [](Corridor& d) {
             for (const std::string& c : {X, Y})
                 d.send(d.a1, client_disassoc(d.a1, 1, c, "corp"));
         },
         false},
        {"rrm-disassoc-all-clients", [](Corridor& d) { d.send(d.a1, disassoc_all_clients(d.a1)); },
         false},
        {"the session's end", [](Corridor& d) { d.drop(d.session_of(A1)); }, false},
        {"rrm-config-changed", [](Corridor& d) { d.send(d.a1, d.a1_gone().config_changed()); },
         false},
        {"rrm-mode-response",
         [](Corridor& d) {
             d.cycle_starts(rrm::STATE_MODE_REQUEST);
             d.send(d.a1, d.a1_gone().mode_response());
             d.cycle_ends();
         },
         true},
        {"rrm-response",
         [](Corridor& d) {
             d.cycle_starts(rrm::STATE_SCAN);
             d.send(d.a1, d.a1_gone().scan_response());
             d.cycle_ends();
         },
         true},
        {"rrm-client-disassoc within a cycle",
         [](Corridor& d) {
             d.cycle_starts(rrm::STATE_SCAN);
             for (const std::string& c : {X, Y})
                 d.send(d.a1, client_disassoc(d.a1, 1, c, "corp"));
             d.cycle_ends();
         },
         true},
    };
    for (const bool by_list : {false, true}) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.name) + (by_list ? ", A4 lists X" : ", A4 took X on"));
            Corridor d;
            d.send(d.a1, client_assoc(d.a1, 1, -50, X, "corp"));
            d.send(d.a1, client_assoc(d.a1, 1, -50, Y, "corp"));
            d.send(d.a4, client_assoc(d.a4, 1, -50, X, "corp"));
            if (by_list) {
                testsupport::ApSpec spec = d.a4;
                spec.radios[1].extra = R"(,"assoclist":[{"mac":")" + X +
                                       R"(","ssid":"corp","rssi":-50}])";
                d.send(d.a4, spec.config_changed());
            }
            const size_t start = d.mark();
            d.blacklist_tick();
            for (int id = 0; id < 2; ++id)
                for (const std::string& c : {X, Y})
                    ASSERT_EQ(d.told(start, A3, id, c, "block"), 1) << c << " on A3/" << id;

            const size_t mark = d.mark();
            road.report(d);
            // Thirty seconds of ticks: every block sent before has come due.
            for (int i = 0; i < 30; ++i)
                d.blacklist_tick();
            for (int id = 0; id < 2; ++id) {
                SCOPED_TRACE("A3 radio " + std::to_string(id));
                EXPECT_EQ(d.told(mark, A3, id, X, "unblock"), 0) << "X let go where it is";
                EXPECT_EQ(d.told(mark, A3, id, X, "block"), road.paused ? 1 : 0)
                    << "X's block renewed";
                EXPECT_EQ(d.told(mark, A3, id, Y, "unblock"), road.paused ? 0 : 1);
                EXPECT_EQ(d.told(mark, A3, id, Y, "block"), 0) << "Y's block renewed";
            }
        }
    }
}

// Within a cycle Z, blocked on A3's radios for A1, roams to A3's radio 1
// (taken on, nothing changed while paused). After the cycle its block on
// A3's radio 0 is renewed as it comes due (A3 holds it), none is sent to
// the radio it is associated with. The renewal declined there is forgotten
// with the block itself: from that tick on the server's own list of that
// radio does not hold Z (it went on listing Z as blocked there, for the
// seconds its count had left, while the AP let it go).
TEST(RoamedClientRoads, NoBlockIsRenewedOnTheRadioTheClientIsAssociatedWith)
{
    Corridor d;
    const rrm::MacAddress z = rrm::mac_from_string(Z.c_str());
    d.send(d.a1, client_assoc(d.a1, 1, -50, Z, "corp"));
    d.blacklist_tick();
    d.cycle_starts(rrm::STATE_SCAN);
    d.send(d.a3, client_assoc(d.a3, 1, -50, Z, "corp"));
    d.cycle_ends();
    ASSERT_EQ(d.radio(A3, 1).block_list.members.count(z), 1u);
    const size_t mark = d.mark();
    int renewal_tick = -1;
    for (int i = 0; i < 30; ++i) {
        d.blacklist_tick();
        if (renewal_tick < 0 && d.told(mark, A3, 0, Z, "block") == 1) {
            renewal_tick = i;
            EXPECT_EQ(d.radio(A3, 0).block_list.members.count(z), 1u);
            EXPECT_EQ(d.radio(A3, 1).block_list.members.count(z), 0u)
                << "still blocked in the server's list of the radio Z is on";
        }
    }
    EXPECT_GE(renewal_tick, 0) << "no renewal on A3's radio 0";
    EXPECT_EQ(d.told(mark, A3, 1, Z, "block"), 0);
    EXPECT_EQ(d.told(mark, A3, 0, Z, "block"), 1);
}

}  // namespace
