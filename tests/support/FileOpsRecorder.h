#pragma once
// Records, in order, the fsync, rename and removal calls that the code under
// test makes, by defining those functions in the test program itself: the
// program's own definitions take the place of the C library's for every
// call from the program and the libraries linked into it, and hand each
// call on to the next definition (the C library's, or a sanitizer's).
//
// Include it in one test program only, in one source file. Recording is off
// until a FileOpsRecorder exists; the calls pass through unchanged.
//
// A test may also hold a call before it is made (hold_before), on the
// thread that makes it: a writer stopped at a step of the test's choosing.
//
// What a sync covers on disk is the file or folder itself: a test reads
// from the record whether the bytes of a file were synced before it was
// renamed into place, and whether a folder was synced after a rename and
// before the next step that relies on it.

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct FileOp {
    std::string what;  // "fsync", "rename", "unlink" (unlink and remove)
    std::string path;  // the file synced or removed, the source of a rename
    std::string to;    // the target of a rename
};

class FileOpsRecorder {
public:
    FileOpsRecorder()
    {
        std::lock_guard<std::mutex> lock(mutex());
        active() = this;
    }
    ~FileOpsRecorder()
    {
        std::lock_guard<std::mutex> lock(mutex());
        active() = nullptr;
    }
    FileOpsRecorder(const FileOpsRecorder&) = delete;
    FileOpsRecorder& operator=(const FileOpsRecorder&) = delete;

    std::vector<FileOp> ops() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return ops_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        ops_.clear();
    }
    // `hold` is called with each call before it is made, outside the
    // recorder's lock; it may block (a Gate). What it refers to must outlive
    // every thread that may still make such calls.
    void hold_before(std::function<void(const FileOp&)> hold)
    {
        std::lock_guard<std::mutex> lock(mutex());
        hold_ = std::move(hold);
    }

    // Called by the definitions below.
    static void before(const FileOp& op)
    {
        std::function<void(const FileOp&)> hold;
        {
            std::lock_guard<std::mutex> lock(mutex());
            if (active())
                hold = active()->hold_;
        }
        if (hold)
            hold(op);
    }
    static void record(FileOp op)
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (active())
            active()->ops_.push_back(std::move(op));
    }
    static std::string path_of(int fd)
    {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[PATH_MAX];
        const ssize_t n = ::readlink(link, target, sizeof target);
        return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static FileOpsRecorder*& active()
    {
        static FileOpsRecorder* recorder = nullptr;
        return recorder;
    }

    std::vector<FileOp> ops_;
    std::function<void(const FileOp&)> hold_;
};

template <class F>
F next_definition(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace testsupport

extern "C" {

int fsync(int fd)
{
    static const auto real = testsupport::next_definition<int (*)(int)>("fsync");
    testsupport::FileOpsRecorder::before({"fsync", testsupport::FileOpsRecorder::path_of(fd), ""});
    const int result = real(fd);
    if (result == 0)
        testsupport::FileOpsRecorder::record({"fsync", testsupport::FileOpsRecorder::path_of(fd), ""});
    return result;
}

int fdatasync(int fd)
{
    static const auto real = testsupport::next_definition<int (*)(int)>("fdatasync");
    testsupport::FileOpsRecorder::before({"fsync", testsupport::FileOpsRecorder::path_of(fd), ""});
    const int result = real(fd);
    if (result == 0)
        testsupport::FileOpsRecorder::record({"fsync", testsupport::FileOpsRecorder::path_of(fd), ""});
    return result;
}

int rename(const char* from, const char* to) noexcept
{
    static const auto real =
        testsupport::next_definition<int (*)(const char*, const char*)>("rename");
    testsupport::FileOpsRecorder::before({"rename", from, to});
    const int result = real(from, to);
    if (result == 0)
        testsupport::FileOpsRecorder::record({"rename", from, to});
    return result;
}

int unlink(const char* path) noexcept
{
    static const auto real = testsupport::next_definition<int (*)(const char*)>("unlink");
    testsupport::FileOpsRecorder::before({"unlink", path, ""});
    const int result = real(path);
    if (result == 0)
        testsupport::FileOpsRecorder::record({"unlink", path, ""});
    return result;
}

int remove(const char* path) noexcept
{
    static const auto real = testsupport::next_definition<int (*)(const char*)>("remove");
    testsupport::FileOpsRecorder::before({"unlink", path, ""});
    const int result = real(path);
    if (result == 0)
        testsupport::FileOpsRecorder::record({"unlink", path, ""});
    return result;
}

}  // extern "C"
