// The one home of the program's file handling: an owning descriptor, a
// bounded whole-file read, an atomic replace and a whole-line append under a
// lock. Every module that reads or writes a whole file goes through here, so
// the rules (size caps, temporary names, fsync, modes, locks) hold everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "os/file_descriptor.h"

namespace quorben::config {

// A failed file operation. what() reads "<operation> <path>: <reason>";
// code() keeps the errno value (ENOENT, EFBIG, ...) for callers that branch.
class FileError : public std::system_error {
public:
    FileError(std::error_code code, std::string message);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Throws FileError built from `err` (an errno value): "<operation> <path>: <strerror>".
[[noreturn]] void throw_file_error(int err, std::string_view operation, const std::filesystem::path& path);

// An open file descriptor that is closed when it goes out of scope (the
// owning type every module shares, os/file_descriptor.h).
using FileDescriptor = os::FileDescriptor;

// Closes `fd` now and reports a failed close: some file systems report a lost
// write only here. Throws FileError naming `path`.
void close_file(FileDescriptor& fd, const std::filesystem::path& path);

// open(2) with O_CLOEXEC, retried on EINTR. Throws FileError naming the path.
[[nodiscard]] FileDescriptor open_file(const std::filesystem::path& path, int flags, mode_t create_mode = 0644);

// Writes every byte, retrying short writes and EINTR. Throws FileError naming `path`.
void write_all(const FileDescriptor& fd, std::span<const std::uint8_t> data, const std::filesystem::path& path);
void write_all(const FileDescriptor& fd, std::string_view data, const std::filesystem::path& path);
// The same at a file position (pwrite), for writers that fill a file out of order.
void write_all_at(const FileDescriptor& fd, std::span<const std::uint8_t> data, std::uint64_t offset,
                  const std::filesystem::path& path);

// ---- Bounded whole-file read ----------------------------------------------

// Files larger than these are not what their readers expect: they are
// reported, never read into memory.
inline constexpr std::size_t kMaxSettingsFileBytes = 4u * 1024u * 1024u;
// The largest flash any chip model can have.
inline constexpr std::size_t kMaxImageFileBytes = 256u * 1024u * 1024u;

enum class ReadStatus {
    Ok,
    Missing,  // no such file (or a path component is not a folder)
    NotAFile, // a folder, device or pipe stands in its place
    TooLarge, // over the caller's size cap
    Error,    // anything else: permissions, I/O error
};

template <class Buffer>
struct FileRead {
    ReadStatus status = ReadStatus::Missing;
    Buffer content;    // the bytes, when status is Ok
    std::string error; // "read <path>: <why>" unless status is Ok
    [[nodiscard]] bool ok() const { return status == ReadStatus::Ok; }
};

// Reads a whole regular file of at most `max_bytes` bytes. Never blocks on a
// pipe or device in the file's place. Buffer is std::string or
// std::vector<std::uint8_t>. After an Error, `content` may hold the bytes
// read so far (a caller holding secrets wipes them); otherwise it is empty.
template <class Buffer>
[[nodiscard]] FileRead<Buffer> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same, throwing FileError (with the error text) for anything but Ok.
template <class Buffer>
[[nodiscard]] Buffer read_file_or_throw(const std::filesystem::path& path, std::size_t max_bytes);

// ---- What stands at a path ------------------------------------------------

// What a path names, a final symbolic link taken as itself (lstat).
enum class PathKind { Missing, RegularFile, SymbolicLink, Folder, Device, PipeOrSocket };

// Throws FileError for anything but a path that exists or is missing.
[[nodiscard]] PathKind path_kind(const std::filesystem::path& path);
// "a regular file", "a symbolic link", "a folder", "a device", ...
[[nodiscard]] std::string_view path_kind_text(PathKind kind);

// Why a new file may not take the place of what stands at `path`: empty when
// nothing or a regular file does; otherwise e.g. "a device is there, not a
// regular file". A replace never turns a device, pipe, folder or symbolic link
// into a regular file.
[[nodiscard]] std::string why_not_replaceable(const std::filesystem::path& path);

// The file `path` names once its symbolic links are followed (a relative link
// from the link's own folder): `path` itself when it is no link. A link to a
// missing file resolves to that file. Throws FileError (ELOOP) past 40 links.
[[nodiscard]] std::filesystem::path resolve_symlinks(const std::filesystem::path& path);

// ---- Atomic replace -------------------------------------------------------

// The permission bits of a replaced file, chosen by each caller.
struct FileMode {
    mode_t bits = 0644;
    bool keep_existing = false; // take the bits of the file being replaced, when there is one

    static constexpr FileMode exactly(mode_t bits) { return {bits, false}; }
    static constexpr FileMode keep_or(mode_t bits) { return {bits, true}; }
};

// Durable: the file and then its folder entry are flushed to the disk, so a
// power loss leaves the old file or the new one. Scratch skips both flushes,
// for copies that are rebuilt at every use: twenty ports of large images
// would otherwise wait seconds for the disk.
enum class Durability { Durable, Scratch };

// Replaces `target` as a whole: the content goes to a new temporary file in
// the same folder (named ".<name>.qbtmp-<pid>-<random>", created exclusively),
// gets its mode, is flushed, and is renamed over the target; then the folder
// is flushed. A reader, or a crash, sees the old file or the new one, never a
// mix. Only a regular file is replaced: anything else at the target
// (why_not_replaceable) is refused, before the write and again before the
// rename. Throws FileError; the temporary file is removed then.
void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> content, FileMode mode,
                  Durability durability = Durability::Durable);
void replace_file(const std::filesystem::path& target, std::string_view content, FileMode mode,
                  Durability durability = Durability::Durable);
// The writer fills the open temporary file (write_all, write_all_at) and
// throws to abandon it.
void replace_file_with(const std::filesystem::path& target, const std::function<void(const FileDescriptor&)>& writer,
                       FileMode mode, Durability durability = Durability::Durable);

// The same for a file that may be a symbolic link (settings an administrator
// links to a shared copy): the link's final target is replaced, atomically in
// its own folder, and the link stays.
void replace_file_through_links(const std::filesystem::path& target, std::string_view content, FileMode mode,
                                Durability durability = Durability::Durable);

// True when `name` is a temporary file name that replace_file makes.
[[nodiscard]] bool is_replace_temp_name(std::string_view name);

// Removes the temporary files that replace_file left in `folder` when its
// process was killed mid-write. Only names of our own pattern, only files of
// our user, only when the process named in the file name is gone and nobody
// holds the file's lock (a writer locks its temporary file while it writes
// it), so a file that a live process is writing is never touched. Never
// throws; returns the number of files removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder);
// The same, at most once per folder in this process: for callers that touch
// a folder often (every settings read), so the sweep runs at start-up.
std::size_t remove_stale_temp_files_once(const std::filesystem::path& folder);

// Whether `pid`, as a temporary file's or a run folder's name carries it,
// names a process that has ended: false for 0, for this process, for a
// number no process id can be and for a process that still runs. What the
// sweeps of files left by killed processes ask.
[[nodiscard]] bool process_ended(std::uint64_t pid);

// ---- Locked whole-line append ---------------------------------------------

// A file held under an exclusive lock against the threads of this process (a
// mutex per file) and against other processes (flock). The in-process mutex
// is kept as well because some file systems (NFS) emulate flock by
// per-process locks, which do not keep two threads apart.
class LockedFile {
public:
    // Opens `path` for reading and appending, creating it with `create_mode`
    // when missing, and waits for its lock. A file replaced by rename while we
    // waited (see replace) is opened again, so the lock is always on the file
    // that the path names. Throws FileError.
    [[nodiscard]] static LockedFile open(const std::filesystem::path& path, mode_t create_mode = 0644);

    LockedFile(LockedFile&&) noexcept;
    LockedFile& operator=(LockedFile&&) = delete;
    ~LockedFile();

    const std::filesystem::path& path() const { return path_; }
    // The whole file as it is now; FileError when it is larger than `max_bytes`.
    [[nodiscard]] std::string read_all(std::size_t max_bytes) const;
    // Appends `lines` (whole lines, each ending in '\n') with one write to the
    // end of the file, so a process killed meanwhile never leaves a torn line.
    void append(std::string_view lines, Durability durability);
    // Replaces the file by `content` (replace_file_through_links: a path that
    // is a symbolic link keeps it) while the lock is still held; whoever
    // waits for the lock then opens the new file. The object
    // holds the lock until it is destroyed but can no longer read or append.
    void replace(std::string_view content, FileMode mode, Durability durability);

private:
    LockedFile() = default;
    void check_usable() const;

    std::filesystem::path path_;
    std::shared_ptr<std::mutex> mutex_; // this file's in-process lock
    std::unique_lock<std::mutex> guard_;
    FileDescriptor fd_;
    bool replaced_ = false;
};

// Opens, locks, appends `lines` and closes: the one step of a log file
// shared by threads and processes.
void append_lines_locked(const std::filesystem::path& path, std::string_view lines, mode_t create_mode = 0644,
                         Durability durability = Durability::Scratch);

} // namespace quorben::config
