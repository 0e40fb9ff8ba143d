/*
 * Replaces a file by writing a temporary sibling and renaming it over the target. The byte-span
 * and text overloads end in the one that takes a writer, with write_all as that writer. TempFile
 * owns the descriptor and the name until the rename succeeds, so an exception from the writer or a
 * failing call cleans up both.
 */
#include "workspace/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorben::workspace {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

struct TempFile {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

} // namespace

void write_all(int fd, std::span<const std::uint8_t> data, const fs::path& what) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, "write " + what.string());
        }
        // A short write moves the span on: 4096 of 10000 bytes written leaves 5904 for the next
        // pass.
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

void write_file_atomically(const fs::path& target, const std::function<void(int fd)>& writer, fs::perms mode,
                           Durability durability) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    TempFile tmp;
    // Same folder as the target, because rename cannot cross file systems.
    tmp.path = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    tmp.fd = ::mkstemp(tmp.path.data());
    if (tmp.fd < 0) {
        const int err = errno;
        // No file was made, so the destructor must have no name to unlink.
        tmp.path.clear();
        fail(err, "create temporary file beside " + target.string());
    }
    // mkstemp creates the file for its owner alone, so the wanted mode is set explicitly.
    if (::fchmod(tmp.fd, static_cast<mode_t>(mode)) != 0) fail(errno, "chmod " + tmp.path);
    writer(tmp.fd);
    if (durability == Durability::Durable && ::fsync(tmp.fd) != 0) fail(errno, "fsync " + tmp.path);
    const int fd = tmp.fd;
    // Given up before close, so that a failing close is not repeated by the destructor.
    tmp.fd = -1;
    if (::close(fd) != 0) fail(errno, "close " + tmp.path);
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) fail(errno, "rename " + tmp.path + " to " + target.string());
    tmp.keep = true;
}

void write_file_atomically(const fs::path& target, std::span<const std::uint8_t> content) {
    write_file_atomically(target, [&](int fd) { write_all(fd, content, target); });
}

void write_file_atomically(const fs::path& target, std::string_view content) {
    write_file_atomically(
        target, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

} // namespace quorben::workspace
