// The optimisation thread of a domain worker, driven by hand: it works on
// its snapshot while the worker's thread (here the test's) goes on changing
// the live APs, its result is applied on the worker's thread afterwards, and
// a stop during a run waits for it and sends nothing. Under ThreadSanitizer
// any touch of live data by the optimisation thread is a reported race.

#include "ApSimulator.h"
#include "DomainFixture.h"
#include "SteeringDomain.h"
#include "JsonReader.h"
#include "OptimizationRun.h"
#include "TpcDcaSubworker.h"
#include "TpcDomain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testsupport::ApSpec;
using testsupport::DomainFixture;
using testsupport::SimRadio;
using namespace std::chrono_literals;

// Puts every AP of a generated building into the worker's active map, as
// if they had answered a cycle up to its scans.
void fill(DomainFixture& domain, const testsupport::TpcDomain& building)
{
    for (const auto& entry : building.aps.table)
        domain.worker->aps.insert(entry.first, std::make_shared<rrm::ApEntry>(*entry.second));
}

// Launches the run and takes the worker's passes that copy its snapshot,
// until its thread runs.
void launch(DomainFixture& domain)
{
    domain.tpc().launch_optimization_thread();
    while (domain.worker->holds_messages())
        domain.worker->poll_timers();
}

bool wait_done(rrm::TpcDcaSubworker& tpc)
{
    return testsupport::wait_patiently([&] { return tpc.optimization_done.load(); },
                                       std::chrono::seconds(60), std::chrono::milliseconds(1));
}

TEST(TpcDcaCycle, RunWorksOnItsSnapshotWhileTheLiveApsChange)
{
    auto building = testsupport::make_tpc_domain(400, 7);
    DomainFixture domain;
    fill(domain, *building);
    rrm::TpcDcaSubworker& tpc = domain.tpc();
    rrm::ApMap& live = domain.worker->aps;

    // What a run on the APs as they are at launch gives, computed apart.
    rrm::OptimizationJob reference;
    reference.snapshot = live.copy();
    reference.settings = domain.worker->config;
    reference.run_dca = true;
    reference.run_tpc = true;
    std::atomic<bool> no_cancel{false};
    rrm::OptimizationResult expected;
    rrm::run_optimization(reference, no_cancel, expected);
    ASSERT_TRUE(expected.success);

    tpc.state = rrm::STATE_SCAN;
    launch(domain);
    EXPECT_EQ(tpc.state, rrm::STATE_OPTIMIZING);

    // Meanwhile the worker goes on: powers and heard channels change, one AP
    // leaves, one subscribes.
    const rrm::MacAddress leaving = live.table.begin()->first;
    {
        auto it = live.table.find(leaving);
        live.index.erase_ap(it->second);
        live.table.erase(it);
    }
    ApSpec newcomer;
    newcomer.mac = "02:aa:00:00:01:00";
    newcomer.domain = "d";
    SimRadio radio;
    radio.channel = 36;
    radio.band = 5;
    newcomer.radios.push_back(radio);
    domain.from_ap(newcomer.subscribe_request(), 7);
    do {
        for (auto& entry : live.table) {
            for (rrm::Radio& r : entry.second->radios.radios)
                r.power += 1;
            for (auto& heard : entry.second->visible_members.table)
                heard.second.dbm_signal -= 1;
        }
    } while (!tpc.optimization_done.load());
    ASSERT_TRUE(wait_done(tpc));

    // The run's result is what the APs at launch give, whatever changed.
    ASSERT_NE(tpc.optimization_result, nullptr);
    ASSERT_TRUE(tpc.optimization_result->success) << tpc.optimization_result->error;
    ASSERT_EQ(tpc.optimization_result->radios.size(), expected.radios.size());
    for (const auto& entry : expected.radios) {
        auto it = tpc.optimization_result->radios.find(entry.first);
        ASSERT_NE(it, tpc.optimization_result->radios.end());
        for (size_t i = 0; i < entry.second.size(); ++i) {
            EXPECT_EQ(it->second[i].channel, entry.second[i].channel);
            EXPECT_EQ(it->second[i].power, entry.second[i].power);
        }
    }

    // Applied on the worker's thread: every AP active now gets its radios,
    // the one that left nothing, the newcomer its own.
    tpc.process_timer();
    EXPECT_FALSE(tpc.optimization_thread.joinable());
    EXPECT_EQ(tpc.state, rrm::STATE_PLANNED_FORCED) << "the newcomer asked for a cycle meanwhile";
    domain.drain();
    const auto infos = domain.sent("rrm-info");
    EXPECT_EQ(infos.size(), live.size());
    std::set<std::string> macs;
    for (const auto& sent : infos)
        macs.insert(rrm::JsonReader(sent.text.c_str()).get_string("ap-mac"));
    EXPECT_EQ(macs.count(rrm::mac_to_string(leaving)), 0u);
    EXPECT_EQ(macs.count("02:AA:00:00:01:00"), 1u);
    // A live AP that was in the result took its planned channels.
    for (const auto& entry : expected.radios) {
        auto it = live.table.find(entry.first);
        if (it == live.table.end())
            continue;
        for (size_t i = 0; i < entry.second.size(); ++i)
            EXPECT_EQ(it->second->radios.radios[i].channel, entry.second[i].channel);
    }
}

TEST(TpcDcaCycle, StopDuringARunWaitsAndSendsNothing)
{
    auto building = testsupport::make_tpc_domain(1000, 11);
    DomainFixture domain;
    fill(domain, *building);
    rrm::TpcDcaSubworker& tpc = domain.tpc();
    tpc.state = rrm::STATE_SCAN;
    launch(domain);
    ASSERT_TRUE(tpc.optimization_thread.joinable());
    // The worker's thread ends: the sub-workers stop.
    domain.worker->disconnect();
    EXPECT_FALSE(tpc.optimization_thread.joinable());
    EXPECT_FALSE(tpc.optimization_done.load());
    EXPECT_EQ(tpc.optimization_result, nullptr);
    EXPECT_EQ(tpc.state, rrm::STATE_OPTIMIZING);
    EXPECT_TRUE(domain.sent("rrm-info").empty());
}

// Holds the optimisation thread where its run is past its last look at
// the cancel flag (its report's first record) until the test opens it, and
// notes what happens after, in order. Every other record passes.
struct RunGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
    std::vector<std::string> order;
};
RunGate* run_gate = nullptr;

void gate_at_the_report(const char*, int, const char*, int, const char* fmt, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    if (run_gate == nullptr || std::strncmp(text, "report_file_name = ", 19) != 0)
        return;
    std::unique_lock<std::mutex> lock(run_gate->mutex);
    run_gate->reached = true;
    run_gate->changed.notify_all();
    run_gate->changed.wait(lock, [] { return run_gate->open; });
    run_gate->order.push_back("run went on");
}

// The worker is destroyed while its run is held at its end, where a cancel
// no longer stops it: the destroy returns only after the run has gone on
// and ended, never while it is held. (One that left the run behind would
// return at once, and the run would go on into the freed worker.)
TEST(TpcDcaCycle, DestroyingTheWorkerDuringARunWaitsForIt)
{
    auto building = testsupport::make_tpc_domain(1000, 13);
    auto domain = std::make_unique<DomainFixture>();
    fill(*domain, *building);
    RunGate gate;
    run_gate = &gate;
    // Before the run's thread exists; the fixture's capture puts the
    // default handler back when it goes.
    rrm::set_log_handler(&gate_at_the_report);
    domain->tpc().state = rrm::STATE_SCAN;
    launch(*domain);
    bool reached = false;
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        reached = testsupport::wait_patiently(gate.changed, lock, 120s, [&] { return gate.reached; });
    }
    ASSERT_TRUE(reached) << "the run never came to its report";

    bool destroyed = false;
    std::thread destroyer([&] {
        domain.reset();
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.order.push_back("destroyed");
        destroyed = true;
        gate.changed.notify_all();
    });
    {
        // A destroy that waits cannot return while the run is held; one
        // that does not is given a second, and as long as it works, to
        // show it.
        std::unique_lock<std::mutex> lock(gate.mutex);
        EXPECT_FALSE(testsupport::wait_patiently(gate.changed, lock, 1s, [&] { return destroyed; }))
            << "the destroy returned while the run was held";
        gate.open = true;
        gate.changed.notify_all();
    }
    destroyer.join();
    EXPECT_EQ(gate.order, (std::vector<std::string>{"run went on", "destroyed"}));
    run_gate = nullptr;
}

// The planning's own clock in the test below, moved by hand.
int64_t step_now = 50000;
int64_t step_clock() { return step_now; }

// The domain's clocks on the step clock, one second a step.
void step(testsupport::SteeringDomain& d)
{
    ++step_now;
    d.worker->poll_timers();
}

// `count` steering APs added to the domain, its clocks on the step clock,
// stepped until its run asks for modes.
std::vector<ApSpec> run_to_mode_request(testsupport::SteeringDomain& d, int count)
{
    d.tpc().timers.set_clock(&step_clock);
    d.worker->timers.set_clock(&step_clock);
    std::vector<ApSpec> aps;
    for (int n = 0; n < count; ++n)
        aps.push_back(
            d.add(testsupport::steering_ap("02:00:00:00:" + std::to_string(10 + n) + ":00", "d")));
    for (int s = 0; s < 100 && d.tpc().state != rrm::STATE_MODE_REQUEST; ++s)
        step(d);
    return aps;
}

// Each AP's first answer restarts a step's wait, so APs that answered one
// after the other just before each wait ended held a step one wait per AP
// (and the steering, which the steps lock, with it): with four such APs the
// mode step lasted 71 s, the scan step 73 s. A step now ends at the latest
// two of its own waits after its start, whatever the late answers: the mode
// step 2 x 15 s, the scan step 2 x (3 x 6 + 1) s (own scan of 1 x 6 s).
// Then the run goes as usual and steering resumes.
TEST(TpcDcaCycle, LateFirstAnswersHoldNoStepBeyondItsBound)
{
    rrm::DomainConfig settings;
    settings.use_all_ap_balance = true;
    testsupport::SteeringDomain d(settings);
    // 0 answers at once, 1 answers modes at once and never scans, 2 to 5
    // answer late.
    const std::vector<ApSpec> aps = run_to_mode_request(d, 6);
    const auto advance = [&] { step(d); };
    ASSERT_EQ(d.tpc().state, rrm::STATE_MODE_REQUEST);
    ASSERT_TRUE(d.worker->load_balancer_lock);

    // Modes: the late ones 7, 14, 21 and 28 s after the step's start.
    const int64_t modes_start = step_now;
    d.send(aps[0], aps[0].mode_response());
    d.send(aps[1], aps[1].mode_response());
    while (d.tpc().state == rrm::STATE_MODE_REQUEST && step_now - modes_start < 200) {
        advance();
        const int64_t t = step_now - modes_start;
        if (t % 7 == 0 && t / 7 >= 1 && t / 7 <= 4 && d.tpc().state == rrm::STATE_MODE_REQUEST)
            d.send(aps[static_cast<size_t>(1 + t / 7)],
                   aps[static_cast<size_t>(1 + t / 7)].mode_response());
    }
    EXPECT_LE(step_now - modes_start, 30) << "the mode step lasted past its bound";
    ASSERT_EQ(d.tpc().state, rrm::STATE_SCAN);
    EXPECT_EQ(d.worker->aps.size(), 6u) << "every answer came within the bound";

    // Scans: 1 never, the late ones 9, 18, 27 and 36 s after the start.
    const int64_t scans_start = step_now;
    d.send(aps[0], aps[0].scan_response());
    while (d.tpc().state == rrm::STATE_SCAN && step_now - scans_start < 400) {
        advance();
        const int64_t t = step_now - scans_start;
        if (t % 9 == 0 && t / 9 >= 1 && t / 9 <= 4 && d.tpc().state == rrm::STATE_SCAN)
            d.send(aps[static_cast<size_t>(1 + t / 9)],
                   aps[static_cast<size_t>(1 + t / 9)].scan_response());
    }
    EXPECT_LE(step_now - scans_start, 38) << "the scan step lasted past its bound";
    ASSERT_EQ(d.tpc().state, rrm::STATE_OPTIMIZING);
    EXPECT_EQ(d.worker->unanswered_aps.size(), 1u) << "the AP that never scanned waits aside";

    // The run ends; steering is free again: a strong client of AP 0 is
    // blocked on the others.
    testsupport::Patience patience(std::chrono::seconds(60));
    while (d.tpc().state == rrm::STATE_OPTIMIZING && !patience.exhausted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        advance();
    }
    ASSERT_EQ(d.tpc().state, rrm::STATE_IDLE);
    EXPECT_FALSE(d.worker->load_balancer_lock);
    const std::string client = "0a:1b:2c:3d:4e:5f";
    d.send(aps[0], testsupport::client_assoc(aps[0], 1, -50, client, "corp"));
    EXPECT_EQ(d.radio(aps[2].mac, 1).block_list.members.count(rrm::mac_from_string(client.c_str())),
              1u);
}

// Answers the mode step of a domain without the domain scan at once, then
// its scans: AP k in the order of the turns ("rrm-scan-delay" 0, 50, 100,
// ... s for a domain of up to 14 channels on 5 GHz) answers answer_at(k) s
// after the scan step's start. `length`: how long the scan step lasted.
void run_staggered_scans(testsupport::SteeringDomain& d, const std::vector<ApSpec>& aps,
                         int64_t (*answer_at)(int64_t k), int64_t& length)
{
    ASSERT_EQ(d.tpc().state, rrm::STATE_MODE_REQUEST);
    for (const ApSpec& ap : aps)
        d.send(ap, ap.mode_response());
    const size_t mark = d.mark();
    for (int s = 0; s < 100 && d.tpc().state == rrm::STATE_MODE_REQUEST; ++s)
        step(d);
    ASSERT_EQ(d.tpc().state, rrm::STATE_SCAN);

    // Each AP's turn, from its "rrm-update": 50 s apart.
    const int64_t scans_start = step_now;
    std::vector<std::pair<int64_t, const ApSpec*>> turns;
    for (const ApSpec& ap : aps) {
        const auto updates = d.since(mark, ap.mac, "rrm-update");
        ASSERT_EQ(updates.size(), 1u) << ap.mac;
        turns.emplace_back(rrm::JsonReader(updates[0].c_str()).get_int("rrm-scan-delay"), &ap);
    }
    std::sort(turns.begin(), turns.end());
    for (size_t k = 0; k < turns.size(); ++k)
        ASSERT_EQ(turns[k].first, static_cast<int64_t>(50 * k));

    while (d.tpc().state == rrm::STATE_SCAN && step_now - scans_start < 2000) {
        step(d);
        const int64_t t = step_now - scans_start;
        for (size_t k = 0; k < turns.size(); ++k)
            if (answer_at(static_cast<int64_t>(k)) == t && d.tpc().state == rrm::STATE_SCAN)
                d.send(*turns[k].second, turns[k].second->scan_response());
    }
    length = step_now - scans_start;
}

// Steps the domain until its run has ended.
void finish_run(testsupport::SteeringDomain& d)
{
    testsupport::Patience patience(std::chrono::seconds(60));
    while (d.tpc().state == rrm::STATE_OPTIMIZING && !patience.exhausted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        step(d);
    }
}

// Without the domain scan the server tells the APs to scan one after the
// other, each its turn later, and waits 3 x 50 + 1 s after the latest
// answer. The step's bound counted from its start alone (2 x 151 s) and
// ended the step while the 7th and 8th of eight APs still had their turn to
// come: they were parked, planned in no cycle. It counts from the last turn
// given now (350 s): APs answering in their turn are all planned, the last
// answer starting the run; APs answering as late as each wait allows are
// still cut, two waits after the last turn.
TEST(TpcDcaCycle, StaggeredScansAreWaitedForTurnByTurnWithinABound)
{
    struct Case {
        const char* name;
        // When AP k (in the order of the turns) answers, in seconds after
        // the step's start.
        int64_t (*answer_at)(int64_t k);
        int64_t end;    // the step's length
        size_t parked;  // APs without a scan, aside
    };
    const Case cases[] = {
        {"in their turn, a scan taking 5 s", [](int64_t k) { return 50 * k + 5; }, 355, 0},
        {"each as late as the wait allows", [](int64_t k) { return 150 * (k + 1); }, 350 + 302,
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rrm::DomainConfig settings;
        settings.use_all_ap_balance = true;
        settings.use_tavik_rrm_scan = false;
        testsupport::SteeringDomain d(settings);
        const std::vector<ApSpec> aps = run_to_mode_request(d, 8);
        int64_t length = 0;
        ASSERT_NO_FATAL_FAILURE(run_staggered_scans(d, aps, c.answer_at, length));
        EXPECT_EQ(length, c.end);
        ASSERT_EQ(d.tpc().state, rrm::STATE_OPTIMIZING);
        EXPECT_EQ(d.worker->unanswered_aps.size(), c.parked);
        EXPECT_EQ(d.worker->aps.size(), 8u - c.parked);
        finish_run(d);
        EXPECT_EQ(d.tpc().state, rrm::STATE_IDLE);
    }
}

// The turns of a cycle's scans are that scan step's alone: the next cycle's
// mode step is bounded from its own start again, 2 x 15 s, however late its
// APs answer (here one every 14 s). Bounded from the last turn of the scans
// before (350 s for eight APs 50 s apart), that step, and the steering it
// locks, went on one wait per late AP (127 s).
TEST(TpcDcaCycle, TheNextCyclesModeStepIsBoundedFromItsOwnStart)
{
    rrm::DomainConfig settings;
    settings.use_all_ap_balance = true;
    settings.use_tavik_rrm_scan = false;
    testsupport::SteeringDomain d(settings);
    const std::vector<ApSpec> aps = run_to_mode_request(d, 8);
    int64_t length = 0;
    ASSERT_NO_FATAL_FAILURE(
        run_staggered_scans(d, aps, [](int64_t k) { return 50 * k + 5; }, length));
    ASSERT_EQ(length, 355);
    finish_run(d);
    ASSERT_EQ(d.tpc().state, rrm::STATE_IDLE);

    // The operator forces the next cycle.
    ASSERT_TRUE(d.tpc().force_optimization_from_api());
    for (int s = 0; s < 200 && d.tpc().state != rrm::STATE_MODE_REQUEST; ++s)
        step(d);
    ASSERT_EQ(d.tpc().state, rrm::STATE_MODE_REQUEST);
    const int64_t modes_start = step_now;
    while (d.tpc().state == rrm::STATE_MODE_REQUEST && step_now - modes_start < 1000) {
        step(d);
        const int64_t t = step_now - modes_start;
        const size_t k = static_cast<size_t>(t / 14);
        if (t % 14 == 0 && k >= 1 && k <= aps.size() && d.tpc().state == rrm::STATE_MODE_REQUEST)
            d.send(aps[k - 1], aps[k - 1].mode_response());
    }
    EXPECT_EQ(step_now - modes_start, 30) << "the mode step lasted past its own bound";
    EXPECT_EQ(d.tpc().state, rrm::STATE_SCAN);
    EXPECT_TRUE(d.worker->load_balancer_lock);
}

}  // namespace
