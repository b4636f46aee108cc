/*
 * Tests RadioBlacklist's per-client bookkeeping: the members map of countdown counters, the
 * pending block/unblock changes, the pending disassociation SSIDs, and what the AP is taken to
 * hold once changes go out. The Transitions table replays short step sequences on a fresh list for
 * one client and compares the resulting triple. Other tests cover the tick walk over many members,
 * the 2,007-member bound, clear and requeue, and the two JSON forms: the pending changes sent to
 * an AP, and the state form. Sends are mimicked by calling changes_sent and disassoc_sent while
 * the pending maps still hold what went out, then clearing them.
 */
#include "RadioBlacklist.h"

#include "JsonWriter.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using rrm::MacAddress;
using rrm::RadioBlacklist;

// Every Transitions case acts on A alone; B joins only where a second client must compete for a
// place or show up in JSON.
const MacAddress A = rrm::mac_from_string("00:00:00:00:00:0a");
const MacAddress B = rrm::mac_from_string("00:00:00:00:00:0b");

// {member counter or -1 when absent, pending change (-1 none, 0 unblock, 1 block),
//  pending disassociation SSID or "" when none}
struct ClientState {
    int counter;
    int change;
    std::string disassoc;
    // All three parts are compared, so a leftover pending change or disassociation fails a case
    // even when the counter matches.
    bool operator==(const ClientState& o) const
    {
        return counter == o.counter && change == o.change && disassoc == o.disassoc;
    }
};

// Lets gtest print both triples when a case's expected state differs.
std::ostream& operator<<(std::ostream& os, const ClientState& s)
{
    return os << "{member " << s.counter << ", change " << s.change << ", disassoc '"
              << s.disassoc << "'}";
}

// Reads the three public maps directly; a MAC missing from a map keeps that part's "none" value,
// so a stranger reads {-1, -1, ""}, and a pending bool shows as 1 for block and 0 for unblock.
ClientState state(const RadioBlacklist& list, const MacAddress& mac)
{
    ClientState s{-1, -1, ""};
    if (auto it = list.members.find(mac); it != list.members.end())
        s.counter = it->second;
    if (auto it = list.changes.find(mac); it != list.changes.end())
        s.change = it->second ? 1 : 0;
    if (auto it = list.disassoc.find(mac); it != list.disassoc.end())
        s.disassoc = it->second;
    return s;
}

TEST(RadioBlacklist, Transitions)
{
    // SENT: the pending entries went to the AP with the timeout given;
    // DISCARD: they were dropped unsent (steering paused); AGE: a second
    // passed on the AP only (the server's counters are held while paused).
    enum Op {
        BLOCK, UNBLOCK, REMOVE, DISASSOC, DISASSOC_EMPTY, DISASSOC_NULL, TICK, SENT, DISCARD,
        AGE, REQUEUE
    };
    struct Step {
        Op op;
        // The BLOCK and DISASSOC steps use timeout as the hold, and SENT uses it as the timeout
        // the AP was given; the other steps ignore it.
        int timeout;
    };
    // Trace of "outlasts the AP's block": BLOCK 5 gives counter 5 and a pending block; TICK gives
    // 4; SENT 5 means the AP holds 5; two TICKs give counter 2 with the AP at 3; BLOCK 5 resets
    // the counter to 5 and queues nothing; TICK gives {4, -1}; one more TICK gives counter 3 with
    // the AP's hold at 1, so the block is queued again: {3, 1}.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        ClientState expected;
    } cases[] = {
        {"block queues a block", {{BLOCK, 30}}, {30, 1, ""}},
        {"a second block within what the AP holds only resets the counter",
         {{BLOCK, 30}, {SENT, 30}, {BLOCK, 20}},
         {20, -1, ""}},
        {"a block again in the second the first went out queues nothing",
         {{BLOCK, 5}, {SENT, 5}, {BLOCK, 5}},
         {5, -1, ""}},
        // The AP lifts a block sent with 5 s after 5 s: restarting the
        // server's count two seconds on outlasts it. The AP still holds it
        // 3 s: nothing goes now (a "block" at every refresh multiplied one
        // AP's reports to every AP around it) ...
        {"a block again while the AP holds it only resets the counter",
         {{BLOCK, 5}, {TICK, 0}, {SENT, 5}, {TICK, 0}, {TICK, 0}, {BLOCK, 5}},
         {5, -1, ""}},
        // ... and the block goes again in the tick in which the AP's has a
        // second left, with the full timeout.
        {"a member that outlasts the AP's block is blocked again as that is about to end",
         {{BLOCK, 5}, {TICK, 0}, {SENT, 5}, {TICK, 0}, {TICK, 0}, {BLOCK, 5}, {TICK, 0}},
         {4, -1, ""}},
        {"... in the tick that leaves the AP's block a second",
         {{BLOCK, 5}, {TICK, 0}, {SENT, 5}, {TICK, 0}, {TICK, 0}, {BLOCK, 5}, {TICK, 0},
          {TICK, 0}},
         {3, 1, ""}},
        {"a member that ends with the AP's block is not blocked again",
         {{BLOCK, 5}, {SENT, 5}, {TICK, 0}, {TICK, 0}, {TICK, 0}, {TICK, 0}},
         {1, -1, ""}},
        {"the renewal went: the AP holds the full time again, nothing more is queued",
         {{BLOCK, 5}, {SENT, 5}, {TICK, 0}, {BLOCK, 5}, {TICK, 0}, {TICK, 0}, {TICK, 0},
          {SENT, 5}, {TICK, 0}},
         {1, -1, ""}},
        {"the AP's block runs down while the server's count is held",
         {{BLOCK, 5}, {SENT, 5}, {AGE, 0}, {BLOCK, 5}},
         {5, -1, ""}},
        {"the AP's block ran out while the server's count was held: the next block goes",
         {{BLOCK, 5}, {SENT, 5}, {AGE, 0}, {AGE, 0}, {AGE, 0}, {AGE, 0}, {AGE, 0}, {BLOCK, 5}},
         {5, 1, ""}},
        {"a block dropped unsent leaves the AP holding nothing: the next block goes",
         {{BLOCK, 5}, {DISCARD, 0}, {BLOCK, 5}},
         {5, 1, ""}},
        {"a disassociation that went out holds the client like a block",
         {{DISASSOC, 5}, {SENT, 5}, {BLOCK, 5}},
         {5, -1, ""}},
        {"a refresh past the disassociation's hold queues a block as the hold ends",
         {{DISASSOC, 5}, {SENT, 5}, {TICK, 0}, {BLOCK, 5}, {TICK, 0}, {TICK, 0}, {TICK, 0}},
         {2, 1, ""}},
        {"block twice before sending queues one block", {{BLOCK, 30}, {BLOCK, 10}}, {10, 1, ""}},
        {"block then unblock leaves only the unblock", {{BLOCK, 30}, {UNBLOCK, 0}}, {-1, 0, ""}},
        {"unblock after the block was sent", {{BLOCK, 30}, {SENT, 30}, {UNBLOCK, 0}}, {-1, 0, ""}},
        {"unblock of a stranger does nothing", {{UNBLOCK, 0}}, {-1, -1, ""}},
        {"remove of a stranger does nothing", {{REMOVE, 0}}, {-1, -1, ""}},
        {"block after unblock replaces the pending unblock",
         {{BLOCK, 30}, {UNBLOCK, 0}, {BLOCK, 5}},
         {5, 1, ""}},
        {"disassociation queues no change", {{DISASSOC, 30}}, {30, -1, "ssid"}},
        {"disassociation then unblock drops both, queues nothing",
         {{DISASSOC, 30}, {UNBLOCK, 0}},
         {-1, -1, ""}},
        {"disassociation of a member only resets its counter",
         {{BLOCK, 30}, {SENT, 30}, {DISASSOC, 7}},
         {7, -1, ""}},
        {"disassociation without SSID changes nothing",
         {{BLOCK, 30}, {DISASSOC_EMPTY, 7}, {DISASSOC_NULL, 8}},
         {30, 1, ""}},
        {"disassociation without SSID of a stranger", {{DISASSOC_EMPTY, 7}}, {-1, -1, ""}},
        {"remove keeps a pending block", {{BLOCK, 30}, {REMOVE, 0}}, {-1, 1, ""}},
        {"remove drops the pending disassociation", {{DISASSOC, 30}, {REMOVE, 0}}, {-1, -1, ""}},
        {"timeout 3 survives two ticks", {{BLOCK, 3}, {TICK, 0}, {TICK, 0}}, {1, 1, ""}},
        {"timeout 3 is gone after the third tick",
         {{BLOCK, 3}, {TICK, 0}, {TICK, 0}, {TICK, 0}},
         {-1, 1, ""}},
        {"timeout 0 is gone after the first tick", {{BLOCK, 0}, {TICK, 0}}, {-1, 1, ""}},
        {"tick takes the disassociation along", {{DISASSOC, 1}, {TICK, 0}}, {-1, -1, ""}},
        {"most negative timeout is dropped without wrapping", {{BLOCK, INT_MIN}, {TICK, 0}}, {-1, 1, ""}},
        {"requeue queues a block for a member",
         {{BLOCK, 30}, {SENT, 30}, {REQUEUE, 0}},
         {30, 1, ""}},
        {"requeue drops a pending unblock of a non-member",
         {{BLOCK, 30}, {UNBLOCK, 0}, {REQUEUE, 0}},
         {-1, -1, ""}},
        {"requeue keeps the disassociation", {{DISASSOC, 30}, {REQUEUE, 0}}, {30, 1, "ssid"}},
    };
    // The loop body rebuilds a fresh list for each case, so no state carries over from the case
    // before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RadioBlacklist list;
        for (const auto& step : c.steps) {
            switch (step.op) {
            case BLOCK: list.block(A, step.timeout); break;
            case UNBLOCK: list.unblock(A); break;
            case REMOVE: list.remove(A); break;
            case DISASSOC: list.block_disassoc(A, step.timeout, "ssid"); break;
            case DISASSOC_EMPTY: list.block_disassoc(A, step.timeout, ""); break;
            case DISASSOC_NULL: list.block_disassoc(A, step.timeout, nullptr); break;
            case TICK: list.tick(); break;
            // The sent calls come first because they read the pending maps to record what the AP
            // now holds; clearing afterwards is what sending itself does.
            case SENT:
                list.changes_sent(step.timeout);
                list.disassoc_sent(step.timeout);
                list.changes.clear();
                list.disassoc.clear();
                break;
            // Dropping the maps without the sent calls records nothing as held, which is why the
            // next block in the DISCARD case queues again.
            case DISCARD: list.changes.clear(); list.disassoc.clear(); break;
            // age_held lowers only the AP-side hold, so five AGE steps run out a 5 s hold while
            // the server's counter stays at 5.
            case AGE: list.age_held(); break;
            case REQUEUE: list.requeue_blocks(); break;
            }
        }
        EXPECT_EQ(c.expected, state(list, A));
        // Every pending disassociation belongs to a member.
        for (const auto& d : list.disassoc)
            EXPECT_EQ(1u, list.members.count(d.first));
    }
}

// Timeouts cycle 1, 2, 3 by i % 3. One tick drops the timeout-1 members (i % 3 == 0) and lowers
// the others by one, leaving counter i % 3 (2 becomes 1, 3 becomes 2).
TEST(RadioBlacklist, TickLowersEveryMemberOnceWhileDroppingOthers)
{
    RadioBlacklist list;
    // Many members so that erasing during the walk meets every bucket layout.
    std::vector<MacAddress> macs;
    for (int i = 0; i < 200; ++i) {
        // A stride of 7 spreads the MACs across hash buckets, so erasing while walking meets
        // varied neighbours.
        MacAddress m = rrm::mac_from_u48(0x001122000000ull + static_cast<uint64_t>(i) * 7);
        macs.push_back(m);
        list.block(m, i % 3 + 1);
    }
    list.tick();
    for (int i = 0; i < 200; ++i) {
        auto it = list.members.find(macs[i]);
        if (i % 3 == 0) {
            EXPECT_EQ(list.members.end(), it);
        } else {
            ASSERT_NE(list.members.end(), it);
            EXPECT_EQ(i % 3, it->second);
        }
    }
    // Pending blocks outlive the members dropped by tick: all 200 unsent blocks remain, matching
    // "timeout 0 is gone after the first tick".
    EXPECT_EQ(200u, list.changes.size());
}

// A list holds at most 2,007 clients, as many as a radio's client table: a
// new client beyond that is neither blocked nor disassociated (and counted
// as refused), a member is still refreshed, and a freed place is taken
// again. What the AP holds stays within the same bound.
TEST(RadioBlacklist, HoldsAtMostARadiosClients)
{
    RadioBlacklist list;
    const auto nth = [](int i) { return rrm::mac_from_u48(0x001122000000ull + uint64_t(i)); };
    for (int i = 0; i < 2007; ++i)
        list.block(nth(i), 30);
    ASSERT_EQ(list.members.size(), 2007u);
    // Marks all 2,007 blocks as held by the AP before the pending map is emptied; the later
    // refresh relies on this.
    list.changes_sent(30);
    list.changes.clear();

    // With the list full, both a new block and a new disassociation are refused, and each counts
    // once in refused.
    list.block(A, 30);
    list.block_disassoc(B, 30, "corp");
    EXPECT_EQ(state(list, A), (ClientState{-1, -1, ""}));
    EXPECT_EQ(state(list, B), (ClientState{-1, -1, ""}));
    EXPECT_EQ(list.refused, 2u);
    EXPECT_EQ(list.members.size(), 2007u);

    // A member is refreshed as before (its AP still holds it: nothing
    // queued); one that leaves frees its place.
    list.tick();
    list.block(nth(5), 30);
    EXPECT_EQ(state(list, nth(5)), (ClientState{30, -1, ""}));
    // Unblocking a member frees one place, so B's disassociation is now admitted and refused stays
    // at 2.
    list.unblock(nth(6));
    list.block_disassoc(B, 30, "corp");
    EXPECT_EQ(state(list, B), (ClientState{30, -1, "corp"}));
    EXPECT_EQ(list.refused, 2u);

    // Sent blocks beyond the bound are not remembered as held.
    list.changes.clear();
    // 2,007 pending blocks for non-members: held must stay within MAX_MEMBERS even when more was
    // sent.
    for (int i = 0; i < 2007; ++i)
        list.changes.emplace(nth(10000 + i), true);
    list.changes_sent(30);
    list.disassoc_sent(30);
    EXPECT_LE(list.held.size(), RadioBlacklist::MAX_MEMBERS);
}

// requeue_blocks on an empty list queues nothing; clear then empties members, changes and
// disassociations together.
TEST(RadioBlacklist, ClearAndRequeueOnTheWholeList)
{
    RadioBlacklist list;
    list.requeue_blocks();
    EXPECT_TRUE(list.changes.empty());

    list.block(A, 30);
    list.block_disassoc(B, 30, "x");
    list.clear();
    EXPECT_TRUE(list.members.empty());
    EXPECT_TRUE(list.changes.empty());
    EXPECT_TRUE(list.disassoc.empty());
}


// Builds one expected entry: only a block carries a timeout, and only when with_timeout asks for
// it, because the state form writes none.
std::string entry_text(const MacAddress& mac, bool block, int timeout, bool with_timeout)
{
    std::string text = "{\"mac\":\"" + rrm::mac_to_string(mac) + "\",\"action\":\"" +
                       (block ? "block" : "unblock") + "\"";
    if (block && with_timeout)
        text += ",\"timeout\":" + std::to_string(timeout);
    return text + "}";
}

// An empty list still writes an empty "blacklist" array.
TEST(RadioBlacklistJson, PendingChangesForTheAp)
{
    RadioBlacklist list;
    {
        rrm::JsonWriter radio("");
        list.changes_to_json(radio, 60);
        EXPECT_STREQ(R"({"blacklist":[]})", radio.to_string());
    }
    // A stays a pending block; B's unblock replaces its block; C has only a disassociation, so it
    // writes no entry.
    list.block(A, 5);  // the member's own counter is never written
    list.block(B, 5);
    list.unblock(B);
    list.block_disassoc(rrm::mac_from_string("00:00:00:00:00:0c"), 5, "s");  // not a change
    rrm::JsonWriter radio("");
    // Every block is written with the timeout passed here (60), not with the member's counter of
    // 5.
    list.changes_to_json(radio, 60);
    std::string expected;
    for (const auto* change : rrm::entries_by_mac(list.changes))  // ascending MAC order
        expected += (expected.empty() ? "" : ",") +
                    entry_text(change->first, change->second, 60, true);
    EXPECT_EQ("{\"blacklist\":[" + expected + "]}", radio.to_string());
    // The written MACs use uppercase hex digits.
    EXPECT_NE(std::string::npos,
              expected.find(R"({"mac":"00:00:00:00:00:0A","action":"block","timeout":60})"));
    EXPECT_NE(std::string::npos, expected.find(R"({"mac":"00:00:00:00:00:0B","action":"unblock"})"));
}

// The state form writes member counters and bare pending changes; pending disassociations are left
// out.
TEST(RadioBlacklistJson, StateForm)
{
    RadioBlacklist list;
    {
        rrm::JsonWriter object("");
        list.to_json(object);
        EXPECT_STREQ(R"({"members":[],"changes":[]})", object.to_string());
    }
    list.block(A, 30);
    // The tick brings A's counter to 29. B then becomes a member with counter 7 through its
    // disassociation but adds no change.
    list.tick();
    list.block_disassoc(B, 7, "s");  // disassociations are not written
    rrm::JsonWriter object("");
    list.to_json(object);
    std::string members;
    for (const auto* member : rrm::entries_by_mac(list.members))  // ascending MAC order
        members += (members.empty() ? "" : ",") + std::string("{\"mac\":\"") +
                   rrm::mac_to_string(member->first) + "\",\"counter\":" +
                   std::to_string(member->second) + "}";
    // Only A's pending block appears among the changes, without a timeout.
    EXPECT_EQ("{\"members\":[" + members + "],\"changes\":[" + entry_text(A, true, 0, false) +
                  "]}",
              object.to_string());
    EXPECT_NE(std::string::npos, members.find(R"({"mac":"00:00:00:00:00:0A","counter":29})"));
    EXPECT_NE(std::string::npos, members.find(R"({"mac":"00:00:00:00:00:0B","counter":7})"));
}

}  // namespace
