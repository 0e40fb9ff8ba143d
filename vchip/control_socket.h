// A unix socket for tests and scripts that need what a pseudo-terminal
// cannot carry: line commands "remove", "attach", "reset-download",
// "reset-run" and "status". Each command gets one answer line: "ok", the
// status line, or "error: ...".
#pragma once

#include "chip.h"
#include "os/file_descriptor.h"

#include <filesystem>
#include <stop_token>
#include <thread>

namespace vchip {

class ControlSocket {
public:
    ControlSocket(std::filesystem::path path, Chip& chip);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

private:
    void serve(std::stop_token stop);
    void session(int fd, std::stop_token stop);
    [[nodiscard]] std::string run(const std::string& line);

    std::filesystem::path path_;
    Chip& chip_;
    quorben::os::FileDescriptor listen_fd_;
    std::jthread thread_; // last: stopped and joined before the socket closes
};

} // namespace vchip
