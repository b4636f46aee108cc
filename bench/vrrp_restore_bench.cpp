// The switch to master on the real program (started as the program tests
// start it: tests/support/WendaraProcess.h): what it costs in memory against
// the size of the backup folder it restores.
//
// The folder is made as a master makes it: a first server (VRRP on,
// vrrp_timeout 1) serves one domain of `aps` simulated tri-band APs
// (tests/support/ApSimulator.h: 3 radios of 4 VAPs with 802.11r), each VAP
// reporting links to the same VAP of the next `links` APs; once its backup
// file holds them all the server is stopped, and the file is copied under
// the names of `domains` domains (its "name" changed). A second server
// starts as backup on that folder, its peak resident memory is reset
// (/proc/<pid>/clear_refs), and {"vrrp":{"role":"master"}} goes to it over
// TCP. Once it answers:
//   folder_mib  the backup folder
//   before_mib  the backup's resident memory before the switch
//   added_mib   its peak during the switch less before_mib
//                 goal: under 4 x folder_mib, and under 1,150 at 3,000 APs
//   ratio       added_mib / folder_mib
//   after_mib   its resident memory once the switch has answered
//   switch_s    the request until its answer
//   restored    APs of the domain list (all of them, in the deleted lists)
//                 must be domains x aps
//
// The peer is the same work done by another build of the program
// (WENDARA_RESTORE_PEER: its path, for instance a build of the tree before
// the restore read one file at a time), on the same folder in the same run.
//
// The sizes: the smoke pass runs the small case only. The measured ones are
// asked for with WENDARA_RESTORE_SIZES, "domains x aps" separated by
// commas: "10x300" is 3,000 APs in 10 domains (a folder of about 290 MB),
// "40x300" 12,000 APs (about 1.15 GB; run it alone, under `ulimit -v`).
//
// BM_RestartOfMaster: a server starts as master on the same folder (VRRP
// on, vrrp_timeout 60), restoring every domain before its AP port opens;
// once it serves, its peak resident memory is reset and a change of the
// server section (vrrp_timeout 59) restarts it: each domain's state goes
// from its stopped worker to its next one. Once it answers:
//   before_mib   resident memory before the change (the restored domains)
//   added_mib    its peak during the restart less before_mib
//                  goal: about one domain's share of before_mib (a
//                  carry-over holds one domain twice at most), not the
//                  domains again
//   after_mib    resident memory once the restart has answered
//   restart_s    the request until its answer
//   kept         APs of the domain list afterwards: must be domains x aps
// The server is then killed: nothing is written into the shared folder.
//
// BM_LargeDomain: one domain of `aps` large APs (3 radios of 16 VAPs, each
// VAP with 8 links, and `heard` BSSes each AP heard), its backup file
// written by hand from the backup format. A server starts as backup on it,
// then (over TCP) becomes master: the restore. Then a new AP subscribes,
// a change, and the server writes the domain's backup again: the backup.
// Meanwhile an operator asks for the domain list over HTTP and over TCP,
// one request after the other from each, and the slowest answer of each
// phase is kept. Per phase:
//   file_mib             the backup file
//   restore_added_mib    peak resident memory during the restore, less before
//   restore_s            the switch request until its answer
//   restore_http_ms, restore_tcp_ms  the slowest answers during the restore
//                          (the switch goes over TCP)
//                          goal: under 1,000 ms
//   domain_mib           resident memory after the restore less before it
//   backup_added_mib     peak during the backup, less the memory before it
//                          goal: a few MB (one AP's forms and a buffer)
//   backup_s             the subscription until the new file is in place
//   backup_http_ms, backup_tcp_ms  the slowest answers during the backup
//                          goal: under 1,000 ms
// The peer (WENDARA_RESTORE_PEER) does the same work in the same run.
// WENDARA_LARGE_DOMAIN: "aps x heard" (default: the smoke size 4x50).
//
// BM_DomainChange: one domain "d0" of `aps` APs, all away (3 radios of one
// VAP, each VAP linked to the same VAP of the `links` APs after it, `heard`
// BSSes each AP heard; a full 802.11r mesh with links = aps - 1), its
// backup file written by hand. A server starts as master on it (VRRP on,
// vrrp_timeout 3600) and restores it; then, while an operator asks for the
// domain list over TCP (one request after the other, 20 ms apart), a change
// of the domain's pattern ("dca_threshold") goes over TCP too: the domain's
// state goes from its stopped worker to its next one.
//   file_mib         the backup file
//   change_ms        the change until its answer
//   slowest_list_ms  the slowest domain list answered from 0.3 s before the
//                      change to 0.3 s after its answer
//                      goal: does not grow with the domain (a few ms)
//   kept             APs of the domain list afterwards: must be aps
// WENDARA_DOMAIN_CHANGE: "aps x links x heard" items separated by commas
// (default: the smoke size 10x9x10).

#include "ApSimulator.h"
#include "DomainBackup.h"
#include "HttpClient.h"
#include "LogFolder.h"
#include "WendaraProcess.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::LogFolder;
using testsupport::numbered_domains_config;
using testsupport::occurrences;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

constexpr int kLinks = 66;

// AP n: a base MAC of its own (an AP takes 48 MACs from it).
std::string ap_mac(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:20:00:%02X:%02X:00", (n >> 8) & 0xff, n & 0xff);
    return text;
}

// The MAC of VAP v of radio r of AP n, as the server gives it.
std::string vap_mac(int n, int r, int v)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:20:00:%02X:%02X:%02X", (n >> 8) & 0xff, n & 0xff,
                  r * 16 + v);
    return text;
}

// AP n of `aps`: each VAP linked to the same VAP of the next `links` APs.
ApSpec linked_ap(int n, int aps, const std::string& domain)
{
    ApSpec spec = ApSpec::typical(ap_mac(n), domain);
    for (testsupport::SimRadio& radio : spec.radios)
        for (testsupport::SimVap& vap : radio.vaps) {
            std::string links;
            for (int l = 1; l <= kLinks; ++l) {
                const int other = (n + l) % aps;
                links += std::string(l > 1 ? "," : "") + "{\"remote-r0-kh-id\":\"SN-" +
                         ap_mac(other) + "\",\"remote-r1-kh-id\":\"" +
                         vap_mac(other, radio.id, vap.id) + "\",\"remote-r1-kh-key\":\"" +
                         vap.rrb_key + "\"}";
            }
            vap.r1 = vap_mac(n, radio.id, vap.id);
            vap.extra = ",\"fbt-links\":[" + links + "]";
        }
    return spec;
}

// Records as in production: Debug off.
void write_production_logger(const WendaraProcess& p)
{
    p.write_logger_config(WendaraProcess::logger_config("* DEBUG:\n    ENABLED = false\n"));
}

// Asks the server over the TCP API to become master: its answer, and in
// `seconds` the time from the request to the answer's end.
std::string switch_to_master(const WendaraProcess& p, double& seconds)
{
    const auto start = Clock::now();
    const std::string reply =
        testsupport::tcp_exchange(p.cli_port, R"({"vrrp":{"role":"master"}})", 3600s);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return reply;
}

// One backup folder per size, made once.
struct Folder {
    std::unique_ptr<LogFolder> dir;
    double mib = 0;
    std::string error;
};

Folder make_folder(int domains, int aps)
{
    Folder folder;
    folder.dir = std::make_unique<LogFolder>();
    WendaraProcess first;
    write_production_logger(first);
    first.write_config("\"vrrp_enabled\":1,\"vrrp_timeout\":1", numbered_domains_config(1));
    first.work().write("keep.mode", "MASTER\n");
    first.start({first.config_path()});
    if (!first.wait_for_port(first.listen_port)) {
        folder.error = "the first server did not start";
        return folder;
    }
    std::string text;
    {
        std::vector<std::unique_ptr<ApSimulator>> sims;
        for (int n = 0; n < aps; ++n) {
            sims.push_back(std::make_unique<ApSimulator>(linked_ap(n, aps, "d0")));
            sims.back()->answer_requests = false;
            if (!sims.back()->connect(first.listen_port) || !sims.back()->subscribe() ||
                !sims.back()->wait_for("subscribe-response")) {
                folder.error = "an AP did not subscribe";
                return folder;
            }
        }
        // The file of the last change holds every AP.
        const std::string file = first.backup_path() + "/d0.json";
        const bool whole = testsupport::wait_until(
            [&] {
                text = LogFolder::read(file);
                return occurrences(text, "\"serial\":") == static_cast<size_t>(aps);
            },
            300s);
        first.signal(SIGKILL);
        first.wait(30s);
        if (!whole) {
            folder.error = "the backup file did not hold every AP";
            return folder;
        }
    }
    const std::string head = "{\"name\":\"d0\",";
    if (text.compare(0, head.size(), head) != 0) {
        folder.error = "unexpected backup file";
        return folder;
    }
    for (int d = 0; d < domains; ++d) {
        const std::string name = "d" + std::to_string(d);
        folder.dir->write(name + ".json", "{\"name\":\"" + name + "\"," + text.substr(head.size()));
    }
    folder.mib = static_cast<double>(text.size()) * domains / (1024.0 * 1024.0);
    return folder;
}

Folder& folder_for(int domains, int aps)
{
    static std::map<std::pair<int, int>, Folder> made;
    auto it = made.find({domains, aps});
    if (it == made.end())
        it = made.emplace(std::make_pair(domains, aps), make_folder(domains, aps)).first;
    return it->second;
}

// The APs of the domain list: the deleted ones of every domain.
int64_t deleted_aps(const WendaraProcess& p)
{
    int64_t count = 0;
    const std::string list = testsupport::tcp_exchange(p.cli_port, R"({"rrm":{}})", 600s);
    for (size_t at = list.find("\"deleted-ap-count\":"); at != std::string::npos;
         at = list.find("\"deleted-ap-count\":", at + 1))
        count += std::atoll(list.c_str() + at + 19);
    return count;
}

// The folder of `domains` x `aps`, the server (or the peer's) started on
// its backups with its VRRP role kept at `mode`; null, the benchmark
// skipped, when the folder could not be made.
const Folder* start_on_folder(benchmark::State& state, WendaraProcess& p, int domains, int aps,
                              bool peer, const char* mode)
{
    const Folder& folder = folder_for(domains, aps);
    if (!folder.error.empty()) {
        state.SkipWithError(folder.error.c_str());
        return nullptr;
    }
    if (peer)
        p.set_binary(std::getenv("WENDARA_RESTORE_PEER"));
    write_production_logger(p);
    p.write_config("\"vrrp_enabled\":1,\"vrrp_timeout\":60,\"vrrp_backup_path\":\"" +
                       folder.dir->path() + "\"",
                   numbered_domains_config(domains));
    p.work().write("keep.mode", std::string(mode) + "\n");
    p.start({p.config_path()});
    return &folder;
}

void BM_SwitchToMaster(benchmark::State& state, bool peer)
{
    const int domains = static_cast<int>(state.range(0));
    const int aps = static_cast<int>(state.range(1));
    for (auto _ : state) {
        WendaraProcess p;
        const Folder* folder = start_on_folder(state, p, domains, aps, peer, "BACKUP");
        if (!folder)
            return;
        if (!p.wait_for_port(p.cli_port) ||
            !p.wait_for_log("try to switch VRRP role to the same: backup -> backup")) {
            state.SkipWithError("the backup server did not start");
            return;
        }
        const long before = p.rss_kib();
        p.reset_peak_rss();
        double seconds = 0;
        const std::string reply = switch_to_master(p, seconds);
        const long peak = p.peak_rss_kib();
        const long after = p.rss_kib();
        const int64_t restored = deleted_aps(p);
        p.interrupt();
        p.wait(120s);
        if (reply.find("\"status\":\"success\"") == std::string::npos) {
            state.SkipWithError(("no success: " + reply.substr(0, 200)).c_str());
            return;
        }
        state.counters["folder_mib"] = folder->mib;
        state.counters["before_mib"] = before / 1024.0;
        state.counters["added_mib"] = (peak - before) / 1024.0;
        state.counters["ratio"] = (peak - before) / 1024.0 / folder->mib;
        state.counters["after_mib"] = after / 1024.0;
        state.counters["switch_s"] = seconds;
        state.counters["restored"] = static_cast<double>(restored);
    }
}

void BM_RestartOfMaster(benchmark::State& state, bool peer)
{
    const int domains = static_cast<int>(state.range(0));
    const int aps = static_cast<int>(state.range(1));
    for (auto _ : state) {
        WendaraProcess p;
        const Folder* folder = start_on_folder(state, p, domains, aps, peer, "MASTER");
        if (!folder)
            return;
        if (!p.wait_for_port(p.cli_port) || !p.wait_for_port(p.listen_port, 3600s) ||
            deleted_aps(p) != int64_t{domains} * aps) {
            state.SkipWithError("the master did not restore every AP");
            p.signal(SIGKILL);
            return;
        }
        const long before = p.rss_kib();
        p.reset_peak_rss();
        const auto start = Clock::now();
        const std::string reply = testsupport::tcp_exchange(
            p.cli_port,
            R"({"cfg":{"operation":"set","level":"global","config":{"vrrp_timeout":59}}})",
            3600s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const long peak = p.peak_rss_kib();
        const long after = p.rss_kib();
        const int64_t kept = deleted_aps(p);
        p.signal(SIGKILL);
        p.wait(120s);
        if (reply.find("\"invalid_parameters\":[]") == std::string::npos) {
            state.SkipWithError(("the change: " + reply.substr(0, 200)).c_str());
            return;
        }
        state.counters["before_mib"] = before / 1024.0;
        state.counters["added_mib"] = (peak - before) / 1024.0;
        state.counters["after_mib"] = after / 1024.0;
        state.counters["restart_s"] = seconds;
        state.counters["kept"] = static_cast<double>(kept);
    }
}

using testsupport::counted_mac;

// The backup file of the large domain "d0".
std::string large_domain(int aps, int heard)
{
    std::string out = R"({"name":"d0","rrm-status":0,"fbt-status":0,"aps":[],"unanswered-aps":[],)"
                      R"("deleted-aps":[)";
    for (int k = 0; k < aps; ++k) {
        const testsupport::BackupAp ap = testsupport::mesh_backup_ap(0, k, aps, 16, 8, heard);
        out += (k ? "," : "") + ap.json();
    }
    return out + "]}";
}

// An operator asking for the domain list, one request after the other,
// over HTTP or over TCP, until stopped; the slowest answer in ms.
class Operator {
public:
    Operator(int port, bool http) : thread_([this, port, http] { run(port, http); }) {}
    ~Operator() { stop(); }
    double stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return slowest_ms_;
    }

private:
    void run(int port, bool http)
    {
        const std::string body = R"({"rrm":{}})";
        const std::string request = "POST / HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
                                    "Connection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        while (!done_) {
            const auto start = Clock::now();
            bool answered = false;
            if (http) {
                testsupport::HttpConnection connection(port);
                answered = connection.send(request) &&
                           connection.read_response(3600s).status == 200;
            } else {
                answered = !testsupport::tcp_exchange(port, body, 3600s).empty();
            }
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (answered)
                slowest_ms_ = std::max(slowest_ms_, ms);
            std::this_thread::sleep_for(20ms);
        }
    }

    std::atomic<bool> done_{false};
    double slowest_ms_ = 0;
    std::thread thread_;
};

ino_t inode_of(const std::string& file)
{
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

void BM_LargeDomain(benchmark::State& state, bool peer)
{
    const int aps = static_cast<int>(state.range(0));
    const int heard = static_cast<int>(state.range(1));
    const char* peer_binary = std::getenv("WENDARA_RESTORE_PEER");
    for (auto _ : state) {
        WendaraProcess p;
        if (peer)
            p.set_binary(peer_binary);
        write_production_logger(p);
        p.write_config("\"vrrp_enabled\":1,\"vrrp_timeout\":1", numbered_domains_config(1));
        p.work().write("keep.mode", "BACKUP\n");
        ::mkdir(p.backup_path().c_str(), 0750);
        const std::string file = p.backup_path() + "/d0.json";
        p.work().write("backup/d0.json", large_domain(aps, heard));
        const double file_mib = static_cast<double>(LogFolder::read(file).size()) / (1 << 20);
        p.start({p.config_path()});
        if (!p.wait_for_port(p.cli_port) || !p.wait_for_port(p.api_port) ||
            !p.wait_for_log("try to switch VRRP role to the same: backup -> backup")) {
            state.SkipWithError("the backup server did not start");
            return;
        }

        // The restore.
        const long before = p.rss_kib();
        p.reset_peak_rss();
        Operator web(p.api_port, true);
        Operator cli_during(p.cli_port, false);
        double restore_s = 0;
        const std::string reply = switch_to_master(p, restore_s);
        const double restore_http_ms = web.stop();
        const double restore_tcp_ms = cli_during.stop();
        const long restore_peak = p.peak_rss_kib();
        const std::string list = testsupport::tcp_exchange(p.cli_port, R"({"rrm":{}})", 600s);
        if (reply.find("\"status\":\"success\"") == std::string::npos ||
            list.find("\"deleted-ap-count\":" + std::to_string(aps)) == std::string::npos) {
            state.SkipWithError(("restore: " + reply.substr(0, 200) + list.substr(0, 300)).c_str());
            return;
        }

        // The backup: a new AP is a change, and the whole domain is written.
        const long restored = p.rss_kib();
        const ino_t old_file = inode_of(file);
        p.reset_peak_rss();
        Operator web2(p.api_port, true);
        Operator cli(p.cli_port, false);
        ApSimulator ap(ApSpec::typical(counted_mac(0x50, 0), "d0"));
        const auto change = Clock::now();
        if (!p.wait_for_port(p.listen_port) || !ap.connect(p.listen_port) || !ap.subscribe() ||
            !ap.wait_for("subscribe-response")) {
            state.SkipWithError("the AP did not subscribe");
            return;
        }
        const bool written =
            testsupport::wait_until([&] { return inode_of(file) != old_file; }, 3600s);
        const double backup_s = std::chrono::duration<double>(Clock::now() - change).count();
        const double backup_http_ms = web2.stop();
        const double backup_tcp_ms = cli.stop();
        const long backup_peak = p.peak_rss_kib();
        const std::string text = LogFolder::read(file);
        p.interrupt();
        p.wait(600s);
        if (!written || occurrences(text, "\"serial\":") != static_cast<size_t>(aps + 1)) {
            state.SkipWithError("the backup did not hold every AP");
            return;
        }
        state.counters["file_mib"] = file_mib;
        state.counters["restore_added_mib"] = (restore_peak - before) / 1024.0;
        state.counters["restore_s"] = restore_s;
        state.counters["restore_http_ms"] = restore_http_ms;
        state.counters["restore_tcp_ms"] = restore_tcp_ms;
        state.counters["domain_mib"] = (restored - before) / 1024.0;
        state.counters["backup_added_mib"] = (backup_peak - restored) / 1024.0;
        state.counters["backup_s"] = backup_s;
        state.counters["backup_http_ms"] = backup_http_ms;
        state.counters["backup_tcp_ms"] = backup_tcp_ms;
    }
}

// "domains x aps, ..." from the environment; the smoke size without it.
void BM_DomainChange(benchmark::State& state, bool peer)
{
    const int aps = static_cast<int>(state.range(0));
    const int links = static_cast<int>(state.range(1));
    const int heard = static_cast<int>(state.range(2));
    const char* peer_binary = std::getenv("WENDARA_RESTORE_PEER");
    for (auto _ : state) {
        WendaraProcess p;
        if (peer)
            p.set_binary(peer_binary);
        write_production_logger(p);
        p.write_config("\"vrrp_enabled\":1,\"vrrp_timeout\":3600", numbered_domains_config(1));
        p.work().write("keep.mode", "MASTER\n");
        ::mkdir(p.backup_path().c_str(), 0750);
        std::string file = R"({"name":"d0","rrm-status":0,"fbt-status":0,"aps":[],)"
                           R"("unanswered-aps":[],"deleted-aps":[)";
        for (int k = 0; k < aps; ++k)
            file += (k ? "," : "") + testsupport::mesh_backup_ap(0, k, aps, 1, links, heard).json();
        file += "]}";
        p.work().write("backup/d0.json", file);
        const double file_mib = static_cast<double>(file.size()) / (1 << 20);
        std::string().swap(file);
        p.start({p.config_path()});
        if (!p.wait_for_port(p.cli_port) || !p.wait_for_port(p.listen_port, 3600s) ||
            deleted_aps(p) != aps) {
            state.SkipWithError("the master did not restore every AP");
            p.signal(SIGKILL);
            return;
        }
        Operator list(p.cli_port, false);
        std::this_thread::sleep_for(300ms);
        const auto start = Clock::now();
        const std::string reply = testsupport::tcp_exchange(
            p.cli_port,
            R"({"cfg":{"operation":"set","level":"pattern","pattern":"calm","config":{"dca_threshold":31}}})",
            3600s);
        const double change_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::this_thread::sleep_for(300ms);
        const double slowest_ms = list.stop();
        const int64_t kept = deleted_aps(p);
        p.signal(SIGKILL);
        p.wait(120s);
        if (reply.find("\"invalid_parameters\":[]") == std::string::npos) {
            state.SkipWithError(("the change: " + reply.substr(0, 200)).c_str());
            return;
        }
        state.counters["file_mib"] = file_mib;
        state.counters["change_ms"] = change_ms;
        state.counters["slowest_list_ms"] = slowest_ms;
        state.counters["kept"] = static_cast<double>(kept);
    }
}

std::vector<std::pair<int, int>> sizes()
{
    std::vector<std::pair<int, int>> out;
    const char* text = std::getenv("WENDARA_RESTORE_SIZES");
    if (text == nullptr || *text == '\0')
        return {{2, 20}};
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        int domains = 0, aps = 0;
        if (std::sscanf(item.c_str(), "%dx%d", &domains, &aps) == 2 && domains > 0 && aps > 0)
            out.emplace_back(domains, aps);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* peer_binary = std::getenv("WENDARA_RESTORE_PEER");
    const bool with_peer = peer_binary != nullptr && *peer_binary != '\0';
    for (const auto& [domains, aps] : sizes())
        for (const bool peer : {false, true}) {
            if (peer && !with_peer)
                continue;
            auto* b = benchmark::RegisterBenchmark(peer ? "BM_SwitchToMaster/peer"
                                                        : "BM_SwitchToMaster/ours",
                                                   BM_SwitchToMaster, peer);
            b->ArgNames({"domains", "aps"})
                ->Args({domains, aps})
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
            benchmark::RegisterBenchmark(peer ? "BM_RestartOfMaster/peer"
                                              : "BM_RestartOfMaster/ours",
                                         BM_RestartOfMaster, peer)
                ->ArgNames({"domains", "aps"})
                ->Args({domains, aps})
                ->Iterations(1)
                ->Unit(benchmark::kSecond);
        }
    int large_aps = 4, large_heard = 50;
    if (const char* text = std::getenv("WENDARA_LARGE_DOMAIN"))
        std::sscanf(text, "%dx%d", &large_aps, &large_heard);
    for (const bool peer : {false, true}) {
        if (peer && !with_peer)
            continue;
        benchmark::RegisterBenchmark(peer ? "BM_LargeDomain/peer" : "BM_LargeDomain/ours",
                                     BM_LargeDomain, peer)
            ->ArgNames({"aps", "heard"})
            ->Args({large_aps, large_heard})
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    std::vector<std::vector<int64_t>> changes;
    const char* change_sizes = std::getenv("WENDARA_DOMAIN_CHANGE");
    std::stringstream change_list(change_sizes && *change_sizes ? change_sizes : "10x9x10");
    for (std::string item; std::getline(change_list, item, ',');) {
        int aps = 0, links = 0, heard = 0;
        if (std::sscanf(item.c_str(), "%dx%dx%d", &aps, &links, &heard) == 3 && aps > 0)
            changes.push_back({aps, links, heard});
    }
    for (const std::vector<int64_t>& size : changes)
        for (const bool peer : {false, true}) {
            if (peer && !with_peer)
                continue;
            benchmark::RegisterBenchmark(peer ? "BM_DomainChange/peer" : "BM_DomainChange/ours",
                                         BM_DomainChange, peer)
                ->ArgNames({"aps", "links", "heard"})
                ->Args(size)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
