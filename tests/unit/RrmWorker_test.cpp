// The domain worker's own handling of messages and timer runs, driven
// directly on the test thread (no worker thread is started).

#include "ApEntry.h"
#include "JsonReader.h"
#include "LogCapture.h"
#include "MacAddress.h"
#include "QueueMessage.h"
#include "RrmWorker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using testsupport::LogCapture;

// Makes the protected timer run and stop flag reachable, so a test can run the domain timer by
// hand and see whether the worker decided to end.
class ExposedWorker : public rrm::RrmWorker {
public:
    using RrmWorker::RrmWorker;
    using RrmWorker::process_timer_message;
    bool stop_was_requested() const { return stop_requested; }
};

// Each call builds a fresh worker for domain "d", the name the log records and event details below
// are checked against.
std::shared_ptr<ExposedWorker> make_worker(const rrm::DomainConfig& settings = rrm::DomainConfig())
{
    return std::make_shared<ExposedWorker>(nullptr, settings, "d", nullptr, 3600, 2048);
}

// A message as an AP's session sends it (from_server false), or as the
// server itself queues it (its notices, a worker's own stop).
void deliver(rrm::RrmWorker& worker, const char* text, uint32_t session_id = 1,
             bool from_server = false)
{
    // The third session field is the session id that drop-session notices are matched against APs
    // by.
    auto msg = std::make_shared<rrm::QueueMessage>(rrm::JsonReader(text),
                                                   BaseSession{nullptr, 0, session_id});
    // Set before processing: whether internal-ipc and rrm-internal commands are obeyed or rejected
    // depends on this flag.
    msg->from_server = from_server;
    // Runs on the calling thread, so its effects can be checked as soon as the call returns.
    worker.process_message(msg->json, *msg);
}

void notice(rrm::RrmWorker& worker, const char* text, uint32_t session_id = 1)
{
    deliver(worker, text, session_id, true);
}

// Puts a new AP, bound to the worker's config and keyed by its base MAC, into whichever map is
// passed: active, unanswered or to-delete.
std::shared_ptr<rrm::ApEntry> add_ap(rrm::RrmWorker& worker, rrm::ApMap& map, const char* mac,
                                     uint32_t session_id, int ttl = 0)
{
    auto ap = std::make_shared<rrm::ApEntry>(&worker.config, rrm::mac_from_string(mac),
                                             BaseSession{nullptr, 0, session_id});
    // Only APs in the to-delete map use this: each domain timer run ages it, and the AP goes once
    // it runs out.
    ap->ttl = ttl;
    map.insert(ap->base_mac, ap);
    return ap;
}

// The first such record of a worker: none held back before it.
const std::string validation_failed =
    "Incoming message validation failed (0 more since the last such record)";
const std::string version_failed =
    "Incoming message version failed (0 more since the last such record)";

// Each text reaches a fresh worker holding one active AP, and the test checks the warning and
// event raised and that nothing else changed: no stop, no lost AP, and the pause flag set only by
// the admitted server stop-load-balancer.
TEST(RrmWorker, AdmissionOfMessages)
{
    struct Case {
        const char* text;
        const char* warning;  // null: none
        int event;            // -1: none
        bool from_server = false;
    };
    // Missing ap-mac, an unknown command or text that is no JSON object fails validation; a
    // well-formed message with version 2.5 or with no version fails the version check instead,
    // while 2.0 passes.
    const Case cases[] = {
        {R"({"service":"rrm","cmd":"rrm-response","version":"2.4"})", validation_failed.c_str(),
         rrm::EVENT_MSG_VALIDATION_FAILED},
        {R"({"service":"rrm-internal","cmd":"ping-session"})", validation_failed.c_str(),
         rrm::EVENT_MSG_VALIDATION_FAILED},
        {R"({"service":"rrm","cmd":"unknown","ap-mac":"AA"})", validation_failed.c_str(),
         rrm::EVENT_MSG_VALIDATION_FAILED},
        {R"({"service":"rrm","cmd":"rrm-response","ap-mac":"AA","version":"2.5"})",
         version_failed.c_str(), rrm::EVENT_MSG_VERSION_FAILED},
        {R"({"service":"rrm","cmd":"rrm-config-changed","ap-mac":"AA"})", version_failed.c_str(),
         rrm::EVENT_MSG_VERSION_FAILED},
        // A subscription tests its version itself; "rrm-internal" has none.
        {R"({"service":"rrm","cmd":"subscribe-request","ap-mac":"AA","version":"9.9"})", nullptr,
         -1},
        {R"({"service":"rrm-internal","cmd":"stop-load-balancer"})", nullptr, -1, true},
        // Only the server gives internal commands: the same texts from an
        // AP are messages that are not admitted. An AP's stop stops nothing.
        {R"({"service":"internal-ipc","cmd":"stop","domain":"d"})", validation_failed.c_str(),
         rrm::EVENT_MSG_VALIDATION_FAILED},
        {R"({"service":"internal-ipc","cmd":"stop","generation":1})",
         validation_failed.c_str(), rrm::EVENT_MSG_VALIDATION_FAILED},
        {R"({"service":"internal-ipc","cmd":"flush"})", validation_failed.c_str(),
         rrm::EVENT_MSG_VALIDATION_FAILED},
        {R"({"service":"rrm-internal","cmd":"drop-session"})", validation_failed.c_str(),
         rrm::EVENT_MSG_VALIDATION_FAILED},
        {R"({"service":"rrm-internal","cmd":"stop-load-balancer"})", validation_failed.c_str(),
         rrm::EVENT_MSG_VALIDATION_FAILED},
        // A server's notice is still checked like any message.
        {R"({"service":"rrm-internal","cmd":"ping-session"})", validation_failed.c_str(),
         rrm::EVENT_MSG_VALIDATION_FAILED, true},
        {R"({"service":"rrm","cmd":"rrm-sta-roam","ap-mac":"AA","version":"2.0"})", nullptr, -1},
        {"null", validation_failed.c_str(), rrm::EVENT_MSG_VALIDATION_FAILED},
    };
    for (const Case& c : cases) {
        // A new capture per case, so the counts below see only this case's records.
        LogCapture capture;
        auto worker = make_worker();
        // It shares session 1 with the message, so a drop-session that slipped through would empty
        // the map.
        add_ap(*worker, worker->aps, "00:00:00:00:00:01", 1);  // what a drop would take
        deliver(*worker, c.text, 1, c.from_server);
        // Every warning is counted, so an extra, unrelated warning also fails the case.
        size_t warnings = 0;
        for (const auto& r : capture.records())
            if (r.level == rrm::LOG_LEVEL_WARNING)
                ++warnings;
        EXPECT_EQ(warnings, c.warning ? 1u : 0u) << c.text;
        if (c.warning) {
            EXPECT_TRUE(capture.has(rrm::LOG_LEVEL_WARNING, c.warning)) << c.text;
        }
        auto events = capture.events();
        if (c.event < 0) {
            EXPECT_TRUE(events.empty()) << c.text;
        } else {
            ASSERT_EQ(events.size(), 1u) << c.text;
            EXPECT_EQ(events[0].code, c.event);
            // A rejection raises a bare event code with no details.
            EXPECT_FALSE(events[0].has_details);
        }
        EXPECT_FALSE(worker->stop_was_requested()) << c.text;
        EXPECT_EQ(worker->aps.size(), 1u) << c.text;
        // Only the stop-load-balancer sent by the server is admitted and sets the flag.
        EXPECT_EQ(worker->load_balancer_stop, c.event < 0 && c.from_server) << c.text;
    }
}

// The worker's own stop, an internal-ipc notice from the server, must end the worker and log its
// debug record, not count as a rejected message.
TEST(RrmWorker, OwnStopMessageIsNotAnInvalidMessage)
{
    LogCapture capture;
    auto worker = make_worker();
    notice(*worker, R"({"service":"internal-ipc", "cmd":"stop"})");
    EXPECT_TRUE(worker->stop_was_requested());
    EXPECT_TRUE(capture.has(rrm::LOG_LEVEL_DEBUG, "Aborting d"));
    EXPECT_EQ(capture.count(rrm::LOG_LEVEL_WARNING, validation_failed), 0u);
    EXPECT_TRUE(capture.events().empty());
}

// Session 5 owns active AP 01 and unanswered AP 03; the APs of sessions 6 and 7 must be left
// alone.
TEST(RrmWorker, DropSessionMovesActiveApsAndForgetsUnansweredOnes)
{
    LogCapture capture;
    auto worker = make_worker();
    auto gone = add_ap(*worker, worker->aps, "00:00:00:00:00:01", 5);
    auto stays = add_ap(*worker, worker->aps, "00:00:00:00:00:02", 6);
    add_ap(*worker, worker->unanswered_aps, "00:00:00:00:00:03", 5);
    add_ap(*worker, worker->unanswered_aps, "00:00:00:00:00:04", 7);

    // One drop moves session 5's active AP to the to-delete map, forgets its unanswered AP
    // outright and raises one domain-changed event naming the domain.
    notice(*worker, R"({"service":"rrm-internal", "cmd":"drop-session"})", 5);

    EXPECT_EQ(worker->aps.size(), 1u);
    EXPECT_EQ(worker->aps.table.count(stays->base_mac), 1u);
    ASSERT_EQ(worker->aps_to_delete.size(), 1u);
    EXPECT_EQ(worker->aps_to_delete.table.at(gone->base_mac), gone);
    EXPECT_TRUE(gone->session_dropped);
    EXPECT_EQ(gone->ttl, 12) << "away_timeout 120 s over a 10 s domain timer";
    EXPECT_FALSE(stays->session_dropped);
    EXPECT_EQ(worker->unanswered_aps.size(), 1u);
    // Active AP 02 is still held, so the worker goes on.
    EXPECT_FALSE(worker->stop_was_requested());

    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, rrm::EVENT_DOMAIN_CHANGED);
    EXPECT_EQ(events[0].details, "d");
}

// A drop ends the worker only if it empties every map; a drop for a session the worker never held
// changes nothing and raises no event.
TEST(RrmWorker, DropSessionEndsTheWorkerOnlyWhenItTookTheLastAp)
{
    struct Case {
        const char* name;
        uint32_t unanswered_session;  // 0: no unanswered AP
        bool deleted_ap;
        uint32_t dropped;
        bool stops;
        bool changed;  // event 23: the drop took an AP away
    };
    // In the last case the unanswered AP goes and the event is raised, but the AP still ageing in
    // the to-delete map keeps the worker alive.
    const Case cases[] = {
        {"last unanswered AP of the session", 5, false, 5, true, true},
        // Every domain hears of every session's end: only one that held the
        // session changed (and is backed up again).
        {"an AP of another session", 5, false, 6, false, false},
        // A worker whose creating subscription is still queued has no AP.
        {"a worker without APs", 0, false, 7, false, false},
        {"a deleted AP remains", 5, true, 5, false, true},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        auto worker = make_worker();
        if (c.unanswered_session)
            add_ap(*worker, worker->unanswered_aps, "00:00:00:00:00:01", c.unanswered_session);
        if (c.deleted_ap)
            add_ap(*worker, worker->aps_to_delete, "00:00:00:00:00:02", 0, 5);
        notice(*worker, R"({"service":"rrm-internal", "cmd":"drop-session"})", c.dropped);
        EXPECT_EQ(worker->stop_was_requested(), c.stops) << c.name;
        EXPECT_EQ(capture.event_count(rrm::EVENT_DOMAIN_CHANGED), c.changed ? 1u : 0u) << c.name;
    }
}

// With the default 10 s domain timer, a one-minute pause is 6 runs; each run counts down once, and
// the flag drops at the run that reaches zero.
TEST(RrmWorker, StopLoadBalancerPausesSteeringForAMinuteOfDomainTimerRuns)
{
    LogCapture capture;
    auto worker = make_worker();
    add_ap(*worker, worker->aps, "00:00:00:00:00:01", 1);  // keeps the worker alive
    notice(*worker, R"({"service":"rrm-internal", "cmd":"stop-load-balancer"})", 9);
    EXPECT_TRUE(worker->load_balancer_stop);
    EXPECT_EQ(worker->stop_counter, 6);

    // Runs 1 to 3 take the counter from 6 to 3; the second stop sets it back to 6, and runs 4 and
    // 5 take it to 4.
    for (int run = 1; run <= 5; ++run) {
        worker->process_timer_message();
        EXPECT_TRUE(worker->load_balancer_stop) << run;
        if (run == 3)  // a second stop starts the count again
            notice(*worker, R"({"service":"rrm-internal", "cmd":"stop-load-balancer"})");
    }
    EXPECT_EQ(worker->stop_counter, 4);
    // Counter 4 -> 1: still paused.
    for (int run = 0; run < 3; ++run)
        worker->process_timer_message();
    EXPECT_TRUE(worker->load_balancer_stop);
    // The run that reaches 0 lifts the pause.
    worker->process_timer_message();
    EXPECT_FALSE(worker->load_balancer_stop);
    EXPECT_EQ(worker->stop_counter, 0);
    EXPECT_TRUE(capture.events().empty());

    // With a 100 s period a minute is less than one run: the counter is set to 0 and the pause
    // lasts only until the next run.
    rrm::DomainConfig slow;
    slow.domain_timer_period = 100;
    auto idle = make_worker(slow);
    add_ap(*idle, idle->aps, "00:00:00:00:00:01", 1);
    notice(*idle, R"({"service":"rrm-internal", "cmd":"stop-load-balancer"})");
    EXPECT_TRUE(idle->load_balancer_stop);
    EXPECT_EQ(idle->stop_counter, 0);
    idle->process_timer_message();
    EXPECT_FALSE(idle->load_balancer_stop) << "lifted at the next run";
}

TEST(RrmWorker, DomainTimerAgesDeletedApsAndEndsAnEmptyWorker)
{
    {
        LogCapture capture;
        auto worker = make_worker();
        // An empty worker ends at its first timer run and raises no event.
        worker->process_timer_message();
        EXPECT_TRUE(worker->stop_was_requested()) << "no AP at all";
        EXPECT_TRUE(capture.events().empty());
    }
    {
        LogCapture capture;
        auto worker = make_worker();
        // A ttl of 2 survives the first run; the second run removes the AP, raises domain changed
        // and, with the worker now empty, asks it to end.
        add_ap(*worker, worker->aps_to_delete, "00:00:00:00:00:01", 0, 2);
        worker->process_timer_message();
        EXPECT_FALSE(worker->stop_was_requested());
        EXPECT_EQ(worker->aps_to_delete.size(), 1u);
        worker->process_timer_message();
        EXPECT_TRUE(worker->aps_to_delete.empty());
        EXPECT_TRUE(worker->stop_was_requested());
        ASSERT_EQ(capture.events().size(), 1u);
        EXPECT_EQ(capture.events()[0].code, rrm::EVENT_DOMAIN_CHANGED);
        EXPECT_EQ(capture.events()[0].details, "d");
    }
    {
        LogCapture capture;
        auto worker = make_worker();
        add_ap(*worker, worker->aps, "00:00:00:00:00:01", 1);
        // A ttl of 1 goes at the first run, but the active AP keeps the worker going.
        add_ap(*worker, worker->aps_to_delete, "00:00:00:00:00:02", 0, 1);
        worker->process_timer_message();
        EXPECT_FALSE(worker->stop_was_requested());
        // The ageing, and the cycle it plans for the active AP (0 -> 4).
        EXPECT_EQ(capture.event_count(rrm::EVENT_DOMAIN_CHANGED), 2u);
    }
}

TEST(RrmWorker, AnEmptyWorkerWithMessagesWaitingDoesNotEndYet)
{
    // A worker without APs ends at its domain timer or when a drop took its
    // last AP, but not while messages wait: they would go unanswered, and
    // their senders would push into a queue nobody takes from.
    LogCapture capture;
    auto worker = make_worker();
    // Put in the worker's queue instead of processed, so it counts as waiting.
    worker->enqueue_message(
        rrm::JsonReader(R"({"service":"rrm","cmd":"rrm-sta-roam","ap-mac":"AA","version":"2.4"})"),
        BaseSession{nullptr, 0, 1});
    worker->process_timer_message();
    EXPECT_FALSE(worker->stop_was_requested());

    add_ap(*worker, worker->unanswered_aps, "00:00:00:00:00:01", 5);
    // This takes the last AP, yet the worker does not stop while the message waits.
    notice(*worker, R"({"service":"rrm-internal", "cmd":"drop-session"})", 5);
    EXPECT_TRUE(worker->unanswered_aps.empty());
    EXPECT_FALSE(worker->stop_was_requested());

    EXPECT_FALSE(worker->process_next_message());  // the waiting message
    // The queue is drained now, so this run ends the worker.
    worker->process_timer_message();
    EXPECT_TRUE(worker->stop_was_requested());
}

// The 1 s tick exists only when balancing or 802.11v is on; connect adds the domain timer, and
// disconnect removes both.
TEST(RrmWorker, ConnectArmsTheDomainTimerAndDisconnectCancelsItAndTheTick)
{
    struct Case {
        bool use_balance;
        bool use_80211v;
        size_t timers_before;
    };
    const Case cases[] = {{true, false, 1}, {false, true, 1}, {false, false, 0}};
    for (const Case& c : cases) {
        LogCapture capture;
        rrm::DomainConfig settings;
        settings.use_balance = c.use_balance;
        settings.use_80211v = c.use_80211v;
        auto worker = make_worker(settings);
        EXPECT_EQ(worker->timers.size(), c.timers_before) << "the 1 s tick";
        EXPECT_TRUE(worker->connect());
        EXPECT_EQ(worker->timers.size(), c.timers_before + 1);
        EXPECT_TRUE(capture.has(rrm::LOG_LEVEL_DEBUG, "Start worker d"));
        // The timer list must end up empty whether it held one timer or two.
        worker->disconnect();
        EXPECT_TRUE(worker->timers.empty());
        EXPECT_TRUE(capture.has(rrm::LOG_LEVEL_DEBUG, "Stop worker d"));
    }
}

}  // namespace
