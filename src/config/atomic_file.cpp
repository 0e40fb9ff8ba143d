/*
 * Reads small files whole and replaces files through a temporary neighbour. Failures come back as
 * values: the reader fills a status and an error text, the writer returns the text itself. The
 * writer depends on TempFile, whose destructor deletes the unfinished copy on each early return
 * until commit() is called after the rename. Nothing here takes a lock, so of two writers of one
 * path the later rename decides the content.
 */
#include "config/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorben::config {

namespace fs = std::filesystem;

FileRead read_whole_file(const std::string& path) {
    FileRead r;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        // A missing file, or a parent that is not a folder, is an ordinary answer: Missing with no
        // text. Other failures, such as a denied folder, become Error.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            r.status = FileRead::Status::Error;
            r.error = fmt::format("read {}: {}", path, ec.message());
        } else {
            r.status = FileRead::Status::Missing;
        }
        return r;
    }
    if (!fs::is_regular_file(st)) {
        r.status = FileRead::Status::NotAFile;
        r.error = fmt::format("read {}: not a regular file (a folder or device is in its place)", path);
        return r;
    }
    const auto size = fs::file_size(path, ec);
    // A file of exactly 4194304 bytes passes and one of 4194305 is refused, before any of it is
    // loaded.
    if (!ec && size > kMaxSettingsFileBytes) {
        r.status = FileRead::Status::Error;
        r.error = fmt::format("read {}: {} bytes is too large for a settings file", path, size);
        return r;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        r.status = FileRead::Status::Error;
        r.error = fmt::format("read {}: {}", path, std::strerror(errno));
        return r;
    }
    r.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        r.status = FileRead::Status::Error;
        r.error = fmt::format("read {}: read error", path);
        r.content.clear();
        return r;
    }
    r.status = FileRead::Status::Ok;
    return r;
}

bool is_marked_read_only(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    // Mode 0444 gives true, 0644 false. The bits are inspected rather than access tried, because
    // root passes a write check on either.
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// Closes the temporary file and removes it unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(std::string pattern) : name_(std::move(pattern)) {
        // mkstemp overwrites the six X's in place, so it needs a writable, null-terminated copy;
        // name_ then takes the real name.
        std::vector<char> buf(name_.begin(), name_.end());
        buf.push_back('\0');
        fd_ = ::mkstemp(buf.data());
        name_.assign(buf.data());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(name_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    bool close_fd() {
        // fd_ is cleared before the close, so the destructor cannot close the same number again
        // even when this close fails.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    void commit() { committed_ = true; }

private:
    std::string name_;
    int fd_ = -1;
    bool committed_ = false;
};

std::string errno_text() { return std::strerror(errno); }

} // namespace

std::string write_file_atomic(const std::string& path, std::string_view content) {
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    TempFile tmp((dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string());
    if (tmp.fd() < 0)
        return fmt::format("write {}: cannot create a temporary file in {}: {}", path, dir.string(), errno_text());

    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(tmp.fd(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fmt::format("write {}: {}", tmp.name(), errno_text());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    struct stat old {};
    // mkstemp creates the file with mode 0600, so the bits are set explicitly: those of the old
    // file, or 0644 when stat fails.
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    if (::fchmod(tmp.fd(), mode) != 0) return fmt::format("chmod {}: {}", tmp.name(), errno_text());
    if (::fsync(tmp.fd()) != 0) return fmt::format("fsync {}: {}", tmp.name(), errno_text());
    if (!tmp.close_fd()) return fmt::format("close {}: {}", tmp.name(), errno_text());
    if (::rename(tmp.name().c_str(), path.c_str()) != 0)
        return fmt::format("rename {} to {}: {}", tmp.name(), path, errno_text());
    tmp.commit();
    // The rename itself reaches the disk only with the folder's entry.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

} // namespace quorben::config
