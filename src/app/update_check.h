// The update check without any window: fetch the published version file and
// say what the main window should show.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quorben::app {

// Addresses in utility.conf, section "UPDATE"; only http and https are used.
struct UpdateSettings {
    std::string version_url;
    std::string doc_url;
    std::string download_url;
};

inline constexpr const char* kDefaultVersionUrl = "https://download.example.com/ZAN_Torlan/tools/quorben_version.txt";
inline constexpr const char* kDefaultDocUrl =
    "https://docs.example.com/projects/zan-test-tools/zh_CN/latest/zan50/production_stage/tools/quorben.html";
inline constexpr const char* kDefaultDownloadUrl = "https://download.example.com/public/quorben.zip";

// Reads (and writes back when missing) the three addresses of `chip`. An
// address that is not http:// or https:// is replaced by its default.
UpdateSettings read_update_settings(std::string_view chip);

// True for an http:// or https:// address with a host.
bool is_web_url(std::string_view url);

enum class UpdateVerdict {
    NetError,     // no answer: refused, time-out, name not found, TLS failure
    Latest,       // status 200, body equal to our version
    NewVersion,   // status 200, another body
    UnknownError, // any other status, or a body that is not UTF-8 text
};

struct UpdateResult {
    UpdateVerdict verdict = UpdateVerdict::NetError;
    long status = 0;
    std::string body;   // the version text, for NewVersion
    std::string detail; // why, for the log
};

// The version file is a few bytes; anything longer is not one.
inline constexpr std::size_t kMaxVersionFileBytes = 64 * 1024;

inline constexpr std::chrono::milliseconds kUpdateCheckTimeout = std::chrono::seconds(3);

struct UpdateCheckOptions {
    std::chrono::milliseconds timeout = kUpdateCheckTimeout; // for the whole GET, redirects included
    // Trust this certificate authority file instead of the system's (a test
    // server's own); certificates are verified either way.
    std::string ca_file;
    // When set, the check gives up as soon as it becomes true (a NetError).
    const std::atomic<bool>* stop = nullptr;
};

// One GET of `url` with a total time-out; certificates are verified for https.
// Redirects stay on http/https, and an https address is only ever redirected
// to https: a downgrade to plain http is refused (a NetError).
UpdateResult check_for_update(const std::string& url, std::string_view current_version,
                              const UpdateCheckOptions& options);
UpdateResult check_for_update(const std::string& url, std::string_view current_version,
                              std::chrono::milliseconds timeout = kUpdateCheckTimeout);

// One check at a time on a thread of its own, so that a window never waits
// for the network. `done` is called on that thread; a window hands the
// result over to its own thread. Destroying the object stops a check in
// progress (`done` is then not called) and waits for its thread.
class BackgroundUpdateCheck {
public:
    using Done = std::function<void(const UpdateResult&)>;

    BackgroundUpdateCheck() = default;
    BackgroundUpdateCheck(const BackgroundUpdateCheck&) = delete;
    BackgroundUpdateCheck& operator=(const BackgroundUpdateCheck&) = delete;
    ~BackgroundUpdateCheck();

    // False, and nothing started, while the previous check is still running.
    bool start(std::string url, std::string current_version, Done done, UpdateCheckOptions options = {});
    bool running() const { return running_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

std::string_view verdict_name(UpdateVerdict v);

} // namespace quorben::app
