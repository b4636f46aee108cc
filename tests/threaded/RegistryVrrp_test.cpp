// The registry's VRRP role switch and the restore of domains from backup
// objects, with real worker threads.
#include "Config.h"
#include "JsonReader.h"
#include "LogCapture.h"
#include "MacAddress.h"
#include "RRM.h"
#include "RrmWorker.h"
#include "TestRegistry.h"
#include "TpcDcaSubworker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testsupport::LogCapture;
using testsupport::TestRegistry;

std::shared_ptr<std::string> text(const std::string& s)
{
    return std::make_shared<std::string>(s);
}

class RegistryVrrp : public ::testing::Test {
protected:
    size_t count(int level, const std::string& t) { return capture.count(level, t); }

    LogCapture capture;
    std::unique_ptr<rrm::GlobalConfig> config = testsupport::make_config({"d1", "d2", "d3"});
    std::unique_ptr<TestRegistry> rrm = std::make_unique<TestRegistry>(config.get());
};

TEST_F(RegistryVrrp, SwitchToTheSameRoleOnlyWarns)
{
    rrm->start();
    rrm->update_vrrp_role(1, text("[{\"name\":\"d1\"}]"));
    EXPECT_EQ(1u, count(rrm::LOG_LEVEL_WARNING,
                        "try to switch VRRP role to the same: master -> master"));
    EXPECT_EQ(0u, rrm->worker_count());
    EXPECT_TRUE(rrm->default_service()->is_thread_started());

    rrm->update_vrrp_role(0, nullptr);
    rrm->update_vrrp_role(0, nullptr);
    EXPECT_EQ(1u, count(rrm::LOG_LEVEL_WARNING,
                        "try to switch VRRP role to the same: backup -> backup"));
    EXPECT_EQ(1u, count(rrm::LOG_LEVEL_INFO, "VRRP role: master -> backup"));

    // A script that repeats the request gets a Warning a period per role,
    // not one a request.
    for (int i = 0; i < 1000; ++i)
        rrm->update_vrrp_role(0, nullptr);
    EXPECT_EQ(1u, count(rrm::LOG_LEVEL_WARNING, "try to switch VRRP role to the same"
                                                ": backup -> backup"));
}

TEST_F(RegistryVrrp, BackupStopsEverythingAndMasterRestoresOnlyTheNamedDomains)
{
    rrm->start();
    rrm->add_domain_worker("d1", rrm::DomainConfig());
    rrm->add_domain_worker("d3", rrm::DomainConfig());
    ASSERT_EQ(2u, rrm->worker_count());

    rrm->update_vrrp_role(0, nullptr);
    EXPECT_EQ(0, rrm->get_vrrp_role());
    EXPECT_EQ(0u, rrm->worker_count());
    EXPECT_FALSE(rrm->default_service()->is_thread_started());

    // Without a domains text: the service workers, no domain.
    rrm->update_vrrp_role(1, nullptr);
    EXPECT_EQ(1, rrm->get_vrrp_role());
    EXPECT_TRUE(rrm->default_service()->is_thread_started());
    EXPECT_EQ(0u, rrm->worker_count());

    // The same domain twice, an unknown one, a null element: d2 once, the
    // rest of the array still restored after the unknown domain.
    rrm->update_vrrp_role(0, nullptr);
    capture.clear();
    rrm->update_vrrp_role(
        1, text("[{\"name\":\"d2\",\"rrm-status\":1},null,{\"name\":\"nowhere\"},"
                "{\"name\":\"d2\",\"rrm-status\":2},{\"name\":\"d3\"}]"));
    EXPECT_EQ(1u, count(rrm::LOG_LEVEL_INFO, "VRRP role: backup -> master"));
    const auto workers = rrm->copy_workers();
    std::vector<std::string> names;
    for (const auto& w : workers)
        names.push_back(w.first);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"d2", "d3"}), names);
    EXPECT_EQ(1u, count(rrm::LOG_LEVEL_DEBUG, "Created new worker 'd2'."));
    EXPECT_EQ(1u, count(rrm::LOG_LEVEL_DEBUG, "Created new worker 'd3'."));
    size_t unknown = 0;
    for (const auto& e : capture.events())
        unknown += e.code == rrm::EVENT_DOMAIN_WORKER_CREATE_FAILED && e.details == "nowhere";
    EXPECT_EQ(1u, unknown);
    for (const auto& w : workers)
        EXPECT_TRUE(w.second->is_thread_started()) << w.first;
}

TEST_F(RegistryVrrp, RoutingReadsTheLiveEnabledSettingAfterAReloadAndASwitchToMaster)
{
    const auto subscribe = [&](const std::string& domain) {
        rrm->process_incoming_message(
            rrm::JsonReader(("{\"service\":\"rrm\",\"cmd\":\"subscribe-request\",\"domain\":\"" +
                             domain + "\"}")
                                .c_str()),
            BaseSession{nullptr, 0, 1});
    };
    // Backup, then disabled by a change of the server section: the restart
    // keeps the role and starts nothing.
    config->global_update(rrm::JsonReader(R"({"vrrp_enabled":1})"));
    rrm->start();
    ASSERT_EQ(0, rrm->get_vrrp_role());
    config->global_update(rrm::JsonReader(R"({"enabled":0})"));
    rrm->restart();
    subscribe("d1");
    EXPECT_EQ(0u, rrm->worker_count());

    // The switch to master re-reads the file, which turns the server on, and
    // starts the service workers with no start of the registry: AP messages
    // are routed from then on.
    config->global_update(rrm::JsonReader(R"({"enabled":1})"));
    rrm->update_vrrp_role(1, nullptr);
    ASSERT_TRUE(rrm->default_service()->is_thread_started());
    subscribe("d1");
    EXPECT_EQ(1u, rrm->worker_count());

    // Turned off again: dropped at once, before any restart.
    config->global_update(rrm::JsonReader(R"({"enabled":0})"));
    subscribe("d2");
    EXPECT_EQ(1u, rrm->worker_count());
}

TEST_F(RegistryVrrp, RestoredApsWaitInTheDeletedMapBeforeTheWorkerRuns)
{
    config->global_update(rrm::JsonReader(R"({"vrrp_enabled":1})"));
    rrm->start();
    rrm->update_vrrp_role(
        1, text(R"([{"name":"d1","rrm-status":3,"fbt-status":1,)"
                R"("aps":[{"mac":"00:11:22:33:44:50","board":"b","hw":"h","serial":"s1"}],)"
                R"("unanswered-aps":[{"mac":"00:11:22:33:44:60","board":"b","hw":"h"},null],)"
                R"("deleted-aps":[{"mac":"00:11:22:33:44:70","board":"b","hw":"h","serial":"s3"},)"
                R"({"mac":"00:11:22:33:44:50","board":"x","hw":"x","serial":"dup"}]}])"));
    size_t waiting = 0, active = 0;
    int ttl = -1;
    ASSERT_TRUE(rrm->run_on_domain("d1", [&](rrm::RrmWorker& w) {
        waiting = w.aps_to_delete.size();
        active = w.aps.size() + w.unanswered_aps.size();
        for (const auto& entry : w.aps_to_delete.table) {
            ttl = entry.second->ttl;
            if (entry.second->factory.serial == "dup")
                ttl = -2;
        }
    }));
    EXPECT_EQ(2u, waiting);
    EXPECT_EQ(0u, active);
    EXPECT_EQ(rrm::DomainConfig().away_timeout_ticks(), ttl);
    // The restore's one record for two Warnings: the element without a
    // serial, and the second element of 44:50 (the MAC is held).
    EXPECT_EQ(1u, count(rrm::LOG_LEVEL_WARNING,
                        "Restore of domains from backup: 2 Warning and Error record(s) held back, "
                        "the first: Can't read factory settings from backup for ap "
                        "'00:11:22:33:44:60'"));
    EXPECT_EQ(0u, count(rrm::LOG_LEVEL_WARNING,
                        "Can't read factory settings from backup for ap '00:11:22:33:44:60'"));
    // Restored before the worker's thread started (and connected).
    ASSERT_TRUE(testsupport::eventually(
        [&] { return capture.has(rrm::LOG_LEVEL_DEBUG, "Start worker d1"); }));
    size_t restored_at = 0, started_at = 0;
    const auto records = capture.records();
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].text == "Restore ap '00:11:22:33:44:70' from backup")
            restored_at = i + 1;
        if (records[i].text == "Start worker d1")
            started_at = i + 1;
    }
    EXPECT_NE(0u, restored_at);
    EXPECT_LT(restored_at, started_at);
}

// A backup whose only flaws are Warnings (an AP without its serial) is
// summed up as a Warning: an Error on every healthy switch to master would
// teach operators to read past the restore's real failures.
TEST_F(RegistryVrrp, ARestoreOfOnlyWarningsSumsThemUpAsAWarning)
{
    config->global_update(rrm::JsonReader(R"({"vrrp_enabled":1})"));
    rrm->start();
    rrm->update_vrrp_role(
        1, text(R"([{"name":"d2","rrm-status":0,"fbt-status":0,)"
                R"("aps":[{"mac":"00:11:22:33:44:80","board":"b","hw":"h"}]}])"));
    const std::string summary =
        "Restore of domains from backup: 1 Warning and Error record(s) held back, the first: "
        "Can't read factory settings from backup for ap '00:11:22:33:44:80'";
    EXPECT_EQ(1u, count(rrm::LOG_LEVEL_WARNING, summary));
    EXPECT_EQ(0u, count(rrm::LOG_LEVEL_ERROR, summary));
}

TEST_F(RegistryVrrp, UnusableDomainsTextsRestoreNothing)
{
    config->global_update(rrm::JsonReader(R"({"vrrp_enabled":1})"));
    rrm->start();
    ASSERT_EQ(0, rrm->get_vrrp_role());
    for (const char* domains : {"{\"name\":\"d1\"}", "not json", "[]", "[null,1,\"d1\"]"}) {
        SCOPED_TRACE(domains);
        rrm->update_vrrp_role(1, text(domains));
        EXPECT_EQ(1, rrm->get_vrrp_role());
        EXPECT_TRUE(rrm->default_service()->is_thread_started());
        EXPECT_EQ(0u, rrm->worker_count());
        rrm->update_vrrp_role(0, nullptr);
    }
}

// A disabled master runs nothing, as a start with the service disabled: an
// AP port that took connections and answered none of them helped no AP.
// The restore waits for the restart that finds the service enabled.
TEST_F(RegistryVrrp, DisabledServerStartsNothingAndRestoresWhenEnabled)
{
    struct Backups : rrm::DomainBackups {
        int asked = 0;
        void for_each_backup(const Restore& restore) override
        {
            ++asked;
            const rrm::JsonReader json(R"({"name":"d1"})");
            rrm::ParsedDomainBackup backup(json);
            restore(backup);
        }
        void write_pending_backups() override { ++written; }
        void carried_over(const std::vector<std::string>&) override { ++carried; }
        void remove_backup(const std::string&) override {}
        int written = 0;
        int carried = 0;
    } backups;
    rrm->set_domain_backups(&backups);
    config->global_update(rrm::JsonReader(R"({"vrrp_enabled":1,"enabled":0})"));
    rrm->start();
    rrm->update_vrrp_role(0, nullptr);
    rrm->update_vrrp_role_from(1, rrm->saved_backups());
    EXPECT_EQ(1, rrm->get_vrrp_role());
    EXPECT_FALSE(rrm->default_service()->is_thread_started());
    EXPECT_EQ(0u, rrm->worker_count());
    EXPECT_EQ(0, backups.asked);

    config->global_update(rrm::JsonReader(R"({"enabled":1})"));
    rrm->restart();
    EXPECT_EQ(1, rrm->get_vrrp_role());
    EXPECT_TRUE(rrm->default_service()->is_thread_started());
    EXPECT_EQ(1, backups.asked);
    EXPECT_TRUE(rrm->find_worker("d1"));
    // A restart of a master keeps the domain from memory: the files are
    // neither read nor written first, and the keeper writes them afterwards.
    const int written = backups.written;
    rrm->restart();
    EXPECT_EQ(written, backups.written);
    EXPECT_EQ(1, backups.asked);
    EXPECT_EQ(1, backups.carried);
    EXPECT_TRUE(rrm->find_worker("d1"));
    rrm->set_domain_backups(nullptr);
}

// An AP backup element with the identity a restore needs.
std::string ap_element(const std::string& mac, const std::string& serial)
{
    return R"({"mac":")" + mac + R"(","board":"b","hw":"h","serial":")" + serial + "\"}";
}

// The backups of d1, with an AP in each of the three lists and planning
// state 3, and of d2 with one AP.
std::shared_ptr<std::string> d1_backup()
{
    return text(R"([{"name":"d1","rrm-status":3,"fbt-status":1,"aps":[)" +
                ap_element("00:11:22:33:44:50", "s1") + R"(],"unanswered-aps":[)" +
                ap_element("00:11:22:33:44:60", "s2") + R"(],"deleted-aps":[)" +
                ap_element("00:11:22:33:44:70", "s3") + R"(]},{"name":"d2","aps":[)" +
                ap_element("00:11:22:33:55:50", "s4") + "]}]");
}

// What a domain worker keeps: its APs (each list's MACs with each AP's
// serial) and its planning state.
std::string domain_state(TestRegistry& registry, const std::string& domain)
{
    std::string state;
    const bool found = registry.run_on_domain(domain, [&](rrm::RrmWorker& w) {
        state = "status " + std::to_string(w.subworkers.get_tpc_dca()->state) + ", fbt " +
                std::to_string(w.subworkers.get_tpc_dca()->fbt_status);
        for (const auto* list : {&w.aps, &w.unanswered_aps, &w.aps_to_delete}) {
            state += ";";
            for (const auto* entry : list->sorted())
                state += " " + rrm::mac_to_string(entry->first) + "/" +
                         entry->second->factory.serial;
        }
    });
    return found ? state : "no worker";
}

// d1 with an AP in each of its three maps, as a domain that has run a while
// holds them: a restore puts every AP in the deleted map, so the APs of
// the active and the unanswered map are moved there under the worker's
// lock. A restart must carry each map's APs.
const char* const kD1Spread = "status 3, fbt 1; 00:11:22:33:44:50/s1; 00:11:22:33:44:60/s2; "
                              "00:11:22:33:44:70/s3";

void spread_over_the_maps(TestRegistry& registry)
{
    ASSERT_TRUE(registry.run_on_domain("d1", [](rrm::RrmWorker& w) {
        const std::pair<const char*, rrm::ApMap*> moves[] = {
            {"00:11:22:33:44:50", &w.aps},
            {"00:11:22:33:44:60", &w.unanswered_aps},
        };
        for (const auto& move : moves) {
            const auto it = w.aps_to_delete.table.find(rrm::mac_from_string(move.first));
            if (it == w.aps_to_delete.table.end())
                continue;
            const std::shared_ptr<rrm::ApEntry> ap = it->second;
            w.aps_to_delete.erase(it);
            move.second->insert(ap->base_mac, ap);
        }
    }));
    ASSERT_EQ(kD1Spread, domain_state(registry, "d1"));
}

// A keeper of the backups that counts what the registry asks of it; its
// files hold nothing.
struct CountingBackups : rrm::DomainBackups {
    void for_each_backup(const Restore&) override { ++asked; }
    void write_pending_backups() override { ++written; }
    void carried_over(const std::vector<std::string>& domains) override
    {
        carried.push_back(domains);
    }
    void remove_backup(const std::string&) override {}
    int asked = 0;
    int written = 0;
    std::vector<std::vector<std::string>> carried;
};

// A restart rebuilt the domains from their backup files (with VRRP on) or
// not at all (with VRRP off): whatever memory held and the files did not
// was lost, every AP that was away included. Each domain's state now goes
// from its stopped worker to its next one, whatever the VRRP settings
// before and after; no file is read, and the keeper is asked to write the
// files of the domains carried over. The APs come over as they were; the
// planning is not held (the APs of a running master only reconnect) and
// plans as a fresh worker's does: on these event-driven settings a cycle
// with the new settings (state 4, which carries the pending 802.11r
// update), whatever the stopped worker was doing.
TEST_F(RegistryVrrp, ARestartCarriesEachDomainsStateOverFromMemory)
{
    const std::string d1_restored = "status 3, fbt 1;;; 00:11:22:33:44:50/s1 "
                                    "00:11:22:33:44:60/s2 00:11:22:33:44:70/s3";
    const std::string d1 = "status 4, fbt 0;;; 00:11:22:33:44:50/s1 00:11:22:33:44:60/s2 "
                           "00:11:22:33:44:70/s3";
    const std::string d2 = "status 4, fbt 0;;; 00:11:22:33:55:50/s4";
    struct Case {
        const char* name;
        const char* before;  // the server section before the restart
        const char* after;
    };
    const Case cases[] = {
        {"VRRP on", R"({"vrrp_enabled":1})", R"({"vrrp_timeout":2})"},
        {"VRRP turned off", R"({"vrrp_enabled":1})", R"({"vrrp_enabled":0})"},
        {"VRRP turned on", R"({"vrrp_enabled":0})", R"({"vrrp_enabled":1})"},
        {"VRRP off", R"({"vrrp_enabled":0})", R"({"vrrp_timeout":2})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = testsupport::make_config({"d1", "d2", "d3"});
        auto registry = std::make_unique<TestRegistry>(settings.get());
        CountingBackups backups;
        registry->set_domain_backups(&backups);
        settings->global_update(rrm::JsonReader(R"({"vrrp_enabled":1})"));
        registry->start();
        registry->update_vrrp_role(1, d1_backup());
        settings->global_update(rrm::JsonReader(c.before));
        ASSERT_EQ(d1_restored, domain_state(*registry, "d1"));
        ASSERT_NO_FATAL_FAILURE(spread_over_the_maps(*registry));
        const std::shared_ptr<rrm::Worker> old = registry->find_worker("d1");

        settings->global_update(rrm::JsonReader(c.after));
        registry->restart();
        EXPECT_EQ(1, registry->get_vrrp_role());
        const std::shared_ptr<rrm::Worker> next = registry->find_worker("d1");
        ASSERT_TRUE(next);
        EXPECT_NE(old, next);
        // Started: the worker runs its thread.
        EXPECT_TRUE(next->is_thread_started());
        EXPECT_EQ(d1, domain_state(*registry, "d1"));
        EXPECT_EQ(d2, domain_state(*registry, "d2"));
        EXPECT_EQ("no worker", domain_state(*registry, "d3"));
        EXPECT_EQ(0, backups.asked);
        EXPECT_EQ(0, backups.written);
        EXPECT_EQ((std::vector<std::vector<std::string>>{{"d1", "d2"}}), backups.carried);
        registry->stop();
        registry->set_domain_backups(nullptr);
    }
}

// Left disabled by a restart, a master keeps its domains in memory (their
// pending backups written first, with VRRP on) and gives them back at the
// restart that enables it; a domain removed meanwhile goes with its
// settings, and one added again under its name starts empty; a switch to
// backup meanwhile drops them all.
TEST_F(RegistryVrrp, ADisablingRestartKeepsTheDomainsUntilTheServiceServesAgain)
{
    // Planned anew once given back (a cycle, as on any carry-over).
    const std::string d1 = "status 4, fbt 0;;; 00:11:22:33:44:50/s1 00:11:22:33:44:60/s2 "
                           "00:11:22:33:44:70/s3";
    CountingBackups backups;
    rrm->set_domain_backups(&backups);
    config->global_update(rrm::JsonReader(R"({"vrrp_enabled":1})"));
    rrm->start();
    rrm->update_vrrp_role(1, d1_backup());
    ASSERT_NO_FATAL_FAILURE(spread_over_the_maps(*rrm));

    config->global_update(rrm::JsonReader(R"({"enabled":0})"));
    rrm->restart();
    EXPECT_EQ(1, backups.written);
    EXPECT_EQ(0u, rrm->worker_count());
    EXPECT_FALSE(rrm->default_service()->is_thread_started());
    // Still disabled after another restart.
    rrm->restart();
    EXPECT_EQ(0u, rrm->worker_count());
    // d2 removed and added again meanwhile.
    bool changed = false;
    rrm->remove_workers({"d2"}, [&] { ASSERT_TRUE(config->domain_remove("d2", changed)); });
    ASSERT_TRUE(config->domain_add("d2", "common", "+01:00", 3600, changed));

    config->global_update(rrm::JsonReader(R"({"enabled":1})"));
    rrm->restart();
    EXPECT_TRUE(rrm->default_service()->is_thread_started());
    EXPECT_EQ(d1, domain_state(*rrm, "d1"));
    EXPECT_EQ("no worker", domain_state(*rrm, "d2"));
    EXPECT_EQ(0, backups.asked);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"d1"}}), backups.carried);

    // Disabled again, then backup: nothing of the domains is kept past it
    // but their files.
    config->global_update(rrm::JsonReader(R"({"enabled":0})"));
    rrm->restart();
    rrm->update_vrrp_role(0, nullptr);
    config->global_update(rrm::JsonReader(R"({"enabled":1})"));
    rrm->update_vrrp_role(1, nullptr);
    EXPECT_EQ(0u, rrm->worker_count());
    rrm->restart();
    EXPECT_EQ(0u, rrm->worker_count());
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"d1"}}), backups.carried);
    rrm->set_domain_backups(nullptr);
}

TEST_F(RegistryVrrp, SwitchesFromTwoThreadsAreSerialised)
{
    rrm->start();
    auto toggle = [&](int first) {
        for (int i = 0; i < 20; ++i)
            rrm->update_vrrp_role((first + i) % 2, text("[{\"name\":\"d1\"},{\"name\":\"d2\"}]"));
    };
    std::thread a(toggle, 0);
    std::thread b(toggle, 1);
    a.join();
    b.join();
    // Whatever the interleaving, the role and the workers agree.
    const int role = rrm->get_vrrp_role();
    EXPECT_EQ(role == 1, rrm->default_service()->is_thread_started());
    if (role == 0) {
        EXPECT_EQ(0u, rrm->worker_count());
    }
    rrm->update_vrrp_role(0, nullptr);
    EXPECT_EQ(0u, rrm->worker_count());
}

}  // namespace
