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

}  // namespace
