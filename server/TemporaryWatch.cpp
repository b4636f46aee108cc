/*
 * Deletes the temporary files of a backup folder that is_unseen_writers_temporary accepts once
 * they have stayed unchanged for kTemporaryAgeS of the caller's seconds. `seen_` carries each
 * file's last inode, size and mtime, and since when they have held, from one sweep to the next.
 * The return value is how many files were removed.
 */
#include "TemporaryWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace backup_files {

size_t TemporaryWatch::sweep(const std::string& folder, int64_t steady_s)
{
    // A new folder starts with no ages, so no file inherits another folder's time.
    if (folder != folder_) {
        seen_.clear();
        folder_ = folder;
    }
    DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!dir) {
        seen_.clear();
        return 0;
    }
    std::map<std::string, Seen> now;
    std::vector<std::string> gone;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!is_unseen_writers_temporary(name))
            continue;
        struct stat st {};
        // Symlinks are not followed, and only regular files are watched.
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        Seen look;
        look.inode = static_cast<uint64_t>(st.st_ino);
        look.size = static_cast<int64_t>(st.st_size);
        look.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        look.since_s = steady_s;
        const auto before = seen_.find(name);
        // Any change, including a replaced file with a new inode, restarts its age at `steady_s`.
        // Example: first seen at s, unchanged at s + kTemporaryAgeS, it is removed then.
        if (before != seen_.end() && before->second.inode == look.inode &&
            before->second.size == look.size && before->second.mtime_ns == look.mtime_ns) {
            look.since_s = before->second.since_s;
            if (steady_s - look.since_s >= kTemporaryAgeS) {
                gone.push_back(name);
                continue;
            }
        } else if (before == seen_.end() && now.size() >= kMaxWatched) {
            continue;
        }
        now.emplace(name, look);
    }
    ::closedir(dir);
    // Collected first: removing while the folder is read may skip entries.
    size_t removed = 0;
    for (const std::string& name : gone)
        removed += ::unlink((folder + "/" + name).c_str()) == 0 ? 1 : 0;
    seen_ = std::move(now);
    return removed;
}

}  // namespace backup_files
