// The file module on Windows: the same contract as file_io.cpp, on the Win32
// file API. Files are opened with FILE_SHARE_DELETE so that a reader never
// stops a writer from replacing the file by rename; the rename is
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), atomic on
// one volume. Locks are LockFileEx on one byte far past any file's end:
// Windows locks are mandatory, and a lock on the content would make every
// plain reader of a log fail while a writer holds it.
#include "config/file_io_win.h"
#include "config/file_io.h"
#include "config/file_io_common.h"
#include "config/secret_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <fmt/format.h>

namespace quorben::config {

namespace fs = std::filesystem;

namespace {

// The lock byte: beyond any real file, never read or written.
constexpr DWORD kLockOffsetLow = 0xFFFFFFF0u;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

int errno_of(DWORD win_error) {
    switch (win_error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EIO;
    }
}

std::string win_text(DWORD win_error) {
    char* buf = nullptr;
    const DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, win_error, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : fmt::format("Windows error {}", win_error);
    if (buf != nullptr) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}

[[noreturn]] void throw_win_error(DWORD win_error, std::string_view operation, const fs::path& path) {
    throw FileError(std::error_code(errno_of(win_error), std::generic_category()),
                    fmt::format("{} {}: {}", operation, path.string(), win_text(win_error)));
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Wraps a Win32 handle as a C runtime descriptor, which FileDescriptor owns.
FileDescriptor adopt(HANDLE h, int crt_flags, const fs::path& path) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        throw_file_error(EMFILE, "open", path);
    }
    return FileDescriptor(fd);
}

bool lock_byte(HANDLE h, bool wait) {
    OVERLAPPED ov{};
    ov.Offset = kLockOffsetLow;
    ov.OffsetHigh = kLockOffsetHigh;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0u : static_cast<DWORD>(LOCKFILE_FAIL_IMMEDIATELY));
    return ::LockFileEx(h, flags, 0, 1, 0, &ov) != 0;
}

void unlock_byte(HANDLE h) {
    OVERLAPPED ov{};
    ov.Offset = kLockOffsetLow;
    ov.OffsetHigh = kLockOffsetHigh;
    (void)::UnlockFileEx(h, 0, 1, 0, &ov);
}

} // namespace

// The POSIX access and creation flags of the callers, on CreateFileW.
FileDescriptor open_file(const fs::path& path, int flags, mode_t /*create_mode*/) {
    const int access = flags & (O_RDONLY | O_WRONLY | O_RDWR);
    DWORD desired = access == O_RDONLY   ? GENERIC_READ
                    : access == O_WRONLY ? GENERIC_WRITE
                                         : GENERIC_READ | GENERIC_WRITE;
    if ((flags & O_APPEND) != 0) {
        // Append-only data access: every write lands at the end as a unit.
        desired &= ~static_cast<DWORD>(GENERIC_WRITE);
        desired |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    }
    DWORD disposition = OPEN_EXISTING;
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0)
        disposition = CREATE_NEW;
    else if ((flags & O_CREAT) != 0 && (flags & O_TRUNC) != 0)
        disposition = CREATE_ALWAYS;
    else if ((flags & O_CREAT) != 0)
        disposition = OPEN_ALWAYS;
    else if ((flags & O_TRUNC) != 0)
        disposition = TRUNCATE_EXISTING;
    HANDLE h = ::CreateFileW(path.c_str(), desired, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_win_error(::GetLastError(), "open", path);
    return adopt(h, (flags & O_APPEND) != 0 ? _O_APPEND : (access == O_RDONLY ? _O_RDONLY : 0), path);
}

namespace {

void write_bytes(int fd, const char* data, std::size_t size, const fs::path& path, const std::uint64_t* offset) {
    HANDLE h = handle_of(fd);
    std::uint64_t at = offset != nullptr ? *offset : 0;
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD n = 0;
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        if (!::WriteFile(h, data, chunk, &n, offset != nullptr ? &ov : nullptr))
            throw_win_error(::GetLastError(), "write", path);
        data += n;
        size -= n;
        at += n;
    }
}

} // namespace

void write_all(const FileDescriptor& fd, std::span<const std::uint8_t> data, const fs::path& path) {
    write_bytes(fd.get(), reinterpret_cast<const char*>(data.data()), data.size(), path, nullptr);
}

void write_all(const FileDescriptor& fd, std::string_view data, const fs::path& path) {
    write_bytes(fd.get(), data.data(), data.size(), path, nullptr);
}

void write_all_at(const FileDescriptor& fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                  const fs::path& path) {
    write_bytes(fd.get(), reinterpret_cast<const char*>(data.data()), data.size(), path, &offset);
}

ssize_t read_at(const FileDescriptor& fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
    if (::ReadFile(handle_of(fd.get()), out.data(), want, &n, &ov)) return static_cast<ssize_t>(n);
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    errno = errno_of(err);
    return -1;
}

// ---- What stands at a path ------------------------------------------------

// mingw's std::filesystem neither sees nor follows symbolic links, so the
// attributes and the reparse tag are asked of Windows itself.
PathKind path_kind(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
            return PathKind::Missing;
        throw_win_error(err, "inspect", path);
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Other reparse points (a cloud drive's placeholders, mount points) are what they stand for.
        const HANDLE h =
            ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) throw_win_error(::GetLastError(), "inspect", path);
        FILE_ATTRIBUTE_TAG_INFO tag{};
        const bool known = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
        const DWORD err = known ? 0 : ::GetLastError();
        ::CloseHandle(h);
        if (!known) throw_win_error(err, "inspect", path);
        if (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) return PathKind::SymbolicLink;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Folder : PathKind::RegularFile;
}

fs::path resolve_symlinks(const fs::path& path) {
    if (path_kind(path) != PathKind::SymbolicLink) return path;
    // Windows follows the whole chain as it opens the file and names what it opened.
    const HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw_win_error(::GetLastError(), "follow the link", path);
    std::wstring name(MAX_PATH, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (n >= name.size()) {
        name.resize(n + 1);
        n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    }
    const DWORD err = n == 0 ? ::GetLastError() : 0;
    ::CloseHandle(h);
    if (n == 0 || n >= name.size())
        throw_win_error(err != 0 ? err : ERROR_FILENAME_EXCED_RANGE, "follow the link", path);
    name.resize(n);
    // "\\?\C:\..." and "\\?\UNC\server\..." in the form an operator knows.
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\\\" + name.substr(8));
    if (name.rfind(L"\\\\?\\", 0) == 0) return fs::path(name.substr(4));
    return fs::path(name);
}

// ---- Bounded whole-file read ----------------------------------------------

namespace {

using file_io_detail::read_failure;

// Appends up to `limit` bytes read at the handle's position; returns 0 or a Windows error.
template <class Buffer>
DWORD read_into(HANDLE h, Buffer& out, std::size_t limit) {
    std::size_t done = out.size();
    out.resize(done + limit);
    DWORD err = 0;
    while (limit > 0) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(limit, 1u << 30));
        if (!::ReadFile(h, reinterpret_cast<char*>(out.data()) + done, chunk, &n, nullptr)) {
            err = ::GetLastError();
            break;
        }
        if (n == 0) break;
        done += n;
        limit -= n;
    }
    out.resize(done);
    return err;
}

using file_io_detail::size_text;

struct OwnedHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~OwnedHandle() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

} // namespace

template <class Buffer>
FileRead<Buffer> read_file(const fs::path& path, std::size_t max_bytes) {
    using R = FileRead<Buffer>;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return read_failure<Buffer>(
            ReadStatus::NotAFile, fmt::format("read {}: not a regular file (a folder is in its place)", path.string()));
    OwnedHandle file;
    file.h =
        ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (errno_of(err) == ENOENT) return read_failure<Buffer>(ReadStatus::Missing, {});
        return read_failure<Buffer>(ReadStatus::Error, fmt::format("read {}: {}", path.string(), win_text(err)));
    }
    // A device or pipe in the file's place must not hang the reader.
    if (::GetFileType(file.h) != FILE_TYPE_DISK)
        return read_failure<Buffer>(
            ReadStatus::NotAFile,
            fmt::format("read {}: not a regular file (a device or pipe is in its place)", path.string()));
    LARGE_INTEGER size_now{};
    if (!::GetFileSizeEx(file.h, &size_now))
        return read_failure<Buffer>(ReadStatus::Error,
                                    fmt::format("read {}: {}", path.string(), win_text(::GetLastError())));
    const auto size = static_cast<std::uint64_t>(size_now.QuadPart);
    if (size > max_bytes)
        return read_failure<Buffer>(ReadStatus::TooLarge,
                                    fmt::format("read {}: {} bytes is more than the {} such a file may have",
                                                path.string(), size, size_text(max_bytes)));
    R r;
    DWORD err = read_into(file.h, r.content, static_cast<std::size_t>(size));
    while (err == 0) {
        const std::size_t before = r.content.size();
        const std::size_t room = max_bytes - before;
        err = read_into(file.h, r.content, std::min<std::size_t>(room + 1, 64 * 1024));
        if (err != 0 || r.content.size() == before) break;
        if (r.content.size() > max_bytes) {
            r.content = Buffer();
            return read_failure<Buffer>(
                ReadStatus::TooLarge,
                fmt::format("read {}: it grew past the {} such a file may have", path.string(), size_text(max_bytes)));
        }
    }
    if (err != 0) {
        r.status = ReadStatus::Error;
        r.error = fmt::format("read {}: {}", path.string(), win_text(err));
        return r;
    }
    r.status = ReadStatus::Ok;
    return r;
}

template FileRead<std::string> read_file<std::string>(const fs::path&, std::size_t);
template FileRead<std::vector<std::uint8_t>> read_file<std::vector<std::uint8_t>>(const fs::path&, std::size_t);
template FileRead<SecretText> read_file<SecretText>(const fs::path&, std::size_t);

// ---- Atomic replace -------------------------------------------------------

namespace {

using file_io_detail::kMaxNameInTemp;
using file_io_detail::kTempMarker;
// A virus scanner or the Explorer preview may hold the target open without
// sharing delete for a moment; the rename is retried for this long.
constexpr auto kRenameRetryBudget = std::chrono::seconds(3);
constexpr auto kRenameRetryPause = std::chrono::milliseconds(20);

fs::path folder_of(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

std::string random_hex() {
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (std::uint64_t(::GetCurrentProcessId()) << 32)};
    return fmt::format("{:016x}", rng());
}

FileDescriptor create_temp(const fs::path& target, fs::path& temp_path) {
    const fs::path folder = folder_of(target);
    std::string name = target.filename().string();
    if (name.size() > kMaxNameInTemp) name.resize(kMaxNameInTemp);
    for (int attempt = 0;; ++attempt) {
        temp_path = folder / fmt::format(".{}{}{}-{}", name, kTempMarker, ::GetCurrentProcessId(), random_hex());
        HANDLE h = ::CreateFileW(temp_path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            (void)lock_byte(h, false);
            return adopt(h, 0, temp_path);
        }
        const DWORD err = ::GetLastError();
        if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt >= 16)
            throw_win_error(err, "create a temporary file beside", target);
    }
}

// Renames the open temporary file over `target` with POSIX semantics: the
// name moves at once even while others (a LockedFile, a reader) hold the old
// file open, as on Linux. Returns 0 or the Windows error; a system or file
// system without the call answers ERROR_INVALID_PARAMETER or _NOT_SUPPORTED.
// FileRenameInfoEx (Windows 10 1709); the headers name it only for a newer API level.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

DWORD rename_open_file(HANDLE h, const fs::path& target) {
    std::error_code ec;
    const std::wstring full = fs::absolute(target, ec).wstring();
    if (ec) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> buf(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, full.data(), info->FileNameLength);
    if (::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()))) return 0;
    return ::GetLastError();
}

} // namespace

// The permission bits have no meaning on Windows: a new file takes the
// access rules of its folder (the user's profile), as every Windows program's do.
namespace {

// `target_held_by_us`: the caller (LockedFile) holds the target open itself,
// so waiting for the plain rename would wait for ever.
void replace_impl(const fs::path& target, const std::function<void(const FileDescriptor&)>& writer,
                  Durability durability, bool target_held_by_us) {
    fs::path temp_path;
    FileDescriptor fd = create_temp(target, temp_path);
    struct Remove {
        const fs::path& path;
        bool armed = true;
        ~Remove() {
            if (armed) ::DeleteFileW(path.c_str());
        }
    } remove{temp_path};

    writer(fd);
    if (durability == Durability::Durable && !::FlushFileBuffers(handle_of(fd.get())))
        throw_win_error(::GetLastError(), "flush", temp_path);
    const DWORD renamed = rename_open_file(handle_of(fd.get()), target);
    if (renamed == 0) {
        remove.armed = false;
        close_file(fd, target);
        return;
    }
    close_file(fd, temp_path);
    // Older systems and Wine: a plain rename, which an open target can refuse for a while.
    const DWORD move_flags =
        MOVEFILE_REPLACE_EXISTING | (durability == Durability::Durable ? MOVEFILE_WRITE_THROUGH : 0u);
    if (target_held_by_us) {
        // Our own open handle shares delete, so the held file can be moved
        // aside first (under a temporary name, which a later sweep removes
        // should the delete below not take); the name is free for the new
        // file a moment later. A reader in that moment finds no file.
        fs::path aside;
        FileDescriptor aside_fd = create_temp(target, aside);
        aside_fd.reset();
        if (!::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD err = ::GetLastError();
            ::DeleteFileW(aside.c_str());
            throw_win_error(err, "move aside", target);
        }
        if (!::MoveFileExW(temp_path.c_str(), target.c_str(), move_flags)) {
            const DWORD err = ::GetLastError();
            (void)::MoveFileExW(aside.c_str(), target.c_str(), 0);
            throw FileError(std::error_code(errno_of(err), std::generic_category()),
                            fmt::format("rename {} to {}: {}", temp_path.string(), target.string(), win_text(err)));
        }
        remove.armed = false;
        ::DeleteFileW(aside.c_str());
        return;
    }
    const auto give_up = std::chrono::steady_clock::now() + kRenameRetryBudget;
    while (!::MoveFileExW(temp_path.c_str(), target.c_str(), move_flags)) {
        const DWORD err = ::GetLastError();
        const bool held = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
        if (!held || std::chrono::steady_clock::now() >= give_up)
            throw FileError(std::error_code(errno_of(err), std::generic_category()),
                            fmt::format("rename {} to {}: {}", temp_path.string(), target.string(), win_text(err)));
        std::this_thread::sleep_for(kRenameRetryPause);
    }
    remove.armed = false;
}

} // namespace

void replace_file_with(const fs::path& target, const std::function<void(const FileDescriptor&)>& writer,
                       FileMode /*mode*/, Durability durability) {
    replace_impl(target, writer, durability, false);
}

// Ended: no such process, or one that has ended (a handle someone keeps
// holds its object, not the process).
bool process_ended(std::uint64_t pid) {
    if (pid == 0 || pid > std::numeric_limits<DWORD>::max()) return false;
    const auto p = static_cast<DWORD>(pid);
    if (p == ::GetCurrentProcessId()) return false;
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p);
    if (h == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

std::size_t remove_stale_temp_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return 0;
    std::vector<fs::path> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (process_ended(file_io_detail::temp_name_pid(name))) candidates.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const fs::path& p : candidates) {
        OwnedHandle file;
        file.h = ::CreateFileW(p.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file.h == INVALID_HANDLE_VALUE || ::GetFileType(file.h) != FILE_TYPE_DISK) continue;
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.h, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
            continue;
        if (!lock_byte(file.h, false)) continue;
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        if (::SetFileInformationByHandle(file.h, FileDispositionInfo, &dispose, sizeof dispose)) ++removed;
    }
    return removed;
}

// ---- Locked whole-line append ---------------------------------------------

namespace {

// Paths are case-blind on Windows: one spelling per file.
std::shared_ptr<std::mutex> file_mutex(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) full = path.lexically_normal();
    std::wstring key = full.wstring();
    std::transform(key.begin(), key.end(), key.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    const fs::path folded(key);
    const std::u8string utf8 = folded.u8string();
    return file_io_detail::file_mutex_for(std::string(utf8.begin(), utf8.end()));
}

bool same_file(HANDLE held, const fs::path& path) {
    OwnedHandle named;
    named.h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (named.h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{}, b{};
    return ::GetFileInformationByHandle(held, &a) && ::GetFileInformationByHandle(named.h, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

} // namespace

LockedFile LockedFile::open(const fs::path& path, mode_t create_mode) {
    LockedFile f;
    f.path_ = path;
    f.mutex_ = file_mutex(path);
    f.guard_ = std::unique_lock(*f.mutex_);
    while (true) {
        f.fd_ = open_file(path, O_RDWR | O_APPEND | O_CREAT, create_mode);
        HANDLE h = handle_of(f.fd_.get());
        if (::GetFileType(h) != FILE_TYPE_DISK)
            throw FileError(std::make_error_code(std::errc::invalid_argument),
                            fmt::format("open {}: not a regular file", path.string()));
        if (!lock_byte(h, true)) throw_win_error(::GetLastError(), "lock", path);
        // The holder before us may have replaced the file by rename.
        if (same_file(h, path)) return f;
        unlock_byte(h);
    }
}

LockedFile::LockedFile(LockedFile&&) noexcept = default;

// Windows frees a lock of a closed handle only when it gets to it; the next
// waiter should not wait for that.
LockedFile::~LockedFile() {
    if (fd_) unlock_byte(handle_of(fd_.get()));
}

void LockedFile::check_usable() const {
    if (replaced_ || !fd_) throw std::logic_error("LockedFile used after its file was replaced");
}

std::string LockedFile::read_all(std::size_t max_bytes) const {
    check_usable();
    HANDLE h = handle_of(fd_.get());
    LARGE_INTEGER size_now{};
    if (!::GetFileSizeEx(h, &size_now)) throw_win_error(::GetLastError(), "inspect", path_);
    const auto size = static_cast<std::uint64_t>(size_now.QuadPart);
    if (size > max_bytes)
        throw FileError(std::make_error_code(std::errc::file_too_large),
                        fmt::format("read {}: {} bytes is more than the {} such a file may have", path_.string(), size,
                                    size_text(max_bytes)));
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(done);
        ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(done) >> 32);
        DWORD n = 0;
        if (!::ReadFile(h, out.data() + done, static_cast<DWORD>(out.size() - done), &n, &ov)) {
            const DWORD err = ::GetLastError();
            if (err == ERROR_HANDLE_EOF) break;
            throw_win_error(err, "read", path_);
        }
        if (n == 0) break;
        done += n;
    }
    out.resize(done);
    return out;
}

void LockedFile::append(std::string_view lines, Durability durability) {
    check_usable();
    write_all(fd_, lines, path_);
    if (durability == Durability::Durable && !::FlushFileBuffers(handle_of(fd_.get())))
        throw_win_error(::GetLastError(), "flush", path_);
}

void LockedFile::replace(std::string_view content, FileMode mode, Durability durability) {
    check_usable();
    (void)mode;
    // The lock is on the file a link names (CreateFileW follows links): so is the replace.
    replace_impl(
        resolve_symlinks(path_), [&](const FileDescriptor& fd) { write_all(fd, content, path_); }, durability, true);
    replaced_ = true;
}

void append_lines_locked(const fs::path& path, std::string_view lines, mode_t create_mode, Durability durability) {
    LockedFile f = LockedFile::open(path, create_mode);
    f.append(lines, durability);
}

} // namespace quorben::config
