// The platform-free parts of the file module; file_io.cpp (POSIX) and
// file_io_win.cpp (Windows) hold the rest.
#include "config/file_io_common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

namespace quorben::config {

namespace fs = std::filesystem;

// Turns errno values and read results into FileError exceptions, and routes whole-content replaces
// through replace_file_with, which the platform code supplies. It also parses the names of
// temporary files, so that a sweep can tell which process left them. Two pieces of state last as
// long as the process, each behind its own mutex: the folders already swept and the registry of
// per-file mutexes.
FileError::FileError(std::error_code code, std::string message)
    : std::system_error(code, message), message_(std::move(message)) {}

void throw_file_error(int err, std::string_view operation, const fs::path& path) {
    throw FileError(std::error_code(err, std::generic_category()),
                    fmt::format("{} {}: {}", operation, path.string(), std::strerror(err)));
}

void close_file(FileDescriptor& fd, const fs::path& path) {
    // A failed close is thrown, since a system may report a lost write only here.
    if (const int err = fd.close(); err != 0) throw_file_error(err, "close", path);
}

template <class Buffer>
Buffer read_file_or_throw(const fs::path& path, std::size_t max_bytes) {
    FileRead<Buffer> r = read_file<Buffer>(path, max_bytes);
    switch (r.status) {
        case ReadStatus::Ok:
            // A member is not moved implicitly on return; without the move the whole buffer would
            // be copied.
            return std::move(r.content);
        case ReadStatus::Missing:
            // A Missing result can carry an empty error text, so the message is built from ENOENT
            // instead.
            throw_file_error(ENOENT, "read", path);
        case ReadStatus::NotAFile:
            throw FileError(std::make_error_code(std::errc::invalid_argument), r.error);
        case ReadStatus::TooLarge:
            throw FileError(std::make_error_code(std::errc::file_too_large), r.error);
        case ReadStatus::Error:
            break;
    }
    throw FileError(std::make_error_code(std::errc::io_error), r.error);
}

// The template's body is visible only in this source file, so another buffer type needs its own
// instantiation here to link.
template std::string read_file_or_throw<std::string>(const fs::path&, std::size_t);
template std::vector<std::uint8_t> read_file_or_throw<std::vector<std::uint8_t>>(const fs::path&, std::size_t);

std::string_view path_kind_text(PathKind kind) {
    switch (kind) {
        case PathKind::Missing:
            return "nothing";
        case PathKind::RegularFile:
            return "a regular file";
        case PathKind::SymbolicLink:
            return "a symbolic link";
        case PathKind::Folder:
            return "a folder";
        case PathKind::Device:
            return "a device";
        case PathKind::PipeOrSocket:
            return "a pipe or socket";
    }
    return "something";
}

std::string why_not_replaceable(const fs::path& path) {
    const PathKind kind = path_kind(path);
    // An empty result means a replace may go ahead. A link is refused because a rename would
    // replace the link itself, not the file it names.
    if (kind == PathKind::Missing || kind == PathKind::RegularFile) return {};
    return fmt::format("{} is there, not a regular file", path_kind_text(kind));
}

void replace_file(const fs::path& target, std::span<const std::uint8_t> content, FileMode mode, Durability durability) {
    // Passing target to write_all makes a write error name the file the caller asked for, not the
    // temporary one.
    replace_file_with(
        target, [&](const FileDescriptor& fd) { write_all(fd, content, target); }, mode, durability);
}

void replace_file(const fs::path& target, std::string_view content, FileMode mode, Durability durability) {
    replace_file_with(
        target, [&](const FileDescriptor& fd) { write_all(fd, content, target); }, mode, durability);
}

void replace_file_through_links(const fs::path& target, std::string_view content, FileMode mode,
                                Durability durability) {
    // Resolving first puts the rename on the file at the end of the chain, so the link survives.
    replace_file(resolve_symlinks(target), content, mode, durability);
}

bool is_replace_temp_name(std::string_view name) { return file_io_detail::temp_name_pid(name) != 0; }

std::size_t remove_stale_temp_files_once(const fs::path& folder) {
    static std::mutex m;
    static std::set<std::string> swept;
    std::error_code ec;
    const fs::path key = fs::absolute(folder.empty() ? fs::path(".") : folder, ec).lexically_normal();
    {
        std::lock_guard lock(m);
        // The folder is recorded before its sweep and the lock is dropped, so a second caller gets
        // 0 at once, even while the first sweep still runs.
        if (!swept.insert(key.string()).second) return 0;
    }
    return remove_stale_temp_files(folder);
}

namespace file_io_detail {

std::uint64_t temp_name_pid(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return 0;
    // The last marker counts, as the target's own name may contain one. In
    // ".a.qbtmp-42-0123456789abcdef" it is at 2, the least allowed, and the result is 42.
    const std::size_t marker = name.rfind(kTempMarker);
    if (marker == std::string_view::npos || marker < 2) return 0;
    std::string_view rest = name.substr(marker + kTempMarker.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return 0;
    const std::string_view random = rest.substr(dash + 1);
    if (random.size() != 16 ||
        !std::all_of(random.begin(), random.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return 0;
    std::uint64_t pid = 0;
    const std::string_view digits = rest.substr(0, dash);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Rejects an empty, overflowing or partly numeric pid such as "42x".
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return pid;
}

std::string size_text(std::uint64_t bytes) {
    // Only whole multiples are shortened: 4194304 gives "4 MiB", 1572864 stays in bytes.
    if (bytes >= 1024u * 1024u && bytes % (1024u * 1024u) == 0) return fmt::format("{} MiB", bytes / (1024u * 1024u));
    return fmt::format("{} bytes", bytes);
}

std::shared_ptr<std::mutex> file_mutex_for(const std::string& key) {
    static std::mutex registry_lock;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;
    std::lock_guard lock(registry_lock);
    std::weak_ptr<std::mutex>& slot = registry[key];
    std::shared_ptr<std::mutex> m = slot.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        slot = m;
    }
    // Entries still in use stay, so the map can exceed 256; m keeps this call's own entry from
    // expiring.
    if (registry.size() > 256) std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
    return m;
}

} // namespace file_io_detail

} // namespace quorben::config
