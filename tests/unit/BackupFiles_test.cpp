// The domain backup files: written whole through a temporary file that fits
// whatever the domain's name, synced before it is renamed over the file and
// the folder synced after; the temporary files of killed writers removed,
// and nothing else.
#include "BackupFiles.h"

#include "FileOpsRecorder.h"
#include "LogFolder.h"

#include <yajson/yajson.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testsupport::FileOp;
using testsupport::FileOpsRecorder;
using testsupport::LogFolder;

std::string base_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The operations on files of the folder, as "op name[ -> name]" with base
// names, the folder itself as ".".
std::vector<std::string> steps(const std::vector<FileOp>& ops, const std::string& folder)
{
    char real[PATH_MAX];
    const std::string resolved = ::realpath(folder.c_str(), real) ? real : folder;
    std::vector<std::string> out;
    for (const FileOp& op : ops) {
        const std::string name =
            op.path == folder || op.path == resolved ? "." : base_name(op.path);
        out.push_back(op.what + " " + name + (op.to.empty() ? "" : " -> " + base_name(op.to)));
    }
    return out;
}

TEST(BackupFiles, EveryNameWhoseFileFitsIsWrittenSyncedBeforeItsRename)
{
    // NAME_MAX is 255: "<domain>.json" fits up to 250 bytes of name. The
    // temporary name of earlier versions, ".<domain>.json.XXXXXX", did not
    // fit from 242 bytes on.
    for (const size_t length : {3u, 241u, 242u, 250u}) {
        SCOPED_TRACE(length);
        LogFolder dir;
        const std::string domain(length, 'd');
        FileOpsRecorder recorder;
        ASSERT_EQ(0, backup_files::write(dir.path(), domain, "{\"name\":\"x\"}"));
        EXPECT_EQ(std::vector<std::string>{domain + ".json"}, dir.names());
        EXPECT_EQ("{\"name\":\"x\"}", LogFolder::read(backup_files::file_name(dir.path(), domain)));
        struct stat st {};
        ASSERT_EQ(0, ::stat(backup_files::file_name(dir.path(), domain).c_str(), &st));
        EXPECT_EQ(0640u, st.st_mode & 07777);

        // The bytes are on disk before the file takes the name, and the
        // rename is on disk before the write counts as done.
        const std::vector<std::string> done = steps(recorder.ops(), dir.path());
        ASSERT_EQ(3u, done.size()) << ::testing::PrintToString(done);
        const std::string temporary = done[0].substr(6);
        EXPECT_EQ(".backup." + backup_files::host_tag() + "." + std::to_string(::getpid()) + ".",
                  temporary.substr(0, temporary.size() - 6));
        EXPECT_EQ("rename " + temporary + " -> " + domain + ".json", done[1]);
        EXPECT_EQ("fsync .", done[2]);
    }
}

TEST(BackupFiles, AWriteThatFailsLeavesTheOldFileAndNoTemporary)
{
    LogFolder dir;
    dir.write("lab.json", "old");
    // A folder stands where the file goes: the rename fails.
    ::mkdir((dir / "lab2.json").c_str(), 0755);
    dir.write("lab2.json/keep", "");
    EXPECT_EQ(EISDIR, backup_files::write(dir.path(), "lab2", "new"));
    EXPECT_EQ((std::vector<std::string>{"lab.json", "lab2.json"}), dir.names());
    // The folder is a file: nothing can be made in it.
    EXPECT_EQ(ENOTDIR, backup_files::write(dir / "lab.json", "lab", "new"));
    EXPECT_EQ("old", LogFolder::read(dir / "lab.json"));
}

// The one path that can lose a domain's saved state: a write that the file
// system cuts short part-way (here the file-size limit of the writing
// process, as a full disk would) must leave the last good backup as it was,
// byte for byte, no temporary file beside it, and report the failure.
TEST(BackupFiles, AWriteCutShortPartWayLeavesThePreviousBackupByteForByte)
{
    std::string previous = "{\"name\":\"lab\",\"aps\":[";
    while (previous.size() < 100000)
        previous += "{\"mac\":\"02:00:00:00:01:00\",\"board\":\"old\"},";
    previous += "{}]}";
    std::string next = "{\"name\":\"lab\",\"aps\":[";
    while (next.size() < 200000)
        next += "{\"mac\":\"02:00:00:00:02:00\",\"board\":\"new\"},";
    next += "{}]}";

    struct Case {
        const char* what;
        rlim_t limit;  // bytes the writer may put in a file
    };
    const Case cases[] = {
        {"nothing written", 0},
        {"cut after the first block", 4096},
        {"cut one byte short", 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(c.limit, next.size());
        LogFolder dir;
        dir.write("lab.json", previous);
        // The limit holds for the child alone; past it a write fails with
        // EFBIG instead of the signal that would end the process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.limit, c.limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(255);
            ::_exit(backup_files::write(dir.path(), "lab", next));
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(EFBIG, WEXITSTATUS(status));
        EXPECT_EQ(std::vector<std::string>{"lab.json"}, dir.names());
        EXPECT_TRUE(LogFolder::read(dir / "lab.json") == previous)
            << LogFolder::read(dir / "lab.json").size() << " bytes";
    }
}

// An AP element of exactly `size` bytes (at least 36: its "pad" holds the
// rest), as the backup of a large AP is one piece of the file.
std::string element_of(size_t size, char fill)
{
    const std::string head = "{\"mac\":\"02:00:00:00:01:00\",\"pad\":\"";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), fill) + tail;
}

// A domain's backup is written as it is read: its head and small pieces
// wait in the writer's buffer, and a piece as large as the buffer or larger
// (one large AP) goes to the file straight away. Whatever the sizes, the
// file holds the pieces in the order they were given: a large piece put
// before the text buffered ahead of it made a file that does not parse,
// written as a success and renamed over the last good backup.
TEST(BackupFiles, PiecesOfAnySizeReachTheFileInTheirOrder)
{
    const size_t buffer = backup_files::Writer::kBuffer;
    const std::string head = "{\"name\":\"lab\",\"rrm-status\":0,\"fbt-status\":0,\"aps\":[";
    struct Case {
        const char* what;
        std::vector<size_t> pieces;  // AP elements after the head, in order
    };
    const Case cases[] = {
        {"the head and the piece fill the buffer exactly", {buffer - head.size()}},
        {"one byte more than the buffer holds", {buffer - head.size() + 1}},
        {"just below the buffer", {buffer - 1}},
        {"as large as the buffer", {buffer}},
        {"just above the buffer", {buffer + 1}},
        {"much larger than the buffer", {3 * buffer + 7}},
        {"small pieces buffered, then a large one, then more",
         {100, 200, 2 * buffer, 300, buffer, buffer - 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogFolder dir;
        const std::string previous = head + element_of(64, 'o') + "]}";
        dir.write("lab.json", previous);

        backup_files::Writer writer(dir.path(), "lab");
        ASSERT_EQ(0, writer.open());
        std::string expected = head;
        ASSERT_EQ(0, writer.append(head));
        std::vector<std::string> elements;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) {
                ASSERT_EQ(0, writer.append(","));
                expected += ",";
            }
            elements.push_back(element_of(c.pieces[i], static_cast<char>('a' + i)));
            ASSERT_EQ(0, writer.append(elements.back()));
            expected += elements.back();
        }
        const std::string end = ",{\"mac\":\"02:00:00:00:02:00\"}]}";
        ASSERT_EQ(0, writer.append(end));
        expected += end;
        ASSERT_EQ(0, writer.commit());

        const std::string text = LogFolder::read(dir / "lab.json");
        EXPECT_TRUE(text == expected) << text.size() << " bytes of " << expected.size()
                                      << "; begins " << text.substr(0, 80);
        yajson::ParseResult parsed = yajson::parse(text, {});
        const yajson::JsonValue* aps =
            parsed.error ? nullptr : parsed.value.as_object().find("aps");
        if (aps == nullptr || aps->as_array().size() != elements.size() + 1) {
            ADD_FAILURE() << "the file does not parse as the backup written";
            continue;
        }
        // Each element whole, with its own filling, in its place.
        for (size_t i = 0; i < elements.size(); ++i) {
            const std::string pad(aps->as_array()[i].as_object().find("pad")->as_string());
            EXPECT_EQ(c.pieces[i], pad.size() + 36) << i;
            EXPECT_EQ(std::string::npos, pad.find_first_not_of(static_cast<char>('a' + i))) << i;
        }
        EXPECT_EQ(std::vector<std::string>{"lab.json"}, dir.names());
    }
}

TEST(BackupFiles, AtStartOnlyTheTemporariesOfThisHostsWritersThatAreGoneAreRemoved)
{
    // A process that is gone: a child that has exited and been reaped.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string gone = std::to_string(child);
    const std::string self = std::to_string(::getpid());
    const std::string here = ".backup." + backup_files::host_tag() + ".";
    // Another host's (or pid namespace's) tag.
    const std::string there =
        backup_files::host_tag() == "0123456789abcdef" ? ".backup.fedcba9876543210."
                                                       : ".backup.0123456789abcdef.";
    // Unchanged for longer than any writer holds a temporary.
    const long old = backup_files::kTemporaryAgeS + 60;

    struct Case {
        std::string name;
        long age_s;  // since its last change
        bool removed;
    };
    const Case cases[] = {
        {here + gone + ".Ab12Cd", 0, true},    // its writer is gone
        {here + self + ".Ab12Cd", 0, true},    // a start-up's own pid: a leftover
        {here + "1.Ab12Cd", 0, false},         // pid 1 runs: a live writer's
        {here + "1.Ab12Cd.x", old, false},     // no temporary's name
        // Another host's: whatever its pid or its time says here, it is not
        // this start's to judge (TemporaryWatch is). A backup node started
        // on another host deleted the master's temporary file as it wrote
        // it; one whose clock was ahead took a fresh one for an old one.
        {there + gone + ".Ab12Cd", 0, false},
        {there + gone + ".Ab12Ce", old - 120, false},
        {there + "1.Ab12Cd", old, false},
        {there + "1.Ab12Ce", -7200, false},
        // Earlier versions' names tell no host: the same.
        {".backup." + gone + ".Ab12Cd", 0, false},
        {".backup." + gone + ".Ab12Ce", old, false},
        {".lab.json.x9Y8z7", 0, false},
        {".lab.json.x9Y8z8", old, false},
        {".we.ird.json.ABCDEF", old, false},
        {"lab.json", old, false},                      // backups, hidden or not
        {".lab.json", old, false},                     //
        {".lab.json.abcdef.json", old, false},         //
        {".backup.12.Ab12C", old, false},              // not six characters
        {".backup.12.Ab12Cde", old, false},            //
        {".backup.x12.Ab12Cd", old, false},            // not a pid
        {".backup.0123456789abcde.12.Ab12Cd", old, false},  // not a host tag
        {".backup.0123456789ABCDEF.12.Ab12Cd", old, false}, //
        {there + "x1.Ab12Cd", old, false},             // not a pid
        {".lab.txt.Ab12Cd", old, false},               // not ".json." before them
        {"lab.json.Ab12Cd", old, false},               // not hidden
        {".keep", old, false},
    };
    LogFolder dir;
    std::vector<std::string> kept;
    const time_t now = std::time(nullptr);
    for (const Case& c : cases) {
        const std::string path = dir.write(c.name, "x");
        const timespec times[2] = {{now - c.age_s, 0}, {now - c.age_s, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << c.name;
        if (!c.removed)
            kept.push_back(c.name);
    }
    backup_files::remove_stale_temporaries(dir.path());
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> left = dir.names();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(kept, left);

    // A folder that is missing, or not named, is left alone.
    backup_files::remove_stale_temporaries(dir / "missing");
    backup_files::remove_stale_temporaries("");
}

// What a process run by `command` (a shell's) prints, its last line end
// taken off; "" when it failed.
std::string output_of(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "";
    std::string out;
    char buffer[256];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (::pclose(pipe) != 0)
        return "";
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The tag names the host and pid namespace: the same for every call and
// for every process that shares both (16 hex digits), another for a
// process with another host name or in another pid namespace (a writer
// there cannot tell whether one of ours runs). Those run the tag's printer
// in namespaces of their own (as root, as the program tests are).
TEST(BackupFiles, TheHostTagNamesThisHostAndPidNamespace)
{
    const std::string tag = backup_files::host_tag();
    EXPECT_EQ(16u, tag.size());
    EXPECT_EQ(std::string::npos, tag.find_first_not_of("0123456789abcdef")) << tag;
    EXPECT_EQ(tag, backup_files::host_tag());
    const std::string printer = HOST_TAG_PRINT;
    EXPECT_EQ(tag, output_of(printer)) << "another process of this host";
    if (::geteuid() != 0)
        GTEST_SKIP() << "namespaces of its own need root";
    const std::string named =
        output_of("unshare --uts sh -c 'hostname wendara-other-host && exec " + printer + "'");
    ASSERT_EQ(16u, named.size()) << "a process with another host name";
    EXPECT_NE(tag, named) << "a process with another host name";
    const std::string pids = output_of("unshare --pid --fork --mount-proc " + printer);
    ASSERT_EQ(16u, pids.size()) << "a process in another pid namespace";
    EXPECT_NE(tag, pids) << "a process in another pid namespace";
    EXPECT_NE(named, pids);
}

}  // namespace
