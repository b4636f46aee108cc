#pragma once
// One server per machine: the program's fixed locations (the configuration
// under /etc/tavik-wendara, the log under /var/log/tavik-wendara) are one
// instance's. A second instance started by mistake used to move the running
// one's live log file to a dated name and rewrite the configuration file
// before it failed on the ports. It now finds first that another instance
// runs, through an advisory lock (flock) on a file beside the log, taken
// before anything is touched, and stops. A lock that cannot be taken (its
// file a directory, a link or a pipe; the folder read-only) stops the start
// as well: nothing then tells whether another instance runs.

#include <sys/types.h>

#include <string>

class InstanceLock {
public:
    // Beside the log file, in the program's own folder of a fixed location:
    // the lock guards the log's renames first of all. The log folder's
    // cleaner leaves a file of this name alone.
    static constexpr const char* kFileName = "wendara.lock";
    static constexpr const char* kDefaultPath = "/var/log/tavik-wendara/wendara.lock";

    enum class Result {
        Held,      // this process holds the lock
        Taken,     // another process holds it (holder() tells which, when known)
        Unusable,  // the lock file cannot be opened or locked (error() tells why)
    };

    explicit InstanceLock(std::string path = kDefaultPath);
    // Gives the lock up: the file is removed, then closed.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock without waiting; the holder's process id is written into
    // the file. The folder is made when missing. The file is opened only as
    // a regular file, never through a symbolic link.
    Result acquire();
    // The process id the file names (0 when unknown).
    pid_t holder() const { return holder_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    const std::string path_;
    int fd_ = -1;
    pid_t holder_ = 0;
    std::string error_;
};
