/*
 * Exercises the domain settings record through its JSON text. The lenient `update` path quietly
 * skips bad values and reports whether anything changed. The strict `validate` path judges every
 * value as sent, appends each refusal to a rejects array and logs one warning for it. The tests
 * also cover the time-text parser, the validation helpers and copies of the record. Most checks
 * write the whole record with `to_json` and compare it with the default text, with at most one
 * key's text swapped, so any other change shows up as a mismatch.
 */
#include "DomainConfig.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rrm::DomainConfig;
using rrm::JsonReader;
using rrm::JsonWriter;

// The exact text `to_json` writes for a default-built record: all 37 keys in write order, with
// flags as 0 or 1. Changing a default or the key order means changing this text, and every case
// built from it with `defaults_with`.
const char kDefaultJson[] =
    "{\"use_tavik_rrm_scan\":1,\"use_dca\":1,\"use_tpc\":1,\"use_hd_mode\":1,"
    "\"dca_threshold\":25,\"ap_rssi_threshold_2g\":-70,\"ap_rssi_threshold_5g\":-70,"
    "\"ap_rssi_threshold_6g\":-70,\"hysteresis_2g\":2,\"hysteresis_5g\":2,\"hysteresis_6g\":2,"
    "\"optimization_time\":\"00:00\",\"use_optimization_time\":0,\"use_optimization_event\":1,"
    "\"away_timeout\":120,\"blacklist_thr_low\":-75,\"blacklist_thr_high\":-65,"
    "\"blacklist_timeout\":30,\"load_balance_sta_low\":5,\"load_balance_sta_high\":20,"
    "\"roam_attempt_timeout\":600,\"sta_load_balance_period\":60,"
    "\"load_balance_roam_count_min\":2,\"load_balance_roam_count_max\":4,"
    "\"use_all_ap_balance\":0,\"use_balance\":1,\"client_rssi_renew\":15,\"client_max_age\":20,"
    "\"client_try_no_balance\":2,\"no_balance_enterprise\":0,\"use_rrm_report\":1,"
    "\"report_days_to_live\":93,\"use_80211k\":1,\"use_80211r\":1,\"use_80211v\":0,"
    "\"fbt_reassoc_deadline\":1000,\"fbt_over_ds\":0}";

// Gives the whole record as one string, so a test compares every key and the key order in a single
// assertion.
std::string json_of(const DomainConfig& c)
{
    JsonWriter w("");
    c.to_json(w);
    return w.to_string();
}

// "00:00" and `optimization_seconds` of 0 agree. The tick count of `away_timeout` 120 is 12, one
// tick per ten seconds.
TEST(DomainConfig, DefaultRecordWritesThe37KeysInOrder)
{
    DomainConfig c;
    EXPECT_EQ(json_of(c), kDefaultJson);
    EXPECT_EQ(c.optimization_seconds, 0);
    EXPECT_EQ(c.reserved, 0);
    EXPECT_EQ(c.away_timeout_ticks(), 12);
}

// A flag stores only on or off: 7 is written back as 1, not 7, and 0 stays 0.
TEST(DomainConfig, FlagsAreWrittenAsIntegersAfterUpdate)
{
    DomainConfig c;
    EXPECT_TRUE(c.update(JsonReader(R"({"use_80211v": 7, "use_dca": 0})")));
    const std::string text = json_of(c);
    EXPECT_NE(text.find("\"use_80211v\":1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"use_dca\":0"), std::string::npos) << text;
}

// The ticks truncate: 3600 gives 360, and 15 gives 1, not 1.5 rounded up to 2.
TEST(DomainConfig, AwayTimeoutTicks)
{
    DomainConfig c;
    c.away_timeout = 3600;
    EXPECT_EQ(c.away_timeout_ticks(), 360);
    c.away_timeout = 15;
    EXPECT_EQ(c.away_timeout_ticks(), 1);
}

// One lenient-update case: the object given to `update`, what `update` must return, and the full
// record text expected afterwards.
struct UpdateCase {
    const char* name;
    const char* object;
    bool changed;
    std::string expected_json;  // the record afterwards, as to_json writes it
};

// Replaces the first match of one key's default text. If the text is not found, it returns a
// "missing ..." string that `to_json` can never produce, so a mistyped case fails visibly instead
// of quietly comparing with the defaults.
std::string defaults_with(const std::string& key_value_before, const std::string& after)
{
    std::string text = kDefaultJson;
    const size_t at = text.find(key_value_before);
    if (at == std::string::npos)
        return "missing " + key_value_before;
    return text.replace(at, key_value_before.size(), after);
}

// `update` returns true only when some value actually differs. A value equal to the current one,
// out of range, of the wrong JSON type or on an unknown key leaves the record as it was. Unlike
// `validate`, `update` does not check the low/high pair against each other: a low of 30 above the
// default high of 20 is still taken.
TEST(DomainConfig, LenientUpdate)
{
    const std::vector<UpdateCase> cases = {
        // An integer setting takes an integer or a decimal text, a flag also
        // true or false: anything else is ignored as a value out of range
        // is, never taken for 0.
        {"zero turns a flag off", R"({"use_dca": 0})", true,
         defaults_with("\"use_dca\":1", "\"use_dca\":0")},
        {"any other integer turns it on", R"({"use_optimization_time": -3})", true,
         defaults_with("\"use_optimization_time\":0", "\"use_optimization_time\":1")},
        {"false turns a flag off", R"({"use_dca": false})", true,
         defaults_with("\"use_dca\":1", "\"use_dca\":0")},
        {"true keeps an enabled flag", R"({"use_dca": true})", false, kDefaultJson},
        {"null is no flag", R"({"use_dca": null})", false, kDefaultJson},
        {"a float is no flag", R"({"use_dca": 0.0, "use_optimization_time": 1.0})", false,
         kDefaultJson},
        {"a decimal text is a flag, another text is not",
         R"({"use_dca": "0", "use_optimization_time": "on"})", true,
         defaults_with("\"use_dca\":1", "\"use_dca\":0")},
        {"above the range is ignored", R"({"dca_threshold": 150})", false, kDefaultJson},
        {"below the range is ignored", R"({"dca_threshold": -1})", false, kDefaultJson},
        {"equal value is no change", R"({"dca_threshold": 25})", false, kDefaultJson},
        {"a decimal text is taken", R"({"report_days_to_live": "40"})", true,
         defaults_with("\"report_days_to_live\":93", "\"report_days_to_live\":40")},
        {"the range bounds are taken", R"({"fbt_reassoc_deadline": 268431360})", true,
         defaults_with("\"fbt_reassoc_deadline\":1000", "\"fbt_reassoc_deadline\":268431360")},
        {"a big integer is out of range, not its low bits", R"({"hysteresis_2g": 4294967297})",
         false, kDefaultJson},
        {"a float is ignored", R"({"client_max_age": 2.5, "dca_threshold": 30.0})", false,
         kDefaultJson},
        {"null, a boolean, an array, an object are ignored",
         R"({"client_max_age": null, "dca_threshold": false, "away_timeout": [50],)"
         R"("blacklist_timeout": {}})",
         false, kDefaultJson},
        {"24:00 is a time of day", R"({"optimization_time": "24:00"})", true,
         defaults_with("\"optimization_time\":\"00:00\"", "\"optimization_time\":\"24:00\"")},
        {"time text kept as given", R"({"optimization_time": "7:5"})", true,
         defaults_with("\"optimization_time\":\"00:00\"", "\"optimization_time\":\"7:5\"")},
        {"negative time ignored", R"({"optimization_time": "-1:00"})", false, kDefaultJson},
        {"minute 60 ignored", R"({"optimization_time": "23:60"})", false, kDefaultJson},
        {"seconds part ignored", R"({"optimization_time": "1:00:00"})", false, kDefaultJson},
        {"pair rule is not applied", R"({"load_balance_sta_low": 30})", true,
         defaults_with("\"load_balance_sta_low\":5", "\"load_balance_sta_low\":30")},
        {"unknown keys ignored", R"({"nonsense": 3})", false, kDefaultJson},
        {"not an object", R"([1, 2])", false, kDefaultJson},
    };
    // Each case starts from a fresh record, so no case's changes carry into the next.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The capture is made per case, so an empty record list proves this case's `update` wrote
        // nothing to the log.
        testsupport::LogCapture log;
        DomainConfig c;
        EXPECT_EQ(c.update(JsonReader(tc.object)), tc.changed);
        EXPECT_EQ(json_of(c), tc.expected_json);
        EXPECT_TRUE(log.records().empty()) << "update never logs";
    }
}

// "07:05" is 7 × 3600 + 5 × 60 = 25500 seconds, and "24:00" is 86400. A refused "23:60" keeps both
// the text and the seconds from the last accepted value, so the two never disagree.
TEST(DomainConfig, UpdateKeepsSecondsInStepWithTheText)
{
    DomainConfig c;
    ASSERT_TRUE(c.update(JsonReader(R"({"optimization_time": "07:05"})")));
    EXPECT_EQ(c.optimization_seconds, 25500);
    ASSERT_TRUE(c.update(JsonReader(R"({"optimization_time": "24:00"})")));
    EXPECT_EQ(c.optimization_seconds, 86400);
    EXPECT_FALSE(c.update(JsonReader(R"({"optimization_time": "23:60"})")));
    EXPECT_EQ(c.optimization_time, "24:00");
    EXPECT_EQ(c.optimization_seconds, 86400);
}

// One parse case: the text, its allowed range in seconds, whether it parses and the seconds it
// gives. The call below passes max before min, the reverse of the field order here.
struct TimeCase {
    const char* text;
    int min;
    int max;
    bool ok;
    int seconds;
};

// A sign is allowed: "-03:30" is -(3 × 3600 + 30 × 60) = -12600, and "-00:30" gives -1800, so the
// sign applies even when the hours are 0. "+14:00" is 50400, exactly the max, and is taken, while
// "14:01" is 50460 and is refused. Minutes must be below 60, a third field is refused, and text
// after the minutes ("23:59x" gives 86340) is not read.
TEST(DomainConfig, TimeTexts)
{
    const std::vector<TimeCase> cases = {
        {"07:05", 0, 86400, true, 25500},  {"7:5", 0, 86400, true, 25500},
        {"+14:00", -43200, 50400, true, 50400}, {"-03:30", -43200, 50400, true, -12600},
        {"-12:00", -43200, 50400, true, -43200}, {"+15:00", -43200, 50400, false, 0},
        {"14:01", -43200, 50400, false, 0},  {"24:00", 0, 86400, true, 86400},
        {"23:60", 0, 86400, false, 0},       {"1:00:00", 0, 86400, false, 0},
        {"", 0, 86400, false, 0},            {"12", 0, 86400, false, 0},
        {"12 :30", 0, 86400, false, 0},      {"ab:cd", 0, 86400, false, 0},
        {"-00:30", -43200, 50400, true, -1800}, {"23:59x", 0, 86400, true, 86340},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        // Seconds are compared only for texts that parse; on failure their value is not checked.
        int seconds = 0;
        EXPECT_EQ(rrm::parse_time_text(tc.text, tc.max, tc.min, seconds), tc.ok);
        if (tc.ok) {
            EXPECT_EQ(seconds, tc.seconds);
        }
    }
}

// One strict case: whether `validate` returns true, the rejects array text it must leave, and the
// warning texts in the order logged.
struct ValidateCase {
    const char* name;
    const char* object;
    bool valid;
    const char* rejects;
    std::vector<std::string> warnings;
};

// Refusals come in the validator's check order, not the object's order: `dca_threshold` is
// reported before `away_timeout` even though `away_timeout` came first in the object. A refused
// value is echoed as sent, with 1E2 written as 100.0. A decimal text that parses is echoed in the
// warning without quotes ("-5000"); other texts keep their quotes. The sta low/high pair bound
// each other, using the value given for the partner or else the default: high 4 is below the
// default low 5. When the partner is refused (50.0), the low is judged against the default high,
// and the refused high's range starts at the given low of 10.
TEST(DomainConfig, StrictValidation)
{
    const std::vector<ValidateCase> cases = {
        {"good values", R"({"dca_threshold": 99, "use_dca": 0, "optimization_time": "24:00"})",
         true, "[]", {}},
        {"below the range", R"({"dca_threshold": -1})", false, R"([{"dca_threshold":-1}])",
         {"Invalid value for 'dca_threshold': -1 (allowed range: [0, 99])"}},
        {"two bad values in check order", R"({"away_timeout": 5, "dca_threshold": 120})", false,
         R"([{"dca_threshold":120},{"away_timeout":5}])",
         {"Invalid value for 'dca_threshold': 120 (allowed range: [0, 99])",
          "Invalid value for 'away_timeout': 5 (allowed range: [10, 3600])"}},
        {"low above the default high", R"({"load_balance_sta_low": 30})", false,
         R"([{"load_balance_sta_low":30}])",
         {"Invalid value for 'load_balance_sta_low': 30 (allowed range: [1, 20])"}},
        {"low with its high", R"({"load_balance_sta_low": 30, "load_balance_sta_high": 50})",
         true, "[]", {}},
        {"high below the default low", R"({"load_balance_sta_high": 4})", false,
         R"([{"load_balance_sta_high":4}])",
         {"Invalid value for 'load_balance_sta_high': 4 (allowed range: [5, 100])"}},
        {"deadline at its top", R"({"fbt_reassoc_deadline": 268431360})", true, "[]", {}},
        {"deadline above", R"({"fbt_reassoc_deadline": 268431361})", false,
         R"([{"fbt_reassoc_deadline":268431361}])",
         {"Invalid value for 'fbt_reassoc_deadline': 268431361 (allowed range: [1000, "
          "268431360])"}},
        {"deadline below", R"({"fbt_reassoc_deadline": 999})", false,
         R"([{"fbt_reassoc_deadline":999}])",
         {"Invalid value for 'fbt_reassoc_deadline': 999 (allowed range: [1000, 268431360])"}},
        {"any integer is a flag",
         R"({"use_dca": 42, "use_tpc": -3, "use_balance": 18446744073709551615})", true, "[]", {}},
        // A flag takes an integer, a decimal text, true or false; anything
        // else is refused as sent.
        {"a decimal text and a boolean are flags", R"({"use_dca": "1", "use_tpc": true})", true,
         "[]", {}},
        {"what else is no flag",
         R"({"use_tavik_rrm_scan": 1.0, "use_dca": "on", "use_hd_mode": null,)"
         R"("use_all_ap_balance": [1], "use_balance": {}, "no_balance_enterprise": 1E2})",
         false,
         R"([{"use_tavik_rrm_scan":1.0},{"use_dca":"on"},{"use_hd_mode":null},)"
         R"({"use_all_ap_balance":[1]},{"use_balance":{}},{"no_balance_enterprise":100.0}])",
         {"Invalid value for 'use_tavik_rrm_scan': 1.0 (allowed range: [0, 1])",
          "Invalid value for 'use_dca': \"on\" (allowed range: [0, 1])",
          "Invalid value for 'use_hd_mode': null (allowed range: [0, 1])",
          "Invalid value for 'use_all_ap_balance': [1] (allowed range: [0, 1])",
          "Invalid value for 'use_balance': {} (allowed range: [0, 1])",
          "Invalid value for 'no_balance_enterprise': 100.0 (allowed range: [0, 1])"}},
        {"bad time", R"({"optimization_time": "-1:00"})", false,
         R"([{"optimization_time":"-1:00"}])",
         {"Invalid time value for 'optimization_time': '-1:00' (allowed range: [0, 86400] in "
          "seconds)"}},
        {"minute 60", R"({"optimization_time": "23:60"})", false,
         R"([{"optimization_time":"23:60"}])",
         {"Invalid time value for 'optimization_time': '23:60' (allowed range: [0, 86400] in "
          "seconds)"}},
        {"time that is not a string", R"({"optimization_time": 5})", false,
         R"([{"optimization_time":""}])",
         {"Invalid time value for 'optimization_time': '' (allowed range: [0, 86400] in "
          "seconds)"}},
        // Values that would wrap or read as zero are judged as sent.
        {"64-bit value that wraps into range", R"({"dca_threshold": 4294967297})", false,
         R"([{"dca_threshold":4294967297}])",
         {"Invalid value for 'dca_threshold': 4294967297 (allowed range: [0, 99])"}},
        {"beyond 64-bit signed", R"({"dca_threshold": 18446744073709551615})", false,
         R"([{"dca_threshold":18446744073709551615}])",
         {"Invalid value for 'dca_threshold': 18446744073709551615 (allowed range: [0, 99])"}},
        {"float", R"({"client_max_age": 2.5})", false, R"([{"client_max_age":2.5}])",
         {"Invalid value for 'client_max_age': 2.5 (allowed range: [0, 300])"}},
        {"a float of an integer value", R"({"client_max_age": 30.0})", false,
         R"([{"client_max_age":30.0}])",
         {"Invalid value for 'client_max_age': 30.0 (allowed range: [0, 300])"}},
        {"decimal text in range", R"({"dca_threshold": "30"})", true, "[]", {}},
        {"decimal text beyond 64 bits", R"({"dca_threshold": "99999999999999999999"})", false,
         R"([{"dca_threshold":"99999999999999999999"}])",
         {"Invalid value for 'dca_threshold': \"99999999999999999999\" (allowed range: [0, 99])"}},
        // Digits alone, with a minus at most, as the value's own JSON would
        // be; echoed as sent.
        {"a decimal text out of range", R"({"dca_threshold": "-5000"})", false,
         R"([{"dca_threshold":"-5000"}])",
         {"Invalid value for 'dca_threshold': -5000 (allowed range: [0, 99])"}},
        {"a text with a plus", R"({"dca_threshold": "+7"})", false,
         R"([{"dca_threshold":"+7"}])",
         {"Invalid value for 'dca_threshold': \"+7\" (allowed range: [0, 99])"}},
        {"a text with a space", R"({"dca_threshold": " 7"})", false,
         R"([{"dca_threshold":" 7"}])",
         {"Invalid value for 'dca_threshold': \" 7\" (allowed range: [0, 99])"}},
        {"a minus alone", R"({"dca_threshold": "-"})", false, R"([{"dca_threshold":"-"}])",
         {"Invalid value for 'dca_threshold': \"-\" (allowed range: [0, 99])"}},
        {"non-numeric text", R"({"client_max_age": "abc"})", false,
         R"([{"client_max_age":"abc"}])",
         {"Invalid value for 'client_max_age': \"abc\" (allowed range: [0, 300])"}},
        {"empty text", R"({"client_max_age": ""})", false, R"([{"client_max_age":""}])",
         {"Invalid value for 'client_max_age': \"\" (allowed range: [0, 300])"}},
        {"null, a boolean, an array, an object",
         R"({"hysteresis_2g": true, "away_timeout": null, "client_max_age": [12],)"
         R"("report_days_to_live": {"a":1}})",
         false,
         R"([{"hysteresis_2g":true},{"away_timeout":null},{"client_max_age":[12]},)"
         R"({"report_days_to_live":{"a":1}}])",
         {"Invalid value for 'hysteresis_2g': true (allowed range: [1, 10])",
          "Invalid value for 'away_timeout': null (allowed range: [10, 3600])",
          "Invalid value for 'client_max_age': [12] (allowed range: [0, 300])",
          "Invalid value for 'report_days_to_live': {\"a\":1} (allowed range: [1, 37200])"}},
        {"a partner that is no integer is refused, the other judged by the default",
         R"({"load_balance_sta_low": 10, "load_balance_sta_high": 50.0})", false,
         R"([{"load_balance_sta_high":50.0}])",
         {"Invalid value for 'load_balance_sta_high': 50.0 (allowed range: [10, 100])"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testsupport::LogCapture log;
        // The rejects array hangs from a root writer. Its own text is just the array, "[]" when
        // nothing was refused.
        JsonWriter root("2.0");
        JsonWriter rejects = root.add_array("rejects");
        EXPECT_EQ(DomainConfig::validate(JsonReader(tc.object), rejects), tc.valid);
        EXPECT_STREQ(rejects.to_string(), tc.rejects);
        std::vector<std::string> warnings;
        // Every record must be a warning. Texts are gathered in log order so the comparison checks
        // both content and order.
        for (const auto& r : log.records()) {
            EXPECT_EQ(r.level, rrm::LOG_LEVEL_WARNING) << r.text;
            warnings.push_back(r.text);
        }
        EXPECT_EQ(warnings, tc.warnings);
    }
}

// The helpers only ever set the flag: a passing value (5 within [0, 10], "01:00" within a day)
// leaves true as true, and an absent key leaves false as false. Neither case adds anything to the
// rejects array.
TEST(DomainConfig, ChecksOnlySetInvalid)
{
    JsonWriter root("2.0");
    JsonWriter rejects = root.add_array("rejects");
    bool invalid = true;
    rrm::validate_int_opt(JsonReader(R"({"a": 5})"), "a", 10, 0, invalid, rejects);
    rrm::validate_int_opt(JsonReader(R"({"a": 5})"), "a", invalid, rejects);
    rrm::validate_time_opt(JsonReader(R"({"a": "01:00"})"), "a", 86400, 0, invalid, rejects);
    EXPECT_TRUE(invalid);
    invalid = false;
    rrm::validate_int_opt(JsonReader(R"({})"), "a", 10, 0, invalid, rejects);
    EXPECT_FALSE(invalid);
    EXPECT_STREQ(rejects.to_string(), "[]");
}

// Updating the copy leaves the original's text, seconds (3 × 3600 = 10800) and threshold
// unchanged. The copy's own "04:00" gives 14400.
TEST(DomainConfig, CopiesAreIndependent)
{
    DomainConfig a;
    a.update(JsonReader(R"({"optimization_time": "03:00", "dca_threshold": 40})"));
    DomainConfig b = a;
    b.update(JsonReader(R"({"optimization_time": "04:00", "dca_threshold": 41})"));
    EXPECT_EQ(a.optimization_time, "03:00");
    EXPECT_EQ(a.optimization_seconds, 10800);
    EXPECT_EQ(a.dca_threshold, 40);
    EXPECT_EQ(b.optimization_seconds, 14400);
}

}  // namespace
