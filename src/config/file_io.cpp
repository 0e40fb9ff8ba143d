/*
 * Reads, replaces and appends to whole files on top of POSIX calls. Most failures are thrown as
 * FileError, while read_file returns a status. A replace runs create_temp, the caller's writer,
 * flush, close and rename in that order, and the temporary file's pid and flock let
 * remove_stale_temp_files tell an abandoned file from a live one. LockedFile takes an in-process
 * mutex first and flock second, then compares inodes, because a replace under the lock gives the
 * name a new file. A read, change and write-back that must not interleave with others holds one
 * LockedFile across all three steps.
 */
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

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorben::config {

namespace fs = std::filesystem;

FileDescriptor open_file(const fs::path& path, int flags, mode_t create_mode) {
    while (true) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, create_mode);
        if (fd >= 0) return FileDescriptor(fd);
        if (errno != EINTR) throw_file_error(errno, "open", path);
    }
}

namespace {

void write_bytes(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error(errno, "write", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

void write_all(const FileDescriptor& fd, std::span<const std::uint8_t> data, const fs::path& path) {
    write_bytes(fd.get(), reinterpret_cast<const char*>(data.data()), data.size(), path);
}

void write_all(const FileDescriptor& fd, std::string_view data, const fs::path& path) {
    write_bytes(fd.get(), data.data(), data.size(), path);
}

void write_all_at(const FileDescriptor& fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                  const fs::path& path) {
    while (!data.empty()) {
        // pwrite carries its own position and leaves the descriptor's offset alone; after a short
        // write, data and offset advance by the same count.
        const ssize_t n = ::pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error(errno, "write", path);
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
}

// ---- Bounded whole-file read ----------------------------------------------

namespace {

using file_io_detail::read_failure;

// Appends up to `limit` bytes from fd to `out`; returns 0 or the errno of a failed read.
template <class Buffer>
int read_into(int fd, Buffer& out, std::size_t limit) {
    // The buffer grows by the full limit first and is cut back to what arrived, so existing bytes
    // stay in front and a failed read keeps its partial data.
    std::size_t done = out.size();
    out.resize(done + limit);
    int err = 0;
    while (limit > 0) {
        const ssize_t n = ::read(fd, out.data() + done, limit);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        limit -= static_cast<std::size_t>(n);
    }
    out.resize(done);
    return err;
}

using file_io_detail::size_text;

} // namespace

template <class Buffer>
FileRead<Buffer> read_file(const fs::path& path, std::size_t max_bytes) {
    using R = FileRead<Buffer>;
    // Non-blocking open: a pipe in the file's place must not hang the reader.
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (raw < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return read_failure<Buffer>(ReadStatus::Missing, {});
        return read_failure<Buffer>(ReadStatus::Error, fmt::format("read {}: {}", path.string(), std::strerror(err)));
    }
    const FileDescriptor fd(raw);
    struct stat st {};
    // fstat asks about the open descriptor, so the checks judge the very file that will be read,
    // even if the path is renamed meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        const int err = errno;
        return read_failure<Buffer>(ReadStatus::Error, fmt::format("read {}: {}", path.string(), std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode))
        return read_failure<Buffer>(ReadStatus::NotAFile,
                                    fmt::format("read {}: not a regular file (a {} is in its place)", path.string(),
                                                S_ISDIR(st.st_mode) ? "folder" : "device or pipe"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes)
        return read_failure<Buffer>(ReadStatus::TooLarge,
                                    fmt::format("read {}: {} bytes is more than the {} such a file may have",
                                                path.string(), size, size_text(max_bytes)));
    R r;
    // The size fstat gave, then whatever a writer added meanwhile, up to the cap.
    int err = read_into(fd.get(), r.content, static_cast<std::size_t>(size));
    while (err == 0) {
        const std::size_t before = r.content.size();
        // One byte more than the room is requested, so growth past the cap shows. With max_bytes
        // 100 and 100 bytes read, room is 0 and one byte is asked for: none means end of file, one
        // makes 101 and TooLarge. The content is within the cap at the top of each pass, so the
        // subtraction cannot wrap.
        const std::size_t room = max_bytes - before;
        err = read_into(fd.get(), r.content, std::min<std::size_t>(room + 1, 64 * 1024));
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
        r.error = fmt::format("read {}: {}", path.string(), std::strerror(err));
        return r;
    }
    r.status = ReadStatus::Ok;
    return r;
}

// The template body lives in this source file, so a further Buffer type needs its own line here or
// its callers fail to link.
template FileRead<std::string> read_file<std::string>(const fs::path&, std::size_t);
template FileRead<std::vector<std::uint8_t>> read_file<std::vector<std::uint8_t>>(const fs::path&, std::size_t);
template FileRead<SecretText> read_file<SecretText>(const fs::path&, std::size_t);

namespace {
fs::path folder_of_path(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }
} // namespace

// ---- What stands at a path ------------------------------------------------

PathKind path_kind(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return PathKind::Missing;
        throw_file_error(errno, "inspect", path);
    }
    if (S_ISREG(st.st_mode)) return PathKind::RegularFile;
    if (S_ISLNK(st.st_mode)) return PathKind::SymbolicLink;
    if (S_ISDIR(st.st_mode)) return PathKind::Folder;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return PathKind::Device;
    return PathKind::PipeOrSocket;
}

fs::path resolve_symlinks(const fs::path& path) {
    constexpr int kMaxLinks = 40; // the kernel's own limit
    fs::path at = path;
    // Pass n looks at the path after n links, so a chain of 40 links still resolves on the pass
    // where links is 40, while a 41st link or a cycle ends in ELOOP.
    for (int links = 0; links <= kMaxLinks; ++links) {
        if (path_kind(at) != PathKind::SymbolicLink) return at;
        std::error_code ec;
        const fs::path next = fs::read_symlink(at, ec);
        if (ec) throw_file_error(ec.value(), "follow the link", at);
        // A relative link counts from the folder holding the link: /etc/a pointing to b/c gives
        // /etc/b/c.
        at = next.is_absolute() ? next : folder_of_path(at) / next;
    }
    throw_file_error(ELOOP, "follow the links of", path);
}

// ---- Atomic replace -------------------------------------------------------

namespace {

using file_io_detail::kMaxNameInTemp;
using file_io_detail::kTempMarker;

fs::path folder_of(const fs::path& target) { return folder_of_path(target); }

std::string random_hex() {
    // One generator per thread needs no lock. Uniqueness does not rest on it: O_EXCL in
    // create_temp detects a clash and a new name is drawn.
    thread_local std::mt19937_64 rng{std::random_device{}() ^ (std::uint64_t(::getpid()) << 32)};
    return fmt::format("{:016x}", rng());
}

// Opens a new, exclusively created temporary file beside `target` and locks
// it, so a sweep by another process can tell that it is being written.
FileDescriptor create_temp(const fs::path& target, fs::path& temp_path) {
    const fs::path folder = folder_of(target);
    std::string name = target.filename().string();
    if (name.size() > kMaxNameInTemp) name.resize(kMaxNameInTemp);
    for (int attempt = 0;; ++attempt) {
        temp_path = folder / fmt::format(".{}{}{}-{}", name, kTempMarker, ::getpid(), random_hex());
        // Mode 0600 keeps other users out until replace_file_with sets the final bits. O_EXCL
        // fails on an existing name, a symbolic link included.
        const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            FileDescriptor owned(fd);
            // Cannot be held by anyone else yet; where flock is missing the pid still protects it.
            (void)::flock(owned.get(), LOCK_EX | LOCK_NB);
            return owned;
        }
        // Attempts 0 to 16 allow 17 names; a clash or an interrupted open draws the next, and
        // another error, such as a full disk, throws at once.
        if ((errno != EEXIST && errno != EINTR) || attempt >= 16)
            throw_file_error(errno, "create a temporary file beside", target);
    }
}

void sync_folder(const fs::path& folder) {
    // The rename reaches the disk only with the folder's entry. A folder that
    // cannot be opened or flushed (some file systems) leaves the rename done.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

void require_replaceable(const fs::path& target) {
    if (const std::string why = why_not_replaceable(target); !why.empty())
        throw FileError(
            std::error_code(path_kind(target) == PathKind::Folder ? EISDIR : EEXIST, std::generic_category()),
            fmt::format("replace {}: {}; it is left as it is", target.string(), why));
}

} // namespace

void replace_file_with(const fs::path& target, const std::function<void(const FileDescriptor&)>& writer, FileMode mode,
                       Durability durability) {
    require_replaceable(target);
    fs::path temp_path;
    FileDescriptor fd = create_temp(target, temp_path);
    // Removes the temporary file on every way out but the rename.
    struct Remove {
        // Declared after fd, so it is destroyed first: when the writer throws, the name is gone
        // before the descriptor closes and its lock ends.
        const fs::path& path;
        bool armed = true;
        ~Remove() {
            if (armed) ::unlink(path.c_str());
        }
    } remove{temp_path};

    mode_t bits = mode.bits;
    if (mode.keep_existing) {
        struct stat old {};
        if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) bits = old.st_mode & 07777;
    }
    // The descriptor is already open for writing, so even a read-only mode such as 0444 does not
    // stop the writer.
    if (::fchmod(fd.get(), bits) != 0) throw_file_error(errno, "set the mode of", temp_path);
    writer(fd);
    // Flushed before the rename; otherwise a power loss could leave the target's name on a file
    // whose data never reached the disk.
    if (durability == Durability::Durable && ::fsync(fd.get()) != 0) throw_file_error(errno, "flush", temp_path);
    close_file(fd, temp_path);
    // Something may have taken the target's place while we wrote.
    require_replaceable(target);
    if (::rename(temp_path.c_str(), target.c_str()) != 0) {
        const int err = errno;
        throw FileError(std::error_code(err, std::generic_category()),
                        fmt::format("rename {} to {}: {}", temp_path.string(), target.string(), std::strerror(err)));
    }
    remove.armed = false;
    if (durability == Durability::Durable) sync_folder(folder_of(target));
}

bool process_ended(std::uint64_t pid) {
    // Casting a larger number could give a negative pid_t: 4294967295 would become -1, and kill
    // takes 0 and negative values as groups or as every process it may signal.
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
    const auto p = static_cast<pid_t>(pid);
    // Signal 0 delivers nothing and only tests the pid. ESRCH alone means gone; EPERM means the
    // process exists but belongs to someone else.
    return p != ::getpid() && ::kill(p, 0) != 0 && errno == ESRCH;
}

std::size_t remove_stale_temp_files(const fs::path& folder) {
    const int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return 0;
    }
    // Names are gathered before any unlink, so our own removals do not change the folder under
    // readdir.
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (process_ended(file_io_detail::temp_name_pid(name))) candidates.emplace_back(name);
    }
    std::size_t removed = 0;
    for (const std::string& name : candidates) {
        // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a pipe with a matching name
        // from stalling the sweep.
        const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        const FileDescriptor file(fd);
        struct stat st {};
        if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // A writer in another pid namespace may look gone by its pid; its lock tells.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The lock is still held here, and the name is resolved against dir_fd, so the removal
        // stays in the folder that was listed.
        if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(dir); // closes dir_fd too
    return removed;
}

// ---- Locked whole-line append ---------------------------------------------

namespace {

// One mutex per file, named by its folder's device and inode and its own
// name, so two spellings of one path share it.
std::shared_ptr<std::mutex> file_mutex(const fs::path& path) {
    struct stat st {};
    std::string key;
    // The folder is asked, not the file, since the file may not exist yet and its inode changes at
    // each replace. Folder device 2049, inode 131 and name log give 2049:131/log; if stat fails,
    // the normalised path text is the key.
    if (::stat(folder_of(path).c_str(), &st) == 0)
        key = fmt::format("{}:{}/{}", st.st_dev, st.st_ino, path.filename().string());
    else
        key = path.lexically_normal().string();
    return file_io_detail::file_mutex_for(key);
}

void lock_exclusive(const FileDescriptor& fd, const fs::path& path) {
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) throw_file_error(errno, "lock", path);
}

} // namespace

LockedFile LockedFile::open(const fs::path& path, mode_t create_mode) {
    LockedFile f;
    f.path_ = path;
    f.mutex_ = file_mutex(path);
    // Taken before flock, so threads of this process queue here and at most one per key waits on
    // flock.
    f.guard_ = std::unique_lock(*f.mutex_);
    while (true) {
        f.fd_ = open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOCTTY, create_mode);
        lock_exclusive(f.fd_, path);
        // The holder before us may have replaced the file by rename: then our
        // lock is on a file that no longer has this name.
        struct stat held {
        }, named{};
        if (::fstat(f.fd_.get(), &held) != 0) throw_file_error(errno, "inspect", path);
        if (!S_ISREG(held.st_mode))
            throw FileError(std::make_error_code(std::errc::invalid_argument),
                            fmt::format("open {}: not a regular file", path.string()));
        // Equal device and inode show that the name still leads to the locked file. If it was
        // replaced or removed, the next pass opens the name afresh, with O_CREAT making a missing
        // file.
        if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return f;
    }
}

LockedFile::LockedFile(LockedFile&&) noexcept = default;
// Members go in reverse order of declaration: fd_ closes and drops flock first, then guard_ frees
// the mutex, then mutex_ releases its share of it. Keep guard_ after mutex_, or the mutex could be
// gone before it is unlocked.
LockedFile::~LockedFile() = default;

void LockedFile::check_usable() const {
    // A wrong call order is a caller's mistake, hence logic_error and not FileError. After a
    // replace, fd_ still refers to the old file, so reading or appending would miss the new
    // content.
    if (replaced_ || !fd_) throw std::logic_error("LockedFile used after its file was replaced");
}

std::string LockedFile::read_all(std::size_t max_bytes) const {
    check_usable();
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw_file_error(errno, "inspect", path_);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes)
        throw FileError(std::make_error_code(std::errc::file_too_large),
                        fmt::format("read {}: {} bytes is more than the {} such a file may have", path_.string(), size,
                                    size_text(max_bytes)));
    // Nobody else writes while we hold the lock: the size is the content.
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_file_error(errno, "read", path_);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

void LockedFile::append(std::string_view lines, Durability durability) {
    check_usable();
    // O_APPEND puts the one write at the end of the file as a unit.
    write_all(fd_, lines, path_);
    if (durability == Durability::Durable && ::fsync(fd_.get()) != 0) throw_file_error(errno, "flush", path_);
}

void LockedFile::replace(std::string_view content, FileMode mode, Durability durability) {
    check_usable();
    // The lock is on the file a link names (open follows links): so is the replace.
    replace_file_through_links(path_, content, mode, durability);
    // Set only once the replace has returned: if it throws, the flag stays false and the object
    // remains usable.
    replaced_ = true;
}

void append_lines_locked(const fs::path& path, std::string_view lines, mode_t create_mode, Durability durability) {
    // f lives to the end of the function, so a durable flush also happens under the lock and other
    // writers wait for it.
    LockedFile f = LockedFile::open(path, create_mode);
    f.append(lines, durability);
}

} // namespace quorben::config
