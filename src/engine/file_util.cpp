/*
 * Reads a file whole into memory and replaces one by writing a sibling temporary file that is
 * renamed over the target, with failures thrown as errors that carry the path and the errno text.
 */
#include "engine/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quorben::engine {

namespace {

std::runtime_error io_error(const std::filesystem::path& p, const char* what) {
    return std::runtime_error(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
}

} // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw io_error(path, "cannot open");
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw io_error(path, "cannot read");
    return data;
}

void replace_file_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> content) {
    struct stat st {};
    mode_t mode = 0644;
    // An existing target passes its permission bits on to the open below, so 0100755 & 07777 gives
    // 0755; where stat fails, as for a new file, 0644 stays.
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    std::filesystem::path tmp = path;
    tmp += ".qbtmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw io_error(tmp, "cannot create");
    const std::uint8_t* p = content.data();
    std::size_t left = content.size();
    // A write may take fewer bytes than asked: of 10000 bytes with 4096 accepted, the loop goes on
    // with the remaining 5904.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw io_error(tmp, "cannot write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, or a crash could leave the new name pointing at
    // content that never reached the disk.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        throw io_error(tmp, "cannot sync");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw io_error(path, "cannot replace");
    }
}

} // namespace quorben::engine
