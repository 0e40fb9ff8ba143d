// An owning descriptor of the operating system (a file, a terminal, a socket
// on POSIX): closed when it goes out of scope, on every path. Header-only and
// free of the rest of src/, so that the file module, the serial transports and
// the virtual chip all hold their descriptors the same way.
#pragma once

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quorben::os {

class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the current descriptor (ignoring a failed close) and takes `fd`.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0 && fd_ != fd) close_raw(fd_);
        fd_ = fd;
    }
    // Closes now; 0, or the errno of a failed close (some file systems report
    // a lost write only here). Never retried: the descriptor is released even
    // when close fails, and its number may already be another thread's.
    [[nodiscard]] int close() noexcept {
        const int fd = release();
        if (fd < 0 || close_raw(fd) == 0 || errno == EINTR) return 0;
        return errno;
    }

private:
    static int close_raw(int fd) noexcept {
#ifdef _WIN32
        return ::_close(fd);
#else
        return ::close(fd);
#endif
    }

    int fd_ = -1;
};

} // namespace quorben::os
