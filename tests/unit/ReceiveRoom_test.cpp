// The room for AP messages being received, on its own: what a frame is
// promised, who waits, and that the room never stays full for good.
#include "ReceiveRoom.h"

#include <gtest/gtest.h>

namespace {

using rrm::ReceiveRoom;
using rrm::ReceiveShare;

// A frame that began within the room finishes whatever comes meanwhile: its
// rest was promised at its first chunk. Another frame that does not fit
// beside it waits (its first chunk kept), and goes on within the room once
// the first is whole and its text has left.
TEST(ReceiveRoom, AFrameThatBeganFinishesAndTheNextWaitsForItsRoom)
{
    ReceiveRoom room(1000);
    ReceiveShare a, b;
    EXPECT_TRUE(room.take(a, 100, 500));  // 600 counted
    EXPECT_FALSE(room.take(b, 100, 400)); // 500 more do not fit
    EXPECT_TRUE(b.waiting);
    EXPECT_FALSE(room.admit(b));
    EXPECT_TRUE(room.take(a, 300, 200));
    EXPECT_TRUE(room.take(a, 200, 0));
    EXPECT_EQ(room.held(), 700u);  // a's 600 and b's first 100
    room.message_done(a);
    room.release(a, 600);
    EXPECT_TRUE(room.admit(b));
    EXPECT_FALSE(b.waiting);
    EXPECT_FALSE(b.alone);
    EXPECT_EQ(room.promised(), 400u);
    EXPECT_TRUE(room.take(b, 400, 0));
    room.message_done(b);
    room.release(b, 500);
    EXPECT_EQ(room.held(), 0u);
    EXPECT_EQ(room.promised(), 0u);
}

// The room full and nothing promised that would give room back (what
// fills it waits: a message whose next frame found no room, a text that
// waits on its session): one session goes alone beyond the room until its
// message is whole, then the next, while the others wait.
TEST(ReceiveRoom, ARoomFullOfWhatWaitsLetsOneSessionGoAloneAtATime)
{
    ReceiveRoom room(1000);
    ReceiveShare s0, s1, s2;
    // Whole frames of unfinished messages fill the room.
    EXPECT_TRUE(room.take(s0, 600, 0));
    EXPECT_TRUE(room.take(s1, 390, 0));
    // The next frame of s0 does not fit, and nothing is promised: it goes
    // alone. The others wait behind it.
    EXPECT_TRUE(room.take(s0, 10, 100));
    EXPECT_TRUE(s0.alone);
    EXPECT_FALSE(room.take(s1, 10, 100));
    EXPECT_FALSE(room.take(s2, 10, 100));
    EXPECT_FALSE(room.admit(s1));
    EXPECT_FALSE(room.admit(s2));
    // s0's message is whole; its text still waits in the room. The room is
    // still full, yet the next goes alone, and the last after it.
    EXPECT_TRUE(room.take(s0, 100, 0));
    room.message_done(s0);
    EXPECT_FALSE(room.fits(110));
    EXPECT_TRUE(room.admit(s1));
    EXPECT_TRUE(s1.alone);
    EXPECT_FALSE(room.admit(s2));
    EXPECT_TRUE(room.take(s1, 100, 0));
    room.message_done(s1);
    EXPECT_TRUE(room.admit(s2));
    for (ReceiveShare* share : {&s0, &s1, &s2})
        room.forget(*share);
    EXPECT_EQ(room.held(), 0u);
    EXPECT_EQ(room.promised(), 0u);
}

// One address announces frame after frame: it gets a quarter of the room
// (its share) and its further frames wait for its own to finish, while
// another address's frame is let in at once beside them. Shares that
// frames of one address fill and then give up (their bytes stopped coming)
// go back, and the address's waiting frames get them.
TEST(ReceiveRoom, OneAddressTakesItsShareAndAnotherIsLetInBesideIt)
{
    ReceiveRoom room(4000);
    room.set_address_share(1000);
    constexpr uint32_t kFlood = 2, kOther = 3;
    ReceiveShare flood[6];
    for (ReceiveShare& share : flood)
        share.address = kFlood;
    // Each announces 400 bytes after 64: two fit the share of 1000.
    EXPECT_TRUE(room.take(flood[0], 64, 400, 10));
    EXPECT_TRUE(room.take(flood[1], 64, 400, 10));
    for (int i = 2; i < 6; ++i)
        EXPECT_FALSE(room.take(flood[i], 64, 400, 10)) << i;
    EXPECT_EQ(room.used_by(kFlood), 928u);
    EXPECT_EQ(room.try_admit(flood[2], 10), ReceiveRoom::Admit::address_full);

    // Another address's frame of 900 fits beside them at once.
    ReceiveShare other;
    other.address = kOther;
    EXPECT_TRUE(room.take(other, 100, 800, 11));
    EXPECT_EQ(room.used_by(kOther), 900u);

    // Nothing came for the flood's frames for 3 s: their promises go back
    // (not the other's, whose bytes came), and two waiting ones get them.
    EXPECT_FALSE(room.give_back(flood[0], 12, 3, 30));
    EXPECT_TRUE(room.give_back(flood[0], 13, 3, 30));
    EXPECT_TRUE(room.give_back(flood[1], 13, 3, 30));
    EXPECT_FALSE(room.give_back(other, 13, 3, 30));
    EXPECT_EQ(room.used_by(kFlood), 128u);
    EXPECT_EQ(room.try_admit(flood[2], 13), ReceiveRoom::Admit::in);
    EXPECT_EQ(room.try_admit(flood[3], 13), ReceiveRoom::Admit::address_full);
    // A frame whose promise went back asks again with its next chunk, and
    // waits when its address's share has no room for its rest.
    EXPECT_FALSE(room.take(flood[0], 10, 500, 14));
    EXPECT_TRUE(flood[0].waiting);

    for (ReceiveShare& share : flood)
        room.forget(share);
    room.forget(other);
    EXPECT_EQ(room.held(), 0u);
    EXPECT_EQ(room.promised(), 0u);
    EXPECT_EQ(room.addresses(), 0u);
}

// An address whose share is full of what waits (whole frames of unfinished
// messages, nothing promised) lets one of its sessions go beyond its share,
// within the room, until its message is whole; the next then goes.
TEST(ReceiveRoom, AnAddressFullOfWhatWaitsLetsOneOfItsSessionsGoOn)
{
    ReceiveRoom room(4000);
    room.set_address_share(1000);
    ReceiveShare a, b, c;
    for (ReceiveShare* share : {&a, &b, &c})
        share->address = 7;
    EXPECT_TRUE(room.take(a, 500, 0));
    EXPECT_TRUE(room.take(b, 490, 0));
    // The share is full of finished frames; nothing of it is promised.
    EXPECT_TRUE(room.take(a, 10, 100));
    EXPECT_TRUE(a.address_alone);
    EXPECT_FALSE(room.take(b, 10, 100));
    EXPECT_FALSE(room.take(c, 10, 100));
    EXPECT_EQ(room.try_admit(b), ReceiveRoom::Admit::address_full);
    EXPECT_TRUE(room.take(a, 100, 0));
    room.message_done(a);
    room.release(a, 610);
    EXPECT_EQ(room.try_admit(b), ReceiveRoom::Admit::in);
    EXPECT_FALSE(b.address_alone);
    for (ReceiveShare* share : {&a, &b, &c})
        room.forget(*share);
    EXPECT_EQ(room.held(), 0u);
    EXPECT_EQ(room.addresses(), 0u);
}

// A frame keeps its promise while its bytes come at a pace that would bring
// the rest within the span of a message (30 s here), weighed every 3 s of
// the promise: one that brought nothing, or a trickle, gives it back; one
// fast enough keeps it, and is weighed again on what it brings next.
TEST(ReceiveRoom, AFrameKeepsItsPromiseOnlyAtAPaceThatBringsTheRestInTime)
{
    struct Case {
        const char* what;
        uint64_t brought;  // after the chunk that was let in at 10 s
        int64_t now;
        bool given_back;
    };
    // 3,000 promised at 10 s; by 13 s the rest, at the pace since, must come
    // within 30 s: 30 * brought >= 3 * (3000 - brought), brought >= 273.
    const Case cases[] = {
        {"nothing for 3 s", 0, 13, true},
        {"a byte every 2 s", 2, 13, true},
        {"just too slow", 272, 13, true},
        {"just fast enough", 273, 13, false},
        {"fast", 2000, 13, false},
        {"nothing, but weighed before 3 s", 0, 12, false},
    };
    for (const Case& c : cases) {
        ReceiveRoom room(10000);
        ReceiveShare share;
        ASSERT_TRUE(room.take(share, 100, 3000, 10)) << c.what;
        if (c.brought > 0) {
            ASSERT_TRUE(room.take(share, c.brought, 3000 - c.brought, 11)) << c.what;
        }
        EXPECT_EQ(room.give_back(share, c.now, 3, 30), c.given_back) << c.what;
        EXPECT_EQ(room.promised(), c.given_back ? 0u : 3000 - c.brought) << c.what;
        if (!c.given_back && c.now == 13) {
            // Weighed again on what it brings from now: nothing by 16 s.
            EXPECT_FALSE(room.give_back(share, 15, 3, 30)) << c.what;
            EXPECT_TRUE(room.give_back(share, 16, 3, 30)) << c.what;
        }
        // A frame whose promise went back asks again with its next chunk.
        if (c.given_back) {
            EXPECT_TRUE(room.take(share, 1, 10, c.now + 1)) << c.what;
            EXPECT_EQ(room.promised(), 10u) << c.what;
        }
        room.forget(share);
        EXPECT_EQ(room.held(), 0u) << c.what;
        EXPECT_EQ(room.promised(), 0u) << c.what;
    }
}

// A part of the room is kept for sessions that hold an AP: frames of
// sessions that hold none, of however many addresses, fill at most the
// rest and then wait, while an AP's frame is let in beside them; once the
// AP's message is whole its room is the others' reserve again, not theirs.
TEST(ReceiveRoom, SessionsWithoutAnApLeaveTheReserveToThoseWithOne)
{
    ReceiveRoom room(1000);
    room.set_address_share(400);
    room.set_reserve(250);
    ReceiveShare hosts[3], ap, late;
    for (uint32_t i = 0; i < 3; ++i)
        hosts[i].address = 10 + i;
    ap.address = 20;
    ap.holds_ap = true;
    late.address = 21;
    // Each host address within its share; together they reach 750.
    EXPECT_TRUE(room.take(hosts[0], 1, 299, 10));
    EXPECT_TRUE(room.take(hosts[1], 1, 299, 10));
    EXPECT_TRUE(room.take(hosts[2], 1, 149, 10));
    // 751 would eat into the reserve: a session without an AP waits.
    EXPECT_FALSE(room.take(late, 1, 1, 10));
    EXPECT_EQ(room.try_admit(late, 10), ReceiveRoom::Admit::room_full);
    // The AP's frame of 250 is let in at once.
    EXPECT_TRUE(room.take(ap, 10, 240, 10));
    EXPECT_EQ(room.held() + room.promised() - 1, 1000u);  // late's refused byte apart
    EXPECT_TRUE(room.take(ap, 240, 0, 10));
    room.message_done(ap);
    room.release(ap, 250);
    // The AP's room is free again, but not for the others.
    EXPECT_EQ(room.try_admit(late, 10), ReceiveRoom::Admit::room_full);
    // A host's frame given back for its pace makes room for the late one.
    EXPECT_TRUE(room.give_back(hosts[2], 13, 3, 30));
    EXPECT_EQ(room.try_admit(late, 13), ReceiveRoom::Admit::in);
    for (ReceiveShare* share : {&hosts[0], &hosts[1], &hosts[2], &ap, &late})
        room.forget(*share);
    EXPECT_EQ(room.held(), 0u);
    EXPECT_EQ(room.promised(), 0u);
    EXPECT_EQ(room.addresses(), 0u);
}

// A part of the room is kept for sessions that hold no AP (a new AP's
// subscription): frames of sessions that hold APs, of however many
// addresses, fill at most the rest, and a subscription is let in beside
// them. Beyond that part sessions without an AP have the room less the
// reserve of those with one, as before. A session whose AP is seen later
// moves its bytes out of that part, and the part is free again.
TEST(ReceiveRoom, SessionsWithAnApLeaveTheSubscriptionReserveToThoseWithout)
{
    ReceiveRoom room(1000);
    room.set_address_share(300);
    room.set_reserve(250);
    room.set_subscription_reserve(100);
    ReceiveShare senders[4], first, second, third;
    for (uint32_t i = 0; i < 4; ++i) {
        senders[i].address = 10 + i;
        senders[i].holds_ap = true;
    }
    first.address = 20;
    second.address = 21;
    third.address = 22;
    // Three addresses of APs at their share, the fourth up to 900.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(room.take(senders[i], 1, 299, 10)) << i;
    EXPECT_FALSE(room.take(senders[3], 1, 99, 10));
    EXPECT_EQ(room.try_admit(senders[3], 10), ReceiveRoom::Admit::room_full);
    EXPECT_EQ(room.held() + room.promised() - 1, 900u);  // the refused byte apart
    // A subscription of 60 is let in at once, though the room is far past
    // what sessions without an AP may fill (750); a second one of 60 no
    // longer fits the part (120), and waits.
    EXPECT_TRUE(room.take(first, 10, 50, 10));
    EXPECT_EQ(room.used_without_ap(), 60u);
    EXPECT_FALSE(room.take(second, 10, 50, 10));
    EXPECT_EQ(room.try_admit(second, 10), ReceiveRoom::Admit::room_full);
    // The first is whole and handed on: the second goes in.
    EXPECT_TRUE(room.take(first, 50, 0, 10));
    room.message_done(first);
    room.release(first, 60);
    EXPECT_EQ(room.used_without_ap(), 0u);
    EXPECT_EQ(room.try_admit(second, 10), ReceiveRoom::Admit::in);
    // Its session turns out to hold an AP: its bytes leave the part (now
    // 960 in all), and the sender that waits still does not get what is
    // free of it; the next subscription has the rest of the room (40), not
    // more.
    EXPECT_TRUE(room.set_holds_ap(second, true));
    EXPECT_EQ(room.used_without_ap(), 0u);
    EXPECT_FALSE(room.set_holds_ap(second, true));
    EXPECT_EQ(room.try_admit(senders[3], 10), ReceiveRoom::Admit::room_full);
    ReceiveShare larger;
    larger.address = 24;
    EXPECT_FALSE(room.take(larger, 10, 40, 10));
    EXPECT_TRUE(room.take(third, 10, 30, 10));
    EXPECT_EQ(room.used_without_ap(), 40u);
    // The senders' frames end: sessions without an AP have the room less
    // the reserve again (third: 40, larger: 50 once it goes on, a new one
    // of 600 fits within 750).
    for (ReceiveShare& share : senders)
        room.forget(share);
    room.forget(second);
    EXPECT_EQ(room.try_admit(larger, 10), ReceiveRoom::Admit::in);
    ReceiveShare late;
    late.address = 23;
    room.set_address_share(1000);
    EXPECT_TRUE(room.take(late, 1, 599, 10));
    EXPECT_EQ(room.used_without_ap(), 690u);
    for (ReceiveShare* share : {&first, &third, &larger, &late})
        room.forget(*share);
    EXPECT_EQ(room.held(), 0u);
    EXPECT_EQ(room.promised(), 0u);
    EXPECT_EQ(room.used_without_ap(), 0u);
    EXPECT_EQ(room.addresses(), 0u);
}

}  // namespace
