// The https test server (tls_test_server.py) as a child process on
// 127.0.0.1, with a certificate of its own; ended when destroyed.
#pragma once

#include "temp_dir.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <sys/types.h>

namespace quorben::test {

class TlsTestServer {
public:
    TlsTestServer() {
        const std::string cmd = "exec python3 " + std::string(QUORBEN_TLS_TEST_SERVER) + " " + dir_.path().string();
        out_ = ::popen(cmd.c_str(), "r");
        if (out_ == nullptr) throw std::runtime_error("cannot start " + cmd);
        // The first line comes once the server listens.
        if (std::fscanf(out_, "%d %d", &port_, &pid_) != 2) {
            ::pclose(out_);
            throw std::runtime_error("the https test server did not start: " + cmd);
        }
    }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;
    ~TlsTestServer() {
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
        ::pclose(out_);
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // The authority that signed the server's certificate.
    std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }

private:
    TempDir dir_;
    FILE* out_ = nullptr;
    int port_ = 0;
    int pid_ = 0;
};

} // namespace quorben::test
