// The release of the clients of an AP whose session ended, driven by hand:
// every client's blocks around the AP are lifted as the steering rules
// say, but a release larger than a share is done over the worker's next
// passes, with other APs' messages taken between the shares; an AP that
// comes back before its release is done has it finished first.
//
//   A 02:00:00:00:01:00  session 1: 2,007 clients on its 5 GHz radio (its
//                        "assoclist"), each held there by blocks on B's
//                        and C's radios
//   B 02:00:00:00:02:00  session 2
//   C 02:00:00:00:03:00  session 3
//   one VAP "corp" on every radio (2.4 and 5 GHz), open to the balancer;
//   every AP hears every radio of the others.
// A client that another AP anywhere in the domain holds (listed there) is
// held where it is now: its blocks stay, whichever share it falls in.

#include "SteeringDomain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using testsupport::client_assoc;
using testsupport::steering_ap;
using testsupport::SteeringDomain;

const std::string A = "02:00:00:00:01:00";
const std::string B = "02:00:00:00:02:00";
const std::string C = "02:00:00:00:03:00";
constexpr int kClients = 2007;

std::string client(int i)
{
    char text[18];
    std::snprintf(text, sizeof text, "0a:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return text;
}

// A clock that stands still: no timer of the domain comes due by itself.
int64_t stopped_clock()
{
    return 0;
}

struct Domain : SteeringDomain {
    Domain()
    {
        // Only what the test drives happens: on a loaded machine a test
        // that ran past 10 s had the block-list tick send (and so forget)
        // the unblocks it counts as queued.
        worker->timers.set_clock(&stopped_clock);
        blacklist().timers.set_clock(&stopped_clock);
        tpc().timers.set_clock(&stopped_clock);
        // A reports its clients in its subscription, as a large AP does.
        testsupport::ApSpec spec = steering_ap(A, "d");
        std::string list;
        for (int i = 0; i < kClients; ++i)
            list += std::string(i ? "," : "") + "{\"mac\":\"" + client(i) +
                    "\",\"ssid\":\"corp\",\"rssi\":-50}";
        spec.radios[1].extra = ",\"assoclist\":[" + list + "]";
        a = add(spec);
        b = add(steering_ap(B, "d"));
        c = add(steering_ap(C, "d"));
        all_hear({A, B, C});
        // Each held on A: blocked on every radio of B and C, as a strong
        // report of it would have it.
        for (int i = 0; i < kClients; ++i)
            blacklist().block_elsewhere(rrm::mac_from_string(client(i).c_str()), ap(A), "corp",
                                        1);
        // What the steering queued goes out; what B and C hold stays.
        blacklist_tick();
    }

    // Clients of A still blocked on a radio of B or C, and those with an
    // "unblock" queued there, over all four radios.
    int still_blocked()
    {
        int n = 0;
        for (const std::string& ap : {B, C})
            for (int id = 0; id < 2; ++id)
                for (int i = 0; i < kClients; ++i)
                    n += radio(ap, id).block_list.members.count(
                        rrm::mac_from_string(client(i).c_str())) != 0;
        return n;
    }
    int unblocks_queued()
    {
        int n = 0;
        for (const std::string& ap : {B, C})
            for (int id = 0; id < 2; ++id)
                for (int i = 0; i < kClients; ++i) {
                    const auto& changes = radio(ap, id).block_list.changes;
                    auto it = changes.find(rrm::mac_from_string(client(i).c_str()));
                    n += it != changes.end() && !it->second;
                }
        return n;
    }

    testsupport::ApSpec a, b, c;
};

// 2,007 clients with two neighbours each take more than one share: the
// drop's own pass lifts part of the blocks, the rest follows over the next
// passes, and a message of B taken meanwhile is answered at once. In the
// end every block placed around A for its clients is lifted, as a release
// in one go would have left it.
TEST(ClientRelease, ALargeReleaseGoesOnInSharesWithOtherMessagesBetween)
{
    Domain d;
    ASSERT_EQ(d.still_blocked(), 4 * kClients);

    d.drop(d.session_of(A));
    ASSERT_NE(d.find(d.worker->aps_to_delete, A), nullptr);
    EXPECT_TRUE(d.worker->releasing());
    const int after_drop = d.still_blocked();
    EXPECT_GT(after_drop, 0) << "released whole in the drop's pass";
    EXPECT_LT(after_drop, 4 * kClients) << "nothing released in the drop's pass";

    // B's steering message between two shares: a client that asks for an
    // ack, on a radio nobody else hears of it (no round): answered at once.
    const size_t mark = d.mark();
    d.send(d.b, client_assoc(d.b, 1, -60, "0e:00:00:00:00:01", "corp", 0, 1));
    EXPECT_EQ(d.since(mark, B, "rrm-client-assoc-ack").size(), 1u);
    EXPECT_TRUE(d.worker->releasing());

    int passes = 0;
    int previous = after_drop;
    while (d.worker->releasing()) {
        d.worker->poll_timers();
        const int now = d.still_blocked();
        EXPECT_LT(now, previous) << "a pass released nothing";
        previous = now;
        ASSERT_LT(++passes, 100);
    }
    EXPECT_GE(passes, 1);
    EXPECT_EQ(d.still_blocked(), 0);
    EXPECT_EQ(d.unblocks_queued(), 4 * kClients);
}

// A comes back (subscribes again, on a new session, reporting one client)
// before its release is done: the rest of its release is done first, so
// the blocks for the clients it held before are all lifted, and its new
// report is taken as it came.
TEST(ClientRelease, AnApThatComesBackHasItsReleaseFinishedFirst)
{
    Domain d;
    d.drop(d.session_of(A));
    ASSERT_TRUE(d.worker->releasing());
    ASSERT_GT(d.still_blocked(), 0);

    testsupport::ApSpec back = d.a;
    back.radios[1].extra = R"(,"assoclist":[{"mac":"0c:00:00:00:00:01","ssid":"corp"}])";
    d.from_ap(back.subscribe_request(), 9);
    ASSERT_NE(d.find(d.worker->aps, A), nullptr);
    EXPECT_FALSE(d.worker->releasing());
    EXPECT_EQ(d.still_blocked(), 0);
    EXPECT_EQ(d.unblocks_queued(), 4 * kClients);
    EXPECT_EQ(d.radio(A, 1).client_table.clients.size(), 1u);
}

// An ordinary AP's drop: its few clients are released within the pass
// that handles the drop, nothing is left for later.
TEST(ClientRelease, AFewClientsAreReleasedWithTheDrop)
{
    SteeringDomain d;
    const testsupport::ApSpec a = d.add(steering_ap(A, "d"));
    d.add(steering_ap(B, "d"));
    d.all_hear({A, B});
    for (int i = 0; i < 30; ++i)
        d.send(a, client_assoc(a, 1, -50, client(i), "corp"));
    for (int id = 0; id < 2; ++id)
        ASSERT_EQ(d.radio(B, id).block_list.members.size(), 30u) << id;
    d.drop(d.session_of(A));
    EXPECT_FALSE(d.worker->releasing());
    for (int id = 0; id < 2; ++id)
        EXPECT_TRUE(d.radio(B, id).block_list.members.empty()) << id;
}

// D, an AP that neither hears A nor is heard by B or C, lists one in a
// hundred of A's clients on its radio 1: they roamed there, and A's blocks
// on B and C hold them at D as much as they held them at A. A's release
// asks the whole domain, share by share, not only the APs around A: those
// 21 stay blocked on every radio of B and C, whichever share they fall in,
// and every other client's blocks are lifted. (The APs around A alone were
// asked, and a listed record counted as older than A's association: all
// were let go.) D holds them as much while it missed a planning step (in
// the unanswered map): a release that asked only the answered APs let
// them all go.
TEST(ClientRelease, ALargeReleaseLiftsNothingOfAClientAnApAnywhereHolds)
{
    const std::string D = "02:00:00:00:04:00";
    for (const bool unanswered : {false, true}) {
        SCOPED_TRACE(unanswered ? "D unanswered" : "D answered");
        Domain d;
        testsupport::ApSpec spec = steering_ap(D, "d");
        std::string list;
        int listed = 0;
        for (int i = 0; i < kClients; i += 100, ++listed)
            list += std::string(i ? "," : "") + "{\"mac\":\"" + client(i) +
                    "\",\"ssid\":\"corp\",\"rssi\":-50}";
        spec.radios[1].extra = ",\"assoclist\":[" + list + "]";
        d.add(spec);
        ASSERT_EQ(d.radio(D, 1).client_table.clients.size(), static_cast<size_t>(listed));
        if (unanswered) {
            d.park_unanswered(D);
            ASSERT_NE(d.find(d.worker->unanswered_aps, D), nullptr);
        }

        d.drop(d.session_of(A));
        ASSERT_TRUE(d.worker->releasing()) << "released whole in the drop's pass";
        int passes = 0;
        while (d.worker->releasing()) {
            d.worker->poll_timers();
            ASSERT_LT(++passes, 100);
        }
        for (const std::string& ap : {B, C})
            for (int id = 0; id < 2; ++id)
                for (int i = 0; i < kClients; ++i) {
                    const rrm::MacAddress c = rrm::mac_from_string(client(i).c_str());
                    const bool held = i % 100 == 0;
                    ASSERT_EQ(d.radio(ap, id).block_list.members.count(c), held ? 1u : 0u)
                        << client(i) << " on " << ap << "/" << id;
                }
        EXPECT_EQ(d.unblocks_queued(), 4 * (kClients - listed));
    }
}

}  // namespace
