/*
 * Keeps key bytes in files that only their owner should read, and wipes them from memory and disk
 * when they are no longer needed. Writing first prepares the folder, then replaces the file with
 * mode 0600. Reading hands the content straight to the holder that clears it on destruction.
 * Removing overwrites the file with zeros, flushes, and only then deletes it, with separate code
 * for Windows and POSIX. Failures reach the caller as SecureError with the path in the text.
 */
#include "link/secure/secret_file.h"

#include "config/file_io.h"
#include "link/secure/secure_error.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#endif

namespace zansecure {

namespace {
// Reads errno, so it must be called before anything else can change it.
std::string sys_error(const std::string& what, const std::filesystem::path& p) {
    return what + " " + p.string() + ": " + std::strerror(errno);
}

#ifdef _WIN32
// The error code is a parameter because calls made in between, such as CloseHandle, may change
// what GetLastError returns.
std::string win_error(const std::string& what, const std::filesystem::path& p, DWORD err) {
    char* buf = nullptr;
    const DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, err, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    // Without a system text the number is shown instead. System messages usually end in a full
    // stop and a line break, which are cut so that the text fits inside a longer message.
    std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "Windows error " + std::to_string(err);
    if (buf != nullptr) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return what + " " + p.string() + ": " + text;
}

// The Win32 form of the wipe below: the file itself, not a link's target, is
// opened; its bytes are overwritten with zeros and flushed before it is deleted.
void wipe_and_remove(const std::filesystem::path& path) {
    // Write sharing is left out, so no other process can open the file for writing while the zeros
    // go in.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        // A file that is already gone counts as removed, so calling this twice is harmless.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return;
        throw SecureError(win_error("cannot open", path, err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD err = 0;
    if (!::GetFileInformationByHandle(h, &info))
        err = ::GetLastError();
    else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        err = ERROR_INVALID_PARAMETER;
    // The size comes in two 32-bit halves: high 1 and low 0 mean 4 GiB. If the query failed, info
    // is still zeroed and err keeps the loop from running.
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    static constexpr std::array<std::uint8_t, 4096> kZeros{};
    for (std::uint64_t done = 0; err == 0 && done < size;) {
        const auto n = static_cast<DWORD>(std::min<std::uint64_t>(kZeros.size(), size - done));
        DWORD written = 0;
        if (!::WriteFile(h, kZeros.data(), n, &written, nullptr))
            err = ::GetLastError();
        else if (written == 0)
            err = ERROR_WRITE_FAULT;
        done += written;
    }
    if (err == 0 && !::FlushFileBuffers(h)) err = ::GetLastError();
    ::CloseHandle(h);
    // After a failed wipe the file is left in place, so the caller can tell that the key bytes may
    // still be there.
    if (err != 0) throw SecureError(win_error("cannot wipe", path, err));
    if (!::DeleteFileW(path.c_str())) {
        err = ::GetLastError();
        if (err != ERROR_FILE_NOT_FOUND) throw SecureError(win_error("cannot remove", path, err));
    }
}
#endif

} // namespace

SecretBytes::~SecretBytes() {
    // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
    // optimised away. A moved-from holder has nothing left to clear.
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::string SecretBytes::reveal_hex() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes_.size() * 2);
    for (std::uint8_t b : bytes_) {
        // High half first: 0x3F becomes "3F", and each byte gives exactly two digits, so 0x05
        // becomes "05".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

void ensure_private_folder(const std::filesystem::path& folder) {
    const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
#ifdef _WIN32
    // Windows has no mode bits: a folder below the user's own takes the
    // user's access rules (the profile is not readable by other users).
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return;
    if (::_wmkdir(dir.c_str()) != 0 && errno != EEXIST) throw SecureError(sys_error("cannot create folder", dir));
#else
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) throw SecureError(sys_error("cannot inspect folder", dir));
        // Only the last folder of the path is created; a missing parent is an error. EEXIST is
        // accepted because another process may have made the folder since the stat.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw SecureError(sys_error("cannot create folder", dir));
        // The umask can take bits away from the mode given to mkdir, so the mode is set again
        // explicitly.
        if (::chmod(dir.c_str(), 0700) != 0) throw SecureError(sys_error("cannot set the mode of folder", dir));
        return;
    }
    if (!S_ISDIR(st.st_mode)) throw SecureError("not a folder: " + dir.string());
    const bool ours = st.st_uid == ::geteuid();
    const bool shared = (st.st_mode & S_ISVTX) != 0;
    // Only a folder of this user without the sticky bit is tightened: 0755 & 077 leaves 055, so it
    // becomes 0700, while 0700 leaves 0 and is not touched. A shared folder such as /tmp, mode
    // 1777, keeps its mode, since closing it would shut out other users.
    if (ours && !shared && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        throw SecureError(sys_error("cannot set the mode of folder", dir));
#endif
}

void write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // A bare file name means the current folder, which then goes through the same mode check.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    ensure_private_folder(folder);
    try {
        quorben::config::replace_file(path, bytes, quorben::config::FileMode::exactly(0600));
    } catch (const quorben::config::FileError& e) {
        // Callers of this module then have one exception type to catch for file errors.
        throw SecureError(e.what());
    }
}

void remove_secret_file(const std::filesystem::path& path) {
#ifdef _WIN32
    wipe_and_remove(path);
#else
    // O_NOFOLLOW makes a symbolic link fail to open, so its target is not zeroed. O_TRUNC is left
    // out on purpose of the wipe: truncating would release the old blocks before zeros are written
    // over them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return;
        throw SecureError(sys_error("cannot open", path));
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        // fstat succeeded here and set no error, so a reason is supplied for the message below.
        errno = EINVAL;
    }
    static constexpr std::array<std::uint8_t, 4096> kZeros{};
    for (off_t done = 0; ok && done < st.st_size;) {
        // A file of 10000 bytes is written as 4096, 4096 and 1808, so the zeros do not extend it.
        const auto n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kZeros.size()), st.st_size - done));
        const ssize_t w = ::pwrite(fd, kZeros.data(), n, done);
        // An interrupted write is repeated at the same offset, as done has not moved.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += w;
    }
    // Without the flush, the file could be deleted while the zeros are still only in the cache,
    // and they might never reach the disk.
    if (ok) ok = ::fsync(fd) == 0;
    // close may change errno, and the message below must name the failure of the wipe.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (!ok) throw SecureError(sys_error("cannot wipe", path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw SecureError(sys_error("cannot remove", path));
#endif
}

SecretBytes read_secret_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto r = quorben::config::read_file<std::vector<std::uint8_t>>(path, max_bytes);
    switch (r.status) {
        case quorben::config::ReadStatus::Ok:
            // The buffer is moved, not copied, so the holder's wipe covers the bytes that were
            // read.
            return SecretBytes(std::move(r.content));
        case quorben::config::ReadStatus::Missing:
            throw SecureError("cannot open " + path.string() + ": " + std::strerror(ENOENT));
        case quorben::config::ReadStatus::NotAFile:
        case quorben::config::ReadStatus::TooLarge:
        case quorben::config::ReadStatus::Error:
            // These cases share the wipe below and report the reader's own text; Missing builds
            // its message here from ENOENT instead.
            break;
    }
    // What was read of a key before the failure is wiped, not just dropped.
    if (!r.content.empty()) OPENSSL_cleanse(r.content.data(), r.content.size());
    throw SecureError(r.error);
}

} // namespace zansecure
