#include "DomainConfig.h"

#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"

#include <yajson/yajson.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace rrm {

namespace {

// One keyed setting: where it lives and which values update() takes.
struct Setting {
    enum Kind { Flag, Int, Time };
    const char* key;
    Kind kind;
    bool DomainConfig::*flag;
    int DomainConfig::*number;
    int min;
    int max;
};

constexpr Setting flag(const char* key, bool DomainConfig::*field)
{
    return {key, Setting::Flag, field, nullptr, 0, 1};
}
constexpr Setting integer(const char* key, int DomainConfig::*field, int min, int max)
{
    return {key, Setting::Int, nullptr, field, min, max};
}

constexpr int kMaxTimeOfDay = 86400;

// The keyed settings in their JSON order.
const Setting kSettings[] = {
    flag("use_tavik_rrm_scan", &DomainConfig::use_tavik_rrm_scan),
    flag("use_dca", &DomainConfig::use_dca),
    flag("use_tpc", &DomainConfig::use_tpc),
    flag("use_hd_mode", &DomainConfig::use_hd_mode),
    integer("dca_threshold", &DomainConfig::dca_threshold, 0, 99),
    integer("ap_rssi_threshold_2g", &DomainConfig::ap_rssi_threshold_2g, -100, -1),
    integer("ap_rssi_threshold_5g", &DomainConfig::ap_rssi_threshold_5g, -100, -1),
    integer("ap_rssi_threshold_6g", &DomainConfig::ap_rssi_threshold_6g, -100, -1),
    integer("hysteresis_2g", &DomainConfig::hysteresis_2g, 1, 10),
    integer("hysteresis_5g", &DomainConfig::hysteresis_5g, 1, 10),
    integer("hysteresis_6g", &DomainConfig::hysteresis_6g, 1, 10),
    {"optimization_time", Setting::Time, nullptr, nullptr, 0, kMaxTimeOfDay},
    flag("use_optimization_time", &DomainConfig::use_optimization_time),
    flag("use_optimization_event", &DomainConfig::use_optimization_event),
    integer("away_timeout", &DomainConfig::away_timeout, 10, 3600),
    integer("blacklist_thr_low", &DomainConfig::blacklist_thr_low, -100, -1),
    integer("blacklist_thr_high", &DomainConfig::blacklist_thr_high, -100, -1),
    integer("blacklist_timeout", &DomainConfig::blacklist_timeout, 5, 3600),
    integer("load_balance_sta_low", &DomainConfig::load_balance_sta_low, 1, 100),
    integer("load_balance_sta_high", &DomainConfig::load_balance_sta_high, 1, 100),
    integer("roam_attempt_timeout", &DomainConfig::roam_attempt_timeout, 0, 86400),
    integer("sta_load_balance_period", &DomainConfig::sta_load_balance_period, 0, 86400),
    integer("load_balance_roam_count_min", &DomainConfig::load_balance_roam_count_min, 0, 100),
    integer("load_balance_roam_count_max", &DomainConfig::load_balance_roam_count_max, 0, 100),
    flag("use_all_ap_balance", &DomainConfig::use_all_ap_balance),
    flag("use_balance", &DomainConfig::use_balance),
    integer("client_rssi_renew", &DomainConfig::client_rssi_renew, 1, 300),
    integer("client_max_age", &DomainConfig::client_max_age, 0, 300),
    integer("client_try_no_balance", &DomainConfig::client_try_no_balance, 1, 10),
    flag("no_balance_enterprise", &DomainConfig::no_balance_enterprise),
    flag("use_rrm_report", &DomainConfig::use_rrm_report),
    integer("report_days_to_live", &DomainConfig::report_days_to_live, 1, 37200),
    flag("use_80211k", &DomainConfig::use_80211k),
    flag("use_80211r", &DomainConfig::use_80211r),
    flag("use_80211v", &DomainConfig::use_80211v),
    integer("fbt_reassoc_deadline", &DomainConfig::fbt_reassoc_deadline, 1000, 268431360),
    flag("fbt_over_ds", &DomainConfig::fbt_over_ds),
};
static_assert(sizeof kSettings / sizeof kSettings[0] == 37, "37 keyed domain settings");

void log_invalid_int(const char* key, long long value, long long min, long long max)
{
    RRM_WARNING("Invalid value for '%s': %ld (allowed range: [%ld, %ld])", key,
                static_cast<long>(value), static_cast<long>(min), static_cast<long>(max));
}

// A one-member object {key: value} appended to the rejects array.
void add_reject(JsonWriter& rejects, const char* key, yajson::JsonValue value)
{
    JsonWriter record = rejects.add_object(nullptr);
    record.resolve().set(key, std::move(value));
}

// A decimal integer text that strtoll takes as a whole, within 64 bits.
bool parse_decimal_ll(const char* text, long long& value)
{
    if (*text == '\0')
        return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    const bool overflow = errno == ERANGE;
    value = v;  // clamped by strtoll on overflow, which is what the Warning shows
    return !overflow && end != text && *end == '\0';
}

}  // namespace

bool parse_time_text(const std::string& text, int max, int min, int& seconds)
{
    if (text.size() > 6)
        return false;
    int hour = 0;
    int minute = 0;
    if (std::sscanf(text.c_str(), "%3d:%2d", &hour, &minute) != 2)
        return false;
    if (minute > 59)
        return false;
    // A minus sign makes the whole offset negative, also for an hour of zero
    // ("-00:30" is half an hour west of UTC, not east of it).
    const size_t first = text.find_first_not_of(" \t\n\v\f\r");
    const bool negative = hour < 0 || (first != std::string::npos && text[first] == '-');
    const long value = negative ? -(std::labs(static_cast<long>(hour)) * 3600L) - minute * 60L
                                : hour * 3600L + minute * 60L;
    if (value < min || value > max)
        return false;
    seconds = static_cast<int>(value);
    return true;
}

namespace {

// What an integer or flag setting may be given: a JSON integer, a text
// holding a decimal integer (read as its number), and for a flag also true
// or false. Nothing else: a float (1.0 included), another text, null, an
// array, an object, or a boolean for a number once read as 0 and were taken
// for it: {"enabled": 1.0} stopped the service, {"listen_port": null} moved
// the AP port to one the kernel chose.
struct IntegerMember {
    bool integer = false;     // one of those
    bool in_64_bits = false;  // and one that a signed 64-bit integer holds
    bool zero = false;        // and its value is zero
    long long value = 0;      // when in_64_bits
    std::string text;         // the member's compact text
};

IntegerMember integer_member(const JsonReader& object, const char* key, bool flag = false)
{
    IntegerMember member;
    member.text = std::string(object.child(key).to_string_view());
    const std::string& text = member.text;
    if (flag && (text == "true" || text == "false")) {
        member.integer = member.in_64_bits = true;
        member.value = text == "true" ? 1 : 0;
        member.zero = member.value == 0;
        return member;
    }
    if (text.compare(0, 1, "\"") == 0) {
        // Digits alone, with a minus at most: " 7" or "+7" is no decimal
        // text, and a text that holds a NUL is not the number its first part
        // reads as.
        const std::string_view inner = object.get_string_view(key);
        const size_t sign = inner.compare(0, 1, "-") == 0 ? 1 : 0;
        if (inner.size() <= sign ||
            inner.find_first_not_of("0123456789", sign) != std::string_view::npos ||
            !parse_decimal_ll(std::string(inner).c_str(), member.value))
            return member;
        member.integer = member.in_64_bits = true;
        member.zero = member.value == 0;
        return member;
    }
    const size_t digits = text.compare(0, 1, "-") == 0 ? 1 : 0;
    member.integer = text.size() > digits &&
                     text.find_first_not_of("0123456789", digits) == std::string::npos;
    if (!member.integer)
        return member;
    member.zero = text.find_first_not_of("0", digits) == std::string::npos;
    member.in_64_bits = parse_decimal_ll(text.c_str(), member.value);
    return member;
}

// The value as it was sent, for the reject record: what a request sent, it
// sent as JSON.
yajson::JsonValue sent_value(const IntegerMember& member)
{
    if (member.in_64_bits && member.text.compare(0, 1, "\"") != 0)
        return yajson::JsonValue(static_cast<std::int64_t>(member.value));
    yajson::ParseResult parsed = yajson::parse(member.text, {});
    return parsed.error ? yajson::JsonValue(std::string_view(member.text))
                        : std::move(parsed.value);
}

void log_invalid_value(const char* key, const IntegerMember& member, long long min, long long max)
{
    if (member.in_64_bits) {
        log_invalid_int(key, member.value, min, max);
        return;
    }
    const PeerText quoted(member.text);
    RRM_WARNING("Invalid value for '%s': %s (allowed range: [%ld, %ld])", key, quoted.c_str(),
                static_cast<long>(min), static_cast<long>(max));
}

}  // namespace

void validate_int_opt(const JsonReader& object, const char* key, int max, int min, bool& invalid,
                      JsonWriter& rejects)
{
    if (!object.has(key))
        return;
    // Judged on the value as sent: the whole 64-bit integer, nothing that is
    // not an integer.
    const IntegerMember member = integer_member(object, key);
    if (member.in_64_bits && member.value >= min && member.value <= max)
        return;
    invalid = true;
    log_invalid_value(key, member, min, max);
    add_reject(rejects, key, sent_value(member));
}

void validate_int_opt(const JsonReader& object, const char* key, bool& invalid,
                      JsonWriter& rejects)
{
    if (!object.has(key))
        return;
    // Any integer is a good flag (0 off, anything else on), and true or
    // false; nothing else is.
    const IntegerMember member = integer_member(object, key, true);
    if (member.integer)
        return;
    invalid = true;
    log_invalid_value(key, member, 0, 1);
    add_reject(rejects, key, sent_value(member));
}

void validate_time_opt(const JsonReader& object, const char* key, int max, int min,
                       bool& invalid, JsonWriter& rejects)
{
    if (!object.has(key))
        return;
    const std::string text = object.get_string(key);
    int seconds = 0;
    if (parse_time_text(text, max, min, seconds))
        return;
    invalid = true;
    const PeerText quoted(text);
    RRM_WARNING("Invalid time value for '%s': '%s' (allowed range: [%d, %d] in seconds)", key,
                quoted.c_str(), min, max);
    rejects.add_object(nullptr).add_string(key, text.c_str());
}

void update_bool_opt(const JsonReader& object, const char* key, bool& field, bool& changed)
{
    if (!object.has(key))
        return;
    // Only an integer (or true, or false) is a flag: anything else is
    // ignored, as a value out of range is, and never taken for 0.
    const IntegerMember member = integer_member(object, key, true);
    if (!member.integer)
        return;
    const bool value = !member.zero;
    if (value != field) {
        field = value;
        changed = true;
    }
}

void update_int_opt(const JsonReader& object, const char* key, int& field, int max, int min,
                    bool& changed)
{
    if (!object.has(key))
        return;
    // The whole 64-bit integer, and only an integer: anything else (a float,
    // a text that is not one, null, a boolean, an array, an object) is
    // ignored as a value out of range is, never taken for 0 or for its low
    // 32 bits.
    const IntegerMember member = integer_member(object, key);
    if (!member.in_64_bits || member.value < min || member.value > max)
        return;
    const int value = static_cast<int>(member.value);
    if (value != field) {
        field = value;
        changed = true;
    }
}

void update_time_opt(const JsonReader& object, const char* key, std::string& text, int& seconds,
                     int max, int min, bool& changed)
{
    if (!object.has(key))
        return;
    const std::string value = object.get_string(key);
    if (value.size() > 6 || value == text)
        return;
    int parsed = 0;
    if (!parse_time_text(value, max, min, parsed))
        return;
    text = value;
    seconds = parsed;
    changed = true;
}

void update_string_opt(const JsonReader& object, const char* key, std::string& field,
                       bool& changed)
{
    if (!object.has(key))
        return;
    const char* value = object.get_string(key);
    if (*value == '\0' || field == value)
        return;
    field = value;
    changed = true;
}

void DomainConfig::to_json(JsonWriter& object) const
{
    for (const Setting& s : kSettings) {
        switch (s.kind) {
        case Setting::Flag:
            object.add_int(s.key, this->*s.flag ? 1 : 0);
            break;
        case Setting::Int:
            object.add_int(s.key, this->*s.number);
            break;
        case Setting::Time:
            object.add_string(s.key, optimization_time.c_str());
            break;
        }
    }
}

bool DomainConfig::is_setting(std::string_view key)
{
    for (const Setting& s : kSettings)
        if (key == s.key)
            return true;
    return false;
}

bool DomainConfig::update(const JsonReader& object)
{
    bool changed = false;
    for (const Setting& s : kSettings) {
        switch (s.kind) {
        case Setting::Flag:
            update_bool_opt(object, s.key, this->*s.flag, changed);
            break;
        case Setting::Int:
            update_int_opt(object, s.key, this->*s.number, s.max, s.min, changed);
            break;
        case Setting::Time:
            update_time_opt(object, s.key, optimization_time, optimization_seconds, s.max, s.min,
                            changed);
            break;
        }
    }
    return changed;
}

bool DomainConfig::validate(const JsonReader& object, JsonWriter& rejects)
{
    bool invalid = false;
    for (const char* key :
         {"use_tavik_rrm_scan", "use_dca", "use_tpc", "use_hd_mode", "use_all_ap_balance",
          "use_balance", "no_balance_enterprise", "use_rrm_report", "use_80211k",
          "use_optimization_time", "use_optimization_event", "use_80211r", "fbt_over_ds",
          "use_80211v"})
        validate_int_opt(object, key, invalid, rejects);

    validate_int_opt(object, "fbt_reassoc_deadline", 268431360, 1000, invalid, rejects);
    validate_int_opt(object, "dca_threshold", 99, 0, invalid, rejects);
    validate_int_opt(object, "ap_rssi_threshold_2g", -1, -100, invalid, rejects);
    validate_int_opt(object, "ap_rssi_threshold_5g", -1, -100, invalid, rejects);
    validate_int_opt(object, "ap_rssi_threshold_6g", -1, -100, invalid, rejects);
    validate_int_opt(object, "hysteresis_2g", 10, 1, invalid, rejects);
    validate_int_opt(object, "hysteresis_5g", 10, 1, invalid, rejects);
    validate_int_opt(object, "hysteresis_6g", 10, 1, invalid, rejects);

    validate_time_opt(object, "optimization_time", kMaxTimeOfDay, 0, invalid, rejects);

    validate_int_opt(object, "away_timeout", 3600, 10, invalid, rejects);
    validate_int_opt(object, "blacklist_thr_low", -1, -100, invalid, rejects);
    validate_int_opt(object, "blacklist_thr_high", -1, -100, invalid, rejects);
    validate_int_opt(object, "blacklist_timeout", 3600, 5, invalid, rejects);

    // The pair is judged within the request alone: the partner comes from the
    // same object or from the built-in default, never from a stored record.
    // (A partner that is no integer is refused itself; the other is judged
    // against the default then.)
    const auto partner = [&](const char* key, int otherwise) {
        if (!object.has(key))
            return otherwise;
        const IntegerMember member = integer_member(object, key);
        if (!member.in_64_bits)
            return otherwise;
        return static_cast<int>(std::clamp<long long>(member.value, INT_MIN, INT_MAX));
    };
    const int high = partner("load_balance_sta_high", 20);
    const int low = partner("load_balance_sta_low", 5);
    validate_int_opt(object, "load_balance_sta_low", high, 1, invalid, rejects);
    validate_int_opt(object, "load_balance_sta_high", 100, low, invalid, rejects);

    validate_int_opt(object, "roam_attempt_timeout", 86400, 0, invalid, rejects);
    validate_int_opt(object, "sta_load_balance_period", 86400, 0, invalid, rejects);
    validate_int_opt(object, "load_balance_roam_count_min", 100, 0, invalid, rejects);
    validate_int_opt(object, "load_balance_roam_count_max", 100, 0, invalid, rejects);
    validate_int_opt(object, "client_rssi_renew", 300, 1, invalid, rejects);
    validate_int_opt(object, "client_max_age", 300, 0, invalid, rejects);
    validate_int_opt(object, "client_try_no_balance", 10, 1, invalid, rejects);
    validate_int_opt(object, "report_days_to_live", 37200, 1, invalid, rejects);
    return !invalid;
}

}  // namespace rrm
