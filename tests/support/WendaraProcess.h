#pragma once
// Runs the real wendara binary for a program-level test, without touching
// the machine's own /etc/tavik-wendara and /var/log/tavik-wendara.
//
// How the fixed locations are replaced (tests run as root, here and in CI):
// the child process enters a mount namespace of its own (unshare
// CLONE_NEWNS) and makes every mount private, so nothing it mounts is seen
// outside it and everything disappears when the process ends. It mounts a
// small tmpfs on a scratch folder of the test, then, for each fixed folder:
//   - when the folder exists on the host, the test's folder is bind-mounted
//     over it;
//   - when it does not, an overlay is mounted over its parent (/etc or
//     /var/log: the host's folder as the read-only lower layer, the upper
//     layer on the tmpfs), the folder is created in that overlay and the
//     test's folder is bind-mounted over it.
// Either way the host's file systems are never written: the overlay's
// writes land on the tmpfs, which lives only as long as the namespace.
// Each test has its own namespace and temporary folders, so program tests
// run in parallel; configurations use free loopback ports and temporary
// report, backup and state-file paths.
//
// The test sees the program's files in its own folders: etc() stands for
// /etc/tavik-wendara, log() for /var/log/tavik-wendara, work() holds the
// configuration and anything else the test points the program at. Standard
// output and error go to files in work(). The program runs with TZ=UTC and
// with the LeakSanitizer suppressions of tests/lsan.supp (ASan builds).
//
// A folder of the test may also be replaced, inside the namespace only, by a
// small tmpfs that starts with copies of its files (use_small_file_system):
// a file system the test can fill, through in_namespace(), to see what the
// program does when its writes fail for want of space.

#include "LogFolder.h"
#include "Patience.h"
#include "TestConfig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(WENDARA_BINARY) || !defined(WENDARA_SOURCE_DIR)
#error "WENDARA_BINARY and WENDARA_SOURCE_DIR must name the program and its sources"
#endif

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine and pads every block,
// so the process's memory (rss_kib) says nothing about the program's own.
constexpr bool kMemoryIsMeaningful = false;
// And every access is checked: the program parses several times slower.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kMemoryIsMeaningful = true;
constexpr bool kAddressSanitizer = false;
#endif

// Sends `request` to 127.0.0.1:port and reads until the server closes, or
// until `timeout` has passed with neither a byte coming nor the server at
// work (see Patience). Empty when no connection could be made.
inline std::string tcp_exchange(int port, const std::string& request,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        char buf[4096];
        Patience patience(timeout);
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(patience.next_look().count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                break;
            if (ready == 0) {
                if (patience.exhausted())
                    break;
                continue;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            reply.append(buf, static_cast<size_t>(n));
            patience.restart();
        }
    }
    ::close(fd);
    return reply;
}

// Polls `condition` every 20 ms until it holds, with the patience of
// `timeout`: given up once that long has passed without the test's
// processes at work (Patience.h).
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    return wait_patiently(condition, timeout);
}

// Polls `condition` every 20 ms until it holds. Its patience is tied to
// progress, not to a clock that a loaded machine can outrun: it gives up
// only once `progress` (a count that grows while the work goes on) has
// stood still for `stall`.
inline bool wait_while_progressing(const std::function<bool()>& condition,
                                   const std::function<long long()>& progress,
                                   std::chrono::milliseconds stall)
{
    auto moved = std::chrono::steady_clock::now();
    long long last = progress();
    for (;;) {
        if (condition())
            return true;
        const auto now = std::chrono::steady_clock::now();
        const long long seen = progress();
        if (seen != last) {
            last = seen;
            moved = now;
        }
        if (now - moved >= stall)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class WendaraProcess : public TestConfig {
public:
    static constexpr const char* kEtcFolder = "/etc/tavik-wendara";
    static constexpr const char* kLogFolder = "/var/log/tavik-wendara";

    struct Exit {
        bool exited = false;  // by exit(); otherwise by a signal
        int code = -1;        // exit status, or the signal's number
    };

    WendaraProcess() = default;
    ~WendaraProcess()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            WatchedProcesses::remove(pid_);
        }
    }
    WendaraProcess(const WendaraProcess&) = delete;
    WendaraProcess& operator=(const WendaraProcess&) = delete;

    // Folders standing for /etc/tavik-wendara and /var/log/tavik-wendara
    // (work() holds the configuration, see TestConfig).
    const LogFolder& etc() const { return etc_; }
    const LogFolder& log() const { return log_; }

    // A logger configuration that logs every level to the log file, each
    // record as "LEVEL source-file function: message".
    static std::string logger_config(const std::string& extra_global = "")
    {
        return "* GLOBAL:\n"
               "    FORMAT = \"%level %file %func: %msg\"\n"
               "    ENABLED = true\n"
               "    TO_FILE = true\n"
               "    TO_STANDARD_OUTPUT = false\n"
               "    MAX_LOG_FILE_SIZE = 0\n" +
               extra_global;
    }
    void write_logger_config(const std::string& text = logger_config()) const
    {
        etc_.write("wendara_logger.conf", text);
    }

    // Starts the binary with these arguments (argv[1] on). Throws when the
    // process cannot be started at all; a failure inside the namespace set-up
    // shows as exit status 127 with the reason on standard error.
    void start(const std::vector<std::string>& args)
    {
        // Once it has ended and been waited for, the program may start
        // again on the same folders.
        if (pid_ > 0 && !reaped_)
            throw std::logic_error("already started");
        pid_ = -1;
        reaped_ = false;
        exit_ = Exit{};
        const std::string scratch = work_ / ".ns";
        ::mkdir(scratch.c_str(), 0700);

        // Everything the child needs is prepared here: after fork only
        // system calls are made.
        Plan plan;
        plan.scratch = scratch;
        plan.fd_limit = fd_limit_;
        add_mount(plan, kEtcFolder, shared_etc_.empty() ? etc_.path() : shared_etc_, "etc");
        add_mount(plan, kLogFolder, shared_log_.empty() ? log_.path() : shared_log_, "log");
        plan.steps.back().read_only = read_only_log_;
        for (SmallFileSystem fs : small_file_systems_) {
            DIR* folder = ::opendir(fs.target.c_str());
            if (!folder)
                throw std::runtime_error("no folder " + fs.target);
            while (const dirent* entry = ::readdir(folder)) {
                const std::string path = fs.target + "/" + entry->d_name;
                struct stat st;
                if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    fs.files.emplace_back(path, LogFolder::read(path));
            }
            ::closedir(folder);
            plan.small_file_systems.push_back(std::move(fs));
        }
        std::vector<std::string> argv_text{binary_};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        std::string lsan_options;
        std::string asan_options;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& set : environment_)
                replaced = replaced || entry.compare(0, set.find('=') + 1, set, 0,
                                                     set.find('=') + 1) == 0;
            if (replaced)
                continue;
            if (std::strncmp(*e, "LSAN_OPTIONS=", 13) == 0)
                lsan_options = std::string(*e + 13) + ":";
            else if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
                asan_options = std::string(*e + 13);
            else if (std::strncmp(*e, "TZ=", 3) != 0)
                env_text.emplace_back(*e);
        }
        env_text.insert(env_text.end(), environment_.begin(), environment_.end());
        if (!asan_options_.empty())
            asan_options += (asan_options.empty() ? "" : ":") + asan_options_;
        if (!asan_options.empty())
            env_text.emplace_back("ASAN_OPTIONS=" + asan_options);
        env_text.emplace_back("TZ=UTC");
        env_text.emplace_back("LSAN_OPTIONS=" + lsan_options + "suppressions=" +
                              WENDARA_SOURCE_DIR "/tests/lsan.supp");
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        int out = ::open(stdout_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0)
            throw std::runtime_error("cannot create output files");

        // In a pid namespace of its own the program is its process 1, as on
        // another host: its process ids mean nothing here, nor ours there.
        pid_t pid = own_pid_namespace_
                        ? static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr,
                                                       nullptr, nullptr, nullptr))
                        : ::fork();
        if (pid < 0)
            throw std::runtime_error("fork failed");
        if (pid == 0)
            run_child(plan, out, err, argv.data(), envp.data());
        ::close(out);
        ::close(err);
        pid_ = pid;
        WatchedProcesses::add(pid_);
    }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !reaped_; }

    void signal(int sig) const
    {
        if (pid_ > 0 && !reaped_)
            ::kill(pid_, sig);
    }
    void interrupt() const { signal(SIGINT); }

    // Waits for the process to end; a process still running once the
    // timeout has passed without it at work (Patience.h) is killed
    // (SIGKILL) and reported as such.
    Exit wait(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        if (pid_ <= 0)
            throw std::logic_error("not started");
        if (!reaped_) {
            int status = 0;
            const bool ended = wait_until(
                [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
            if (!ended) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            reaped_ = true;
            WatchedProcesses::remove(pid_);
            if (WIFEXITED(status)) {
                exit_.exited = true;
                exit_.code = WEXITSTATUS(status);
            } else {
                exit_.exited = false;
                exit_.code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            if (!ended)
                exit_.code = -SIGKILL;
        }
        return exit_;
    }

    std::string stdout_text() const { return LogFolder::read(stdout_path()); }
    std::string stderr_text() const { return LogFolder::read(stderr_path()); }
    // The current log file, "/var/log/tavik-wendara/wendara.log".
    std::string log_text() const { return LogFolder::read(log_ / "wendara.log"); }
    // Every file of the log folder, in name order (dated files sort by time,
    // "wendara.log" last).
    std::string all_logs_text() const
    {
        std::string all;
        for (const auto& name : log_.names())
            all += LogFolder::read(log_ / name);
        return all;
    }

    bool wait_for_stdout(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return wait_until([&] { return stdout_text().find(text) != std::string::npos; },
                          timeout);
    }
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return wait_until([&] { return all_logs_text().find(text) != std::string::npos; },
                          timeout);
    }
    bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const
    {
        return wait_until([&] { return port_open(port); }, timeout);
    }

    // Thread count of the running process (from /proc).
    int thread_count() const { return status_field("Threads:"); }
    // Resident memory now and at its peak, in KiB.
    long rss_kib() const { return status_field("VmRSS:"); }
    long peak_rss_kib() const { return status_field("VmHWM:"); }
    // Starts the peak anew from the resident memory of now.
    void reset_peak_rss() const
    {
        std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    }
    // CPU time the process has used so far, in seconds.
    double cpu_seconds() const
    {
        const long long ns = process_cpu_ns(pid_);
        return ns < 0 ? -1 : static_cast<double>(ns) / 1e9;
    }

    // Waits for `condition` while the program works: a loaded machine makes
    // the program slower, not idle. Gives up once its CPU time has not
    // passed another whole second for `stall`; however long the work takes,
    // ctest's time-out is the only total. (An idle program's timers use some
    // 4% of a core, more than a second a minute: such a wait that nothing
    // ends goes on to ctest's time-out. Less would cut a program at work on
    // a machine at load 90, whose threads get some 9% each.)
    bool wait_while_working(const std::function<bool()>& condition,
                            std::chrono::milliseconds stall = std::chrono::seconds(60)) const
    {
        return wait_while_progressing(
            condition, [&] { return static_cast<long long>(cpu_seconds()); }, stall);
    }
    bool wait_for_log_while_working(const std::string& text) const
    {
        return wait_while_working(
            [&] { return all_logs_text().find(text) != std::string::npos; });
    }

    // Runs the program on the fixed folders of `other`, as a second
    // instance on the same machine would: other's etc() and log() stand for
    // /etc/tavik-wendara and /var/log/tavik-wendara.
    void share_fixed_folders(const WendaraProcess& other)
    {
        shared_etc_ = other.etc_.path();
        shared_log_ = other.log_.path();
    }

    // The program runs in a pid namespace of its own (its process 1), as a
    // process of another host would be seen from here.
    void use_own_pid_namespace() { own_pid_namespace_ = true; }

    // The program sees its log folder read-only (a read-only bind mount in
    // its namespace; the test still writes the folder).
    void use_read_only_log_folder() { read_only_log_ = true; }

    // Another build of the program to run (a benchmark's peer); the one
    // built with the tests by default.
    void set_binary(const std::string& path) { binary_ = path; }

    // The open-file limit (soft and hard) the program starts with; it also
    // loses the capability to raise it. 0 leaves the test's own limit.
    void set_fd_limit(rlim_t limit) { fd_limit_ = limit; }

    // Environment entries (NAME=VALUE) for the program, replacing any of the
    // same names; `asan_options` is added to the inherited ASAN_OPTIONS
    // (say "verify_asan_link_order=0" beside an LD_PRELOAD).
    void set_environment(const std::vector<std::string>& entries,
                         const std::string& asan_options = "")
    {
        environment_ = entries;
        asan_options_ = asan_options;
    }

    // Inside the program's namespace, `folder` (an existing folder of the
    // test) becomes a tmpfs of `bytes` bytes (whole pages) that starts with
    // copies of the regular files the folder holds when the program starts.
    void use_small_file_system(const std::string& folder, size_t bytes)
    {
        SmallFileSystem fs;
        fs.target = folder;
        fs.options = "size=" + std::to_string(bytes) + ",mode=0755";
        small_file_systems_.push_back(fs);
    }

    // The path, as the test reaches it, of a file that the running program
    // sees at `path` (in its own mount namespace: a small file system, say).
    std::string in_namespace(const std::string& path) const
    {
        return "/proc/" + std::to_string(pid_) + "/root" + path;
    }

    // Inside the program's namespace, the mount at `folder` (a small file
    // system) becomes read-only, so that writing there fails with EROFS, or
    // writable again. True when done.
    bool set_read_only(const std::string& folder, bool read_only) const
    {
        const std::string ns = "/proc/" + std::to_string(pid_) + "/ns/mnt";
        const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const char* target = folder.c_str();
        const unsigned long flags = MS_REMOUNT | MS_BIND | (read_only ? MS_RDONLY : 0);
        // Only a process of one thread may enter a mount namespace: a child
        // that makes system calls alone.
        const pid_t child = ::fork();
        if (child == 0) {
            const bool done = ::setns(fd, CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, target, nullptr, flags, nullptr) == 0;
            ::_exit(done ? 0 : 1);
        }
        ::close(fd);
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child)
            return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    long status_field(const char* name) const
    {
        const std::string status = LogFolder::read("/proc/" + std::to_string(pid_) + "/status");
        const size_t at = status.find(name);
        return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name));
    }

    struct MountStep {
        std::string target;  // the fixed folder
        std::string source;  // the test's folder
        bool exists = false;
        bool read_only = false;
        std::string parent;
        std::string overlay_options;
        std::string upper, workdir;
    };
    struct SmallFileSystem {
        std::string target;
        std::string options;
        std::vector<std::pair<std::string, std::string>> files;  // path, content
    };
    struct Plan {
        std::string scratch;
        std::vector<MountStep> steps;
        std::vector<SmallFileSystem> small_file_systems;
        rlim_t fd_limit = 0;
    };

    std::string stdout_path() const { return work_ / ".stdout"; }
    std::string stderr_path() const { return work_ / ".stderr"; }

    static void add_mount(Plan& plan, const std::string& target, const std::string& source,
                          const std::string& tag)
    {
        MountStep step;
        step.target = target;
        step.source = source;
        struct stat st;
        step.exists = ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        step.parent = target.substr(0, target.rfind('/'));
        step.upper = plan.scratch + "/" + tag + "-upper";
        step.workdir = plan.scratch + "/" + tag + "-work";
        step.overlay_options =
            "lowerdir=" + step.parent + ",upperdir=" + step.upper + ",workdir=" + step.workdir;
        plan.steps.push_back(step);
    }

    [[noreturn]] static void fail(int err_fd, const char* what, const char* path)
    {
        const char* reason = std::strerror(errno);
        const char* parts[] = {"namespace set-up: ", what, " ", path, ": ", reason, "\n"};
        for (const char* p : parts)
            if (::write(err_fd, p, std::strlen(p)) < 0)
                break;
        ::_exit(127);
    }

    [[noreturn]] static void run_child(const Plan& plan, int out, int err, char** argv,
                                       char** envp)
    {
        if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);

        if (::unshare(CLONE_NEWNS) != 0)
            fail(2, "unshare", "");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail(2, "make-rprivate", "/");
        if (::mount("tmpfs", plan.scratch.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
            fail(2, "tmpfs", plan.scratch.c_str());
        for (const MountStep& step : plan.steps) {
            if (!step.exists) {
                if (::mkdir(step.upper.c_str(), 0755) != 0 ||
                    ::mkdir(step.workdir.c_str(), 0755) != 0)
                    fail(2, "mkdir", step.upper.c_str());
                if (::mount("overlay", step.parent.c_str(), "overlay", 0,
                            step.overlay_options.c_str()) != 0)
                    fail(2, "overlay", step.parent.c_str());
                if (::mkdir(step.target.c_str(), 0755) != 0 && errno != EEXIST)
                    fail(2, "mkdir", step.target.c_str());
            }
            if (::mount(step.source.c_str(), step.target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                fail(2, "bind", step.target.c_str());
            if (step.read_only &&
                ::mount(nullptr, step.target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                        nullptr) != 0)
                fail(2, "read-only bind", step.target.c_str());
        }
        for (const SmallFileSystem& fs : plan.small_file_systems) {
            if (::mount("tmpfs", fs.target.c_str(), "tmpfs", 0, fs.options.c_str()) != 0)
                fail(2, "small tmpfs", fs.target.c_str());
            for (const auto& [path, content] : fs.files) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::write(fd, content.data(), content.size()) !=
                                  static_cast<ssize_t>(content.size()))
                    fail(2, "copy into the small tmpfs", path.c_str());
                ::close(fd);
            }
        }
        if (plan.fd_limit != 0) {
            // Without the capability the program cannot lift the limit
            // itself, as on a host that does not grant it.
            const rlimit limit{plan.fd_limit, plan.fd_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                fail(2, "setrlimit", "RLIMIT_NOFILE");
            if (::prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0) != 0)
                fail(2, "prctl", "PR_CAPBSET_DROP");
        }
        ::execve(argv[0], argv, envp);
        fail(2, "execve", argv[0]);
    }

    LogFolder etc_;
    LogFolder log_;
    std::string shared_etc_;
    std::string shared_log_;
    bool read_only_log_ = false;
    bool own_pid_namespace_ = false;
    std::string binary_ = WENDARA_BINARY;
    rlim_t fd_limit_ = 0;
    std::vector<std::string> environment_;
    std::string asan_options_;
    std::vector<SmallFileSystem> small_file_systems_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    Exit exit_;
};

}  // namespace testsupport
