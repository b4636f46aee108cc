// Which connection gives way when a newcomer finds every slot it may take
// held, on holders described by hand: the TCP API's shares (32 slots, 4 per
// address, 8 kept for 127.0.0.1) and half a second before a connection that
// sends nothing counts as idle.
#include "ConnectionSlots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Stage = ConnectionSlots::Stage;
using Holder = ConnectionSlots::Holder;

constexpr uint64_t kLocal = 0x7f000001;  // 127.0.0.1, the kept address
constexpr int64_t kNow = 100000;

Holder holder(uint64_t address, Stage stage, int64_t age_ms)
{
    Holder h;
    h.address = address;
    h.kept = address == kLocal;
    h.stage = stage;
    h.progress_ms = kNow - age_ms;
    return h;
}

// `count` holders of `address` doing `stage` since `age_ms`, each a
// millisecond younger than the one before.
void add(std::vector<Holder>& holders, size_t count, uint64_t address, Stage stage,
         int64_t age_ms)
{
    for (size_t i = 0; i < count; ++i)
        holders.push_back(holder(address, stage, age_ms - static_cast<int64_t>(i)));
}

TEST(ConnectionSlots, ARoomIsMadeFromTheConnectionsThatMadeNoProgressForAWhile)
{
    const uint64_t a = 0x7f000002, b = 0x7f000003, c = 0x7f000004;
    struct Case {
        const char* what;
        std::vector<Holder> holders;
        bool kept_newcomer;
        size_t expected;  // an index, kFree or kNoRoom
        std::vector<uint64_t> unused = {};  // addresses that left connections unused
    };
    std::vector<Case> cases;
    {
        std::vector<Holder> h;
        add(h, 31, kLocal, Stage::Idle, 5000);
        cases.push_back({"a slot free", h, true, ConnectionSlots::kFree});
    }
    {
        // 24 others held: the 8 left are kept for 127.0.0.1.
        std::vector<Holder> h;
        for (uint64_t address = 10; address < 16; ++address)
            add(h, 4, address, Stage::Idle, 100);
        cases.push_back({"the kept slots are free, for 127.0.0.1 only", h, true,
                         ConnectionSlots::kFree});
        cases.push_back({"nor for another address while the others' are young", h, false,
                         ConnectionSlots::kNoRoom});
    }
    {
        std::vector<Holder> h;
        add(h, 32, kLocal, Stage::Idle, 499);
        cases.push_back({"every holder younger than half a second: the newcomer waits", h, true,
                         ConnectionSlots::kNoRoom});
        cases.push_back({"unless their address has left connections unused: its oldest", h,
                         true, 0, {kLocal}});
        // Its request may arrive an instant after its accept: until the
        // front end has looked for it, even such an address's newest stays.
        h[0].polled = false;
        cases.push_back({"but not one whose request was not looked for yet", h, true, 1,
                         {kLocal}});
        for (Holder& each : h)
            each.polled = false;
        cases.push_back({"and with none looked for yet, the newcomer waits", h, true,
                         ConnectionSlots::kNoRoom, {kLocal}});
    }
    {
        std::vector<Holder> h;
        add(h, 32, kLocal, Stage::Idle, 600);
        cases.push_back({"idle: the oldest", h, true, 0});
    }
    {
        // b's is the oldest idle, but 127.0.0.1 holds the most.
        std::vector<Holder> h{holder(b, Stage::Idle, 5000)};
        add(h, 30, kLocal, Stage::Idle, 900);
        h.push_back(holder(a, Stage::Idle, 800));
        cases.push_back({"idle: the oldest of the address holding the most", h, false, 1});
    }
    {
        // Two addresses holding four each: the older idle of the two.
        std::vector<Holder> h;
        add(h, 4, a, Stage::Idle, 700);
        add(h, 4, b, Stage::Idle, 900);
        add(h, 2, c, Stage::Idle, 5000);
        add(h, 22, kLocal, Stage::Replying, 0);
        cases.push_back({"idle: a tie between addresses goes to the older", h, true, 4});
    }
    {
        std::vector<Holder> h;
        add(h, 8, kLocal, Stage::Idle, 5000);
        add(h, 20, a, Stage::Replying, 0);
        add(h, 4, b, Stage::Idle, 700);
        // All 32 held, others 24: from another address only b's may go,
        // though 127.0.0.1's are older and it holds more.
        cases.push_back({"another address takes none of the kept slots", h, false, 28});
        cases.push_back({"127.0.0.1 takes any", h, true, 0});
    }
    {
        std::vector<Holder> h;
        add(h, 8, kLocal, Stage::Idle, 5000);
        add(h, 24, a, Stage::Replying, 0);
        cases.push_back({"the others' slots all taking replies: none is cut, the newcomer waits",
                         h, false, ConnectionSlots::kNoRoom});
    }
    {
        std::vector<Holder> h;
        add(h, 31, kLocal, Stage::Replying, 5000);
        h.push_back(holder(kLocal, Stage::Idle, 600));
        cases.push_back({"an idle one before stalled replies", h, true, 31});
        h.back().stage = Stage::Arrived;
        cases.push_back({"never one whose request has arrived", h, true, 0});
    }
    {
        std::vector<Holder> h;
        add(h, 30, kLocal, Stage::Replying, 3000);
        h.push_back(holder(kLocal, Stage::Answered, 600));
        h.push_back(holder(kLocal, Stage::Replying, 9000));
        cases.push_back({"an answered one before a stalled reply", h, true, 30});
        h[30].progress_ms = kNow - 100;
        cases.push_back({"the reply stalled longest", h, true, 31});
    }
    {
        // The oldest is being read.
        std::vector<Holder> h{holder(kLocal, Stage::Replying, 10)};
        add(h, 31, kLocal, Stage::Replying, 700);
        cases.push_back({"not the reply being read while one has stalled", h, true, 1});
    }
    {
        std::vector<Holder> h;
        add(h, 32, kLocal, Stage::Replying, 400);
        cases.push_back({"every reply being read: none is cut", h, true,
                         ConnectionSlots::kNoRoom});
        h.back() = holder(kLocal, Stage::Idle, 10);
        cases.push_back({"but not while a young one may yet send", h, true,
                         ConnectionSlots::kNoRoom});
        h.back().stage = Stage::Arrived;
        cases.push_back({"or has sent", h, true, ConnectionSlots::kNoRoom});
    }
    {
        // Every slot waits for a costly reply: 127.0.0.1 holds 30 of them,
        // b 2; the newest of 127.0.0.1's gives way (index 29), never b's.
        std::vector<Holder> h;
        add(h, 30, kLocal, Stage::Building, 3000);
        add(h, 2, b, Stage::Building, 10);
        cases.push_back({"every holder awaits its build: the newest of the address holding the "
                         "most", h, true, 29});
        h[5] = holder(c, Stage::Idle, 10);
        cases.push_back({"not while a young one may yet send", h, true, ConnectionSlots::kNoRoom});
        h[5].stage = Stage::Replying;
        h[5].progress_ms = kNow - 10;
        cases.push_back({"a reply being read among them is not cut: a build gives way", h, true,
                         29});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionSlots slots(32, 4, 8);
        for (const uint64_t address : c.unused)
            slots.note_unused(address, kNow - 1);
        EXPECT_EQ(c.expected, slots.room_for(c.holders, c.kept_newcomer, kNow));
    }
}

TEST(ConnectionSlots, SharesPerAddressAndTheMemoryOfAddressesThatLeaveConnectionsUnused)
{
    ConnectionSlots slots(32, 4, 8);
    std::vector<Holder> h;
    add(h, 3, 7, Stage::Idle, 100);
    add(h, 20, kLocal, Stage::Idle, 100);
    EXPECT_TRUE(slots.within_share(h, 7, false));
    h.push_back(holder(7, Stage::Replying, 0));
    EXPECT_FALSE(slots.within_share(h, 7, false));
    EXPECT_TRUE(slots.within_share(h, 8, false));
    EXPECT_TRUE(slots.within_share(h, kLocal, true));

    // Ten seconds after the last one; the earliest holder becomes idle
    // half a second after its last progress.
    slots.note_unused(7, kNow);
    EXPECT_TRUE(slots.leaves_unused(7, kNow + 9999));
    EXPECT_FALSE(slots.leaves_unused(7, kNow + 10000));
    EXPECT_FALSE(slots.leaves_unused(8, kNow));
    EXPECT_EQ(kNow - 100 + 500, slots.next_change_ms(h));
    // One whose request was not looked for yet changes at the next pass.
    std::vector<Holder> fresh = h;
    fresh.back().polled = false;
    fresh.back().progress_ms = kNow - 3;
    EXPECT_EQ(kNow - 3, slots.next_change_ms(fresh));
    // At most 256 addresses: beyond, the one remembered the shortest while
    // goes.
    for (uint64_t address = 100; address < 355; ++address)
        slots.note_unused(address, kNow + static_cast<int64_t>(address));
    EXPECT_TRUE(slots.leaves_unused(7, kNow));
    slots.note_unused(1000, kNow + 1000);
    EXPECT_FALSE(slots.leaves_unused(7, kNow));
    EXPECT_TRUE(slots.leaves_unused(100, kNow));
    EXPECT_TRUE(slots.leaves_unused(1000, kNow));
}

}  // namespace
