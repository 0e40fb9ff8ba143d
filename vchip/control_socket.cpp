/*
 * Serves line commands to the chip over a unix stream socket, one client at a time. The
 * constructor binds and listens, then starts the thread that loops in serve. An accepted client
 * stays in session until it hangs up, idles out or overruns the line limit, while later ones wait
 * in the listen backlog. Session cuts the input into lines, and run turns each into a status read
 * or a blocking chip request.
 */
#include "control_socket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vchip {

namespace {
// A client that sends nothing for this long is dropped, so that a stuck
// script cannot hold the socket.
constexpr int kIdleLimitMs = 30000;
constexpr std::size_t kMaxLine = 256;
} // namespace

ControlSocket::ControlSocket(std::filesystem::path path, Chip& chip) : path_(std::move(path)), chip_(chip) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too, so a path exactly as long as sun_path is already refused.
    // This bound keeps the strcpy below inside the buffer.
    if (path_.string().size() >= sizeof addr.sun_path)
        throw std::runtime_error("--control: path too long: " + path_.string());
    std::strcpy(addr.sun_path, path_.c_str());
    ::unlink(path_.c_str());
    listen_fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_fd_ || bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_.get(), 4) != 0) {
        // Taken before the message is built, since building it could change errno.
        const std::string why = std::strerror(errno);
        throw std::runtime_error("--control: cannot listen on " + path_.string() + ": " + why);
    }
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

// Both loops look at the stop token between polls of 100 ms, so the join is short unless a chip
// request is still being waited for.
ControlSocket::~ControlSocket() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
}

void ControlSocket::serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd p{listen_fd_.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const quorben::os::FileDescriptor client(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) session(client.get(), stop);
    }
}

void ControlSocket::session(int fd, std::stop_token stop) {
    std::string buf;
    int idle_ms = 0;
    while (!stop.stop_requested() && idle_ms < kIdleLimitMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            // 300 timeouts in a row reach the limit; input starts the count again.
            idle_ms += 100;
            continue;
        }
        idle_ms = 0;
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        // One read may bring several commands or only part of one; an unfinished tail stays in buf
        // for the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string answer = run(line) + "\n";
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        }
        // Complete lines are gone by now, so the limit applies to the unfinished one alone.
        if (buf.size() > kMaxLine) return;
    }
}

std::string ControlSocket::run(const std::string& line) {
    using K = ChipEvent::Kind;
    if (line == "status") return chip_.status();
    if (line == "received") return std::to_string(chip_.received());
    const struct {
        const char* name;
        K kind;
    } commands[] = {
        {"remove", K::Remove},
        {"attach", K::Attach},
        {"reset-download", K::ResetDownload},
        {"reset-run", K::ResetRun},
    };
    for (const auto& c : commands)
        if (line == c.name) {
            chip_.request(c.kind, true);
            return "ok";
        }
    return "error: unknown command '" + line + "'";
}

} // namespace vchip
