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

}  // namespace
