#include "VrrpWorker.h"

#include "AppLog.h"
#include "BackupFileReader.h"
#include "BackupFiles.h"
#include "BackupForms.h"
#include "Config.h"
#include "JsonReader.h"
#include "JsonWriter.h"
#include "Log.h"
#include "RRM.h"
#include "RrmWorker.h"
#include "Version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

std::string compact(const yajson::JsonValue& value)
{
    yajson::SerializeOptions options;
    options.indent = -1;
    return yajson::serialize(options, value);
}

// The backup folder must be named and exist; a missing one is created (one
// level, as the parent is expected to exist).
bool usable_backup_folder(const std::string& path)
{
    if (path.empty())
        return false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return true;
    ::mkdir(path.c_str(), 0750);
    return ::stat(path.c_str(), &st) == 0;
}

bool ends_with(const std::string& text, const char* tail)
{
    const size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

VrrpWorker::VrrpWorker(rrm::RRM* registry_, rrm::GlobalConfig* config_)
    : rrm::Api(registry_), config(config_)
{
    backup_callback = [this] { make_domains_backup(); };
    // Leftovers of a writer killed half-way (this folder is ours only with
    // VRRP on).
    const rrm::ServerSettings settings = config->server();
    if (settings.vrrp_enabled)
        backup_files::remove_stale_temporaries(settings.vrrp_backup_path);
}

VrrpWorker::~VrrpWorker()
{
    stop_backup_thread();
}

void VrrpWorker::start_backup_thread()
{
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (backup_thread.joinable())
        return;
    thread_stop = false;
    requests.start();
    backup_thread = std::thread([this] { backup_thread_loop(); });
    thread_running = true;
}

void VrrpWorker::stop_backup_thread()
{
    // Nothing more is queued; what waits is dropped (its front end is
    // stopping), a request being carried out ends first.
    requests.stop();
    {
        std::lock_guard<std::mutex> lock(thread_mutex);
        thread_stop = true;
        thread_running = false;
    }
    thread_wake.notify_all();
    if (backup_thread.joinable())
        backup_thread.join();
}

bool VrrpWorker::serving()
{
    std::lock_guard<std::mutex> lock(thread_mutex);
    return thread_running;
}

void VrrpWorker::backup_thread_loop()
{
    std::unique_lock<std::mutex> lock(thread_mutex);
    while (!thread_stop) {
        thread_wake.wait_for(lock, std::chrono::milliseconds(kPollMs),
                             [this] { return thread_stop || requests_arrived; });
        if (thread_stop)
            break;
        requests_arrived = false;
        lock.unlock();
        // A request queued meanwhile sets the flag again: it is seen at the
        // next pass without waiting.
        requests.run_queued();
        try {
            poll_timers();
            sweep_temporaries();
        } catch (const std::exception& e) {
            // Out of memory for one large domain, say: the next run may fit.
            APP_LOG(Error) << "Backup run failed: " << e.what();
        }
        lock.lock();
    }
}

void VrrpWorker::sweep_temporaries()
{
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (last_sweep_s != INT64_MIN && now - last_sweep_s < kTemporarySweepS)
        return;
    last_sweep_s = now;
    // This folder is ours only with VRRP on.
    const rrm::ServerSettings settings = config->server();
    const std::string folder = settings.vrrp_enabled ? settings.vrrp_backup_path : std::string();
    const size_t watched = temporaries.watched();
    const size_t removed = temporaries.sweep(folder, now);
    if (removed != 0)
        APP_LOG(Info) << "Backup folder \"" << folder << "\": removed " << removed
                      << " temporary file(s) of other writers, seen unchanged for "
                      << backup_files::kTemporaryAgeS << " s";
    if (temporaries.watched() != watched)
        APP_LOG(Debug) << "Backup folder \"" << folder << "\": " << temporaries.watched()
                       << " temporary file(s) of other writers watched";
}

std::shared_ptr<SwitchQueue::Client> VrrpWorker::switch_client(std::function<void()> wake)
{
    return requests.client(std::move(wake));
}

VrrpWorker::Kind VrrpWorker::kind_of(const rrm::JsonReader& request)
{
    // The command processor's order: "cfg", else "rrm", else "vrrp".
    if (request.has("cfg")) {
        // A set of the server section restarts every worker and closes
        // every AP connection with the AP transport, on the thread that
        // carries it: seconds for ten thousand APs, during which that
        // thread would serve no other request. Its reply still comes once
        // the restart is over, the new settings in force.
        const rrm::JsonReader command = request.child("cfg");
        const bool server_change = command.get_string_view("operation") == "set" &&
                                   command.get_string_view("level") == "global";
        return server_change ? Kind::ServerChange : Kind::Command;
    }
    if (request.has("rrm") || !request.has("vrrp"))
        return Kind::Other;
    return request.child("vrrp").has("role") ? Kind::Role : Kind::Other;
}

bool VrrpWorker::would_queue(const rrm::JsonReader& request)
{
    const Kind kind = kind_of(request);
    return serving() && (kind == Kind::Role || kind == Kind::ServerChange ||
                         (kind == Kind::Command && requests.owed()));
}

SwitchQueue::Turn VrrpWorker::take_turn(const std::shared_ptr<SwitchQueue::Client>& client,
                                        const PeerAddress& peer,
                                        const std::shared_ptr<const rrm::JsonReader>& request)
{
    const Kind kind = kind_of(*request);
    if (kind == Kind::Other || !client || !serving())
        return SwitchQueue::Turn();
    // Carried out as the front end would: the command processor's
    // dispatch, under the management command lock it takes.
    return requests.take(
        client, peer, [this, request] { return rrm::Api::process_request(*request); },
        kind == Kind::Role || kind == Kind::ServerChange);
}

char* VrrpWorker::process_vrrp_role_request(const std::string& text)
{
    return process_request(text);
}

namespace {

// A state line longer than this is no role word: its rest is not read.
constexpr size_t kStateLineMax = 64;

// The first line of the state file, at most kStateLineMax bytes of it. The
// path is a setting any operator may change: a named pipe or a device there
// must neither block the start nor fill the memory, so only a regular file
// is read, and never waited for.
bool read_state_line(const std::string& path, std::string& line)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    char text[kStateLineMax + 1];
    size_t got = 0;
    while (got < sizeof text) {
        const ssize_t n = ::read(fd, text + got, sizeof text - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    line.assign(text, got);
    line = line.substr(0, line.find('\n'));
    return true;
}

}  // namespace

void VrrpWorker::set_vrrp_role_on_start()
{
    const rrm::ServerSettings settings = config->server();
    if (!settings.vrrp_enabled)
        return;
    int role = 1;
    std::string line;
    if (!read_state_line(settings.vrrp_state_file, line))
        APP_LOG(Error) << "Error opening VRRP state file " << settings.vrrp_state_file;
    else
        role = line == "BACKUP" ? 0 : 1;
    if (!request_role(role))
        APP_LOG(Error) << "Api request to set VRRP role " << rrm::vrrp_role_to_string(role)
                       << " failed.";
}

bool VrrpWorker::request_role(int role)
{
    if (!config->server().vrrp_enabled)
        return false;
    std::function<void(const Restore&)> backups;
    if (role == 1 && registry->get_vrrp_role() == 0)
        backups = backup_files();
    registry->update_vrrp_role_from(role, backups);
    return true;
}

std::function<void(const VrrpWorker::Restore&)> VrrpWorker::backup_files()
{
    return [this](const Restore& restore) { for_each_backup(restore); };
}

char* VrrpWorker::make_failure_reply(const char* error) const
{
    rrm::JsonWriter reply(kReplyVersion);
    reply.add_string("wendara_version", rrm::WENDARA_VERSION);
    reply.add_string("server", config->hostname().c_str());
    reply.add_string("status", "failure");
    reply.add_string("error", error);
    char* text = ::strdup(reply.to_string());
    if (text == nullptr)
        throw std::bad_alloc();
    return text;
}

char* VrrpWorker::process_request(const std::string& text)
{
    if (!config->server().vrrp_enabled)
        return make_failure_reply("VRRP is disabled, ignore request");
    const int current = registry->get_vrrp_role();
    // Parsed once: the request's own "domains" are restored from this form.
    const rrm::JsonReader request(text.c_str());
    if (request.is_null())
        return make_failure_reply("error parsing json request");
    // Without "domains" of its own, a switch to master restores the backup
    // files, one at a time as it goes.
    std::function<void(const Restore&)> backups;
    if (std::strcmp(request.get_string("role"), "master") == 0 && current == 0) {
        config->reload();
        backups = backup_files();
    }
    char* reply = process_vrrp_command(*registry, request, backups);
    return reply ? reply : make_failure_reply("api request failed");
}

void VrrpWorker::schedule_domain_backup(const std::string& domain)
{
    std::lock_guard<std::mutex> lock(mutex);
    const rrm::ServerSettings settings = config->server();
    if (!settings.vrrp_enabled)
        return;
    pending_domains.insert(domain);
    const int64_t bound = int64_t{kMaxPushBackTimeouts} * std::max(settings.vrrp_timeout, 0);
    timers.restart_timer([this] { backup_due = true; }, kBackupTimerId,
                         changes.next(timers.now(), settings.vrrp_timeout, bound));
}

void VrrpWorker::poll_timers()
{
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        timers.poll();
        due = backup_due;
        backup_due = false;
    }
    if (due)
        backup_callback();
}

std::set<std::string> VrrpWorker::pending() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return pending_domains;
}

int VrrpWorker::retry_delay() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return retry_delay_s;
}

void VrrpWorker::retry_later(const std::set<std::string>& domains, bool write_failed)
{
    std::lock_guard<std::mutex> lock(mutex);
    const rrm::ServerSettings settings = config->server();
    if (!settings.vrrp_enabled)
        return;
    pending_domains.insert(domains.begin(), domains.end());
    // A write that failed fails the same way a quiet period later when the
    // cause is a folder that is a file or read-only: tried again further
    // and further apart. Anything else (an AP caught moving while it was
    // read) is retried after one quiet period.
    int delay = std::max(1, settings.vrrp_timeout);
    if (write_failed) {
        retry_delay_s = retry_delay_s == 0 ? delay : std::min(2 * retry_delay_s, kMaxRetryDelay);
        delay = std::max(delay, retry_delay_s);
        APP_LOG(Debug) << "Backup of " << domains.size() << " domain(s) retried in " << delay
                       << " s";
    }
    // A change since the run took its domains has armed the run already:
    // arming it again pushes it back, but not past that change's bound.
    if (changes.waiting()) {
        const int64_t bound = int64_t{kMaxPushBackTimeouts} * std::max(settings.vrrp_timeout, 0);
        delay = changes.next(timers.now(), delay, bound);
    }
    timers.restart_timer([this] { backup_due = true; }, kBackupTimerId, delay);
}

void VrrpWorker::write_pending_backups()
{
    make_domains_backup();
}

void VrrpWorker::carried_over(const std::vector<std::string>& domains)
{
    std::lock_guard<std::mutex> lock(mutex);
    const rrm::ServerSettings settings = config->server();
    if (!settings.vrrp_enabled || domains.empty())
        return;
    // Kept although their files could not be written: memory holds what
    // the files do not, and the files follow once they can be written.
    size_t unsaved = 0;
    std::string first;
    for (const std::string& domain : domains) {
        const auto failing = failing_domains.find(domain);
        const bool folder = folder_failing && pending_domains.count(domain) != 0;
        if (failing == failing_domains.end() && !folder)
            continue;
        if (unsaved++ != 0)
            continue;
        first = rrm::PeerText(domain).c_str();
        if (failing != failing_domains.end())
            first += ", error code: " + std::to_string(failing->second);
        else
            first += std::string(", backup_path ") +
                     rrm::PeerText(settings.vrrp_backup_path).c_str() + " invalid";
    }
    if (unsaved != 0)
        APP_LOG(Warning) << unsaved
                         << " domain(s) kept from memory whose backup file could not be written "
                            "(the first: "
                         << first << "); each is written once it can be";
    // Due as after a change of each: the folder may be another one now, or
    // VRRP just turned on, and a file may have been removed meanwhile.
    pending_domains.insert(domains.begin(), domains.end());
    const int64_t bound = int64_t{kMaxPushBackTimeouts} * std::max(settings.vrrp_timeout, 0);
    timers.restart_timer([this] { backup_due = true; }, kBackupTimerId,
                         changes.next(timers.now(), settings.vrrp_timeout, bound));
}

void VrrpWorker::remove_backup(const std::string& domain)
{
    const rrm::ServerSettings settings = config->server();
    if (!settings.vrrp_enabled || domain.empty())
        return;
    // A run that read the domain before it went writes its file first.
    std::lock_guard<std::mutex> run(run_mutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending_domains.erase(domain);
        failing_domains.erase(domain);
    }
    const int error = backup_files::remove(settings.vrrp_backup_path, domain);
    if (error != 0)
        APP_LOG(Error) << "Removing backup file "
                       << rrm::PeerText(backup_files::file_name(settings.vrrp_backup_path, domain))
                              .c_str()
                       << " failed with error code: " << error << " (" << std::strerror(error)
                       << ").";
}

void VrrpWorker::make_domains_backup()
{
    std::lock_guard<std::mutex> run(run_mutex);
    const std::string folder = config->server().vrrp_backup_path;
    std::set<std::string> domains;
    {
        std::lock_guard<std::mutex> lock(mutex);
        domains.swap(pending_domains);
        changes.reset();
    }
    const bool usable = usable_backup_folder(folder);
    bool was_failing = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        was_failing = folder_failing;
        folder_failing = !usable;
    }
    if (!usable) {
        if (!was_failing)
            APP_LOG(Error) << "backup_path " << folder << " invalid";
        retry_later(domains, true);
        return;
    }
    if (was_failing)
        APP_LOG(Info) << "backup_path " << folder << " usable again";
    std::set<std::string> again;
    std::set<std::string> retried;
    bool written = false;
    bool failed = false;
    for (const std::string& domain : domains) {
        DomainRun result;
        try {
            result = write_domain_backup(domain, folder);
        } catch (const std::exception& e) {
            // The domain's file keeps its last bytes; the others go on.
            result.error = ENOMEM;
            APP_LOG(Error) << "Backup of domain " << rrm::PeerText(domain).c_str()
                           << " not written: " << e.what();
        }
        if (result.gone)
            continue;
        const std::string file = backup_files::file_name(folder, domain);
        bool streak = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (result.error != 0)
                streak = !failing_domains.insert_or_assign(domain, result.error).second;
            else
                streak = failing_domains.erase(domain) != 0;
        }
        if (result.error != 0) {
            if (!streak)
                APP_LOG(Error) << "Error writing backup file for domain " << domain
                               << " failed with error code: " << result.error
                               << ". Filename: " << file;
            again.insert(domain);
            failed = true;
            continue;
        }
        if (streak)
            APP_LOG(Info) << "Backup file for domain " << domain
                          << " written again. Filename: " << file;
        written = true;
        if (result.left_out != 0) {
            // Its leaving is a change of its own as a rule; the file is made
            // again a quiet period later all the same.
            APP_LOG(Info) << "Backup of domain " << rrm::PeerText(domain).c_str() << ": "
                          << result.left_out
                          << " AP(s) left the domain while it was read and are left out (the "
                             "first: "
                          << result.first_left_out << "); written again a quiet period later";
            retried.insert(domain);
        }
    }
    if (written && !failed) {
        std::lock_guard<std::mutex> lock(mutex);
        retry_delay_s = 0;
    }
    // One arming for both: a write that failed keeps its back-off.
    again.insert(retried.begin(), retried.end());
    if (!again.empty())
        retry_later(again, failed);
}

VrrpWorker::DomainRun VrrpWorker::write_domain_backup(const std::string& domain,
                                                      const std::string& folder)
{
    DomainRun result;
    const std::shared_ptr<rrm::Worker> worker = domain.empty() ? nullptr : registry->find_worker(domain);
    auto* domain_worker = dynamic_cast<rrm::RrmWorker*>(worker.get());
    if (domain_worker == nullptr) {
        // No worker: nothing of the domain to keep; its next worker
        // schedules its own backup.
        result.gone = true;
        return result;
    }
    return write_domain_file(*domain_worker, domain, rrm::read_backup_head(*domain_worker), folder);
}

VrrpWorker::DomainRun VrrpWorker::write_domain_file(rrm::RrmWorker& worker,
                                                    const std::string& domain,
                                                    const rrm::BackupHead& head,
                                                    const std::string& folder)
{
    DomainRun result;
    backup_files::Writer file(folder, domain);
    int error = file.open();
    const std::string start = "{\"name\":" + compact(yajson::JsonValue::make_string(domain)) +
                              ",\"rrm-status\":" + std::to_string(head.rrm_status) +
                              ",\"fbt-status\":" + std::to_string(head.fbt_status) +
                              (head.daily_run_day ? std::string(",\"") +
                                                        rrm::DomainBackup::kDailyRunDay + "\":" +
                                                        std::to_string(*head.daily_run_day)
                                                  : std::string());
    if (error == 0)
        error = file.append(start);
    std::string element;
    for (int list = 0; list < 3 && error == 0; ++list) {
        error = file.append(std::string(",\"") + rrm::DomainBackup::kLists[list] + "\":[");
        bool first = true;
        for (const rrm::MacAddress& mac : head.lists[list]) {
            if (error != 0)
                break;
            if (!rrm::read_backup_ap(worker, list, mac, element)) {
                if (result.left_out++ == 0)
                    result.first_left_out = rrm::mac_to_string(mac);
                continue;
            }
            if (!first)
                error = file.append(",");
            first = false;
            if (error == 0)
                error = file.append(element);
            std::string().swap(element);
        }
        if (error == 0)
            error = file.append("]");
    }
    if (error == 0)
        error = file.append("}");
    if (error == 0)
        error = file.commit();
    result.error = error;
    return result;
}

void VrrpWorker::for_each_backup(const Restore& restore)
{
    const std::string folder = config->server().vrrp_backup_path;
    if (!usable_backup_folder(folder)) {
        APP_LOG(Error) << "backup_path " << folder << " invalid";
        return;
    }
    // The names first: a restore may take long, and the folder may change
    // meanwhile (a file is only ever replaced whole).
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
        if (!dir) {
            const int error = errno;
            APP_LOG(Error) << "Opening backup folder " << folder
                           << " failed with error code: " << error << " ("
                           << std::strerror(error) << ").";
            return;
        }
        while (dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (name[0] == '.' && !ends_with(name, ".json"))
                continue;
            names.push_back(name);
        }
    }
    // A domain's own file wins over a copy under another name, whatever the
    // folder's order: a stale copy that came first used to be restored, and
    // the next backup run wrote it over the domain's own file.
    std::vector<std::string> others;
    for (const std::string& name : names) {
        bool deferred = false;
        try {
            restore_file(folder + "/" + name, restore, name, &deferred);
        } catch (const std::exception& e) {
            // Out of memory for one large file, say: the next ones may fit.
            APP_LOG(Error) << "Backup file " << rrm::PeerText(folder + "/" + name).c_str()
                           << " not restored: " << e.what();
        }
        if (deferred)
            others.push_back(name);
    }
    for (const std::string& name : others) {
        try {
            restore_file(folder + "/" + name, restore, std::string(), nullptr);
        } catch (const std::exception& e) {
            APP_LOG(Error) << "Backup file " << rrm::PeerText(folder + "/" + name).c_str()
                           << " not restored: " << e.what();
        }
    }
}

bool VrrpWorker::restore_file(const std::string& file, const Restore& restore,
                              const std::string& own_name, bool* deferred)
{
    std::string error;
    std::unique_ptr<BackupFileReader> backup = BackupFileReader::open(file, error);
    if (!backup) {
        APP_LOG(Error) << error;
        return false;
    }
    if (!own_name.empty() && backup->name() + ".json" != own_name) {
        if (deferred)
            *deferred = true;
        return false;
    }
    if (!restore(*backup)) {
        if (!backup->error().empty())
            APP_LOG(Error) << backup->error();
        else
            APP_LOG(Error) << "Backup file " << rrm::PeerText(file).c_str()
                           << ": its domain was not restored.";
        return false;
    }
    return true;
}

