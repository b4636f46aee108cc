// The real binary with VRRP enabled: the VRRP state file decides at start
// whether the server is master (the AP port opens) or backup (it stays shut);
// role requests switch it; a master keeps one backup file per domain, written
// a quiet period after the domain's last change, from which a second server
// that becomes master restores the domain; and a server killed while it
// writes them leaves every file whole.
//
// The domains run on a pattern without event-driven optimisation, so their
// planning stays idle while the test looks at them. The expected texts are
// worked out by hand from what the simulated APs send.
#include "ApSimulator.h"
#include "BackupFiles.h"
#include "DomainBackup.h"
#include "HttpClient.h"
#include "SwitchQueue.h"
#include "LoopbackClient.h"
#include "Version.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yajson/yajson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::LogFolder;
using testsupport::numbered_domains_config;
using testsupport::SimRadio;
using testsupport::SimVap;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

TEST(ProgramVrrp, StateFileDecidesWhetherTheApPortOpens)
{
    // What stands at the state file's path: a text, nothing, or what is no
    // regular file (a named pipe blocked the start until someone wrote to
    // it; a device like /dev/zero was read into memory whole, 17.9 GB).
    enum class At { Text, Nothing, Pipe, Device };
    struct Case {
        const char* name;
        At at;
        std::string state;
        bool master;
        std::string record;  // without the state file's path
    };
    const std::string not_opened =
        "ERROR server/VrrpWorker.cpp set_vrrp_role_on_start: Error opening VRRP state file ";
    const Case cases[] = {
        {"BACKUP", At::Text, "BACKUP\n", false,
         "WARNING server/lib/RRM.cpp update_vrrp_role: "
         "try to switch VRRP role to the same: backup -> backup"},
        {"MASTER", At::Text, "MASTER\n", true,
         "INFO server/lib/RRM.cpp update_vrrp_role: VRRP role: backup -> master"},
        {"lower case", At::Text, "backup\n", true,
         "INFO server/lib/RRM.cpp update_vrrp_role: VRRP role: backup -> master"},
        {"carriage return", At::Text, "BACKUP\r\n", true,
         "INFO server/lib/RRM.cpp update_vrrp_role: VRRP role: backup -> master"},
        {"BACKUP without a newline", At::Text, "BACKUP", false,
         "WARNING server/lib/RRM.cpp update_vrrp_role: "
         "try to switch VRRP role to the same: backup -> backup"},
        {"BACKUP and a long rest of its line", At::Text, "BACKUP" + std::string(100000, ' '),
         true, "INFO server/lib/RRM.cpp update_vrrp_role: VRRP role: backup -> master"},
        {"no state file", At::Nothing, "", true, not_opened},
        {"a named pipe", At::Pipe, "", true, not_opened},
        {"a link to /dev/zero", At::Device, "", true, not_opened},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WendaraProcess p;
        p.write_logger_config();
        p.write_config("\"vrrp_enabled\":1");
        if (c.at == At::Text)
            p.work().write("keep.mode", c.state);
        if (c.at == At::Pipe) {
            ASSERT_EQ(0, ::mkfifo(p.state_file().c_str(), 0600));
        }
        if (c.at == At::Device) {
            ASSERT_EQ(0, ::symlink("/dev/zero", p.state_file().c_str()));
        }
        std::string record = c.record;
        if (c.record == not_opened)
            record += p.state_file();

        p.start({p.config_path()});
        ASSERT_TRUE(p.wait_for_log(record + "\n")) << p.all_logs_text() << p.stderr_text();
        ASSERT_TRUE(p.wait_for_port(p.api_port));
        if (c.master) {
            EXPECT_TRUE(p.wait_for_port(p.listen_port));
        } else {
            // The role is settled once the record is there; give a wrongly
            // started AP transport time to show.
            std::this_thread::sleep_for(500ms);
            EXPECT_FALSE(testsupport::port_open(p.listen_port));
        }
        EXPECT_TRUE(testsupport::port_open(p.cli_port));
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
}

TEST(ProgramVrrp, WithVrrpDisabledTheStateFileIsNotReadAndTheServerIsMaster)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config();
    p.work().write("keep.mode", "BACKUP\n");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code);
    EXPECT_EQ(std::string::npos, p.all_logs_text().find("VRRP"));
}

std::string hostname()
{
    char name[1024] = {0};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The start of every "rrm" and "vrrp" reply.
std::string header()
{
    return "{\"version\":\"2.1\",\"server\":\"" + hostname() + "\",\"wendara_version\":\"" +
           rrm::WENDARA_VERSION + "\"";
}

// VRRP on, and "site" on a pattern that plans nothing on AP events, whose
// APs wait an hour in the deleted list once they are gone.
const char* const kSiteDomains =
    "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,\"away_timeout\":3600}],"
    "\"domains\":[{\"domain\":\"site\",\"pattern\":\"calm\"}]";

// Starts a server with VRRP on and the given first line in its state file;
// true once both management ports answer.
bool start_vrrp_server(WendaraProcess& p, const std::string& state, int timeout_s,
                       const std::string& domains = kSiteDomains,
                       const std::string& more_global = "")
{
    p.write_logger_config();
    p.write_config("\"vrrp_enabled\":1,\"vrrp_timeout\":" + std::to_string(timeout_s) +
                       more_global,
                   domains);
    p.work().write("keep.mode", state + "\n");
    p.start({p.config_path()});
    return p.wait_for_port(p.cli_port) && p.wait_for_port(p.api_port);
}

// Starts a master and waits until it serves the AP port.
testing::AssertionResult serve_master(WendaraProcess& p, int timeout_s,
                                      const std::string& domains = kSiteDomains,
                                      const std::string& more_global = "")
{
    if (!start_vrrp_server(p, "MASTER", timeout_s, domains, more_global))
        return testing::AssertionFailure() << p.stderr_text();
    if (!p.wait_for_port(p.listen_port))
        return testing::AssertionFailure() << p.all_logs_text();
    return testing::AssertionSuccess();
}

// Starts a backup and waits until it has taken that role from its state
// file.
testing::AssertionResult serve_backup(WendaraProcess& p, int timeout_s,
                                      const std::string& domains = kSiteDomains)
{
    if (!start_vrrp_server(p, "BACKUP", timeout_s, domains))
        return testing::AssertionFailure() << p.stderr_text();
    if (!p.wait_for_log("try to switch VRRP role to the same: backup -> backup\n"))
        return testing::AssertionFailure() << p.all_logs_text();
    return testing::AssertionSuccess();
}

std::string ask(const WendaraProcess& p, const std::string& request)
{
    return testsupport::tcp_exchange(p.cli_port, request, 30s);
}

// Waits until the domain list shows the given numbers of active, unanswered
// and deleted APs.
bool domain_counts_become(const WendaraProcess& p, int active, int unanswered, int deleted)
{
    const std::string counts = "\"ap-count\":" + std::to_string(active) +
                               ",\"unanswered-ap-count\":" + std::to_string(unanswered) +
                               ",\"deleted-ap-count\":" + std::to_string(deleted);
    return testsupport::wait_until(
        [&] { return ask(p, R"({"rrm":{}})").find(counts) != std::string::npos; }, 20s);
}

// Connects (the AP port may be coming back) and subscribes; true on a
// successful "subscribe-response".
bool subscribe(ApSimulator& ap, int port)
{
    if (!testsupport::wait_until([&] { return ap.connect(port); }, 20s))
        return false;
    if (!ap.subscribe())
        return false;
    const std::string response = ap.wait_for("subscribe-response").value_or("");
    return response.find("\"cmd\":\"subscribe-response\",\"status\":\"success\"") !=
           std::string::npos;
}

// One fast-transition link as an AP reports it and the full VAP form writes
// it back: B's VAP "ab" on its radio 1.
const std::string kLinkToB =
    R"({"remote-r0-kh-id":"SN-B","remote-r1-kh-id":"02:00:00:00:02:10",)"
    R"("remote-r1-kh-key":"KEYBabcdefghijkl"})";

SimRadio radio(int id, int channel, int band, int power, int power_max, SimVap vap)
{
    SimRadio r;
    r.id = id;
    r.channel = channel;
    r.band = band;
    r.power = power;
    r.power_max = power_max;
    r.power_min = 5;
    r.bandwidth = 20;
    r.available_channels = std::to_string(channel);
    r.vaps.push_back(std::move(vap));
    return r;
}

SimVap vap(int id, const std::string& ssid, bool k, bool r, const std::string& r0,
           const std::string& r1, const std::string& key, const std::string& links)
{
    SimVap v;
    v.id = id;
    v.ssid = ssid;
    v.k = k;
    v.r = r;
    v.r0 = r0;
    v.r1 = r1;
    v.rrb_key = key;
    if (!links.empty())
        v.extra = ",\"fbt-links\":[" + links + "]";
    return v;
}

// AP A: radio 0 on channel 6 (2.4 GHz) with VAP 0 "ab" (802.11k and r, one
// link to B), radio 1 on channel 36 (5 GHz) with VAP 2 "cd" (no 802.11r,
// but a key and a link all the same); radio 2 not reported.
ApSpec ap_a()
{
    ApSpec spec;
    spec.mac = "02:00:00:00:01:00";
    spec.domain = "site";
    spec.hw = "rev-a";
    spec.serial = "SN-A";
    spec.radios.push_back(radio(0, 6, 2, 17, 20,
                                vap(0, "ab", true, true, "SN-A", "02:00:00:00:01:00",
                                    "KEYAabcdefghijkl", kLinkToB)));
    spec.radios.push_back(radio(1, 36, 5, 20, 23,
                                vap(2, "cd", false, false, "SN-A", "", "KEYCabcdefghijkl",
                                    kLinkToB)));
    return spec;
}

// AP B: only radio 1, on channel 40, with VAP 0 "ab".
ApSpec ap_b()
{
    ApSpec spec;
    spec.mac = "02:00:00:00:02:00";
    spec.domain = "site";
    spec.hw = "rev-b";
    spec.serial = "SN-B";
    spec.radios.push_back(radio(1, 40, 5, 14, 20,
                                vap(0, "ab", true, true, "SN-B", "02:00:00:00:02:10",
                                    "KEYBabcdefghijkl", "")));
    return spec;
}

// A's VAPs in their full form. A VAP without "mac" takes the radio's MAC
// plus its id: A's radio 1 is A's MAC plus offset 16, 02:00:00:00:01:10, so
// VAP 2 is 02:00:00:00:01:12. An SSID of two bytes is its own mobility
// domain: "ab" 0x6162 = 24930, "cd" 0x6364 = 25444. Key holders and key as
// the AP sent them; links only where 802.11r is on.
const std::string kFullA0 =
    R"({"id":0,"ssid":"ab","mac":"02:00:00:00:01:00","mobility-domain":24930,)"
    R"("use_802dot11k":1,"use_802dot11r":1,"use_802dot11v":0,"fbt-r0-keyholder":"SN-A",)"
    R"("fbt-r1-keyholder":"02:00:00:00:01:00","fbt-rrb-key":"KEYAabcdefghijkl",)"
    R"("fbt-links":[)" + kLinkToB + "]}";
const std::string kFullA1 =
    R"({"id":2,"ssid":"cd","mac":"02:00:00:00:01:12","mobility-domain":25444,)"
    R"("use_802dot11k":0,"use_802dot11r":0,"use_802dot11v":0,"fbt-r0-keyholder":"SN-A",)"
    R"("fbt-r1-keyholder":"","fbt-rrb-key":"KEYCabcdefghijkl"})";
const std::string kFullB1 =
    R"({"id":0,"ssid":"ab","mac":"02:00:00:00:02:10","mobility-domain":24930,)"
    R"("use_802dot11k":1,"use_802dot11r":1,"use_802dot11v":0,"fbt-r0-keyholder":"SN-B",)"
    R"("fbt-r1-keyholder":"02:00:00:00:02:10","fbt-rrb-key":"KEYBabcdefghijkl"})";

// The fast-transition forms of the AP query.
const std::string kLinksA = R"({"radios":[{"id":0,"vaps":[)" + kFullA0 +
                            R"(]},{"id":1,"vaps":[)" + kFullA1 + R"(]},{"id":2,"vaps":[]}]})";
const std::string kLinksB =
    R"({"radios":[{"id":0,"vaps":[]},{"id":1,"vaps":[)" + kFullB1 + R"(]},{"id":2,"vaps":[]}]})";

// A's backup element: its state object with each radio's full VAPs moved to
// the radio's end, then the identity of its subscribe request. Radio locks
// that the AP does not send: TPC and DCA 0, balancer and 802.11v 1. Radio 2
// was not reported: disabled, channel and band 0, no channels or VAPs, the
// rest as built (MAC at offset 32, power 0, 20 MHz, no locks).
const std::string kBackupA =
    R"({"mac":"02:00:00:00:01:00","active":0,"ap-mac-count":48,"use-wildcard-80211r":0,)"
    R"("radios":{"received":0,"interfaces":[)"
    R"({"id":0,"mac":"02:00:00:00:01:00","mac-offset":0,"radio-mac-count":16,"status":1,)"
    R"("power-changed":0,"conflicted":0,"locked-tpc":0,"locked-dca":0,"locked-balancer":1,)"
    R"("locked-80211v":1,"channel":6,"band":2,"power":17,"max-power":20,"min-power":5,)"
    R"("bandwidth":20,"primary-channel":0,"available-channels":[6],"assoc_clients":[],)"
    R"("vaps":[)" + kFullA0 + R"(]},)"
    R"({"id":1,"mac":"02:00:00:00:01:10","mac-offset":16,"radio-mac-count":16,"status":1,)"
    R"("power-changed":0,"conflicted":0,"locked-tpc":0,"locked-dca":0,"locked-balancer":1,)"
    R"("locked-80211v":1,"channel":36,"band":5,"power":20,"max-power":23,"min-power":5,)"
    R"("bandwidth":20,"primary-channel":0,"available-channels":[36],"assoc_clients":[],)"
    R"("vaps":[)" + kFullA1 + R"(]},)"
    R"({"id":2,"mac":"02:00:00:00:01:20","mac-offset":32,"radio-mac-count":16,"status":0,)"
    R"("power-changed":0,"conflicted":0,"locked-tpc":0,"locked-dca":0,"locked-balancer":0,)"
    R"("locked-80211v":0,"channel":0,"band":0,"power":0,"max-power":0,"min-power":0,)"
    R"("bandwidth":20,"primary-channel":0,"available-channels":[],"assoc_clients":[],)"
    R"("vaps":[]}]},"visible-members":[],"visible-rogue":[],)"
    R"("board":"tavik-ap","hw":"rev-a","serial":"SN-A"})";

TEST(ProgramVrrp, RoleRequestsSwitchTheServerBetweenMasterAndBackup)
{
    WendaraProcess p;
    ASSERT_TRUE(serve_master(p, 60));
    ApSimulator a(ap_a());
    ASSERT_TRUE(subscribe(a, p.listen_port));

    const std::string success = header() + ",\"status\":\"success\"}";
    struct Step {
        const char* what;
        std::string request;
        std::string reply;
        bool ap_port_open;  // afterwards
    };
    const Step steps[] = {
        {"to backup", R"({"vrrp":{"role":"backup"}})", success, false},
        {"the role query", R"({"vrrp":{}})", header() + R"(,"role":"backup","status":"success"})",
         false},
        {"backup again", R"({"vrrp":{"role":"backup"}})", success, false},
        {"a role it does not know",
         R"({"vrrp":{"role":"standby"}})",
         header() + R"(,"status":"failure","error":"role not supported"})", false},
        // Named domains: only these are restored, none here.
        {"to master", R"({"vrrp":{"role":"master","domains":[]}})", success, true},
        {"the role query as master", R"({"vrrp":{}})",
         header() + R"(,"role":"master","status":"success"})", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.reply, ask(p, step.request));
        EXPECT_TRUE(testsupport::wait_until(
            [&] { return testsupport::port_open(p.listen_port) == step.ap_port_open; }, 20s));
        if (!step.ap_port_open) {
            // The AP's connection went with the transport.
            EXPECT_TRUE(a.wait_closed());
        }
    }
    EXPECT_TRUE(p.wait_for_log("INFO server/lib/RRM.cpp update_vrrp_role: "
                               "VRRP role: master -> backup\n"));
    EXPECT_TRUE(p.wait_for_log("WARNING server/lib/RRM.cpp update_vrrp_role: "
                               "try to switch VRRP role to the same: backup -> backup\n"));
    EXPECT_TRUE(p.wait_for_log("INFO server/lib/RRM.cpp update_vrrp_role: "
                               "VRRP role: backup -> master\n"));

    // The master serves APs again.
    ApSimulator again(ap_a());
    EXPECT_TRUE(subscribe(again, p.listen_port));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A request over the web API: the reply's body (empty without a whole 200).
std::string ask_http(const WendaraProcess& p, const std::string& request)
{
    testsupport::HttpConnection c(p.api_port);
    c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(request.size()) +
           "\r\n\r\n" + request);
    const testsupport::HttpResponse reply = c.read_response(60s);
    return reply.status == 200 ? reply.body : std::string();
}

// A switch to master was answered "success" a few milliseconds before the AP
// port took connections: an orchestrator that probed the port as soon as it
// had the answer found it closed. The answer now comes once the port
// listens (and, to backup, once it is closed), over either API, every time.
TEST(ProgramVrrp, TheApPortTakesConnectionsAsSoonAsASwitchToMasterIsAnswered)
{
    WendaraProcess p;
    ASSERT_TRUE(serve_backup(p, 60));
    const std::string success = header() + ",\"status\":\"success\"}";
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const bool http = round % 2 == 1;
        auto role = [&](const char* request) {
            return http ? ask_http(p, request) : ask(p, request);
        };
        ASSERT_EQ(success, role(R"({"vrrp":{"role":"master"}})"));
        EXPECT_TRUE(testsupport::port_open(p.listen_port));
        ASSERT_EQ(success, role(R"({"vrrp":{"role":"backup"}})"));
        EXPECT_FALSE(testsupport::port_open(p.listen_port));
    }
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

TEST(ProgramVrrp, AChangeOfADomainWritesItsBackupFileAQuietPeriodLater)
{
    WendaraProcess p;
    ASSERT_TRUE(serve_master(p, 2));
    const std::string file = p.backup_path() + "/site.json";

    const auto before = std::chrono::system_clock::now();
    ApSimulator a(ap_a());
    ASSERT_TRUE(subscribe(a, p.listen_port));
    ASSERT_TRUE(testsupport::wait_until([&] { return LogFolder::exists(file); }, 30s))
        << p.all_logs_text();
    const std::string text = LogFolder::read(file);
    // Due at the whole second of the subscription's change plus 2, so more
    // than one second after it, however late the test looks (less a little
    // for the coarse clock of file times).
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    EXPECT_GT(written - before, 900ms);

    // The domain's planning idle, A the one active AP.
    EXPECT_EQ(R"({"name":"site","rrm-status":0,"fbt-status":0,"aps":[)" + kBackupA +
                  R"(],"unanswered-aps":[],"deleted-aps":[]})",
              text);
    // Nothing else in the folder: the temporary file was renamed over.
    EXPECT_EQ(std::vector<std::string>{"site.json"}, p.work().names("backup"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// An AP that kept coming and going used to hold every backup back for as
// long as it did: every change of any domain restarted the quiet period
// (3 s here). A run now waits at most four quiet periods after the first
// change it takes, so the other domain's file is written while the AP of
// "lab" still comes and goes, a few times a second.
TEST(ProgramVrrp, ADomainThatKeepsChangingHoldsNoOtherDomainsBackupBack)
{
    WendaraProcess p;
    const std::string domains =
        "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,"
        "\"away_timeout\":3600}],\"domains\":[{\"domain\":\"site\",\"pattern\":\"calm\"},"
        "{\"domain\":\"lab\",\"pattern\":\"calm\"}]";
    ASSERT_TRUE(serve_master(p, 3, domains));

    std::atomic<bool> flapping{true};
    std::atomic<int> flaps{0};
    std::thread flapper([&] {
        ApSpec spec = ap_b();
        spec.domain = "lab";
        while (flapping) {
            ApSimulator b(spec);
            if (subscribe(b, p.listen_port))
                ++flaps;
            b.close();
            std::this_thread::sleep_for(100ms);
        }
    });
    ASSERT_TRUE(testsupport::wait_until([&] { return flaps >= 3; }, 30s));
    ApSimulator a(ap_a());
    ASSERT_TRUE(subscribe(a, p.listen_port));
    const std::string file = p.backup_path() + "/site.json";
    const bool written = testsupport::wait_until([&] { return LogFolder::exists(file); }, 45s);
    const int flaps_when_written = flaps;
    // Still coming and going after the file was written.
    const bool went_on = testsupport::wait_until([&] { return flaps > flaps_when_written + 2; },
                                                 30s);
    flapping = false;
    flapper.join();
    EXPECT_TRUE(written) << p.all_logs_text();
    EXPECT_TRUE(went_on);
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

TEST(ProgramVrrp, ASecondServerThatBecomesMasterRestoresTheDomainFromTheBackupFiles)
{
    // The first master: A active, B gone (its connection dropped), both in
    // the backup file.
    WendaraProcess first;
    ASSERT_TRUE(serve_master(first, 1));
    ApSimulator a(ap_a());
    ApSimulator b(ap_b());
    ASSERT_TRUE(subscribe(a, first.listen_port));
    ASSERT_TRUE(subscribe(b, first.listen_port));
    b.drop();
    const std::string file = first.backup_path() + "/site.json";
    std::string text;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
            text = LogFolder::read(file);
            return text.find(R"("deleted-aps":[{"mac":"02:00:00:00:02:00")") !=
                   std::string::npos;
        },
        30s))
        << text << first.all_logs_text();
    EXPECT_EQ(0u, text.find(R"({"name":"site","rrm-status":0,"fbt-status":0,"aps":[)" +
                            kBackupA + R"(],"unanswered-aps":[],"deleted-aps":[)"))
        << text;
    first.interrupt();
    EXPECT_EQ(0, first.wait(30s).code) << first.stderr_text();

    // The second server starts as backup with the file in its own folder:
    // no AP port, no domain.
    WendaraProcess second;
    ::mkdir(second.backup_path().c_str(), 0750);
    second.work().write("backup/site.json", text);
    ASSERT_TRUE(serve_backup(second, 1));
    EXPECT_FALSE(testsupport::port_open(second.listen_port));

    // Master: the domain comes back from the file, its APs in the deleted
    // list with their 802.11r keys and links as the APs had sent them.
    EXPECT_EQ(header() + ",\"status\":\"success\"}", ask(second, R"({"vrrp":{"role":"master"}})"));
    EXPECT_TRUE(second.wait_for_port(second.listen_port));
    EXPECT_EQ(header() + R"(,"domains":[{"name":"site","ap-count":0,"unanswered-ap-count":0,)"
                         R"("deleted-ap-count":2,"common-config":0}]})",
              ask(second, R"({"rrm":{}})"));
    EXPECT_EQ(header() + ",\"deleted-ap\":" + kLinksA + "}",
              ask(second, R"({"rrm":{"domain":"site","ap":"02:00:00:00:01:00","fbt-links":1}})"));
    EXPECT_EQ(header() + ",\"deleted-ap\":" + kLinksB + "}",
              ask(second, R"({"rrm":{"domain":"site","ap":"02:00:00:00:02:00","fbt-links":1}})"));
    const std::string state_a =
        ask(second, R"({"rrm":{"domain":"site","ap":"02:00:00:00:01:00"}})");
    EXPECT_EQ(0u, state_a.find(header() + R"(,"deleted-ap":{"mac":"02:00:00:00:01:00",)"))
        << state_a;
    EXPECT_NE(std::string::npos, state_a.find(R"("channel":36,"band":5,"power":20,)")) << state_a;

    // A comes back to the new master and is active again.
    ApSimulator a_again(ap_a());
    EXPECT_TRUE(subscribe(a_again, second.listen_port));
    EXPECT_TRUE(domain_counts_become(second, 1, 0, 1)) << ask(second, R"({"rrm":{}})");
    second.interrupt();
    EXPECT_EQ(0, second.wait(30s).code) << second.stderr_text();
}

TEST(ProgramVrrp, TurningVrrpOffOnABackupMakesItMasterFromItsBackupFiles)
{
    // A backup with A's backup file in its folder: no AP port, no domain.
    WendaraProcess p;
    ::mkdir(p.backup_path().c_str(), 0750);
    p.work().write("backup/site.json", R"({"name":"site","rrm-status":0,"fbt-status":0,"aps":[)" +
                                           kBackupA + R"(],"unanswered-aps":[],"deleted-aps":[]})");
    ASSERT_TRUE(serve_backup(p, 1));
    EXPECT_FALSE(testsupport::port_open(p.listen_port));

    // VRRP is turned off: no role request could make the server master any
    // more, so it becomes master now, as on any switch to master.
    EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[],\"operation\":\"set\","
              "\"level\":\"global\"}",
              ask(p, R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_enabled":0}}})"));
    EXPECT_TRUE(p.wait_for_log("INFO server/lib/RRM.cpp start: VRRP is disabled: serving as master\n"))
        << p.all_logs_text();
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.all_logs_text();
    EXPECT_EQ(header() + R"(,"role":"master","status":"success"})", ask(p, R"({"vrrp":{}})"));
    EXPECT_EQ(header() + R"(,"domains":[{"name":"site","ap-count":0,"unanswered-ap-count":0,)"
                         R"("deleted-ap-count":1,"common-config":0}]})",
              ask(p, R"({"rrm":{}})"));
    EXPECT_EQ(header() + ",\"deleted-ap\":" + kLinksA + "}",
              ask(p, R"({"rrm":{"domain":"site","ap":"02:00:00:00:01:00","fbt-links":1}})"));

    // A comes back on the AP port and is active again.
    ApSimulator a(ap_a());
    EXPECT_TRUE(subscribe(a, p.listen_port));
    EXPECT_TRUE(domain_counts_become(p, 1, 0, 0)) << ask(p, R"({"rrm":{}})");
    // Role requests are refused from now on.
    EXPECT_NE(std::string::npos, ask(p, R"({"vrrp":{"role":"backup"}})")
                                     .find("\"error\":\"VRRP is disabled, ignore request\""));
    EXPECT_TRUE(testsupport::port_open(p.listen_port));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// What a restore would read of the folder (every name but the hidden
// temporary files of the writer) that is not a whole domain backup named
// after its file: the names, each with what is wrong.
std::vector<std::string> broken_backups(const LogFolder& folder)
{
    std::vector<std::string> broken;
    for (const std::string& name : folder.names()) {
        if (name[0] == '.')
            continue;
        const std::string text = LogFolder::read(folder / name);
        yajson::ParseResult parsed = yajson::parse(text, {});
        const yajson::JsonValue& v = parsed.value;
        const yajson::JsonValue* domain = v.is_object() ? v.as_object().find("name") : nullptr;
        bool whole = !parsed.error && domain && domain->is_string() &&
                     std::string(domain->as_string()) + ".json" == name;
        for (const char* list : {"aps", "unanswered-aps", "deleted-aps"}) {
            const yajson::JsonValue* aps = whole ? v.as_object().find(list) : nullptr;
            whole = whole && aps && aps->is_array();
        }
        if (!whole)
            broken.push_back(name + ": " + std::to_string(text.size()) + " bytes");
    }
    return broken;
}

TEST(ProgramVrrp, AServerKilledWhileItWritesBackupsLeavesEveryBackupFileWhole)
{
    // Eight domains of three APs each (three radios of four VAPs): a run
    // writes eight files of some tens of kilobytes, one after the other.
    constexpr int kDomains = 8;
    constexpr int kApsPerDomain = 3;
    std::string domains = "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,"
                          "\"away_timeout\":3600}],\"domains\":[";
    for (int d = 0; d < kDomains; ++d)
        domains += std::string(d ? "," : "") + "{\"domain\":\"d" + std::to_string(d) +
                   "\",\"pattern\":\"calm\"}";
    domains += "]";
    // One backup folder for every run: each run starts from the files of
    // the one killed before it.
    LogFolder shared;
    const std::string folder_setting = ",\"vrrp_backup_path\":\"" + shared.path() + "\"";

    // Four runs are killed as soon as their backup run shows; the last one
    // only once every domain has its file.
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        WendaraProcess p;
        ASSERT_TRUE(serve_master(p, 1, domains, folder_setting));
        // A master at start restores the domain of every file, its APs
        // (one at least: a run waits for the domain's first subscription)
        // deleted until they come back.
        std::vector<std::string> expected_domains;
        for (const std::string& name : shared.names())
            if (name[0] != '.')
                expected_domains.push_back(name.substr(0, name.size() - 5));
        std::vector<std::string> restored;
        const std::string list = ask(p, R"({"rrm":{}})");
        yajson::ParseResult parsed = yajson::parse(list, {});
        ASSERT_FALSE(parsed.error) << list;
        for (const yajson::JsonValue& entry :
             parsed.value.as_object().find("domains")->as_array()) {
            const yajson::JsonObject& domain = entry.as_object();
            restored.push_back(std::string(domain.find("name")->as_string()));
            EXPECT_EQ(0, domain.find("ap-count")->as_integer()) << list;
            EXPECT_LE(1, domain.find("deleted-ap-count")->as_integer()) << list;
        }
        std::sort(restored.begin(), restored.end());
        EXPECT_EQ(expected_domains, restored);

        // A file written again has a new inode or a new modification time.
        auto signature = [&](const std::string& name) {
            struct stat st {};
            if (::stat((shared / name).c_str(), &st) != 0)
                return std::string();
            return std::to_string(st.st_ino) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                   std::to_string(st.st_mtim.tv_nsec);
        };
        std::map<std::string, std::string> before;
        for (const std::string& name : shared.names())
            before[name] = signature(name);

        // A reader that looks at the files all along, as a restore on
        // another server might.
        std::atomic<bool> reading{true};
        std::vector<std::string> torn;
        std::thread reader([&] {
            while (reading.load()) {
                for (const std::string& bad : broken_backups(shared))
                    torn.push_back(bad);
                std::this_thread::sleep_for(1ms);
            }
        });

        std::vector<std::unique_ptr<ApSimulator>> aps;
        for (int d = 0; d < kDomains; ++d)
            for (int a = 0; a < kApsPerDomain; ++a) {
                char mac[18];
                std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:00", d * kApsPerDomain + a + 1);
                aps.push_back(std::make_unique<ApSimulator>(
                    ApSpec::typical(mac, "d" + std::to_string(d), 3, 4)));
                ASSERT_TRUE(subscribe(*aps.back(), p.listen_port));
            }

        // Killed as soon as the run shows: a file that is new (a temporary
        // file, or a domain's first) or written again.
        const bool last = round == kRounds - 1;
        const bool seen = testsupport::wait_until(
            [&] {
                if (last) {
                    size_t whole = 0;
                    for (const std::string& name : shared.names())
                        whole += name[0] != '.' && before[name] != signature(name);
                    return whole == kDomains;
                }
                for (const std::string& name : shared.names()) {
                    auto it = before.find(name);
                    if (it == before.end() || it->second != signature(name))
                        return true;
                }
                return false;
            },
            30s);
        p.signal(SIGKILL);
        p.wait(30s);
        reading = false;
        reader.join();
        EXPECT_TRUE(seen) << p.all_logs_text();
        EXPECT_EQ(std::vector<std::string>{}, torn);
        EXPECT_EQ(std::vector<std::string>{}, broken_backups(shared));
    }
    size_t files = 0;
    for (const std::string& name : shared.names())
        files += name[0] != '.';
    EXPECT_EQ(static_cast<size_t>(kDomains), files);
}

// The backup of a domain of the longest name a domain may have (231 bytes)
// is written: its temporary file's name does not grow with the domain's.
TEST(ProgramVrrp, ADomainOfTheLongestNameIsBackedUp)
{
    const std::string name(231, 'l');
    WendaraProcess p;
    ASSERT_TRUE(start_vrrp_server(
        p, "MASTER", 1,
        "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,"
        "\"away_timeout\":3600}],\"domains\":[{\"domain\":\"" + name + "\",\"pattern\":\"calm\"}]"))
        << p.stderr_text();
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.all_logs_text();
    ApSpec spec = ap_a();
    spec.domain = name;
    ApSimulator a(spec);
    ASSERT_TRUE(subscribe(a, p.listen_port));
    const std::string file = p.backup_path() + "/" + name + ".json";
    ASSERT_TRUE(testsupport::wait_until([&] { return LogFolder::exists(file); }, 30s))
        << p.all_logs_text();
    EXPECT_EQ(0u, LogFolder::read(file).find("{\"name\":\"" + name + "\",\"rrm-status\":0,"));
    EXPECT_EQ(std::vector<std::string>{name + ".json"}, p.work().names("backup"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A backup file that cannot be written (the backup path is a regular file)
// used to log one Error per domain every vrrp_timeout for ever. The retries
// now come further and further apart (vrrp_timeout 1 s: 1, 2, 4 s ...), the
// failure is reported once, and its end once.
TEST(ProgramVrrp, BackupWritesThatKeepFailingAreRetriedFurtherApartAndReportedOnce)
{
    WendaraProcess p;
    p.work().write("backup", "not a folder\n");
    ASSERT_TRUE(serve_master(p, 1));
    ApSimulator a(ap_a());
    ASSERT_TRUE(subscribe(a, p.listen_port));

    const std::string retried = "DEBUG server/VrrpWorker.cpp retry_later: Backup of 1 domain(s) "
                                "retried in ";
    ASSERT_TRUE(p.wait_for_log(retried + "4 s\n", 60s)) << p.all_logs_text();
    const std::string file = p.backup_path() + "/site.json";
    const std::string error = "ERROR server/VrrpWorker.cpp make_domains_backup: Error writing "
                              "backup file for domain site failed with error code: 20. "
                              "Filename: " + file + "\n";
    std::string log = p.all_logs_text();
    const size_t one = log.find(retried + "1 s\n"), two = log.find(retried + "2 s\n"),
                 four = log.find(retried + "4 s\n");
    ASSERT_NE(std::string::npos, one) << log;
    EXPECT_LT(one, two);
    EXPECT_LT(two, four);

    // The way is cleared: the next retry writes the file.
    ASSERT_EQ(0, ::unlink(p.backup_path().c_str()));
    ASSERT_EQ(0, ::mkdir(p.backup_path().c_str(), 0750));
    ASSERT_TRUE(testsupport::wait_until([&] { return LogFolder::exists(file); }, 60s))
        << p.all_logs_text();
    ASSERT_TRUE(p.wait_for_log("INFO server/VrrpWorker.cpp make_domains_backup: Backup file for "
                               "domain site written again. Filename: " + file + "\n"))
        << p.all_logs_text();
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    log = p.all_logs_text();
    size_t errors = 0;
    for (size_t at = 0; (at = log.find(error, at)) != std::string::npos; ++at)
        ++errors;
    EXPECT_EQ(1u, errors) << log;
}

// A writer killed between its write and its rename leaves a hidden
// temporary file; the next start removes those of this host's writers that
// are gone, and nothing else of the folder: those of other hosts (or of
// earlier versions, which named no host) go only once this node has seen
// them unchanged for an hour (the test after this one). A backup node
// started on another host used to take the master's temporary file for a
// dead writer's (its pid ran nowhere there) and delete it as it was
// written: the master's write failed and came again seconds later.
TEST(ProgramVrrp, TemporaryFilesOfKilledBackupWritersAreRemovedAtStart)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string gone = std::to_string(child);
    // The program runs on this host, in this pid namespace.
    const std::string here = ".backup." + backup_files::host_tag() + ".";
    const std::string there =
        backup_files::host_tag() == "0123456789abcdef" ? ".backup.fedcba9876543210."
                                                       : ".backup.0123456789abcdef.";

    WendaraProcess p;
    ::mkdir(p.backup_path().c_str(), 0750);
    // Left unchanged for two hours, as their times say: not this node's to
    // judge at its start.
    const std::vector<std::string> old_stale = {".backup." + gone + ".a1B2c3",
                                                ".site.json.Xy12Zw", there + "1.a1B2c3"};
    const std::vector<std::string> stale = {here + gone + ".a1B2c4"};
    // A live writer's (pid 1 runs), another host's being written (its pid
    // means nothing here), the domain's file, something else.
    const std::vector<std::string> kept = {".keep", here + "1.a1B2c3", there + gone + ".a1B2c3",
                                           "site.json"};
    const time_t two_hours_ago = std::time(nullptr) - 7200;
    for (const auto& name : old_stale) {
        const std::string path = p.work().write("backup/" + name, std::string(1000, 'x'));
        const timespec times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << name;
    }
    for (const auto& name : stale)
        p.work().write("backup/" + name, std::string(1000, 'x'));
    for (const auto& name : kept)
        p.work().write("backup/" + name, "{}");
    // As backup the server writes no backups of its own meanwhile.
    ASSERT_TRUE(serve_backup(p, 1));
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), old_stale.begin(), old_stale.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, p.work().names("backup"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A backup node of another host whose wall clock was two hours ahead took
// the master's temporary file, written a moment before, for one two hours
// old (its clock less the file's time) and deleted it as the master wrote
// it: the master's write failed. The node judges another host's temporary
// by what it has seen of it: unchanged for an hour of its own monotonic
// clock (backup_files::TemporaryWatch, tests/unit/TemporaryWatch_test.cpp).
// Here the master's write in progress is a temporary file under its name
// (its host tag and pid, as a master's writer names it), written while the
// node starts in a pid namespace of its own, its clock two hours ahead;
// and the master's own writes go on beside the node.
TEST(ProgramVrrp, ANodeWhoseClockIsAheadLeavesTheMastersTemporaryFileAlone)
{
    WendaraProcess master;
    ASSERT_TRUE(serve_master(master, 1));
    ApSimulator a(ap_a());
    ASSERT_TRUE(subscribe(a, master.listen_port));
    const std::string file = master.backup_path() + "/site.json";
    ASSERT_TRUE(testsupport::wait_until([&] { return LogFolder::exists(file); }, 30s))
        << master.all_logs_text();
    // The master runs on this host, in this pid namespace.
    const std::string writing = ".backup." + backup_files::host_tag() + "." +
                                std::to_string(master.pid()) + ".Wr1tEs";
    master.work().write("backup/" + writing, "{\"name\":\"site\",\"rrm-status\":0,");

    WendaraProcess node;
    node.use_own_pid_namespace();
    node.set_environment({std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT,
                          "WENDARA_TEST_CLOCK_SHIFT=7200"},
                         "verify_asan_link_order=0");
    ASSERT_TRUE(start_vrrp_server(node, "BACKUP", 1, kSiteDomains,
                                  ",\"vrrp_backup_path\":\"" + master.backup_path() + "\""))
        << node.stderr_text();
    ASSERT_TRUE(node.wait_for_log("try to switch VRRP role to the same: backup -> backup\n"))
        << node.all_logs_text();
    EXPECT_TRUE(LogFolder::exists(master.backup_path() + "/" + writing));
    // The node has looked at the folder: the file is watched, not removed.
    EXPECT_TRUE(node.wait_for_log("\": 1 temporary file(s) of other writers watched\n"))
        << node.all_logs_text();
    EXPECT_TRUE(LogFolder::exists(master.backup_path() + "/" + writing));

    // The master's own writes go on: B's arrival is in the next file.
    ApSimulator b(ap_b());
    ASSERT_TRUE(subscribe(b, master.listen_port));
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return LogFolder::read(file).find("\"02:00:00:00:02:00\"") != std::string::npos; },
        30s))
        << master.all_logs_text();
    EXPECT_TRUE(LogFolder::exists(master.backup_path() + "/" + writing));
    EXPECT_EQ(std::string::npos, master.all_logs_text().find("could not be written"));
    EXPECT_EQ(std::string::npos,
              node.all_logs_text().find("temporary file(s) of other writers, seen unchanged"));
    node.interrupt();
    EXPECT_EQ(0, node.wait(30s).code) << node.stderr_text();
    master.interrupt();
    EXPECT_EQ(0, master.wait(30s).code) << master.stderr_text();
}

// The Warning and Error records of a restore, one line each.
std::vector<std::string> problems_of(const std::string& log)
{
    std::vector<std::string> problems;
    for (size_t at = 0, end = 0; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.rfind("ERROR", 0) == 0 || line.rfind("WARNING", 0) == 0)
            problems.push_back(line);
    }
    return problems;
}

// Every restore of a domain of two-radio APs wrote a Warning: the backup
// holds each AP's third radio slot, never reported, as the server keeps it
// (off, band 0, channel 0), and the restore found fault with it ("radio
// restore without band ...", one held-back record per AP), which reads as
// damaged backups after a failover. A healthy switch to backup and back,
// and a file of that form written by an earlier version, restore without a
// Warning; a radio record that really lacks its band still gets one.
TEST(ProgramVrrp, AHealthyRestoreOfTwoRadioApsWritesNoWarning)
{
    const std::string same_role =
        "WARNING server/lib/RRM.cpp update_vrrp_role: try to switch VRRP role to the same: "
        "backup -> backup";
    {
        SCOPED_TRACE("a switch to backup and back");
        WendaraProcess p;
        ASSERT_TRUE(serve_master(p, 1));
        ApSimulator a(ap_a());
        ASSERT_TRUE(subscribe(a, p.listen_port));
        const std::string file = p.backup_path() + "/site.json";
        ASSERT_TRUE(testsupport::wait_until([&] { return LogFolder::exists(file); }, 30s))
            << p.all_logs_text();
        // Radio 2 of A, never reported, is in the file as the server keeps it.
        ASSERT_NE(std::string::npos,
                  LogFolder::read(file).find(R"("radio-mac-count":16,"status":0,)"))
            << LogFolder::read(file);
        const std::string success = header() + ",\"status\":\"success\"}";
        ASSERT_EQ(success, ask(p, R"({"vrrp":{"role":"backup"}})"));
        ASSERT_EQ(success, ask(p, R"({"vrrp":{"role":"master"}})"));
        ASSERT_TRUE(domain_counts_become(p, 0, 0, 1)) << ask(p, R"({"rrm":{}})");
        ApSimulator again(ap_a());
        EXPECT_TRUE(subscribe(again, p.listen_port));
        EXPECT_EQ(std::vector<std::string>{}, problems_of(p.all_logs_text()));
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
    // A's element as an earlier version wrote it (kBackupA, third slot and
    // all), and AP C's, whose radio 2 says it is on but has neither band nor
    // channel: damaged.
    std::string damaged = kBackupA;
    for (size_t at = 0; (at = damaged.find("02:00:00:00:01:", at)) != std::string::npos;)
        damaged.replace(at, 15, "02:00:00:00:03:");
    for (size_t at = 0; (at = damaged.find("SN-A", at)) != std::string::npos;)
        damaged.replace(at, 4, "SN-C");
    const std::string off_slot = R"("mac-offset":32,"radio-mac-count":16,"status":0,)";
    ASSERT_NE(std::string::npos, damaged.find(off_slot));
    damaged.replace(damaged.find(off_slot), off_slot.size(),
                    R"("mac-offset":32,"radio-mac-count":16,"status":1,)");
    struct Case {
        const char* what;
        std::string aps;
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"a file of an earlier version", kBackupA, {same_role}},
        {"and a damaged radio record", kBackupA + "," + damaged,
         {same_role,
          "WARNING server/lib/RRM.cpp restore_domain: Restore of domains from backup: 1 Warning "
          "and Error record(s) held back, the first: radio restore without band and band cannot "
          "be inferred: mac=02:00:00:00:03:20 id=2 channel=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WendaraProcess p;
        ::mkdir(p.backup_path().c_str(), 0750);
        p.work().write("backup/site.json",
                       R"({"name":"site","rrm-status":0,"fbt-status":0,"aps":[)" + c.aps +
                           R"(],"unanswered-aps":[],"deleted-aps":[]})");
        ASSERT_TRUE(serve_backup(p, 1));
        ASSERT_EQ(header() + ",\"status\":\"success\"}", ask(p, R"({"vrrp":{"role":"master"}})"));
        EXPECT_EQ(header() + ",\"deleted-ap\":" + kLinksA + "}",
                  ask(p, R"({"rrm":{"domain":"site","ap":"02:00:00:00:01:00","fbt-links":1}})"));
        EXPECT_EQ(c.problems, problems_of(p.all_logs_text()));
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
}

// ------------------------------------------------- the switch to master

// AP k of generated domain d: base MAC 02:dd:00:KK:kk:00 (48 addresses),
// radio 0 on channel 6 and radio 1 on channel 36, four VAPs "ssid0".."ssid3"
// each with 802.11r, its key, and links to the same VAP of the next
// `links` APs of the domain.
testsupport::BackupAp generated_ap(int d, int k, int links, int aps)
{
    auto mac_of = [&](int n, int radio, int vap) {
        char text[18];
        std::snprintf(text, sizeof text, "02:%02X:00:%02X:%02X:%02X", d & 0xff, (n >> 8) & 0xff,
                      n & 0xff, radio * 16 + vap);
        return std::string(text);
    };
    testsupport::BackupAp ap;
    ap.mac = mac_of(k, 0, 0);
    ap.serial = "SN-" + ap.mac;
    for (int r = 0; r < 2; ++r) {
        testsupport::BackupRadio radio;
        radio.id = r;
        radio.channel = r == 0 ? 6 : 36;
        radio.band = r == 0 ? 2 : 5;
        radio.available = r == 0 ? "1,6,11" : "36,40,44,48";
        for (int v = 0; v < 4; ++v) {
            testsupport::BackupVap vap;
            vap.id = v;
            vap.ssid = "ssid" + std::to_string(v);
            vap.mac = mac_of(k, r, v);
            vap.r0 = ap.serial;
            vap.r1 = vap.mac;
            vap.key = "KEY" + std::to_string(r) + std::to_string(v) + "abcdefghijklm";
            for (int l = 1; l <= links; ++l) {
                const int other = (k + l) % aps;
                vap.links.push_back({"SN-" + mac_of(other, 0, 0), mac_of(other, r, v),
                                     "KEY" + std::to_string(r) + std::to_string(v) +
                                         "abcdefghijklm"});
            }
            radio.vaps.push_back(vap);
        }
        ap.radios.push_back(radio);
    }
    return ap;
}

// The backup file of generated domain d ("d<d>") with `aps` APs, all in
// "aps" as a master writes them while they are connected.
std::string generated_domain(int d, int aps, int links)
{
    std::vector<std::string> elements;
    for (int k = 0; k < aps; ++k)
        elements.push_back(generated_ap(d, k, links, aps).json());
    return "{\"name\":\"d" + std::to_string(d) + "\",\"rrm-status\":0,\"fbt-status\":0," +
           testsupport::backup_list("aps", elements) + ",\"unanswered-aps\":[],\"deleted-aps\":[]}";
}

// The MACs of the APs of a backup file, of its three lists together; empty
// when it does not parse.
std::set<std::string> backed_up_macs(const std::string& text, const char* only_list = nullptr)
{
    std::set<std::string> macs;
    yajson::ParseResult parsed = yajson::parse(text, {});
    if (parsed.error || !parsed.value.is_object())
        return macs;
    for (const char* list : {"aps", "unanswered-aps", "deleted-aps"}) {
        if (only_list && std::string(only_list) != list)
            continue;
        const yajson::JsonValue* aps = parsed.value.as_object().find(list);
        if (!aps || !aps->is_array())
            continue;
        for (const yajson::JsonValue& ap : aps->as_array())
            if (ap.is_object())
                if (const yajson::JsonValue* mac = ap.as_object().find("mac"))
                    if (mac->is_string())
                        macs.insert(std::string(mac->as_string()));
    }
    return macs;
}

// Per domain of the domain list: {active, unanswered, deleted}.
std::map<std::string, std::vector<int64_t>> domain_counts(const WendaraProcess& p)
{
    std::map<std::string, std::vector<int64_t>> counts;
    yajson::ParseResult parsed = yajson::parse(ask(p, R"({"rrm":{}})"), {});
    if (parsed.error || !parsed.value.is_object())
        return counts;
    const yajson::JsonValue* list = parsed.value.as_object().find("domains");
    if (!list || !list->is_array())
        return counts;
    for (const yajson::JsonValue& entry : list->as_array()) {
        const yajson::JsonObject& domain = entry.as_object();
        counts[std::string(domain.find("name")->as_string())] = {
            domain.find("ap-count")->as_integer(), domain.find("unanswered-ap-count")->as_integer(),
            domain.find("deleted-ap-count")->as_integer()};
    }
    return counts;
}

// One AP per domain that tries to come back every few milliseconds, from
// before the AP port opens, as APs do after a failover, until its
// subscription is answered "success"; it then stays connected.
class Reconnecting {
public:
    Reconnecting(int port, std::vector<ApSpec> aps) : port_(port)
    {
        for (ApSpec& spec : aps)
            threads_.emplace_back([this, spec] { run(spec); });
    }
    ~Reconnecting()
    {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }
    size_t subscribed() const { return subscribed_; }

private:
    void run(const ApSpec& spec)
    {
        while (!stop_) {
            auto ap = std::make_unique<ApSimulator>(spec);
            if (ap->connect(port_) && ap->subscribe()) {
                const std::string response = ap->wait_for("subscribe-response", 5000).value_or("");
                if (response.find("\"status\":\"success\"") != std::string::npos) {
                    ++subscribed_;
                    std::lock_guard<std::mutex> hold(mutex_);
                    kept_.push_back(std::move(ap));
                    return;
                }
            }
            std::this_thread::sleep_for(3ms);
        }
    }

    const int port_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> subscribed_{0};
    std::mutex mutex_;
    std::vector<std::unique_ptr<ApSimulator>> kept_;
    std::vector<std::thread> threads_;
};

// Ten domains of 100 backed-up APs each; the first AP of every domain keeps
// trying to come back while the node becomes master. Each early AP's
// subscription used to make its domain's worker before the restore reached
// the domain, whose backup was then ignored: the domain held that AP alone,
// and a second later its backup file held it alone too (10 of 10 domains
// lost 99 APs on the switch, 9 of 10 at a start from "MASTER"). Every
// domain is now restored before the AP port opens.
TEST(ProgramVrrp, ApsThatComeBackWhileTheNodeBecomesMasterFindEveryRestoredAp)
{
    constexpr int kDomains = 10;
    constexpr int kAps = 100;
    std::vector<std::string> files;
    std::vector<std::set<std::string>> expected;
    for (int d = 0; d < kDomains; ++d) {
        files.push_back(generated_domain(d, kAps, 4));
        expected.push_back(backed_up_macs(files.back()));
        ASSERT_EQ(static_cast<size_t>(kAps), expected.back().size());
    }
    for (const bool at_start : {false, true}) {
        SCOPED_TRACE(at_start ? "a start from \"MASTER\"" : "the switch of a backup");
        WendaraProcess p;
        ::mkdir(p.backup_path().c_str(), 0750);
        for (int d = 0; d < kDomains; ++d)
            p.work().write("backup/d" + std::to_string(d) + ".json", files[d]);
        std::vector<ApSpec> early;
        for (int d = 0; d < kDomains; ++d) {
            const testsupport::BackupAp first = generated_ap(d, 0, 0, kAps);
            early.push_back(ApSpec::typical(first.mac, "d" + std::to_string(d), 2, 4));
        }
        Reconnecting aps(p.listen_port, early);
        ASSERT_TRUE(start_vrrp_server(p, at_start ? "MASTER" : "BACKUP", 1,
                                      numbered_domains_config(kDomains)))
            << p.stderr_text();
        if (!at_start) {
            ASSERT_TRUE(p.wait_for_log("try to switch VRRP role to the same: backup -> backup\n"))
                << p.all_logs_text();
            EXPECT_EQ(header() + ",\"status\":\"success\"}", ask(p, R"({"vrrp":{"role":"master"}})"));
        }
        ASSERT_TRUE(testsupport::wait_until([&] { return aps.subscribed() == kDomains; }, 60s))
            << aps.subscribed() << "\n" << p.all_logs_text();

        // Each domain: the AP that came back active, the 99 others waiting.
        std::map<std::string, std::vector<int64_t>> want;
        for (int d = 0; d < kDomains; ++d)
            want["d" + std::to_string(d)] = {1, 0, kAps - 1};
        EXPECT_EQ(want, domain_counts(p));

        // The return is a change: each file is written again, with the AP
        // that came back in "aps" and every AP of the backup kept.
        for (int d = 0; d < kDomains; ++d) {
            SCOPED_TRACE("d" + std::to_string(d));
            const std::string file = p.backup_path() + "/d" + std::to_string(d) + ".json";
            std::string text;
            EXPECT_TRUE(testsupport::wait_until(
                [&] {
                    text = LogFolder::read(file);
                    return backed_up_macs(text, "aps") ==
                           std::set<std::string>{early[d].mac};
                },
                30s))
                << backed_up_macs(text, "aps").size();
            const std::set<std::string> kept = backed_up_macs(text);
            EXPECT_TRUE(expected[d] == kept) << kept.size() << " APs kept";
        }
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
}

// A file that cannot be read, is empty, does not parse or names a domain the
// configuration does not have is skipped with an Error; the other domains
// are restored and the node serves as master. A named pipe used to hang the
// switch until someone wrote to it (the TCP API answered nothing
// meanwhile): only regular files are read, and no open waits. A copy of a
// domain's backup under another name was restored in the folder's order,
// and a one-AP copy won over the domain's own file: the domain's own file
// is restored first now.
TEST(ProgramVrrp, ASwitchToMasterSkipsTheBackupFilesItCannotRestore)
{
    WendaraProcess p;
    ::mkdir(p.backup_path().c_str(), 0750);
    // Copies of d0 with one AP, made before and after its own file: one of
    // them comes first in the folder's order, whatever that is.
    p.work().write("backup/a-copy.json", generated_domain(0, 1, 0));
    p.work().write("backup/d0.json", generated_domain(0, 2, 1));
    p.work().write("backup/z-copy.json", generated_domain(0, 1, 0));
    p.work().write("backup/d1.json", generated_domain(1, 2, 1).substr(0, 300));
    p.work().write("backup/empty.json", "");
    ::mkdir((p.backup_path() + "/folder.json").c_str(), 0750);
    ASSERT_EQ(0, ::mkfifo((p.backup_path() + "/pipe.json").c_str(), 0600));
    p.work().write("backup/d7.json", generated_domain(7, 2, 1));
    ASSERT_TRUE(serve_backup(p, 1, numbered_domains_config(2)));

    EXPECT_EQ(header() + ",\"status\":\"success\"}", ask(p, R"({"vrrp":{"role":"master"}})"));
    EXPECT_TRUE(p.wait_for_port(p.listen_port));
    EXPECT_EQ(header() + R"(,"role":"master","status":"success"})", ask(p, R"({"vrrp":{}})"));
    const std::map<std::string, std::vector<int64_t>> want = {{"d0", {0, 0, 2}}};
    EXPECT_EQ(want, domain_counts(p));

    const std::string dir = p.backup_path();
    const std::string log = p.all_logs_text();
    for (const std::string& record :
         {"ERROR server/VrrpWorker.cpp restore_file: Backup file " + dir + "/d1.json does not parse: ",
          "ERROR server/VrrpWorker.cpp restore_file: Backup file " + dir +
              "/empty.json is empty: not restored.\n",
          "ERROR server/VrrpWorker.cpp restore_file: Reading backup file " + dir +
              "/folder.json failed: Is a directory\n",
          "ERROR server/VrrpWorker.cpp restore_file: Backup file " + dir +
              "/d7.json: its domain was not restored.\n",
          "ERROR server/VrrpWorker.cpp restore_file: Backup file " + dir +
              "/pipe.json is not a regular file: not restored.\n",
          "ERROR server/VrrpWorker.cpp restore_file: Backup file " + dir +
              "/a-copy.json: its domain was not restored.\n",
          "ERROR server/VrrpWorker.cpp restore_file: Backup file " + dir +
              "/z-copy.json: its domain was not restored.\n",
          // The unknown domain's own record, in the restore's one record.
          std::string("ERROR server/lib/RRM.cpp restore_domain: Restore of domains from backup: 1 "
                      "Warning and Error record(s) held back, the first: Exception at processing "
                      "message for domain 'd7': ")})
        EXPECT_NE(std::string::npos, log.find(record)) << record << "\n" << log;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A master whose quiet period is the longest (no backup run of its own
// during a test) with `count` APs of domain "site" subscribed; their MACs in
// `macs`.
void start_master_with_site_aps(WendaraProcess& p, int count,
                                std::vector<std::unique_ptr<ApSimulator>>& aps,
                                std::set<std::string>& macs)
{
    ASSERT_TRUE(serve_master(p, 60));
    for (int i = 1; i <= count; ++i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:00", i & 0xff);
        aps.push_back(std::make_unique<ApSimulator>(ApSpec::typical(mac, "site", 2, 2)));
        ASSERT_TRUE(subscribe(*aps.back(), p.listen_port));
        macs.insert(mac);
    }
}

// A planned switch to backup used to drop what changed within the last
// vrrp_timeout: five APs subscribed a moment before it were in no file, and
// the next master restored none of them. The pending backups are now
// written before the domain workers stop.
TEST(ProgramVrrp, APlannedSwitchToBackupWritesThePendingBackupsFirst)
{
    WendaraProcess p;
    std::vector<std::unique_ptr<ApSimulator>> aps;
    std::set<std::string> macs;
    ASSERT_NO_FATAL_FAILURE(start_master_with_site_aps(p, 5, aps, macs));
    const std::string file = p.backup_path() + "/site.json";
    EXPECT_FALSE(LogFolder::exists(file));

    EXPECT_EQ(header() + ",\"status\":\"success\"}", ask(p, R"({"vrrp":{"role":"backup"}})"));
    // Written by the time the switch answers.
    EXPECT_EQ(macs, backed_up_macs(LogFolder::read(file), "aps"));

    EXPECT_EQ(header() + ",\"status\":\"success\"}", ask(p, R"({"vrrp":{"role":"master"}})"));
    const std::map<std::string, std::vector<int64_t>> want = {{"site", {0, 0, 5}}};
    EXPECT_EQ(want, domain_counts(p));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A shutdown is planned too: SIGINT used to end the domain workers with the
// last quiet period's changes unwritten. SIGTERM, which service managers and
// a machine's shutdown send, ended the process at once: the backup of the
// APs that had just subscribed was never written, and the log file stayed
// under its live name. Both stop the server in order now.
TEST(ProgramVrrp, AShutdownWritesThePendingBackupsFirst)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        WendaraProcess p;
        std::vector<std::unique_ptr<ApSimulator>> aps;
        std::set<std::string> macs;
        ASSERT_NO_FATAL_FAILURE(start_master_with_site_aps(p, 5, aps, macs));
        const std::string file = p.backup_path() + "/site.json";
        EXPECT_FALSE(LogFolder::exists(file));

        p.signal(signal);
        const WendaraProcess::Exit exit = p.wait(30s);
        EXPECT_TRUE(exit.exited) << "ended by signal " << exit.code;
        EXPECT_EQ(0, exit.code) << p.stderr_text();
        EXPECT_EQ(macs, backed_up_macs(LogFolder::read(file), "aps"));
        EXPECT_FALSE(LogFolder::exists(p.log() / "wendara.log"));
        EXPECT_NE(std::string::npos, p.all_logs_text().find("Shutting down.\n"));
    }
}

// AP X subscribes and leaves (the domain keeps it as deleted); AP Y, whose
// radio 1 has X's base MAC for its MAC, subscribes and stays. Each backup
// run used to read X by that MAC, found Y among the active APs, took that
// for an AP caught moving and gave up the whole domain, again and again:
// none of the APs that joined afterwards ever reached the file. Each AP is
// now read by its base MAC from its own list.
TEST(ProgramVrrp, AnApWhoseRadioMacIsAnotherApsBaseMacHoldsNoBackupBack)
{
    WendaraProcess p;
    ASSERT_TRUE(serve_master(p, 1));
    {
        ApSimulator x(ApSpec::typical("02:00:00:00:10:00", "site", 1, 1));
        ASSERT_TRUE(subscribe(x, p.listen_port));
        x.drop();
    }
    ASSERT_TRUE(domain_counts_become(p, 0, 0, 1));
    ApSimulator y(ApSpec::typical("02:00:00:00:0F:F0", "site", 2, 1));
    ASSERT_TRUE(subscribe(y, p.listen_port));
    std::set<std::string> active = {"02:00:00:00:0F:F0"};
    std::vector<std::unique_ptr<ApSimulator>> later;
    for (int i = 1; i <= 5; ++i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:00", 0x20 + i);
        later.push_back(std::make_unique<ApSimulator>(ApSpec::typical(mac, "site", 1, 1)));
        ASSERT_TRUE(subscribe(*later.back(), p.listen_port));
        active.insert(mac);
    }
    const std::string file = p.backup_path() + "/site.json";
    std::string text;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            text = LogFolder::read(file);
            return backed_up_macs(text, "aps") == active &&
                   backed_up_macs(text, "deleted-aps") ==
                       std::set<std::string>{"02:00:00:00:10:00"};
        },
        20s))
        << text;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// Waits until the backup file holds exactly these APs (in its three lists
// together); the text last read is left in `text`.
// With `online`, its "aps" (the APs online when it was written) must be
// those.
bool file_becomes(const std::string& file, const std::set<std::string>& macs, std::string& text,
                  std::chrono::milliseconds timeout = 60s,
                  const std::set<std::string>* online = nullptr)
{
    return testsupport::wait_until(
        [&] {
            text = LogFolder::read(file);
            return backed_up_macs(text) == macs &&
                   (!online || backed_up_macs(text, "aps") == *online);
        },
        timeout);
}

// A change of settings that restarts domain workers on a master: `change`
// is the request. Five APs subscribe, three of them leave (kept as deleted)
// and the file holds them; a sixth joins just before the change. The
// workers used to be dropped and nothing restored: every AP that was away
// was gone, and once the others came back the file held them alone. Now the
// domain's next worker gets the stopped one's state before its APs are
// served again, and the file is written from it.
void away_aps_outlive(const std::string& change)
{
    WendaraProcess p;
    const std::string domains =
        "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,\"away_timeout\":3600},"
        "{\"pattern\":\"still\",\"use_optimization_event\":0,\"away_timeout\":3600}],"
        "\"domains\":[{\"domain\":\"site\",\"pattern\":\"calm\"}]";
    ASSERT_TRUE(serve_master(p, 2, domains));
    std::vector<ApSpec> specs;
    std::set<std::string> macs;
    for (int i = 1; i <= 6; ++i) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02X:00", 0x30 + i);
        specs.push_back(ApSpec::typical(mac, "site", 1, 1));
        macs.insert(mac);
    }
    std::vector<std::unique_ptr<ApSimulator>> aps;
    for (int i = 0; i < 5; ++i) {
        aps.push_back(std::make_unique<ApSimulator>(specs[i]));
        ASSERT_TRUE(subscribe(*aps.back(), p.listen_port));
    }
    for (int i = 2; i < 5; ++i)
        aps[i]->drop();
    ASSERT_TRUE(domain_counts_become(p, 2, 0, 3));
    const std::string file = p.backup_path() + "/site.json";
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return backed_up_macs(LogFolder::read(file), "deleted-aps").size() == 3; }, 20s));
    aps.push_back(std::make_unique<ApSimulator>(specs[5]));
    ASSERT_TRUE(subscribe(*aps.back(), p.listen_port));

    const std::string reply = ask(p, change);
    EXPECT_NE(std::string::npos, reply.find("\"invalid_parameters\":[]")) << reply;
    EXPECT_EQ(std::string::npos, reply.find("failure")) << reply;
    // Every AP back from the file, the active ones as deleted: their
    // connections went with their workers.
    EXPECT_TRUE(domain_counts_become(p, 0, 0, 6)) << ask(p, R"({"rrm":{}})");
    // One comes back: a change, and the file holds every AP again.
    ApSimulator back(specs[0]);
    ASSERT_TRUE(subscribe(back, p.listen_port));
    std::string text;
    const std::set<std::string> online{specs[0].mac};
    EXPECT_TRUE(file_becomes(file, macs, text, 20s, &online)) << text;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

TEST(ProgramVrrp, AChangeOfTheServerSectionOnAMasterKeepsTheApsThatAreAway)
{
    away_aps_outlive(
        R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_timeout":1}}})");
}

TEST(ProgramVrrp, AChangeOfADomainsPatternKeepsItsApsThatAreAway)
{
    away_aps_outlive(
        R"({"cfg":{"operation":"set","level":"pattern","pattern":"calm","config":{"dca_threshold":30}}})");
}

TEST(ProgramVrrp, ADomainMovedToAnotherPatternKeepsItsApsThatAreAway)
{
    away_aps_outlive(
        R"({"cfg":{"operation":"set","level":"domain","domain":"site","config":{"pattern":"still"}}})");
}

// ---------------------------------------------- a restart keeps the domains

// AP k of domain number d: one radio, one VAP, MAC 02:00:00:<d>:<k>:00.
std::vector<ApSpec> numbered_aps(const std::string& domain, int d, int first, int count)
{
    std::vector<ApSpec> specs;
    for (int k = first; k < first + count; ++k) {
        char mac[18];
        std::snprintf(mac, sizeof mac, "02:00:00:%02X:%02X:00", d & 0xff, k & 0xff);
        specs.push_back(ApSpec::typical(mac, domain, 1, 1));
    }
    return specs;
}

std::set<std::string> macs_of(const std::vector<ApSpec>& specs)
{
    std::set<std::string> macs;
    for (const ApSpec& spec : specs)
        macs.insert(spec.mac);
    return macs;
}

std::set<std::string> macs_of(const std::vector<ApSpec>& a, const std::vector<ApSpec>& b)
{
    std::set<std::string> macs = macs_of(a);
    const std::set<std::string> more = macs_of(b);
    macs.insert(more.begin(), more.end());
    return macs;
}

// Each AP subscribes; unless it stays (kept in `connected`) it leaves at
// once, its connection dropped, and its domain keeps it as deleted.
testing::AssertionResult come(const WendaraProcess& p, const std::vector<ApSpec>& specs,
                              bool stay, std::vector<std::unique_ptr<ApSimulator>>& connected)
{
    for (const ApSpec& spec : specs) {
        auto ap = std::make_unique<ApSimulator>(spec);
        if (!subscribe(*ap, p.listen_port))
            return testing::AssertionFailure() << spec.mac << " not subscribed";
        if (stay)
            connected.push_back(std::move(ap));
        else
            ap->drop();
    }
    return testing::AssertionSuccess();
}

// The list of the domain that holds the AP, by the AP query: "active-ap",
// "deleted-ap" or "unanswered-ap"; empty when the domain does not hold it.
std::string list_holding(const WendaraProcess& p, const std::string& domain,
                         const std::string& mac)
{
    const std::string reply =
        ask(p, R"({"rrm":{"domain":")" + domain + R"(","ap":")" + mac + R"("}})");
    for (const char* list : {"active-ap", "deleted-ap", "unanswered-ap"})
        if (reply.find("\"" + std::string(list) + "\":{") != std::string::npos)
            return list;
    return "";
}

// Every AP of `specs` as the AP query finds it: the MACs the domain keeps
// as deleted.
std::set<std::string> deleted_of(const WendaraProcess& p, const std::string& domain,
                                 const std::vector<ApSpec>& specs)
{
    std::set<std::string> deleted;
    for (const ApSpec& spec : specs)
        if (list_holding(p, domain, spec.mac) == "deleted-ap")
            deleted.insert(spec.mac);
    return deleted;
}


// "site" on "calm", and a second pattern "still" it may be moved to.
const char* const kSiteOnTwoPatterns =
    "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,\"away_timeout\":3600},"
    "{\"pattern\":\"still\",\"use_optimization_event\":0,\"away_timeout\":3600}],"
    "\"domains\":[{\"domain\":\"site\",\"pattern\":\"calm\"}]";

const char* const kSetVrrpTimeout2 =
    R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_timeout":2}}})";

bool answered_without_failure(const std::string& reply)
{
    return reply.find("\"invalid_parameters\":[]") != std::string::npos &&
           reply.find("failure") == std::string::npos;
}

// A master whose backup folder cannot be written (full, or read-only):
// new APs subscribe, answered "success", and go away; a change of the
// server section, of the domain's pattern or of the domain's settings then
// restarts the domain. The restart used to rebuild the domain from its
// file, which did not hold them: the AP query no longer found them, and once
// the folder could be written the file was written without them, although
// every reply had said "success". The domain's state now goes from memory
// to its next worker: the new APs are kept, a Warning says that the domain
// was kept although its file could not be written, and the file holds them
// once the folder can be written again.
TEST(ProgramVrrp, ARestartWhileTheBackupCannotBeWrittenKeepsTheApsItCouldNotSave)
{
    enum class Blocked { Full, ReadOnly };
    struct Case {
        const char* name;
        Blocked blocked;
        std::string change;
    };
    const Case cases[] = {
        {"a full folder, a change of the server section", Blocked::Full, kSetVrrpTimeout2},
        {"a read-only folder, a change of the pattern", Blocked::ReadOnly,
         R"({"cfg":{"operation":"set","level":"pattern","pattern":"calm",)"
         R"("config":{"dca_threshold":30}}})"},
        {"a full folder, the domain moved to another pattern", Blocked::Full,
         R"({"cfg":{"operation":"set","level":"domain","domain":"site",)"
         R"("config":{"pattern":"still"}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WendaraProcess p;
        ASSERT_EQ(0, ::mkdir(p.backup_path().c_str(), 0750));
        p.use_small_file_system(p.backup_path(), 256 * 1024);
        ASSERT_TRUE(serve_master(p, 1, kSiteOnTwoPatterns));
        const std::string file = p.in_namespace(p.backup_path() + "/site.json");
        const std::string filler = p.in_namespace(p.backup_path() + "/filler");

        // Three APs online and two away, all in the file.
        const std::vector<ApSpec> first = numbered_aps("site", 1, 0, 5);
        std::vector<std::unique_ptr<ApSimulator>> online;
        ASSERT_TRUE(come(p, {first[0], first[1], first[2]}, true, online));
        ASSERT_TRUE(come(p, {first[3], first[4]}, false, online));
        ASSERT_TRUE(domain_counts_become(p, 3, 0, 2));
        std::string text;
        ASSERT_TRUE(file_becomes(file, macs_of(first), text)) << text;

        int error = 0;
        if (c.blocked == Blocked::Full) {
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            const std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) > 0) {
            }
            error = errno;
            ::close(fd);
            ASSERT_EQ(ENOSPC, error);
        } else {
            ASSERT_TRUE(p.set_read_only(p.backup_path(), true));
            error = EROFS;
        }

        // Two new APs, answered "success", go away; their file cannot be
        // written.
        const std::vector<ApSpec> later = numbered_aps("site", 1, 5, 2);
        ASSERT_TRUE(come(p, later, false, online));
        ASSERT_TRUE(domain_counts_become(p, 3, 0, 4));
        ASSERT_TRUE(p.wait_for_log("Error writing backup file for domain site failed with error "
                                   "code: " + std::to_string(error) + ". "))
            << p.all_logs_text();

        EXPECT_TRUE(answered_without_failure(ask(p, c.change)));
        // Every AP kept, the online ones as deleted too: their connections
        // went with the domain's worker.
        EXPECT_TRUE(domain_counts_become(p, 0, 0, 7)) << ask(p, R"({"rrm":{}})");
        EXPECT_EQ(macs_of(later), deleted_of(p, "site", later));
        EXPECT_TRUE(p.wait_for_log(
            "WARNING server/VrrpWorker.cpp carried_over: 1 domain(s) kept from memory whose "
            "backup file could not be written (the first: site, error code: " +
            std::to_string(error) + ")"))
            << p.all_logs_text();
        EXPECT_EQ(macs_of(first), backed_up_macs(LogFolder::read(file)));

        // The folder can be written again: the file gets every AP.
        if (c.blocked == Blocked::Full)
            ASSERT_EQ(0, ::unlink(filler.c_str()));
        else
            ASSERT_TRUE(p.set_read_only(p.backup_path(), false));
        const std::set<std::string> all = macs_of(first, later);
        EXPECT_TRUE(file_becomes(file, all, text)) << text << p.all_logs_text();

        // An AP that comes back finds its domain, and the file says so.
        ApSimulator back(first[0]);
        ASSERT_TRUE(subscribe(back, p.listen_port));
        const std::set<std::string> came_back{first[0].mac};
        EXPECT_TRUE(file_becomes(file, all, text, 60s, &came_back)) << text;
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
}

// A master whose vrrp_backup_path is set to a new folder: the restart used
// to write and read the new, empty folder, so every AP that was away was
// gone, and the new files held the online ones alone. The domains keep
// every AP, the new folder's files hold them, and the old folder is left
// as it was.
TEST(ProgramVrrp, ANewBackupFolderGetsEveryApTheDomainsKeep)
{
    WendaraProcess p;
    ASSERT_TRUE(serve_master(p, 1,
                             "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,"
                             "\"away_timeout\":3600}],\"domains\":[{\"domain\":\"site\","
                             "\"pattern\":\"calm\"},{\"domain\":\"lab\",\"pattern\":\"calm\"}]"));
    const std::vector<std::string> names = {"lab", "site"};
    std::map<std::string, std::vector<ApSpec>> specs;
    std::vector<std::unique_ptr<ApSimulator>> online;
    for (size_t d = 0; d < names.size(); ++d) {
        specs[names[d]] = numbered_aps(names[d], static_cast<int>(d + 1), 0, 4);
        const std::vector<ApSpec>& aps = specs[names[d]];
        ASSERT_TRUE(come(p, {aps[0], aps[1]}, true, online));
        ASSERT_TRUE(come(p, {aps[2], aps[3]}, false, online));
    }
    // The old files as the domains leave them: every AP that went away
    // taken as such, and written so. A file that merely names every AP may
    // still list one that went away as online, and be written once more
    // before the change.
    const std::map<std::string, std::vector<int64_t>> settled = {{"lab", {2, 0, 2}},
                                                                 {"site", {2, 0, 2}}};
    ASSERT_TRUE(testsupport::wait_until([&] { return domain_counts(p) == settled; }, 20s))
        << ask(p, R"({"rrm":{}})");
    std::map<std::string, std::string> old_texts;
    for (const std::string& name : names) {
        std::string text;
        const std::vector<ApSpec>& aps = specs[name];
        const std::set<std::string> staying = macs_of({aps[0], aps[1]});
        ASSERT_TRUE(file_becomes(p.backup_path() + "/" + name + ".json", macs_of(aps), text, 60s,
                                 &staying))
            << text;
        old_texts[name] = text;
    }

    const std::string moved = p.work() / "moved";
    EXPECT_TRUE(answered_without_failure(
        ask(p, R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_backup_path":")" +
                   moved + R"("}}})")));
    const std::map<std::string, std::vector<int64_t>> want = {{"lab", {0, 0, 4}},
                                                              {"site", {0, 0, 4}}};
    std::map<std::string, std::vector<int64_t>> counts;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            counts = domain_counts(p);
            return counts == want;
        },
        20s))
        << ask(p, R"({"rrm":{}})");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(macs_of(specs[name]), deleted_of(p, name, specs[name]));
        std::string text;
        EXPECT_TRUE(file_becomes(moved + "/" + name + ".json", macs_of(specs[name]), text))
            << text;
        EXPECT_EQ(old_texts[name], LogFolder::read(p.backup_path() + "/" + name + ".json"));
    }
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// VRRP turned on on a running master: the restart used to restore the
// domain from the file an earlier VRRP period had left, which brought back
// an AP long gone (with its old channels and keys) and lost every AP that
// was away. The domain keeps what it held, and its file is written from
// that, without the old AP.
TEST(ProgramVrrp, TurningVrrpOnKeepsTheDomainAsItIsAndWritesItsFileFromIt)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("\"vrrp_timeout\":1", kSiteDomains);
    ASSERT_EQ(0, ::mkdir(p.backup_path().c_str(), 0750));
    p.work().write("backup/site.json", R"({"name":"site","rrm-status":0,"fbt-status":0,"aps":[],)"
                                       R"("unanswered-aps":[],"deleted-aps":[)" +
                                           kBackupA + "]}");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();
    const std::vector<ApSpec> aps = numbered_aps("site", 1, 0, 4);
    std::vector<std::unique_ptr<ApSimulator>> online;
    ASSERT_TRUE(come(p, {aps[0], aps[1]}, true, online));
    ASSERT_TRUE(come(p, {aps[2], aps[3]}, false, online));
    ASSERT_TRUE(domain_counts_become(p, 2, 0, 2));

    EXPECT_TRUE(answered_without_failure(
        ask(p, R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_enabled":1}}})")));
    EXPECT_TRUE(domain_counts_become(p, 0, 0, 4)) << ask(p, R"({"rrm":{}})");
    EXPECT_EQ(macs_of(aps), deleted_of(p, "site", aps));
    EXPECT_EQ("", list_holding(p, "site", ap_a().mac));
    std::string text;
    EXPECT_TRUE(file_becomes(p.backup_path() + "/site.json", macs_of(aps), text)) << text;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// VRRP turned off on a master used to lose every AP that was away; turned
// on again, the file is written from what the domain held all along, the
// changes made while VRRP was off included.
TEST(ProgramVrrp, TurningVrrpOffAndOnAgainKeepsTheApsThatAreAway)
{
    WendaraProcess p;
    ASSERT_TRUE(serve_master(p, 1));
    const std::vector<ApSpec> aps = numbered_aps("site", 1, 0, 4);
    std::vector<std::unique_ptr<ApSimulator>> online;
    ASSERT_TRUE(come(p, {aps[0], aps[1]}, true, online));
    ASSERT_TRUE(come(p, {aps[2], aps[3]}, false, online));
    std::string text;
    ASSERT_TRUE(file_becomes(p.backup_path() + "/site.json", macs_of(aps), text)) << text;

    const std::string set = R"({"cfg":{"operation":"set","level":"global","config":)";
    EXPECT_TRUE(answered_without_failure(ask(p, set + R"({"vrrp_enabled":0}}})")));
    EXPECT_TRUE(domain_counts_become(p, 0, 0, 4)) << ask(p, R"({"rrm":{}})");
    EXPECT_EQ(macs_of(aps), deleted_of(p, "site", aps));

    // Meanwhile one more AP comes and goes.
    const std::vector<ApSpec> later = numbered_aps("site", 1, 4, 1);
    ASSERT_TRUE(come(p, later, false, online));
    ASSERT_TRUE(domain_counts_become(p, 0, 0, 5));
    EXPECT_TRUE(answered_without_failure(ask(p, set + R"({"vrrp_enabled":1}}})")));
    EXPECT_TRUE(domain_counts_become(p, 0, 0, 5)) << ask(p, R"({"rrm":{}})");
    EXPECT_TRUE(file_becomes(p.backup_path() + "/site.json", macs_of(aps, later), text)) << text;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// The backup file of a running domain removed or damaged by hand: the next
// restart used to restore the domain from it, and lost every AP that was
// away although the domain held them. They are kept, and the file is
// written again from them.
TEST(ProgramVrrp, ARestartKeepsTheDomainWhoseFileWasRemovedOrDamaged)
{
    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "removed" : "damaged");
        WendaraProcess p;
        ASSERT_TRUE(serve_master(p, 1));
        const std::vector<ApSpec> aps = numbered_aps("site", 1, 0, 4);
        std::vector<std::unique_ptr<ApSimulator>> online;
        ASSERT_TRUE(come(p, {aps[0], aps[1]}, true, online));
        ASSERT_TRUE(come(p, {aps[2], aps[3]}, false, online));
        const std::string file = p.backup_path() + "/site.json";
        std::string text;
        ASSERT_TRUE(file_becomes(file, macs_of(aps), text)) << text;
        if (removed)
            ASSERT_EQ(0, ::unlink(file.c_str()));
        else
            testsupport::put_file(file, text.substr(0, text.size() / 2));

        EXPECT_TRUE(answered_without_failure(ask(p, kSetVrrpTimeout2)));
        EXPECT_TRUE(domain_counts_become(p, 0, 0, 4)) << ask(p, R"({"rrm":{}})");
        EXPECT_EQ(macs_of(aps), deleted_of(p, "site", aps));
        EXPECT_TRUE(file_becomes(file, macs_of(aps), text)) << text;
        p.interrupt();
        EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
    }
}

// With the service disabled a start as master keeps the AP port closed; a
// switch to master used to open it, and it then took connections and
// answered no subscription. It stays closed now; the restore is done when
// the service is enabled.
TEST(ProgramVrrp, WithTheServiceDisabledASwitchToMasterKeepsTheApPortClosed)
{
    WendaraProcess p;
    ::mkdir(p.backup_path().c_str(), 0750);
    p.work().write("backup/site.json", R"({"name":"site","rrm-status":0,"fbt-status":0,"aps":[)" +
                                           kBackupA + R"(],"unanswered-aps":[],"deleted-aps":[]})");
    ASSERT_TRUE(start_vrrp_server(p, "BACKUP", 1, kSiteDomains, ",\"enabled\":0"))
        << p.stderr_text();
    // A disabled server starts nothing, and so is master until the state
    // file makes it backup.
    ASSERT_TRUE(p.wait_for_log("VRRP role: master -> backup\n")) << p.all_logs_text();
    // Answered: the program's own threads have all started (the CLI thread
    // last), and the count is the backup's.
    ASSERT_EQ(header() + R"(,"role":"backup","status":"success"})", ask(p, R"({"vrrp":{}})"));

    const int threads = p.thread_count();
    EXPECT_EQ(header() + ",\"status\":\"success\"}", ask(p, R"({"vrrp":{"role":"master"}})"));
    // The service workers' threads are made before the switch answers: none.
    EXPECT_EQ(threads, p.thread_count());
    EXPECT_FALSE(testsupport::port_open(p.listen_port));
    EXPECT_EQ(header() + R"(,"role":"master","status":"success"})", ask(p, R"({"vrrp":{}})"));
    EXPECT_EQ(header() + R"(,"domains":[]})", ask(p, R"({"rrm":{}})"));

    // Enabled: the AP port opens, and the domain is back from its file.
    EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[],\"operation\":\"set\","
              "\"level\":\"global\"}",
              ask(p, R"({"cfg":{"operation":"set","level":"global","config":{"enabled":1}}})"));
    EXPECT_TRUE(p.wait_for_port(p.listen_port));
    const std::map<std::string, std::vector<int64_t>> want = {{"site", {0, 0, 1}}};
    EXPECT_EQ(want, domain_counts(p));
    ApSimulator a(ap_a());
    EXPECT_TRUE(subscribe(a, p.listen_port));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A removed domain's backup file used to stay, and a domain added later
// under the same name got the old one's APs and 802.11r keys back at the
// next switch to master. The file now goes with the domain, whether the
// domain is removed or its pattern is.
TEST(ProgramVrrp, ARemovedDomainsBackupFileGoesWithIt)
{
    WendaraProcess p;
    const std::string domains =
        "\"patterns\":[{\"pattern\":\"calm\",\"use_optimization_event\":0,\"away_timeout\":3600},"
        "{\"pattern\":\"other\",\"use_optimization_event\":0,\"away_timeout\":3600}],"
        "\"domains\":[{\"domain\":\"site\",\"pattern\":\"calm\"},"
        "{\"domain\":\"lab\",\"pattern\":\"other\"},{\"domain\":\"kept\",\"pattern\":\"calm\"}]";
    ASSERT_TRUE(serve_master(p, 1, domains));
    std::vector<std::unique_ptr<ApSimulator>> aps;
    for (const char* domain : {"site", "lab", "kept"}) {
        ApSpec spec = ap_a();
        spec.domain = domain;
        aps.push_back(std::make_unique<ApSimulator>(spec));
        ASSERT_TRUE(subscribe(*aps.back(), p.listen_port));
    }
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return p.work().names("backup").size() == 3; }, 30s))
        << p.all_logs_text();

    const std::string removed =
        R"({"version":"2.1","operation":"remove","domain":"site","remove_status":0})";
    EXPECT_EQ(removed, ask(p, R"({"cfg":{"operation":"remove","level":"domain","domain":"site"}})"));
    EXPECT_EQ((std::vector<std::string>{"kept.json", "lab.json"}), p.work().names("backup"));
    EXPECT_EQ(R"({"version":"2.1","operation":"remove","pattern":"other","remove_status":0})",
              ask(p, R"({"cfg":{"operation":"remove","level":"pattern","pattern":"other"}})"));
    EXPECT_EQ(std::vector<std::string>{"kept.json"}, p.work().names("backup"));

    // A new "site" starts without the old one's APs.
    EXPECT_NE(std::string::npos,
              ask(p, R"({"cfg":{"operation":"add","level":"domain","domain":"site",)"
                     R"("config":{"pattern":"calm"}}})")
                  .find("\"add_status\":\"Success\""));
    EXPECT_EQ(header() + ",\"status\":\"success\"}", ask(p, R"({"vrrp":{"role":"backup"}})"));
    EXPECT_EQ(header() + ",\"status\":\"success\"}", ask(p, R"({"vrrp":{"role":"master"}})"));
    const std::map<std::string, std::vector<int64_t>> want = {{"kept", {0, 0, 1}}};
    EXPECT_EQ(want, domain_counts(p));
    EXPECT_EQ(std::vector<std::string>{"kept.json"}, p.work().names("backup"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// One role request of some 40 KB whose domain holds 10 APs with an
// impossible MAC count and 20 APs with three VAPs each outside their
// radio's MACs used to write one Error line per AP and VAP. The restore now
// writes one, with the count: 10 (one record per AP, its problem in it) +
// 20 x 3 = 70.
TEST(ProgramVrrp, ARestoreWritesOneErrorForItsLeftOutApsAndVaps)
{
    std::vector<std::string> elements;
    for (int k = 0; k < 10; ++k) {
        testsupport::BackupAp ap = generated_ap(0, k, 0, 30);
        ap.ap_mac_count = 0;
        elements.push_back(ap.json());
    }
    for (int k = 10; k < 30; ++k) {
        testsupport::BackupAp ap = generated_ap(0, k, 0, 30);
        // Neither the VAP's MAC nor its default (radio MAC + 20 .. 22) is
        // among the radio's 16.
        for (int v = 0; v < 3; ++v) {
            ap.radios[0].vaps[v].id = 20 + v;
            ap.radios[0].vaps[v].mac = "02:99:00:00:00:0" + std::to_string(v);
        }
        elements.push_back(ap.json());
    }
    const std::string request = R"({"vrrp":{"role":"master","domains":[{"name":"d0",)" +
                                testsupport::backup_list("aps", elements) + "}]}}";
    ASSERT_GT(request.size(), 30000u);

    WendaraProcess p;
    ASSERT_TRUE(serve_backup(p, 1, numbered_domains_config(1)));
    p.work().write("request.json", request);
    const testsupport::HttpResponse reply = testsupport::parse_http_text(
        testsupport::run_curl({"-sS", "-i", "--max-time", "30", "--data-binary",
                               "@" + (p.work() / "request.json"),
                               "http://127.0.0.1:" + std::to_string(p.api_port) + "/"})
            .out);
    EXPECT_EQ(header() + ",\"status\":\"success\"}", reply.body);
    const std::map<std::string, std::vector<int64_t>> want = {{"d0", {0, 0, 20}}};
    EXPECT_EQ(want, domain_counts(p));

    const std::vector<std::string> problems = problems_of(p.all_logs_text());
    const std::vector<std::string> expected = {
        "WARNING server/lib/RRM.cpp update_vrrp_role: try to switch VRRP role to the same: "
        "backup -> backup",
        "ERROR server/lib/RRM.cpp restore_domain: Restore of domains from backup: 70 Warning and "
        "Error record(s) held back, the first: Can't restore ap '02:00:00:00:00:00' from backup "
        "due to invalid MAC parameters: Invalid ap-mac-count(0)"};
    EXPECT_EQ(expected, problems);
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// The backup files of the domains "d0", "d1", ...: each of `aps` APs (3
// radios of 4 VAPs with keys and 4 links each) that heard `heard` BSSes,
// all away, written by hand from the backup format. A restore of some
// 100 MB: seconds.
void write_large_backups(const WendaraProcess& p, int domains, int aps, int heard)
{
    ::mkdir(p.backup_path().c_str(), 0750);
    for (int d = 0; d < domains; ++d) {
        const std::string name = "d" + std::to_string(d);
        std::string out = R"({"name":")" + name +
                          R"(","rrm-status":0,"fbt-status":0,"aps":[],"unanswered-aps":[],)"
                          R"("deleted-aps":[)";
        for (int k = 0; k < aps; ++k) {
            const testsupport::BackupAp ap = testsupport::mesh_backup_ap(d * aps, k, aps, 4, 4, heard);
            out += (k ? "," : "") + ap.json();
        }
        p.work().write("backup/" + name + ".json", out + "]}");
    }
}

// A request sent over either API whose reply is read later.
class PendingRequest {
public:
    // `shut`: over TCP, the sending side is shut once the request is sent,
    // as some clients do (nc -N, socat). `source`: over TCP, the loopback
    // address it comes from (127.0.0.1 when null).
    PendingRequest(const WendaraProcess& p, bool http, const std::string& request,
                   bool shut = false, const char* source = nullptr)
        : http_(http)
    {
        if (http) {
            web_ = std::make_unique<testsupport::HttpConnection>(p.api_port);
            web_->send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(request.size()) + "\r\n\r\n" + request);
            return;
        }
        fd_ = testsupport::connect_loopback(p.cli_port, source);
        if (fd_ >= 0 && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0 && shut)
            ::shutdown(fd_, SHUT_WR);
    }
    ~PendingRequest()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool sent() const { return http_ ? web_->connected() : fd_ >= 0; }
    // Something of the reply has come (or the connection ended), looked at
    // now without waiting.
    bool answered() const
    {
        pollfd p{http_ ? web_->fd() : fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    // The whole reply (its body over HTTP; empty without a 200).
    std::string reply()
    {
        if (http_) {
            const testsupport::HttpResponse response = web_->read_response(120s);
            return response.status == 200 ? response.body : std::string();
        }
        std::string text;
        pollfd p{fd_, POLLIN, 0};
        char buffer[4096];
        while (::poll(&p, 1, 120000) > 0) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

private:
    bool http_;
    int fd_ = -1;
    std::unique_ptr<testsupport::HttpConnection> web_;
};

// A switch to master restores every domain of the backup folder: seconds
// for a large one. It ran on the thread of the API that carried it, which
// answered nothing else meanwhile (3.5 s for a folder of 791 MB). It now
// runs on the VRRP worker's thread: while it restores, the operators'
// domain list is answered over both APIs, and so is the role query, which
// says "backup" until the switch is done; a configuration command that comes
// meanwhile waits for the switch without holding its API up (requests after
// it are answered before the switch ends), and is answered after it; over
// TCP, once the API's share of such waiting requests is full, one more is
// refused at once, and so is one more of an address that holds its own
// share of them. What shows an answer came during the switch is the role
// query over the other API (which the switch never held), asked after it:
// still "backup".
TEST(ProgramVrrp, OperatorsAreAnsweredOverBothApisWhileASwitchToMasterRestores)
{
    constexpr int kDomains = 4;
    constexpr int kAps = 40;
    constexpr int kHeard = 2500;
    WendaraProcess p;
    write_large_backups(p, kDomains, kAps, kHeard);
    ASSERT_TRUE(serve_backup(p, 60, numbered_domains_config(kDomains)));
    const std::string success = header() + ",\"status\":\"success\"}";
    const std::string get_global = R"({"cfg":{"operation":"get","level":"global"}})";
    const std::string settings = ask(p, get_global);
    ASSERT_NE(std::string::npos, settings.find("\"vrrp_enabled\":1")) << settings;
    const std::string domain_list = R"({"rrm":{}})";
    const std::string role_query = R"({"vrrp":{}})";
    const std::string backup_role = header() + R"(,"role":"backup","status":"success"})";

    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "switch over HTTP" : "switch over TCP");
        auto over_switch_api = [&](const std::string& request) {
            return http ? ask_http(p, request) : ask(p, request);
        };
        auto over_other_api = [&](const std::string& request) {
            return http ? ask(p, request) : ask_http(p, request);
        };
        const auto began = std::chrono::steady_clock::now();
        PendingRequest to_master(p, http, R"({"vrrp":{"role":"master"}})");
        ASSERT_TRUE(to_master.sent());
        std::unique_ptr<PendingRequest> command;
        std::vector<std::unique_ptr<PendingRequest>> more;
        int tcp = 0, web = 0, role = 0, after_command = 0;
        while (!to_master.answered()) {
            const bool tcp_answered = ask(p, domain_list).find("\"domains\":[") != std::string::npos;
            const bool web_answered =
                ask_http(p, domain_list).find("\"domains\":[") != std::string::npos;
            const bool role_answered = over_switch_api(role_query) == backup_role;
            // The switch was not done by then: all three came during it.
            if (over_other_api(role_query) != backup_role)
                break;
            tcp += tcp_answered ? 1 : 0;
            web += web_answered ? 1 : 0;
            role += role_answered ? 1 : 0;
            if (command && tcp_answered && web_answered)
                ++after_command;
            if (!command && tcp_answered && web_answered) {
                command = std::make_unique<PendingRequest>(p, http, get_global);
                // Over TCP, as many more as the API may have waiting beside
                // the switch and the first (both of 127.0.0.1), of other
                // addresses two each, and two beyond, one of yet another
                // address and one of 127.0.0.1: one of the others' and one
                // of 127.0.0.1's are refused at once (which ones depends on
                // the order the server read them in), the rest wait for the
                // switch.
                const char* const others[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
                for (size_t i = 0; !http && i + 2 < SwitchQueue::kMaxOwed; ++i)
                    more.push_back(std::make_unique<PendingRequest>(
                        p, false, get_global, false, others[i / SwitchQueue::kMaxPerAddress]));
                if (!http) {
                    more.push_back(
                        std::make_unique<PendingRequest>(p, false, get_global, false, "127.0.0.5"));
                    more.push_back(std::make_unique<PendingRequest>(p, false, get_global));
                }
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(success, to_master.reply());
        EXPECT_TRUE(testsupport::port_open(p.listen_port));
        EXPECT_GE(tcp, 1) << seconds << " s";
        EXPECT_GE(web, 1) << seconds << " s";
        EXPECT_GE(role, 1) << seconds << " s";
        ASSERT_TRUE(command) << seconds << " s";
        EXPECT_GE(after_command, 1) << seconds << " s";
        if (http) {
            EXPECT_EQ(settings, command->reply());
        } else {
            more.push_back(std::move(command));
            int answered = 0, refused = 0;
            for (auto& request : more) {
                const std::string reply = request->reply();
                answered += reply == settings ? 1 : 0;
                refused += reply == R"({"status":"error"})" ? 1 : 0;
            }
            EXPECT_EQ(static_cast<int>(SwitchQueue::kMaxOwed) - 1, answered);
            EXPECT_EQ(2, refused);
        }

        std::map<std::string, std::vector<int64_t>> want;
        for (int d = 0; d < kDomains; ++d)
            want["d" + std::to_string(d)] = {0, 0, kAps};
        EXPECT_EQ(want, domain_counts(p));
        EXPECT_EQ(success, ask(p, R"({"vrrp":{"role":"backup"}})"));
    }
    p.interrupt();
    EXPECT_EQ(0, p.wait(60s).code) << p.stderr_text();
}

// The reply to a role request comes from the VRRP worker's thread, after
// the request was read: a client that shuts its sending side once it has
// sent the request (nc -N, socat) still gets it, as it did when the switch
// was made while its request was read.
TEST(ProgramVrrp, ARoleRequestWhosePeerShutsItsSendingSideIsAnswered)
{
    WendaraProcess p;
    ASSERT_TRUE(serve_backup(p, 60));
    const std::string success = header() + ",\"status\":\"success\"}";
    for (const char* request : {R"({"vrrp":{"role":"master"}})", R"({"vrrp":{"role":"backup"}})",
                                R"({"vrrp":{"role":"backup"}})"}) {
        SCOPED_TRACE(request);
        PendingRequest shut(p, false, request, true);
        ASSERT_TRUE(shut.sent());
        EXPECT_EQ(success, shut.reply());
    }
    EXPECT_EQ(header() + R"(,"role":"backup","status":"success"})", ask(p, R"({"vrrp":{}})"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// ------------------------------------- a change of a domain of large APs

// Domain "d<d>" of `aps` APs, all away: an 802.11r full mesh (3 radios of
// one VAP, each linked to the same VAP of every other AP), 50 BSSes heard
// each. 300 of them make some 30 MB of backup.
void write_mesh_backup(const WendaraProcess& p, int d, int first, int aps)
{
    ::mkdir(p.backup_path().c_str(), 0750);
    const std::string name = "d" + std::to_string(d);
    std::string out = R"({"name":")" + name +
                      R"(","rrm-status":0,"fbt-status":0,"aps":[],"unanswered-aps":[],)"
                      R"("deleted-aps":[)";
    for (int k = 0; k < aps; ++k)
        out += (k ? "," : "") + testsupport::mesh_backup_ap(first, k, aps, 1, aps - 1, 50).json();
    p.work().write("backup/" + name + ".json", out + "]}");
}

// A change of a pattern used to carry its domains' state over AP by AP,
// each AP written as text and parsed back, on the thread of the API that
// took the change: a domain of 300 APs of an 802.11r full mesh held every
// other request of that API for seconds (the domain list included), and the
// plug-in gave up on the change after its 10 s. The APs' objects now move to
// the domain's next worker: while another client asks for the domain list
// every 0.1 s, each answer comes within a tenth of the time the server took
// to start with the two domains' backups, measured in the same run (the text
// and parse took some two thirds of it, the move a fiftieth; a ratio to the
// quiet list's own sub-millisecond answers failed on a loaded machine, where
// the move's own tenths of a second are more than 200 of them), for a domain
// of 10 APs and for one of 300 alike, and the domain keeps every AP as it
// was.
TEST(ProgramVrrp, AChangeOfADomainOfLargeApsHoldsTheApisOtherRequestsNoLonger)
{
    constexpr int kSmall = 10;
    constexpr int kLarge = 300;
    WendaraProcess p;
    write_mesh_backup(p, 0, 0, kSmall);
    write_mesh_backup(p, 1, kSmall, kLarge);
    const std::string domains =
        "\"patterns\":[{\"pattern\":\"small\",\"use_optimization_event\":0,\"away_timeout\":3600},"
        "{\"pattern\":\"large\",\"use_optimization_event\":0,\"away_timeout\":3600}],"
        "\"domains\":[{\"domain\":\"d0\",\"pattern\":\"small\"},"
        "{\"domain\":\"d1\",\"pattern\":\"large\"}]";
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    ASSERT_TRUE(serve_master(p, 3600, domains));
    const std::map<std::string, std::vector<int64_t>> all = {{"d0", {0, 0, kSmall}},
                                                             {"d1", {0, 0, kLarge}}};
    ASSERT_TRUE(testsupport::wait_until([&] { return domain_counts(p) == all; }, 120s))
        << ask(p, R"({"rrm":{}})");
    // The server's start with the two backups (some 30 MB parsed and built
    // into APs): the same kind of work as the text and parse that held the
    // API, on this machine at this load, in this run.
    const double restored = std::chrono::duration<double>(Clock::now() - started).count();
    // Two APs of the large domain, whole, as the domain holds them.
    const std::vector<std::string> probes = {
        R"({"rrm":{"domain":"d1","ap":")" + testsupport::counted_mac(0x30, kSmall * 64) +
            R"(","fbt-links":1}})",
        R"({"rrm":{"domain":"d1","ap":")" +
            testsupport::counted_mac(0x30, (kSmall + kLarge - 1) * 64) + R"(","fbt-links":1}})"};
    std::vector<std::string> before;
    for (const std::string& probe : probes)
        before.push_back(ask(p, probe));
    ASSERT_NE(std::string::npos, before[1].find("\"deleted-ap\"")) << before[1].substr(0, 400);

    const std::string domain_list = R"({"rrm":{}})";
    auto timed_list = [&] {
        const auto began = Clock::now();
        const bool answered = ask(p, domain_list).find("\"domains\":[") != std::string::npos;
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        return answered ? seconds : -1.0;
    };

    for (const char* pattern : {"small", "large"}) {
        SCOPED_TRACE(pattern);
        std::atomic<bool> changed{false};
        std::vector<double> answers;
        std::thread other([&] {
            // Until three answers after the change's.
            for (int after = 0; after < 3;) {
                const bool done = changed;
                answers.push_back(timed_list());
                after += done ? 1 : 0;
                std::this_thread::sleep_for(100ms);
            }
        });
        std::this_thread::sleep_for(300ms);
        const std::string reply =
            ask(p, std::string(R"({"cfg":{"operation":"set","level":"pattern","pattern":")") +
                       pattern + R"(","config":{"dca_threshold":31}}})");
        changed = true;
        other.join();
        EXPECT_TRUE(answered_without_failure(reply)) << reply;
        for (const double seconds : answers) {
            EXPECT_GE(seconds, 0.0) << "a domain list went unanswered";
            EXPECT_LE(seconds, restored / 10)
                << "the domain list took " << seconds << " s; the start took " << restored
                << " s";
        }
        EXPECT_EQ(all, domain_counts(p));
    }
    for (size_t i = 0; i < probes.size(); ++i)
        EXPECT_EQ(before[i], ask(p, probes[i]));
    p.interrupt();
    EXPECT_EQ(0, p.wait(60s).code) << p.stderr_text();
}

}  // namespace
