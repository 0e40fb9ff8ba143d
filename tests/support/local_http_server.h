// A tiny HTTP server on 127.0.0.1 for update-check tests: each accepted
// connection gets the next scripted answer. Bounded: it stops when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorben::test {

struct HttpAnswer {
    int status = 200; // 0: accept, read the request, never answer
    std::string body;
    std::string headers; // extra header lines, each ending in \r\n
};

class LocalHttpServer {
public:
    // Port 0 lets the kernel pick a free port; getsockname reads the choice back into port_ before
    // the thread starts, so url() holds the real port once the constructor returns.
    explicit LocalHttpServer(std::vector<HttpAnswer> script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;
    // The thread is joined before the sockets are closed, because until then serve() may still
    // poll fd_ or append to held_, which has no lock. The join can last as long as a request still
    // being read, about 2 seconds.
    ~LocalHttpServer() {
        stop_ = true;
        thread_.join();
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    std::string url(const std::string& path = "/quorben_version.txt") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Raised before the answer goes out, so a client that has its reply finds its own request
    // counted. Connections left without an answer count too.
    int requests() const { return served_; }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit is what brings the loop back to stop_ when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            read_request(c);
            // The count so far is also the script index: with two answers, the third connection
            // gets i = 2 and so an empty 404.
            const std::size_t i = static_cast<std::size_t>(served_.load());
            const HttpAnswer a = i < script_.size() ? script_[i] : HttpAnswer{404, "", ""};
            ++served_;
            if (a.status == 0) {
                // Closing the socket here would show the client an end of stream instead of
                // silence.
                held_.push_back(c); // silent until the server ends
                continue;
            }
            const std::string reply = "HTTP/1.1 " + std::to_string(a.status) +
                                      " X\r\nContent-Length: " + std::to_string(a.body.size()) +
                                      "\r\nConnection: close\r\n" + a.headers + "\r\n" + a.body;
            (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    void read_request(int c) {
        std::string req;
        char buf[1024];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The search runs over all the bytes so far, so a blank line split between two reads is
        // still found.
        while (req.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::vector<HttpAnswer> script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::vector<int> held_;
    std::thread thread_;
};

} // namespace quorben::test
