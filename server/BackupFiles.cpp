#include "BackupFiles.h"

#include "FolderFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace backup_files {

namespace {

constexpr char kTemporaryPrefix[] = ".backup.";
constexpr size_t kRandomPart = 6;  // the XXXXXX of mkostemp

bool write_whole(int fd, std::string_view text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool all_digits(const std::string& text)
{
    return !text.empty() && text.size() <= 10 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// The six characters that mkostemp puts in place of XXXXXX.
bool random_part(const std::string& text)
{
    if (text.size() != kRandomPart)
        return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool hex_tag(const std::string& text)
{
    return text.size() == kHostTagLength &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// 64-bit FNV-1a.
uint64_t fnv1a(const std::string& text, uint64_t hash = 14695981039346656037ull)
{
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string read_first_line(const char* path)
{
    std::string line;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return line;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0)
        line.assign(buf, static_cast<size_t>(n));
    return line.substr(0, line.find('\n'));
}

// Whose temporary file a name is: none (no temporary's name), this host's
// writer with process id `pid`, or a writer this node cannot see (another
// host's, or pid namespace's; an earlier version's, which named no host).
enum class Owner { None, ThisHost, Unseen };

Owner owner_of(const std::string& name, long& pid)
{
    if (name.size() < 2 || name[0] != '.' || ends_with(name, ".json"))
        return Owner::None;
    const size_t dot = name.rfind('.');
    if (dot == 0 || !random_part(name.substr(dot + 1)))
        return Owner::None;
    const std::string head = name.substr(0, dot);
    const std::string prefix = kTemporaryPrefix;
    if (head.compare(0, prefix.size(), prefix) == 0) {
        const std::string rest = head.substr(prefix.size());
        const size_t sep = rest.find('.');
        if (sep == std::string::npos)
            return all_digits(rest) ? Owner::Unseen : Owner::None;
        const std::string tag = rest.substr(0, sep);
        const std::string digits = rest.substr(sep + 1);
        if (!hex_tag(tag) || !all_digits(digits))
            return Owner::None;
        if (tag != host_tag())
            return Owner::Unseen;
        pid = std::strtol(digits.c_str(), nullptr, 10);
        return Owner::ThisHost;
    }
    // ".<domain>.json.XXXXXX", named after the domain by earlier versions.
    return head.size() > 6 && ends_with(head, ".json") ? Owner::Unseen : Owner::None;
}

}  // namespace

const std::string& host_tag()
{
    // The kernel's boot and this process's pid namespace: two writers that
    // share both can see each other's processes.
    static const std::string tag = [] {
        char pid_ns[128] = {0};
        const ssize_t n = ::readlink("/proc/self/ns/pid", pid_ns, sizeof pid_ns - 1);
        std::string identity = read_first_line("/proc/sys/kernel/random/boot_id");
        identity += '/';
        if (n > 0)
            identity.append(pid_ns, static_cast<size_t>(n));
        char host[256] = {0};
        if (::gethostname(host, sizeof host - 1) == 0)
            identity += '/' + std::string(host);
        char text[kHostTagLength + 1];
        std::snprintf(text, sizeof text, "%016llx",
                      static_cast<unsigned long long>(fnv1a(identity)));
        return std::string(text);
    }();
    return tag;
}

std::string file_name(const std::string& folder, const std::string& domain)
{
    return folder + "/" + domain + ".json";
}

Writer::Writer(std::string folder, std::string domain)
    : folder_(std::move(folder)), domain_(std::move(domain))
{
}

Writer::~Writer()
{
    abandon();
}

int Writer::open()
{
    if (fd_ >= 0 || error_ != 0)
        return error_;
    // Hidden and never ending in ".json", so a restore never reads a file
    // that a killed run left half written; unique, so two writers of the
    // same folder never write into one temporary file; named after the
    // host and the process, so a start-up can tell its own host's
    // leftovers from a live writer's (another host's it cannot judge).
    temporary_ = folder_ + "/" + kTemporaryPrefix + host_tag() + "." + std::to_string(::getpid()) +
                 ".XXXXXX";
    fd_ = ::mkostemp(&temporary_[0], O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        temporary_.clear();
        return error_;
    }
    if (::fchmod(fd_, 0640) != 0) {
        error_ = errno;
        abandon();
        return error_;
    }
    buffer_.reserve(kBuffer);
    return 0;
}

int Writer::append(std::string_view text)
{
    if (error_ == 0 && fd_ < 0)
        error_ = EBADF;
    if (error_ != 0)
        return error_;
    // A piece larger than the buffer goes straight through, after what the
    // buffer holds.
    if (buffer_.size() + text.size() > kBuffer) {
        if (flush() != 0)
            return error_;
        if (text.size() >= kBuffer) {
            if (!write_whole(fd_, text)) {
                error_ = errno;
                abandon();
            }
            return error_;
        }
    }
    buffer_.append(text.data(), text.size());
    return 0;
}

int Writer::flush()
{
    if (error_ == 0 && !buffer_.empty() && !write_whole(fd_, buffer_)) {
        error_ = errno;
        abandon();
    }
    buffer_.clear();
    return error_;
}

int Writer::commit()
{
    if (error_ == 0 && fd_ < 0)
        error_ = EBADF;
    if (error_ != 0 || flush() != 0)
        return error_;
    if (::fsync(fd_) != 0)
        error_ = errno;
    if (::close(fd_) != 0 && error_ == 0)
        error_ = errno;
    fd_ = -1;
    if (error_ == 0 && ::rename(temporary_.c_str(), file_name(folder_, domain_).c_str()) != 0)
        error_ = errno;
    if (error_ != 0) {
        abandon();
        return error_;
    }
    temporary_.clear();
    // The rename itself lasts only once the folder is on disk.
    (void)rrm::sync_folder(folder_);
    return 0;
}

void Writer::abandon()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
    std::string().swap(buffer_);
}

int write(const std::string& folder, const std::string& domain, const std::string& text)
{
    Writer writer(folder, domain);
    int error = writer.open();
    if (error == 0)
        error = writer.append(text);
    if (error == 0)
        error = writer.commit();
    return error;
}

int remove(const std::string& folder, const std::string& domain)
{
    if (::unlink(file_name(folder, domain).c_str()) != 0)
        return errno == ENOENT ? 0 : errno;
    (void)rrm::sync_folder(folder);
    return 0;
}

void remove_stale_temporaries(const std::string& folder)
{
    // A process id tells whether its writer runs only on the host, and in
    // the pid namespace, that wrote the file.
    rrm::remove_files_in(folder, [](const std::string& name) {
        long pid = 0;
        return owner_of(name, pid) == Owner::ThisHost && !rrm::is_other_running_process(pid);
    });
}

bool is_unseen_writers_temporary(const std::string& name)
{
    long pid = 0;
    return owner_of(name, pid) == Owner::Unseen;
}

}  // namespace backup_files
