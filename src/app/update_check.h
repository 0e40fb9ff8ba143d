// The update check without any window: fetch the published version file and
// say what the main window should show.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorben::app {

// Addresses in utility.conf, section "UPDATE"; only http and https are used.
struct UpdateSettings {
    std::string version_url;
    std::string doc_url;
    std::string download_url;
};

inline constexpr const char* kDefaultVersionUrl = "http://download.example.com/ZAN_Torlan/tools/quorben_version.txt";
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

// One GET of `url` with a total time-out; certificates are verified for https.
UpdateResult check_for_update(const std::string& url, std::string_view current_version,
                              std::chrono::milliseconds timeout = std::chrono::seconds(3));

std::string_view verdict_name(UpdateVerdict v);

} // namespace quorben::app
