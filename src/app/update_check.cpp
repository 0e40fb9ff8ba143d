/*
 * Reads the update addresses from the settings, fetches the version file and turns the answer into
 * a verdict. check_for_update() blocks its caller; BackgroundUpdateCheck runs the same function on
 * its own thread and passes the result to a callback. Two atomics link that thread to the owner:
 * one asks it to stop, the other tells whether a check is in progress.
 */
#include "app/update_check.h"

#include "app/http_get.h"

#include <fmt/format.h>

#include "config/ini_document.h"
#include "config/my_logger.h"
#include "config/param_save_load.h"

namespace quorben::app {

namespace {

std::string setting_url(std::string_view chip, const char* key, const char* def) {
    std::string url = config::conf_get_text("UPDATE", key, def, chip, "utility");
    if (is_web_url(url)) return url;
    // Built only when the first bad address turns up, then shared by later calls.
    static const config::Logger log = config::logger_fixed_level("update_check", spdlog::level::warn);
    QB_LOG_WARN(log, "utility.conf [UPDATE] {} = \"{}\" is not an http or https address; using {}", key, url, def);
    return def;
}

} // namespace

bool is_web_url(std::string_view url) {
    const std::string lower = config::ascii_lower_copy(url);
    std::string_view rest;
    if (lower.rfind("http://", 0) == 0)
        rest = std::string_view(url).substr(7);
    else if (lower.rfind("https://", 0) == 0)
        rest = std::string_view(url).substr(8);
    else
        return false;
    return !rest.empty() && rest.front() != '/' && url.find_first_of(" \t\r\n") == std::string_view::npos;
}

UpdateSettings read_update_settings(std::string_view chip) {
    UpdateSettings s;
    s.version_url = setting_url(chip, "version_url", kDefaultVersionUrl);
    s.doc_url = setting_url(chip, "doc_url", kDefaultDocUrl);
    s.download_url = setting_url(chip, "download_url", kDefaultDownloadUrl);
    return s;
}

std::string_view verdict_name(UpdateVerdict v) {
    switch (v) {
        case UpdateVerdict::NetError:
            return "net error";
        case UpdateVerdict::Latest:
            return "latest version";
        case UpdateVerdict::NewVersion:
            return "new version";
        case UpdateVerdict::UnknownError:
            return "unknown error";
    }
    return "?";
}

UpdateResult check_for_update(const std::string& url, std::string_view current_version,
                              std::chrono::milliseconds timeout) {
    UpdateCheckOptions options;
    options.timeout = timeout;
    return check_for_update(url, current_version, options);
}

UpdateResult check_for_update(const std::string& url, std::string_view current_version,
                              const UpdateCheckOptions& options) {
    UpdateResult r;
    if (!is_web_url(url)) {
        // The verdict keeps its initial NetError, since no request is sent.
        r.detail = fmt::format("\"{}\" is not an http or https address", url);
        return r;
    }
    HttpAnswer answer = http_get(url, options);
    // Tested before `answered`, so an over-long body is an UnknownError whatever that field says.
    if (answer.too_long) {
        r.verdict = UpdateVerdict::UnknownError;
        r.detail = fmt::format("the answer is longer than {} bytes", kMaxVersionFileBytes);
        return r;
    }
    if (!answer.answered) {
        r.detail = fmt::format("GET {}: {}", url, answer.error);
        return r;
    }
    r.status = answer.status;
    if (r.status != 200) {
        r.verdict = UpdateVerdict::UnknownError;
        r.detail = fmt::format("GET {}: status {}", url, r.status);
        return r;
    }
    if (!config::is_valid_utf8(answer.body)) {
        r.verdict = UpdateVerdict::UnknownError;
        r.detail = fmt::format("GET {}: the answer is not UTF-8 text", url);
        return r;
    }
    r.body = std::move(answer.body);
    // An exact comparison with no ordering: against "V3.9.10", both "V3.9.9" and "V3.9.10" plus a
    // line break count as NewVersion.
    r.verdict = r.body == current_version ? UpdateVerdict::Latest : UpdateVerdict::NewVersion;
    return r;
}

BackgroundUpdateCheck::~BackgroundUpdateCheck() {
    // The flag must be set before the join, or the wait would last until the request ends by
    // itself.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool BackgroundUpdateCheck::start(std::string url, std::string current_version, Done done, UpdateCheckOptions options) {
    if (running_) return false;
    // Assigning to a std::thread that is still joinable would terminate the program, even if its
    // function has returned.
    if (thread_.joinable()) thread_.join(); // the previous check has ended
    // Set before the thread exists; set afterwards, it could overwrite the false of a quick check
    // and block later ones.
    running_ = true;
    // Replaces any stop flag the caller supplied, so the destructor can end the request.
    options.stop = &stop_;
    thread_ = std::thread([this, url = std::move(url), version = std::move(current_version), done = std::move(done),
                           options = std::move(options)] {
        const UpdateResult result = check_for_update(url, version, options);
        // Cleared before `done` runs, so that a new check may start from it.
        running_ = false;
        if (!stop_) done(result);
    });
    return true;
}

} // namespace quorben::app
