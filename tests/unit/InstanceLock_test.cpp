// The instance lock on real files in a temporary folder: held by one
// object at a time, and not taken at all where its path names something
// other than a regular file: a directory, a symbolic link (never followed:
// the file it names is neither locked nor written) or a named pipe.
#include "InstanceLock.h"
#include "LogFolder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// Runs, once, within the next removal of the path (before the file goes):
// what another process does at that moment.
struct AtRemoval {
    std::string path;
    std::function<void()> then;
};
AtRemoval*& at_removal()
{
    static AtRemoval* pending = nullptr;
    return pending;
}

}  // namespace

// The test program's own unlink takes the place of the C library's for the
// code under test (and hands every call on to it).
extern "C" int unlink(const char* path) noexcept
{
    static const auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
    AtRemoval* pending = at_removal();
    if (pending != nullptr && pending->path == path) {
        at_removal() = nullptr;
        pending->then();
    }
    return real(path);
}

namespace {

using testsupport::LogFolder;

TEST(InstanceLock, OneHolderAtATimeAndTheFileGoesWithIt)
{
    LogFolder folder;
    const std::string path = folder / "wendara.lock";
    {
        InstanceLock first(path);
        ASSERT_EQ(InstanceLock::Result::Held, first.acquire()) << first.error();
        EXPECT_EQ(std::to_string(::getpid()) + "\n", LogFolder::read(path));
        InstanceLock second(path);
        EXPECT_EQ(InstanceLock::Result::Taken, second.acquire());
        EXPECT_EQ(::getpid(), second.holder());
    }
    EXPECT_FALSE(LogFolder::exists(path));
    InstanceLock again(path);
    EXPECT_EQ(InstanceLock::Result::Held, again.acquire()) << again.error();
}

// An instance starts while the one before it ends: it may be refused (the
// one ending still holds the lock), or hold the lock; either way the file it
// holds is not taken from it by the one ending, and a third start is refused
// while it runs. (A lock given up before its file goes lets the starting
// instance lock the file that the ending one then removes, and a third
// instance makes a new file and runs beside the second.)
TEST(InstanceLock, AnInstanceStartingWhileTheLastOneEndsKeepsItsLock)
{
    LogFolder folder;
    const std::string path = folder / "wendara.lock";
    std::unique_ptr<InstanceLock> starting;
    InstanceLock::Result started = InstanceLock::Result::Unusable;
    AtRemoval removal{path, [&] {
                          starting = std::make_unique<InstanceLock>(path);
                          started = starting->acquire();
                      }};
    {
        InstanceLock ending(path);
        ASSERT_EQ(InstanceLock::Result::Held, ending.acquire()) << ending.error();
        at_removal() = &removal;
    }
    at_removal() = nullptr;
    ASSERT_NE(nullptr, starting) << "the ending instance removes its file";
    ASSERT_NE(InstanceLock::Result::Unusable, started) << starting->error();
    if (started == InstanceLock::Result::Taken)
        starting.reset();  // refused: it ends, and is started again
    else
        EXPECT_TRUE(LogFolder::exists(path)) << "the file the starting instance holds";

    std::unique_ptr<InstanceLock> running = std::move(starting);
    if (!running) {
        running = std::make_unique<InstanceLock>(path);
        ASSERT_EQ(InstanceLock::Result::Held, running->acquire()) << running->error();
    }
    InstanceLock third(path);
    EXPECT_EQ(InstanceLock::Result::Taken, third.acquire());
    EXPECT_EQ(::getpid(), third.holder());
    EXPECT_EQ(std::to_string(::getpid()) + "\n", LogFolder::read(path));
}

TEST(InstanceLock, APathThatIsNoRegularFileIsNotTaken)
{
    struct Case {
        const char* name;
        std::string error;  // after the path
    };
    const Case cases[] = {
        {"a directory", ": Is a directory"},
        {"a symbolic link", ": Too many levels of symbolic links"},
        {"a named pipe", " is not a regular file"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        LogFolder folder;
        const std::string path = folder / "wendara.lock";
        const std::string target = folder.write("elsewhere", "someone else's file\n");
        if (i == 0)
            ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
        else if (i == 1)
            ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
        else
            ASSERT_EQ(0, ::mkfifo(path.c_str(), 0644));
        InstanceLock lock(path);
        EXPECT_EQ(InstanceLock::Result::Unusable, lock.acquire());
        EXPECT_EQ(i == 2 ? path + cases[i].error : "cannot open " + path + cases[i].error,
                  lock.error());
        EXPECT_EQ("someone else's file\n", LogFolder::read(target));
        EXPECT_TRUE(LogFolder::exists(path));
    }
}

}  // namespace
