// The file module: bounded reads, atomic replacement, the sweep of temporary
// files left by killed processes, and appends under the file lock shared by
// processes.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/file_io.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace quorben::config;
using quorben::test::read_text;
using quorben::test::TempDir;
using quorben::test::write_text;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t old_;
};

// A pipe whose read end a child blocks on until the parent writes a byte.
class Gate {
public:
    Gate() { EXPECT_EQ(::pipe(fds_), 0); }
    ~Gate() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void open() const { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }
    void wait() const {
        char c = 0;
        while (::read(fds_[0], &c, 1) < 0 && errno == EINTR) {}
    }

private:
    int fds_[2] = {-1, -1};
};

// Runs `body` in a child process; its exit status is 0 when body returns true.
pid_t start_child(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = body();
        } catch (...) {}
        ::_exit(ok ? 0 : 1);
    }
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pid that no process has: a child that has ended and been reaped.
pid_t gone_pid() {
    const pid_t pid = start_child([] { return true; });
    exit_status(pid);
    return pid;
}

std::string temp_name(const std::string& of, pid_t pid, const std::string& random = "0123456789abcdef") {
    return "." + of + ".qbtmp-" + std::to_string(pid) + "-" + random;
}

} // namespace

TEST(FileRead, StatusesAndCap) {
    TempDir tmp;
    write_text(tmp / "ten.txt", "0123456789");
    write_text(tmp / "empty.txt", "");
    fs::create_directory(tmp / "folder");
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::size_t cap;
        ReadStatus status;
    } cases[] = {
        {tmp / "ten.txt", 10, ReadStatus::Ok},
        {tmp / "empty.txt", 10, ReadStatus::Ok},
        {tmp / "ten.txt", 9, ReadStatus::TooLarge},
        {tmp / "none.txt", 10, ReadStatus::Missing},
        {tmp / "ten.txt" / "below", 10, ReadStatus::Missing},
        {tmp / "folder", 10, ReadStatus::NotAFile},
        {tmp / "pipe", 10, ReadStatus::NotAFile}, // and does not wait for a writer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        const FileRead<std::string> r = read_file<std::string>(c.path, c.cap);
        EXPECT_EQ(r.status, c.status);
        if (c.status == ReadStatus::Ok) {
            EXPECT_EQ(r.content, read_text(c.path));
            EXPECT_TRUE(r.error.empty());
        } else {
            EXPECT_TRUE(r.content.empty());
        }
        if (c.status != ReadStatus::Ok && c.status != ReadStatus::Missing) {
            EXPECT_NE(r.error.find(c.path.string()), std::string::npos) << r.error;
        }
    }
    EXPECT_EQ(read_file_or_throw<std::vector<std::uint8_t>>(tmp / "ten.txt", 10).size(), 10u);
    try {
        (void)read_file_or_throw<std::vector<std::uint8_t>>(tmp / "none.txt", 10);
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("none.txt"), std::string::npos) << e.what();
    }
    EXPECT_THROW((void)read_file_or_throw<std::string>(tmp / "ten.txt", 4), FileError);
}

TEST(FileReplace, ModesWhateverTheUmask) {
    TempDir tmp;
    UmaskGuard open_umask(0077);
    replace_file(tmp / "plain", "a", FileMode::exactly(0644));
    EXPECT_EQ(mode_of(tmp / "plain"), 0644u);
    EXPECT_EQ(read_text(tmp / "plain"), "a");

    write_text(tmp / "kept", "old");
    ::chmod((tmp / "kept").c_str(), 0640);
    replace_file(tmp / "kept", "new", FileMode::keep_or(0644));
    EXPECT_EQ(mode_of(tmp / "kept"), 0640u) << "the operator's mode survives the rewrite";
    replace_file(tmp / "fresh", "new", FileMode::keep_or(0604), Durability::Scratch);
    EXPECT_EQ(mode_of(tmp / "fresh"), 0604u);

    replace_file(tmp / "kept", std::vector<std::uint8_t>{1, 2}, FileMode::exactly(0600));
    EXPECT_EQ(mode_of(tmp / "kept"), 0600u);
    EXPECT_EQ(read_text(tmp / "kept"), std::string("\x01\x02", 2));
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"fresh", "kept", "plain"}));
}

TEST(FileReplace, FailureKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir tmp;
    write_text(tmp / "target", "old");
    EXPECT_THROW(replace_file_with(
                     tmp / "target",
                     [](const FileDescriptor& fd) {
                         write_all(fd, std::string_view("half"), "x");
                         throw std::runtime_error("writer gave up");
                     },
                     FileMode::exactly(0644)),
                 std::runtime_error);
    EXPECT_EQ(read_text(tmp / "target"), "old");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"target"}));

    // A folder in the target's place: the rename fails, nothing is left behind.
    fs::create_directory(tmp / "folder");
    write_text(tmp / "folder" / "inside", "x");
    try {
        replace_file(tmp / "folder", "text", FileMode::exactly(0644));
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("folder"), std::string::npos) << e.what();
    }
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"folder", "target"}));
    EXPECT_THROW(replace_file(tmp / "missing" / "f", "x", FileMode::exactly(0644)), FileError);
}

// Only a regular file is ever replaced: a device, a pipe, a folder or a
// symbolic link in the target's place is refused, named, and left as it is.
TEST(FileReplace, RefusesWhatIsNotARegularFile) {
    TempDir tmp;
    write_text(tmp / "linked.bin", "kept");
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> make; // false: cannot be made here
        PathKind kind;
    };
    const Case cases[] = {
        {"link",
         [&](const fs::path& p) {
             fs::create_symlink("linked.bin", p);
             return true;
         },
         PathKind::SymbolicLink},
        {"dangling",
         [](const fs::path& p) {
             fs::create_symlink("nowhere.bin", p);
             return true;
         },
         PathKind::SymbolicLink},
        {"pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, PathKind::PipeOrSocket},
        {"folder", [](const fs::path& p) { return fs::create_directory(p); }, PathKind::Folder},
        // A node of the null device of our own (needs root); the system's own is never put at risk.
        {"device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
         PathKind::Device},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = tmp / c.name;
        if (!c.make(target)) {
            ASSERT_EQ(c.kind, PathKind::Device) << "only a device node may need root";
            continue;
        }
        EXPECT_EQ(path_kind(target), c.kind);
        const std::string why = why_not_replaceable(target);
        EXPECT_EQ(why, std::string(path_kind_text(c.kind)) + " is there, not a regular file");
        try {
            replace_file(target, "new", FileMode::exactly(0644));
            FAIL() << "replaced";
        } catch (const FileError& e) {
            EXPECT_NE(std::string(e.what()).find(target.string() + ": " + why), std::string::npos) << e.what();
        }
        EXPECT_EQ(path_kind(target), c.kind) << "left as it is";
    }
    EXPECT_EQ(read_text(tmp / "linked.bin"), "kept");
    EXPECT_EQ(why_not_replaceable(tmp / "linked.bin"), "");
    EXPECT_EQ(why_not_replaceable(tmp / "absent"), "");
    EXPECT_EQ(path_kind(tmp / "linked.bin" / "below"), PathKind::Missing);
    for (const std::string& name : names_in(tmp.path())) EXPECT_FALSE(is_replace_temp_name(name)) << name;
}

// A file reached through links is rewritten where it lies, atomically in its
// own folder; every link stays a link.
TEST(FileReplace, ThroughLinksRewritesTheFinalTarget) {
    TempDir tmp;
    fs::create_directories(tmp / "shared" / "deep");
    write_text(tmp / "shared" / "deep" / "real.conf", "old");
    ::chmod((tmp / "shared" / "deep" / "real.conf").c_str(), 0640);
    fs::create_symlink("deep/real.conf", tmp / "shared" / "hop.conf"); // relative to its own folder
    fs::create_symlink(tmp / "shared" / "hop.conf", tmp / "page.conf");

    EXPECT_EQ(resolve_symlinks(tmp / "page.conf"), tmp / "shared" / "deep" / "real.conf");
    EXPECT_EQ(resolve_symlinks(tmp / "shared" / "deep" / "real.conf"), tmp / "shared" / "deep" / "real.conf");
    replace_file_through_links(tmp / "page.conf", "new", FileMode::keep_or(0644));
    EXPECT_EQ(read_text(tmp / "shared" / "deep" / "real.conf"), "new");
    EXPECT_EQ(mode_of(tmp / "shared" / "deep" / "real.conf"), 0640u);
    EXPECT_TRUE(fs::is_symlink(tmp / "page.conf"));
    EXPECT_TRUE(fs::is_symlink(tmp / "shared" / "hop.conf"));
    EXPECT_EQ(names_in(tmp / "shared" / "deep"), std::vector<std::string>{"real.conf"});

    // A locked file replaced under its lock: the same.
    {
        LockedFile locked = LockedFile::open(tmp / "page.conf");
        EXPECT_EQ(locked.read_all(1024), "new");
        locked.replace("locked", FileMode::keep_or(0644), Durability::Durable);
    }
    EXPECT_EQ(read_text(tmp / "shared" / "deep" / "real.conf"), "locked");
    EXPECT_TRUE(fs::is_symlink(tmp / "page.conf"));

    // A link to a file not made yet makes it.
    fs::create_symlink("later.conf", tmp / "first.conf");
    replace_file_through_links(tmp / "first.conf", "made", FileMode::keep_or(0644));
    EXPECT_TRUE(fs::is_symlink(tmp / "first.conf"));
    EXPECT_EQ(read_text(tmp / "later.conf"), "made");

    fs::create_symlink("loop-b", tmp / "loop-a");
    fs::create_symlink("loop-a", tmp / "loop-b");
    try {
        replace_file_through_links(tmp / "loop-a", "x", FileMode::keep_or(0644));
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_EQ(e.code().value(), ELOOP) << e.what();
    }
}

TEST(FileReplace, TemporaryNamesAreOursAlone) {
    EXPECT_TRUE(is_replace_temp_name(temp_name("multi_download.conf", 4242)));
    for (const std::string& other :
         {std::string("multi_download.conf"), std::string(".multi_download.conf.tmp-Ab12Cd"),
          std::string("x.qbtmp-42-0123456789abcdef"), temp_name("a", 0), temp_name("a", 42, "0123"),
          std::string(".a.qbtmp--0123456789abcdef"), std::string(".a.qbtmp-4x2-0123456789abcdef")})
        EXPECT_FALSE(is_replace_temp_name(other)) << other;
}

// What a killed writer leaves is removed at the next sweep; what a live
// writer is writing, or what is not ours, stays.
TEST(FileSweep, RemovesOnlyStaleTemporariesOfEndedProcesses) {
    TempDir tmp;
    const fs::path conf = tmp / "spi_download.conf";
    write_text(conf, "[A]\nk = 1\n");

    // A writer killed mid-write: its temporary file stays behind.
    const pid_t killed = start_child([&] {
        replace_file_with(
            conf,
            [](const FileDescriptor& fd) {
                write_all(fd, std::string_view("[A]\nk = "), "x");
                ::raise(SIGKILL);
            },
            FileMode::keep_or(0644));
        return true;
    });
    EXPECT_EQ(exit_status(killed), -1);

    // A live writer in another process, held in the middle of its write.
    Gate go_on;
    Gate started;
    const pid_t live = start_child([&] {
        replace_file_with(
            conf,
            [&](const FileDescriptor& fd) {
                write_all(fd, std::string_view("[A]\nk = 2\n"), "x");
                started.open();
                go_on.wait();
            },
            FileMode::keep_or(0644));
        return true;
    });
    started.wait();

    // Not ours, or with a pid that still runs, or locked by its writer.
    const std::string foreign = ".spi_download.conf.tmp-Ab12Cd";
    write_text(tmp / foreign, "someone else's");
    const std::string ours_running = temp_name("spi_download.conf", ::getpid());
    write_text(tmp / ours_running, "this process");
    const std::string locked = temp_name("spi_download.conf", gone_pid(), "fedcba9876543210");
    write_text(tmp / locked, "locked");
    const int lock_fd = ::open((tmp / locked).c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    const std::string stale = temp_name("utility.conf", gone_pid());
    write_text(tmp / stale, "stale");

    const std::vector<std::string> before = names_in(tmp.path());
    ASSERT_EQ(before.size(), 7u) << "the killed writer's file, the live writer's, four made here, the target";
    EXPECT_EQ(remove_stale_temp_files(tmp.path()), 2u);
    const std::vector<std::string> after = names_in(tmp.path());
    EXPECT_EQ(std::count(after.begin(), after.end(), stale), 0);
    for (const std::string& kept : {foreign, ours_running, locked, std::string("spi_download.conf")})
        EXPECT_EQ(std::count(after.begin(), after.end(), kept), 1) << kept;
    EXPECT_EQ(after.size(), 5u) << "the live writer's file is kept";

    go_on.open();
    EXPECT_EQ(exit_status(live), 0);
    EXPECT_EQ(read_text(conf), "[A]\nk = 2\n") << "the live writer finished its replace";
    ::close(lock_fd);
    EXPECT_EQ(remove_stale_temp_files(tmp.path()), 1u) << "the unlocked file of a gone pid";
    EXPECT_EQ(remove_stale_temp_files_once(tmp.path()), 0u);
    write_text(tmp / stale, "stale again");
    EXPECT_EQ(remove_stale_temp_files_once(tmp.path()), 0u) << "once per folder and process";
}

// Whole lines from several processes at once: none torn, none lost.
TEST(LockedAppend, ProcessesNeverInterleaveOrLoseLines) {
    TempDir tmp;
    const fs::path log = tmp / "job.txt";
    constexpr int kProcesses = 4;
    constexpr int kLines = 100;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p)
        children.push_back(start_child([&, p] {
            // Longer than a pipe's atomic write, as job logs are.
            const std::string line(6000, static_cast<char>('a' + p));
            for (int i = 0; i < kLines; ++i) append_lines_locked(log, line + "\n");
            return true;
        }));
    for (const pid_t c : children) EXPECT_EQ(exit_status(c), 0);
    const std::string text = read_text(log);
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size(); ++lines) {
        const auto nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        ASSERT_EQ(nl - pos, 6000u);
        ASSERT_EQ(text.find_first_not_of(text[pos], pos), nl);
        pos = nl + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kProcesses * kLines));
}

// A holder that replaces the file by rename hands the lock on to the new
// file: a process that waited for the old one appends to the new one.
TEST(LockedAppend, WaiterFollowsAReplacedFile) {
    TempDir tmp;
    const fs::path file = tmp / "record.csv";
    write_text(file, "old\n");
    Gate go;
    const pid_t waiter = start_child([&] {
        go.wait();
        append_lines_locked(file, "waiter\n");
        return true;
    });
    {
        LockedFile held = LockedFile::open(file);
        EXPECT_EQ(held.read_all(1024), "old\n");
        go.open();
        // Give the waiter time to block on the lock; the result is the same either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held.append("mine\n", Durability::Durable);
        held.replace("replaced\n", FileMode::keep_or(0644), Durability::Durable);
        EXPECT_THROW(held.append("late\n", Durability::Scratch), std::logic_error);
    }
    EXPECT_EQ(exit_status(waiter), 0);
    EXPECT_EQ(read_text(file), "replaced\nwaiter\n");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"record.csv"}));
    EXPECT_THROW((void)LockedFile::open(tmp / "no" / "such"), FileError);
}
