// The instance lock on real files in a temporary folder: held by one
// object at a time, and not taken at all where its path names something
// other than a regular file: a directory, a symbolic link (never followed:
// the file it names is neither locked nor written) or a named pipe.
#include "InstanceLock.h"
#include "LogFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
