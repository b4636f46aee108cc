// The VRRP worker: the role at start from the state file, the debounced
// backup schedule, the backup files of live domains (simulated APs on real
// WebSocket sessions to the real registry), a change of the backup folder
// against a backup run, and the reading of the backup folder for a restore.
#include "VrrpWorker.h"

#include "ApEntry.h"
#include "ApSimulator.h"
#include "BackupForms.h"
#include "DomainBackup.h"
#include "JsonWriter.h"
#include "Config.h"
#include "ElppCapture.h"
#include "FileOpsRecorder.h"
#include "Gate.h"
#include "JsonReader.h"
#include "RRM.h"
#include "RrmWorker.h"
#include "StatusReply.h"
#include "TestConfig.h"
#include "WebsockHarness.h"

#include "FrontEndFixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::ElppCapture;
using testsupport::LogFolder;

class VrrpWorkerTest : public testsupport::FrontEndFixture {};

TEST_F(VrrpWorkerTest, RoleAtStartComesFromTheFirstLineOfTheStateFile)
{
    struct Case {
        const char* name;
        bool vrrp_enabled;
        bool write_state;
        std::string state;
        int role;
        bool open_error;
    };
    const Case cases[] = {
        {"BACKUP", true, true, "BACKUP\nMASTER\n", 0, false},
        {"BACKUP without newline", true, true, "BACKUP", 0, false},
        {"MASTER", true, true, "MASTER\n", 1, false},
        {"empty file", true, true, "", 1, false},
        {"trailing blank", true, true, "BACKUP \n", 1, false},
        {"no state file", true, false, "", 1, true},
        {"VRRP disabled", false, true, "BACKUP\n", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(std::string("\"vrrp_enabled\":") + (c.vrrp_enabled ? "1" : "0"));
        ::unlink(files.state_file().c_str());
        if (c.write_state)
            testsupport::put_file(files.state_file(), c.state);
        ElppCapture capture;
        registry->start();
        vrrp->set_vrrp_role_on_start();
        EXPECT_EQ(c.role, registry->get_vrrp_role());
        EXPECT_EQ(c.open_error ? 1u : 0u,
                  capture.count("Error opening VRRP state file " + files.state_file()));
        vrrp.reset();
        registry.reset();
    }
}

TEST_F(VrrpWorkerTest, BackupIsScheduledOnlyWithVrrpEnabledAndNotBeforeItsTimeout)
{
    build();
    vrrp->schedule_domain_backup("lab");
    EXPECT_TRUE(vrrp->pending().empty());

    build("\"vrrp_enabled\":1,\"vrrp_timeout\":60");
    vrrp->schedule_domain_backup("b");
    vrrp->schedule_domain_backup("a");
    vrrp->schedule_domain_backup("b");
    EXPECT_EQ((std::set<std::string>{"a", "b"}), vrrp->pending());
    vrrp->poll_timers();
    EXPECT_EQ((std::set<std::string>{"a", "b"}), vrrp->pending());
    EXPECT_FALSE(LogFolder::exists(files.backup_path()));
}

// The backup timer fires on the VRRP worker's own thread, not on the web
// API's: a large domain's backup held every web request up while it was
// made. The run takes the pending domains (a domain without a worker gets
// no file) and creates the backup folder; stopping the thread waits for the
// run in progress.
TEST_F(VrrpWorkerTest, TheBackupThreadFiresTheBackupTimer)
{
    build("\"vrrp_enabled\":1,\"vrrp_timeout\":1");
    vrrp->start_backup_thread();
    vrrp->schedule_domain_backup("lab");
    EXPECT_EQ(std::set<std::string>{"lab"}, vrrp->pending());
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return vrrp->pending().empty() && LogFolder::exists(files.backup_path()); },
        std::chrono::seconds(10)));
    vrrp->stop_backup_thread();
    // Stopped: nothing runs the timer any more.
    vrrp->schedule_domain_backup("lab");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(std::set<std::string>{"lab"}, vrrp->pending());
    EXPECT_FALSE(LogFolder::exists(files.backup_path() + "/lab.json"));
}

// The seconds of the backup timer in the test below.
int64_t vrrp_seconds = 0;
int64_t vrrp_clock() { return vrrp_seconds; }

class ClockedVrrp : public VrrpWorker {
public:
    using VrrpWorker::VrrpWorker;
    void use_test_clock()
    {
        std::lock_guard<std::mutex> lock(mutex);
        timers.set_clock(&vrrp_clock);
    }
};

// Every change of any domain pushes the backup run back a quiet period
// (10 s here), but no further than four of them after the first change the
// run has not taken yet: a domain that changes every 2 s held every backup
// back for as long as it did. A run (of domains without workers here: taken
// and dropped) empties the pending set.
TEST_F(VrrpWorkerTest, ChangesPushTheBackupRunBackAtMostFourQuietPeriods)
{
    build("\"vrrp_enabled\":1,\"vrrp_timeout\":10");
    struct Case {
        const char* name;
        int every;  // seconds between the flapping domain's changes, 0: none
        std::vector<int> runs;
    };
    const Case cases[] = {
        {"one change", 0, {10}},
        // Changes at 0, 2, 4, ...: the first run at 40; the change at 40
        // comes after it and starts a new bound: 80.
        {"a change every 2 s", 2, {40, 80}},
        // 0, 9, ..., 36: 36 + 10 = 46 is past 40. Then 45 starts a bound:
        // 81 + 10 = 91 is past 85.
        {"a change every 9 s", 9, {40, 85}},
        // Quiet periods of their own: 0 + 10, 11 + 10, 22 + 10.
        {"a change every 11 s", 11, {10, 21, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockedVrrp worker(registry.get(), config.get());
        worker.use_test_clock();
        vrrp_seconds = 1000;
        worker.schedule_domain_backup("quiet");
        worker.schedule_domain_backup("flapping");
        std::vector<int> runs;
        for (int t = 1; t <= 90 && runs.size() < c.runs.size(); ++t) {
            vrrp_seconds = 1000 + t;
            const bool waiting = !worker.pending().empty();
            worker.poll_timers();
            if (waiting && worker.pending().empty())
                runs.push_back(t);
            if (c.every != 0 && t % c.every == 0)
                worker.schedule_domain_backup("flapping");
        }
        EXPECT_EQ(runs, c.runs);
    }
}

TEST_F(VrrpWorkerTest, UnusableBackupFolderKeepsDomainsPending)
{
    build("\"vrrp_enabled\":1,\"vrrp_backup_path\":\"/nonexistent-parent/backup\"");
    vrrp->schedule_domain_backup("lab");
    ElppCapture capture;
    vrrp->make_domains_backup();
    EXPECT_EQ(1u, capture.count("backup_path /nonexistent-parent/backup invalid"));
    EXPECT_EQ(std::set<std::string>{"lab"}, vrrp->pending());
    size_t handed = 0;
    vrrp->for_each_backup([&](rrm::DomainBackup&) { return ++handed != 0; });
    EXPECT_EQ(0u, handed);
    EXPECT_EQ(2u, capture.count("backup_path /nonexistent-parent/backup invalid"));
    // The backup run's failure is reported once per streak; its retries back
    // off.
    vrrp->make_domains_backup();
    EXPECT_EQ(2u, capture.count("backup_path /nonexistent-parent/backup invalid"));
    EXPECT_EQ(30, vrrp->retry_delay()) << "vrrp_timeout (15 s), then twice that";
    EXPECT_EQ(std::set<std::string>{"lab"}, vrrp->pending());
}

// Each file is handed over on its own, its APs one at a time; what is no
// regular file, cannot be read, is empty, does not parse (at once, or at an
// AP half-way) or whose domain the restore refuses is skipped with an
// Error. A domain's own file wins over a copy under another name, whatever
// the folder's order.
TEST_F(VrrpWorkerTest, RestoreReadsEveryParsableFileOfTheBackupFolder)
{
    build("\"vrrp_enabled\":1");
    struct Handed {
        std::string name;
        int rrm_status;
        int aps;
        bool whole;
    };
    std::vector<Handed> handed;
    const auto collect = [&](rrm::DomainBackup& backup) {
        Handed h{backup.name(), backup.rrm_status(), 0, false};
        h.whole = backup.for_each_ap([&](const rrm::JsonReader& ap) {
            EXPECT_TRUE(ap.is_object());
            ++h.aps;
        });
        const bool again = std::any_of(handed.begin(), handed.end(), [&](const Handed& other) {
            return other.whole && other.name == h.name;
        });
        handed.push_back(h);
        // Restored once; the restore refuses the domain "refused".
        return h.whole && !again && h.name != "refused";
    };
    // The folder is created when missing.
    vrrp->for_each_backup(collect);
    EXPECT_TRUE(handed.empty());
    ASSERT_TRUE(LogFolder::exists(files.backup_path()));

    const std::string dir = files.backup_path();
    // A stale copy of "lab" under another name; it sorts first whatever the
    // folder's order, but lab's own file is restored.
    testsupport::put_file(dir + "/a-copy.json",
                          "{\"name\":\"lab\",\"aps\":[{\"mac\":\"02:00:00:00:01:00\"}]}");
    testsupport::put_file(dir + "/lab.json",
                          "{\"name\":\"lab\",\"rrm-status\":2,\"aps\":[{\"mac\":\"a\"},null,"
                          "{\"mac\":\"b\"}],\"unanswered-aps\":{},\"deleted-aps\":[ {\"mac\":\"c\"} ]}");
    testsupport::put_file(dir + "/other.txt", "[1,2]");
    testsupport::put_file(dir + "/empty.json", "");
    testsupport::put_file(dir + "/broken.json", "{\"name\":");
    // Its second AP does not parse: the first one was handed over already.
    testsupport::put_file(dir + "/cut.json",
                          "{\"name\":\"cut\",\"aps\":[{\"mac\":\"a\"},{\"mac\" 1}]}");
    ::mkdir((dir + "/folder").c_str(), 0755);
    // A named pipe would block a read until someone writes to it.
    ASSERT_EQ(0, ::mkfifo((dir + "/pipe.json").c_str(), 0600));
    // The file of a domain whose name starts with a dot is read; the
    // temporary file of a write that never finished is not.
    testsupport::put_file(dir + "/.x.json", "{\"name\":\".x\"}");
    testsupport::put_file(dir + "/.lab.json.Ab12Cd", "{\"name\":\"lab\",\"aps\":[]}");
    // A backup written by earlier versions may repeat a key: the last one
    // counts.
    testsupport::put_file(dir + "/twice.json",
                          "{\"name\":\"no\",\"aps\":[{}],\"name\":\"twice\",\"aps\":[]}");
    testsupport::put_file(dir + "/refused.json", "{\"name\":\"refused\"}");

    ElppCapture capture;
    vrrp->for_each_backup(collect);
    // The copy comes after every domain's own file.
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ("lab", handed.back().name);
    EXPECT_EQ(1, handed.back().aps);
    std::vector<std::string> restored;
    for (const Handed& h : handed) {
        if (h.name == "lab" && h.rrm_status == 2) {
            EXPECT_EQ(3, h.aps);
            EXPECT_TRUE(h.whole);
        }
        if (h.name == "cut") {
            EXPECT_EQ(1, h.aps);
            EXPECT_FALSE(h.whole);
        }
        restored.push_back(h.name);
    }
    std::sort(restored.begin(), restored.end());
    EXPECT_EQ((std::vector<std::string>{".x", "cut", "lab", "lab", "refused", "twice"}), restored);
    EXPECT_EQ(1u, capture.count("Reading backup file " + dir + "/folder failed: Is a directory"));
    EXPECT_EQ(1u, capture.count("Backup file " + dir + "/empty.json is empty: not restored."));
    EXPECT_EQ(1u, capture.count("Backup file " + dir +
                                "/pipe.json is not a regular file: not restored."));
    const std::vector<std::string> records = capture.texts();
    for (const char* file : {"broken.json", "other.txt", "cut.json"})
        EXPECT_EQ(1, std::count_if(records.begin(), records.end(), [&](const std::string& text) {
                      return text.rfind("Backup file " + dir + "/" + file + " does not parse: ",
                                        0) == 0;
                  }))
            << file << ::testing::PrintToString(records);
    EXPECT_EQ(1u,
              capture.count("Backup file " + dir + "/refused.json: its domain was not restored."));
    EXPECT_EQ(1u,
              capture.count("Backup file " + dir + "/a-copy.json: its domain was not restored."));
}

TEST(VrrpMergeFullVaps, EachInterfaceTakesTheVapsOfTheRadioWithItsId)
{
    struct Case {
        const char* what;
        const char* state;
        const char* fbt;
        bool merged;
        const char* result;  // the state afterwards
    };
    const Case cases[] = {
        {"ids matched whatever the order; the full VAPs become the last member",
         R"({"radios":{"interfaces":[{"id":0,"vaps":[0],"tail":1},{"id":1,"vaps":[1]}]}})",
         R"({"radios":[{"id":1,"vaps":[{"k":1}]},{"id":0,"vaps":[]}]})", true,
         R"({"radios":{"interfaces":[{"id":0,"tail":1,"vaps":[]},{"id":1,"vaps":[{"k":1}]}]}})"},
        {"an interface without short VAPs gets them all the same",
         R"({"radios":{"interfaces":[{"id":2}]}})", R"({"radios":[{"id":2,"vaps":[7]}]})", true,
         R"({"radios":{"interfaces":[{"id":2,"vaps":[7]}]}})"},
        {"no radio of that id, one without vaps, ids that are not integers: unchanged",
         R"({"radios":{"interfaces":[{"id":0,"vaps":[0]},{"id":"1","vaps":[1]},5,{"id":2.0}]}})",
         R"({"radios":[{"id":0},{"id":1,"vaps":[9]},{"id":"0","vaps":[9]},{"id":2.0,"vaps":[9]},3]})",
         true,
         R"({"radios":{"interfaces":[{"id":0,"vaps":[0]},{"id":"1","vaps":[1]},5,{"id":2.0}]}})"},
        {"no fast-transition radios at all", R"({"radios":{"interfaces":[{"id":0,"vaps":[0]}]}})",
         R"({"radios":[]})", true, R"({"radios":{"interfaces":[{"id":0,"vaps":[0]}]}})"},
        {"state radios not an object", R"({"radios":[]})", R"({"radios":[]})", false,
         R"({"radios":[]})"},
        {"interfaces not an array", R"({"radios":{"interfaces":{}}})", R"({"radios":[]})", false,
         R"({"radios":{"interfaces":{}}})"},
        {"state not an object", "[]", R"({"radios":[]})", false, "[]"},
        {"fast-transition radios not an array", R"({"radios":{"interfaces":[{"id":0}]}})",
         R"({"radios":{}})", false, R"({"radios":{"interfaces":[{"id":0}]}})"},
        {"fast-transition form not an object", R"({"radios":{"interfaces":[]}})", "null", false,
         R"({"radios":{"interfaces":[]}})"},
    };
    yajson::SerializeOptions compact;
    compact.indent = -1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        yajson::ParseResult state = yajson::parse(c.state, {});
        yajson::ParseResult fbt = yajson::parse(c.fbt, {});
        ASSERT_FALSE(state.error);
        ASSERT_FALSE(fbt.error);
        EXPECT_EQ(c.merged, rrm::merge_full_vaps(state.value, fbt.value));
        EXPECT_EQ(c.result, yajson::serialize(compact, state.value));
    }
}

// A domain name that JSON must escape.
const std::string kOddDomain = "we\"ird\\dom";

// Live domains "lab" and kOddDomain on the common settings, APs subscribed
// over real WebSocket sessions, and a VRRP worker whose backup folder is
// inside a temporary folder (created by the first run).
class VrrpLiveDomains : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::umask(022);
        ASSERT_TRUE(harness.start());
        const std::string global = "{\"vrrp_enabled\":1,\"vrrp_timeout\":1,"
                                   "\"vrrp_backup_path\":\"" +
                                   folder() + "\"}";
        harness.config->global_update(rrm::JsonReader(global.c_str()));
        vrrp = std::make_unique<VrrpWorker>(harness.registry.get(), harness.config.get());
    }
    std::string folder() const { return work / "backup"; }
    // Every entry of the backup folder, hidden ones included.
    std::vector<std::string> folder_names() const { return work.names("backup"); }
    void subscribe(ApSimulator& ap)
    {
        ASSERT_TRUE(ap.connect(harness.port()));
        ASSERT_TRUE(ap.subscribe());
        const auto response = ap.wait_for("subscribe-response");
        ASSERT_TRUE(response);
        ASSERT_NE(std::string::npos, response->find("\"status\":\"success\"")) << *response;
    }
    static std::vector<std::string> keys(const yajson::JsonValue& object)
    {
        std::vector<std::string> out;
        for (const auto& member : object.as_object())
            out.push_back(member.key);
        return out;
    }

    LogFolder work;
    testsupport::WebsockHarness harness{{"lab", kOddDomain}};
    std::unique_ptr<VrrpWorker> vrrp;
};

TEST_F(VrrpLiveDomains, BackupFileHoldsEachApStateWithItsFullVapsAndIdentity)
{
    // Two radios with one VAP each (802.11r on, key holders and keys set);
    // radio 2 is not reported. The name in the message is JSON text.
    ApSimulator a(ApSpec::typical("02:00:00:00:01:00", "we\\\"ird\\\\dom", 2, 1));
    subscribe(a);
    vrrp->schedule_domain_backup(kOddDomain);
    vrrp->make_domains_backup();
    EXPECT_TRUE(vrrp->pending().empty());

    // Only the domain's file: no temporary file is left behind; the folder
    // is made for owner and group (umask 022), the file readable by them.
    const std::string file = kOddDomain + ".json";
    struct stat st {};
    ASSERT_EQ(0, ::stat(folder().c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat((folder() + "/" + file).c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{file}, folder_names());

    const std::string text = LogFolder::read(folder() + "/" + file);
    yajson::ParseResult parsed = yajson::parse(text, {});
    ASSERT_FALSE(parsed.error) << text;
    const yajson::JsonValue& backup = parsed.value;
    EXPECT_EQ((std::vector<std::string>{"name", "rrm-status", "fbt-status", "aps",
                                        "unanswered-aps", "deleted-aps"}),
              keys(backup));
    EXPECT_EQ(kOddDomain, backup.as_object().find("name")->as_string());
    const auto& aps = backup.as_object().find("aps")->as_array();
    ASSERT_EQ(1u, aps.size());
    EXPECT_EQ(0u, backup.as_object().find("unanswered-aps")->as_array().size());
    EXPECT_EQ(0u, backup.as_object().find("deleted-aps")->as_array().size());

    // The AP state, then the identity of its subscribe request.
    const yajson::JsonValue& ap = aps[0];
    const std::vector<std::string> ap_keys = keys(ap);
    ASSERT_EQ(10u, ap_keys.size()) << text;
    EXPECT_EQ((std::vector<std::string>{"mac", "active", "ap-mac-count", "use-wildcard-80211r",
                                        "radios", "visible-members", "visible-rogue", "board",
                                        "hw", "serial"}),
              ap_keys);
    EXPECT_EQ("tavik-ap", ap.as_object().find("board")->as_string());
    EXPECT_EQ("rev-a", ap.as_object().find("hw")->as_string());
    EXPECT_EQ("SN-02:00:00:00:01:00", ap.as_object().find("serial")->as_string());

    // Each interface ends with its VAPs in the full form: the key holders
    // and key that the AP sent for radio r's VAP 0 ("KEY" r 0 ...).
    const auto& interfaces =
        ap.as_object().find("radios")->as_object().find("interfaces")->as_array();
    ASSERT_EQ(3u, interfaces.size());
    const char* const rrb_keys[] = {"KEY00abcdefghijklm", "KEY10abcdefghijklm"};
    for (size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const std::vector<std::string> radio_keys = keys(interfaces[r]);
        EXPECT_EQ(1, std::count(radio_keys.begin(), radio_keys.end(), "vaps"));
        EXPECT_EQ("vaps", radio_keys.back());
        const auto& vaps = interfaces[r].as_object().find("vaps")->as_array();
        if (r == 2) {
            EXPECT_EQ(0u, vaps.size());
            continue;
        }
        ASSERT_EQ(1u, vaps.size());
        const yajson::JsonObject& vap = vaps[0].as_object();
        EXPECT_EQ("ssid0", vap.find("ssid")->as_string());
        ASSERT_TRUE(vap.find("fbt-rrb-key"));
        EXPECT_EQ(rrb_keys[r], vap.find("fbt-rrb-key")->as_string());
        EXPECT_EQ("SN-02:00:00:00:01:00", vap.find("fbt-r0-keyholder")->as_string());
        EXPECT_TRUE(vap.find("fbt-r1-keyholder"));
    }
}

// The timer's runs (main thread), a switch to backup's and a domain
// removal's come from different threads: they take turns, and a removal
// that returns leaves no file and nothing pending for the domain, whatever
// run was in progress.
TEST_F(VrrpLiveDomains, BackupRunsOfSeveralThreadsAndARemovalTakeTurns)
{
    ApSimulator a(ApSpec::typical("02:00:00:00:01:00", "lab", 1, 1));
    subscribe(a);
    std::atomic<bool> running{true};
    const auto runs = [&](bool switching) {
        while (running) {
            vrrp->schedule_domain_backup("lab");
            if (switching)
                vrrp->write_pending_backups();
            else
                vrrp->make_domains_backup();
        }
    };
    std::thread timer(runs, false);
    std::thread switching(runs, true);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return LogFolder::exists(folder() + "/lab.json"); }, std::chrono::seconds(30)));
    for (int i = 0; i < 20; ++i)
        vrrp->remove_backup("lab");
    running = false;
    timer.join();
    switching.join();

    vrrp->remove_backup("lab");
    EXPECT_TRUE(vrrp->pending().empty());
    EXPECT_EQ(std::vector<std::string>{}, folder_names());
    // Without VRRP the folder is not ours: nothing is removed.
    vrrp->schedule_domain_backup("lab");
    vrrp->make_domains_backup();
    harness.config->global_update(rrm::JsonReader("{\"vrrp_enabled\":0}"));
    vrrp->remove_backup("lab");
    EXPECT_EQ(std::vector<std::string>{"lab.json"}, folder_names());
}

// Each AP is read by its base MAC from the list the head named it in (else
// from the list it moved to), never by a BSSID: X, kept as deleted, has the
// base MAC that is the radio MAC of Y, which is active. Reading X by that
// MAC used to find Y among the active APs, under the wrong list, and the
// domain's whole backup was given up and retried for good.
TEST_F(VrrpLiveDomains, EachApIsReadByItsBaseMacFromItsOwnList)
{
    const rrm::MacAddress mac_x = rrm::mac_from_string("02:00:00:00:10:00");
    const rrm::MacAddress mac_y = rrm::mac_from_string("02:00:00:00:0F:F0");
    const auto lists = [&] {
        std::vector<size_t> sizes;
        harness.registry->run_on_domain("lab", [&](rrm::RrmWorker& w) {
            sizes = {w.aps.size(), w.unanswered_aps.size(), w.aps_to_delete.size()};
        });
        return sizes;
    };
    {
        // X leaves: the domain keeps it as deleted.
        ApSimulator x(ApSpec::typical("02:00:00:00:10:00", "lab", 1, 1));
        subscribe(x);
        x.drop();
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return lists() == std::vector<size_t>{0, 0, 1}; }, std::chrono::seconds(20)));
    }
    ApSimulator y(ApSpec::typical("02:00:00:00:0F:F0", "lab", 2, 1));
    subscribe(y);
    ASSERT_EQ((std::vector<size_t>{1, 0, 1}), lists());
    ASSERT_TRUE(harness.registry->run_on_domain("lab", [&](rrm::RrmWorker& w) {
        EXPECT_EQ(w.aps.find_ap_by_bssid(mac_x), w.aps.table.at(mac_y));
    }));

    const std::shared_ptr<rrm::Worker> worker = harness.registry->find_worker("lab");
    auto& lab = dynamic_cast<rrm::RrmWorker&>(*worker);
    const rrm::BackupHead head = rrm::read_backup_head(lab);
    EXPECT_EQ(std::vector<rrm::MacAddress>{mac_y}, head.lists[0]);
    EXPECT_TRUE(head.lists[1].empty());
    EXPECT_EQ(std::vector<rrm::MacAddress>{mac_x}, head.lists[2]);
    const auto serial_of = [](const std::string& element) {
        yajson::ParseResult parsed = yajson::parse(element, {});
        const yajson::JsonValue* serial =
            parsed.error ? nullptr : parsed.value.as_object().find("serial");
        return serial ? std::string(serial->as_string()) : std::string();
    };
    std::string element;
    // X from its own list, and from the others it moved to.
    for (const int list : {2, 0, 1}) {
        SCOPED_TRACE(list);
        ASSERT_TRUE(rrm::read_backup_ap(lab, list, mac_x, element));
        EXPECT_EQ("SN-02:00:00:00:10:00", serial_of(element));
    }
    // An AP the domain no longer holds is no AP at all.
    EXPECT_FALSE(rrm::read_backup_ap(lab, 0, rrm::mac_from_string("02:00:00:00:0F:00"), element));

    vrrp->schedule_domain_backup("lab");
    vrrp->make_domains_backup();
    EXPECT_TRUE(vrrp->pending().empty());
    yajson::ParseResult parsed = yajson::parse(LogFolder::read(folder() + "/lab.json"), {});
    ASSERT_FALSE(parsed.error);
    const auto& file = parsed.value.as_object();
    ASSERT_EQ(1u, file.find("aps")->as_array().size());
    EXPECT_EQ("02:00:00:00:0F:F0",
              file.find("aps")->as_array()[0].as_object().find("mac")->as_string());
    ASSERT_EQ(1u, file.find("deleted-aps")->as_array().size());
    EXPECT_EQ("02:00:00:00:10:00",
              file.find("deleted-aps")->as_array()[0].as_object().find("mac")->as_string());
}

// A change of a domain's settings hands its APs to the domain's next
// worker as objects; they used to go as each AP's backup element, written
// and parsed back, as a file restores them. Whatever the lists and the forms
// (active APs of several radios and VAPs with 802.11r keys, one that left,
// restored APs with 802.11r links and heard BSSes), each AP the next
// worker holds is, in its backup element, what restoring the element it
// had before would give: nothing the file road kept is lost, nothing it
// reset is kept. The expected elements come from a scratch worker that
// restores the elements read before the change.
TEST_F(VrrpLiveDomains, AChangeHandsEachApOverAsRestoringItsBackupElementWould)
{
    ApSimulator a(ApSpec::typical("02:00:00:00:01:00", "lab", 3, 2));
    ApSimulator b(ApSpec::typical("02:00:00:00:02:00", "lab", 2, 1));
    subscribe(a);
    subscribe(b);
    {
        ApSimulator gone(ApSpec::typical("02:00:00:00:03:00", "lab", 1, 1));
        subscribe(gone);
        gone.drop();
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                size_t deleted = 0;
                harness.registry->run_on_domain(
                    "lab", [&](rrm::RrmWorker& w) { deleted = w.aps_to_delete.size(); });
                return deleted == 1;
            },
            std::chrono::seconds(20)));
    }
    const std::shared_ptr<rrm::Worker> before = harness.registry->find_worker("lab");
    auto& lab = dynamic_cast<rrm::RrmWorker&>(*before);
    lab.run_locked([&] {
        for (int k = 0; k < 3; ++k)
            lab.restore_ap(rrm::JsonReader(
                testsupport::mesh_backup_ap(8, k, 3, 2, 2, 20).json().c_str()));
    });

    const rrm::BackupHead head = rrm::read_backup_head(lab);
    ASSERT_EQ(2u, head.lists[0].size());
    ASSERT_EQ(4u, head.lists[2].size());
    // The file road, on a worker of the same settings as the next one.
    rrm::RrmWorker scratch(harness.config.get(), harness.config->get_domain_config("lab"), "lab",
                           nullptr, 0, 64);
    std::map<std::string, std::string> expected;
    for (int list = 0; list < 3; ++list)
        for (const rrm::MacAddress& mac : head.lists[list]) {
            std::string element;
            ASSERT_TRUE(rrm::read_backup_ap(lab, list, mac, element));
            scratch.run_locked([&] { scratch.restore_ap(rrm::JsonReader(element.c_str())); });
            ASSERT_TRUE(rrm::read_backup_ap(scratch, 2, mac, element));
            expected[rrm::mac_to_string(mac)] = element;
        }
    ASSERT_EQ(6u, expected.size());

    // Twice: first the active APs go whole to the next worker's deleted
    // map and the others one by one; then the deleted map goes whole, with
    // the heard BSSes of its APs.
    std::shared_ptr<rrm::Worker> stopped = before;
    for (int change = 0; change < 2; ++change) {
        SCOPED_TRACE(change);
        harness.registry->remove_workers({"lab"}, [] {}, true);
        const std::shared_ptr<rrm::Worker> after = harness.registry->find_worker("lab");
        ASSERT_TRUE(after);
        ASSERT_NE(stopped, after);
        auto& next = dynamic_cast<rrm::RrmWorker&>(*after);
        const rrm::BackupHead carried = rrm::read_backup_head(next);
        EXPECT_TRUE(carried.lists[0].empty());
        EXPECT_TRUE(carried.lists[1].empty());
        ASSERT_EQ(6u, carried.lists[2].size());
        for (const auto& [mac, element] : expected) {
            SCOPED_TRACE(mac);
            std::string got;
            ASSERT_TRUE(rrm::read_backup_ap(next, 2, rrm::mac_from_string(mac.c_str()), got));
            EXPECT_EQ(element, got);
        }
        // The stopped worker gave every AP up.
        auto& gone = dynamic_cast<rrm::RrmWorker&>(*stopped);
        gone.run_locked([&] {
            EXPECT_EQ(0u,
                      gone.aps.size() + gone.unanswered_aps.size() + gone.aps_to_delete.size());
        });
        // The next worker's index of who hears what holds every heard BSS
        // of its APs, and (at the end) follows a change of a scan view.
        next.run_locked([&] {
            size_t heard = 0;
            for (const auto& entry : next.aps_to_delete.table)
                heard += entry.second->visible_members.size();
            EXPECT_EQ(60u, heard);
            EXPECT_EQ(heard, next.aps_to_delete.heard.pair_count());
            if (change == 0)
                return;
            for (const auto& entry : next.aps_to_delete.table)
                if (!entry.second->visible_members.empty()) {
                    entry.second->visible_members.clear();
                    break;
                }
            EXPECT_EQ(heard - 20, next.aps_to_delete.heard.pair_count());
        });
        stopped = after;
    }
}

// APs that leave the domain between the start of its reading and their
// turn are left out; the others are written all the same (the domain's
// whole backup used to be given up for one AP it could not read). Both
// texts made AP by AP, the backup file and the domain's status, stay JSON
// whichever APs leave: the first AP of a list leaving must not leave a
// comma before the next ("[,{").
TEST_F(VrrpLiveDomains, ApsThatLeaveWhileTheDomainIsReadAreLeftOutAlone)
{
    const std::vector<std::string> macs = {"02:00:00:00:01:00", "02:00:00:00:02:00",
                                           "02:00:00:00:03:00", "02:00:00:00:04:00"};
    std::vector<std::unique_ptr<ApSimulator>> aps;
    for (const std::string& mac : macs) {
        aps.push_back(std::make_unique<ApSimulator>(ApSpec::typical(mac, "lab", 1, 1)));
        subscribe(*aps.back());
    }
    const std::shared_ptr<rrm::Worker> worker = harness.registry->find_worker("lab");
    auto& lab = dynamic_cast<rrm::RrmWorker&>(*worker);
    ASSERT_EQ(0, ::mkdir(folder().c_str(), 0750));

    // The MACs of a list of the backup file or of the status ("details").
    const auto listed = [](const yajson::JsonValue* list) {
        std::vector<std::string> out;
        for (const yajson::JsonValue& ap : list->as_array())
            out.emplace_back(ap.as_object().find("mac")->as_string());
        return out;
    };
    struct Case {
        const char* what;
        std::vector<size_t> leaving;  // indexes into macs
    };
    const Case cases[] = {
        {"the first", {0}},
        {"one in the middle", {1}},
        {"the last", {3}},
        {"the first two", {0, 1}},
        {"the first and the last", {0, 3}},
        {"all of them", {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both readings take their lists at the start.
        const rrm::BackupHead head = rrm::read_backup_head(lab);
        ASSERT_EQ(macs.size(), head.lists[0].size());
        rrm::JsonWriter reply("2.1");
        reply.add_string("server", "host-1");
        rrm::StatusReply status(worker, lab, reply);

        std::vector<std::pair<rrm::MacAddress, rrm::ApMap::ApPtr>> gone;
        std::vector<std::string> staying;
        for (size_t i = 0; i < macs.size(); ++i)
            if (std::find(c.leaving.begin(), c.leaving.end(), i) == c.leaving.end())
                staying.push_back(macs[i]);
        lab.run_locked([&] {
            for (const size_t i : c.leaving) {
                const rrm::MacAddress mac = rrm::mac_from_string(macs[i].c_str());
                gone.emplace_back(mac, lab.aps.table.at(mac));
                lab.aps.erase(mac);
            }
        });

        const VrrpWorker::DomainRun run = vrrp->write_domain_file(lab, "lab", head, folder());
        std::string text;
        while (status.more(text, 1)) {
        }
        // The APs come back for the next case.
        lab.run_locked([&] {
            for (const auto& [mac, ap] : gone)
                lab.aps.insert(mac, ap);
        });

        EXPECT_EQ(0, run.error);
        EXPECT_EQ(c.leaving.size(), run.left_out);
        EXPECT_EQ(macs[c.leaving.front()], run.first_left_out);
        const std::string file = LogFolder::read(folder() + "/lab.json");
        yajson::ParseResult backup = yajson::parse(file, {});
        if (backup.error)
            ADD_FAILURE() << "the backup does not parse: " << file.substr(0, 200);
        else
            EXPECT_EQ(staying, listed(backup.value.as_object().find("aps")));
        yajson::ParseResult details = yajson::parse(text, {});
        if (details.error)
            ADD_FAILURE() << "the status does not parse: " << text.substr(0, 200);
        else
            EXPECT_EQ(staying, listed(details.value.as_object().find("details")->as_object().find(
                                   "aps")));
    }
}

// The state of every AP of a domain worker, as the AP queries give it (its
// state and its full VAPs), by MAC; and the planning states.
std::map<std::string, std::string> ap_states(rrm::RRM& registry, const std::string& domain)
{
    std::map<std::string, std::string> states;
    registry.run_on_domain(domain, [&](rrm::RrmWorker& w) {
        states["rrm-status"] = std::to_string(w.details().rrm_status);
        states["fbt-status"] = std::to_string(w.details().fbt_status);
        for (const rrm::ApMap* map : {&w.aps, &w.unanswered_aps, &w.aps_to_delete})
            for (const auto& [mac, ap] : map->table) {
                rrm::JsonWriter state("");
                ap->to_json(state);
                rrm::JsonWriter fbt("");
                ap->vaps_to_json_full(fbt);
                states[rrm::mac_to_string(mac)] = std::string(state.to_string()) +
                                                  fbt.to_string() + ap->factory.serial;
            }
    });
    return states;
}

// A backup is written as it is read, AP by AP, and read back AP by AP: the
// domain it restores is the domain it was made of, every AP with its radios,
// VAPs (key holders, keys, links) and what it heard, whichever list it was
// in, and the planning states.
TEST_F(VrrpLiveDomains, ABackupMadePiecewiseRestoresTheSameDomain)
{
    std::vector<std::string> elements;
    for (int n = 1; n <= 6; ++n) {
        testsupport::BackupAp ap = testsupport::backup_ap(n);
        ap.radios[0].vaps[0].links = {{"R0-" + std::to_string(n % 6 + 1),
                                       "02:00:00:00:0" + std::to_string(n % 6 + 1) + ":00",
                                       "KEYlinkaaaaaaaaa"}};
        testsupport::BackupRadio five;
        five.id = 1;
        five.channel = 36;
        five.band = 5;
        five.available = "36,40";
        ap.radios.push_back(five);
        for (int h = 1; h <= 6; ++h)
            if (h != n)
                ap.heard.push_back({"02:00:00:00:0" + std::to_string(h) + ":00", -50 - h, 6, 2});
        elements.push_back(ap.json());
    }
    const std::string text =
        R"([{"name":"lab","rrm-status":2,"fbt-status":1,)" +
        testsupport::backup_list("aps", {elements[0], elements[1]}) + "," +
        testsupport::backup_list("unanswered-aps", {elements[2], elements[3]}) + "," +
        testsupport::backup_list("deleted-aps", {elements[4], elements[5]}) + "}]";
    harness.registry->restore_domains(std::make_shared<std::string>(text));
    const std::map<std::string, std::string> before = ap_states(*harness.registry, "lab");
    ASSERT_EQ(8u, before.size());

    vrrp->schedule_domain_backup("lab");
    vrrp->make_domains_backup();
    ASSERT_TRUE(LogFolder::exists(folder() + "/lab.json"));
    harness.registry->remove_worker("lab");
    ASSERT_FALSE(harness.registry->find_worker("lab"));

    size_t restored = 0;
    ElppCapture capture;
    vrrp->for_each_backup([&](rrm::DomainBackup& backup) {
        const bool done = harness.registry->restore_domain(backup);
        restored += done ? 1 : 0;
        return done;
    });
    EXPECT_EQ(1u, restored);
    EXPECT_EQ(before, ap_states(*harness.registry, "lab"));
    // The radio these APs do not have is written off, without band or
    // channel: its return is nothing to warn of, at every restore.
    for (const std::string& record : capture.texts())
        EXPECT_EQ(record.find("band cannot be inferred"), std::string::npos) << record;
}

// A change of vrrp_backup_path while a backup run writes the old folder
// (held at its last step, the rename of the domain's file into place): the
// change is carried out on the backup thread, after the run, so once it is
// answered nothing writes to the old folder any more, and the domain's next
// file goes to the new one. Carried out on the thread of the API that took
// it, the change was answered while the run went on, and the run's file
// then landed in the old folder.
TEST_F(VrrpLiveDomains, AChangeOfTheBackupFolderIsAnsweredOnceTheRunWritingTheOldOneIsOver)
{
    ApSimulator a(ApSpec::typical("02:00:00:00:01:00", "lab", 1, 1));
    subscribe(a);
    harness.registry->set_domain_backups(vrrp.get());
    const std::string old_folder = folder() + "/";
    const std::string old_file = folder() + "/lab.json";
    const std::string moved = work / "moved";
    testsupport::Gate gate;
    testsupport::FileOpsRecorder files;
    files.hold_before([&](const testsupport::FileOp& op) {
        if (op.what == "rename" && op.to == old_file)
            gate.pass();
    });
    // Whatever ends the test, the thread is let go and stopped before what
    // it uses goes.
    struct Stop {
        testsupport::Gate& gate;
        VrrpWorker& vrrp;
        rrm::RRM& registry;
        ~Stop()
        {
            gate.open();
            vrrp.stop_backup_thread();
            registry.set_domain_backups(nullptr);
        }
    } stop{gate, *vrrp, *harness.registry};

    vrrp->start_backup_thread();
    vrrp->schedule_domain_backup("lab");
    ASSERT_TRUE(testsupport::wait_until([&] { return gate.arrived() == 1; },
                                        std::chrono::seconds(30)));

    // The calls made up to the moment the front end has the reply.
    std::atomic<size_t> answered_at{0};
    std::atomic<bool> answered{false};
    auto front_end = vrrp->switch_client([&] {
        answered_at = files.ops().size();
        answered = true;
    });
    const std::string text = R"({"cfg":{"operation":"set","level":"global","config":)"
                             R"({"vrrp_backup_path":")" +
                             moved + R"("}}})";
    const auto change = std::make_shared<const rrm::JsonReader>(text.c_str());
    std::string reply;
    {
        const SwitchQueue::Turn turn =
            vrrp->take_turn(front_end, PeerAddress::ipv4(0x7f000001u), change);
        ASSERT_FALSE(turn.refused);
        if (turn.ticket == 0) {
            // Answered by the front end itself, on its own thread.
            std::unique_ptr<char, decltype(&std::free)> made(
                static_cast<rrm::Api&>(*vrrp).process_request(*change), &std::free);
            answered_at = files.ops().size();
            answered = true;
            reply = made ? made.get() : "";
        }
    }
    gate.open();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            for (const SwitchQueue::Done& done : front_end->take_done())
                reply = done.text;
            return answered.load() && !reply.empty();
        },
        std::chrono::seconds(30)));
    EXPECT_NE(std::string::npos, reply.find("\"invalid_parameters\":[]")) << reply;

    // The domain's next file (its state carried over to its next worker)
    // goes to the new folder.
    EXPECT_TRUE(testsupport::wait_until([&] { return LogFolder::exists(moved + "/lab.json"); },
                                        std::chrono::seconds(30)));
    vrrp->stop_backup_thread();
    const std::vector<testsupport::FileOp> ops = files.ops();
    ASSERT_LE(answered_at.load(), ops.size());
    const auto in_old_folder = [&](const testsupport::FileOp& op) {
        return op.path.rfind(old_folder, 0) == 0 || op.to.rfind(old_folder, 0) == 0;
    };
    bool written_before = false;
    for (size_t i = 0; i < answered_at.load(); ++i)
        written_before = written_before || (ops[i].what == "rename" && ops[i].to == old_file);
    EXPECT_TRUE(written_before) << "the run in progress did not write the old folder's file "
                                   "before the change was answered";
    for (size_t i = answered_at.load(); i < ops.size(); ++i)
        EXPECT_FALSE(in_old_folder(ops[i]))
            << ops[i].what << " " << ops[i].path << " " << ops[i].to
            << " after the change was answered";
}

// A file that cannot be replaced (a folder stands in its place) is an
// error; the domain is kept pending and written once the way is clear, by
// the timer that the failed run armed; nothing schedules it anew. A domain
// without a worker, and an empty name, are dropped: nothing of them to
// keep.
TEST_F(VrrpLiveDomains, ADomainWhoseBackupFailsStaysPendingUntilTheRetriedRunWritesIt)
{
    ApSimulator a(ApSpec::typical("02:00:00:00:01:00", "lab", 1, 1));
    subscribe(a);
    ASSERT_EQ(0, ::mkdir(folder().c_str(), 0750));
    ASSERT_EQ(0, ::mkdir((folder() + "/lab.json").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((folder() + "/lab.json/keep").c_str(), 0755));
    ElppCapture capture;
    for (const char* domain : {"lab", "nowhere", ""})
        vrrp->schedule_domain_backup(domain);
    vrrp->make_domains_backup();
    EXPECT_EQ(1u, capture.count("Error writing backup file for domain lab failed with error "
                                "code: 21. Filename: " +
                                folder() + "/lab.json"))
        << ::testing::PrintToString(capture.texts());
    EXPECT_EQ(std::set<std::string>{"lab"}, vrrp->pending());
    EXPECT_EQ(std::vector<std::string>{"lab.json"}, folder_names());
    ASSERT_EQ(0, ::rmdir((folder() + "/lab.json/keep").c_str()));
    ASSERT_EQ(0, ::rmdir((folder() + "/lab.json").c_str()));
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            vrrp->poll_timers();
            return LogFolder::exists(folder() + "/lab.json");
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(vrrp->pending().empty());
    EXPECT_EQ(std::vector<std::string>{"lab.json"}, folder_names());
    yajson::ParseResult parsed = yajson::parse(LogFolder::read(folder() + "/lab.json"), {});
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(1u, parsed.value.as_object().find("aps")->as_array().size());
}

// A write that fails for good (a folder stands where the file goes) is
// retried after vrrp_timeout (1 s here), then twice as long each time up to
// five minutes, and reported by one Error; the first write that works again
// is reported by an Info and the next failure starts from vrrp_timeout.
TEST_F(VrrpLiveDomains, WritesThatKeepFailingBackOffAndAreReportedOncePerStreak)
{
    ApSimulator a(ApSpec::typical("02:00:00:00:01:00", "lab", 1, 1));
    subscribe(a);
    ASSERT_EQ(0, ::mkdir(folder().c_str(), 0750));
    ASSERT_EQ(0, ::mkdir((folder() + "/lab.json").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((folder() + "/lab.json/keep").c_str(), 0755));
    ElppCapture capture;
    const std::string error =
        "Error writing backup file for domain lab failed with error code: 21. Filename: " +
        folder() + "/lab.json";
    vrrp->schedule_domain_backup("lab");
    const int delays[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
    for (const int delay : delays) {
        vrrp->make_domains_backup();
        EXPECT_EQ(delay, vrrp->retry_delay());
        EXPECT_EQ(std::set<std::string>{"lab"}, vrrp->pending());
    }
    EXPECT_EQ(1u, capture.count(error)) << ::testing::PrintToString(capture.texts());

    ASSERT_EQ(0, ::rmdir((folder() + "/lab.json/keep").c_str()));
    ASSERT_EQ(0, ::rmdir((folder() + "/lab.json").c_str()));
    vrrp->make_domains_backup();
    EXPECT_TRUE(LogFolder::exists(folder() + "/lab.json"));
    EXPECT_TRUE(vrrp->pending().empty());
    EXPECT_EQ(0, vrrp->retry_delay());
    EXPECT_EQ(1u, capture.count("Backup file for domain lab written again. Filename: " +
                                folder() + "/lab.json"));

    // A new streak: reported again, backed off from the start.
    ASSERT_EQ(0, ::unlink((folder() + "/lab.json").c_str()));
    ASSERT_EQ(0, ::mkdir((folder() + "/lab.json").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((folder() + "/lab.json/keep").c_str(), 0755));
    vrrp->schedule_domain_backup("lab");
    vrrp->make_domains_backup();
    EXPECT_EQ(1, vrrp->retry_delay());
    EXPECT_EQ(2u, capture.count(error));
}

}  // namespace
