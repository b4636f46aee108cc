#pragma once
// The whole configuration of the server and its JSON file: the server
// section, the common domain settings, the named patterns, the domain list and
// each domain's copy of its pattern's settings.
//
// One recursive mutex guards everything. Every operation takes it; lookups
// return copies; the iterators call their function with it held. A caller
// that must keep several steps together (an edit and the save after it) holds
// lock() across them. Never take the registry's or a worker's lock while
// holding it: the registry looks settings up under its workers-map lock.

#include "DomainConfig.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rrm {

class JsonReader;
class JsonWriter;

struct DomainInfo {
    std::string pattern;       // "common" or a key of the patterns
    int time_zone_offset = 0;  // seconds from UTC, -43200 to 50400
    std::string time_zone;     // the same as text, "HH:MM" with an optional sign
};

// The "global" section of the file, in field order (the file order differs).
struct ServerSettings {
    bool enabled = true;
    int api_port = 8089;
    int cli_api_port = 8082;
    int listen_port = 8099;
    std::string report_delete_at_time_utc = "21:00";
    std::string reports_path = "/var/lib/tavik-wendara/reports";
    std::string www_path = "/opt/tavik-wendara/www";
    bool use_https = false;
    bool vrrp_enabled = false;
    int vrrp_timeout = 15;
    std::string vrrp_backup_path = "/tmp/tavik-wendara/backup";
    std::string vrrp_state_file = "/tmp/keep.mode";
    bool use_wildcard_80211r = false;
};

class GlobalConfig {
public:
    using Lock = std::unique_lock<std::recursive_mutex>;

    // Defaults, host name, then (for a non-empty path) the file is read and,
    // when it loaded completely, written back in the program's own layout.
    explicit GlobalConfig(const std::string& path = "/etc/tavik-wendara/wendara.conf");
    GlobalConfig(const GlobalConfig&) = delete;
    GlobalConfig& operator=(const GlobalConfig&) = delete;

    // Holds the configuration for a sequence of calls (edit, then save).
    Lock lock() const { return Lock(mutex_); }

    // Loads a configuration document over the current values, leniently.
    // Returns false when the document is not an object or lacks "global",
    // "common" or "patterns" (loading stops at the first one missing), or
    // when one of these or "domains" is of the wrong kind (loading stops
    // before it; the domains then stay as they were).
    bool load(const JsonReader& root);
    void to_json(JsonWriter& root) const;
    void global_to_json(JsonWriter& object) const;
    // Writes the whole file through a temporary file renamed over it.
    // Returns false (after an Error record) when it could not be written;
    // the old file is then unchanged. An empty path writes nothing.
    bool save() const;
    // Writes the file only when what it holds differs from what save would
    // write (a "get" or a refused edit then writes nothing); the same
    // result and Error as save.
    bool save_if_changed() const;
    // Reads the file again and loads it; writes nothing.
    void reload();

    // How an edit of the management interface ended.
    enum class EditResult {
        Unchanged,  // it changed nothing; nothing was written
        Saved,      // it changed the configuration and the file holds it
        NotSaved,   // it changed the configuration, the file could not be
                    // written, and the change was undone
    };
    // Runs `edit`, which returns whether it changed the configuration, with
    // the configuration held, and saves a change at once. A change that
    // cannot be saved is undone, so that what runs is what the file holds
    // (and what a restart or a reload would find). Nobody sees the
    // configuration between the edit and its save or undo, but `enabled()`,
    // which is read without the lock.
    EditResult edit_and_save(const std::function<bool()>& edit);

    bool global_update(const JsonReader& object);
    static bool global_validate(const JsonReader& object, JsonWriter& rejects);
    // Whether `key` names one of the server section's settings (those
    // global_to_json writes).
    static bool is_server_key(std::string_view key);

    // Editing operations of the management interface: validate, then apply
    // all or nothing.
    bool global_change(const JsonReader& object, JsonWriter& rejects, bool& invalid);
    bool pattern_change(std::string name, const JsonReader& object, JsonWriter& rejects,
                        bool& invalid, bool& changed);
    bool pattern_add(const std::string& name, const JsonReader& object, JsonWriter& rejects,
                     bool& invalid, bool& changed);
    bool pattern_remove(const std::string& name, const std::list<std::string>& domains,
                        bool& changed);
    bool domain_add(const std::string& domain, const std::string& pattern,
                    const std::string& time_zone, int time_zone_offset, bool& changed);
    bool domain_change(const std::string& domain, const std::string& pattern,
                       const std::string& time_zone, int time_zone_offset, bool& changed);
    bool domain_remove(const std::string& domain, bool& changed);
    bool parse_time_zone(const JsonReader& request, std::string& time_zone,
                         int& time_zone_offset, bool* invalid, bool* changed,
                         JsonWriter& rejects);

    // Lookups. get_domain_config and get_time_zone throw std::out_of_range.
    bool is_domain_exist(const std::string& domain) const;
    DomainConfig get_domain_config(const std::string& domain) const;
    int get_time_zone(const std::string& domain) const;
    ServerSettings server() const;
    // A copy of a pattern's settings ("common" for the common settings);
    // none when there is no such pattern.
    std::optional<DomainConfig> get_pattern_config(const std::string& name) const;
    // Whether a named pattern exists ("common" only when a pattern has that
    // name).
    bool is_pattern_exist(const std::string& name) const;
    // The server section's "enabled", read without the lock: routing asks
    // for it with every AP message and must not wait for a save.
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    const std::string& hostname() const { return hostname_; }

    // Iterators, in name order, with the configuration held.
    void for_each_pattern(
        const std::function<void(const std::string&, const DomainConfig&)>& f) const;
    void for_each_domain_info(
        const std::function<void(const std::string&, const DomainInfo&)>& f) const;
    void for_each_domain_pattern(
        const std::function<void(const std::string& domain, const std::string& pattern)>& f)
        const;
    void for_each_domain_config(
        const std::function<void(const std::string&, const DomainConfig&)>& f) const;

    // Longest domain name: its longest file name, the report clean-up's
    // start marker "report_<domain>.txt.start_status", is 24 bytes longer
    // and must fit NAME_MAX (255).
    static constexpr std::size_t kMaxDomainNameLength = 231;
    // Longest pattern name: as a domain's, so that a pattern's entry in the
    // file, and every reply that names it, stays as small.
    static constexpr std::size_t kMaxPatternNameLength = 231;
    // The most domains and patterns the configuration takes at "add"
    // (refused names of the file count too). A domain that runs takes a
    // worker thread and one descriptor of the reserve the AP port leaves
    // (docs/ARCHITECTURE.md, "Descriptors"), which holds about this many; a
    // site's radio domains (buildings, floors, campuses) number in the tens
    // or hundreds. A pattern is a set of settings that domains share: a
    // site has a handful. Every edit writes the whole file, which stays
    // under some 1.5 MB at both bounds, and an add no longer grows the
    // writes with the square of the adds. A file that holds more (edited by
    // hand) is loaded whole; only adds are refused.
    static constexpr std::size_t kMaxDomains = 1024;
    static constexpr std::size_t kMaxPatterns = 256;
    // Whether an "add" of a domain, or of a pattern, would pass its bound.
    bool domains_full() const;
    bool patterns_full() const;
    // A text that can stand in a file name without leading it out of its
    // folder: not empty, not "." or "..", no '/' and no NUL.
    static bool is_safe_file_name_part(const std::string& name);
    // Whether text is well-formed UTF-8: no stray or missing continuation
    // bytes, no overlong form, no surrogate, nothing above U+10FFFF. The
    // file is JSON, which other tools read only as UTF-8.
    static bool is_valid_utf8(std::string_view text);
    // Why a domain may not have this name, or null when it may. Besides
    // the file name rule: no control characters (they would start new lines
    // in the log), valid UTF-8, no ',' (report ids and lines are
    // comma-separated), no leading "cfg_" or "idx_" (the report file of
    // "idx_X" is the index file of "X"), at most kMaxDomainNameLength bytes.
    static const char* domain_name_problem(const std::string& domain);
    static bool is_valid_domain_name(const std::string& domain)
    {
        return domain_name_problem(domain) == nullptr;
    }
    // Why a pattern may not have this name, or null when it may: not empty,
    // no control characters (a NUL byte included), valid UTF-8, at most
    // kMaxPatternNameLength bytes. Every check
    // of a pattern name, at "add" and at load, is this one. ("common" is
    // not refused here: it names the common settings, see pattern_add.)
    static const char* pattern_name_problem(const std::string& pattern);
    // Domains and patterns of the file whose names are refused: not run or
    // used, not listed, but kept in the file as the operator wrote them.
    std::vector<std::string> held_domain_names() const;
    std::vector<std::string> held_pattern_names() const;

private:
    enum class LoadResult { Complete, NotAnObject, Incomplete };

    // The section that stopped a load: absent (expected null) or of
    // another kind than the expected one.
    struct SectionProblem {
        const char* section = nullptr;
        const char* expected = nullptr;
    };
    LoadResult load_document(const JsonReader& root, SectionProblem& missing);
    // Opens and loads the file; false when it could not be opened.
    bool read_file(bool at_start);
    // The text save writes, and the writing of one (an Error when it fails).
    std::string file_text() const;
    bool write_text(const std::string& text) const;
    // The settings of a pattern name: common for "common", else the named
    // pattern, else null.
    const DomainConfig* find_pattern(const std::string& name) const;
    void refresh_domain_copies(const std::string& pattern, const DomainConfig& settings);

    mutable std::recursive_mutex mutex_;
    const std::string path_;
    const std::string hostname_;
    DomainConfig common_;
    // Ordered maps keep the file's arrays in a stable order, so a file in
    // the program's layout is written back unchanged.
    std::map<std::string, DomainConfig> domain_configs_;
    std::map<std::string, DomainConfig> patterns_;
    std::map<std::string, DomainInfo> domains_;
    // Domains and patterns of the file with a refused name (see
    // held_domain_names); edits never touch them.
    std::map<std::string, DomainInfo> held_domains_;
    std::map<std::string, DomainConfig> held_patterns_;
    ServerSettings server_;
    std::atomic<bool> enabled_{true};
};

}  // namespace rrm
