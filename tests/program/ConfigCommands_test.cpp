// The real binary's configuration commands over the TCP management API: the
// exact reply of every operation and level, the configuration file written
// again after each command that succeeds (and only then), the workers
// restarted after a change of the server section and removed after a change
// of their pattern or domain.
#include "ApSimulator.h"
#include "ClishHost.h"
#include "HttpClient.h"
#include "Version.h"
#include "WendaraProcess.h"
#include "WsTestClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yajson/yajson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using testsupport::LogFolder;
using testsupport::WendaraProcess;
using namespace std::chrono_literals;

// The 37 settings of a pattern made from the built-in defaults, in the order
// of the settings table.
std::string default_settings(const std::string& changes_dca = "\"use_dca\":1",
                             const std::string& threshold = "\"dca_threshold\":25")
{
    return "\"use_tavik_rrm_scan\":1," + changes_dca + ",\"use_tpc\":1,\"use_hd_mode\":1," +
           threshold +
           ",\"ap_rssi_threshold_2g\":-70,\"ap_rssi_threshold_5g\":-70,"
           "\"ap_rssi_threshold_6g\":-70,\"hysteresis_2g\":2,\"hysteresis_5g\":2,"
           "\"hysteresis_6g\":2,\"optimization_time\":\"00:00\",\"use_optimization_time\":0,"
           "\"use_optimization_event\":1,\"away_timeout\":120,\"blacklist_thr_low\":-75,"
           "\"blacklist_thr_high\":-65,\"blacklist_timeout\":30,\"load_balance_sta_low\":5,"
           "\"load_balance_sta_high\":20,\"roam_attempt_timeout\":600,"
           "\"sta_load_balance_period\":60,\"load_balance_roam_count_min\":2,"
           "\"load_balance_roam_count_max\":4,\"use_all_ap_balance\":0,\"use_balance\":1,"
           "\"client_rssi_renew\":15,\"client_max_age\":20,\"client_try_no_balance\":2,"
           "\"no_balance_enterprise\":0,\"use_rrm_report\":1,\"report_days_to_live\":93,"
           "\"use_80211k\":1,\"use_80211r\":1,\"use_80211v\":0,\"fbt_reassoc_deadline\":1000,"
           "\"fbt_over_ds\":0";
}

// The 13 keys of the server section as the test's configuration sets them
// (everything else at its default), in the file's order.
std::string server_section(const WendaraProcess& p, int listen_port, int vrrp_timeout = 15)
{
    return "\"enabled\":1,\"api_port\":" + std::to_string(p.api_port) +
           ",\"cli_api_port\":" + std::to_string(p.cli_port) +
           ",\"listen_port\":" + std::to_string(listen_port) +
           ",\"use_https\":0,\"report_delete_at_time_utc\":\"21:00\",\"reports_path\":\"" +
           p.reports_path() + "\",\"www_path\":\"" + p.www_path() +
           "\",\"vrrp_enabled\":0,\"vrrp_timeout\":" + std::to_string(vrrp_timeout) +
           ",\"vrrp_backup_path\":\"" +
           p.backup_path() + "\",\"vrrp_state_file\":\"" + p.state_file() +
           "\",\"use_wildcard_80211r\":0";
}

std::string cfg(const std::string& body)
{
    return "{\"cfg\":{" + body + "}}";
}

const std::string kError = "{\"status\":\"error\"}";

// Whether a text is well-formed UTF-8 (RFC 3629): the shortest form of a
// code point up to U+10FFFF that is no surrogate.
bool well_formed_utf8(const std::string& text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned c = s[i];
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > n)
            return false;
        unsigned long code = length == 1 ? c : c & (0x7f >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            code = code << 6 | (s[i + k] & 0x3f);
        }
        static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
            return false;
        i += length;
    }
    return true;
}
const std::string kMarker = "{\"left\":\"by the test\"}\n";

yajson::JsonValue parse(const std::string& text)
{
    yajson::ParseResult parsed = yajson::parse(text, yajson::ParseOptions());
    EXPECT_FALSE(parsed.error) << text;
    return std::move(parsed.value);
}

// Names of the "domains" (member "domain") or "patterns" (member "pattern")
// of the configuration file.
std::vector<std::string> file_names(const std::string& file, const char* list, const char* key)
{
    std::vector<std::string> names;
    const yajson::JsonValue root = parse(file);
    if (!root.is_object())
        return names;
    const yajson::JsonValue* array = root.as_object().find(list);
    if (!array || !array->is_array())
        return names;
    for (const yajson::JsonValue& entry : array->as_array())
        names.emplace_back(entry.as_object().find(key)->as_string());
    return names;
}

TEST(ProgramConfigCommands, EveryOperationAndLevelWithItsReplyAndTheFileAfterIt)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config();
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();

    const std::string v = "{\"version\":\"2.1\"";
    const std::string defaults = v + "," + default_settings() + "}";
    const std::string refused_domain =
        "\"add_status\":\"Domain exists or chosen pattern not exists.\"}";
    struct Step {
        const char* what;
        std::string request;
        std::string reply;  // the file is written again exactly when it is not kError
    };
    const Step steps[] = {
        {"no level", cfg("\"operation\":\"get\""), kError},
        {"no operation", cfg("\"level\":\"global\""), kError},
        // It did nothing: an error, not a bare version that reads as done.
        {"unknown operation", cfg("\"operation\":\"list\",\"level\":\"global\""), kError},
        {"get global", cfg("\"operation\":\"get\",\"level\":\"global\""),
         v + "," + server_section(p, p.listen_port) + "}"},
        {"get unknown level", cfg("\"operation\":\"get\",\"level\":\"site\""), v + "}"},
        {"pattern list", cfg("\"operation\":\"get\",\"level\":\"pattern\""),
         v + ",\"patterns\":[{\"name\":\"common\"}]}"},
        {"get common", cfg("\"operation\":\"get\",\"level\":\"pattern\",\"pattern\":\"common\""),
         defaults},
        {"get missing pattern",
         cfg("\"operation\":\"get\",\"level\":\"pattern\",\"pattern\":\"office\""), kError},
        {"get empty pattern name",
         cfg("\"operation\":\"get\",\"level\":\"pattern\",\"pattern\":\"\""), kError},

        {"add pattern",
         cfg("\"operation\":\"add\",\"level\":\"pattern\",\"pattern\":\"office\","
             "\"config\":{\"use_dca\":0,\"dca_threshold\":40}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"pattern\":\"office\","
             "\"add_status\":\"Success\"}"},
        {"add existing pattern",
         cfg("\"operation\":\"add\",\"level\":\"pattern\",\"pattern\":\"office\",\"config\":{}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"pattern\":\"office\","
             "\"add_status\":\"Pattern exists\"}"},
        {"add pattern with a rejected value",
         cfg("\"operation\":\"add\",\"level\":\"pattern\",\"pattern\":\"lab\","
             "\"config\":{\"dca_threshold\":120}"),
         v + ",\"invalid_parameters\":[{\"dca_threshold\":120}],\"operation\":\"add\","
             "\"pattern\":\"lab\",\"add_status\":\"Pattern exists\"}"},
        {"add pattern without config",
         cfg("\"operation\":\"add\",\"level\":\"pattern\",\"pattern\":\"lab\""), kError},
        {"add pattern without a name",
         cfg("\"operation\":\"add\",\"level\":\"pattern\",\"config\":{}"), kError},
        {"get the added pattern",
         cfg("\"operation\":\"get\",\"level\":\"pattern\",\"pattern\":\"office\""),
         v + "," + default_settings("\"use_dca\":0", "\"dca_threshold\":40") + "}"},
        {"pattern list with the added one", cfg("\"operation\":\"get\",\"level\":\"pattern\""),
         v + ",\"patterns\":[{\"name\":\"common\"},{\"name\":\"office\"}]}"},

        // Validation order: dca_threshold is checked before away_timeout.
        {"set pattern with two rejected values",
         cfg("\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":\"office\","
             "\"config\":{\"away_timeout\":5,\"dca_threshold\":120}"),
         v + ",\"invalid_parameters\":[{\"dca_threshold\":120},{\"away_timeout\":5}],"
             "\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":\"office\"}"},
        {"nothing of it applied",
         cfg("\"operation\":\"get\",\"level\":\"pattern\",\"pattern\":\"office\""),
         v + "," + default_settings("\"use_dca\":0", "\"dca_threshold\":40") + "}"},
        {"set pattern",
         cfg("\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":\"office\","
             "\"config\":{\"use_dca\":1}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"set\",\"level\":\"pattern\","
             "\"pattern\":\"office\"}"},
        {"set applied", cfg("\"operation\":\"get\",\"level\":\"pattern\",\"pattern\":\"office\""),
         v + "," + default_settings("\"use_dca\":1", "\"dca_threshold\":40") + "}"},
        {"set unknown pattern",
         cfg("\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":\"lab\",\"config\":{}"),
         kError},
        {"set pattern without a name",
         cfg("\"operation\":\"set\",\"level\":\"pattern\",\"config\":{}"), kError},
        {"set without config",
         cfg("\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":\"office\""), kError},
        {"set unknown level", cfg("\"operation\":\"set\",\"level\":\"common\",\"config\":{}"),
         v + ",\"invalid_parameters\":[{\"level\":\"common\"}],\"operation\":\"set\","
             "\"level\":\"common\"}"},

        {"add domain",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d1\","
             "\"config\":{\"pattern\":\"office\",\"time_zone\":\"+03:00\"}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"domain\":\"d1\","
             "\"add_status\":\"Success\"}"},
        {"add domain of common",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d2\","
             "\"config\":{\"pattern\":\"common\"}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"domain\":\"d2\","
             "\"add_status\":\"Success\"}"},
        {"add domain of a missing pattern",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d3\","
             "\"config\":{\"pattern\":\"lab\"}"),
         v + ",\"invalid_parameters\":[{\"pattern\":\"lab\"}],\"operation\":\"add\","
             "\"domain\":\"d3\"," + refused_domain},
        {"add existing domain",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d1\","
             "\"config\":{\"pattern\":\"common\"}"),
         v + ",\"invalid_parameters\":[{\"pattern\":\"common\"}],\"operation\":\"add\","
             "\"domain\":\"d1\"," + refused_domain},
        {"add domain with an empty pattern text",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d3\","
             "\"config\":{\"pattern\":\"\"}"),
         v + ",\"invalid_parameters\":[{\"pattern\":\"\"}],\"operation\":\"add\","
             "\"domain\":\"d3\"," + refused_domain},
        {"add domain with a time zone out of range",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d3\","
             "\"config\":{\"pattern\":\"office\",\"time_zone\":\"+15:00\"}"),
         v + ",\"invalid_parameters\":[{\"time_zone\":\"+15:00\"}],\"operation\":\"add\"}"},
        {"add domain without a pattern member",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d3\",\"config\":{}"),
         kError},
        {"add domain without a name",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"\","
             "\"config\":{\"pattern\":\"common\"}"),
         kError},
        {"add at an unknown level",
         cfg("\"operation\":\"add\",\"level\":\"global\",\"config\":{}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\"}"},

        // The domain of the request is not looked at: every domain is listed.
        {"domain list",
         cfg("\"operation\":\"get\",\"level\":\"domain\",\"domain\":\"d2\""),
         v + ",\"domains\":[{\"name\":\"d1\",\"config\":\"office\",\"time_zone\":\"+03:00\"},"
             "{\"name\":\"d2\",\"config\":\"common\",\"time_zone\":\"\"}]}"},
        {"set domain with a time zone out of range",
         cfg("\"operation\":\"set\",\"level\":\"domain\",\"domain\":\"d1\","
             "\"config\":{\"pattern\":\"common\",\"time_zone\":\"25:00\"}"),
         v + ",\"invalid_parameters\":[{\"time_zone\":\"25:00\"}],\"operation\":\"set\","
             "\"level\":\"domain\"}"},
        {"set domain without time zone",
         cfg("\"operation\":\"set\",\"level\":\"domain\",\"domain\":\"d1\","
             "\"config\":{\"pattern\":\"common\"}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"set\",\"level\":\"domain\"}"},
        {"the time zone is cleared, the rejected one was not taken",
         cfg("\"operation\":\"get\",\"level\":\"domain\""),
         v + ",\"domains\":[{\"name\":\"d1\",\"config\":\"common\",\"time_zone\":\"\"},"
             "{\"name\":\"d2\",\"config\":\"common\",\"time_zone\":\"\"}]}"},
        {"set domain to a missing pattern",
         cfg("\"operation\":\"set\",\"level\":\"domain\",\"domain\":\"d1\","
             "\"config\":{\"pattern\":\"lab\"}"),
         kError},
        {"set unknown domain",
         cfg("\"operation\":\"set\",\"level\":\"domain\",\"domain\":\"d9\","
             "\"config\":{\"pattern\":\"common\"}"),
         kError},
        {"set domain without a pattern",
         cfg("\"operation\":\"set\",\"level\":\"domain\",\"domain\":\"d1\",\"config\":{}"),
         kError},

        {"set global with one rejected value",
         cfg("\"operation\":\"set\",\"level\":\"global\","
             "\"config\":{\"api_port\":8090,\"vrrp_timeout\":0}"),
         v + ",\"invalid_parameters\":[{\"vrrp_timeout\":0}],\"operation\":\"set\","
             "\"level\":\"global\"}"},
        {"nothing of it applied", cfg("\"operation\":\"get\",\"level\":\"global\""),
         v + "," + server_section(p, p.listen_port) + "}"},
        {"set global with a domain setting",
         cfg("\"operation\":\"set\",\"level\":\"global\",\"config\":{\"use_tpc\":0}"),
         v + ",\"invalid_parameters\":[{\"use_tpc\":0}],\"operation\":\"set\","
             "\"level\":\"global\"}"},

        {"add a second pattern's domain",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d4\","
             "\"config\":{\"pattern\":\"office\"}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"domain\":\"d4\","
             "\"add_status\":\"Success\"}"},
        {"remove common", cfg("\"operation\":\"remove\",\"level\":\"pattern\",\"pattern\":\"common\""),
         v + ",\"operation\":\"remove\",\"pattern\":\"common\",\"remove_status\":1}"},
        {"remove pattern with its domain",
         cfg("\"operation\":\"remove\",\"level\":\"pattern\",\"pattern\":\"office\""),
         v + ",\"operation\":\"remove\",\"pattern\":\"office\",\"remove_status\":0}"},
        {"remove missing pattern",
         cfg("\"operation\":\"remove\",\"level\":\"pattern\",\"pattern\":\"office\""),
         v + ",\"operation\":\"remove\",\"pattern\":\"office\",\"remove_status\":1}"},
        {"remove pattern without a name",
         cfg("\"operation\":\"remove\",\"level\":\"pattern\""), kError},
        {"remove domain", cfg("\"operation\":\"remove\",\"level\":\"domain\",\"domain\":\"d2\""),
         v + ",\"operation\":\"remove\",\"domain\":\"d2\",\"remove_status\":0}"},
        {"remove missing domain",
         cfg("\"operation\":\"remove\",\"level\":\"domain\",\"domain\":\"d2\""),
         v + ",\"operation\":\"remove\",\"domain\":\"d2\",\"remove_status\":1}"},
        {"remove domain without a name", cfg("\"operation\":\"remove\",\"level\":\"domain\""),
         kError},
        {"remove at an unknown level", cfg("\"operation\":\"remove\",\"level\":\"global\""),
         v + ",\"operation\":\"remove\"}"},
        {"what is left", cfg("\"operation\":\"get\",\"level\":\"domain\""),
         v + ",\"domains\":[{\"name\":\"d1\",\"config\":\"common\",\"time_zone\":\"\"}]}"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        p.work().write("wendara.conf", kMarker);
        EXPECT_EQ(step.reply, testsupport::tcp_exchange(p.cli_port, step.request));
        const std::string file = LogFolder::read(p.config_path());
        if (step.reply == kError) {
            EXPECT_EQ(kMarker, file);
        } else {
            // The program's own layout, whatever the command.
            EXPECT_EQ(0u, file.find("{\n    \"version\": \"2.1\",\n    \"global\": {\n"))
                << file;
        }
    }

    // The file holds what the commands left.
    p.work().write("wendara.conf", kMarker);
    ASSERT_NE(kError, testsupport::tcp_exchange(
                          p.cli_port, cfg("\"operation\":\"get\",\"level\":\"global\"")));
    const std::string file = LogFolder::read(p.config_path());
    EXPECT_EQ(std::vector<std::string>{"d1"}, file_names(file, "domains", "domain"));
    EXPECT_EQ(std::vector<std::string>{}, file_names(file, "patterns", "pattern"));

    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A set that applies nothing was answered as one that was made: over TCP
// and HTTP, a misspelled key ("use_tcp"), a level the server does not have
// ("common": the common settings are the pattern "common"), or a key of
// another level (a domain setting at "global") got "invalid_parameters":[]
// and HTTP 200, and nothing changed. Each key or level not applied is
// listed now, and the set applies nothing of its request; an operation the
// server does not have is an error. The sets an operator makes, and those
// of the plug-in (one known key at its level), answer as before.
TEST(ProgramConfigCommands, ASetThatAppliesNothingSaysWhatItDidNotApply)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("", "\"domains\":[{\"domain\":\"d1\",\"pattern\":\"common\"}],"
                       "\"patterns\":[{\"pattern\":\"office\"}]");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    ASSERT_TRUE(p.wait_for_port(p.api_port)) << p.stderr_text();

    const std::string v = "{\"version\":\"2.1\"";
    const auto set = [&](const std::string& level, const std::string& name,
                         const std::string& config) {
        return cfg("\"operation\":\"set\",\"level\":\"" + level + "\"" + name +
                   ",\"config\":" + config);
    };
    const auto reply = [&](const std::string& level, const std::string& name,
                           const std::string& rejected) {
        return v + ",\"invalid_parameters\":" + rejected + ",\"operation\":\"set\",\"level\":\"" +
               level + "\"" + name + "}";
    };
    const std::string common = ",\"pattern\":\"common\"";
    const std::string d1 = ",\"domain\":\"d1\"";
    struct Case {
        const char* what;
        std::string request;
        std::string reply;
        bool applies;  // the configuration file changes
    };
    const Case cases[] = {
        {"a misspelled key", set("global", "", R"({"use_tcp":1})"),
         reply("global", "", R"([{"use_tcp":1}])"), false},
        {"a domain setting at global", set("global", "", R"({"use_tpc":0})"),
         reply("global", "", R"([{"use_tpc":0}])"), false},
        {"a known key beside a misspelled one", set("global", "", R"({"vrrp_timeout":20,"vrp_timeout":20})"),
         reply("global", "", R"([{"vrp_timeout":20}])"), false},
        {"a level the server does not have", set("common", "", R"({"use_tpc":0})"),
         reply("common", "", R"([{"level":"common"}])"), false},
        {"a misspelled key of the common settings", set("pattern", common, R"({"use_tcp":0})"),
         reply("pattern", common, R"([{"use_tcp":0}])"), false},
        {"a server key in a pattern, beside a good one",
         set("pattern", common, R"({"use_tpc":0,"listen_port":{"a":[1]}})"),
         reply("pattern", common, R"([{"listen_port":{"a":[1]}}])"), false},
        {"a domain setting at domain level",
         set("domain", d1, R"({"pattern":"office","use_tpc":0})"),
         reply("domain", "", R"([{"use_tpc":0}])"), false},
        {"an operation the server does not have",
         cfg(R"("operation":"sett","level":"global","config":{"vrrp_timeout":20})"), kError,
         false},
        // What an operator and the plug-in set.
        {"a server key", set("global", "", R"({"vrrp_timeout":20})"),
         reply("global", "", "[]"), true},
        {"a setting of the common settings", set("pattern", common, R"({"use_tpc":0})"),
         reply("pattern", common, "[]"), true},
        {"a pattern's settings",
         set("pattern", ",\"pattern\":\"office\"", R"({"use_dca":0,"dca_threshold":40})"),
         reply("pattern", ",\"pattern\":\"office\"", "[]"), true},
        {"a domain's pattern and time zone",
         set("domain", d1, R"({"pattern":"office","time_zone":"+01:00"})"),
         reply("domain", "", "[]"), true},
    };
    // The file in the program's own layout first: a command that changes
    // nothing leaves it as it is.
    ASSERT_NE(kError, testsupport::tcp_exchange(
                          p.cli_port, cfg("\"operation\":\"get\",\"level\":\"global\"")));
    for (const bool http : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (http ? " (HTTP)" : " (TCP)"));
            const std::string before = LogFolder::read(p.config_path());
            if (http) {
                testsupport::HttpConnection connection(p.api_port);
                connection.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(c.request.size()) + "\r\n\r\n" + c.request);
                const testsupport::HttpResponse answer = connection.read_response(30s);
                if (c.reply == kError) {
                    EXPECT_EQ(400, answer.status) << answer.body;
                } else {
                    EXPECT_EQ(200, answer.status);
                    EXPECT_EQ(c.reply, answer.body);
                }
            } else {
                EXPECT_EQ(c.reply, testsupport::tcp_exchange(p.cli_port, c.request));
            }
            const std::string after = LogFolder::read(p.config_path());
            EXPECT_EQ(c.applies, after != before) << after;
        }
        // The second round finds the applied values in place: set back.
        for (const std::string& back :
             {set("global", "", R"({"vrrp_timeout":15})"), set("pattern", common, R"({"use_tpc":1})"),
              set("pattern", ",\"pattern\":\"office\"", R"({"use_dca":1,"dca_threshold":25})"),
              set("domain", d1, R"({"pattern":"common"})")})
            ASSERT_NE(std::string::npos,
                      testsupport::tcp_exchange(p.cli_port, back).find("\"invalid_parameters\":[]"));
    }
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A domain's name ends up in the names of its report and backup files and
// in report ids and log lines: a name that would leave its folder, make one
// domain's file another's ("idx_x"'s report file is "x"'s index), cut a
// report id short (','), break a log line (control characters) or give file
// names longer than the file system takes is refused at "add", with the same
// reply, and the file is not touched. The longest name that is taken is 231
// bytes: its clean-up marker "report_<name>.txt.start_status" has 255.
TEST(ProgramConfigCommands, DomainNamesTheirFilesCannotCarryAreRefusedAtAdd)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config();
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();

    const std::string longest(231, 'n');
    struct Case {
        std::string name;   // as JSON text, in the request and in the reply
        bool taken;
        // The name as the reply shows it when it is not UTF-8: each byte that
        // starts no UTF-8 sequence as U+FFFD (EF BF BD), so that the reply is
        // JSON any reader takes. Empty: as sent.
        std::string shown = "";
    };
    const std::string fffd = "\xef\xbf\xbd";
    const Case cases[] = {
        {"a/b", false},         {"/", false},           {".", false},
        {"..", false},          {"../x", false},        {"x\\u0000y", false},
        {"cfg_x", false},       {"idx_x", false},       {"idx_", false},
        {"lab,2", false},       {",", false},           {"a\\nb", false},
        {"tab\\tx", false},     {"bell\\u0007", false}, {longest + "n", false},
        {std::string(300, 'n'), false},
        // Not UTF-8: the file would no longer be JSON that other tools read.
        {"bad\xff\xfe", false, "bad" + fffd + fffd},
        {"ov\xc0\xafx", false, "ov" + fffd + fffd + "x"},
        {"cut\xc3", false, "cut" + fffd},
        {"\xed\xa0\x80", false, fffd + fffd + fffd},
        {"..x", true},          {"xidx_", true},        {"cfg", true},
        {"IDX_x", true},        {"caf\u00e9 2", true},  {longest, true},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", true},
    };
    std::vector<std::string> added;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 40));
        const std::string before = LogFolder::read(p.config_path());
        const std::string reply = testsupport::tcp_exchange(
            p.cli_port, cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"" + c.name +
                            "\",\"config\":{\"pattern\":\"common\"}"));
        const std::string file = LogFolder::read(p.config_path());
        if (c.taken) {
            EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[],\"operation\":\"add\","
                      "\"domain\":\"" + c.name + "\",\"add_status\":\"Success\"}",
                      reply);
            added.push_back(parse("\"" + c.name + "\"").as_string().data());
            std::vector<std::string> expected = added;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(expected, file_names(file, "domains", "domain"));
        } else {
            const std::string shown = c.shown.empty() ? c.name : c.shown;
            EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[{\"domain\":\"" + shown +
                          "\"}],\"operation\":\"add\",\"domain\":\"" + shown +
                          "\",\"add_status\":\"Domain exists or chosen pattern not exists.\"}",
                      reply);
            // A refusal changes nothing: the file holds what it held.
            EXPECT_EQ(before, file);
        }
        EXPECT_TRUE(well_formed_utf8(reply)) << reply;
    }
    // Neither a refused name nor what a NUL byte would cut it to was added.
    std::string listed = "{\"version\":\"2.1\",\"domains\":[";
    std::vector<std::string> sorted = added;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
        yajson::JsonValue name = yajson::JsonValue::make_string(sorted[i]);
        listed += std::string(i ? "," : "") + "{\"name\":" + yajson::serialize({}, name) +
                  ",\"config\":\"common\",\"time_zone\":\"\"}";
    }
    EXPECT_EQ(listed + "]}", testsupport::tcp_exchange(
                                 p.cli_port, cfg("\"operation\":\"get\",\"level\":\"domain\"")));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A configuration file written by hand (or by an earlier version) may hold
// names that are refused now: each gets a Warning naming it (control
// characters shown as \xNN) and its domain is not run, but its entry stays
// in the file through the write-back at start and every later save.
TEST(ProgramConfigCommands, DomainsWithRefusedNamesInTheFileAreNotRunButKept)
{
    WendaraProcess p;
    p.write_logger_config();
    const std::string too_long(232, 'l');
    const std::string domains =
        "\"domains\":[{\"domain\":\"ok\",\"pattern\":\"common\",\"time_zone\":\"\"},"
        "{\"domain\":\"idx_ok\",\"pattern\":\"common\",\"time_zone\":\"+03:00\"},"
        "{\"domain\":\"lab,2\",\"pattern\":\"office\",\"time_zone\":\"\"},"
        "{\"domain\":\"a\\nb\",\"pattern\":\"common\",\"time_zone\":\"\"},"
        "{\"domain\":\"" + too_long + "\",\"pattern\":\"common\",\"time_zone\":\"\"},"
        "{\"domain\":\"a/b\",\"pattern\":\"common\",\"time_zone\":\"\"},"
        // A time zone out of range holds a domain back as a refused name
        // does; it used to be dropped from the file at the write-back.
        "{\"domain\":\"east\",\"pattern\":\"common\",\"time_zone\":\"+15:00\"}]";
    p.write_config("", domains + ",\"patterns\":[{\"pattern\":\"office\"}]");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();

    const std::string warning = "WARNING server/lib/Config.cpp load_document: Domain '";
    const std::pair<std::string, std::string> held[] = {
        {"a/b", "a domain name must not be empty, \".\", \"..\" or hold '/' or a NUL byte"},
        {"a\\x0ab", "a domain name must not hold control characters"},
        {"idx_ok", "a domain name must not start with \"cfg_\" or \"idx_\""},
        {"lab,2", "a domain name must not hold ','"},
        {too_long, "a domain name must not be longer than 231 bytes"},
    };
    const std::string log = p.all_logs_text();
    for (const auto& [name, reason] : held)
        EXPECT_NE(std::string::npos,
                  log.find(warning + name + "' of the configuration file is not run: " + reason +
                           "; its entry is kept in the file\n"))
            << name << "\n"
            << log;
    EXPECT_NE(std::string::npos,
              log.find(warning + "east' of the configuration file is not run: its time zone "
                                 "'+15:00' is not one from -12:00 to +14:00; its entry is kept "
                                 "in the file\n"))
        << log;

    // Only "ok" is a domain of the server.
    EXPECT_EQ("{\"version\":\"2.1\",\"domains\":[{\"name\":\"ok\",\"config\":\"common\","
              "\"time_zone\":\"\"}]}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"get\",\"level\":\"domain\"")));
    // An AP of a held domain finds none.
    testsupport::WsTestClient ap;
    ASSERT_EQ(101, ap.connect(p.listen_port));
    ASSERT_TRUE(ap.send_text("{\"service\":\"rrm\",\"version\":\"2.4\",\"cmd\":"
                             "\"subscribe-request\",\"domain\":\"idx_ok\",\"ap-mac\":"
                             "\"02:00:00:00:01:00\"}"));
    EXPECT_TRUE(p.wait_for_log("message for domain 'idx_ok': Domain not found (0 more since "
                               "the last such record)\n"))
        << p.all_logs_text();

    // Every entry is in the file, in name order, as written; also after a
    // save that a command makes.
    const std::vector<std::string> all = {"a\nb", "a/b", "east", "idx_ok", "lab,2", too_long,
                                          "ok"};
    EXPECT_EQ(all, file_names(LogFolder::read(p.config_path()), "domains", "domain"));
    EXPECT_NE(std::string::npos, LogFolder::read(p.config_path()).find("\"+03:00\""));
    EXPECT_NE(std::string::npos, LogFolder::read(p.config_path()).find("\"+15:00\""));
    // Its name is taken: an add of it is refused for the name.
    EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[{\"domain\":\"east\"}],"
              "\"operation\":\"add\",\"domain\":\"east\",\"add_status\":\"Domain exists or "
              "chosen pattern not exists.\"}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"add\",\"level\":\"domain\","
                                            "\"domain\":\"east\",\"config\":{\"pattern\":"
                                            "\"common\"}")));
    EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[],\"operation\":\"add\","
              "\"domain\":\"new\",\"add_status\":\"Success\"}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"add\",\"level\":\"domain\","
                                            "\"domain\":\"new\",\"config\":{\"pattern\":"
                                            "\"common\"}")));
    std::vector<std::string> with_new = all;
    with_new.insert(with_new.end() - 1, "new");
    EXPECT_EQ(with_new, file_names(LogFolder::read(p.config_path()), "domains", "domain"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// An integer setting takes a JSON integer or a decimal text, a flag also
// true or false. A float (1.0 too), another text, null, a boolean for a
// number, an array or an object used to read as 0 and be acknowledged:
// {"enabled": 1.0} stopped the service, {"listen_port": null} moved the AP
// port to a port the kernel chose. Each is now listed in
// "invalid_parameters" as sent and changes nothing, nor does a server path
// that holds a NUL byte (it was stored cut short) or bytes that are not
// UTF-8. In the file at start such a value is ignored, as a value out of
// range is, and the file is written back with the value in force, never 0.
TEST(ProgramConfigCommands, ValuesASettingCannotBeAreRefusedAndChangeNothing)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("\"enabled\":1.0,\"use_https\":null",
                   "\"patterns\":[{\"pattern\":\"office\",\"use_dca\":\"on\","
                   "\"away_timeout\":600.0}]");
    {
        // The common settings are a section of their own in the file.
        std::string text = LogFolder::read(p.config_path());
        const std::string common = "\"common\":{}";
        text.replace(text.find(common), common.size(), "\"common\":{\"dca_threshold\":[50]}");
        p.work().write("wendara.conf", text);
    }
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    // "enabled" stays 1: the AP port serves.
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.all_logs_text();
    const std::string file = LogFolder::read(p.config_path());
    const yajson::JsonValue written = parse(file);
    const auto& global = written.as_object().find("global")->as_object();
    EXPECT_EQ(1, global.find("enabled")->as_integer());
    EXPECT_EQ(0, global.find("use_https")->as_integer());
    EXPECT_EQ(25, written.as_object().find("common")->as_object().find("dca_threshold")->as_integer());
    const auto& office = written.as_object().find("patterns")->as_array()[0].as_object();
    EXPECT_EQ(1, office.find("use_dca")->as_integer());
    EXPECT_EQ(120, office.find("away_timeout")->as_integer());

    const std::string v = "{\"version\":\"2.1\"";
    const auto set = [](const std::string& level, const std::string& config) {
        return cfg("\"operation\":\"set\",\"level\":\"" + level + "\"," +
                   (level == "pattern" ? "\"pattern\":\"office\"," : "") + "\"config\":" + config);
    };
    struct Case {
        const char* level;
        std::string config;
        std::string rejected;  // the "invalid_parameters" array
    };
    const Case cases[] = {
        {"global", R"({"enabled":1.0})", R"([{"enabled":1.0}])"},
        {"global", R"({"enabled":30.0})", R"([{"enabled":30.0}])"},
        {"global", R"({"enabled":1E2})", R"([{"enabled":100.0}])"},
        {"global", R"({"enabled":"on"})", R"([{"enabled":"on"}])"},
        {"global", R"({"listen_port":null})", R"([{"listen_port":null}])"},
        {"global", R"({"listen_port":[]})", R"([{"listen_port":[]}])"},
        {"global", R"({"listen_port":{}})", R"([{"listen_port":{}}])"},
        {"global", R"({"listen_port":false})", R"([{"listen_port":false}])"},
        {"global", R"({"listen_port":"port"})", R"([{"listen_port":"port"}])"},
        {"global", R"({"vrrp_timeout":2.0,"use_https":"yes"})",
         R"([{"use_https":"yes"},{"vrrp_timeout":2.0}])"},
        {"global", R"({"reports_path":"/tmp/a\u0000b"})", R"([{"reports_path":"/tmp/a\u0000b"}])"},
        {"global", "{\"vrrp_backup_path\":\"/tmp/\xff\xfe\"}",
         "[{\"vrrp_backup_path\":\"/tmp/\xef\xbf\xbd\xef\xbf\xbd\"}]"},
        {"pattern", R"({"dca_threshold":[50]})", R"([{"dca_threshold":[50]}])"},
        {"pattern", R"({"use_dca":1.0,"away_timeout":true})",
         R"([{"use_dca":1.0},{"away_timeout":true}])"},
        {"common", R"({"use_tpc":null})", R"([{"use_tpc":null}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const std::string level = c.level;
        std::string tail = ",\"operation\":\"set\",\"level\":\"" +
                           std::string(level == "common" ? "pattern" : level) + "\"";
        if (level != "global")
            tail += ",\"pattern\":\"" + std::string(level == "common" ? "common" : "office") + "\"";
        const std::string request =
            level == "common"
                ? cfg("\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":\"common\","
                      "\"config\":" + c.config)
                : set(level, c.config);
        EXPECT_EQ(v + ",\"invalid_parameters\":" + c.rejected + tail + "}",
                  testsupport::tcp_exchange(p.cli_port, request));
        EXPECT_EQ(file, LogFolder::read(p.config_path()));
    }
    // Nothing restarted or moved: the AP port is where it was.
    EXPECT_TRUE(testsupport::port_open(p.listen_port));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// The domains and patterns that "add" takes are bounded (1,024 and 256):
// 1,000 adds used to grow the file to 1.6 MB and write 815 MB in all. Past
// the bound an add is refused as any refused add is, with the name in
// "invalid_parameters", and the file is not written. A file that holds
// more is loaded whole.
TEST(ProgramConfigCommands, DomainsAndPatternsAreBoundedInNumber)
{
    WendaraProcess p;
    p.write_logger_config();
    std::string patterns = "\"patterns\":[";
    for (int i = 0; i < 255; ++i)
        patterns += std::string(i ? "," : "") + "{\"pattern\":\"p" + std::to_string(i) + "\"}";
    patterns += "]";
    std::string domains = "\"domains\":[";
    for (int i = 0; i < 1023; ++i)
        domains += std::string(i ? "," : "") + "{\"domain\":\"d" + std::to_string(i) +
                   "\",\"pattern\":\"p" + std::to_string(i % 255) + "\"}";
    domains += "]";
    p.write_config("", patterns + "," + domains);
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    const auto add = [&](const std::string& level, const std::string& name) {
        const std::string body =
            level == "domain"
                ? "\"domain\":\"" + name + "\",\"config\":{\"pattern\":\"common\"}"
                : "\"pattern\":\"" + name + "\",\"config\":{}";
        return testsupport::tcp_exchange(
            p.cli_port, cfg("\"operation\":\"add\",\"level\":\"" + level + "\"," + body));
    };
    const std::string v = "{\"version\":\"2.1\",\"invalid_parameters\":";
    EXPECT_EQ(v + "[],\"operation\":\"add\",\"pattern\":\"last\",\"add_status\":\"Success\"}",
              add("pattern", "last"));
    EXPECT_EQ(v + "[],\"operation\":\"add\",\"domain\":\"last\",\"add_status\":\"Success\"}",
              add("domain", "last"));
    const std::string file = LogFolder::read(p.config_path());
    EXPECT_EQ(v + "[{\"pattern\":\"more\"}],\"operation\":\"add\",\"pattern\":\"more\","
                  "\"add_status\":\"Pattern exists\"}",
              add("pattern", "more"));
    EXPECT_EQ(v + "[{\"domain\":\"more\"}],\"operation\":\"add\",\"domain\":\"more\","
                  "\"add_status\":\"Domain exists or chosen pattern not exists.\"}",
              add("domain", "more"));
    EXPECT_EQ(file, LogFolder::read(p.config_path()));
    EXPECT_EQ(1024u, file_names(file, "domains", "domain").size());
    EXPECT_EQ(256u, file_names(file, "patterns", "pattern").size());
    EXPECT_TRUE(p.wait_for_log("Domain 'more' not added: the configuration holds 1024 domains, "
                               "the most it takes\n"))
        << p.all_logs_text();
    // A removal makes room again.
    EXPECT_EQ("{\"version\":\"2.1\",\"operation\":\"remove\",\"domain\":\"d0\","
              "\"remove_status\":0}",
              testsupport::tcp_exchange(
                  p.cli_port, cfg("\"operation\":\"remove\",\"level\":\"domain\",\"domain\":\"d0\"")));
    EXPECT_EQ(v + "[],\"operation\":\"add\",\"domain\":\"more\",\"add_status\":\"Success\"}",
              add("domain", "more"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// "common" names the common settings. A pattern of that name was stored and
// listed twice but never used, and its removal removed every domain of the
// common settings, stopping their workers. "add" now answers as for a
// pattern that exists, "remove" as for one that does not, and nothing
// changes.
TEST(ProgramConfigCommands, PatternCommonCanNeitherBeAddedNorRemoved)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("",
                   "\"domains\":[{\"domain\":\"d1\",\"pattern\":\"common\"},"
                   "{\"domain\":\"d2\",\"pattern\":\"office\"}],"
                   "\"patterns\":[{\"pattern\":\"office\"}]");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();

    // An AP of d1 keeps its session through both commands: d1's worker is
    // not stopped.
    testsupport::ApSimulator ap(testsupport::ApSpec::typical("02:00:00:00:01:00", "d1"));
    ASSERT_TRUE(ap.connect(p.listen_port));
    ASSERT_TRUE(ap.subscribe());
    const std::string subscribed = ap.wait_for("subscribe-response").value_or("");
    ASSERT_NE(std::string::npos, subscribed.find("\"status\":\"success\"")) << subscribed;

    const std::string file = LogFolder::read(p.config_path());
    const std::string v = "{\"version\":\"2.1\"";
    struct Step {
        const char* what;
        std::string request;
        std::string reply;
    };
    const Step steps[] = {
        {"add", cfg("\"operation\":\"add\",\"level\":\"pattern\",\"pattern\":\"common\","
                    "\"config\":{\"use_dca\":0}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"pattern\":\"common\","
             "\"add_status\":\"Pattern exists\"}"},
        {"list", cfg("\"operation\":\"get\",\"level\":\"pattern\""),
         v + ",\"patterns\":[{\"name\":\"common\"},{\"name\":\"office\"}]}"},
        {"remove", cfg("\"operation\":\"remove\",\"level\":\"pattern\",\"pattern\":\"common\""),
         v + ",\"operation\":\"remove\",\"pattern\":\"common\",\"remove_status\":1}"},
        {"domains", cfg("\"operation\":\"get\",\"level\":\"domain\""),
         v + ",\"domains\":[{\"name\":\"d1\",\"config\":\"common\",\"time_zone\":\"\"},"
             "{\"name\":\"d2\",\"config\":\"office\",\"time_zone\":\"\"}]}"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.reply, testsupport::tcp_exchange(p.cli_port, step.request));
        EXPECT_EQ(file, LogFolder::read(p.config_path()));
    }
    EXPECT_FALSE(ap.wait_closed(300));
    EXPECT_EQ(std::string::npos, p.all_logs_text().find("Worker with domain 'd1' erased."));
    const std::string list = testsupport::tcp_exchange(p.cli_port, "{\"rrm\":{}}");
    EXPECT_NE(std::string::npos, list.find("{\"name\":\"d1\",\"ap-count\":1,")) << list;
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// A pattern name that the file would not keep as it is (cut at a NUL
// byte), that would break a log line (control characters) or that is not
// UTF-8 (the file would no longer be JSON that other tools read) is refused
// at "add", with the name in "invalid_parameters", and the file is written
// again unchanged.
TEST(ProgramConfigCommands, PatternNamesTheFileCannotCarryAreRefusedAtAdd)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("", "\"patterns\":[{\"pattern\":\"office\",\"dca_threshold\":30}]");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();

    // The file would keep these only up to the NUL byte: "office" twice
    // (the first one winning at the next start), or "x" for "x\0y".
    const std::string file = LogFolder::read(p.config_path());
    // The name as sent (JSON text) and as the reply shows it: bytes that
    // start no UTF-8 sequence as U+FFFD (EF BF BD), so that the reply is
    // JSON any reader takes. A name of 232 bytes is refused as a domain
    // name of that length is.
    const std::string fffd = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> names[] = {
        {"office\\u0000x", "office\\u0000x"},
        {"x\\u0000y", "x\\u0000y"},
        {"a\\u0001b", "a\\u0001b"},
        {"tab\\tx", "tab\\tx"},
        {"pat\xc3", "pat" + fffd},
        {"ov\xc0\xafx", "ov" + fffd + fffd + "x"},
        {"bad\xff\xfe", "bad" + fffd + fffd},
        {std::string(232, 'p'), std::string(232, 'p')},
    };
    for (const auto& [name, shown] : names) {
        SCOPED_TRACE(name.substr(0, 40));
        const std::string reply = testsupport::tcp_exchange(
            p.cli_port, cfg("\"operation\":\"add\",\"level\":\"pattern\",\"pattern\":\"" + name +
                            "\",\"config\":{\"dca_threshold\":60}"));
        EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[{\"pattern\":\"" + shown +
                      "\"}],\"operation\":\"add\",\"pattern\":\"" + shown +
                      "\",\"add_status\":\"Pattern exists\"}",
                  reply);
        EXPECT_TRUE(well_formed_utf8(reply)) << reply;
        EXPECT_EQ(file, LogFolder::read(p.config_path()));
    }
    EXPECT_EQ("{\"version\":\"2.1\",\"patterns\":[{\"name\":\"common\"},{\"name\":\"office\"}]}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"get\",\"level\":\"pattern\"")));
    EXPECT_TRUE(p.wait_for_log("WARNING server/lib/Config.cpp pattern_add: Pattern 'tab\\x09x' "
                               "not added: a pattern name must not hold a NUL byte or other "
                               "control characters\n"))
        << p.all_logs_text();
    EXPECT_TRUE(p.wait_for_log("WARNING server/lib/Config.cpp pattern_add: Pattern 'pat\xc3' not "
                               "added: a pattern name must be valid UTF-8\n"))
        << p.all_logs_text();
    // Valid UTF-8 is taken, and kept as sent; so is a name of 231 bytes.
    EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[],\"operation\":\"add\","
              "\"pattern\":\"caf\xc3\xa9\",\"add_status\":\"Success\"}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"add\",\"level\":\"pattern\","
                                            "\"pattern\":\"caf\xc3\xa9\",\"config\":{}")));
    const std::string longest(231, 'p');
    EXPECT_EQ("{\"version\":\"2.1\",\"invalid_parameters\":[],\"operation\":\"add\","
              "\"pattern\":\"" + longest + "\",\"add_status\":\"Success\"}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"add\",\"level\":\"pattern\","
                                            "\"pattern\":\"" + longest + "\",\"config\":{}")));
    EXPECT_EQ((std::vector<std::string>{"caf\xc3\xa9", "office", longest}),
              file_names(LogFolder::read(p.config_path()), "patterns", "pattern"));
    EXPECT_TRUE(p.wait_for_log("WARNING server/lib/Config.cpp pattern_add: Pattern '" +
                               std::string(232, 'p') +
                               "' not added: a pattern name must not be longer than 231 bytes\n"))
        << p.all_logs_text();
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// Pattern names of the file are read whole: "p\u0000q" was read as "p",
// took that name (the first of duplicates wins), and the file written back
// held one "p" with its values; the domain of "p" ran with them. Now each
// keeps its own, and a pattern whose name is refused (a NUL byte or another
// control character, not UTF-8) is held back like such a domain: not used,
// not listed, a Warning at each load, and written back as it was read with
// its values, at start and by every save.
TEST(ProgramConfigCommands, PatternNamesOfTheFileAreReadWholeAndRefusedOnesKept)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("",
                   "\"domains\":[{\"domain\":\"lab\",\"pattern\":\"p\"},"
                   "{\"domain\":\"ov\xc0\xafx\",\"pattern\":\"common\"}],"
                   "\"patterns\":[{\"pattern\":\"p\\u0000q\",\"use_dca\":0},"
                   "{\"pattern\":\"p\",\"use_dca\":1,\"dca_threshold\":77},"
                   "{\"pattern\":\"bad\xff\",\"dca_threshold\":60},{\"pattern\":\"tab\\tx\"}]");
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();

    const std::vector<std::string> patterns = {"bad\xff", "p", std::string("p\0q", 3), "tab\tx"};
    const std::vector<std::string> domains = {"lab", "ov\xc0\xafx"};
    const auto file_holds_all = [&] {
        const std::string file = LogFolder::read(p.config_path());
        EXPECT_EQ(patterns, file_names(file, "patterns", "pattern")) << file;
        EXPECT_EQ(domains, file_names(file, "domains", "domain")) << file;
        // Each with its own values.
        const yajson::JsonValue root = parse(file);
        for (const yajson::JsonValue& entry : root.as_object().find("patterns")->as_array()) {
            const auto& object = entry.as_object();
            const std::string name(object.find("pattern")->as_string());
            SCOPED_TRACE(name);
            EXPECT_EQ(name == std::string("p\0q", 3) ? 0 : 1, object.find("use_dca")->as_integer());
            EXPECT_EQ(name == "p" ? 77 : name == "bad\xff" ? 60 : 25,
                      object.find("dca_threshold")->as_integer());
        }
    };
    file_holds_all();
    const std::string warning = "WARNING server/lib/Config.cpp load_document: Pattern '";
    const std::string control = "a pattern name must not hold a NUL byte or other control characters";
    for (const std::string& line :
         {warning + "p\\x00q' of the configuration file is not used: " + control,
          warning + "tab\\x09x' of the configuration file is not used: " + control,
          warning + "bad\xff' of the configuration file is not used: a pattern name must be valid "
                    "UTF-8",
          std::string("WARNING server/lib/Config.cpp load_document: Domain 'ov\xc0\xafx' of the "
                      "configuration file is not run: a domain name must be valid UTF-8")})
        EXPECT_NE(std::string::npos, p.all_logs_text().find(line + "; its entry is kept in the file\n"))
            << line;

    const std::string v = "{\"version\":\"2.1\"";
    EXPECT_EQ(v + ",\"patterns\":[{\"name\":\"common\"},{\"name\":\"p\"}]}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"get\",\"level\":\"pattern\"")));
    EXPECT_EQ(v + "," + default_settings("\"use_dca\":1", "\"dca_threshold\":77") + "}",
              testsupport::tcp_exchange(p.cli_port, cfg("\"operation\":\"get\",\"level\":"
                                                        "\"pattern\",\"pattern\":\"p\"")));
    EXPECT_EQ(kError, testsupport::tcp_exchange(p.cli_port, cfg("\"operation\":\"get\",\"level\":"
                                                                "\"pattern\",\"pattern\":"
                                                                "\"p\\u0000q\"")));
    EXPECT_EQ(v + ",\"domains\":[{\"name\":\"lab\",\"config\":\"p\",\"time_zone\":\"\"}]}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"get\",\"level\":\"domain\"")));
    // lab runs with p's settings.
    testsupport::ApSimulator ap(testsupport::ApSpec::typical("02:00:00:00:01:00", "lab"));
    ASSERT_TRUE(ap.connect(p.listen_port));
    ASSERT_TRUE(ap.subscribe());
    const std::string subscribed = ap.wait_for("subscribe-response").value_or("");
    EXPECT_NE(std::string::npos, subscribed.find("\"status\":\"success\"")) << subscribed;
    EXPECT_NE(std::string::npos, subscribed.find("\"use-dca\":1")) << subscribed;

    // Every save keeps them.
    EXPECT_EQ(v + ",\"invalid_parameters\":[],\"operation\":\"set\",\"level\":\"pattern\","
                  "\"pattern\":\"common\"}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"set\",\"level\":\"pattern\","
                                            "\"pattern\":\"common\",\"config\":{\"use_tpc\":0}")));
    file_holds_all();
    EXPECT_NE(std::string::npos, LogFolder::read(p.config_path()).find("\"use_tpc\": 0"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

// The configuration file on a full file system (a small tmpfs in the
// program's namespace, filled by the test): an edit whose file cannot be
// written is undone and answered as a failure that a caller tells from
// success ("add_status" says so, "remove_status" is 2, a set gets "status"
// "failure"), over TCP, over HTTP and in the plug-in. The file stays as it
// was and what runs is what it holds: nothing that a restart would lose.
// A command that edits nothing is answered as ever. Once there is room
// again, the next edit is saved.
TEST(ProgramConfigCommands, AnEditThatCannotBeSavedIsUndoneAndAnsweredAsAFailure)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config("", "\"domains\":[{\"domain\":\"d1\",\"pattern\":\"office\"}],"
                       "\"patterns\":[{\"pattern\":\"office\",\"dca_threshold\":30}]");
    const std::string folder = p.work() / "conf";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const std::string path = folder + "/wendara.conf";
    ASSERT_EQ(0, ::rename(p.config_path().c_str(), path.c_str()));
    p.use_small_file_system(folder, 64 * 1024);
    p.start({path});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    ASSERT_TRUE(p.wait_for_port(p.api_port)) << p.stderr_text();

    // The file as the program wrote it back at start, seen in its namespace.
    const std::string on_disk = p.in_namespace(path);
    const std::string file = LogFolder::read(on_disk);
    ASSERT_EQ(std::vector<std::string>{"d1"}, file_names(file, "domains", "domain")) << file;
    ASSERT_EQ(std::vector<std::string>{"office"}, file_names(file, "patterns", "pattern"));
    // Filled up: a 64 KiB file system takes at most 16 pages of it.
    {
        const int fd = ::open(p.in_namespace(folder + "/filler").c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'f');
        int error = 0;
        for (size_t written = 0; written < 1024 * 1024;) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0) {
                error = errno;
                break;
            }
            written += static_cast<size_t>(n);
        }
        ::close(fd);
        ASSERT_EQ(ENOSPC, error);
    }

    const std::string v = "{\"version\":\"2.1\"";
    const std::string set_not_saved =
        ",\"status\":\"failure\",\"error\":\"configuration could not be saved\"}";
    const std::string domains_before =
        v + ",\"domains\":[{\"name\":\"d1\",\"config\":\"office\",\"time_zone\":\"\"}]}";
    const std::string patterns_before =
        v + ",\"patterns\":[{\"name\":\"common\"},{\"name\":\"office\"}]}";
    const std::string office_before = v + "," + default_settings("\"use_dca\":1",
                                                                 "\"dca_threshold\":30") + "}";
    const std::string common_before = v + "," + default_settings() + "}";
    const std::string global_before = v + "," + server_section(p, p.listen_port) + "}";
    struct Step {
        const char* what;
        std::string request;
        std::string reply;
    };
    const Step steps[] = {
        {"add domain",
         cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d2\","
             "\"config\":{\"pattern\":\"common\"}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"domain\":\"d2\","
             "\"add_status\":\"Configuration could not be saved.\"}"},
        {"add pattern",
         cfg("\"operation\":\"add\",\"level\":\"pattern\",\"pattern\":\"lab\",\"config\":{}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"pattern\":\"lab\","
             "\"add_status\":\"Configuration could not be saved.\"}"},
        {"set server section",
         cfg("\"operation\":\"set\",\"level\":\"global\",\"config\":{\"vrrp_timeout\":20}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"set\",\"level\":\"global\"" +
             set_not_saved},
        {"set pattern",
         cfg("\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":\"office\","
             "\"config\":{\"dca_threshold\":40}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"set\",\"level\":\"pattern\","
             "\"pattern\":\"office\"" +
             set_not_saved},
        {"set common settings",
         cfg("\"operation\":\"set\",\"level\":\"pattern\",\"pattern\":\"common\","
             "\"config\":{\"use_tpc\":0}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"set\",\"level\":\"pattern\","
             "\"pattern\":\"common\"" +
             set_not_saved},
        {"set domain",
         cfg("\"operation\":\"set\",\"level\":\"domain\",\"domain\":\"d1\","
             "\"config\":{\"pattern\":\"common\",\"time_zone\":\"+02:00\"}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"set\",\"level\":\"domain\"" +
             set_not_saved},
        {"remove domain",
         cfg("\"operation\":\"remove\",\"level\":\"domain\",\"domain\":\"d1\""),
         v + ",\"operation\":\"remove\",\"domain\":\"d1\",\"remove_status\":2}"},
        {"remove pattern",
         cfg("\"operation\":\"remove\",\"level\":\"pattern\",\"pattern\":\"office\""),
         v + ",\"operation\":\"remove\",\"pattern\":\"office\",\"remove_status\":2}"},
        // Nothing edited: answered as ever (the write that fails is only
        // logged).
        {"get", cfg("\"operation\":\"get\",\"level\":\"global\""), global_before},
        {"refused add",
         cfg("\"operation\":\"add\",\"level\":\"pattern\",\"pattern\":\"office\",\"config\":{}"),
         v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"pattern\":\"office\","
             "\"add_status\":\"Pattern exists\"}"},
    };
    const auto unchanged = [&] {
        EXPECT_EQ(file, LogFolder::read(on_disk));
        EXPECT_EQ(domains_before, testsupport::tcp_exchange(
                                      p.cli_port, cfg("\"operation\":\"get\",\"level\":\"domain\"")));
        EXPECT_EQ(patterns_before,
                  testsupport::tcp_exchange(p.cli_port,
                                            cfg("\"operation\":\"get\",\"level\":\"pattern\"")));
        EXPECT_EQ(office_before,
                  testsupport::tcp_exchange(p.cli_port, cfg("\"operation\":\"get\",\"level\":"
                                                            "\"pattern\",\"pattern\":\"office\"")));
        EXPECT_EQ(common_before,
                  testsupport::tcp_exchange(p.cli_port, cfg("\"operation\":\"get\",\"level\":"
                                                            "\"pattern\",\"pattern\":\"common\"")));
        EXPECT_EQ(global_before, testsupport::tcp_exchange(
                                     p.cli_port, cfg("\"operation\":\"get\",\"level\":\"global\"")));
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.reply, testsupport::tcp_exchange(p.cli_port, step.request));
        unchanged();
    }
    EXPECT_TRUE(p.wait_for_log("ERROR server/lib/Config.cpp save: Configuration file '" + path +
                               "' not saved: write failed: No space left on device\n"))
        << p.all_logs_text();
    EXPECT_TRUE(p.wait_for_log("WARNING server/lib/Config.cpp edit_and_save: Configuration "
                               "change undone: the file '" +
                               path + "' could not be written\n"))
        << p.all_logs_text();
    // The server section was not changed, so nothing was restarted.
    EXPECT_EQ(std::string::npos, p.all_logs_text().find("Global config changed"));

    // Over HTTP, the same answer.
    {
        const std::string body =
            cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d3\","
                "\"config\":{\"pattern\":\"common\"}");
        testsupport::HttpConnection http(p.api_port);
        ASSERT_TRUE(http.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
        const testsupport::HttpResponse response = http.read_response(30s);
        EXPECT_EQ(200, response.status);
        EXPECT_EQ(v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"domain\":\"d3\","
                      "\"add_status\":\"Configuration could not be saved.\"}",
                  response.body);
        unchanged();
    }
    // The plug-in prints a failure and fails the command.
    {
        const testsupport::ClishRun run =
            testsupport::run_clish({{"rrm-api-cli-port", std::to_string(p.cli_port)},
                                    {"rrm-cfg-domain-add", "d4"},
                                    {"rrm-cfg-domain-remove", "d1"},
                                    {"rrm-cfg-tpc", "common\n0"}});
        EXPECT_EQ("result: 0\n"
                  "Error while adding new domain config d4. Configuration could not be saved.\n"
                  "result: -1\n"
                  "Error while removing domain config d1: the configuration could not be "
                  "saved.\nresult: -1\n"
                  "Error while setting use_tpc = 0(common): configuration could not be saved\n"
                  "result: -1\n",
                  run.out)
            << run.err;
        unchanged();
    }

    // Room again: the next edit is saved, and the file holds it.
    ASSERT_EQ(0, ::unlink(p.in_namespace(folder + "/filler").c_str()));
    EXPECT_EQ(v + ",\"invalid_parameters\":[],\"operation\":\"add\",\"domain\":\"d2\","
                  "\"add_status\":\"Success\"}",
              testsupport::tcp_exchange(
                  p.cli_port, cfg("\"operation\":\"add\",\"level\":\"domain\",\"domain\":\"d2\","
                                  "\"config\":{\"pattern\":\"common\"}")));
    EXPECT_EQ((std::vector<std::string>{"d1", "d2"}),
              file_names(LogFolder::read(on_disk), "domains", "domain"));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

TEST(ProgramConfigCommands, AChangeOfTheServerSectionRestartsTheWorkersAndTheApTransport)
{
    WendaraProcess p;
    p.write_logger_config();
    p.write_config();
    p.start({p.config_path()});
    ASSERT_TRUE(p.wait_for_port(p.cli_port)) << p.stderr_text();
    ASSERT_TRUE(p.wait_for_port(p.listen_port)) << p.stderr_text();

    const std::string set_ok =
        "{\"version\":\"2.1\",\"invalid_parameters\":[],\"operation\":\"set\",\"level\":"
        "\"global\"}";
    testsupport::WsTestClient ap;
    ASSERT_EQ(101, ap.connect(p.listen_port));

    // The same value again, and a rejected one, change nothing: the AP
    // connection stays. The reply comes after any restart, so a restart
    // would have closed the connection by now.
    EXPECT_EQ(set_ok, testsupport::tcp_exchange(
                          p.cli_port, cfg("\"operation\":\"set\",\"level\":\"global\","
                                          "\"config\":{\"vrrp_timeout\":15}")));
    EXPECT_FALSE(ap.wait_closed(300));

    // A change restarts every worker: the AP transport drops its sessions.
    EXPECT_EQ(set_ok, testsupport::tcp_exchange(
                          p.cli_port, cfg("\"operation\":\"set\",\"level\":\"global\","
                                          "\"config\":{\"vrrp_timeout\":20}")));
    EXPECT_TRUE(ap.wait_closed(20000));
    ASSERT_TRUE(p.wait_for_port(p.listen_port));

    // A new AP port is taken up by the restart.
    const int moved = testsupport::free_port();
    EXPECT_EQ(set_ok, testsupport::tcp_exchange(
                          p.cli_port, cfg("\"operation\":\"set\",\"level\":\"global\","
                                          "\"config\":{\"listen_port\":" +
                                          std::to_string(moved) + "}")));
    EXPECT_TRUE(p.wait_for_port(moved));
    EXPECT_FALSE(testsupport::port_open(p.listen_port));
    EXPECT_EQ("{\"version\":\"2.1\"," + server_section(p, moved, 20) + "}",
              testsupport::tcp_exchange(p.cli_port,
                                        cfg("\"operation\":\"get\",\"level\":\"global\"")));
    p.interrupt();
    EXPECT_EQ(0, p.wait(30s).code) << p.stderr_text();
}

}  // namespace
