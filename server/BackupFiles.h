#pragma once
// The domain backup files of a backup folder: "<domain>.json", each written
// whole through a temporary file of its own that is synced and renamed over
// it, and the temporary files that a killed writer left behind.

#include <cstddef>
#include <string>
#include <string_view>

namespace backup_files {

// "<folder>/<domain>.json".
std::string file_name(const std::string& folder, const std::string& domain);

// A new backup file of a domain written as it is made, piece by piece: the
// pieces go to a temporary file in the folder, ".backup.<pid>.XXXXXX"
// whatever the domain's name (so it fits wherever the backup file's own
// name fits; mode 0640: the files hold the domains' 802.11r keys), through
// a buffer of kBuffer bytes. commit() syncs it, renames it over
// "<domain>.json" and syncs the folder: a reader sees the old file or the
// new one, never a part, also after a power cut. A writer destroyed before
// its commit, or whose step failed, removes its temporary file, and the old
// file keeps its bytes.
class Writer {
public:
    static constexpr size_t kBuffer = 256 * 1024;

    Writer(std::string folder, std::string domain);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates the temporary file: 0, or the errno.
    int open();
    // 0, or the errno of the first failed step (every later call then
    // returns it too).
    int append(std::string_view text);
    int commit();

private:
    int flush();
    void abandon();

    const std::string folder_;
    const std::string domain_;
    std::string temporary_;
    std::string buffer_;
    int fd_ = -1;
    int error_ = 0;
};

// Replaces the domain's backup file by text, as a Writer does in one piece.
// 0, or the errno of the failed step.
int write(const std::string& folder, const std::string& domain, const std::string& text);

// Removes the domain's backup file, and makes the removal last (the folder
// is synced). 0, also when there was no file, or the errno of the unlink.
int remove(const std::string& folder, const std::string& domain);

// Removes the temporary files that writers killed half-way left in the
// folder: ".backup.<pid>.XXXXXX" of a process that is gone (or of this
// one, at start-up), and ".<domain>.json.XXXXXX" of earlier versions.
// Nothing else is touched; a folder that cannot be read is left alone.
void remove_stale_temporaries(const std::string& folder);

}  // namespace backup_files
