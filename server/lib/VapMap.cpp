/*
 * Models a radio's VAPs, keyed by SSID, with their 802.11k/r/v flags and their 802.11r key
 * holders, key and links. from_json rebuilds the table from a JSON array: it drops elements
 * without a usable SSID or a MAC in the radio's pool, caps the count, and lets fbt_from_json read
 * each VAP's 802.11r state. to_json and to_json_full write the VAPs sorted by SSID; the full form
 * adds keys and complete link triples. Links are added, matched and removed by comparing R0
 * holder, R1 holder as a MAC, and key. Every broadcast link shares one process-wide holder
 * carrying a random wildcard key.
 */
#include "VapMap.h"

#include "ElementRecords.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"
#include "Radio.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

namespace rrm {

// Feeds each SSID byte into a 16-bit register one bit at a time, most significant bit first,
// XORing 0x8005 in whenever a set bit is shifted out of the top. An empty SSID gives 0. A one-byte
// SSID gives that byte itself, since eight shifts never reach the top bit: "A" gives 0x41.
uint16_t mobility_domain(const std::string& ssid)
{
    // The byte count is a 16-bit quantity.
    const std::size_t length = ssid.size() % 65536;
    uint16_t reg = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const uint8_t byte = static_cast<uint8_t>(ssid[i]);
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = (reg & 0x8000) != 0;
            reg = static_cast<uint16_t>(reg << 1 | ((byte >> bit) & 1));
            if (top)
                reg ^= 0x8005;
        }
    }
    return reg;
}

Vap::Vap(int32_t vap_id, const std::string& ssid, const MacAddress& mac, bool use_802dot11k,
         bool use_802dot11r, bool use_802dot11v)
    : vap_id(vap_id),
      mac(mac),
      ssid(ssid),
      use_802dot11k(use_802dot11k),
      use_802dot11r(use_802dot11r),
      use_802dot11v(use_802dot11v)
{
}

FbtLink::FbtLink(std::string r0_kh_id, std::string r1_kh_id, std::string r1_kh_key)
    : holder_(std::make_shared<const FbtKeyHolder>(
          FbtKeyHolder{std::move(r0_kh_id), std::move(r1_kh_id), std::move(r1_kh_key)}))
{
}

FbtLink::FbtLink(std::shared_ptr<const FbtKeyHolder> holder) : holder_(std::move(holder)) {}

// Only the id and the three flags are compared. SSID, MAC, key holders, key and links are left
// out, so VAPs that differ only there compare equal.
bool Vap::operator==(const Vap& other) const
{
    return vap_id == other.vap_id && use_802dot11k == other.use_802dot11k &&
           use_802dot11r == other.use_802dot11r && use_802dot11v == other.use_802dot11v;
}

namespace {

// The members both forms begin with.
void write_common(const Vap& vap, JsonWriter& object)
{
    object.add_int("id", vap.vap_id);
    object.add_string("ssid", vap.ssid.c_str());
    object.add_string("mac", mac_to_string(vap.mac).c_str());
    object.add_int("mobility-domain", vap.get_mobility_domain());
    object.add_int("use_802dot11k", vap.use_802dot11k ? 1 : 0);
    object.add_int("use_802dot11r", vap.use_802dot11r ? 1 : 0);
    object.add_int("use_802dot11v", vap.use_802dot11v ? 1 : 0);
}

}  // namespace

// The short form lists only each link's remote R1 key holder, and only with 802.11r on; no key is
// written.
void Vap::to_json(JsonWriter& object) const
{
    write_common(*this, object);
    if (use_802dot11r && !fbt_links.empty()) {
        JsonWriter links = object.add_array("fbt-links");
        for (const FbtLink& link : fbt_links)
            links.add_string("", link.remote_r1_kh_id().c_str());
    }
}

// The full form always writes this VAP's own key holders and key. It writes each link as a full
// triple, still only with 802.11r on and at least one link.
void Vap::to_json_full(JsonWriter& object) const
{
    write_common(*this, object);
    object.add_string("fbt-r0-keyholder", fbt_r0_keyholder.c_str());
    object.add_string("fbt-r1-keyholder", fbt_r1_keyholder.c_str());
    object.add_string("fbt-rrb-key", fbt_rrb_key.c_str());
    if (use_802dot11r && !fbt_links.empty()) {
        JsonWriter links = object.add_array("fbt-links");
        for (const FbtLink& link : fbt_links) {
            JsonWriter entry = links.add_object("");
            entry.add_string("remote-r0-kh-id", link.remote_r0_kh_id().c_str());
            entry.add_string("remote-r1-kh-id", link.remote_r1_kh_id().c_str());
            entry.add_string("remote-r1-kh-key", link.remote_r1_kh_key().c_str());
        }
    }
}

// Sorting by SSID gives output in SSID order whatever order the table iterates in.
std::vector<const Vap*> VapMap::sorted() const
{
    std::vector<const Vap*> vaps;
    vaps.reserve(table.size());
    for (const auto& entry : table)
        vaps.push_back(&entry.second);
    std::sort(vaps.begin(), vaps.end(),
              [](const Vap* a, const Vap* b) { return a->ssid < b->ssid; });
    return vaps;
}

void VapMap::to_json(JsonWriter& array) const
{
    for (const Vap* vap : sorted()) {
        JsonWriter object = array.add_object("");
        vap->to_json(object);
    }
}

void VapMap::to_json_full(JsonWriter& array) const
{
    for (const Vap* vap : sorted()) {
        JsonWriter object = array.add_object("");
        vap->to_json_full(object);
    }
}

Vap* VapMap::find(const std::string& ssid)
{
    auto it = table.find(ssid);
    return it == table.end() ? nullptr : &it->second;
}

const Vap* VapMap::find(const std::string& ssid) const
{
    auto it = table.find(ssid);
    return it == table.end() ? nullptr : &it->second;
}

bool VapMap::has_80211k_ssid(const std::string& ssid) const
{
    const Vap* vap = find(ssid);
    return vap && vap->use_802dot11k;
}

bool VapMap::has_80211k() const
{
    for (const auto& entry : table)
        if (entry.second.use_802dot11k)
            return true;
    return false;
}

bool VapMap::has_80211r() const
{
    for (const auto& entry : table)
        if (entry.second.use_802dot11r)
            return true;
    return false;
}

bool VapMap::has_80211v() const
{
    for (const auto& entry : table)
        if (entry.second.use_802dot11v)
            return true;
    return false;
}

bool VapMap::operator==(const VapMap& other) const
{
    if (table.size() != other.table.size())
        return false;
    for (const auto& entry : table) {
        const Vap* theirs = other.find(entry.first);
        if (!theirs || !(entry.second == *theirs))
            return false;
    }
    return true;
}

// Erasing first leaves exactly the given VAP under the SSID, whether or not one was there before.
void VapMap::set(const std::string& ssid, const Vap& vap)
{
    table.erase(ssid);
    table.emplace(ssid, vap);
}

void VapMap::dump() const
{
    // Returning early skips building a PeerText for every VAP when tracing is off.
    if (!log_enabled(LOG_LEVEL_TRACE))
        return;
    for (const auto& entry : table) {
        const Vap& vap = entry.second;
        RRM_TRACE("      vap_id = %d, 802.11k = %d, 802.11r = %d, 802.11v = %d, ssid = %s",
                  vap.vap_id, vap.use_802dot11k ? 1 : 0, vap.use_802dot11r ? 1 : 0,
                  vap.use_802dot11v ? 1 : 0, PeerText(vap.ssid).c_str());
    }
}

namespace {

// Fills `out` with random bytes from the kernel's generator (blocking only
// until it is seeded, once after boot).
void random_bytes(unsigned char* out, std::size_t size)
{
    // getrandom may fill fewer bytes than asked, so the loop advances by what arrived until all
    // are filled. EINTR retries; any other error throws.
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace

// Writes size-1 letters followed by a NUL left by the memset. A null buffer or zero size returns
// nullptr. Draws come from the end of a 64-byte pool that is refilled whenever it runs out, and
// the pool is zeroed before returning.
char* Vap::generate_random_key(char* buffer, std::size_t size)
{
    if (!buffer || size == 0)
        return nullptr;
    std::memset(buffer, 0, size);
    // Six bits per draw; of the 64 values, 0..25 give A-Z and 32..57 give
    // a-z, the rest is drawn again, so each of the 52 letters is equally
    // likely.
    unsigned char pool[64];
    std::size_t left = 0;
    for (std::size_t i = 0; i + 1 < size;) {
        if (left == 0) {
            random_bytes(pool, sizeof pool);
            left = sizeof pool;
        }
        // Example: r=3 gives 'D'. r=35 gives 'A'+35, which is 'd' since 'a' lies 32 above 'A'.
        // r=28 or r=60 is skipped.
        const unsigned r = pool[--left] & 63u;
        if (r >= 58 || (r >= 26 && r <= 31))
            continue;
        buffer[i++] = static_cast<char>('A' + r);
    }
    std::memset(pool, 0, sizeof pool);
    return buffer;
}

// Yields FBT_KEY_LENGTH random letters, the same for the whole life of the process.
const std::string& fbt_wildcard_key()
{
    // A function-local static is initialised exactly once, and every caller
    // waits for the initialisation to finish, so no thread can see a partly
    // made key.
    static const std::string key = [] {
        char buffer[FBT_KEY_LENGTH + 1];
        Vap::generate_random_key(buffer, sizeof buffer);
        return std::string(buffer);
    }();
    return key;
}

bool is_fbt_r0_keyholder(std::string_view text)
{
    return !text.empty() && text.size() <= FBT_R0_KEYHOLDER_MAX;
}

// Accepts 12 hex digits without separators, or whatever is_exact_mac_text accepts. The cast keeps
// negative char values away from isxdigit.
bool is_fbt_r1_keyholder(std::string_view text)
{
    if (text.size() == 12)
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    return is_exact_mac_text(text);
}

bool is_fbt_rrb_key(std::string_view text)
{
    return !text.empty() && text.size() <= FBT_RRB_KEY_MAX;
}

namespace {

// A key holder or key as 802.11r lets it be, else none: the planning then
// fills it in as it does a missing one.
std::string fbt_text(const JsonReader& vap, const char* key, bool (*valid)(std::string_view))
{
    const std::string_view text = vap.get_string_view(key);
    return valid(text) ? std::string(text) : std::string();
}

}  // namespace

// Without "fbt-rrb-key" the VAP's 802.11r state is left untouched. Otherwise each holder or key
// that fails its check becomes empty and fbt_r0_given is cleared. Valid links are appended to
// fbt_links, which is not emptied first.
void Vap::fbt_from_json(const JsonReader& vap)
{
    if (!vap.has("fbt-rrb-key"))
        return;
    fbt_r0_keyholder = fbt_text(vap, "fbt-r0-keyholder", is_fbt_r0_keyholder);
    fbt_r0_given = false;
    fbt_r1_keyholder = fbt_text(vap, "fbt-r1-keyholder", is_fbt_r1_keyholder);
    fbt_rrb_key = fbt_text(vap, "fbt-rrb-key", is_fbt_rrb_key);
    const JsonReader links = vap.child("fbt-links");
    const int count = links.size();
    for (int i = 0; i < count; ++i) {
        const JsonReader element = links.child(i);
        if (element.is_null())
            continue;
        // A link names a remote key holder: an element whose R0, R1 or key
        // is missing, or no key holder or key can be, names none (it could
        // never match a partner, and the next update would erase it). Kept,
        // "[0,0,...]" made a link of some 70 bytes of state for every 2
        // bytes of a message.
        const std::string_view r0 = element.get_string_view("remote-r0-kh-id");
        const std::string_view r1 = element.get_string_view("remote-r1-kh-id");
        const std::string_view key = element.get_string_view("remote-r1-kh-key");
        if (!is_fbt_r0_keyholder(r0) || !is_fbt_r1_keyholder(r1) || !is_fbt_rrb_key(key))
            continue;
        fbt_links.emplace_back(std::string(r0), std::string(r1), std::string(key));
    }
}

namespace {

// Holder R0 and key are compared as text. The R1 holders are both parsed as MACs and compared
// through mac_equal_ignoring_local_bit.
bool link_matches(const FbtLink& link, const Vap& remote)
{
    return link.remote_r0_kh_id() == remote.fbt_r0_keyholder &&
           mac_equal_ignoring_local_bit(mac_from_string(link.remote_r1_kh_id().c_str()),
                                        mac_from_string(remote.fbt_r1_keyholder.c_str())) &&
           link.remote_r1_kh_key() == remote.fbt_rrb_key;
}

}  // namespace

bool Vap::is_linked(const Vap& remote) const
{
    for (const FbtLink& link : fbt_links)
        if (link_matches(link, remote))
            return true;
    return false;
}

// Removes only the first matching link. The erased iterator is never advanced because the function
// returns at once.
void Vap::unlink(const Vap& remote)
{
    for (auto it = fbt_links.begin(); it != fbt_links.end(); ++it) {
        if (link_matches(*it, remote)) {
            fbt_links.erase(it);
            return;
        }
    }
}

// Stores the remote's R0 holder and key with the caller's R1 id, not the remote's own
// fbt_r1_keyholder.
void Vap::link(const Vap& remote, const std::string& r1_kh_id)
{
    fbt_links.emplace_back(remote.fbt_r0_keyholder, r1_kh_id, remote.fbt_rrb_key);
}

namespace {

// Every broadcast link of the process names the same key holder.
const std::shared_ptr<const FbtKeyHolder>& broadcast_key_holder()
{
    // Made once with R0 "*", the broadcast R1 id and the wildcard key, then shared through the
    // shared_ptr by every broadcast link.
    static const std::shared_ptr<const FbtKeyHolder> holder = std::make_shared<const FbtKeyHolder>(
        FbtKeyHolder{"*", FBT_BROADCAST_R1_KH_ID, fbt_wildcard_key()});
    return holder;
}

}  // namespace

// Returns false when any link, including one read from JSON, already carries the broadcast R1 id,
// so repeated calls add at most one.
bool Vap::link_broadcast_802dot11r()
{
    // The wildcard key is made on the first call, link or not.
    const std::shared_ptr<const FbtKeyHolder>& broadcast = broadcast_key_holder();
    for (const FbtLink& link : fbt_links)
        if (link.remote_r1_kh_id() == FBT_BROADCAST_R1_KH_ID)
            return false;
    fbt_links.emplace_back(broadcast);
    RRM_DEBUG("FBT broadcast mac added");
    return true;
}

namespace {

// The pool spans mac_count consecutive addresses from the radio MAC, compared as 48-bit integers.
// With a radio ending :10 and a count of 4, :10 to :13 are inside; :14 is not, since 4 < 4 fails.
// A count of zero or below holds nothing.
bool in_pool(const MacAddress& mac, const VapPool& pool)
{
    if (pool.mac_count <= 0)
        return false;
    const uint64_t first = mac_to_u48(pool.radio_mac);
    const uint64_t value = mac_to_u48(mac);
    // 48-bit values plus a count below 2^63 cannot wrap 64 bits.
    return value >= first && value - first < static_cast<uint64_t>(pool.mac_count);
}

}  // namespace

// A null input leaves the table as it was; any other input clears it first, so an empty array
// empties it. Backup input uses the "use_802dot11*" keys, other input the shorter "802dot11*"
// ones.
void VapMap::from_json(const JsonReader& vaps, const VapPool& pool, bool backup_keys)
{
    if (vaps.is_null())
        return;
    table.clear();
    const int count = vaps.size();
    if (count < 1)
        return;

    const char* key_k = backup_keys ? "use_802dot11k" : "802dot11k";
    const char* key_r = backup_keys ? "use_802dot11r" : "802dot11r";
    const char* key_v = backup_keys ? "use_802dot11v" : "802dot11v";

    for (int i = 0; i < count; ++i) {
        const JsonReader element = vaps.child(i);
        if (element.is_null())
            continue;
        const int32_t id = element.get_int("id");
        const int k = element.get_int(key_k);
        const std::string_view ssid_text = element.get_string_view("ssid");
        // An SSID has 1 to 32 octets: anything else names no VAP.
        if (ssid_text.empty() || ssid_text.size() > MAX_SSID_LENGTH)
            continue;
        const std::string ssid(ssid_text);
        // The cap counts distinct SSIDs: an SSID already in the table still gets through when the
        // table is full.
        if (table.size() >= MAX_VAPS_PER_RADIO && table.count(ssid) == 0) {
            RRM_LIST_ELEMENT(ListElement::VAP_TOO_MANY, nullptr, LOG_LEVEL_WARNING,
                             "VAP ssid=%s of radio %s left out: a radio keeps at most %zu VAPs",
                             PeerText(ssid).c_str(), mac_to_string(pool.radio_mac).c_str(),
                             MAX_VAPS_PER_RADIO);
            continue;
        }
        const int r = element.get_int(key_r);
        // With locked_80211v the flag is forced off, whatever the element says.
        const int v = pool.locked_80211v ? 0 : element.get_int(key_v);

        // The VAP MAC: the given one inside the pool, else the default one
        // inside the pool, else none.
        const MacAddress fallback = mac_with_offset(pool.radio_mac, id);
        const MacAddress given =
            element.has("mac") ? mac_from_string(element.get_string("mac")) : fallback;
        MacAddress chosen = given;
        // A given MAC outside the pool falls back, with a warning, to the derived one if that is
        // inside. If neither is inside, the element is dropped.
        if (!in_pool(given, pool)) {
            if (!in_pool(fallback, pool)) {
                const std::string radio = mac_to_string(pool.radio_mac);
                // One event per element without a scope; with one, the
                // worker raises it once for the message.
                if (!RRM_LIST_ELEMENT(ListElement::VAP_LEFT_OUT, &radio, LOG_LEVEL_ERROR,
                                      "Invalid VAP MAC %s: radio.mac=%s, radio.max_mac_count=%d",
                                      mac_to_string(given).c_str(), radio.c_str(),
                                      static_cast<int>(pool.mac_count)))
                    notify_event(EVENT_INVALID_VAP_MAC, std::make_shared<std::string>(radio));
                continue;
            }
            RRM_LIST_ELEMENT(ListElement::VAP_MAC, nullptr, LOG_LEVEL_WARNING,
                             "VAP MAC %s outside radio pool [%s, +%u), using %s for ssid=%s",
                             mac_to_string(given).c_str(), mac_to_string(pool.radio_mac).c_str(),
                             static_cast<unsigned>(pool.mac_count),
                             mac_to_string(fallback).c_str(), PeerText(ssid).c_str());
            chosen = fallback;
        }

        // Any nonzero integer turns a flag on.
        Vap vap(id, ssid, chosen, k != 0, r != 0, v != 0);
        vap.fbt_from_json(element);
        table.emplace(ssid, std::move(vap));
    }
}

// Takes the pool from the radio and reads as the pool overload does.
void VapMap::from_json(const JsonReader& vaps, const Radio& radio, bool backup_keys)
{
    from_json(vaps, radio.vap_pool(), backup_keys);
}

}  // namespace rrm
