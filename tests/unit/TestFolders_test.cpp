// The tests' temporary folders go where TMPDIR says (a CI may point it at a
// disk of its own, or a sandbox may forbid /tmp), and under /tmp when it is
// unset or empty.
#include "LogFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using testsupport::LogFolder;

// TMPDIR set (or unset: nullopt) for the life of the object.
class TmpDirSetting {
public:
    explicit TmpDirSetting(const std::optional<std::string>& value)
    {
        if (const char* old = std::getenv("TMPDIR"))
            old_ = old;
        if (value)
            ::setenv("TMPDIR", value->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ~TmpDirSetting()
    {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

std::string parent_of(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

bool is_folder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(TestFolders, MadeWhereTmpDirSays)
{
    LogFolder base;  // stands for the folder TMPDIR names
    std::string made;
    {
        TmpDirSetting setting(base.path());
        LogFolder folder;
        made = folder.path();
        EXPECT_EQ(base.path(), parent_of(made));
        EXPECT_TRUE(is_folder(made));
        EXPECT_EQ(made, parent_of(folder.write("f", "x")));
    }
    EXPECT_FALSE(is_folder(made)) << "removed at its end";

    for (const std::optional<std::string>& value : {std::optional<std::string>(),
                                                    std::optional<std::string>("")}) {
        TmpDirSetting setting(value);
        LogFolder folder;
        EXPECT_EQ("/tmp", parent_of(folder.path()));
    }
}

}  // namespace
