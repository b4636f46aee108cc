#include "ApEntry.h"

#include "ApBudget.h"

#include "DomainConfig.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace rrm {

namespace {

// Board names of the AP models the server tells apart. Each list ends at a
// null entry. A board containing an exclusion entry is never classified
// (emulated variants report a real model's board name); the prefix lists are
// tried in the order platform 1, 0, 2, so the first list that matches wins.
const char* const PLATFORM_EXCLUDED[] = {"-EMU", nullptr};
const char* const PLATFORM_1_BOARDS[] = {"TVK-FP", "FP-AP", "FP-OP", "FP-WG", nullptr};
const char* const PLATFORM_0_BOARDS[] = {"TVK-", "TSDK-", nullptr};
const char* const PLATFORM_2_BOARDS[] = {"RTL8", "RT-AP", "RT-OP", "RT-IN", "RT-WG",
                                         "RTA-", "RTX-",  "RTAX",  "RTAC",  "RTK-",
                                         nullptr};

bool contains_any(const std::string& board, const char* const* list)
{
    for (; *list; ++list)
        if (strcasestr(board.c_str(), *list))
            return true;
    return false;
}

bool starts_with_any(const std::string& board, const char* const* list)
{
    for (; *list; ++list) {
        const std::size_t length = std::strlen(*list);
        if (board.size() >= length && strncasecmp(board.c_str(), *list, length) == 0)
            return true;
    }
    return false;
}

}  // namespace

FactorySettings::FactorySettings(const JsonReader& json)
    : board(json.get_string("board")),
      hw(json.get_string("hw")),
      serial(json.get_string("serial")),
      mac(mac_from_string(json.get_string("mac")))
{
}

FactorySettings::FactorySettings(const std::string& board_name, const std::string& hw_text,
                                 const std::string& serial_number, const MacAddress& factory_mac)
    : board(board_name), hw(hw_text), serial(serial_number), mac(factory_mac)
{
}

bool FactorySettings::usable(std::string_view board, std::string_view hw,
                             std::string_view serial)
{
    // A NUL byte would cut the text short where it is read as a C string.
    const auto fits = [](std::string_view text, std::size_t most) {
        return !text.empty() && text.size() <= most && text.find('\0') == std::string_view::npos;
    };
    return fits(board, TEXT_MAX) && fits(hw, TEXT_MAX) && fits(serial, FBT_R0_KEYHOLDER_MAX);
}

ApEntry::ApEntry(const DomainConfig* domain_config, const MacAddress& mac,
                 const BaseSession& ap_session, const FactorySettings& identity)
    : base_mac(mac),
      config(domain_config),
      radios(domain_config, mac),
      session(ap_session),
      factory(identity)
{
    detect_platform();
}

ApEntry::ApEntry(const ApEntry& other)
    : base_mac(other.base_mac),
      config(other.config),
      ttl(other.ttl),
      radios(other.radios),
      session(null_session),
      session_dropped(other.session_dropped),
      factory(other.factory),
      active(other.active),
      fbt_changed(other.fbt_changed),
      visible_members(other.visible_members),
      visible_rogue(other.visible_rogue),
      ap_mac_count(other.ap_mac_count),
      use_wildcard_80211r(other.use_wildcard_80211r)
{
    detect_platform();
}

namespace {

// What one record of each kind costs in memory, its table's node and bucket
// included (a scan record also stands for its entries in the map's heard
// index), measured on the real program: an AP of 6,021 clients took
// 646,840 bytes (estimated 679,121), the largest AP 1.52 MB (estimated
// 1.50 MB).
constexpr uint64_t KEPT_BASE_BYTES = 2048;
constexpr uint64_t KEPT_RADIO_BYTES = 512;
constexpr uint64_t KEPT_CHANNEL_BYTES = 16;
constexpr uint64_t KEPT_CLIENT_BYTES = 112;
constexpr uint64_t KEPT_BLOCK_BYTES = 48;
constexpr uint64_t KEPT_VAP_BYTES = 384;
constexpr uint64_t KEPT_LINK_BYTES = 32;
constexpr uint64_t KEPT_NEIGHBOUR_BYTES = 224;

}  // namespace

uint64_t ApEntry::kept_bytes() const
{
    uint64_t bytes = KEPT_BASE_BYTES + factory.board.size() + factory.hw.size() +
                     factory.serial.size();
    for (const Radio& radio : radios.radios) {
        const RadioBlacklist& blocks = radio.block_list;
        bytes += KEPT_RADIO_BYTES + radio.available_channels.size() * KEPT_CHANNEL_BYTES +
                 (radio.client_table.clients.size() + radio.client_table.expected.size()) *
                     KEPT_CLIENT_BYTES +
                 (blocks.members.size() + blocks.changes.size() + blocks.disassoc.size() +
                  blocks.held.size()) *
                     KEPT_BLOCK_BYTES;
        for (const auto& vap : radio.vaps.table)
            bytes += KEPT_VAP_BYTES + vap.second.fbt_links.size() * KEPT_LINK_BYTES;
    }
    return bytes + (visible_members.size() + visible_rogue.size()) * KEPT_NEIGHBOUR_BYTES;
}

void ApEntry::detect_platform()
{
    const std::string& board = factory.board;
    if (contains_any(board, PLATFORM_EXCLUDED))
        return;
    if (starts_with_any(board, PLATFORM_1_BOARDS))
        platform = AP_PLATFORM_FASTPATH;
    else if (starts_with_any(board, PLATFORM_0_BOARDS))
        platform = AP_PLATFORM_TSDK;
    else if (starts_with_any(board, PLATFORM_2_BOARDS))
        platform = AP_PLATFORM_REALTEK;
}

std::string ApEntry::get_platform_name() const
{
    switch (platform) {
    case AP_PLATFORM_TSDK:
        return "TSDK";
    case AP_PLATFORM_FASTPATH:
        return "FastPath";
    case AP_PLATFORM_REALTEK:
        return "Realtek";
    default:
        return "Unknown";
    }
}

MacAddress ApEntry::get_radio_mac(int radio_id) const
{
    for (const Radio& radio : radios.radios)
        if (static_cast<int64_t>(radio.id) == radio_id)
            return radio.mac;
    RRM_WARNING("get_radio_mac fallback to base_mac=%s for invalid/disabled radio_id=%d",
                mac_to_string(base_mac).c_str(), radio_id);
    return base_mac;
}

void ApEntry::restore(const JsonReader& element, ChannelSets& channel_sets)
{
    ap_mac_count =
        element.has("ap-mac-count") ? element.get_int("ap-mac-count") : DEFAULT_AP_MAC_COUNT;
    use_wildcard_80211r =
        element.has("use-wildcard-80211r") && element.get_int("use-wildcard-80211r") != 0;
    const JsonReader radio_state = element.child("radios");
    if (!radio_state.is_null())
        radios.restore(radio_state, channel_sets);
    std::size_t left_out = 0;
    const JsonReader members = element.child("visible-members");
    if (!members.is_null())
        left_out += visible_members.restore(
            members, SCAN_VIEW_MAX_BSSIDS - std::min(SCAN_VIEW_MAX_BSSIDS, visible_rogue.size()));
    const JsonReader rogue = element.child("visible-rogue");
    if (!rogue.is_null())
        left_out += visible_rogue.restore(
            rogue, SCAN_VIEW_MAX_BSSIDS - std::min(SCAN_VIEW_MAX_BSSIDS, visible_members.size()));
    if (left_out > 0)
        RRM_WARNING("AP %s: %zu heard BSSIDs of its backup left out: a scan view keeps at most %zu",
                    mac_to_string(base_mac).c_str(), left_out, SCAN_VIEW_MAX_BSSIDS);
}

void ApEntry::carry_to(const DomainConfig* settings, ChannelSets& channel_sets)
{
    config = settings;
    radios.carry_to(settings, channel_sets);
    session = null_session;
    session_dropped = false;
    steering_second = 0;
    steering_bytes = 0;
    factory.mac = base_mac;
    active = false;
    fbt_changed = false;
    // Its share of its address's APs and its bytes in the budget of the APs
    // kept stay with it: the next worker keeps the same AP. Given back at a
    // carry-over, every change of settings let each address add its share
    // again and left the domain's APs outside the bound until they aged out.
    ttl = 0;
}

void ApEntry::to_json(JsonWriter& object) const
{
    object.add_string("mac", mac_to_string(base_mac).c_str());
    object.add_int("active", active ? 1 : 0);
    object.add_int("ap-mac-count", ap_mac_count);
    object.add_int("use-wildcard-80211r", use_wildcard_80211r ? 1 : 0);
    JsonWriter radio_state = object.add_object("radios");
    radios.state_to_json(radio_state);
    JsonWriter members = object.add_array("visible-members");
    visible_members.to_json(members);
    JsonWriter rogue = object.add_array("visible-rogue");
    visible_rogue.to_json(rogue);
}

void ApEntry::vaps_to_json(JsonWriter& object) const
{
    radios.vaps_to_json(object);
}

void ApEntry::vaps_to_json_full(JsonWriter& object) const
{
    radios.vaps_to_json_full(object);
}

void ApEntry::clear_blacklists()
{
    for (Radio& radio : radios.radios)
        radio.block_list.clear();
}

void ApEntry::clear_clients()
{
    for (Radio& radio : radios.radios)
        radio.client_table.clear();
}

void ApEntry::requeue_blacklists()
{
    for (Radio& radio : radios.radios)
        radio.block_list.requeue_blocks();
}

bool ApEntry::sees_radio_of(const std::shared_ptr<ApEntry>& other) const
{
    return other && visible_members.contains_radio_of(*other);
}

}  // namespace rrm
