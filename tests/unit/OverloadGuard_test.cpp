#include "OverloadGuard.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using rrm::OverloadGuard;

// n texts at second `at`; true when one of them fired the guard.
bool texts(OverloadGuard& guard, int n, int64_t at)
{
    bool fired = false;
    for (int i = 0; i < n; ++i)
        fired = guard.count(at) || fired;
    return fired;
}

// A window opens with a text (which the look at the window before it
// counted) and is looked at by the first text of a later second, which it
// counts: an opening text, 1,023 more in its second and one in the next
// make 1,024, the threshold; with 1,022 more, 1,023 do not fire.
TEST(OverloadGuard, FiresAtTheFirstTextOfALaterSecondWhenTheWindowHeld1024)
{
    OverloadGuard below;
    EXPECT_FALSE(texts(below, 1, 100));  // opens the window (clock past 30 s)
    EXPECT_FALSE(texts(below, 1022, 100));
    EXPECT_FALSE(texts(below, 1, 101)) << "1,022 + 1 = 1,023";

    OverloadGuard at;
    EXPECT_FALSE(texts(at, 1, 100));
    EXPECT_FALSE(texts(at, 1023, 100)) << "never within its second";
    EXPECT_TRUE(texts(at, 1, 101)) << "1,023 + 1 = 1,024";
}

// The bytes the worker sent because of the domain's steering texts count in
// the same window: 16 MiB of them fire the guard at the next look, however
// few texts caused them; a byte less does not.
TEST(OverloadGuard, TheBytesSentForItsTextsFireItAsTextsDo)
{
    OverloadGuard below;
    EXPECT_FALSE(texts(below, 1, 100));
    below.count_sent(OverloadGuard::OVERLOAD_BYTES - 1, 100);
    EXPECT_FALSE(texts(below, 1, 101));

    OverloadGuard at;
    EXPECT_FALSE(texts(at, 1, 100));
    at.count_sent(OverloadGuard::OVERLOAD_BYTES / 2, 100);
    at.count_sent(OverloadGuard::OVERLOAD_BYTES / 2, 100);
    EXPECT_FALSE(texts(at, 1, 100)) << "never within its second";
    EXPECT_TRUE(texts(at, 1, 101));
    // The look started a new window: its bytes start from nothing.
    at.count_sent(OverloadGuard::OVERLOAD_BYTES - 1, 101);
    EXPECT_FALSE(texts(at, 1, 140));
}

// Once fired, it fires again only at a look more than 29 s later, however
// many texts come meanwhile; each look starts a new window.
TEST(OverloadGuard, FiresAtMostOnceIn30Seconds)
{
    OverloadGuard guard;
    texts(guard, 1, 100);
    texts(guard, 2000, 100);
    ASSERT_TRUE(texts(guard, 1, 101));
    for (int64_t second = 102; second <= 130; ++second)
        EXPECT_FALSE(texts(guard, 2000, second)) << second;
    // The look at 131 closes the window of second 130: 30 s after 101.
    EXPECT_TRUE(texts(guard, 1, 131));
    // A window that was looked at starts from nothing.
    EXPECT_FALSE(texts(guard, 500, 170));
    EXPECT_FALSE(texts(guard, 1, 171));
}

// Its clock starts at 0: the first firing needs a clock past 30 s, as the
// guard has never fired.
TEST(OverloadGuard, NeedsAClockPast30SecondsToFireFirst)
{
    OverloadGuard guard;
    texts(guard, 2000, 10);
    EXPECT_FALSE(texts(guard, 1, 11));
    texts(guard, 2000, 30);
    EXPECT_TRUE(texts(guard, 1, 31));
}

}  // namespace
