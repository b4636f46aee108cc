// What one AP's steering texts may make the server send, driven by hand: a
// weak client of A asks every AP that hears A to listen for it (one
// "rrm-probe-request" each), so A's texts are multiplied by its hearers.
// At once they make the server send at most RrmWorker::STEERING_BURST_BYTES
// (and one text's worth more), then at most STEERING_BYTES_PER_AP a second
// of the worker's clock; A's texts beyond are handled as while steering is
// paused (recorded, acknowledged at once, nothing sent around), with one
// Warning a period. Another AP's steering is not held. An ordinary peak
// (100 strong clients at once at 100 neighbours) goes through whole.
//
//   A 02:00:00:00:01:00 and 60 APs that hear it (02:00:00:01:xx:00); one
//   VAP "corp" on each radio (2.4 and 5 GHz), open to the balancer.

#include "SteeringDomain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::client_assoc;
using testsupport::client_disassoc;
using testsupport::radio_mac;
using testsupport::steering_ap;
using testsupport::SteeringDomain;

const std::string A = "02:00:00:00:01:00";
constexpr int kHearers = 60;

int64_t fake_now = 1000;
int64_t fake_clock() { return fake_now; }

std::string hearer(int i)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:01:%02x:00", i);
    return text;
}

std::string client(int i)
{
    char text[18];
    std::snprintf(text, sizeof text, "0a:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return text;
}

struct Domain : SteeringDomain {
    Domain()
    {
        worker->timers.set_clock(&fake_clock);
        a = add(steering_ap(A, "d"));
        for (int i = 0; i < kHearers; ++i) {
            add(steering_ap(hearer(i), "d"));
            for (int id = 0; id < 2; ++id)
                hears(hearer(i), radio_mac(A, id));
        }
    }
    // Bytes of text sent to APs other than A since the mark.
    size_t bytes_to_others(size_t from)
    {
        size_t bytes = 0;
        const auto all = registry->sent();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].session.id != session_of(A))
                bytes += all[i].text.size();
        return bytes;
    }
    testsupport::ApSpec a;
};

TEST(SteeringSends, OneApsTextsMakeTheServerSendAtMostItsBurstThenItsRate)
{
    using rrm::RrmWorker;
    Domain d;
    // One weak client of A: a round, a probe request to each hearer.
    size_t mark = d.mark();
    d.send(d.a, client_assoc(d.a, 1, -80, client(0), "corp", 0, 1));
    ASSERT_EQ(d.since(mark, "", "rrm-probe-request").size(), static_cast<size_t>(kHearers));
    const size_t one_text = d.bytes_to_others(mark);
    ASSERT_GT(one_text, 10000u);

    // Many more in the same second: what they make the server send stops
    // within the burst, and every one is still acknowledged.
    d.log.clear();
    mark = d.mark();
    int next = 1;
    const int texts = 2 * static_cast<int>(RrmWorker::STEERING_BURST_BYTES / one_text);
    for (int i = 0; i < texts; ++i, ++next)
        d.send(d.a, client_assoc(d.a, 1, -80, client(next), "corp", 0, 1));
    const size_t sent = d.bytes_to_others(mark) + one_text;
    EXPECT_LE(sent, RrmWorker::STEERING_BURST_BYTES + one_text);
    EXPECT_GE(sent, RrmWorker::STEERING_BURST_BYTES - 2 * one_text);
    EXPECT_GE(d.since(mark, A, "rrm-client-assoc-ack").size(),
              static_cast<size_t>(texts / 2 - 2))
        << "the texts past the burst are acknowledged at once";
    const std::string held = "Steering messages of AP " + A + " held: ";
    size_t records = 0;
    for (const auto& r : d.log.records())
        records += r.level == rrm::LOG_LEVEL_WARNING && r.text.compare(0, held.size(), held) == 0;
    EXPECT_EQ(records, 1u) << "one a period";

    // Another AP's weak client the same second: its round goes out (A's
    // hearers hear nobody else here, so it asks nobody; its ack comes at
    // once and nothing is held).
    const std::string other = hearer(0);
    mark = d.mark();
    d.send(d.specs[1], client_assoc(d.specs[1], 1, -80, client(5000), "corp", 0, 1));
    EXPECT_EQ(d.since(mark, other, "rrm-client-assoc-ack").size(), 1u);

    // A hostile AP that goes on: each later second it makes the server
    // send its rate to the others, no more (what is paid off a second, and
    // one text's worth at most beyond; the acks of its held texts, sent to
    // A itself, count in it too).
    for (int second = 1; second <= 2; ++second) {
        SCOPED_TRACE(second);
        ++fake_now;
        mark = d.mark();
        const int many = 2 * static_cast<int>(RrmWorker::STEERING_BYTES_PER_AP / one_text);
        // Each one gone again (it costs nothing sent), so A's table never
        // fills.
        for (int i = 0; i < many; ++i, ++next) {
            d.send(d.a, client_assoc(d.a, 1, -80, client(next), "corp", 0, 1));
            d.send(d.a, client_disassoc(d.a, 1, client(next), "corp"));
        }
        const size_t this_second = d.bytes_to_others(mark);
        EXPECT_LE(this_second, RrmWorker::STEERING_BYTES_PER_AP + one_text);
        EXPECT_GE(this_second, RrmWorker::STEERING_BYTES_PER_AP / 2)
            << "the rate is not paid off";
    }

    // Quiet for the burst's seconds: A's weak client gets its round again,
    // and so does a whole burst.
    fake_now += static_cast<int64_t>(RrmWorker::STEERING_BURST_SECONDS);
    mark = d.mark();
    d.send(d.a, client_assoc(d.a, 1, -80, client(next++), "corp", 0, 1));
    EXPECT_EQ(d.since(mark, "", "rrm-probe-request").size(), static_cast<size_t>(kHearers));
}

// A gate at the hour, or an AP back after a reboot into a full room: A
// reports 100 strong clients at once, and 100 APs hear it and each other.
// Each client is blocked on A's 2.4 GHz radio and on both radios of every
// neighbour (201 block entries), and from the sixth on A's radio is busy, so
// each also gets a round that asks every neighbour to listen (100 probe
// requests): some 3 MB in all, which a count of 1 MiB per second of the
// worker's clock cut to a third. The whole peak goes through: every
// neighbour radio is sent a "block" for every client.
TEST(SteeringSends, AnOrdinaryPeakOfStrongClientsIsBlockedWhole)
{
    constexpr int kNeighbours = 100;
    constexpr int kClients = 100;
    SteeringDomain d;
    d.worker->timers.set_clock(&fake_clock);
    const testsupport::ApSpec a = d.add(steering_ap(A, "d"));
    std::vector<std::string> all = {A};
    for (int i = 0; i < kNeighbours; ++i) {
        d.add(steering_ap(hearer(i), "d"));
        all.push_back(hearer(i));
    }
    d.all_hear(all);

    const size_t mark = d.mark();
    for (int i = 0; i < kClients; ++i)
        d.send(a, client_assoc(a, 1, -50, client(i), "corp"));
    EXPECT_EQ(d.since(mark, "", "rrm-probe-request").size(),
              static_cast<size_t>((kClients - 5) * kNeighbours))
        << "a round for each client from the sixth on";
    d.blacklist_tick();
    // What each AP was told to block, per radio.
    for (const std::string& ap : all) {
        std::map<int, std::set<std::string>> blocked;
        for (const std::string& text : d.since(mark, ap, "rrm-blacklist")) {
            const rrm::JsonReader message(text.c_str());
            const rrm::JsonReader radios = message.child("radios");
            for (int r = 0; r < radios.size(); ++r) {
                const rrm::JsonReader list = radios.child(r).child("blacklist");
                for (int j = 0; j < list.size(); ++j)
                    if (std::string(list.child(j).get_string("action")) == "block")
                        blocked[radios.child(r).get_int("id")].insert(
                            list.child(j).get_string("mac"));
            }
        }
        // A's own 5 GHz radio holds them; its 2.4 GHz radio is kept from them.
        for (int id = 0; id < 2; ++id) {
            const size_t expected = ap == A && id == 1 ? 0 : static_cast<size_t>(kClients);
            EXPECT_EQ(blocked[id].size(), expected) << ap << " radio " << id;
        }
    }
}

}  // namespace
