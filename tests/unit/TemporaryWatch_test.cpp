// The temporary files of writers this node cannot see (another host's, an
// earlier version's) in a backup folder: removed once this node has seen
// them unchanged for an hour of its own monotonic clock, whatever their
// times say. A node whose wall clock was ahead by two hours took the
// master's temporary, written a moment before, for one two hours old and
// deleted it as the master wrote it.
#include "TemporaryWatch.h"

#include "LogFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace {

using testsupport::LogFolder;

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

void set_age(const std::string& path, long age_s)
{
    const time_t when = std::time(nullptr) - age_s;
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

TEST(TemporaryWatch, AnUnseenWritersTemporaryGoesAfterAnHourSeenUnchanged)
{
    const std::string there =
        backup_files::host_tag() == "0123456789abcdef" ? ".backup.fedcba9876543210."
                                                       : ".backup.0123456789abcdef.";
    const std::string here = ".backup." + backup_files::host_tag() + ".";
    LogFolder dir;
    // Another host's: written now, dated two hours back (its clock behind
    // ours), two hours ahead; an earlier version's; and what the watch
    // leaves alone: this host's, a backup file, anything else.
    const std::vector<std::string> unseen = {there + "12.Ab12Cd", there + "13.Ab12Cd",
                                             there + "14.Ab12Cd", ".backup.15.Ab12Cd",
                                             ".lab.json.x9Y8z7"};
    const std::vector<std::string> others = {here + "1.Ab12Cd", "lab.json", ".keep"};
    for (const std::string& name : unseen)
        dir.write(name, "x");
    set_age(dir / unseen[1], 7200);
    set_age(dir / unseen[2], -7200);
    for (const std::string& name : others)
        dir.write(name, "x");
    std::vector<std::string> all = unseen;
    all.insert(all.end(), others.begin(), others.end());

    backup_files::TemporaryWatch watch;
    const int64_t t0 = 1000;
    watch.sweep(dir.path(), t0);
    EXPECT_EQ(sorted(all), sorted(dir.names()));
    EXPECT_EQ(unseen.size(), watch.watched());

    // Being written: it changes, and is watched anew from then.
    dir.write(unseen[0], "xy");
    watch.sweep(dir.path(), t0 + 1800);
    watch.sweep(dir.path(), t0 + backup_files::kTemporaryAgeS - 1);
    EXPECT_EQ(sorted(all), sorted(dir.names()));

    watch.sweep(dir.path(), t0 + backup_files::kTemporaryAgeS);
    EXPECT_EQ(sorted(std::vector<std::string>{unseen[0], others[0], others[1], others[2]}),
              sorted(dir.names()));
    EXPECT_EQ(1u, watch.watched());
    watch.sweep(dir.path(), t0 + 1800 + backup_files::kTemporaryAgeS);
    EXPECT_EQ(sorted(others), sorted(dir.names()));
    EXPECT_EQ(0u, watch.watched());
}

TEST(TemporaryWatch, AFileReplacedUnderItsNameOrAFolderNotReadIsWatchedAnew)
{
    const std::string name = ".backup.15.Ab12Cd";
    LogFolder dir;
    dir.write(name, "x");
    backup_files::TemporaryWatch watch;
    watch.sweep(dir.path(), 0);
    // Another file of the same name and size, with the same time.
    struct stat before {};
    ASSERT_EQ(0, ::stat((dir / name).c_str(), &before));
    dir.write(".other", "x");
    ASSERT_EQ(0, ::rename((dir / ".other").c_str(), (dir / name).c_str()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0));
    watch.sweep(dir.path(), backup_files::kTemporaryAgeS);
    EXPECT_TRUE(LogFolder::exists(dir / name));

    // A folder that cannot be read forgets: the hour starts again.
    watch.sweep(dir / "missing", backup_files::kTemporaryAgeS + 10);
    watch.sweep(dir.path(), backup_files::kTemporaryAgeS + 20);
    watch.sweep(dir.path(), 2 * backup_files::kTemporaryAgeS + 19);
    EXPECT_TRUE(LogFolder::exists(dir / name));
    watch.sweep(dir.path(), 2 * backup_files::kTemporaryAgeS + 20);
    EXPECT_FALSE(LogFolder::exists(dir / name));
}

}  // namespace
