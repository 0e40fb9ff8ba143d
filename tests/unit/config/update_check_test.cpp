/*
 * Runs the update check against servers on the local machine and checks the verdict, the returned
 * text and, where it matters, how many requests arrived. Some tests call check_for_update
 * directly, others go through BackgroundUpdateCheck, which hands the result to a callback on
 * another thread. Tests that read settings or local files first enter a TempWorkdir, because those
 * paths are relative to the working folder.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/update_check.h"
#include "local_http_server.h"
#include "temp_workdir.h"
#include "tls_test_server.h"

using namespace quorben::app;
using quorben::test::HttpAnswer;
using quorben::test::LocalHttpServer;
using quorben::test::read_text;
using quorben::test::TempWorkdir;
using quorben::test::TlsTestServer;
using quorben::test::write_text;

TEST(UpdateCheck, ClassifiesTheServersAnswer) {
    struct Case {
        HttpAnswer answer;
        UpdateVerdict verdict;
        std::string body;
    };
    // Only a 200 answer equal to the current version byte for byte is Latest; any other acceptable
    // text, even an empty one, counts as a new version. Error statuses, bytes that are not UTF-8
    // and a body one byte over the limit give UnknownError, and the body is then left empty.
    const std::vector<Case> cases = {
        {{200, "V3.9.10", ""}, UpdateVerdict::Latest, "V3.9.10"},
        {{200, "V3.9.10\n", ""}, UpdateVerdict::NewVersion, "V3.9.10\n"}, // compared whole
        {{200, "V4.0.0", ""}, UpdateVerdict::NewVersion, "V4.0.0"},
        {{200, "", ""}, UpdateVerdict::NewVersion, ""},
        {{404, "V3.9.10", ""}, UpdateVerdict::UnknownError, ""},
        {{500, "", ""}, UpdateVerdict::UnknownError, ""},
        {{200, "\xff\xfe", ""}, UpdateVerdict::UnknownError, ""},
        {{200, std::string(kMaxVersionFileBytes + 1, 'V'), ""}, UpdateVerdict::UnknownError, ""},
    };
    std::vector<HttpAnswer> script;
    for (const Case& c : cases) script.push_back(c.answer);
    // One server plays the whole script in order, so check i must make exactly one request; a
    // retry would shift the answers of all later cases.
    LocalHttpServer server(script);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const UpdateResult r = check_for_update(server.url(), "V3.9.10");
        EXPECT_EQ(r.verdict, cases[i].verdict) << r.detail;
        EXPECT_EQ(r.body, cases[i].body);
    }
}

TEST(UpdateCheck, NoAnswerIsANetErrorAfterTheTimeOut) {
    // Status 0 scripts a request that is never answered.
    LocalHttpServer server({{0, "", ""}});
    const auto start = std::chrono::steady_clock::now();
    const UpdateResult r = check_for_update(server.url(), "V3.9.10", std::chrono::milliseconds(300));
    EXPECT_EQ(r.verdict, UpdateVerdict::NetError);
    // Bounded: the check gives up instead of hanging (generous bound).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(UpdateCheck, RefusedConnectionAndForbiddenSchemesAreNetErrors) {
    int port = 0;
    {
        // The server is created only to learn a port number. It is gone at the end of this block,
        // so a connection to that port is refused.
        LocalHttpServer closed({});
        port = closed.port();
    }
    TempWorkdir wd;
    // The file holds the current version on purpose: if the file scheme were followed, the verdict
    // would be Latest and not NetError.
    write_text("secret.txt", "V3.9.10");
    const std::vector<std::string> urls = {
        "http://127.0.0.1:" + std::to_string(port) + "/v.txt",
        "file://" + (wd.path() / "secret.txt").string(),
        "ftp://127.0.0.1/v.txt",
        "gopher://127.0.0.1/",
        "",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(check_for_update(url, "V3.9.10").verdict, UpdateVerdict::NetError);
    }
}

TEST(UpdateCheck, RedirectToAnotherSchemeIsRefused) {
    TempWorkdir wd;
    write_text("v.txt", "V3.9.10");
    // A server may redirect within http/https only.
    LocalHttpServer server({{302, "", "Location: file://" + (wd.path() / "v.txt").string() + "\r\n"}});
    const UpdateResult r = check_for_update(server.url(), "V3.9.10");
    EXPECT_EQ(r.verdict, UpdateVerdict::NetError) << r.detail;
}

TEST(UpdateCheck, HttpsAnswersComeOnlyFromVerifiedHttps) {
    TlsTestServer tls;
    // The plain server would answer with the current version, so a followed downgrade would show
    // up as Latest.
    LocalHttpServer plain({{200, "V3.9.10", ""}});
    const std::string to_plain = tls.url("/redirect?" + plain.url("/version"));
    const std::string to_https = tls.url("/redirect?" + tls.url("/version"));
    // The first and last cases use the same address and differ only in whether the test authority
    // is trusted, so the certificate check alone decides between them.
    const struct {
        const char* what;
        std::string url;
        bool trust_test_ca;
        UpdateVerdict verdict;
    } cases[] = {
        {"https, the server's authority trusted", tls.url("/version"), true, UpdateVerdict::Latest},
        {"https redirected to https", to_https, true, UpdateVerdict::Latest},
        {"https redirected to plain http", to_plain, true, UpdateVerdict::NetError},
        {"https, certificate of an unknown authority", tls.url("/version"), false, UpdateVerdict::NetError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateCheckOptions options;
        options.timeout = std::chrono::seconds(20);
        if (c.trust_test_ca) options.ca_file = tls.ca_file();
        const UpdateResult r = check_for_update(c.url, "V3.9.10", options);
        EXPECT_EQ(r.verdict, c.verdict) << r.detail;
    }
    // The verdict alone could also be NetError after the plain server had been contacted; the
    // count shows that no request was sent to it.
    EXPECT_EQ(plain.requests(), 0) << "the downgrade was followed";
}

TEST(UpdateCheck, DefaultVersionAddressIsHttps) {
    TempWorkdir wd;
    write_text("configure/zan7100/utility.conf", "[UPDATE]\n");
    EXPECT_EQ(read_update_settings("ZAN7100").version_url.rfind("https://", 0), 0u);
    EXPECT_EQ(std::string(kDefaultDocUrl).rfind("https://", 0), 0u);
    EXPECT_EQ(std::string(kDefaultDownloadUrl).rfind("https://", 0), 0u);
}

TEST(BackgroundUpdateCheck, AnswersOnItsOwnThreadOneCheckAtATime) {
    LocalHttpServer server({{200, "V3.9.10", ""}, {200, "V4.0.0", ""}});
    BackgroundUpdateCheck check;
    // The same object is used for both rounds, and the second start follows as soon as the first
    // answer has arrived. It must therefore be accepted even if the earlier thread is only just
    // returning from its callback.
    for (const UpdateVerdict want : {UpdateVerdict::Latest, UpdateVerdict::NewVersion}) {
        std::promise<std::pair<UpdateResult, std::thread::id>> answer;
        auto got = answer.get_future();
        ASSERT_TRUE(check.start(server.url(), "V3.9.10", [&answer](const UpdateResult& r) {
            answer.set_value({r, std::this_thread::get_id()});
        }));
        ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto [result, thread] = got.get();
        EXPECT_EQ(result.verdict, want) << result.detail;
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(server.requests(), 2);
}

TEST(BackgroundUpdateCheck, ASecondStartWaitsAndDestructionStopsAWaitingCheck) {
    LocalHttpServer silent({{0, "", ""}});
    std::atomic<int> answers{0};
    // Declared after the server and the counter, so it is destroyed before them even when an
    // ASSERT leaves the test early; its callback refers to the counter.
    auto check = std::make_unique<BackgroundUpdateCheck>();
    UpdateCheckOptions options;
    options.timeout = std::chrono::minutes(10); // only a stop ends it
    ASSERT_TRUE(check->start(
        silent.url(), "V3.9.10", [&answers](const UpdateResult&) { ++answers; }, options));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the request has reached the server, so that the steps below meet a check in the
    // middle of its wait and not one that has yet to connect.
    while (silent.requests() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(silent.requests(), 1);
    EXPECT_TRUE(check->running());
    // A start during a running check is turned down, not queued: its callback never adds to
    // `answers`, and the server still sees one request.
    EXPECT_FALSE(check->start(silent.url(), "V3.9.10", [&answers](const UpdateResult&) { ++answers; }));

    // The check's own timeout is ten minutes, so finishing within sixty seconds can only mean that
    // destruction stopped it.
    auto destroyed = std::async(std::launch::async, [&check] { check.reset(); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the check did not stop";
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(silent.requests(), 1);
}

TEST(UpdateCheck, AddressesComeFromUtilityConfWithWebDefaults) {
    TempWorkdir wd;
    write_text("configure/zan50r4/utility.conf",
               "[UPDATE]\nversion_url = http://127.0.0.1:1/v.txt\ndoc_url = file:///etc/passwd\n");
    const UpdateSettings s = read_update_settings("ZAN50R4");
    EXPECT_EQ(s.version_url, "http://127.0.0.1:1/v.txt");
    EXPECT_EQ(s.doc_url, kDefaultDocUrl);
    EXPECT_EQ(s.download_url, kDefaultDownloadUrl);
    // The refused doc_url is replaced only in the result; the user's line stays in the file as
    // written. Only the missing download_url is added with its default.
    EXPECT_EQ(read_text("configure/zan50r4/utility.conf"),
              "[UPDATE]\nversion_url = http://127.0.0.1:1/v.txt\ndoc_url = file:///etc/passwd\ndownload_url = " +
                  std::string(kDefaultDownloadUrl) + "\n\n");

    // The scheme is matched in either case, a host must follow the slashes, and a space makes the
    // address invalid.
    const std::vector<std::pair<std::string, bool>> urls = {
        {"http://a/b", true}, {"HTTPS://a", true},     {"https://", false},   {"http:///x", false},
        {"file:///x", false}, {"javascript:x", false}, {"http://a b", false}, {"ftp://a", false},
    };
    for (const auto& [url, ok] : urls) EXPECT_EQ(is_web_url(url), ok) << url;
}
