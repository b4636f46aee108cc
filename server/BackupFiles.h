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

// Temporary files of other hosts (or pid namespaces), and those that name
// no host, are removed only once this node has seen them unchanged for this
// long on its own monotonic clock (TemporaryWatch): no writer holds one for
// anything near it. Their times say nothing here: the writer's clock may
// differ from this node's by hours.
constexpr long kTemporaryAgeS = 3600;
constexpr size_t kHostTagLength = 16;

// The writer's host as its temporary files name it: 16 hex digits of a hash
// of the kernel's boot id and this process's pid namespace (and the host
// name). A process id in a file name says whether its writer runs only to
// a process that shares both.
const std::string& host_tag();

// A new backup file of a domain written as it is made, piece by piece: the
// pieces go to a temporary file in the folder, ".backup.<host>.<pid>.XXXXXX"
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

// Removes the temporary files that this host's writers killed half-way
// left in the folder: ".backup.<host>.<pid>.XXXXXX" of this host whose
// process is gone (or is this one: at start-up, before any write). Nothing
// else is touched; a folder that cannot be read is left alone.
void remove_stale_temporaries(const std::string& folder);

// Whether a file name is the temporary file of a writer whose process this
// node cannot see: ".backup.<host>.<pid>.XXXXXX" of another host (or pid
// namespace), and the ".backup.<pid>.XXXXXX" and ".<domain>.json.XXXXXX"
// of earlier versions, which named no host. (Judged by the process id
// alone, a backup node starting on another host deleted the master's
// temporary file while the master wrote it; judged by the file's time
// against this node's clock, one whose clock was ahead did the same.)
bool is_unseen_writers_temporary(const std::string& name);

}  // namespace backup_files
