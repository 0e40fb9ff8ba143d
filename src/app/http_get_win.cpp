// The update check's GET on WinHTTP, which uses the system's proxy settings
// and certificate store. WinHTTP follows redirects itself; its default
// policy already refuses an https address redirected to plain http.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "app/http_get.h"

namespace quorben::app {

namespace {

constexpr DWORD kMaxRedirects = 3;
constexpr DWORD kReadChunk = 4096;

using Clock = std::chrono::steady_clock;

struct InternetCloser {
    void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// WinHTTP's own messages live in winhttp.dll, not in the system's table.
std::string error_text(DWORD err) {
    char* buf = nullptr;
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     ::GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<char*>(&buf), 0,
                                     nullptr);
    std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "";
    if (buf != nullptr) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text.empty() ? fmt::format("WinHTTP error {}", err) : fmt::format("{} (WinHTTP error {})", text, err);
}

// What is left of the whole GET's time, as a WinHTTP time-out (at least 1 ms:
// 0 would mean none).
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 0x7FFFFFFF));
}

} // namespace

void prepare_http_client() {}

HttpAnswer http_get(const std::string& url, const UpdateCheckOptions& options) {
    HttpAnswer answer;
    const Clock::time_point deadline = Clock::now() + options.timeout;
    const auto fail = [&](const char* step) {
        const DWORD err = ::GetLastError();
        answer.error = err == ERROR_WINHTTP_TIMEOUT ? fmt::format("no answer within {} ms", options.timeout.count())
                                                    : fmt::format("{}: {}", step, error_text(err));
        return answer;
    };
    const auto stopped = [&] { return options.stop != nullptr && options.stop->load(); };
    const auto late = [&] { return Clock::now() >= deadline; };

    std::wstring address = wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(address.c_str(), static_cast<DWORD>(address.size()), 0, &parts)) return fail("address");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;

    const Internet session(::WinHttpOpen(L"Quorben", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail("WinHttpOpen");
    const int ms = remaining_ms(deadline);
    ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    const Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return fail("connect");
    const Internet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail("request");
    DWORD redirects = kMaxRedirects;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return fail("GET");
    if (!::WinHttpReceiveResponse(request.get(), nullptr)) return fail("GET");

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return fail("status");
    // Each read may wait only for what is left of the whole GET.
    std::string body;
    char chunk[kReadChunk];
    while (true) {
        if (stopped()) {
            answer.error = "stopped";
            return answer;
        }
        if (late()) {
            answer.error = fmt::format("no answer within {} ms", options.timeout.count());
            return answer;
        }
        const int left = remaining_ms(deadline);
        ::WinHttpSetTimeouts(request.get(), left, left, left, left);
        DWORD got = 0;
        if (!::WinHttpReadData(request.get(), chunk, sizeof chunk, &got)) return fail("read");
        if (got == 0) break;
        if (body.size() + got > kMaxVersionFileBytes) {
            answer.too_long = true;
            return answer;
        }
        body.append(chunk, got);
    }
    answer.answered = true;
    answer.status = static_cast<long>(status);
    answer.body = std::move(body);
    return answer;
}

} // namespace quorben::app
