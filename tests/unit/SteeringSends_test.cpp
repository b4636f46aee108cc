// What one AP's steering texts may make the server send, driven by hand: a
// weak client of A asks every AP that hears A to listen for it (one
// "rrm-probe-request" each), so A's texts are multiplied by its hearers.
// Within a second of the worker's clock they make the server send at most
// RrmWorker::STEERING_BYTES_PER_AP (and one text's worth more); A's later
// texts of that second are handled as while steering is paused (recorded,
// acknowledged at once, nothing sent around), with one Warning a period;
// the next second A steers as before. Another AP's steering is not held.
//
//   A 02:00:00:00:01:00 and 60 APs that hear it (02:00:00:01:xx:00); one
//   VAP "corp" on each radio (2.4 and 5 GHz), open to the balancer.

#include "SteeringDomain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using testsupport::client_assoc;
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

TEST(SteeringSends, OneApsTextsMakeTheServerSendAtMostItsShareASecond)
{
    Domain d;
    // One weak client of A: a round, a probe request to each hearer.
    size_t mark = d.mark();
    d.send(d.a, client_assoc(d.a, 1, -80, client(0), "corp", 0, 1));
    ASSERT_EQ(d.since(mark, "", "rrm-probe-request").size(), static_cast<size_t>(kHearers));
    const size_t one_text = d.bytes_to_others(mark);
    ASSERT_GT(one_text, 10000u);

    // Many more in the same second: what they make the server send stops
    // within the share, and every one is still acknowledged.
    d.log.clear();
    mark = d.mark();
    const int texts = 2 * static_cast<int>(rrm::RrmWorker::STEERING_BYTES_PER_AP / one_text);
    for (int i = 1; i <= texts; ++i)
        d.send(d.a, client_assoc(d.a, 1, -80, client(i), "corp", 0, 1));
    const size_t sent = d.bytes_to_others(mark);
    EXPECT_LE(sent, rrm::RrmWorker::STEERING_BYTES_PER_AP + one_text);
    EXPECT_GE(sent, rrm::RrmWorker::STEERING_BYTES_PER_AP - 2 * one_text);
    EXPECT_GE(d.since(mark, A, "rrm-client-assoc-ack").size(),
              static_cast<size_t>(texts / 2 - 2))
        << "the texts past the share are acknowledged at once";
    const std::string held = "Steering messages of AP " + A + " held for the rest of the second";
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

    // The next second A's weak client gets its round again.
    ++fake_now;
    mark = d.mark();
    d.send(d.a, client_assoc(d.a, 1, -80, client(6000), "corp", 0, 1));
    EXPECT_EQ(d.since(mark, "", "rrm-probe-request").size(), static_cast<size_t>(kHearers));
}

}  // namespace
