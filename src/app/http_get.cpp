/*
 * Performs one blocking GET with a libcurl easy handle and turns the outcome into an HttpAnswer.
 * While curl_easy_perform runs, on_data gathers the body in a local Body and on_progress polls the
 * caller's stop flag; either can end the transfer through its return value, which libcurl reports
 * as a failed transfer. An oversized body and a stop therefore both leave answered false with an
 * error text. A completed transfer counts as answered whatever its HTTP status, even 404.
 */
#include "app/http_get.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "config/ini_document.h"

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
    // Tested before the append, so a body of exactly kMaxVersionFileBytes passes and text never
    // grows beyond it.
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

// Schemes may be written in any case, hence the lowering; an address shorter than 8 characters
// just compares unequal.
bool starts_with_https(std::string_view url) { return config::ascii_lower_copy(url.substr(0, 8)) == "https://"; }

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

} // namespace

void prepare_http_client() {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpAnswer http_get(const std::string& url, const UpdateCheckOptions& options) {
    prepare_http_client();

    HttpAnswer answer;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        answer.error = "curl_easy_init failed";
        return answer;
    }
    Body body;
    // Zeroed because libcurl may fail without writing a message; the empty buffer then selects
    // curl_easy_strerror below.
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
    // Keeps libcurl from using signals for its time-outs, which would affect the whole
    // multi-threaded process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    if (options.stop != nullptr) {
        // libcurl leaves the progress callback uncalled unless NOPROGRESS is switched off.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, options.stop);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const CURLcode rc = curl_easy_perform(c);
    // Copied before rc is examined, because an oversized body arrives here as a write error.
    answer.too_long = body.too_long;
    if (rc != CURLE_OK) {
        answer.error = error[0] != '\0' ? error : curl_easy_strerror(rc);
        return answer;
    }
    answer.answered = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(body.text);
    return answer;
}

} // namespace quorben::app
