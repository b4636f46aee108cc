/*
 * Tests the editing calls of GlobalConfig against a configuration loaded from JSON text with no
 * file behind it. Each call reads the request through a JsonReader. It appends each refused key
 * and value as an object to a JsonWriter array, and it reports through invalid and changed
 * out-parameters as well as its return value. The tests then read the state back through the
 * iteration callbacks, get_domain_config and to_json, and match captured log records by level and
 * text. Most cases preset an out-parameter to the opposite of the expected value, so a pass shows
 * the call wrote it.
 */
#include "Config.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using rrm::DomainConfig;
using rrm::GlobalConfig;
using rrm::JsonReader;
using rrm::JsonWriter;

// A configuration without a file: pattern "office" (dca 30) with domains
// d1 and d2, and d3 on the common settings.
class ConfigEdit : public ::testing::Test {
protected:
    // ASSERT inside SetUp stops the test body from running if the load fails. d1 is the only
    // domain given a time zone; domains() shows it as offset 3600.
    void SetUp() override
    {
        ASSERT_TRUE(config.load(JsonReader(
            R"({"global":{},"common":{},"patterns":[{"pattern":"office","dca_threshold":30}],)"
            R"("domains":[{"domain":"d1","pattern":"office","time_zone":"+01:00"},)"
            R"({"domain":"d2","pattern":"office"},{"domain":"d3","pattern":"common"}]})")));
    }

    // Serializes the settings of the pattern named; gives an empty string when no pattern has that
    // name. The tests compare it with copy_json to check that a domain carries its pattern's
    // settings.
    std::string settings_json(const std::string& pattern) const
    {
        std::string out;
        config.for_each_pattern([&](const std::string& name, const DomainConfig& c) {
            if (name == pattern) {
                JsonWriter w("");
                c.to_json(w);
                out = w.to_string();
            }
        });
        return out;
    }

    // Serializes the settings that get_domain_config returns for a domain. This throws
    // std::out_of_range when the domain is missing or its pattern is gone, as PatternRemove and
    // DomainRemove show.
    std::string copy_json(const std::string& domain) const
    {
        JsonWriter w("");
        config.get_domain_config(domain).to_json(w);
        return w.to_string();
    }

    // One entry per domain as name:pattern:time_zone:offset; e.g. "d1:office:+01:00:3600;". An
    // unset time zone shows as an empty field and offset 0.
    std::string domains() const
    {
        std::string out;
        config.for_each_domain_info([&](const std::string& name, const rrm::DomainInfo& info) {
            out += name + ":" + info.pattern + ":" + info.time_zone + ":" +
                   std::to_string(info.time_zone_offset) + ";";
        });
        return out;
    }

    // After SetUp this gives "common;office;": common is listed even though the file's patterns
    // array names only office.
    std::string pattern_names() const
    {
        std::string out;
        config.for_each_pattern(
            [&](const std::string& name, const DomainConfig&) { out += name + ";"; });
        return out;
    }

    // An empty path, so the configuration is built only from what load is given.
    GlobalConfig config{""};
    JsonWriter root{"2.1"};
    // The array the fixture's edit calls append refusals to; tests compare its text with JSON such
    // as [{"dca_threshold":120}].
    JsonWriter rejects = root.add_array("invalid_parameters");
    testsupport::LogCapture log;
};

// global_change applies a request only when every known key in it is valid; a single bad key
// leaves every value, including good ones in the same object, at its default.
TEST_F(ConfigEdit, GlobalChangeIsAllOrNothing)
{
    // result is the return of global_change, invalid the expected flag, rejects the expected array
    // text, and api_port and reports_path the values expected afterwards.
    struct Case {
        const char* name;
        const char* object;
        bool result;
        bool invalid;
        const char* rejects;
        int api_port;
        const char* reports_path;
    };
    // 8089 and the reports path are the values a fresh configuration starts with. 4294975385 is
    // 2^32 + 8089, so cutting it to 32 bits would give a valid port; it must still be refused. A
    // port as decimal text is taken. An empty path and unknown keys return false yet mark nothing
    // invalid.
    const std::vector<Case> cases = {
        {"one bad key blocks the set", R"({"api_port": 8090, "vrrp_timeout": 0})", false, true,
         R"([{"vrrp_timeout":0}])", 8089, "/var/lib/tavik-wendara/reports"},
        {"empty path is valid and changes nothing", R"({"reports_path": ""})", false, false,
         "[]", 8089, "/var/lib/tavik-wendara/reports"},
        {"good values are applied", R"({"api_port": 8090, "reports_path": "/srv/r"})", true,
         false, "[]", 8090, "/srv/r"},
        {"bad delete time", R"({"api_port": 8090, "report_delete_at_time_utc": "23:60"})", false,
         true, R"([{"report_delete_at_time_utc":"23:60"}])", 8089,
         "/var/lib/tavik-wendara/reports"},
        {"delete time at midnight is 24:00 too late",
         R"({"report_delete_at_time_utc": "24:00"})", false, true,
         R"([{"report_delete_at_time_utc":"24:00"}])", 8089, "/var/lib/tavik-wendara/reports"},
        {"port that wraps into range", R"({"api_port": 4294975385})", false, true,
         R"([{"api_port":4294975385}])", 8089, "/var/lib/tavik-wendara/reports"},
        {"port as float", R"({"api_port": 8090.0})", false, true, R"([{"api_port":8090.0}])",
         8089, "/var/lib/tavik-wendara/reports"},
        {"port as word", R"({"api_port": "http"})", false, true, R"([{"api_port":"http"}])",
         8089, "/var/lib/tavik-wendara/reports"},
        {"port as decimal text", R"({"api_port": "8090"})", true, false, "[]", 8090,
         "/var/lib/tavik-wendara/reports"},
        {"port as boolean", R"({"listen_port": false})", false, true,
         R"([{"listen_port":false}])", 8089, "/var/lib/tavik-wendara/reports"},
        {"port as null", R"({"listen_port": null})", false, true, R"([{"listen_port":null}])",
         8089, "/var/lib/tavik-wendara/reports"},
        {"flag as float", R"({"enabled": 1.0})", false, true, R"([{"enabled":1.0}])", 8089,
         "/var/lib/tavik-wendara/reports"},
        {"path with a NUL byte", R"({"reports_path": "/srv/a\u0000b"})", false, true,
         R"([{"reports_path":"/srv/a\u0000b"}])", 8089, "/var/lib/tavik-wendara/reports"},
        {"path that is not UTF-8", "{\"reports_path\": \"/srv/\xff\"}", false, true,
         "[{\"reports_path\":\"/srv/\xff\"}]", 8089, "/var/lib/tavik-wendara/reports"},
        {"unknown keys are ignored", R"({"colour": "blue"})", false, false, "[]", 8089,
         "/var/lib/tavik-wendara/reports"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh configuration per case, so no case sees an earlier case's change.
        GlobalConfig fresh("");
        JsonWriter r("2.1");
        JsonWriter rej = r.add_array("invalid_parameters");
        // invalid starts as the opposite of the expected value, so each case checks that the call
        // writes the flag.
        bool invalid = !tc.invalid;
        EXPECT_EQ(fresh.global_change(JsonReader(tc.object), rej, invalid), tc.result);
        EXPECT_EQ(invalid, tc.invalid);
        EXPECT_STREQ(rej.to_string(), tc.rejects);
        EXPECT_EQ(fresh.server().api_port, tc.api_port);
        EXPECT_EQ(fresh.server().reports_path, tc.reports_path);
    }
}

// A change to common reaches only the domains on the common settings: d3 gets 50 while d1, on
// office, keeps 30.
TEST_F(ConfigEdit, ChangeOfCommonRefreshesItsDomains)
{
    bool invalid = true;
    bool changed = false;
    ASSERT_TRUE(config.pattern_change("common", JsonReader(R"({"dca_threshold": 50})"), rejects,
                                      invalid, changed));
    EXPECT_FALSE(invalid);
    EXPECT_TRUE(changed);
    // The expected text names common without quotes, unlike the quoted 'office' below; the match
    // is on the exact text.
    EXPECT_EQ(log.count(rrm::LOG_LEVEL_DEBUG, "Pattern common was changed"), 1u);
    EXPECT_EQ(config.get_domain_config("d3").dca_threshold, 50);
    EXPECT_EQ(config.get_domain_config("d1").dca_threshold, 30);
}

TEST_F(ConfigEdit, ChangeOfAPatternRefreshesItsDomains)
{
    bool invalid = true;
    bool changed = false;
    ASSERT_TRUE(config.pattern_change("office", JsonReader(R"({"use_80211v": 1})"), rejects,
                                      invalid, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(log.count(rrm::LOG_LEVEL_DEBUG, "Pattern 'office' was changed"), 1u);
    EXPECT_TRUE(config.get_domain_config("d1").use_80211v);
    EXPECT_TRUE(config.get_domain_config("d2").use_80211v);
    EXPECT_FALSE(config.get_domain_config("d3").use_80211v);
    // Beyond the one key, the whole copy d1 holds must equal office's settings.
    EXPECT_EQ(copy_json("d1"), settings_json("office"));
}

// One value out of range refuses the whole change: use_dca and away_timeout, both valid, are not
// applied either. The call still returns true because the pattern exists; invalid and the reject
// array report the bad value.
TEST_F(ConfigEdit, BadValueInAPatternChangeAppliesNothing)
{
    const std::string before = settings_json("office");
    bool invalid = false;
    bool changed = false;
    EXPECT_TRUE(config.pattern_change(
        "office", JsonReader(R"({"use_dca": 0, "dca_threshold": 120, "away_timeout": 300})"),
        rejects, invalid, changed));
    EXPECT_TRUE(invalid);
    EXPECT_FALSE(changed);
    EXPECT_STREQ(rejects.to_string(), R"([{"dca_threshold":120}])");
    EXPECT_EQ(settings_json("office"), before);
    EXPECT_EQ(copy_json("d1"), before);
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_WARNING,
                        "Invalid value for 'dca_threshold': 120 (allowed range: [0, 99])"));
}

// A value equal to the stored one leaves changed false and logs nothing at all.
TEST_F(ConfigEdit, UnchangedValuesAreNoChange)
{
    bool invalid = true;
    bool changed = false;
    EXPECT_TRUE(config.pattern_change("office", JsonReader(R"({"dca_threshold": 30})"), rejects,
                                      invalid, changed));
    EXPECT_FALSE(invalid);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(log.records().empty());
}

// An unknown pattern is refused before its values are looked at. The out-of-range 120 is not
// rejected, and invalid, preset true, is left as it was.
TEST_F(ConfigEdit, ChangeOfAnAbsentPatternIsRefused)
{
    bool invalid = true;
    bool changed = false;
    EXPECT_FALSE(config.pattern_change("ghost", JsonReader(R"({"dca_threshold": 120})"), rejects,
                                       invalid, changed));
    EXPECT_TRUE(invalid) << "left untouched";
    EXPECT_FALSE(changed);
    EXPECT_STREQ(rejects.to_string(), "[]");
    EXPECT_TRUE(log.records().empty());
}

TEST_F(ConfigEdit, PatternAdd)
{
    bool invalid = false;
    bool changed = false;
    // An existing name is refused before any check.
    EXPECT_FALSE(config.pattern_add("office", JsonReader(R"({"dca_threshold": 120})"), rejects,
                                    invalid, changed));
    // The existing name is refused without validating 120, so invalid stays false.
    EXPECT_FALSE(invalid);
    EXPECT_STREQ(rejects.to_string(), "[]");

    // A refused value means lab is not added; pattern_names still shows only common and office.
    EXPECT_FALSE(config.pattern_add("lab", JsonReader(R"({"use_dca": 0, "away_timeout": 1})"),
                                    rejects, invalid, changed));
    EXPECT_TRUE(invalid);
    EXPECT_FALSE(changed);
    EXPECT_STREQ(rejects.to_string(), R"([{"away_timeout":1}])");
    EXPECT_EQ(pattern_names(), "common;office;");

    ASSERT_TRUE(
        config.pattern_add("lab", JsonReader(R"({"use_dca": 0})"), rejects, invalid, changed));
    EXPECT_FALSE(invalid);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "Config pattern 'lab' was successfully added."));
    // Keys a new pattern does not give take the values of a default-constructed DomainConfig, not
    // those of office or of the common settings.
    DomainConfig expected;
    expected.use_dca = false;
    JsonWriter w("");
    expected.to_json(w);
    EXPECT_EQ(settings_json("lab"), w.to_string());
}

// "common" always names the common settings: a pattern of that name is
// refused like one that exists (nothing validated, nothing stored); one that
// a file brings along never serves a domain and is never removed, with the
// domains of the common settings.
TEST_F(ConfigEdit, PatternNamedCommonNeverServesADomain)
{
    bool invalid = false;
    bool changed = false;
    // Adding common is refused whether the value is in range (77) or not (700); neither marks
    // invalid nor adds a reject.
    EXPECT_FALSE(config.pattern_add("common", JsonReader(R"({"dca_threshold": 77})"), rejects,
                                    invalid, changed));
    EXPECT_FALSE(config.pattern_add("common", JsonReader(R"({"dca_threshold": 700})"), rejects,
                                    invalid, changed));
    EXPECT_FALSE(invalid);
    EXPECT_FALSE(changed);
    EXPECT_STREQ(rejects.to_string(), "[]");
    EXPECT_FALSE(config.is_pattern_exist("common"));

    // A file may still bring a pattern named common: is_pattern_exist reports it. Yet d4 takes the
    // common settings, which give 25 when the file leaves them empty, and not the pattern's 77.
    GlobalConfig other("");
    ASSERT_TRUE(other.load(JsonReader(
        R"({"global":{},"common":{},"patterns":[{"pattern":"common","dca_threshold":77}],)"
        R"("domains":[{"domain":"d4","pattern":"common"}]})")));
    ASSERT_TRUE(other.is_pattern_exist("common"));
    EXPECT_EQ(other.get_domain_config("d4").dca_threshold, 25);
    // The change under the name common reaches d4, which moves to 60, so the name addresses the
    // common settings.
    ASSERT_TRUE(other.pattern_change("common", JsonReader(R"({"dca_threshold": 60})"), rejects,
                                     invalid, changed));
    EXPECT_EQ(other.get_domain_config("d4").dca_threshold, 60);
    changed = false;
    // Removing common is refused even with d4 listed; d4 and the pattern both stay.
    EXPECT_FALSE(other.pattern_remove("common", {"d4"}, changed));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(other.is_domain_exist("d4"));
    EXPECT_TRUE(other.is_pattern_exist("common"));
}

TEST_F(ConfigEdit, PatternRemove)
{
    bool changed = false;
    // Neither an unknown pattern nor common can be removed, and changed is left false.
    EXPECT_FALSE(config.pattern_remove("ghost", {}, changed));
    EXPECT_FALSE(config.pattern_remove("common", {}, changed));
    EXPECT_FALSE(changed);

    // Without a list only the pattern goes; its domains stay, unusable.
    GlobalConfig other("");
    ASSERT_TRUE(other.load(JsonReader(
        R"({"global":{},"common":{},"patterns":[{"pattern":"p"}],"domains":[{"domain":"x","pattern":"p"}]})")));
    // With an empty list the pattern goes but domain x stays, naming a pattern that no longer
    // exists.
    ASSERT_TRUE(other.pattern_remove("p", {}, changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(other.is_domain_exist("x"));
    // The inner try checks the message and rethrows, so EXPECT_THROW still sees the exception
    // type.
    EXPECT_THROW(
        {
            try {
                other.get_domain_config("x");
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "Pattern not found");
                throw;
            }
        },
        std::out_of_range);

    // The log is cleared so that only records from this removal are compared.
    log.clear();
    changed = false;
    // Listed domains that are on the pattern are removed with it; "nowhere" is not a domain,
    // leaves no record, and does not make the call fail. Each removed domain gives two records,
    // then one for the pattern.
    ASSERT_TRUE(config.pattern_remove("office", {"d1", "d2", "nowhere"}, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(domains(), "d3:common::0;");
    EXPECT_EQ(pattern_names(), "common;");
    std::vector<std::string> debug;
    for (const auto& r : log.records())
        debug.push_back(r.text);
    EXPECT_EQ(debug, (std::vector<std::string>{
                         "Domain 'd1' with pattern 'office' removed from map.",
                         "Domain 'd1' with pattern 'office' removed from domain_map.",
                         "Domain 'd2' with pattern 'office' removed from map.",
                         "Domain 'd2' with pattern 'office' removed from domain_map.",
                         "Pattern 'office' was successfully removed.",
                     }));
}

TEST_F(ConfigEdit, DomainAdd)
{
    bool changed = false;
    // An existing name and an unknown pattern are both refused without a log record.
    EXPECT_FALSE(config.domain_add("d1", "common", "", 0, changed)) << "exists";
    EXPECT_FALSE(config.domain_add("d9", "ghost", "", 0, changed)) << "no such pattern";
    EXPECT_FALSE(changed);
    EXPECT_TRUE(log.records().empty());

    // The time zone text and its offset in seconds are passed separately; -03:30 is -(3 × 3600 +
    // 30 × 60) = -12600.
    ASSERT_TRUE(config.domain_add("d9", "common", "-03:30", -12600, changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "Domain 'd9' was successfully added."));
    EXPECT_EQ(copy_json("d9"), settings_json("common"));
    EXPECT_EQ(config.get_time_zone("d9"), -12600);
    // A domain added on a pattern takes that pattern's settings, here office's 30.
    ASSERT_TRUE(config.domain_add("d10", "office", "", 0, changed));
    EXPECT_EQ(config.get_domain_config("d10").dca_threshold, 30);
}

TEST_F(ConfigEdit, DomainNamesUnfitForFileNamesAreRefused)
{
    // A std::string built from "x\0y" and 3 keeps the NUL; the literal on its own would end at it.
    // Each name is refused with exactly one log record and leaves the domains as SetUp left them.
    for (const std::string& name :
         {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
          std::string("/abs"), std::string("x\0y", 3)}) {
        SCOPED_TRACE(name);
        bool changed = false;
        log.clear();
        EXPECT_FALSE(config.domain_add(name, "common", "", 0, changed));
        EXPECT_FALSE(changed);
        EXPECT_EQ(log.records().size(), 1u);
    }
    EXPECT_EQ(domains(), "d1:office:+01:00:3600;d2:office::0;d3:common::0;");
    bool changed = false;
    // Only "." and ".." are refused as names; three dots are taken.
    EXPECT_TRUE(config.domain_add("...", "common", "", 0, changed)) << "only . and .. are special";
}

// UTF-8 as the file's readers take it: every form but the shortest is
// refused, as are surrogates, code points past U+10FFFF and sequences cut
// short or interrupted.
TEST(ConfigNames, Utf8)
{
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xc3\xa9", true},                 // U+00E9
        {"\xe2\x82\xac", true},                // U+20AC
        {"\xf0\x9f\x98\x80", true},            // U+1F600
        {"\xf4\x8f\xbf\xbf", true},            // U+10FFFF, the last
        {"\xed\x9f\xbf", true},                // U+D7FF, before the surrogates
        {"\xee\x80\x80", true},                // U+E000, after them
        {"bad\xff\xfe", false},                 // no lead bytes at all
        {"\x80", false},                        // a continuation byte alone
        {"ov\xc0\xafx", false},                 // '/' in two bytes
        {"\xc1\xbf", false},                    // U+007F in two bytes
        {"\xe0\x80\xaf", false},                // '/' in three bytes
        {"\xe0\x9f\xbf", false},                // U+07FF in three bytes
        {"\xf0\x8f\xbf\xbf", false},            // U+FFFF in four bytes
        {"\xed\xa0\x80", false},                // U+D800, a surrogate
        {"\xed\xbf\xbf", false},                // U+DFFF
        {"\xf4\x90\x80\x80", false},            // U+110000
        {"\xf8\x88\x80\x80\x80", false},        // a five-byte form
        {"pat\xc3", false},                     // cut short at the end
        {"\xe2\x82", false},
        {"\xe2\x82x", false},                   // interrupted
        {"\xc3\xa9\xa9", false},                // one continuation too many
    };
    // is_valid_utf8 is static, so no configuration is needed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(GlobalConfig::is_valid_utf8(c.text), c.valid);
    }
}

// Names that are not valid UTF-8 would make the file something that
// standard JSON tools do not read; pattern names with control characters
// would break log lines. Both are refused at "add", with a Warning that
// quotes the name as peer text.
TEST_F(ConfigEdit, NamesThatAreNotUtf8OrHoldControlCharactersAreRefused)
{
    // The warning for a domain name quotes its bytes as they came.
    const std::pair<std::string, std::string> domain_names[] = {
        {"bad\xff\xfe", "Domain 'bad\xff\xfe' not added: a domain name must be valid UTF-8"},
        {"ov\xc0\xafx", "Domain 'ov\xc0\xafx' not added: a domain name must be valid UTF-8"},
        {"cut\xc3", "Domain 'cut\xc3' not added: a domain name must be valid UTF-8"},
    };
    for (const auto& [name, warning] : domain_names) {
        SCOPED_TRACE(name);
        bool changed = false;
        log.clear();
        EXPECT_FALSE(config.domain_add(name, "common", "", 0, changed));
        EXPECT_FALSE(changed);
        EXPECT_TRUE(log.has(rrm::LOG_LEVEL_WARNING, warning));
    }
    const std::string control =
        "a pattern name must not hold a NUL byte or other control characters";
    // In a pattern name's warning, control characters appear as \x with two lowercase hex digits,
    // e.g. a newline as \x0a; invalid UTF-8 is quoted raw.
    const std::pair<std::string, std::string> pattern_cases[] = {
        {"pat\xc3", "Pattern 'pat\xc3' not added: a pattern name must be valid UTF-8"},
        {"ov\xc0\xafx", "Pattern 'ov\xc0\xafx' not added: a pattern name must be valid UTF-8"},
        {"a\nb", "Pattern 'a\\x0ab' not added: " + control},
        {"tab\tx", "Pattern 'tab\\x09x' not added: " + control},
        {"del\x7f", "Pattern 'del\\x7f' not added: " + control},
        {std::string("x\0y", 3), "Pattern 'x\\x00y' not added: " + control},
    };
    for (const auto& [name, warning] : pattern_cases) {
        SCOPED_TRACE(name);
        bool invalid = false;
        bool changed = false;
        log.clear();
        // The out-of-range 120 is never validated: invalid stays false because the name is refused
        // first.
        EXPECT_FALSE(config.pattern_add(name, JsonReader(R"({"dca_threshold": 120})"), rejects,
                                        invalid, changed));
        EXPECT_FALSE(changed);
        EXPECT_FALSE(invalid) << "refused before its values are looked at";
        EXPECT_TRUE(log.has(rrm::LOG_LEVEL_WARNING, warning));
    }
    // No refusal by name adds anything to the reject array, and none changes the patterns or
    // domains.
    EXPECT_STREQ(rejects.to_string(), "[]");
    EXPECT_EQ(pattern_names(), "common;office;");
    EXPECT_EQ(domains(), "d1:office:+01:00:3600;d2:office::0;d3:common::0;");

    // Valid UTF-8 is taken, for both.
    bool invalid = false;
    bool changed = false;
    // Multi-byte letters and a four-byte symbol are taken in a domain name, and a three-byte
    // symbol in a pattern name.
    EXPECT_TRUE(config.domain_add("caf\xc3\xa9 \xf0\x9f\x98\x80", "common", "", 0, changed));
    EXPECT_TRUE(config.pattern_add("\xe2\x82\xac", JsonReader("{}"), rejects, invalid, changed));
}

// A pattern name is bounded as a domain name is: 231 bytes, so a pattern's
// entry in the file (and every reply naming it) stays small.
TEST_F(ConfigEdit, PatternNamesLongerThanDomainNamesAreRefused)
{
    // The limit counts bytes, not characters: 229 ASCII bytes plus a two-byte letter make 231 and
    // are taken, while 230 plus two make 232 and are refused.
    struct Case {
        std::string name;
        bool taken;
    } cases[] = {
        {std::string(231, 'p'), true},
        {std::string(232, 'q'), false},
        {std::string(1 << 20, 'r'), false},
        // 229 bytes of ASCII and a two-byte letter: 231 bytes.
        {std::string(229, 's') + "\xc3\xa9", true},
        {std::string(230, 't') + "\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        bool invalid = false;
        bool changed = false;
        log.clear();
        EXPECT_EQ(config.pattern_add(c.name, JsonReader("{}"), rejects, invalid, changed), c.taken);
        EXPECT_EQ(changed, c.taken);
        // pattern_name_problem gives null for a name that may be used and a reason text otherwise;
        // it must agree with pattern_add.
        EXPECT_EQ(GlobalConfig::pattern_name_problem(c.name) == nullptr, c.taken);
        if (c.taken)
            continue;
        const std::string reason = "' not added: a pattern name must not be longer than 231 bytes";
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, rrm::LOG_LEVEL_WARNING);
        // rfind from position 0 tests for a prefix; with the suffix check below, the record is
        // matched without spelling out a name of up to 1 MiB.
        EXPECT_EQ(records[0].text.rfind("Pattern '", 0), 0u);
        EXPECT_EQ(records[0].text.substr(records[0].text.size() - reason.size()), reason);
    }
}

// A path set over the management API names a file or folder: longer than
// the kernel takes (PATH_MAX, 4096 with its NUL) it is refused, and the set
// changes nothing.
TEST_F(ConfigEdit, ServerPathsLongerThanAPathCanBeAreRefused)
{
    for (const char* key : {"reports_path", "www_path", "vrrp_backup_path", "vrrp_state_file"}) {
        SCOPED_TRACE(key);
        for (const size_t length : {size_t{4095}, size_t{4096}, size_t{900000}}) {
            SCOPED_TRACE(length);
            GlobalConfig fresh("");
            JsonWriter r("2.1");
            JsonWriter rej = r.add_array("invalid_parameters");
            // The path is exactly length bytes: a slash and length - 1 letters. 4095 fits PATH_MAX
            // with its NUL; 4096 does not.
            const std::string path = "/" + std::string(length - 1, 'p');
            const std::string object =
                std::string("{\"") + key + "\":\"" + path + "\",\"api_port\":8090}";
            bool invalid = false;
            const bool taken = length < 4096;
            EXPECT_EQ(fresh.global_change(JsonReader(object.c_str()), rej, invalid), taken);
            EXPECT_EQ(invalid, !taken);
            EXPECT_EQ(fresh.server().api_port, taken ? 8090 : 8089);
            JsonWriter now("");
            fresh.global_to_json(now);
            // The path is read back through global_to_json, so what a save would write is checked
            // too.
            EXPECT_EQ(JsonReader(now.to_string()).get_string(key) == path, taken);
        }
    }
}

TEST_F(ConfigEdit, DomainChange)
{
    bool changed = false;
    // An unknown domain and an unknown pattern are both refused with changed left false.
    EXPECT_FALSE(config.domain_change("zz", "common", "", 0, changed));
    EXPECT_FALSE(config.domain_change("d1", "ghost", "", 0, changed));
    EXPECT_FALSE(changed);

    // The same pattern and time zone still count as a change.
    ASSERT_TRUE(config.domain_change("d1", "office", "+01:00", 3600, changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "Domain 'd1' was changed"));

    // Moving d1 to common gives it the common settings' 25 and the new offset 7200.
    ASSERT_TRUE(config.domain_change("d1", "common", "+02:00", 7200, changed));
    EXPECT_EQ(config.get_domain_config("d1").dca_threshold, 25);
    EXPECT_EQ(config.get_time_zone("d1"), 7200);
    EXPECT_EQ(domains(), "d1:common:+02:00:7200;d2:office::0;d3:common::0;");
}

TEST_F(ConfigEdit, DomainRemove)
{
    bool changed = false;
    EXPECT_FALSE(config.domain_remove("zz", changed));
    EXPECT_FALSE(changed);
    // After removal d2 is gone from the domain entries and from the per-domain settings, and
    // get_domain_config throws for it.
    ASSERT_TRUE(config.domain_remove("d2", changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(log.has(rrm::LOG_LEVEL_DEBUG, "Domain 'd2' was successfully removed."));
    EXPECT_FALSE(config.is_domain_exist("d2"));
    EXPECT_THROW(config.get_domain_config("d2"), std::out_of_range);
    std::string copies;
    config.for_each_domain_config(
        [&](const std::string& name, const DomainConfig&) { copies += name + ";"; });
    EXPECT_EQ(copies, "d1;d3;");
}

TEST_F(ConfigEdit, ParseTimeZone)
{
    struct Case {
        const char* request;
        bool result;
        bool invalid;
        bool changed;
        const char* time_zone;
        int offset;
        const char* rejects;
    };
    // time_zone and offset start as "+05:00" and 18000. The range -12:00 to +14:00 is taken, and
    // the same value gives changed false. Text without a sign or an empty text is refused and
    // leaves both untouched, and a request without time_zone returns true with no change.
    const std::vector<Case> cases = {
        {R"({"time_zone": "-12:00"})", true, false, true, "-12:00", -43200, "[]"},
        {R"({"time_zone": "+14:00"})", true, false, true, "+14:00", 50400, "[]"},
        {R"({"time_zone": "+05:00"})", true, false, false, "+05:00", 18000, "[]"},
        {R"({"time_zone": "14:01"})", false, true, false, "+05:00", 18000,
         R"([{"time_zone":"14:01"}])"},
        {R"({"time_zone": ""})", false, true, false, "+05:00", 18000, R"([{"time_zone":""}])"},
        {R"({"pattern": "common"})", true, false, false, "+05:00", 18000, "[]"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.request);
        JsonWriter r("2.1");
        JsonWriter rej = r.add_array("invalid_parameters");
        std::string time_zone = "+05:00";
        int offset = 18000;
        bool invalid = !tc.invalid;
        bool changed = !tc.changed;
        // A pointer for changed is passed only when success is expected; failing cases pass
        // nullptr, so a refusal must not need it.
        EXPECT_EQ(config.parse_time_zone(JsonReader(tc.request), time_zone, offset, &invalid,
                                         tc.result ? &changed : nullptr, rej),
                  tc.result);
        EXPECT_EQ(invalid, tc.invalid);
        if (tc.result) {
            EXPECT_EQ(changed, tc.changed);
        }
        EXPECT_EQ(time_zone, tc.time_zone);
        EXPECT_EQ(offset, tc.offset);
        EXPECT_STREQ(rej.to_string(), tc.rejects);
    }
    std::string time_zone;
    int offset = 0;
    // Both flag pointers may be null when the caller wants neither.
    EXPECT_TRUE(config.parse_time_zone(JsonReader(R"({"time_zone": "-01:00"})"), time_zone,
                                       offset, nullptr, nullptr, rejects));
    EXPECT_EQ(offset, -3600);
}

TEST_F(ConfigEdit, EditsAreSavedInTheFileLayout)
{
    bool changed = false;
    ASSERT_TRUE(config.domain_add("d4", "common", "+01:00", 3600, changed));
    JsonWriter doc("2.1");
    // The whole configuration is written in the layout the file uses: version and global first,
    // then the domains in order, each with its time zone ("" where unset). The patterns array
    // starts with office, though pattern_names lists common first.
    config.to_json(doc);
    const std::string text = doc.to_string();
    EXPECT_EQ(text.find("{\"version\":\"2.1\",\"global\":{\"enabled\":1,"), 0u) << text;
    EXPECT_NE(text.find("\"domains\":[{\"domain\":\"d1\",\"pattern\":\"office\",\"time_zone\":"
                        "\"+01:00\"},{\"domain\":\"d2\",\"pattern\":\"office\",\"time_zone\":\"\"},"
                        "{\"domain\":\"d3\",\"pattern\":\"common\",\"time_zone\":\"\"},"
                        "{\"domain\":\"d4\",\"pattern\":\"common\",\"time_zone\":\"+01:00\"}],"
                        "\"patterns\":[{\"pattern\":\"office\",\"use_tavik_rrm_scan\":1,"),
              std::string::npos)
        << text;
}

}  // namespace
