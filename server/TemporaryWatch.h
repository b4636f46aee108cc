#pragma once
// What this node has seen of the temporary files in a backup folder whose
// writers it cannot see (backup_files::is_unseen_writers_temporary): a
// file goes once it has been seen unchanged for kTemporaryAgeS on this
// node's monotonic clock. Neither the file's times nor this node's wall
// clock decide: two hosts' clocks may differ by hours, and a node started
// with its clock ahead took a temporary being written for an old one.

#include "BackupFiles.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace backup_files {

class TemporaryWatch {
public:
    // New files are taken into watch while fewer than this many are
    // watched; others are looked at once some of those are gone.
    static constexpr size_t kMaxWatched = 1024;

    // One look at the folder at `steady_s` (seconds of a monotonic clock):
    // a file not watched yet, or changed since (size, modification time,
    // inode), is watched from now; one unchanged since kTemporaryAgeS ago
    // or longer is removed; files gone are forgotten. A folder that cannot
    // be read forgets everything. Returns how many files it removed.
    size_t sweep(const std::string& folder, int64_t steady_s);

    size_t watched() const { return seen_.size(); }

private:
    struct Seen {
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t mtime_ns = 0;
        int64_t since_s = 0;  // unchanged since then
    };
    std::string folder_;
    std::map<std::string, Seen> seen_;
};

}  // namespace backup_files
