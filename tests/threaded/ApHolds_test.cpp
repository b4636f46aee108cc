// Who holds an AP, through the real registry with real domain workers,
// routing as the program does (only texts of sessions that hold the
// domain): every subscription is answered; an AP answered "success" is in
// its domain's active map with its session, or its session was closed (so
// that it subscribes again); every association asking for an ack gets it,
// or its session was closed.
//
// - A change of the domain's settings stops its worker, names the sessions
//   to close and hands what is queued to the next worker in one step: a
//   subscription queued in the worker, or arriving at any moment of the
//   change, reaches a worker that keeps it.
// - An AP that moves between domains while its subscriptions are still on
//   their way ("subscribe A, unsubscribe A, subscribe B" and B's texts in
//   one write; two moves in one write), whichever domain's worker comes
//   first.
#include "ApSimulator.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"
#include "TestRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSpec;
using testsupport::quiet_settings;
using testsupport::session;
using testsupport::TestRegistry;

void quiet(const char*, int, const char*, int, const char*, va_list) {}

std::string mac_of(uint32_t n)
{
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:%02X:%02X:%02X:00", (n >> 16) & 0xff, (n >> 8) & 0xff,
                  n & 0xff);
    return mac;
}

ApSpec ap_spec(uint32_t n, const std::string& domain = "d1")
{
    return ApSpec::typical(mac_of(n), domain, 2, 1);
}

// An association of client n on the AP's first radio, asking for an ack.
std::string assoc(const ApSpec& spec, int n)
{
    return spec.message("rrm-client-assoc", R"(,"radio":0,"rssi":-50,"sta-mac":"00:77:00:00:00:)" +
                                                std::to_string(10 + n) +
                                                R"(","ssid":"ssid0","no-balance":0,"need-ack":1)");
}

// What each session was sent: its subscription answers and acks.
struct Answers {
    std::mutex lock;
    std::map<uint32_t, std::vector<std::string>> answers;
    std::map<uint32_t, int> acks;
    uint64_t total = 0;

    void count(const std::string& text, const BaseSession& s)
    {
        const std::string cmd = testsupport::cmd_of(text);
        std::lock_guard<std::mutex> g(lock);
        ++total;
        if (cmd == "subscribe-response")
            answers[s.id].push_back(rrm::JsonReader(text.c_str()).get_string("status"));
        else if (cmd == "rrm-client-assoc-ack")
            ++acks[s.id];
    }
    std::vector<std::string> of(uint32_t id)
    {
        std::lock_guard<std::mutex> g(lock);
        return answers[id];
    }
    int acks_of(uint32_t id)
    {
        std::lock_guard<std::mutex> g(lock);
        return acks[id];
    }
    uint64_t seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return total;
    }
};

class ApHolds : public ::testing::Test {
public:
    void SetUp() override
    {
        rrm::set_log_handler(&quiet);
        rrm->routes_outsiders = false;
        rrm->on_sent = [this](const std::string& text, const BaseSession& s) {
            answers.count(text, s);
        };
    }
    void TearDown() override
    {
        if (gate_open)
            open_gate();
        rrm.reset();
        rrm::set_log_handler(&rrm::default_log_handler);
    }
    void route(const std::string& text, uint32_t id)
    {
        rrm->process_incoming_message(rrm::JsonReader(text.c_str()), session(id));
    }
    // What an AP writes at once when it (re)connects: its subscription and
    // the associations it has to report.
    void route_pending(const ApSpec& spec, uint32_t id, int assocs)
    {
        route(spec.subscribe_request(), id);
        for (int n = 0; n < assocs; ++n)
            route(assoc(spec, n), id);
    }
    // The domain worker's thread waits, in its lock, until open_gate().
    void stall(const std::string& domain)
    {
        gate_open = std::make_shared<std::promise<void>>();
        auto entered = std::make_shared<std::promise<void>>();
        auto in_timer = entered->get_future();
        std::shared_future<void> opened = gate_open->get_future().share();
        ASSERT_TRUE(rrm->run_on_domain(domain, [&](rrm::RrmWorker& w) {
            w.timers.add_timer([entered, opened] {
                entered->set_value();
                opened.wait();
            }, 99, 0);
        }));
        in_timer.wait();
    }
    void open_gate()
    {
        gate_open->set_value();
        gate_open.reset();
    }
    // A change of the common settings, as a management set makes it: the
    // domains' workers replaced, their state carried over.
    void change_settings(int threshold)
    {
        rrm->remove_workers(
            {"d1", "d2"},
            [&] {
                bool invalid = false;
                bool changed = false;
                rrm::JsonWriter rejects("");
                rrm::JsonWriter list = rejects.add_array("r");
                const std::string values = "{\"dca_threshold\":" + std::to_string(threshold) + "}";
                config->pattern_change("common", rrm::JsonReader(values.c_str()), list, invalid,
                                       changed);
            },
            true);
    }
    // Waits until `done` holds; gives up only once nothing more has been
    // sent to any session for a while (the workers have nothing left to
    // do), never on a total.
    bool wait_done(const std::function<bool()>& done)
    {
        uint64_t last = answers.seen();
        auto still_since = std::chrono::steady_clock::now();
        while (!done()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint64_t now = answers.seen();
            if (now != last) {
                last = now;
                still_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - still_since > std::chrono::seconds(20)) {
                return done();
            }
        }
        return true;
    }
    // Which domain's active map holds the AP on the session ("" none).
    std::string active_in(const std::string& mac, uint32_t id)
    {
        std::string found;
        for (const char* domain : {"d1", "d2"})
            rrm->run_on_domain(domain, [&](rrm::RrmWorker& w) {
                auto it = w.aps.table.find(rrm::mac_from_string(mac.c_str()));
                if (it != w.aps.table.end() && it->second->session.id == id)
                    found += domain;
            });
        return found;
    }
    // The session's one subscription answered "success", and, unless the
    // server closed it since, its AP active in d1 on it with `acks` acks.
    void expect_kept(uint32_t id, const std::string& mac, int acks)
    {
        SCOPED_TRACE("session " + std::to_string(id));
        const std::vector<std::string> got = answers.of(id);
        ASSERT_EQ(1u, got.size()) << "every subscription answered once";
        EXPECT_EQ("success", got[0]);
        if (rrm->was_dropped(id))
            return;
        EXPECT_EQ("d1", active_in(mac, id)) << "answered success: active on its session";
        EXPECT_EQ(acks, answers.acks_of(id));
        EXPECT_TRUE(rrm->session_holds_domain(session(id), "d1"));
    }

    Answers answers;
    std::unique_ptr<rrm::GlobalConfig> config = testsupport::make_config({"d1", "d2"});
    std::unique_ptr<TestRegistry> rrm = std::make_unique<TestRegistry>(config.get());
    std::shared_ptr<std::promise<void>> gate_open;
};

// Subscriptions of new sessions (APs reconnecting after an earlier change)
// and their associations wait in the worker's queue when the change comes.
// The sessions were read, then the worker stopped: what it took meanwhile
// went over as a departed AP on a session never closed, and what was still
// queued was dropped with the queue, never answered.
TEST_F(ApHolds, WhatIsQueuedInTheWorkerAtAChangeReachesTheNextWorker)
{
    constexpr int kAssocs = 2;
    ASSERT_TRUE(rrm->add_domain_worker("d1", quiet_settings()));
    const ApSpec settled = ap_spec(1);
    route_pending(settled, 1, kAssocs);
    ASSERT_TRUE(wait_done([&] { return answers.acks_of(1) == kAssocs; }));

    ASSERT_NO_FATAL_FAILURE(stall("d1"));
    for (uint32_t id = 100; id < 140; ++id)
        route_pending(ap_spec(id), id, kAssocs);
    std::thread change([&] { change_settings(31); });
    // Either order of the worker's next pass and the change's step is
    // sound; this one lets the change reach the worker's lock first (it
    // holds the domain back, then goes for the lock at once).
    while (!rrm->removal_pending("d1"))
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    open_gate();
    change.join();
    for (uint32_t id = 200; id < 210; ++id)
        route_pending(ap_spec(id), id, kAssocs);

    const auto all_in = [&] {
        for (uint32_t id = 100; id < 210; id = id == 139 ? 200 : id + 1)
            if (answers.of(id).empty() || (!rrm->was_dropped(id) && answers.acks_of(id) < kAssocs))
                return false;
        return true;
    };
    EXPECT_TRUE(wait_done(all_in));
    for (uint32_t id = 100; id < 210; id = id == 139 ? 200 : id + 1)
        expect_kept(id, mac_of(id), kAssocs);
    EXPECT_TRUE(rrm->was_dropped(1)) << "the AP the worker held is told to subscribe again";
}

// Subscriptions arrive all the time, each with an association behind it,
// while the domain's settings change again and again: at every moment of a
// change (the worker running, its stop, the change itself, the next worker
// taking the state over) some arrive.
TEST_F(ApHolds, SubscriptionsArrivingThroughoutChangesAreKeptOrTheirSessionsClosed)
{
    ASSERT_TRUE(rrm->add_domain_worker("d1", quiet_settings()));
    std::atomic<bool> changing{true};
    std::atomic<uint32_t> routed{0};
    std::thread feeder([&] {
        for (uint32_t id = 1000; changing.load() && id < 3000; ++id) {
            route_pending(ap_spec(id), id, 1);
            routed = id;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (int n = 0; n < 40 && routed.load() < 2999; ++n) {
        change_settings(30 + n % 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    changing = false;
    feeder.join();
    const uint32_t last = routed.load();
    ASSERT_GT(last, 1000u);

    const auto all_in = [&] {
        for (uint32_t id = 1000; id <= last; ++id)
            if (answers.of(id).empty() || (!rrm->was_dropped(id) && answers.acks_of(id) < 1))
                return false;
        return true;
    };
    EXPECT_TRUE(wait_done(all_in));
    size_t kept = 0;
    for (uint32_t id = 1000; id <= last; ++id) {
        expect_kept(id, mac_of(id), 1);
        kept += !rrm->was_dropped(id);
    }
    std::printf("%u subscriptions, %zu kept by the last worker, the others' sessions closed\n",
                last - 999, kept);
}

// An AP moves while its subscriptions are on their way, with one domain's
// worker busy so that the other comes first, or neither held up. Every
// subscription is answered "success", every association acked, and the AP
// ends active where it moved last, on its session.
TEST_F(ApHolds, AnApMovingWhileItsSubscriptionsAreOnTheirWayKeepsEveryAnswer)
{
    ASSERT_TRUE(rrm->add_domain_worker("d1", quiet_settings()));
    ASSERT_TRUE(rrm->add_domain_worker("d2", quiet_settings()));
    struct Case {
        const char* name;
        bool established;  // the AP holds d1 on the session already
        const char* stalled;
    };
    const Case cases[] = {
        {"subscribe A, unsubscribe A, subscribe B; A's worker busy", false, "d1"},
        {"subscribe A, unsubscribe A, subscribe B; B's worker busy", false, "d2"},
        {"subscribe A, unsubscribe A, subscribe B", false, ""},
        {"two moves on an established session; A's worker busy", true, "d1"},
        {"two moves on an established session; B's worker busy", true, "d2"},
        {"two moves on an established session", true, ""},
    };
    uint32_t id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const ApSpec in_a = ap_spec(id, "d1");
        const ApSpec in_b = ap_spec(id, "d2");
        size_t answered_before = 0;
        if (c.established) {
            route(in_a.subscribe_request(), id);
            ASSERT_TRUE(wait_done([&] { return answers.of(id).size() == 1; }));
            answered_before = 1;
        }
        if (*c.stalled) {
            ASSERT_NO_FATAL_FAILURE(stall(c.stalled));
        }
        std::string ends_in;
        if (!c.established) {
            route(in_a.subscribe_request(), id);
            route(in_a.unsubscribe_request(), id);
            route_pending(in_b, id, 2);
            ends_in = "d2";
        } else {
            route(in_a.unsubscribe_request(), id);
            route_pending(in_b, id, 1);
            route(in_b.unsubscribe_request(), id);
            route(in_a.subscribe_request(), id);
            route(assoc(in_a, 1), id);
            ends_in = "d1";
        }
        EXPECT_TRUE(rrm->session_holds_domain(session(id), ends_in))
            << "its texts go where it moved last";
        if (*c.stalled)
            open_gate();
        EXPECT_TRUE(wait_done([&] {
            return answers.of(id).size() == answered_before + 2 && answers.acks_of(id) == 2;
        })) << answers.of(id).size() << " answers, " << answers.acks_of(id) << " acks";
        for (const std::string& status : answers.of(id))
            EXPECT_EQ("success", status);
        EXPECT_FALSE(rrm->was_dropped(id));
        EXPECT_TRUE(wait_done([&] { return active_in(in_a.mac, id) == ends_in; }))
            << "active in '" << active_in(in_a.mac, id) << "'";
        EXPECT_TRUE(rrm->session_holds_domain(session(id), ends_in));
    }
}

}  // namespace
