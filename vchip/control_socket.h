// A unix socket for tests and scripts that need what a pseudo-terminal
// cannot carry: line commands "remove", "attach", "reset-download",
// "reset-run" and "status". Each command gets one answer line: "ok", the
// status line, or "error: ...".
#pragma once

#include "chip.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace vchip {

class ControlSocket {
public:
    ControlSocket(std::filesystem::path path, Chip& chip);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

private:
    void serve();
    void session(int fd);
    [[nodiscard]] std::string run(const std::string& line);

    std::filesystem::path path_;
    Chip& chip_;
    int listen_fd_ = -1;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

} // namespace vchip
