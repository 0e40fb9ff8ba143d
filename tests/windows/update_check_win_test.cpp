// The update check's GET on WinHTTP, against a loopback HTTP server that
// scripts/windows/test.sh starts and names in QUORBEN_TEST_HTTP
// ("http://127.0.0.1:<port>"), serving the files it wrote: same.txt,
// newer.txt, big.txt (past the size limit) and moved/index.html (reached
// through the server's redirect of "moved").
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/update_check.h"

using namespace quorben::app;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOurVersion = "V3.9.10";

std::string server() {
    const char* url = std::getenv("QUORBEN_TEST_HTTP");
    return url != nullptr ? url : "";
}

class WinUpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = server();
        if (base_.empty()) GTEST_SKIP() << "QUORBEN_TEST_HTTP names no test server";
    }
    std::string base_;
};

struct Case {
    const char* path;
    UpdateVerdict verdict;
    long status;
    const char* body; // for NewVersion
};

class WinUpdateAnswers : public WinUpdateCheck, public ::testing::WithParamInterface<Case> {};

TEST_P(WinUpdateAnswers, AnswerGivesTheVerdict) {
    const Case& c = GetParam();
    const UpdateResult r = check_for_update(base_ + c.path, kOurVersion, 10s);
    EXPECT_EQ(verdict_name(r.verdict), verdict_name(c.verdict)) << r.detail;
    if (c.status != 0) {
        EXPECT_EQ(r.status, c.status) << r.detail;
    }
    if (c.verdict == UpdateVerdict::NewVersion) {
        EXPECT_EQ(r.body, c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(Server, WinUpdateAnswers,
                         ::testing::Values(Case{"/same.txt", UpdateVerdict::Latest, 200, ""},
                                           Case{"/newer.txt", UpdateVerdict::NewVersion, 200, "V4.0.0"},
                                           Case{"/moved", UpdateVerdict::Latest, 200, ""},
                                           Case{"/missing.txt", UpdateVerdict::UnknownError, 404, ""},
                                           Case{"/big.txt", UpdateVerdict::UnknownError, 0, ""}));

// A TCP socket bound to a free loopback port; listening when asked.
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening) {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ =
            bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && (!listening || listen(socket_, 4) == 0);
        int len = sizeof at;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &len);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/v.txt";
    }
    ~LoopbackSocket() { close(); }
    void close() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    bool bound() const { return bound_; }
    const std::string& url() const { return url_; }

private:
    SOCKET socket_ = INVALID_SOCKET;
    bool bound_ = false;
    std::string url_;
};

TEST(WinUpdateNoServer, RefusedConnectionIsANetError) {
    // A port just closed again: nothing listens there.
    LoopbackSocket closed(false);
    ASSERT_TRUE(closed.bound());
    closed.close();
    const UpdateResult r = check_for_update(closed.url(), kOurVersion, 10s);
    EXPECT_EQ(r.verdict, UpdateVerdict::NetError) << r.detail;
    EXPECT_FALSE(r.detail.empty());
}

TEST(WinUpdateNoServer, SilentServerIsANetErrorWithinTheTimeOut) {
    // Accepted by the listening socket's backlog, never answered.
    const LoopbackSocket silent(true);
    ASSERT_TRUE(silent.bound());
    const auto t0 = std::chrono::steady_clock::now();
    const UpdateResult r = check_for_update(silent.url(), kOurVersion, 2s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.verdict, UpdateVerdict::NetError) << r.detail;
    // Generous: the point is that a silent server does not hold the check.
    EXPECT_LT(took, 30s) << r.detail;
}

} // namespace
