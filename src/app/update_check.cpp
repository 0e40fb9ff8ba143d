#include "app/update_check.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "config/ini_document.h"
#include "config/my_logger.h"
#include "config/param_save_load.h"

namespace quorben::app {

namespace {

constexpr const char* kAllowedProtocols = "http,https";
// An answer fetched over https must not come from plain http.
constexpr const char* kRedirectProtocolsFromHttps = "https";
constexpr long kMaxRedirects = 3;

struct Body {
    std::string text;
    bool too_long = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    if (body->text.size() + n > kMaxVersionFileBytes) {
        body->too_long = true;
        return 0; // aborts the transfer
    }
    body->text.append(data, n);
    return n;
}

// libcurl calls this about once a second, and more often while data flows.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::atomic<bool>*>(user);
    return stop->load() ? 1 : 0; // non-zero aborts the transfer
}

bool starts_with_https(std::string_view url) { return config::ascii_lower_copy(url.substr(0, 8)) == "https://"; }

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::string setting_url(std::string_view chip, const char* key, const char* def) {
    std::string url = config::conf_get_text("UPDATE", key, def, chip, "utility");
    if (is_web_url(url)) return url;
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
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    UpdateResult r;
    if (!is_web_url(url)) {
        r.detail = fmt::format("\"{}\" is not an http or https address", url);
        return r;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        r.detail = "curl_easy_init failed";
        return r;
    }
    Body body;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     starts_with_https(url) ? kRedirectProtocolsFromHttps : kAllowedProtocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    if (options.stop != nullptr) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.stop);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const CURLcode rc = curl_easy_perform(c);
    if (body.too_long) {
        r.verdict = UpdateVerdict::UnknownError;
        r.detail = fmt::format("the answer is longer than {} bytes", kMaxVersionFileBytes);
        return r;
    }
    if (rc != CURLE_OK) {
        r.detail = fmt::format("GET {}: {}", url, error[0] != '\0' ? error : curl_easy_strerror(rc));
        return r;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    if (r.status != 200) {
        r.verdict = UpdateVerdict::UnknownError;
        r.detail = fmt::format("GET {}: status {}", url, r.status);
        return r;
    }
    if (!config::is_valid_utf8(body.text)) {
        r.verdict = UpdateVerdict::UnknownError;
        r.detail = fmt::format("GET {}: the answer is not UTF-8 text", url);
        return r;
    }
    r.body = std::move(body.text);
    r.verdict = r.body == current_version ? UpdateVerdict::Latest : UpdateVerdict::NewVersion;
    return r;
}

BackgroundUpdateCheck::~BackgroundUpdateCheck() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool BackgroundUpdateCheck::start(std::string url, std::string current_version, Done done, UpdateCheckOptions options) {
    if (running_) return false;
    if (thread_.joinable()) thread_.join(); // the previous check has ended
    running_ = true;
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
