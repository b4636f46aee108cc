/*
 * Holds the server's configuration: global server settings, the common settings, named patterns of
 * settings and the domains that each use one pattern, all guarded by one mutex. load_document
 * fills the maps from a JSON document in a fixed section order, and keeps file entries whose names
 * or time zones are refused in separate held maps, so that they are written back but never run.
 * Every domain gets its own copy of its pattern's settings, and pattern_change refreshes those
 * copies. Edits run under the lock through edit_and_save, which saves the whole document and puts
 * the old state back if the write fails. Saves replace the file through a temporary file, fsync
 * and rename.
 */
#include "Config.h"

#include "FolderFiles.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"
#include "Utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace rrm {

namespace {

constexpr int kMinTimeZone = -43200;  // -12:00
constexpr int kMaxTimeZone = 50400;   // +14:00
constexpr int kMaxPort = 65535;
// Latest deletion time of day, as a count of seconds after midnight.
constexpr int kMaxDeleteTime = 86340;  // 23:59

// A path set over the management API names a file or folder: no longer
// than the kernel takes (PATH_MAX with its NUL), so the server section of
// the file stays within four such paths; without a NUL byte, which would
// cut it short (a path stored cut and acknowledged whole); and valid UTF-8,
// as the file is JSON, which other tools read only as UTF-8.
void validate_path_opt(const JsonReader& object, const char* key, bool& invalid,
                       JsonWriter& rejects)
{
    // An absent key is neither checked nor rejected.
    if (!object.has(key))
        return;
    const std::string_view text = object.get_string_view(key);
    const char* problem = nullptr;
    char size_problem[64];
    // Checked in this order, so only the first problem is reported; with a PATH_MAX of 4096, a
    // 4096-byte text is refused as "at most 4095 bytes".
    if (text.size() >= PATH_MAX) {
        std::snprintf(size_problem, sizeof size_problem, "at most %d bytes", PATH_MAX - 1);
        problem = size_problem;
    } else if (text.find('\0') != std::string_view::npos) {
        problem = "a NUL byte in it";
    } else if (!GlobalConfig::is_valid_utf8(text)) {
        problem = "not valid UTF-8";
    }
    if (problem == nullptr)
        return;
    invalid = true;
    // The text is quoted for the log only; the reject record below carries it whole, NUL bytes
    // included.
    const PeerText quoted(text.data(), text.size());
    RRM_WARNING("Invalid path for '%s': '%s' (%s)", key, quoted.c_str(), problem);
    // Each bad key adds one object of its own to rejects, so a request with two bad paths gets two
    // records.
    JsonWriter record = rejects.add_object(nullptr);
    record.resolve().set(key, yajson::JsonValue::make_string(std::string(text)));
}

std::string read_hostname()
{
    // The last byte is never written by gethostname here, so the buffer stays NUL-terminated even
    // if the name was cut short.
    char name[1024] = {};
    // A failure gives an empty host name rather than an error.
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return std::string(name);
}

// The time zone of a domain element of the file. The program itself writes
// an empty text for a domain added without a time zone, so an empty text
// reads like an absent one.
bool domain_time_zone_ok(const JsonReader& element)
{
    // Otherwise the text must parse as a zone from -12:00 to +14:00; the parsed offset is not used
    // here.
    if (!element.has("time_zone") || *element.get_string("time_zone") == '\0')
        return true;
    int seconds = 0;
    return parse_time_text(element.get_string("time_zone"), kMaxTimeZone, kMinTimeZone, seconds);
}

// Which step of a save failed and the errno it left, for the log line in write_text.
struct SaveError {
    const char* step;
    int error;
};

// Writes the whole text, resuming after partial writes and retrying calls cut short by a signal;
// on another error, failure names "write".
bool write_all(int fd, const std::string& text, SaveError& failure)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failure = {"write", errno};
            return false;
        }
        // A short write moves on past the bytes written; for example 10 bytes of 25 leave 15 for
        // the next call.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The file that a configuration path really names: a symlinked
// configuration is written next to its target, so that it stays a symlink
// and the rename stays within one file system.
std::string real_target(const std::string& path)
{
    struct stat st {};
    // lstat, not stat: only a path that is itself a symlink is resolved.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // realpath resolves the whole chain of links; if it fails, as for a dangling link, the
        // path itself is used and the rename then replaces the link.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            std::string target = real;
            std::free(real);
            return target;
        }
    }
    return path;
}

// The folder part of a path: "a/b.json" gives "a", "/b.json" gives "/", "b.json" gives ".".
std::string folder_of(const std::string& file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

// The one temporary name a save writes to. Saves are serialised by the
// configuration lock, and a file left there by a save that was killed is
// simply replaced by the next one.
std::string temporary_of(const std::string& target)
{
    return target + ".tmp";
}

// Replaces the file at path by text so that a reader sees either the old or
// the new content, whatever happens in between (full disk, crash).
bool replace_file(const std::string& path, const std::string& text, SaveError& failure)
{
    // The temporary file and the final name are in the same folder, which rename needs in order to
    // stay atomic.
    const std::string target = real_target(path);
    const std::string folder = folder_of(target);
    const std::string temp = temporary_of(target);

    // Whatever is at the temporary name is a leftover of ours; a symlink
    // planted there is removed, not followed. What cannot be removed makes
    // the exclusive open below fail.
    ::unlink(temp.c_str());
    // O_EXCL with O_NOFOLLOW makes the open fail rather than write through anything created at
    // that name after the unlink.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        failure = {"create temporary file", errno};
        return false;
    }
    // Without an old file the new one keeps mode 0666 as reduced by the umask.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
        // Keep the permissions (and, where allowed, the owner) of the old file.
        (void)::fchmod(fd, old.st_mode & 07777);
        // Changing the owner is allowed to fail; the save goes on with the process's own owner.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        }
    }
    bool ok = write_all(fd, text, failure);
    // The data must be on disk before the rename, or a crash could leave the final name pointing
    // at an empty or partial file.
    if (ok && ::fsync(fd) != 0) {
        failure = {"fsync", errno};
        ok = false;
    }
    // An error on close counts too, since it can report a failed delayed write; only the first
    // failure is kept.
    if (::close(fd) != 0 && ok) {
        failure = {"close", errno};
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        failure = {"rename", errno};
        ok = false;
    }
    // Any failure removes the temporary file and leaves the old file as it was.
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // Make the rename itself durable.
    (void)sync_folder(folder);
    return true;
}

bool all_digits(const std::string& text)
{
    // An empty text is not counted as digits.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Temporary files that saves killed half-way left next to the file: the
// fixed name, and "<name>.tmp.<pid>.<n>" of earlier versions, unless that
// process still runs.
void remove_stale_temporaries(const std::string& path)
{
    // Removes leftovers next to the real target, the same place replace_file writes to.
    const std::string target = real_target(path);
    const std::string temp = temporary_of(target);
    ::unlink(temp.c_str());

    const std::string folder = folder_of(target);
    // The prefix is the temporary file's base name plus a dot; for "/etc/a.json" it is
    // "a.json.tmp.".
    const std::string prefix = temp.substr(temp.rfind('/') == std::string::npos
                                               ? 0
                                               : temp.rfind('/') + 1) +
                               ".";
    remove_files_in(folder, [&](const std::string& name) {
        if (name.compare(0, prefix.size(), prefix) != 0)
            return false;
        const std::string rest = name.substr(prefix.size());
        const size_t dot = rest.find('.');
        // Only "<pid>.<n>" names qualify, with a pid of at most 10 digits and a counter of at most
        // 11; "a.json.tmp.1234.7" gives pid 1234.
        if (dot == std::string::npos || !all_digits(rest.substr(0, dot)) ||
            !all_digits(rest.substr(dot + 1)) || rest.size() - dot > 12 || dot > 10)
            return false;
        // A file whose pid names another running process is kept, as that process may still be
        // saving.
        return !is_other_running_process(std::strtol(rest.substr(0, dot).c_str(), nullptr, 10));
    });
}

// Calls f for the entries of two maps with disjoint keys, in key order.
template <typename Value, typename F>
void for_each_in_name_order(const std::map<std::string, Value>& a,
                            const std::map<std::string, Value>& b, F f)
{
    // A merge of two sorted sequences: each round takes the smaller head key, so maps {a, c} and
    // {b} give a, b, c.
    auto one = a.begin();
    auto other = b.begin();
    while (one != a.end() || other != b.end()) {
        // Once one map runs out, the other supplies all the remaining entries.
        const bool take_one = other == b.end() || (one != a.end() && one->first < other->first);
        const auto& entry = take_one ? *one++ : *other++;
        f(entry.first, entry.second);
    }
}

}  // namespace

// The host name is read once, at construction.
GlobalConfig::GlobalConfig(const std::string& path) : path_(path), hostname_(read_hostname())
{
    // An empty path means a configuration kept in memory only: nothing is read, cleaned or saved.
    if (path_.empty())
        return;
    remove_stale_temporaries(path_);
    // At start a complete file is written straight back, which brings it into the form file_text
    // produces.
    read_file(true);
}

bool GlobalConfig::is_safe_file_name_part(const std::string& name)
{
    // True for a single path component: not empty, not "." or "..", with no '/' and no NUL byte.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool GlobalConfig::is_valid_utf8(std::string_view text)
{
    // Walks the text one sequence at a time; a sequence length of 0 marks invalid UTF-8; an empty
    // text is valid.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const size_t length = utf8_sequence_length(bytes, size, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

namespace {

bool has_control_character(const std::string& text)
{
    // Bytes 0x00 to 0x1f and 0x7f; bytes from 0x80 up pass, so UTF-8 sequences are left to
    // is_valid_utf8.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

}  // namespace

const char* GlobalConfig::domain_name_problem(const std::string& domain)
{
    // Checks run in order and the first failing one gives the message; nullptr means the name is
    // accepted.
    if (!is_safe_file_name_part(domain))
        return "a domain name must not be empty, \".\", \"..\" or hold '/' or a NUL byte";
    if (has_control_character(domain))
        return "a domain name must not hold control characters";
    if (!is_valid_utf8(domain))
        return "a domain name must be valid UTF-8";
    if (domain.find(',') != std::string::npos)
        return "a domain name must not hold ','";
    // compare with a length of 4 also works on shorter names, which simply do not match.
    if (domain.compare(0, 4, "cfg_") == 0 || domain.compare(0, 4, "idx_") == 0)
        return "a domain name must not start with \"cfg_\" or \"idx_\"";
    if (domain.size() > kMaxDomainNameLength)
        return "a domain name must not be longer than 231 bytes";
    return nullptr;
}

const char* GlobalConfig::pattern_name_problem(const std::string& pattern)
{
    if (pattern.empty())
        return "a pattern name must not be empty";
    if (has_control_character(pattern))
        return "a pattern name must not hold a NUL byte or other control characters";
    if (!is_valid_utf8(pattern))
        return "a pattern name must be valid UTF-8";
    if (pattern.size() > kMaxPatternNameLength)
        return "a pattern name must not be longer than 231 bytes";
    return nullptr;
}

std::vector<std::string> GlobalConfig::held_domain_names() const
{
    // Held names come out in key order of the map.
    Lock held(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : held_domains_)
        names.push_back(entry.first);
    return names;
}

std::vector<std::string> GlobalConfig::held_pattern_names() const
{
    Lock held(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : held_patterns_)
        names.push_back(entry.first);
    return names;
}

// Returns false only when the file cannot be opened; a file that does not parse or is incomplete
// still returns true after logging.
bool GlobalConfig::read_file(bool at_start)
{
    Lock held(mutex_);
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The reader takes the document from the descriptor at construction, so the descriptor is
    // closed right after.
    JsonReader root(fd);
    ::close(fd);

    SectionProblem missing;
    // Only a complete document is written back at start; in the other cases nothing is saved, so
    // the file stays as the operator wrote it.
    switch (load_document(root, missing)) {
    case LoadResult::NotAnObject:
        // Writing back now would replace the operator's file by defaults.
        RRM_ERROR("Configuration file '%s' cannot be read or does not parse; the file is left "
                  "untouched",
                  path_.c_str());
        break;
    case LoadResult::Incomplete:
        if (missing.expected)
            RRM_ERROR("Configuration file '%s' has a \"%s\" section that is not %s; the file is "
                      "left untouched",
                      path_.c_str(), missing.section, missing.expected);
        else
            RRM_ERROR("Configuration file '%s' has no \"%s\" section; the file is left untouched",
                      path_.c_str(), missing.section);
        break;
    case LoadResult::Complete:
        if (at_start)
            save();
        break;
    }
    return true;
}

// A reload never writes the file back, even when the document is complete.
void GlobalConfig::reload()
{
    if (path_.empty())
        return;
    read_file(false);
}

// For a document already parsed; the reason a section was refused is dropped and only a complete
// load returns true.
bool GlobalConfig::load(const JsonReader& root)
{
    SectionProblem missing;
    return load_document(root, missing) == LoadResult::Complete;
}

GlobalConfig::LoadResult GlobalConfig::load_document(const JsonReader& root,
                                                     SectionProblem& missing)
{
    Lock held(mutex_);
    // Sections are read in order global, common, patterns, domains; an early return leaves the
    // sections already read applied and the later ones as they were.
    if (root.is_null())
        return LoadResult::NotAnObject;

    // A section of the wrong kind counts as missing: loading it would read
    // as empty, and the write-back would wipe the operator's settings.
    const auto problem = [&](const char* section, const JsonReader& value, const char* kind) {
        // A value that is missing entirely gets no expected kind, which read_file reports as a
        // missing section.
        missing.section = section;
        missing.expected = value.is_null() ? nullptr : kind;
        return LoadResult::Incomplete;
    };
    const JsonReader global = root.child("global");
    if (!global.is_object())
        return problem("global", global, "an object");
    // File values go through global_update without global_validate.
    global_update(global);

    const JsonReader common = root.child("common");
    if (!common.is_object())
        return problem("common", common, "an object");
    common_.update(common);

    const JsonReader patterns = root.child("patterns");
    if (!patterns.is_array())
        return problem("patterns", patterns, "an array");

    // Pattern elements by name, the first of duplicates winning.
    std::vector<std::pair<std::string, int>> pattern_entries;
    std::set<std::string> pattern_names;
    held_patterns_.clear();
    // A pattern element without a name is dropped and so left out of the next save.
    for (int i = 0; i < patterns.size(); ++i) {
        const JsonReader element = patterns.child(i);
        if (element.is_null())
            continue;
        // Whole, NUL bytes included: cut short, "p\u0000q" would take the
        // place of "p" (or "p" its), and a refused name is written back as
        // it was read.
        const std::string name(element.get_string_view("pattern"));
        // The name is entered into pattern_names before the name check, so a second element with a
        // refused name is dropped, not held.
        if (name.empty() || !pattern_names.insert(name).second)
            continue;
        // Held patterns are kept apart from patterns_, so no domain can find them through
        // find_pattern.
        if (const char* problem = pattern_name_problem(name)) {
            // No domain uses it, but the operator's entry stays in the file.
            const PeerText quoted(name);
            RRM_WARNING("Pattern '%s' of the configuration file is not used: %s; its entry is "
                        "kept in the file",
                        quoted.c_str(), problem);
            DomainConfig settings;
            settings.update(element);
            held_patterns_.emplace(name, std::move(settings));
            continue;
        }
        pattern_entries.emplace_back(name, i);
    }
    // Same names only if the counts match and every loaded name is already present; for example
    // {a, b} reloaded as {a, b} is updated in place, while {a, c} starts both from defaults.
    bool same_patterns = pattern_entries.size() == patterns_.size();
    for (const auto& entry : pattern_entries)
        same_patterns = same_patterns && patterns_.count(entry.first) != 0;
    if (!same_patterns)
        patterns_.clear();
    for (const auto& [name, index] : pattern_entries) {
        // In place, keys absent from the element keep the current values;
        // a new set of names starts every pattern from the defaults.
        DomainConfig& settings = patterns_[name];
        settings.update(patterns.child(index));
    }

    const JsonReader domains = root.child("domains");
    LoadResult result = LoadResult::Complete;
    if (!domains.is_null() && !domains.is_array()) {
        // The domains stay as they are; the copies still follow the
        // patterns just loaded.
        result = problem("domains", domains, "an array");
    } else if (!domains.is_null()) {
        struct Entry {
            std::string name;
            DomainInfo info;
        };
        std::vector<Entry> domain_entries;
        std::vector<Entry> zone_refused;
        std::set<std::string> domain_names;
        held_domains_.clear();
        // Elements without a domain or pattern name are dropped and so left out of the next save.
        for (int i = 0; i < domains.size(); ++i) {
            const JsonReader element = domains.child(i);
            if (element.is_null())
                continue;
            // Whole, NUL bytes included: a refused name is written back as
            // it was read.
            const std::string name(element.get_string_view("domain"));
            const std::string pattern(element.get_string_view("pattern"));
            if (name.empty() || pattern.empty())
                continue;
            // The offset starts at 0 and is set only when the time zone parses.
            Entry entry{name, DomainInfo{pattern, 0, std::string()}};
            // An absent or empty time zone counts as valid here.
            const bool zone_ok = domain_time_zone_ok(element);
            if (zone_ok) {
                bool ignored = false;
                update_time_opt(element, "time_zone", entry.info.time_zone,
                                entry.info.time_zone_offset, kMaxTimeZone, kMinTimeZone, ignored);
            } else {
                // Written back as it was read.
                entry.info.time_zone = element.get_string("time_zone");
            }
            // A refused name is held even when its time zone is also refused; for duplicates,
            // emplace keeps the first.
            if (const char* problem = domain_name_problem(name)) {
                // Not run, but the operator's entry stays in the file.
                const PeerText quoted(name);
                RRM_WARNING("Domain '%s' of the configuration file is not run: %s; its entry is "
                            "kept in the file",
                            quoted.c_str(), problem);
                held_domains_.emplace(name, std::move(entry.info));
                continue;
            }
            if (!zone_ok) {
                // Held once the elements that can run are known: one of
                // them under the same name runs instead.
                zone_refused.push_back(std::move(entry));
                continue;
            }
            // Among runnable elements the first with a name wins, as for patterns.
            if (!domain_names.insert(name).second)
                continue;
            domain_entries.push_back(std::move(entry));
        }
        // Runs after every runnable element is known, so a refused zone is held only when no
        // runnable element shares its name.
        for (Entry& entry : zone_refused) {
            if (!domain_names.insert(entry.name).second)
                continue;
            // As a domain with a refused name: not run, but the operator's
            // entry stays in the file (it used to be dropped from it at the
            // write-back).
            const PeerText quoted(entry.name);
            const PeerText zone(entry.info.time_zone);
            RRM_WARNING("Domain '%s' of the configuration file is not run: its time zone '%s' "
                        "is not one from -12:00 to +14:00; its entry is kept in the file",
                        quoted.c_str(), zone.c_str());
            held_domains_.emplace(entry.name, std::move(entry.info));
        }
        // The same rule as for patterns: an unchanged set of names keeps the entries, a different
        // set starts from empty.
        bool same_domains = domain_entries.size() == domains_.size();
        for (const auto& entry : domain_entries)
            same_domains = same_domains && domains_.count(entry.name) != 0;
        if (!same_domains) {
            domains_.clear();
            domain_configs_.clear();
        }
        for (auto& entry : domain_entries)
            domains_[entry.name] = std::move(entry.info);
    }

    // Every domain's copy follows the patterns as just loaded; a domain
    // whose pattern does not exist keeps its entry but has no settings.
    domain_configs_.clear();
    // Copies are taken by value, so later pattern changes reach a domain only through
    // refresh_domain_copies.
    for (const auto& [name, info] : domains_) {
        if (const DomainConfig* settings = find_pattern(info.pattern))
            domain_configs_[name] = *settings;
    }
    return result;
}

// Writes the whole document; read back through load_document it gives the same settings and held
// entries.
void GlobalConfig::to_json(JsonWriter& root) const
{
    Lock held(mutex_);
    // Sections are written in the order global, common, domains, patterns.
    JsonWriter global = root.add_object("global");
    JsonWriter common = root.add_object("common");
    JsonWriter domains = root.add_array("domains");
    JsonWriter patterns = root.add_array("patterns");
    global_to_json(global);
    common_.to_json(common);
    // Used and held ones together, in name order; names whole.
    for_each_in_name_order(patterns_, held_patterns_,
                           [&](const std::string& name, const DomainConfig& settings) {
                               JsonWriter pattern = patterns.add_object(nullptr);
                               pattern.resolve().set("pattern",
                                                     yajson::JsonValue::make_string(name));
                               settings.to_json(pattern);
                           });
    // Each domain is written with its time zone text, and an empty text stands for none.
    for_each_in_name_order(domains_, held_domains_,
                           [&](const std::string& name, const DomainInfo& info) {
                               JsonWriter domain = domains.add_object(nullptr);
                               domain.resolve().set("domain",
                                                    yajson::JsonValue::make_string(name));
                               domain.resolve().set("pattern",
                                                    yajson::JsonValue::make_string(info.pattern));
                               domain.add_string("time_zone", info.time_zone.c_str());
                           });
}

// Writes the same keys that global_update reads, with booleans written as 0 or 1.
void GlobalConfig::global_to_json(JsonWriter& object) const
{
    Lock held(mutex_);
    object.add_int("enabled", server_.enabled ? 1 : 0);
    object.add_int("api_port", server_.api_port);
    object.add_int("cli_api_port", server_.cli_api_port);
    object.add_int("listen_port", server_.listen_port);
    object.add_int("use_https", server_.use_https ? 1 : 0);
    object.add_string("report_delete_at_time_utc", server_.report_delete_at_time_utc.c_str());
    object.add_string("reports_path", server_.reports_path.c_str());
    object.add_string("www_path", server_.www_path.c_str());
    object.add_int("vrrp_enabled", server_.vrrp_enabled ? 1 : 0);
    object.add_int("vrrp_timeout", server_.vrrp_timeout);
    object.add_string("vrrp_backup_path", server_.vrrp_backup_path.c_str());
    object.add_string("vrrp_state_file", server_.vrrp_state_file.c_str());
    object.add_int("use_wildcard_80211r", server_.use_wildcard_80211r ? 1 : 0);
}

std::string GlobalConfig::file_text() const
{
    Lock held(mutex_);
    // The whole document gets a trailing newline after the pretty-printed JSON.
    JsonWriter root("2.1");
    to_json(root);
    std::string text = root.to_pretty_string();
    text += '\n';
    return text;
}

// Returns true without writing when the file already holds exactly the text; on an unreadable or
// missing file it writes.
bool GlobalConfig::save_if_changed() const
{
    Lock held(mutex_);
    if (path_.empty())
        return true;
    // What the file holds, up to one byte past what would be written: a
    // longer file differs anyway.
    const std::string text = file_text();
    std::string current;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Reading one byte more than the new text tells a longer file apart; for a 100-byte text a
        // 150-byte file gives 101 bytes, which differ.
        current.resize(text.size() + 1);
        std::size_t got = 0;
        while (got < current.size()) {
            const ssize_t n = ::read(fd, &current[got], current.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or a read error stops the loop, and the partial content then compares as
            // different.
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        current.resize(got);
        if (current == text)
            return true;
    }
    return write_text(text);
}

// Writes unconditionally; the callers that change settings hold the lock through the save, so the
// file matches memory at that moment.
bool GlobalConfig::save() const
{
    Lock held(mutex_);
    if (path_.empty())
        return true;
    return write_text(file_text());
}

// Takes no lock of its own; save and save_if_changed call it while holding mutex_.
bool GlobalConfig::write_text(const std::string& text) const
{
    SaveError failure{"", 0};
    if (replace_file(path_, text, failure))
        return true;
    // The record of a save, whichever way it was asked for.
    RRM_LOG_AS("save", LOG_LEVEL_ERROR, "Configuration file '%s' not saved: %s failed: %s",
               path_.c_str(), failure.step, std::strerror(failure.error));
    return false;
}

// Runs edit under the lock, then saves; the return tells apart no change, a saved change and a
// change undone because the write failed.
GlobalConfig::EditResult GlobalConfig::edit_and_save(const std::function<bool()>& edit)
{
    Lock held(mutex_);
    // Everything an edit may change, to put back. (The held domains and
    // patterns are never edited.)
    const DomainConfig common = common_;
    const std::map<std::string, DomainConfig> patterns = patterns_;
    const std::map<std::string, DomainInfo> domains = domains_;
    const std::map<std::string, DomainConfig> copies = domain_configs_;
    const ServerSettings server = server_;
    const auto undo = [&] {
        common_ = common;
        patterns_ = patterns;
        domains_ = domains;
        domain_configs_ = copies;
        server_ = server;
        // enabled_ is restored together with server_, so the two stay equal after an undo.
        enabled_.store(server_.enabled, std::memory_order_relaxed);
    };
    bool changed = false;
    try {
        // edit reports whether it changed anything; an exception undoes every change and is passed
        // on.
        changed = edit();
    } catch (...) {
        undo();
        throw;
    }
    // When edit reports no change there is no save and no undo.
    if (!changed)
        return EditResult::Unchanged;
    if (save())
        return EditResult::Saved;
    // After a failed save, memory goes back to what the file still holds.
    undo();
    RRM_WARNING("Configuration change undone: the file '%s' could not be written",
                path_.c_str());
    return EditResult::NotSaved;
}

// Applies only the keys present in object; the int bounds are passed as maximum then minimum, so
// ports take 0 to 65535 and vrrp_timeout takes 1 to 60.
bool GlobalConfig::global_update(const JsonReader& object)
{
    Lock held(mutex_);
    bool changed = false;
    update_bool_opt(object, "enabled", server_.enabled, changed);
    update_int_opt(object, "api_port", server_.api_port, kMaxPort, 0, changed);
    update_int_opt(object, "cli_api_port", server_.cli_api_port, kMaxPort, 0, changed);
    update_int_opt(object, "listen_port", server_.listen_port, kMaxPort, 0, changed);
    update_string_opt(object, "report_delete_at_time_utc", server_.report_delete_at_time_utc,
                      changed);
    update_string_opt(object, "reports_path", server_.reports_path, changed);
    update_string_opt(object, "www_path", server_.www_path, changed);
    update_bool_opt(object, "use_https", server_.use_https, changed);
    update_bool_opt(object, "vrrp_enabled", server_.vrrp_enabled, changed);
    update_int_opt(object, "vrrp_timeout", server_.vrrp_timeout, 60, 1, changed);
    update_string_opt(object, "vrrp_backup_path", server_.vrrp_backup_path, changed);
    update_string_opt(object, "vrrp_state_file", server_.vrrp_state_file, changed);
    update_bool_opt(object, "use_wildcard_80211r", server_.use_wildcard_80211r, changed);
    // enabled_ mirrors server_.enabled for readers outside this lock and is stored even when
    // nothing changed.
    enabled_.store(server_.enabled, std::memory_order_relaxed);
    return changed;
}

// Checks every key and keeps going after a bad one, so rejects lists each bad key; the flags
// without bounds are checked as ints only.
bool GlobalConfig::global_validate(const JsonReader& object, JsonWriter& rejects)
{
    bool invalid = false;
    validate_int_opt(object, "enabled", invalid, rejects);
    validate_int_opt(object, "use_https", invalid, rejects);
    validate_int_opt(object, "api_port", kMaxPort, 0, invalid, rejects);
    validate_int_opt(object, "listen_port", kMaxPort, 0, invalid, rejects);
    validate_int_opt(object, "cli_api_port", kMaxPort, 0, invalid, rejects);
    validate_int_opt(object, "vrrp_enabled", invalid, rejects);
    validate_int_opt(object, "vrrp_timeout", 60, 1, invalid, rejects);
    validate_int_opt(object, "use_wildcard_80211r", invalid, rejects);
    // The delete time must be a time of day from 00:00 to 23:59.
    validate_time_opt(object, "report_delete_at_time_utc", kMaxDeleteTime, 0, invalid, rejects);
    for (const char* key : {"reports_path", "www_path", "vrrp_backup_path", "vrrp_state_file"})
        validate_path_opt(object, key, invalid, rejects);
    return !invalid;
}

// The same thirteen keys that global_update and global_to_json use.
bool GlobalConfig::is_server_key(std::string_view key)
{
    for (const char* name :
         {"enabled", "api_port", "cli_api_port", "listen_port", "use_https",
          "report_delete_at_time_utc", "reports_path", "www_path", "vrrp_enabled", "vrrp_timeout",
          "vrrp_backup_path", "vrrp_state_file", "use_wildcard_80211r"})
        if (key == name)
            return true;
    return false;
}

// All or nothing: one invalid key and no key is applied; otherwise returns whether any value
// changed.
bool GlobalConfig::global_change(const JsonReader& object, JsonWriter& rejects, bool& invalid)
{
    Lock held(mutex_);
    invalid = !global_validate(object, rejects);
    if (invalid)
        return false;
    return global_update(object);
}

// "common" always gives the common settings, even when patterns_ holds an entry of that name read
// from the file.
const DomainConfig* GlobalConfig::find_pattern(const std::string& name) const
{
    if (name == "common")
        return &common_;
    const auto it = patterns_.find(name);
    return it == patterns_.end() ? nullptr : &it->second;
}

// Only domains that already have a copy are refreshed; a domain loaded with a missing pattern
// still gets none.
void GlobalConfig::refresh_domain_copies(const std::string& pattern, const DomainConfig& settings)
{
    for (const auto& [name, info] : domains_) {
        if (info.pattern != pattern)
            continue;
        const auto copy = domain_configs_.find(name);
        if (copy != domain_configs_.end())
            copy->second = settings;
    }
}

// Returns false for an unknown pattern and true otherwise, with invalid set from the validation;
// changed is only ever set to true, so the caller gives it its start value.
bool GlobalConfig::pattern_change(std::string name, const JsonReader& object,
                                  JsonWriter& rejects, bool& invalid, bool& changed)
{
    Lock held(mutex_);
    const bool is_common = name == "common";
    if (!is_common && patterns_.count(name) == 0)
        return false;
    // patterns_[name] cannot insert here, because the name was checked to exist.
    DomainConfig& settings = is_common ? common_ : patterns_[name];
    invalid = !DomainConfig::validate(object, rejects);
    if (!invalid && settings.update(object)) {
        if (is_common)
            RRM_DEBUG("Pattern %s was changed", name.c_str());
        else
            RRM_DEBUG("Pattern '%s' was changed", name.c_str());
        changed = true;
    }
    // Copies are refreshed even when nothing changed, so each copy of this pattern equals the
    // pattern afterwards.
    refresh_domain_copies(name, settings);
    return true;
}

bool GlobalConfig::domains_full() const
{
    Lock held(mutex_);
    // Held entries count toward the limit, as they are written to the file too.
    return domains_.size() + held_domains_.size() >= kMaxDomains;
}

bool GlobalConfig::patterns_full() const
{
    Lock held(mutex_);
    return patterns_.size() + held_patterns_.size() >= kMaxPatterns;
}

// The checks run in order: name rules, an existing or reserved name, the limit, then the settings,
// and on failure nothing changes.
bool GlobalConfig::pattern_add(const std::string& name, const JsonReader& object,
                               JsonWriter& rejects, bool& invalid, bool& changed)
{
    Lock held(mutex_);
    if (const char* problem = pattern_name_problem(name)) {
        const PeerText quoted(name);
        RRM_WARNING("Pattern '%s' not added: %s", quoted.c_str(), problem);
        return false;
    }
    // The name "common" always names the common settings: a pattern of that
    // name would never be used.
    if (patterns_.count(name) != 0 || name == "common")
        return false;
    // Names in held_patterns_ never get this far, since patterns are held only for a refused name.
    if (patterns_full()) {
        const PeerText quoted(name);
        RRM_WARNING("Pattern '%s' not added: the configuration holds %zu patterns, the most it "
                    "takes",
                    quoted.c_str(), patterns_.size() + held_patterns_.size());
        return false;
    }
    invalid = !DomainConfig::validate(object, rejects);
    if (invalid)
        return false;
    DomainConfig settings;
    settings.update(object);
    patterns_.emplace(name, std::move(settings));
    RRM_DEBUG("Config pattern '%s' was successfully added.", name.c_str());
    changed = true;
    return true;
}

// Removes only the domains named in the list, whatever pattern they use; any other domain of this
// pattern keeps its entry and its copy.
bool GlobalConfig::pattern_remove(const std::string& name, const std::list<std::string>& domains,
                                  bool& changed)
{
    Lock held(mutex_);
    // "common" names the common settings, which cannot be removed, and never
    // a pattern of the file that happens to have that name.
    if (name == "common" || patterns_.count(name) == 0)
        return false;
    for (const std::string& domain : domains) {
        if (domain_configs_.erase(domain) != 0)
            RRM_DEBUG("Domain '%s' with pattern '%s' removed from map.", domain.c_str(),
                      name.c_str());
        if (domains_.erase(domain) != 0)
            RRM_DEBUG("Domain '%s' with pattern '%s' removed from domain_map.", domain.c_str(),
                      name.c_str());
    }
    patterns_.erase(name);
    RRM_DEBUG("Pattern '%s' was successfully removed.", name.c_str());
    changed = true;
    return true;
}

// time_zone and time_zone_offset are taken as given, as parse_time_zone produces them; the copy
// comes from the pattern at the time of adding.
bool GlobalConfig::domain_add(const std::string& domain, const std::string& pattern,
                              const std::string& time_zone, int time_zone_offset, bool& changed)
{
    Lock held(mutex_);
    if (const char* problem = domain_name_problem(domain)) {
        const PeerText name(domain);
        RRM_WARNING("Domain '%s' not added: %s", name.c_str(), problem);
        return false;
    }
    const DomainConfig* settings = find_pattern(pattern);
    // A domain of the file that is kept but not run holds its name too.
    if (settings == nullptr || domains_.count(domain) != 0 || held_domains_.count(domain) != 0)
        return false;
    // The limit counts used and held domains together, against kMaxDomains.
    if (domains_full()) {
        const PeerText name(domain);
        RRM_WARNING("Domain '%s' not added: the configuration holds %zu domains, the most it "
                    "takes",
                    name.c_str(), domains_.size() + held_domains_.size());
        return false;
    }
    domains_[domain] = DomainInfo{pattern, time_zone_offset, time_zone};
    domain_configs_[domain] = *settings;
    RRM_DEBUG("Domain '%s' was successfully added.", domain.c_str());
    changed = true;
    return true;
}

// A domain without a copy, such as one loaded while its pattern was missing, cannot be changed and
// gives false.
bool GlobalConfig::domain_change(const std::string& domain, const std::string& pattern,
                                 const std::string& time_zone, int time_zone_offset,
                                 bool& changed)
{
    Lock held(mutex_);
    const auto info = domains_.find(domain);
    const auto copy = domain_configs_.find(domain);
    const DomainConfig* settings = find_pattern(pattern);
    if (info == domains_.end() || copy == domain_configs_.end() || settings == nullptr)
        return false;
    // The domain takes a fresh copy of the new pattern, so any settings of its old copy are
    // replaced.
    copy->second = *settings;
    info->second = DomainInfo{pattern, time_zone_offset, time_zone};
    RRM_DEBUG("Domain '%s' was changed", domain.c_str());
    changed = true;
    return true;
}

// Works on runnable domains only; held domains stay in the file.
bool GlobalConfig::domain_remove(const std::string& domain, bool& changed)
{
    Lock held(mutex_);
    if (domains_.erase(domain) == 0)
        return false;
    domain_configs_.erase(domain);
    RRM_DEBUG("Domain '%s' was successfully removed.", domain.c_str());
    changed = true;
    return true;
}

// Validates first and updates only a valid zone; invalid and changed are optional outputs and
// nullptr skips them.
bool GlobalConfig::parse_time_zone(const JsonReader& request, std::string& time_zone,
                                   int& time_zone_offset, bool* invalid, bool* changed,
                                   JsonWriter& rejects)
{
    bool bad = false;
    validate_time_opt(request, "time_zone", kMaxTimeZone, kMinTimeZone, bad, rejects);
    if (invalid != nullptr)
        *invalid = bad;
    if (bad)
        return false;
    bool updated = false;
    update_time_opt(request, "time_zone", time_zone, time_zone_offset, kMaxTimeZone,
                    kMinTimeZone, updated);
    if (changed != nullptr)
        *changed = updated;
    return true;
}

// The name is quoted through PeerText before it reaches the trace log, as it may come from a
// request.
bool GlobalConfig::is_domain_exist(const std::string& domain) const
{
    Lock held(mutex_);
    // The name may come from a request: quoted.
    const PeerText quoted(domain);
    if (domains_.count(domain) == 0) {
        RRM_TRACE("Domain \"%s\" not found", quoted.c_str());
        return false;
    }
    RRM_TRACE("Domain \"%s\" success found", quoted.c_str());
    return true;
}

// Throws std::out_of_range in three cases, checked in order: unknown domain, missing pattern,
// missing copy; otherwise returns the domain's copy by value.
DomainConfig GlobalConfig::get_domain_config(const std::string& domain) const
{
    Lock held(mutex_);
    const auto info = domains_.find(domain);
    if (info == domains_.end())
        throw std::out_of_range("Domain not found");
    if (find_pattern(info->second.pattern) == nullptr)
        throw std::out_of_range("Pattern not found");
    const auto copy = domain_configs_.find(domain);
    if (copy == domain_configs_.end())
        throw std::out_of_range("Domain config not found");
    return copy->second;
}

// The offset in seconds as parsed from the domain's time zone, 0 for a domain without one.
int GlobalConfig::get_time_zone(const std::string& domain) const
{
    Lock held(mutex_);
    const auto info = domains_.find(domain);
    if (info == domains_.end())
        throw std::out_of_range("Domain (time zone) not found");
    return info->second.time_zone_offset;
}

// A copy taken under the lock, so the caller reads one consistent set of settings.
ServerSettings GlobalConfig::server() const
{
    Lock held(mutex_);
    return server_;
}

// "common" is found here as well, unlike in is_pattern_exist.
std::optional<DomainConfig> GlobalConfig::get_pattern_config(const std::string& name) const
{
    Lock held(mutex_);
    const DomainConfig* settings = find_pattern(name);
    if (settings == nullptr)
        return std::nullopt;
    return *settings;
}

// Only entries of patterns_ count, so "common" is missing unless the file has a pattern of that
// name.
bool GlobalConfig::is_pattern_exist(const std::string& name) const
{
    Lock held(mutex_);
    return patterns_.count(name) != 0;
}

// Calls f under the lock, first for "common" and then for each used pattern in name order; held
// patterns are skipped.
void GlobalConfig::for_each_pattern(
    const std::function<void(const std::string&, const DomainConfig&)>& f) const
{
    Lock held(mutex_);
    f("common", common_);
    for (const auto& [name, settings] : patterns_)
        f(name, settings);
}

// Calls f under the lock for each runnable domain in name order; held domains are skipped.
void GlobalConfig::for_each_domain_info(
    const std::function<void(const std::string&, const DomainInfo&)>& f) const
{
    Lock held(mutex_);
    for (const auto& [name, info] : domains_)
        f(name, info);
}

void GlobalConfig::for_each_domain_pattern(
    const std::function<void(const std::string&, const std::string&)>& f) const
{
    Lock held(mutex_);
    for (const auto& [name, info] : domains_)
        f(name, info.pattern);
}

// Domains without a copy, such as those whose pattern was missing at load, are skipped here.
void GlobalConfig::for_each_domain_config(
    const std::function<void(const std::string&, const DomainConfig&)>& f) const
{
    Lock held(mutex_);
    for (const auto& [name, settings] : domain_configs_)
        f(name, settings);
}

}  // namespace rrm
