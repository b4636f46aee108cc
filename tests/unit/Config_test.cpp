/*
 * Tests GlobalConfig, which loads a JSON configuration file when it is constructed, writes it back
 * in the program's own layout, and saves edits. The tests cover lenient reading of values and
 * names, refusal of broken files, saves that go through a temporary file renamed over the target,
 * edits undone when the file cannot be written, reloads and lookups. Each test works in its own
 * TempDir. File helpers compare exact bytes and folder listings, so a stray write or a leftover
 * temporary file shows up. domains_of and patterns_of turn the loaded state into short strings,
 * and LogCapture collects the records whose levels and texts are checked.
 */
#include "Config.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "LogCapture.h"
#include "LogFolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rrm::DomainConfig;
using rrm::GlobalConfig;
using rrm::JsonReader;
using rrm::JsonWriter;

// The file the program writes for a configuration at its defaults.
const char kDefaultFile[] = R"json(
{
    "version": "2.1",
    "global": {
        "enabled": 1,
        "api_port": 8089,
        "cli_api_port": 8082,
        "listen_port": 8099,
        "use_https": 0,
        "report_delete_at_time_utc": "21:00",
        "reports_path": "/var/lib/tavik-wendara/reports",
        "www_path": "/opt/tavik-wendara/www",
        "vrrp_enabled": 0,
        "vrrp_timeout": 15,
        "vrrp_backup_path": "/tmp/tavik-wendara/backup",
        "vrrp_state_file": "/tmp/keep.mode",
        "use_wildcard_80211r": 0
    },
    "common": {
        "use_tavik_rrm_scan": 1,
        "use_dca": 1,
        "use_tpc": 1,
        "use_hd_mode": 1,
        "dca_threshold": 25,
        "ap_rssi_threshold_2g": -70,
        "ap_rssi_threshold_5g": -70,
        "ap_rssi_threshold_6g": -70,
        "hysteresis_2g": 2,
        "hysteresis_5g": 2,
        "hysteresis_6g": 2,
        "optimization_time": "00:00",
        "use_optimization_time": 0,
        "use_optimization_event": 1,
        "away_timeout": 120,
        "blacklist_thr_low": -75,
        "blacklist_thr_high": -65,
        "blacklist_timeout": 30,
        "load_balance_sta_low": 5,
        "load_balance_sta_high": 20,
        "roam_attempt_timeout": 600,
        "sta_load_balance_period": 60,
        "load_balance_roam_count_min": 2,
        "load_balance_roam_count_max": 4,
        "use_all_ap_balance": 0,
        "use_balance": 1,
        "client_rssi_renew": 15,
        "client_max_age": 20,
        "client_try_no_balance": 2,
        "no_balance_enterprise": 0,
        "use_rrm_report": 1,
        "report_days_to_live": 93,
        "use_80211k": 1,
        "use_80211r": 1,
        "use_80211v": 0,
        "fbt_reassoc_deadline": 1000,
        "fbt_over_ds": 0
    },
    "domains": [],
    "patterns": []
}
)json";

// Adding 1 skips the newline that follows the raw string's opening delimiter. The text therefore
// starts at '{' and ends with the closing brace and one newline, which are the exact bytes
// compared against the written file.
std::string default_file() { return std::string(kDefaultFile + 1); }

// Replaces only the first occurrence of the text.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // When the text is absent, the function returns a marker string instead of throwing. A
    // comparison that uses it then fails and shows which text was not found.
    const size_t at = text.find(from);
    if (at == std::string::npos)
        return "missing " + from;
    return text.replace(at, from.size(), to);
}

// Owns a fresh folder for one test and deletes it with everything in it when the test ends.
class TempDir {
public:
    TempDir()
    {
        path_ = testsupport::make_temp_folder("wendara-config");
    }
    ~TempDir()
    {
        std::error_code ignored;
        // Owner permissions are restored before removal so that remove_all can enter the folder
        // even if its mode was narrowed. The error_code overloads keep the destructor from
        // throwing.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    // Builds a path inside the folder. The file itself is not created.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& text)
{
    // Opens in binary mode and truncates, so the file holds exactly the given bytes. Nothing
    // checks whether the write failed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Copies the whole stream buffer. A file that cannot be opened reads as an empty string, which
    // several tests rely on.
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> folder_entries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with expected lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Renders each domain as name:pattern:time_zone:offset;, for example "d1:ghost:+02:00:7200;", in
// the order for_each_domain_info visits them. The expected strings in the tests are in name order.
std::string domains_of(const GlobalConfig& config)
{
    std::string out;
    config.for_each_domain_info([&](const std::string& name, const rrm::DomainInfo& info) {
        out += name + ":" + info.pattern + ":" + info.time_zone + ":" +
               std::to_string(info.time_zone_offset) + ";";
    });
    return out;
}

// Renders each pattern as name:dca_threshold;. "common" comes first, as
// ConfigLookup.CommonIsIteratedFirst checks.
std::string patterns_of(const GlobalConfig& config)
{
    std::string out;
    config.for_each_pattern([&](const std::string& name, const DomainConfig& settings) {
        out += name + ":" + std::to_string(settings.dca_threshold) + ";";
    });
    return out;
}

// Loading the shipped sample must leave its bytes as they are and create no other file. It must
// yield at least one domain and log nothing at error level.
TEST(ConfigFile, SampleConfigurationIsWrittenBackByteForByte)
{
    TempDir dir;
    // The path is built from the source-folder macro, so the test reads the sample from the source
    // tree, not from an installed copy.
    const std::string original = read_file(std::string(WENDARA_SOURCE_DIR) + "/config/wendara.conf");
    ASSERT_FALSE(original.empty());
    write_file(dir.file("wendara.conf"), original);

    testsupport::LogCapture log;
    GlobalConfig config(dir.file("wendara.conf"));
    EXPECT_EQ(read_file(dir.file("wendara.conf")), original);
    // A listing with only the configuration file proves that neither a temporary file nor a backup
    // was left behind.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"wendara.conf"});
    EXPECT_FALSE(domains_of(config).empty());
    for (const auto& r : log.records())
        EXPECT_LT(r.level, rrm::LOG_LEVEL_ERROR) << r.text;
}

// A file already in the program's layout must stay byte for byte identical, both after loading and
// after an explicit save.
TEST(ConfigFile, ProgramLayoutIsAFixedPoint)
{
    TempDir dir;
    const std::string file = default_file();
    // Adds two domains, one with an offset time zone and one with an empty time zone. This checks
    // that both forms are written back unchanged.
    const std::string with_entries =
        replaced(file, "\"domains\": [],",
                 "\"domains\": [\n        {\n            \"domain\": \"east\",\n"
                 "            \"pattern\": \"common\",\n            \"time_zone\": \"-05:00\"\n"
                 "        },\n        {\n            \"domain\": \"west\",\n"
                 "            \"pattern\": \"common\",\n            \"time_zone\": \"\"\n"
                 "        }\n    ],");
    // Each text is written to the same path. The second iteration therefore overwrites the first
    // iteration's file before loading.
    for (const std::string& text : {file, with_entries}) {
        write_file(dir.file("c.conf"), text);
        GlobalConfig config(dir.file("c.conf"));
        EXPECT_EQ(read_file(dir.file("c.conf")), text);
        EXPECT_TRUE(config.save());
        EXPECT_EQ(read_file(dir.file("c.conf")), text);
    }
}

// A compact file missing most keys is rewritten during construction in the full default layout. It
// keeps only the one value it gave and gains an empty "domains" member it never had.
TEST(ConfigFile, MissingKeysAreFilledInOnWriteBack)
{
    TempDir dir;
    write_file(dir.file("c.conf"),
               R"({"version":"2.1","global":{"listen_port":9000},"common":{},"patterns":[]})");
    GlobalConfig config(dir.file("c.conf"));
    EXPECT_EQ(config.server().listen_port, 9000);
    EXPECT_EQ(read_file(dir.file("c.conf")),
              replaced(default_file(), "\"listen_port\": 8099", "\"listen_port\": 9000"));
}

// An absent file gives the defaults. No file is created and nothing is logged until the first
// explicit save.
TEST(ConfigFile, NoFileMeansDefaultsAndNoFileCreated)
{
    TempDir dir;
    testsupport::LogCapture log;
    GlobalConfig config(dir.file("absent.conf"));
    EXPECT_TRUE(folder_entries(dir.path()).empty());
    // Not even a warning is expected, because an absent file is an accepted start state and is not
    // treated as an error.
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(config.server().listen_port, 8099);
    EXPECT_EQ(config.server().reports_path, "/var/lib/tavik-wendara/reports");

    // The first save writes the whole configuration.
    EXPECT_TRUE(config.save());
    // The first save writes exactly the default layout, the same bytes as the DefaultFile text.
    EXPECT_EQ(read_file(dir.file("absent.conf")), default_file());
}

// An empty path turns saving and reloading into operations that succeed without touching any file.
// The values stay at their defaults.
TEST(ConfigFile, EmptyPathNeverTouchesAFile)
{
    GlobalConfig config("");
    EXPECT_TRUE(config.save());
    config.reload();
    EXPECT_TRUE(config.server().enabled);
}

TEST(ConfigFile, HostName)
{
    char name[1024] = {};
    // Passing one byte less than the buffer keeps the zero-filled last byte as a terminator, even
    // if the name is cut short.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    GlobalConfig config("");
    EXPECT_EQ(config.hostname(), name);
}

// One lenient-load scenario: the file text, the expected rendered domains and patterns, and the
// exact warnings in log order.
struct LoadCase {
    const char* name;
    std::string file;
    std::string domains;   // domains_of after load
    std::string patterns;  // patterns_of after load
    std::vector<std::string> warnings;
};

// Builds a compact file that holds the four sections verbatim. Callers pass each one as raw JSON
// text, so a section can be of any kind.
std::string file_with(const std::string& global, const std::string& common,
                      const std::string& domains, const std::string& patterns)
{
    return "{\"version\":\"2.1\",\"global\":" + global + ",\"common\":" + common +
           ",\"domains\":" + domains + ",\"patterns\":" + patterns + "}";
}

// The reason shared by the refused domain names that are empty, dots, or hold a slash or a NUL
// byte.
const char kUnfit[] = "a domain name must not be empty, \".\", \"..\" or hold '/' or a NUL byte";

// The Warning of a domain of the file whose name is refused.
std::string held(const std::string& name, const std::string& reason)
{
    // Expected warning text for a domain that is not run but is kept in the file. The reason is
    // spliced into the middle.
    return "Domain '" + name + "' of the configuration file is not run: " + reason +
           "; its entry is kept in the file";
}

// The same for a pattern.
std::string held_pattern(const std::string& name, const std::string& reason)
{
    return "Pattern '" + name + "' of the configuration file is not used: " + reason +
           "; its entry is kept in the file";
}

// The reason shared by pattern names that hold a NUL or another control byte.
const char kControl[] = "a pattern name must not hold a NUL byte or other control characters";

// Each case loads a file that has problems and checks what runs and what is warned about. It then
// loads the written-back file again to show that a second load is stable.
TEST(ConfigFile, LenientLoad)
{
    // Worked examples from these cases. A time zone "+02:00" gives 2 × 3600 = 7200, and "-12:00"
    // gives -43200. "+15:00" and "14:01" are held back. A name of 231 bytes is accepted and one of
    // 232 is refused. Control bytes appear in warnings as \xNN, so NUL is shown as \x00, while
    // bytes that are not valid UTF-8 appear raw. Among duplicate domains the first whose time zone
    // is in range wins, here giving 3600, and no warning is logged.
    const std::vector<LoadCase> cases = {
        {"out-of-range common value ignored", file_with("{}", R"({"dca_threshold":150})", "[]", "[]"),
         "", "common:25;", {}},
        {"duplicate patterns: the first wins",
         file_with("{}", "{}", "[]",
                   R"([{"pattern":"office","dca_threshold":30},{"pattern":"office","dca_threshold":40}])"),
         "", "common:25;office:30;", {}},
        {"nameless and null patterns skipped",
         file_with("{}", "{}", "[]", R"([null,{"dca_threshold":30},{"pattern":"","dca_threshold":31}])"),
         "", "common:25;", {}},
        {"domain with an unknown pattern kept",
         file_with("{}", "{}", R"([{"domain":"d1","pattern":"ghost","time_zone":"+02:00"}])", "[]"),
         "d1:ghost:+02:00:7200;", "common:25;", {}},
        {"time zones at both ends and beyond",
         file_with("{}", "{}",
                   R"([{"domain":"a","pattern":"common","time_zone":"+15:00"},)"
                   R"({"domain":"b","pattern":"common","time_zone":"-12:00"},)"
                   R"({"domain":"c","pattern":"common","time_zone":"+14:00"},)"
                   R"({"domain":"d","pattern":"common","time_zone":"14:01"}])",
                   "[]"),
         "b:common:-12:00:-43200;c:common:+14:00:50400;", "common:25;",
         // Held back, as a refused name is: not run, kept in the file (they
         // used to be dropped from it).
         {"Domain 'a' of the configuration file is not run: its time zone '+15:00' is not one "
          "from -12:00 to +14:00; its entry is kept in the file",
          "Domain 'd' of the configuration file is not run: its time zone '14:01' is not one "
          "from -12:00 to +14:00; its entry is kept in the file"}},
        {"no time zone or an empty one reads as UTC",
         file_with("{}", "{}",
                   R"([{"domain":"a","pattern":"common"},{"domain":"b","pattern":"common","time_zone":""}])",
                   "[]"),
         "a:common::0;b:common::0;", "common:25;", {}},
        {"domains without name or pattern skipped",
         file_with("{}", "{}",
                   R"([null,{"domain":"","pattern":"common"},{"domain":"x"},{"pattern":"common"}])",
                   "[]"),
         "", "common:25;", {}},
        {"duplicate domains: the first wins",
         file_with("{}", "{}",
                   R"([{"domain":"a","pattern":"common","time_zone":"+99:00"},)"
                   R"({"domain":"a","pattern":"common","time_zone":"+01:00"},)"
                   R"({"domain":"a","pattern":"office","time_zone":"+02:00"}])",
                   R"([{"pattern":"office"}])"),
         // One that can run wins over one whose time zone holds it back.
         "a:common:+01:00:3600;", "common:25;office:25;", {}},
        {"refused domain names held back, not run",
         file_with("{}", "{}",
                   R"([{"domain":".","pattern":"common"},{"domain":"..","pattern":"common"},)"
                   R"({"domain":"a/b","pattern":"common"},{"domain":"a\u0000b","pattern":"common"},)"
                   R"({"domain":"idx_x","pattern":"common"},{"domain":"cfg_","pattern":"common"},)"
                   R"({"domain":"lab,2","pattern":"common"},{"domain":"a\nb","pattern":"common"},)"
                   R"({"domain":")" + std::string(232, 'l') + R"(","pattern":"common"},)"
                   R"({"domain":")" + std::string(231, 'l') + R"(","pattern":"common"},)"
                   "{\"domain\":\"bad\xff\xfe\",\"pattern\":\"common\"},"
                   "{\"domain\":\"ov\xc0\xafx\",\"pattern\":\"common\"},"
                   "{\"domain\":\"caf\xc3\xa9\",\"pattern\":\"common\"},"
                   R"({"domain":"ok","pattern":"common"}])",
                   "[]"),
         "caf\xc3\xa9:common::0;" + std::string(231, 'l') + ":common::0;ok:common::0;",
         "common:25;",
         {held(".", kUnfit), held("..", kUnfit), held("a/b", kUnfit), held("a\\x00b", kUnfit),
          held("idx_x", "a domain name must not start with \"cfg_\" or \"idx_\""),
          held("cfg_", "a domain name must not start with \"cfg_\" or \"idx_\""),
          held("lab,2", "a domain name must not hold ','"),
          held("a\\x0ab", "a domain name must not hold control characters"),
          held(std::string(232, 'l'), "a domain name must not be longer than 231 bytes"),
          held("bad\xff\xfe", "a domain name must be valid UTF-8"),
          held("ov\xc0\xafx", "a domain name must be valid UTF-8")}},
        // A NUL byte no longer cuts a pattern name: "p\u0000q" does not take
        // the place of "p", whose values its domain gets. Refused names
        // (control characters, not UTF-8) are held back like domain names.
        {"pattern names read whole, refused ones held back",
         file_with("{}", "{}", R"([{"domain":"lab","pattern":"p"}])",
                   R"([{"pattern":"p\u0000q","use_dca":0,"dca_threshold":40},)"
                   R"({"pattern":"p","dca_threshold":77},{"pattern":"tab\tx"},)"
                   "{\"pattern\":\"bad\xc3\"},{\"pattern\":\"caf\xc3\xa9\",\"dca_threshold\":31}]"),
         "lab:p::0;", "common:25;caf\xc3\xa9:31;p:77;",
         {held_pattern("p\\x00q", kControl), held_pattern("tab\\x09x", kControl),
          held_pattern("bad\xc3", "a pattern name must be valid UTF-8")}},
        {"missing domains member", R"({"global":{},"common":{},"patterns":[{"pattern":"p"}]})", "",
         "common:25;p:25;", {}},
    };
    // SCOPED_TRACE labels every failure with the case name, and each case gets its own folder.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        write_file(dir.file("c.conf"), tc.file);
        testsupport::LogCapture log;
        // Construction both loads the file and writes it back, so the second load below reads the
        // program's own output.
        GlobalConfig config(dir.file("c.conf"));
        EXPECT_EQ(domains_of(config), tc.domains);
        EXPECT_EQ(patterns_of(config), tc.patterns);
        std::vector<std::string> warnings;
        for (const auto& r : log.records()) {
            if (r.level == rrm::LOG_LEVEL_WARNING)
                warnings.push_back(r.text);
            // Every problem in these cases is handled leniently. None may be logged as an error.
            EXPECT_NE(r.level, rrm::LOG_LEVEL_ERROR) << r.text;
        }
        EXPECT_EQ(warnings, tc.warnings);

        // What was loaded is what is written back: reading the written file
        // again gives the same configuration, and no record but those of the
        // domains held back, which the file keeps.
        log.clear();
        // Only the warnings about held-back entries are expected again, because those entries stay
        // in the file. A value that was ignored is replaced by its default when written back and
        // so is not warned about again.
        GlobalConfig again(dir.file("c.conf"));
        EXPECT_EQ(domains_of(again), tc.domains);
        EXPECT_EQ(patterns_of(again), tc.patterns);
        std::vector<std::string> held_again;
        // The filter text is shared by the domain and pattern held-back messages, including the
        // ones about time zones.
        for (const std::string& w : tc.warnings)
            if (w.find(" of the configuration file is not ") != std::string::npos)
                held_again.push_back(w);
        // Both lists are sorted, so the check does not depend on the order in which the second
        // load logs.
        std::sort(held_again.begin(), held_again.end());
        std::vector<std::string> records;
        for (const auto& r : log.records())
            records.push_back(r.text);
        std::sort(records.begin(), records.end());
        EXPECT_EQ(records, held_again);
    }
}

// A pattern whose name is refused is not used but kept: written back at
// start and by every save with its settings, its name whole, in name order
// among the others, so a file in the program's layout stays byte for byte.
TEST(ConfigFile, HeldPatternsAreWrittenBackWhole)
{
    TempDir dir;
    testsupport::LogCapture log;
    write_file(dir.file("c.conf"),
               file_with("{}", "{}", R"([{"domain":"lab","pattern":"p"}])",
                         "[{\"pattern\":\"p\\u0000q\",\"use_dca\":0},"
                         "{\"pattern\":\"p\",\"use_dca\":1,\"dca_threshold\":77},"
                         "{\"pattern\":\"bad\xff\",\"dca_threshold\":60}]"));
    GlobalConfig config(dir.file("c.conf"));
    // Domain lab gets threshold 77 and use_dca on from "p". The held "p\0q" entry, which sets
    // use_dca to 0, does not replace it.
    EXPECT_EQ(config.get_domain_config("lab").dca_threshold, 77);
    EXPECT_TRUE(config.get_domain_config("lab").use_dca);
    // The names are listed in byte order. 'b' sorts before 'p', and the three-byte string is built
    // with an explicit length because a plain literal would end at the NUL.
    EXPECT_EQ(config.held_pattern_names(),
              (std::vector<std::string>{"bad\xff", std::string("p\0q", 3)}));
    // A held pattern cannot be looked up under its full name.
    EXPECT_FALSE(config.get_pattern_config(std::string("p\0q", 3)));

    // In the file: "bad\xff" (raw, as written), "p", "p\u0000q".
    const std::string written = read_file(dir.file("c.conf"));
    // Each name is searched from the start of the patterns list, so an equal text elsewhere in the
    // file cannot match.
    const size_t list = written.find("\"patterns\": [");
    const size_t bad = written.find("\"pattern\": \"bad\xff\"", list);
    const size_t p = written.find("\"pattern\": \"p\"", list);
    const size_t pq = written.find("\"pattern\": \"p\\u0000q\"", list);
    ASSERT_NE(list, std::string::npos) << written;
    ASSERT_NE(bad, std::string::npos) << written;
    ASSERT_NE(p, std::string::npos) << written;
    ASSERT_NE(pq, std::string::npos) << written;
    // Byte order puts "p" before "p\0q", because a prefix sorts first. This matches the order the
    // names are written in.
    EXPECT_LT(bad, p);
    EXPECT_LT(p, pq);
    // Each keeps its own values: the 37 settings follow the name.
    EXPECT_EQ(written.find("\"dca_threshold\": 60", bad), written.find("\"dca_threshold\"", bad));
    EXPECT_EQ(written.find("\"dca_threshold\": 77", p), written.find("\"dca_threshold\"", p));
    EXPECT_EQ(written.find("\"use_dca\": 0", pq), written.find("\"use_dca\"", pq));

    // The program's layout is a fixed point, through a save too.
    GlobalConfig again(dir.file("c.conf"));
    // Loading the program's own output again rewrites nothing that differs.
    EXPECT_EQ(read_file(dir.file("c.conf")), written);
    bool changed = false;
    // Adding a domain and then removing it returns the configuration to its state before the add.
    // The save must then reproduce the same bytes, with the held patterns still in place.
    ASSERT_TRUE(again.domain_add("d2", "p", "", 0, changed));
    ASSERT_TRUE(again.domain_remove("d2", changed));
    ASSERT_TRUE(again.save());
    EXPECT_EQ(read_file(dir.file("c.conf")), written);
}

TEST(ConfigFile, ServerSectionLoadsLeniently)
{
    TempDir dir;
    // A value out of range, of the wrong kind, empty or null is ignored and leaves the default in
    // place. The expectations below trace each key.
    write_file(dir.file("c.conf"),
               file_with(R"({"listen_port":70000,"api_port":-1,"cli_api_port":"9001",)"
                         R"("reports_path":"","www_path":5,"vrrp_timeout":61,"vrrp_enabled":true,)"
                         R"("use_https":1.0,"enabled":null,)"
                         R"("report_delete_at_time_utc":"nonsense","vrrp_state_file":"/run/x"})",
                         "{}", "[]", "[]"));
    GlobalConfig config(dir.file("c.conf"));
    const rrm::ServerSettings s = config.server();
    // 70000 is above the largest port and -1 is below zero, so both ports keep 8099 and 8089.
    EXPECT_EQ(s.listen_port, 8099);
    EXPECT_EQ(s.api_port, 8089);
    // A decimal text is read as its number, true as a flag on; a float or
    // null is ignored as a value out of range is, never taken for 0.
    EXPECT_EQ(s.cli_api_port, 9001);
    // An empty path and a number given as a path are both ignored.
    EXPECT_EQ(s.reports_path, "/var/lib/tavik-wendara/reports");
    EXPECT_EQ(s.www_path, "/opt/tavik-wendara/www");
    // 61 is refused for vrrp_timeout, so it stays at 15.
    EXPECT_EQ(s.vrrp_timeout, 15);
    EXPECT_TRUE(s.vrrp_enabled);
    // 1.0 is a float and so is not taken as a flag. use_https stays off and enabled stays on
    // despite the null.
    EXPECT_FALSE(s.use_https);
    EXPECT_TRUE(s.enabled);
    // This time text is not checked at load and is taken as written.
    EXPECT_EQ(s.report_delete_at_time_utc, "nonsense");
    EXPECT_EQ(s.vrrp_state_file, "/run/x");
}

TEST(ConfigFile, BrokenFileIsLeftUntouched)
{
    // One case of a file that is refused as a whole. The loaded values may still include what came
    // before the failing section.
    struct Case {
        const char* name;
        std::string file;
        std::string error;  // with %s for the path
        int listen_port;    // what was loaded before loading stopped
    };
    // A file that fails to parse as JSON, or whose root is null, gets this message. Nothing from
    // it is loaded.
    const std::string unreadable =
        "Configuration file '%s' cannot be read or does not parse; the file is left untouched";
    // In the cases where "global" parses and a later section is missing or of the wrong kind,
    // listen_port 9000 stays loaded. In every other case it stays 8099.
    const std::vector<Case> cases = {
        {"empty file", "", unreadable, 8099},
        {"truncated text", "{\"version\":\"2.1\",\"global\":{\"listen_port\":9000}", unreadable,
         8099},
        {"trailing garbage", "{} x", unreadable, 8099},
        {"JSON null", "null", unreadable, 8099},
        {"no global section", R"({"version":"2.1","common":{},"patterns":[]})",
         "Configuration file '%s' has no \"global\" section; the file is left untouched", 8099},
        {"root is an array", R"([{"global":{}}])",
         "Configuration file '%s' has no \"global\" section; the file is left untouched", 8099},
        {"no common section", R"({"global":{"listen_port":9000},"patterns":[]})",
         "Configuration file '%s' has no \"common\" section; the file is left untouched", 9000},
        {"no patterns section",
         R"({"global":{"listen_port":9000},"common":{},"domains":[{"domain":"d","pattern":"common"}]})",
         "Configuration file '%s' has no \"patterns\" section; the file is left untouched", 9000},
        // A section of the wrong kind would load as empty and be written
        // back empty.
        {"global is a number", R"({"global":5,"common":{},"patterns":[]})",
         "Configuration file '%s' has a \"global\" section that is not an object; the file is "
         "left untouched",
         8099},
        {"common is an array", R"({"global":{"listen_port":9000},"common":[{"use_dca":0}],"patterns":[]})",
         "Configuration file '%s' has a \"common\" section that is not an object; the file is "
         "left untouched",
         9000},
        {"patterns is a string", R"({"global":{"listen_port":9000},"common":{},"patterns":"office"})",
         "Configuration file '%s' has a \"patterns\" section that is not an array; the file is "
         "left untouched",
         9000},
        {"domains is an object",
         R"({"global":{"listen_port":9000},"common":{},"patterns":[],)"
         R"("domains":{"domain":"d","pattern":"common"}})",
         "Configuration file '%s' has a \"domains\" section that is not an array; the file is "
         "left untouched",
         9000},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const std::string path = dir.file("c.conf");
        write_file(path, tc.file);
        testsupport::LogCapture log;
        GlobalConfig config(path);
        // The broken file is never rewritten, and no temporary file is left beside it.
        EXPECT_EQ(read_file(path), tc.file);
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"c.conf"});
        EXPECT_EQ(config.server().listen_port, tc.listen_port);
        // No domains are loaded, even in the case whose "domains" array is valid but whose
        // "patterns" section is missing.
        EXPECT_EQ(domains_of(config), "");
        // The expected text carries the real path in place of %s.
        const std::string error = replaced(tc.error, "%s", path);
        // The error is logged exactly once per load.
        EXPECT_EQ(log.count(rrm::LOG_LEVEL_ERROR, error), 1u) << error;

        // Reloading it later changes nothing either.
        log.clear();
        // A reload of the same broken file logs the same error once more and still does not write.
        config.reload();
        EXPECT_EQ(read_file(path), tc.file);
        EXPECT_EQ(log.count(rrm::LOG_LEVEL_ERROR, error), 1u);
    }
}

TEST(ConfigFile, AReloadKeepsTheDomainsWhenTheFileNoLongerHoldsAnArrayOfThem)
{
    TempDir dir;
    const std::string path = dir.file("c.conf");
    write_file(path, R"({"global":{},"common":{},"patterns":[],)"
                     R"("domains":[{"domain":"d","pattern":"common","time_zone":"+01:00"}]})");
    // The first load sets the domain that the reload must keep.
    GlobalConfig config(path);
    ASSERT_EQ(domains_of(config), "d:common:+01:00:3600;");

    // Here "domains" is an object keyed by name, not an array, so the section is refused.
    const std::string edited = R"({"global":{"listen_port":9000},"common":{},"patterns":[],)"
                               R"("domains":{"d":{"pattern":"common"}}})";
    write_file(path, edited);
    testsupport::LogCapture log;
    // The reload loads "global", keeps the previous domains and does not rewrite the file.
    config.reload();
    EXPECT_EQ(domains_of(config), "d:common:+01:00:3600;");
    EXPECT_EQ(config.server().listen_port, 9000) << "what came before the section is loaded";
    EXPECT_EQ(read_file(path), edited);
    EXPECT_EQ(log.count(rrm::LOG_LEVEL_ERROR,
                        "Configuration file '" + path +
                            "' has a \"domains\" section that is not an array; the file is left "
                            "untouched"),
              1u);
}

TEST(ConfigFile, FolderInPlaceOfTheFileIsLeftAlone)
{
    TempDir dir;
    const std::string path = dir.file("c.conf");
    // A folder stands where the file should be, so both reading and replacing it must fail.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    testsupport::LogCapture log;
    GlobalConfig config(path);
    EXPECT_EQ(log.count(rrm::LOG_LEVEL_ERROR,
                        "Configuration file '" + path +
                            "' cannot be read or does not parse; the file is left untouched"),
              1u);
    // Saving cannot replace a folder; no temporary file is left behind.
    EXPECT_FALSE(config.save());
    // The folder survives the failed save. A rename cannot put a file in place of a folder.
    EXPECT_TRUE(fs::is_directory(path));
    // The listing shows the temporary file was removed after the failed rename.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"c.conf"});
}

TEST(ConfigSave, AWriteThatFailsAfterTheTemporaryFileWasOpenedKeepsTheOldFileWhole)
{
    TempDir dir;
    const std::string path = dir.file("c.conf");
    write_file(path, default_file());
    GlobalConfig config(path);
    // Construction has already written the file back, so this is the baseline the failed save must
    // preserve.
    const std::string before = read_file(path);
    // The text must be larger than the 500-byte limit set in the child, or the write would not
    // fail.
    ASSERT_GT(before.size(), 1000u);

    // In a child whose file-size limit is smaller than the text: the
    // temporary file opens, and the write fails half-way (EFBIG).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // By default, passing RLIMIT_FSIZE raises SIGXFSZ and ends the process. Ignoring the signal
    // makes the write fail with EFBIG instead, so save can report the failure.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Setting both the soft and the hard limit to 500 bytes makes the limit apply to every
        // write the child makes.
        const rlimit small{500, 500};
        ::setrlimit(RLIMIT_FSIZE, &small);
        bool invalid = false;
        JsonWriter root("2.0");
        JsonWriter rejects = root.add_array("rejects");
        // The change gives save something different to write. _exit then leaves without running
        // the test framework's exit handlers, and exit status 3 means save returned false.
        config.global_change(JsonReader(R"({"listen_port":9100})"), rejects, invalid);
        ::_exit(config.save() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A crash or a signal would fail this check before the exit code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "save reports the failure";
    // The target still holds its old bytes and no partial temporary file remains.
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"c.conf"});
}

TEST(ConfigSave, TemporaryFilesThatKilledSavesLeftAreRemovedAtStart)
{
    TempDir dir;
    const std::string path = dir.file("c.conf");
    write_file(path, default_file());
    // Ours: the fixed name, and the per-process names of earlier versions
    // whose process is gone (no pid is that large). Not ours: everything
    // else, a live process's file included.
    const std::string live = "c.conf.tmp." + std::to_string(getppid()) + ".0";
    // The loop variable is a std::string copied from each pointer. live.c_str() keeps the whole
    // list of type const char*.
    for (const std::string name : {"c.conf.tmp", "c.conf.tmp.4194305.12", "c.conf.tmp.4194306.0",
                                   "c.conf.tmp.notes", "c.conf.tmp.1.x", "c.conf.tmp.", "d.conf.tmp",
                                   "c.conf.bak", live.c_str()})
        write_file(dir.file(name), "{");
    // Construction removes only "c.conf.tmp" and the names with a process number and a counter
    // that belong to no process. Every other name stays.
    GlobalConfig config(path);
    std::vector<std::string> expected{"c.conf", "c.conf.bak", "c.conf.tmp.", "c.conf.tmp.1.x",
                                      "c.conf.tmp.notes", live, "d.conf.tmp"};
    // Sorted to match the sorted listing from folder_entries.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_entries(dir.path()), expected);

    // A symlinked configuration: the leftovers sit next to its target.
    TempDir other;
    const std::string real = other.file("real.conf");
    write_file(real, default_file());
    write_file(other.file("real.conf.tmp"), "{");
    const std::string link = dir.file("link.conf");
    // The cleanup runs beside the symlink's target, not beside the link.
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    GlobalConfig linked(link);
    EXPECT_EQ(folder_entries(other.path()), std::vector<std::string>{"real.conf"});
}

TEST(ConfigSave, ReplacesTheFileWholeAndKeepsItsMode)
{
    TempDir dir;
    const std::string path = dir.file("c.conf");
    write_file(path, default_file());
    // The mode is narrowed so the test can check that the new file gets the same mode.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    GlobalConfig config(path);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    bool invalid = false;
    JsonWriter root("2.0");
    JsonWriter rejects = root.add_array("rejects");
    // rejects and invalid are out-parameters for values that are refused. A valid port is
    // accepted, so the call returns true.
    ASSERT_TRUE(config.global_change(JsonReader(R"({"listen_port":9100})"), rejects, invalid));
    ASSERT_TRUE(config.save());

    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A different inode shows that a new file was written and renamed over the old one, not
    // rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino) << "written to a new file and renamed over";
    // Only the permission and special bits are compared, so the file-type bits in st_mode are left
    // out.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(path), replaced(default_file(), "\"listen_port\": 8099",
                                        "\"listen_port\": 9100"));
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"c.conf"});
}

// A command that changes nothing writes the file only when it does not
// hold what a save would write: a "get" of a large configuration costs no
// write, and a file edited since (or one a start-up could not write back)
// is written as ever.
TEST(ConfigSave, TheFileIsWrittenOnlyWhenItHoldsSomethingElse)
{
    TempDir dir;
    const std::string path = dir.file("c.conf");
    write_file(path, default_file());
    GlobalConfig config(path);
    // The bytes written during construction, which each later save must reproduce.
    const std::string written = read_file(path);
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);

    EXPECT_TRUE(config.save_if_changed());
    struct stat same {};
    ASSERT_EQ(stat(path.c_str(), &same), 0);
    // The same inode shows that save_if_changed found the file equal to what it would write and
    // left it alone.
    EXPECT_EQ(first.st_ino, same.st_ino) << "not written again";

    for (const std::string& other : {written + " ", written.substr(0, written.size() - 1),
                                     std::string(), replaced(written, "8099", "8098")}) {
        SCOPED_TRACE(other.size());
        // Each variant differs by one byte, by a single value or by everything, and each must
        // trigger a full rewrite.
        write_file(path, other);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        EXPECT_TRUE(config.save_if_changed());
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // A new inode shows a rewrite took place, and the contents are restored to the bytes a
        // save produces.
        EXPECT_NE(before.st_ino, after.st_ino);
        EXPECT_EQ(read_file(path), written);
    }
    // A deleted file counts as holding something else, so it is written again.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_TRUE(config.save_if_changed());
    EXPECT_EQ(read_file(path), written);
}

TEST(ConfigSave, SymlinkedFileStaysASymlink)
{
    TempDir dir;
    const std::string real = dir.file("real.conf");
    const std::string link = dir.file("link.conf");
    write_file(real, default_file());
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    GlobalConfig config(link);
    bool changed = false;
    // The change makes the save write new contents through the link.
    ASSERT_TRUE(config.domain_add("d", "common", "", 0, changed));
    ASSERT_TRUE(config.save());
    // The link itself remains a symlink and the target receives the new text.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(read_file(real).find("\"domain\": \"d\""), std::string::npos);
}

TEST(ConfigSave, FailureIsReportedAndNothingIsWritten)
{
    TempDir dir;
    write_file(dir.file("plain"), "not a folder");
    // The parent of this path is a regular file, so creating the temporary file fails with "Not a
    // directory".
    const std::string path = dir.file("plain") + "/wendara.conf";
    GlobalConfig config(path);
    testsupport::LogCapture log;
    // Logging is captured only for the save, so records from the constructor are not counted here.
    EXPECT_FALSE(config.save());
    EXPECT_EQ(log.count(rrm::LOG_LEVEL_ERROR,
                        "Configuration file '" + path +
                            "' not saved: create temporary file failed: Not a directory"),
              1u);
    // The plain file in the way is neither changed nor replaced, and nothing else appears beside
    // it.
    EXPECT_EQ(read_file(dir.file("plain")), "not a folder");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"plain"});
}

// An edit whose file cannot be written is undone: what runs, what a
// restart or a reload finds and what the file holds stay the same.
TEST(ConfigSave, AnEditThatCannotBeSavedIsUndone)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("conf").c_str(), 0755), 0);
    // The configuration sits in a subfolder, so the subfolder can be swapped for a plain file to
    // make every save fail.
    const std::string path = dir.file("conf") + "/c.conf";
    write_file(path, file_with(R"({"enabled":1})", "{}",
                               R"([{"domain":"d1","pattern":"office","time_zone":"+01:00"},)"
                               R"({"domain":"d2","pattern":"common"}])",
                               R"([{"pattern":"office","dca_threshold":30}])"));
    GlobalConfig config(path);
    const std::string file = read_file(path);
    // Serializes the in-memory configuration. This lets the test compare what runs without reading
    // the file.
    const auto memory = [&] {
        JsonWriter root("2.1");
        config.to_json(root);
        return std::string(root.to_string());
    };
    const std::string before = memory();
    // Saves fail while the folder is a plain file: "not a directory".
    const auto break_folder = [&] {
        ASSERT_EQ(rename(dir.file("conf").c_str(), dir.file("moved").c_str()), 0);
        write_file(dir.file("conf"), "in the way");
    };
    // Undoes break_folder, so the original file is back at its path for the checks below.
    const auto mend_folder = [&] {
        ASSERT_EQ(unlink(dir.file("conf").c_str()), 0);
        ASSERT_EQ(rename(dir.file("moved").c_str(), dir.file("conf").c_str()), 0);
    };

    JsonWriter root("2.1");
    JsonWriter rejects = root.add_array("invalid_parameters");
    bool invalid = false;
    bool changed = false;
    struct Case {
        const char* name;
        std::function<bool()> edit;
    };
    // One case per kind of edit. For pattern changes, changed reports whether anything was
    // altered, because that call's return value is not used.
    const Case cases[] = {
        {"server section", [&] {
             return config.global_change(JsonReader(R"({"enabled":0,"listen_port":9100})"),
                                         rejects, invalid);
         }},
        {"common settings", [&] {
             config.pattern_change("common", JsonReader(R"({"dca_threshold":50})"), rejects,
                                   invalid, changed);
             return changed;
         }},
        {"pattern change", [&] {
             config.pattern_change("office", JsonReader(R"({"dca_threshold":40})"), rejects,
                                   invalid, changed);
             return changed;
         }},
        {"pattern add", [&] {
             return config.pattern_add("lab", JsonReader("{}"), rejects, invalid, changed);
         }},
        {"pattern remove", [&] {
             return config.pattern_remove("office", {"d1"}, changed);
         }},
        {"domain add", [&] { return config.domain_add("d3", "office", "", 0, changed); }},
        {"domain change",
         [&] { return config.domain_change("d1", "common", "-02:00", -7200, changed); }},
        {"domain remove", [&] { return config.domain_remove("d2", changed); }},
    };
    break_folder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // changed is shared by the lambdas, so it is reset for each case.
        changed = false;
        testsupport::LogCapture log;
        // Every edit fails to save and is rolled back. The serialized state, enabled, and d1's
        // threshold of 30 from "office" are all as loaded.
        EXPECT_EQ(config.edit_and_save(c.edit), GlobalConfig::EditResult::NotSaved);
        EXPECT_EQ(memory(), before);
        EXPECT_TRUE(config.enabled());
        EXPECT_EQ(config.get_domain_config("d1").dca_threshold, 30);
        EXPECT_TRUE(log.has(rrm::LOG_LEVEL_WARNING, "Configuration change undone: the file '" +
                                                        path + "' could not be written"));
    }
    // An edit that fails half-way is undone too.
    EXPECT_THROW(config.edit_and_save([&] {
        // The domain is added first and the throw follows. This checks that the rollback also
        // covers an edit interrupted by an exception, which edit_and_save lets pass through.
        config.domain_add("d4", "common", "", 0, changed);
        throw std::runtime_error("half-way");
        return true;
    }),
                 std::runtime_error);
    // The rollback restores the in-memory state even though the exception left edit_and_save
    // early.
    EXPECT_EQ(memory(), before);
    mend_folder();
    // After the folder is restored, the file still holds the text written at construction.
    EXPECT_EQ(read_file(path), file);

    // An edit that changes nothing writes nothing.
    struct stat untouched {};
    ASSERT_EQ(stat(path.c_str(), &untouched), 0);
    // d1 already exists, so the add changes nothing. The result is Unchanged and the inode shows
    // no write.
    EXPECT_EQ(config.edit_and_save([&] { return config.domain_add("d1", "common", "", 0, changed); }),
              GlobalConfig::EditResult::Unchanged);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(untouched.st_ino, after.st_ino);

    // Saved: the file holds the change.
    EXPECT_EQ(config.edit_and_save([&] { return config.domain_add("d3", "office", "", 0, changed); }),
              GlobalConfig::EditResult::Saved);
    // d3 was added in the failing loop but rolled back there, so this add changes the
    // configuration and is saved.
    EXPECT_NE(memory(), before);
    GlobalConfig reread(path);
    // A fresh load of the saved file lists the new domain after the two original ones, in name
    // order.
    EXPECT_EQ(domains_of(reread), "d1:office:+01:00:3600;d2:common::0;d3:office::0;");
}

TEST(ConfigReload, PatternChangeReachesItsDomains)
{
    TempDir dir;
    const std::string path = dir.file("c.conf");
    const std::string first =
        file_with("{}", "{}", R"([{"domain":"d1","pattern":"office"},{"domain":"d2","pattern":"common"}])",
                  R"([{"pattern":"office","dca_threshold":30}])");
    write_file(path, first);
    GlobalConfig config(path);
    // d1 uses "office", whose threshold of 30 replaces the common value of 25.
    EXPECT_EQ(config.get_domain_config("d1").dca_threshold, 30);

    // A compact text keeps its layout: reload writes nothing.
    const std::string second =
        file_with("{}", R"({"dca_threshold":11})",
                  R"([{"domain":"d1","pattern":"office"},{"domain":"d2","pattern":"common"}])",
                  R"([{"pattern":"office","dca_threshold":40}])");
    write_file(path, second);
    config.reload();
    EXPECT_EQ(read_file(path), second);
    // After the reload, d1 follows the new "office" value 40 and d2 follows the new common value
    // 11.
    EXPECT_EQ(config.get_domain_config("d1").dca_threshold, 40);
    EXPECT_EQ(config.get_domain_config("d2").dca_threshold, 11);

    // Keys a pattern element lacks keep the values already loaded.
    write_file(path, file_with("{}", "{}", R"([{"domain":"d1","pattern":"office"}])",
                               R"([{"pattern":"office","use_dca":0}])"));
    // The "office" entry lists only use_dca, so its threshold stays 40 from the earlier load. d2
    // is gone because the file no longer lists it.
    config.reload();
    const DomainConfig d1 = config.get_domain_config("d1");
    EXPECT_EQ(d1.dca_threshold, 40);
    EXPECT_FALSE(d1.use_dca);
    EXPECT_EQ(domains_of(config), "d1:office::0;");

    // A new set of pattern names starts from the defaults.
    write_file(path, file_with("{}", "{}", R"([{"domain":"d1","pattern":"lab"}])",
                               R"([{"pattern":"lab","use_tpc":0}])"));
    // "lab" is a new name, so its unlisted keys take the defaults, for example threshold 25.
    // Common keeps 11 because its section is empty.
    config.reload();
    EXPECT_EQ(patterns_of(config), "common:11;lab:25;");
    EXPECT_FALSE(config.get_domain_config("d1").use_tpc);
    // use_dca was not set in "lab", so it comes from the defaults and not from the previous
    // "office" values.
    EXPECT_TRUE(config.get_domain_config("d1").use_dca);
}

TEST(ConfigReload, MissingFileKeepsTheCurrentValues)
{
    TempDir dir;
    const std::string path = dir.file("c.conf");
    write_file(path, file_with(R"({"listen_port":9000})", "{}", "[]", "[]"));
    GlobalConfig config(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    // A reload without a file keeps every loaded value and does not create the file.
    config.reload();
    EXPECT_EQ(config.server().listen_port, 9000);
    EXPECT_FALSE(fs::exists(path));
}

TEST(ConfigLookup, DomainSettingsAndTimeZones)
{
    TempDir dir;
    write_file(dir.file("c.conf"),
               file_with("{}", R"({"away_timeout":300})",
                         R"([{"domain":"d1","pattern":"common","time_zone":"+03:00"},)"
                         R"({"domain":"d2","pattern":"ghost","time_zone":"-01:30"}])",
                         "[]"));
    GlobalConfig config(dir.file("c.conf"));
    testsupport::LogCapture log;
    // is_domain_exist logs one trace record for each lookup, whether or not the domain is found.
    EXPECT_TRUE(config.is_domain_exist("d1"));
    EXPECT_FALSE(config.is_domain_exist("zz"));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_TRACE, "Domain \"d1\" success found"));
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_TRACE, "Domain \"zz\" not found"));

    // d1 uses "common", whose away_timeout is set to 300 in the file.
    EXPECT_EQ(config.get_domain_config("d1").away_timeout, 300);
    // "+03:00" gives 3 × 3600 = 10800, and "-01:30" gives -(3600 + 1800) = -5400. The unknown
    // pattern does not stop d2's time zone from being returned.
    EXPECT_EQ(config.get_time_zone("d1"), 10800);
    EXPECT_EQ(config.get_time_zone("d2"), -5400);

    struct Case {
        const char* domain;
        const char* what;
    };
    // An unknown domain and a domain whose pattern is unknown throw out_of_range with different
    // messages.
    for (const Case& tc : std::vector<Case>{{"zz", "Domain not found"}, {"d2", "Pattern not found"}}) {
        SCOPED_TRACE(tc.domain);
        try {
            config.get_domain_config(tc.domain);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), tc.what);
        }
    }
    try {
        config.get_time_zone("zz");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Domain (time zone) not found");
    }
}

TEST(ConfigLookup, DomainWhosePatternAppearsLaterHasNoCopy)
{
    GlobalConfig config("");
    JsonWriter root("2.0");
    // load reads a document that is already parsed. Domain d names pattern p, which does not exist
    // yet.
    JsonReader doc(R"({"global":{},"common":{},"patterns":[],"domains":[{"domain":"d","pattern":"p"}]})");
    ASSERT_TRUE(config.load(doc));
    bool invalid = false;
    bool changed = false;
    JsonWriter rejects = root.add_array("rejects");
    // Adding the pattern afterwards gives d no settings copy, so the lookup reports a missing
    // domain config, not a missing pattern.
    ASSERT_TRUE(config.pattern_add("p", JsonReader("{}"), rejects, invalid, changed));
    try {
        config.get_domain_config("d");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Domain config not found");
    }
}

TEST(ConfigLookup, CommonIsIteratedFirst)
{
    GlobalConfig config("");
    // The patterns are given out of order, as b then a, and domain z names a pattern that does not
    // exist.
    ASSERT_TRUE(config.load(JsonReader(
        R"({"global":{},"common":{"dca_threshold":1},"patterns":[{"pattern":"b","dca_threshold":3},{"pattern":"a","dca_threshold":2}],)"
        R"("domains":[{"domain":"y","pattern":"b"},{"domain":"x","pattern":"a"},{"domain":"z","pattern":"none"}]})")));
    // "common" comes first, then the other patterns in name order.
    EXPECT_EQ(patterns_of(config), "common:1;a:2;b:3;");
    std::string pairs;
    config.for_each_domain_pattern(
        [&](const std::string& d, const std::string& p) { pairs += d + "=" + p + ";"; });
    // Domain pairs come in name order and include z, whose pattern is unknown.
    EXPECT_EQ(pairs, "x=a;y=b;z=none;");
    std::string copies;
    config.for_each_domain_config([&](const std::string& d, const DomainConfig& c) {
        copies += d + "=" + std::to_string(c.dca_threshold) + ";";
    });
    // Only domains with a known pattern have a settings copy, so z is left out.
    EXPECT_EQ(copies, "x=2;y=3;");
}

TEST(ConfigJson, ServerSectionInFileOrder)
{
    // The empty path means no file is involved, so the section holds the defaults.
    GlobalConfig config("");
    JsonWriter w("");
    config.global_to_json(w);
    // The compact output lists the global keys in the same order as the "global" section of
    // DefaultFile.
    EXPECT_STREQ(w.to_string(),
                 "{\"enabled\":1,\"api_port\":8089,\"cli_api_port\":8082,\"listen_port\":8099,"
                 "\"use_https\":0,\"report_delete_at_time_utc\":\"21:00\","
                 "\"reports_path\":\"/var/lib/tavik-wendara/reports\","
                 "\"www_path\":\"/opt/tavik-wendara/www\",\"vrrp_enabled\":0,\"vrrp_timeout\":15,"
                 "\"vrrp_backup_path\":\"/tmp/tavik-wendara/backup\","
                 "\"vrrp_state_file\":\"/tmp/keep.mode\",\"use_wildcard_80211r\":0}");
}

}  // namespace
