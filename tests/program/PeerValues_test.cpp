// The real binary against peers that send values longer or more numerous
// than they can be, over real connections on 127.0.0.1: what one AP or one
// management client sends is kept only as it can be, so what the other APs
// are sent and what the backups, reports, configuration file and log grow
// by stays within a few KB per message, however long the message.
//
// The bounds come from outside the code: IEEE 802.11 (an R0 key holder of
// 1 to 48 octets, an R1 key holder a MAC, an SSID of 1 to 32 octets,
// channel numbers 1 to 233), hostapd's key lines (an RRB key of at most 64
// hexadecimal digits) and the server's own name rule (231 bytes).
//
// WENDARA_PEER_VALUES_APS sets the number of other APs of the 802.11r
// test (4 by default; docs/ARCHITECTURE.md gives the figures with 100).
#include "ApSimulator.h"
#include "HttpClient.h"
#include "ServingProgram.h"
#include "WendaraProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::ApSimulator;
using testsupport::ApSpec;
using testsupport::LogFolder;
using testsupport::occurrences;
using testsupport::ServingProgram;
using namespace std::chrono_literals;

std::vector<std::string> lines_starting(const std::string& log, const std::string& head)
{
    std::vector<std::string> out;
    for (const std::string& line : testsupport::lines_of(log))
        if (line.rfind(head, 0) == 0)
            out.push_back(line);
    return out;
}

// "02:00:00:HH:LL:00" for AP number n.
std::string ap_mac(int n)
{
    char text[18];
    std::snprintf(text, sizeof text, "02:00:00:%02X:%02X:00", (n >> 8) & 0xff, n & 0xff);
    return text;
}

int honest_ap_count()
{
    const char* text = std::getenv("WENDARA_PEER_VALUES_APS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 4;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class ProgramPeerValues : public ServingProgram {
protected:
    ProgramPeerValues() : ServingProgram(60s) {}
    void SetUp() override
    {
        p.write_logger_config();
        // VRRP master, so that every domain's backup is written a second
        // after its change. "lab" plans no optimisation of its own; "busy"
        // runs one on every subscription.
        p.write_config("\"vrrp_enabled\":1,\"vrrp_timeout\":1",
                       R"("patterns":[{"pattern":"calm","use_optimization_event":0}],)"
                       R"("domains":[{"domain":"lab","pattern":"calm"},)"
                       R"({"domain":"busy","pattern":"common"}])");
        p.work().write("keep.mode", "MASTER\n");
        serve({p.config_path()});
    }
    std::string details(const std::string& domain)
    {
        return ask(R"({"rrm":{"domain":")" + domain + R"("}})");
    }
    std::string ap_state(const std::string& domain, const std::string& mac)
    {
        return ask(R"({"rrm":{"domain":")" + domain + R"(","ap":")" + mac + "\"}}");
    }
    std::string backup(const std::string& domain)
    {
        return LogFolder::read(p.backup_path() + "/" + domain + ".json");
    }
    // The subscription's answer, "" when none came.
    std::string subscribe(ApSimulator& ap)
    {
        if (!ap.connect(p.listen_port) || !ap.subscribe())
            return "";
        return ap.wait_for("subscribe-response", 60000).value_or("");
    }
};

// An AP's 802.11r key holders and RRB key of 0.3 MB
// each (0.9 MB in all) used to reach every other AP's "fbt-info" and the
// domain's backup and status whole. They are read as missing now: the AP's
// VAP takes its serial as R0 key holder, its MAC as R1 key holder and a
// key of 16 letters, as one that sends none. A serial longer than an R0
// key holder can be refuses the subscription, as an empty one does.
TEST_F(ProgramPeerValues, KeyHoldersBeyondWhat80211rAllowsCostTheOtherApsAFewBytes)
{
    const int n = honest_ap_count();
    std::vector<std::unique_ptr<ApSimulator>> aps;
    for (int i = 1; i <= n; ++i) {
        aps.push_back(std::make_unique<ApSimulator>(ApSpec::typical(ap_mac(i), "busy", 1, 1)));
        ASSERT_NE(subscribe(*aps.back()).find("\"status\":\"success\""), std::string::npos) << i;
    }
    // Settled: each AP was told its links to the n - 1 others (the update
    // at the end of the optimisation run the subscriptions forced), and the
    // backup holds them all (full form: one "remote-r0-kh-id" per link).
    const auto latest_remotes = [](ApSimulator& ap) {
        const std::vector<std::string> infos = ap.received("fbt-info");
        return infos.empty() ? size_t{0} : occurrences(infos.back(), "\"remote-r0-kh-id\"");
    };
    for (auto& ap : aps)
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return latest_remotes(*ap) == static_cast<size_t>(n - 1); }, 120s))
            << ap->spec().mac;
    const size_t links_before = static_cast<size_t>(n) * static_cast<size_t>(n - 1);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return occurrences(backup("busy"), "\"remote-r0-kh-id\"") == links_before; }, 60s));
    const size_t backup_before = backup("busy").size();
    const size_t status_before = details("busy").size();
    std::vector<size_t> info_before, texts_before, largest_before;
    for (auto& ap : aps) {
        info_before.push_back(ap->received("fbt-info").back().size());
        const std::vector<std::string> texts = ap->received();
        texts_before.push_back(texts.size());
        size_t largest = 0;
        for (const std::string& text : texts)
            largest = std::max(largest, text.size());
        largest_before.push_back(largest);
    }

    // The AP X: R0 and RRB key of 0.3 MB each, an R1 key holder that is its
    // VAP's MAC followed by 0.3 MB.
    const std::string x_mac = ap_mac(0x9999);
    ApSpec x_spec = ApSpec::typical(x_mac, "busy", 1, 1);
    testsupport::SimVap& vap = x_spec.radios[0].vaps[0];
    vap.r0 = std::string(300000, 'r');
    vap.r1 = x_mac + std::string(300000, '1');
    vap.rrb_key = std::string(300000, 'k');
    ASSERT_GT(x_spec.subscribe_request().size(), 900000u);
    ApSimulator x(x_spec);
    ASSERT_NE(subscribe(x).find("\"status\":\"success\""), std::string::npos);
    const std::string x_info = x.wait_for("fbt-info", 60000).value_or("");
    // Its own VAP as one that named nothing: the serial, the VAP's MAC
    // (the radio's: id 0) and a new key of 16 letters.
    EXPECT_NE(x_info.find("\"r0-key-holder-id\":\"" + x_spec.serial + "\""), std::string::npos)
        << x_info.substr(0, 400);
    EXPECT_NE(x_info.find("\"r1-key-holder-id\":\"" + x_mac + "\""), std::string::npos);
    const size_t key_at = x_info.find("\"fbt-rrb-key\":\"");
    ASSERT_NE(key_at, std::string::npos);
    EXPECT_EQ(x_info.find('"', key_at + 15), key_at + 15 + 16);

    // Every other AP is told its link to X: one remote more than before
    // (X's R0, R1 and key: at most 48 + 17 + 64 bytes and the member names).
    for (size_t i = 0; i < aps.size(); ++i) {
        SCOPED_TRACE(aps[i]->spec().mac);
        ASSERT_TRUE(testsupport::wait_until(
            [&] { return latest_remotes(*aps[i]) == static_cast<size_t>(n); }, 120s));
        const std::string info = aps[i]->received("fbt-info").back();
        EXPECT_NE(info.find("{\"remote-r0-kh-id\":\"" + x_spec.serial +
                            "\",\"remote-r1-kh-id\":\"" + x_mac + "\",\"remote-r1-kh-key\":\""),
                  std::string::npos);
        EXPECT_LE(info.size(), info_before[i] + 200);
        // Nothing it was sent since X came (the run's "rrm-info", whose
        // 802.11k list now names X's radio, and that "fbt-info") carries
        // any of X's texts, or is more than 1 KB larger than the largest
        // message before.
        const std::vector<std::string> texts = aps[i]->received();
        for (size_t k = texts_before[i]; k < texts.size(); ++k) {
            EXPECT_LE(texts[k].size(), largest_before[i] + 1024);
            for (const char c : {'r', '1', 'k'})
                EXPECT_EQ(texts[k].find(std::string(64, c)), std::string::npos);
        }
    }
    // The backup holds X and the n links to it on the others, and X's n
    // links: each link at most 256 bytes in its two forms, X's AP element
    // that of any AP with one radio and one VAP (under 4 KB).
    const size_t links_after = static_cast<size_t>(n) * static_cast<size_t>(n + 1);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return occurrences(backup("busy"), "\"remote-r0-kh-id\"") == links_after; }, 60s));
    const size_t growth_bound = 4096 + 2 * static_cast<size_t>(n) * 256;
    size_t info_growth = 0;
    for (size_t i = 0; i < aps.size(); ++i)
        info_growth =
            std::max(info_growth, aps[i]->received("fbt-info").back().size() - info_before[i]);
    // The figures of docs/ARCHITECTURE.md ("What the server keeps of a message").
    std::printf("%d other APs, X's subscription %zu bytes: each other AP's fbt-info grew by at "
                "most %zu bytes; the backup by %zd bytes (%zu to %zu), the status by %zd\n",
                n, x_spec.subscribe_request().size(), info_growth,
                static_cast<ssize_t>(backup("busy").size()) - static_cast<ssize_t>(backup_before),
                backup_before, backup("busy").size(),
                static_cast<ssize_t>(details("busy").size()) - static_cast<ssize_t>(status_before));
    EXPECT_LE(backup("busy").size(), backup_before + growth_bound);
    EXPECT_LE(details("busy").size(), status_before + growth_bound);
    EXPECT_EQ(backup("busy").find(std::string(64, 'r')), std::string::npos);

    // A serial of 0.9 MB: refused as an empty one is (503), nothing kept.
    ApSpec y_spec = ApSpec::typical(ap_mac(0x9998), "busy", 1, 1);
    y_spec.serial = std::string(900000, 's');
    ApSimulator y(y_spec);
    const std::string refusal = subscribe(y);
    EXPECT_NE(refusal.find("\"status\":\"fail\",\"code\":503"), std::string::npos) << refusal;
    EXPECT_NE(ap_state("busy", y_spec.mac).find("ap not found"), std::string::npos);
}

// A radio's "available-channels" of "1 2 3 ... 50000" was kept
// whole and written into the report line of every optimisation run. A
// radio keeps 1 to 233, each once, so a line lists at most 233 numbers.
// On the same run: 1500 scan entries without band whose channel
// cannot be placed make one Warning for the AP's scan answer.
TEST_F(ProgramPeerValues, ChannelNumbersNoBandHasAreNeitherKeptNorReported)
{
    std::string all;
    for (int c = 1; c <= 50000; ++c)
        all += (c > 1 ? " " : "") + std::to_string(c);
    std::string kept;  // what a report line holds: "1 2 ... 233"
    for (int c = 1; c <= 233; ++c)
        kept += (c > 1 ? " " : "") + std::to_string(c);
    std::string state_kept;  // what the API shows: [1,2,...,233]
    for (int c = 1; c <= 233; ++c)
        state_kept += (c > 1 ? "," : "") + std::to_string(c);

    const std::string mac = ap_mac(0x0101);
    ApSpec spec = ApSpec::typical(mac, "busy", 3, 1);
    for (testsupport::SimRadio& radio : spec.radios)
        radio.available_channels = all + " 36 36 6 233 234";
    std::string entries;
    for (int i = 0; i < 1500; ++i)
        entries += std::string(i ? "," : "") + R"({"bssid":"0a:00:00:00:00:01","channel":20})";
    spec.rf_environment = "[[" + entries + "]]";
    ASSERT_GT(spec.subscribe_request().size(), 860000u);
    ASSERT_LT(spec.scan_response().size(), 1000000u);

    const auto start = std::chrono::steady_clock::now();
    ApSimulator ap(spec);
    ASSERT_NE(subscribe(ap).find("\"status\":\"success\""), std::string::npos);
    const std::string state = ap_state("busy", mac);
    EXPECT_EQ(occurrences(state, "\"available-channels\":[" + state_kept + "]"), 3u)
        << state.substr(0, 600);

    // The run the subscription forced: one line per radio.
    const std::string report = p.reports_path() + "/report_busy.txt";
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return LogFolder::lines(report).size() >= 3; }, 180s))
        << p.all_logs_text().substr(0, 4000);
    size_t run_bytes = 0;
    for (const std::string& line : LogFolder::lines(report)) {
        // The channels stand between the primary channel's code and the
        // EIRP fields, as "1 2 ... 233".
        EXPECT_NE(line.find("," + kept + ","), std::string::npos) << line.substr(0, 200);
        EXPECT_LE(line.size(), kept.size() + 200);
        run_bytes += line.size() + 1;
    }
    // The figure of docs/ARCHITECTURE.md ("What the server keeps of a message").
    std::printf("three radios of \"available-channels\" 1 ... 50000 (%zu bytes of subscription): "
                "the run's report lines %zu bytes, its three report files %zu bytes\n",
                spec.subscribe_request().size(), run_bytes,
                LogFolder::read(report).size() +
                    LogFolder::read(p.reports_path() + "/report_cfg_busy.txt").size() +
                    LogFolder::read(p.reports_path() + "/report_idx_busy.txt").size());

    // One Warning for each scan answer at most, at the records' pace.
    const std::vector<std::string> scans = lines_starting(
        p.all_logs_text(), "WARNING server/lib/RrmWorker.cpp write_element_records: "
                           "rf-environment entry without band: bssid=0a:00:00:00:00:01 "
                           "channel=20 bandwidth=0 rssi=0 (1500 such rf-environment entries "
                           "in the message of " + mac + ", ");
    EXPECT_GE(scans.size(), 1u);
    EXPECT_LE(static_cast<double>(scans.size()), 1 + seconds_since(start) / 10);
    EXPECT_EQ(occurrences(p.all_logs_text(), "rf-environment entry without band"), scans.size());
}

// A list in a message wrote one record per element (120,000 Warnings
// for a re-subscription of 60,000 radios with an id no radio
// has, 40,000 Errors for 20,000 VAPs outside the AP's MACs). One record
// per kind and message now, with the count, at the pace of the records a
// peer can repeat; so are refused subscriptions, which a peer repeats by
// connecting again.
TEST_F(ProgramPeerValues, AListWritesOneRecordPerMessageAndRefusalsArePaced)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string mac = ap_mac(0x0202);
    ApSpec spec = ApSpec::typical(mac, "lab", 1, 0);
    std::string radios;
    // 10,000 one-member objects parse well within the document bound
    // (60,000 would be dropped unparsed).
    for (int i = 0; i < 10000; ++i)
        radios += R"(,{"id":9})";
    std::string subscription = spec.subscribe_request();
    subscription.insert(subscription.rfind(']'), radios);
    ApSimulator ap(spec);
    ASSERT_TRUE(ap.connect(p.listen_port));
    ASSERT_TRUE(ap.send(subscription));
    ASSERT_NE(ap.wait_for("subscribe-response", 60000).value_or("").find("success"),
              std::string::npos);

    // Then five reports of 10,000 VAPs whose MACs, given and default, lie
    // outside the radio's 16.
    ApSpec outside = spec;
    for (int i = 0; i < 10000; ++i) {
        testsupport::SimVap v;
        v.id = 16 + i;
        v.ssid = "v" + std::to_string(i);
        v.mac = "02:99:00:00:00:01";
        outside.radios[0].vaps.push_back(v);
    }
    ASSERT_LT(outside.config_changed().size(), 1000000u);
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(ap.send(outside.config_changed()));
        ASSERT_TRUE(ap.wait_count("rrm-info", static_cast<size_t>(round + 1), 60000)) << round;
    }
    // Subscriptions refused for their "ap-mac", each on a new connection.
    for (int round = 0; round < 5; ++round) {
        ApSpec bad = spec;
        bad.mac = "not a MAC";
        ApSimulator peer(bad);
        EXPECT_NE(subscribe(peer).find("\"status\":\"fail\""), std::string::npos);
    }
    const double elapsed = seconds_since(start);
    const std::string log = p.all_logs_text();

    const std::vector<std::string> radio_records = lines_starting(
        log, "WARNING server/lib/RrmWorker.cpp write_element_records: Skip invalid radio id=9, "
             "radios_count=3 (10000 such radio elements in the message of " + mac +
                 ", 0 more such records since the last)");
    EXPECT_EQ(radio_records.size(), 1u);
    EXPECT_EQ(occurrences(log, "Skip invalid radio id"), 1u);

    const std::vector<std::string> vap_records = lines_starting(
        log, "ERROR server/lib/RrmWorker.cpp write_element_records: Invalid VAP MAC "
             "02:99:00:00:00:01: radio.mac=" + mac + ", radio.max_mac_count=16 (10000 such VAPs "
             "in the message of " + mac + ", ");
    EXPECT_GE(vap_records.size(), 1u);
    EXPECT_LE(static_cast<double>(vap_records.size()), 1 + elapsed / 10);
    EXPECT_EQ(occurrences(log, "Invalid VAP MAC"), vap_records.size());

    const size_t refusals =
        occurrences(log, "Send subscribe-response 'fail' due to invalid ap-mac 'not a MAC'");
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(static_cast<double>(refusals), 1 + elapsed / 10);
    // A few KB of Warnings and Errors for some 5 MB of messages.
    size_t problems = 0;
    for (const std::string& line : testsupport::lines_of(log))
        if (line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0)
            problems += line.size() + 1;
    EXPECT_LT(problems, 16384u);
}

// Pattern names of 1 MB were taken and written into the
// configuration file, which every later "get" wrote again whole. A pattern
// name is bounded as a domain name is (231 bytes) and refused with the same
// reply as any refused name; a command that edits nothing writes nothing
// when the file holds what it would be written with. The reply to a name
// that is not UTF-8 is JSON that any reader takes. Over the web API.
TEST_F(ProgramPeerValues, PatternNamesAreBoundedAndAGetWritesNothing)
{
    ASSERT_TRUE(p.wait_for_port(p.api_port)) << p.stderr_text();
    const auto post = [&](const std::string& body) {
        testsupport::HttpConnection http(p.api_port);
        EXPECT_TRUE(http.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
        return http.read_response(30s).body;
    };
    const auto add = [&](const std::string& name) {
        return post(R"({"cfg":{"operation":"add","level":"pattern","pattern":")" + name +
                    R"(","config":{}}})");
    };
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(0, ::stat(p.config_path().c_str(), &st));
        return st.st_ino;
    };
    const std::string refused = R"(","add_status":"Pattern exists"})";
    const std::string file = LogFolder::read(p.config_path());
    const ino_t first = inode();

    for (const size_t length : {size_t{232}, size_t{1000000}}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        EXPECT_EQ(R"({"version":"2.1","invalid_parameters":[{"pattern":")" + name +
                      R"("}],"operation":"add","pattern":")" + name + refused,
                  add(name));
    }
    // Not UTF-8: the bytes that start no UTF-8 sequence are shown as U+FFFD.
    EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[{\"pattern\":\"bad\xef\xbf\xbd\"}],"
              "\"operation\":\"add\",\"pattern\":\"bad\xef\xbf\xbd" + refused,
              add("bad\xff"));
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(post(R"({"cfg":{"operation":"get","level":"global"}})").find("api_port"),
                  std::string::npos);
    EXPECT_EQ(file, LogFolder::read(p.config_path()));
    EXPECT_EQ(first, inode()) << "refusals and gets wrote the file";

    // The longest name is taken: the file grows by one pattern entry.
    const std::string longest(231, 'p');
    EXPECT_EQ(R"({"version":"2.1","invalid_parameters":[],"operation":"add","pattern":")" +
                  longest + R"(","add_status":"Success"})",
              add(longest));
    const std::string grown = LogFolder::read(p.config_path());
    EXPECT_NE(grown.find("\"pattern\": \"" + longest + "\""), std::string::npos);
    EXPECT_LE(grown.size(), file.size() + 2048);
}

}  // namespace
