#pragma once
// The program's log as it grows, read a piece at a time, for tests that
// read a long run's log again and again.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The program's log as it grows, read a piece at a time, without the
// transport library's own lines and the echoes of management requests
// (most of its bytes, which the checks never look at). It follows the log
// file over the program's restart, which gives the file a dated name.
class LogTail {
public:
    explicit LogTail(std::string path) : path_(std::move(path)) {}
    ~LogTail()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LogTail(const LogTail&) = delete;
    LogTail& operator=(const LogTail&) = delete;

    std::string text()
    {
        std::lock_guard<std::mutex> g(m_);
        for (;;) {
            if (fd_ < 0) {
                fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
                struct stat st;
                if (fd_ < 0 || ::fstat(fd_, &st) != 0)
                    return text_;
                inode_ = st.st_ino;
            }
            read_on();
            struct stat named;
            if (::stat(path_.c_str(), &named) == 0 && named.st_ino == inode_)
                return text_;
            // Renamed: what it holds is whole; the next file is read next.
            read_on();
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    void read_on()
    {
        char buf[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return;
            partial_.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string_view line(partial_.data() + start, end + 1 - start);
                if (line.find("libwebsocket-debug>") == std::string_view::npos &&
                    line.find("REQUEST STR") == std::string_view::npos)
                    text_.append(line);
            }
            partial_.erase(0, start);
        }
    }

    std::string path_;
    std::mutex m_;
    int fd_ = -1;
    ino_t inode_ = 0;
    std::string partial_;
    std::string text_;
};

// The Error records of `text` from offset `from` on that contain none of
// `allowed`, one a line (at most some 4,000 bytes of them).
inline std::string unexplained_errors(const std::string& text, size_t from,
                                      const std::vector<std::string>& allowed)
{
    std::string unexpected;
    for (size_t at = text.find("ERROR ", from); at != std::string::npos;
         at = text.find("ERROR ", at + 1)) {
        if (at > 0 && text[at - 1] != '\n')
            continue;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        bool ok = false;
        for (const std::string& a : allowed)
            ok = ok || line.find(a) != std::string::npos;
        if (!ok && unexpected.size() < 4000)
            unexpected += line + "\n";
    }
    return unexpected;
}

}  // namespace testsupport
