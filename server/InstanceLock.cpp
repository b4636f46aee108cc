#include "InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

std::string folder_of(const std::string& file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : file.substr(0, slash);
}

pid_t read_pid(int fd)
{
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

}  // namespace

InstanceLock::InstanceLock(std::string path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock()
{
    if (fd_ < 0)
        return;
    // Removed while still held: an instance that opens the name after this
    // makes a new file and takes its lock at once.
    ::unlink(path_.c_str());
    ::close(fd_);
}

InstanceLock::Result InstanceLock::acquire()
{
    ::mkdir(folder_of(path_).c_str(), 0755);
    // A few tries: the file may be removed by the instance that is ending
    // between our open and our lock, and a lock on a removed file locks
    // nothing anyone else sees.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Never through a link (another file would be locked and written),
        // and never waiting on a named pipe put there.
        const int fd =
            ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            error_ = std::string("cannot open ") + path_ + ": " + std::strerror(errno);
            return Result::Unusable;
        }
        struct stat kind {};
        if (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
            error_ = path_ + " is not a regular file";
            ::close(fd);
            return Result::Unusable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                holder_ = read_pid(fd);
                ::close(fd);
                return Result::Taken;
            }
            error_ = std::string("cannot lock ") + path_ + ": " + std::strerror(error);
            ::close(fd);
            return Result::Unusable;
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0 || ::stat(path_.c_str(), &named) != 0 ||
            held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        fd_ = fd;
        holder_ = ::getpid();
        const std::string text = std::to_string(holder_) + "\n";
        if (::ftruncate(fd_, 0) != 0 ||
            ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            // The lock holds all the same; only the message of a second
            // instance lacks the number.
        }
        return Result::Held;
    }
    error_ = std::string("cannot lock ") + path_ + ": it keeps being replaced";
    return Result::Unusable;
}
