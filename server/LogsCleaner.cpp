#include "LogsCleaner.h"

#include "InstanceLock.h"
#include "StartAges.h"

#include <easylogging++.h>

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <tuple>

namespace {

// nftw carries no user pointer; the walk runs on the calling thread, so the
// cleaner that is walking is remembered per thread for the duration of it.
thread_local Logs_Cleaner* walking = nullptr;

int nftw_trampoline(const char* path, const struct stat* st, int type_flag, struct FTW* ftw)
{
    return walking ? walking->collect_file(path, st, type_flag, ftw) : -1;
}

template <typename... Parts>
std::string text_of(const Parts&... parts)
{
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// The place of a dated log file among the roll-overs ("YYYY.MM.DD_HH.MM.SS"
// and an optional "_N" before ".log"): the stamp's digits, then N. Files of
// any other name sort after the dated ones of their second.
std::pair<uint64_t, uint64_t> roll_order_of(const std::string& path)
{
    constexpr std::pair<uint64_t, uint64_t> kOther{UINT64_MAX, UINT64_MAX};
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    static const char kShape[] = "dddd.dd.dd_dd.dd.dd";
    constexpr size_t kStamp = sizeof kShape - 1;
    if (name.size() < kStamp + 4 || name.compare(name.size() - 4, 4, ".log") != 0)
        return kOther;
    uint64_t stamp = 0;
    for (size_t i = 0; i < kStamp; ++i) {
        const char c = name[i];
        if (kShape[i] != 'd') {
            if (c != kShape[i])
                return kOther;
        } else if (c < '0' || c > '9') {
            return kOther;
        } else {
            stamp = stamp * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    const size_t end = name.size() - 4;
    if (end == kStamp)
        return {stamp, 0};
    if (name[kStamp] != '_' || end - kStamp < 2 || end - kStamp > 6)
        return kOther;
    uint64_t n = 0;
    for (size_t i = kStamp + 1; i < end; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return kOther;
        n = n * 10 + static_cast<uint64_t>(name[i] - '0');
    }
    return {stamp, n};
}

int64_t steady_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

std::string mtime_text(time_t t)
{
    char buf[64];
    if (!ctime_r(&t, buf))
        return std::string();
    std::string text(buf);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

}  // namespace

Logs_Cleaner::Logs_Cleaner(uint64_t max_files_count_, uint64_t max_folder_size_,
                           uint64_t max_files_age_, const std::string& folder_,
                           const std::string& current_file_)
    : max_files_count(max_files_count_),
      max_folder_size(max_folder_size_),
      max_files_age(max_files_age_),
      folder(folder_),
      current_file(current_file_),
      start_steady_s(steady_seconds() - rrm::seconds_since_start())
{
}

Logs_Cleaner::~Logs_Cleaner() = default;

uint64_t Logs_Cleaner::clamp_files_count(uint64_t files)
{
    return std::min(files, kMaxFilesCount);
}

uint64_t Logs_Cleaner::clamp_folder_size(uint64_t mib)
{
    if (mib == 0)
        return 0;
    // Compared in MiB first: a huge (or negative, read as unsigned) value
    // must not wrap around to 0 and silently switch the limit off.
    if (mib > (kMaxFolderSize >> 20))
        return kMaxFolderSize;
    return std::max(mib << 20, kMinFolderSize);
}

uint64_t Logs_Cleaner::clamp_files_age(uint64_t hours)
{
    return std::min(hours, kMaxFilesAge);
}

int Logs_Cleaner::collect_file(const char* path, const struct stat* st, int type_flag,
                               struct FTW*)
{
    if (type_flag != FTW_F || !st || !S_ISREG(st->st_mode) || current_file == path)
        return 0;
    // The running instance's lock (server/InstanceLock) is no log: removed,
    // a second instance would find no lock to stop it.
    const char* name = std::strrchr(path, '/');
    if (std::strcmp(name ? name + 1 : path, InstanceLock::kFileName) == 0)
        return 0;
    FileInfo info;
    info.path = path;
    info.size = static_cast<uint64_t>(st->st_size);
    info.mtime = static_cast<int64_t>(st->st_mtime);
    info.mtime_text = mtime_text(st->st_mtime);
    info.mtime_ns = static_cast<int64_t>(st->st_mtim.tv_nsec);
    info.roll_order = roll_order_of(info.path);
    folder_size += info.size;
    files.push_back(std::move(info));
    return 0;
}

void Logs_Cleaner::scan()
{
    files.clear();
    folder_size = 0;
    files_count = 0;
    Logs_Cleaner* outer = walking;
    walking = this;
    // A folder that is missing or unreadable simply yields no files.
    nftw(folder.c_str(), nftw_trampoline, 64, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
    walking = outer;
    files_count = files.size();
}

void Logs_Cleaner::clean()
{
    clean_holding_records();
    write_records(take_held_records());
}

void Logs_Cleaner::clean_holding_records()
{
    // Oldest first by whole seconds, then, within a second, in the order
    // the roll-overs made the dated files: a stream of records rolls the log
    // over many times a second, and the newest records must be the last to
    // go.
    std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
        return std::tie(a.mtime, a.roll_order, a.mtime_ns, a.path) <
               std::tie(b.mtime, b.roll_order, b.mtime_ns, b.path);
    });
    to_remove_by_files_count();
    to_remove_by_files_age();
    to_remove_by_folder_size();
    remove_files();
    to_remove.clear();
    files.clear();
}

std::vector<Logs_Cleaner::HeldRecord> Logs_Cleaner::take_held_records()
{
    std::vector<HeldRecord> records;
    records.swap(held_records);
    return records;
}

void Logs_Cleaner::write_records(const std::vector<HeldRecord>& records)
{
    for (const HeldRecord& r : records)
        el::base::Writer(r.warning ? el::Level::Warning : el::Level::Info, __FILE__, r.line, r.func)
                .construct(1, el::base::consts::kDefaultLoggerId)
            << r.text;
}

void Logs_Cleaner::record(int line, const char* func, std::string text, bool warning)
{
    held_records.push_back(HeldRecord{line, func, std::move(text), warning});
}

int Logs_Cleaner::scan_and_clean()
{
    scan();
    if (files_count > 0)
        clean();
    return 0;
}

void Logs_Cleaner::to_remove_by_files_count()
{
    if (max_files_count == 0 || files.size() <= max_files_count)
        return;
    const size_t excess = files.size() - max_files_count;
    record(__LINE__, __func__,
           text_of("Files count limit exceeded, prepare to remove ", excess, " files."));
    auto end = files.begin() + static_cast<std::ptrdiff_t>(excess);
    std::move(files.begin(), end, std::back_inserter(to_remove));
    files.erase(files.begin(), end);
}

void Logs_Cleaner::to_remove_by_files_age()
{
    if (max_files_age == 0)
        return;
    const time_t now = std::time(nullptr);
    const int64_t max_age = static_cast<int64_t>(max_files_age) * 3600;
    const int64_t limit = static_cast<int64_t>(now) - max_age;
    // A wall clock far ahead at start-up makes every file of the earlier
    // runs old at once (the files of this run are dated by it): those would
    // all go, and with them what tells of the fault. The count and size
    // limits still hold the folder.
    rrm::StartAges before_start(now, steady_seconds() - start_steady_s, max_age);
    for (const auto& file : files)
        before_start.add(file.mtime, file.mtime < limit);
    if (before_start.clock_ahead()) {
        if (!age_held)
            record(__LINE__, __func__,
                   text_of("Files age limit (", max_files_age, "h) held back: it would remove all ",
                           before_start.old(),
                           " files from before this start, which were older than that when it "
                           "started; the wall clock looks wrong"),
                   true);
        age_held = true;
        return;
    }
    age_held = false;
    std::vector<FileInfo> kept;
    kept.reserve(files.size());
    for (auto& file : files) {
        if (file.mtime < limit) {
            record(__LINE__, __func__,
                   text_of("Prepare to remove too old file (mod time > ", max_files_age, "h) - '",
                           file.path, "',' ", file.size, "B, ", file.mtime_text));
            to_remove.push_back(std::move(file));
        } else {
            kept.push_back(std::move(file));
        }
    }
    files.swap(kept);
}

void Logs_Cleaner::to_remove_by_folder_size()
{
    if (max_folder_size == 0)
        return;
    // Files that the count and age steps already chose are on their way out
    // and no longer weigh on the folder.
    uint64_t remaining = folder_size;
    for (const auto& file : to_remove)
        remaining -= std::min(remaining, file.size);
    if (remaining <= max_folder_size)
        return;
    uint64_t excess = remaining - max_folder_size;
    size_t taken = 0;
    while (excess > 0 && taken < files.size()) {
        FileInfo& file = files[taken++];
        record(__LINE__, __func__,
               text_of("Decreasing folder size, prepare to remove '", file.path, "', ", file.size,
                       "B, ", file.mtime_text));
        excess -= std::min(excess, file.size);
        to_remove.push_back(std::move(file));
    }
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(taken));
}

void Logs_Cleaner::remove_files()
{
    std::vector<FileInfo> not_removed;
    for (auto& file : to_remove) {
        record(__LINE__, __func__,
               text_of("Removing file '", file.path, "', size ", file.size, "B, modded - ",
                       file.mtime_text));
        if (std::remove(file.path.c_str()) != 0)
            not_removed.push_back(std::move(file));
    }
    to_remove.swap(not_removed);
    if (to_remove.empty())
        return;
    record(__LINE__, __func__, "Not removed files:");
    for (const auto& file : to_remove)
        record(__LINE__, __func__,
               text_of("'", file.path, "', size ", file.size, "B, modded - ", file.mtime_text));
}
