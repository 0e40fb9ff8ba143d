// The file module on Windows: what differs from Linux is that an open file
// can stand in the way of a rename and that locks are mandatory. Readers,
// writers and appenders of one file must still never see a mix, a missing
// file or a refused read.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <process.h>
#include <windows.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/file_io.h"

namespace fs = std::filesystem;
using namespace quorben::config;

namespace {

class TempFolder {
public:
    TempFolder() {
        path_ = fs::temp_directory_path() /
                fs::path(L"quorben-win-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                         std::to_wstring(::GetTickCount64()) + L"-" + std::to_wstring(counter_++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const fs::path& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

std::string text_of(const fs::path& p) {
    const FileRead<std::string> r = read_file<std::string>(p, kMaxSettingsFileBytes);
    return r.ok() ? r.content : "<" + r.error + ">";
}

// "<who> <n> zzz...z\n": a line that shows when it was torn.
std::string log_line(const std::string& who, int n) {
    std::string line = who;
    line += ' ';
    line += std::to_string(n);
    line += ' ';
    line.append(50, 'z');
    line += '\n';
    return line;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs this test program again with only `test`, passing `arg` as
// "--child-arg=..." (which the test framework leaves alone); returns its exit code.
int run_child(const std::string& test, const std::string& arg) {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring filter = L"--gtest_filter=" + fs::path(test).wstring();
    std::wstring child_arg = L"\"--child-arg=";
    child_arg += fs::path(arg).wstring();
    child_arg += L'"';
    const intptr_t rc = ::_wspawnl(_P_WAIT, self, L"child", filter.c_str(), child_arg.c_str(), nullptr);
    return static_cast<int>(rc);
}

const char* child_arg() {
    constexpr std::string_view kFlag = "--child-arg=";
    for (int i = 1; i < __argc; ++i)
        if (std::string_view(__argv[i]).rfind(kFlag, 0) == 0) return __argv[i] + kFlag.size();
    return nullptr;
}

} // namespace

TEST(WinReadFile, TellsEveryKindOfPath) {
    TempFolder tmp;
    replace_file(tmp / "small.conf", std::string_view("a = 1\n"), FileMode::exactly(0644));
    replace_file(tmp / "big.bin", std::string(2048, 'x'), FileMode::exactly(0644));
    fs::create_directory(tmp / "folder");
    struct Case {
        fs::path path;
        ReadStatus status;
    };
    const Case cases[] = {
        {tmp / "small.conf", ReadStatus::Ok},
        {tmp / "missing.conf", ReadStatus::Missing},
        {tmp / "no" / "such" / "folder.conf", ReadStatus::Missing},
        {tmp / "folder", ReadStatus::NotAFile},
        {tmp / "big.bin", ReadStatus::TooLarge},
        {"NUL", ReadStatus::NotAFile}, // a device in the file's place must not be read
    };
    for (const Case& c : cases) {
        const FileRead<std::string> r = read_file<std::string>(c.path, 1024);
        EXPECT_EQ(r.status, c.status) << c.path.string() << ": " << r.error;
    }
    EXPECT_EQ(text_of(tmp / "small.conf"), "a = 1\n");
}

// A reader that has the file open (our own reads share delete) must not make
// the rename fail, and must see the old or the new content whole.
TEST(WinReplaceFile, ReadersNeverSeeAMixOrAGap) {
    TempFolder tmp;
    const fs::path target = tmp / "spi_download.conf";
    const std::string a(64 * 1024, 'a');
    const std::string b(32 * 1024, 'b');
    replace_file(target, a, FileMode::exactly(0644));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            const FileRead<std::string> r = read_file<std::string>(target, kMaxSettingsFileBytes);
            if (!r.ok() || (r.content != a && r.content != b)) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) replace_file(target, i % 2 ? a : b, FileMode::exactly(0644), Durability::Scratch);
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"spi_download.conf"}) << "no temporary file is left";
}

TEST(WinReplaceFile, AnAbandonedWriteLeavesTheOldFile) {
    TempFolder tmp;
    const fs::path target = tmp / "utility.conf";
    replace_file(target, std::string_view("old\n"), FileMode::exactly(0644));
    EXPECT_THROW(replace_file_with(
                     target,
                     [&](const FileDescriptor& fd) {
                         write_all(fd, std::string_view("half"), target);
                         throw std::runtime_error("abandoned");
                     },
                     FileMode::exactly(0644)),
                 std::runtime_error);
    EXPECT_EQ(text_of(target), "old\n");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"utility.conf"});
    // Out-of-order writers fill the file by position.
    replace_file_with(
        target,
        [&](const FileDescriptor& fd) {
            const std::uint8_t tail[] = {'4', '5'};
            const std::uint8_t head[] = {'0', '1', '2', '3'};
            write_all_at(fd, tail, 4, target);
            write_all_at(fd, head, 0, target);
        },
        FileMode::exactly(0644));
    EXPECT_EQ(text_of(target), "012345");
}

// The append lock is on a byte past the end: a plain read of the log while
// a writer holds it is not refused, as Windows would refuse a locked range.
TEST(WinLockedFile, ReadersAreNotLockedOut) {
    TempFolder tmp;
    const fs::path log = tmp / "log.txt";
    LockedFile held = LockedFile::open(log);
    held.append("one\n", Durability::Durable);
    EXPECT_EQ(text_of(log), "one\n");
    EXPECT_EQ(held.read_all(1024), "one\n");
    held.replace("two\n", FileMode::exactly(0644), Durability::Scratch);
    EXPECT_EQ(text_of(log), "two\n");
}

// A settings file an administrator links to a shared copy keeps its link
// through both kinds of replace; the shared copy takes the new text.
TEST(WinReplaceFile, ALinkedFileIsReplacedThroughItsLink) {
    TempFolder tmp;
    fs::create_directories(tmp / "shared");
    const fs::path shared = tmp / "shared" / "settings.ini";
    replace_file(shared, std::string_view("a=1\n"), FileMode::exactly(0644));
    // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE: no administrator needed in developer mode.
    if (!::CreateSymbolicLinkW((tmp / "settings.ini").c_str(), shared.c_str(), 0x2))
        GTEST_SKIP() << "no symbolic links here: Windows error " << ::GetLastError();
    // Wine 8 makes the link but cannot open a file through it.
    if (::GetFileAttributesW((tmp / "settings.ini").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "symbolic links do not resolve here";
    ASSERT_EQ(path_kind(tmp / "settings.ini"), PathKind::SymbolicLink);
    replace_file_through_links(tmp / "settings.ini", "a=2\n", FileMode::exactly(0644));
    EXPECT_EQ(path_kind(tmp / "settings.ini"), PathKind::SymbolicLink);
    EXPECT_EQ(text_of(shared), "a=2\n");
    {
        LockedFile held = LockedFile::open(tmp / "settings.ini");
        held.replace("a=3\n", FileMode::exactly(0644), Durability::Scratch);
    }
    EXPECT_EQ(path_kind(tmp / "settings.ini"), PathKind::SymbolicLink);
    EXPECT_EQ(text_of(shared), "a=3\n");
    EXPECT_EQ(why_not_replaceable(tmp / "settings.ini"), "a symbolic link is there, not a regular file");
    EXPECT_EQ(why_not_replaceable(tmp / "shared"), "a folder is there, not a regular file");
    EXPECT_EQ(why_not_replaceable(shared), "");
}

TEST(WinLockedFile, ChildAppender) {
    const char* arg = child_arg();
    if (arg == nullptr) GTEST_SKIP() << "run by WholeLinesFromThreadsAndProcesses";
    const std::string spec = arg;
    const std::size_t bar = spec.find('|');
    const fs::path log = spec.substr(0, bar);
    const std::string who = spec.substr(bar + 1);
    for (int i = 0; i < 100; ++i) append_lines_locked(log, log_line(who, i));
}

// Every line whole, none lost, from threads of this process and from others.
TEST(WinLockedFile, WholeLinesFromThreadsAndProcesses) {
    TempFolder tmp;
    const fs::path log = tmp / "job.txt";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string who = fmt::format("t{}", t);
            for (int i = 0; i < 100; ++i) append_lines_locked(log, log_line(who, i));
        });
    std::vector<std::thread> children;
    std::atomic<int> failed{0};
    for (int c = 0; c < 3; ++c)
        children.emplace_back([&, c] {
            if (run_child("WinLockedFile.ChildAppender", log.string() + "|p" + std::to_string(c)) != 0) ++failed;
        });
    for (auto& t : threads) t.join();
    for (auto& c : children) c.join();
    ASSERT_EQ(failed.load(), 0);
    std::istringstream in(text_of(log));
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        EXPECT_EQ(line.substr(line.size() - 50), std::string(50, 'z')) << "torn line: " << line;
    }
    EXPECT_EQ(lines, 700u);
}

// What a killed writer left is swept; a file of a live process, or one whose
// writer still holds its lock, is not.
TEST(WinStaleTempFiles, OnlyUnlockedFilesOfEndedProcessesGo) {
    TempFolder tmp;
    // A pid no process has now: a child that has ended.
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"child --gtest_list_tests";
    ASSERT_TRUE(
        ::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    const DWORD gone = pi.dwProcessId;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);

    auto temp = [](const char* of, DWORD pid, const char* random) {
        return fmt::format(".{}.qbtmp-{}-{}", of, pid, random);
    };
    const std::string stale = temp("spi_download.conf", gone, "0123456789abcdef");
    const std::string locked = temp("utility.conf", gone, "fedcba9876543210");
    const std::string ours = temp("security.conf", ::GetCurrentProcessId(), "00112233445566aa");
    for (const std::string& n : {stale, locked, ours})
        replace_file(tmp / n, std::string_view("x"), FileMode::exactly(0600));
    const LockedFile holder = LockedFile::open(tmp / locked);
    EXPECT_EQ(remove_stale_temp_files(tmp.path()), 1u);
    std::vector<std::string> left = {locked, ours};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(tmp.path()), left);
}
