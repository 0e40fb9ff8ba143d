// The update check's GET on WinHTTP, which uses the system's proxy settings
// and certificate store. WinHTTP follows redirects itself; its default
// policy already refuses an https address redirected to plain http.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/http_get.h"

namespace quorben::app {

namespace {

constexpr DWORD kMaxRedirects = 3;
constexpr DWORD kReadChunk = 4096;
// How often the watchdog looks at the stop flag.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

struct InternetCloser {
    void operator()(void* h) const { ::WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

std::wstring wide(const std::string& text) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text never reaches it.
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// WinHTTP's own messages live in winhttp.dll, not in the system's table.
std::string error_text(DWORD err) {
    // FormatMessageA allocates this buffer itself, so it has to go back through LocalFree once the
    // text is copied.
    char* buf = nullptr;
    const DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                             FORMAT_MESSAGE_IGNORE_INSERTS,
                         ::GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "";
    if (buf != nullptr) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    // The number is kept next to the message, and stands alone when neither table knows the code.
    // Line ends and full stops were trimmed so that the bracket follows the text directly.
    return text.empty() ? fmt::format("WinHTTP error {}", err) : fmt::format("{} (WinHTTP error {})", text, err);
}

// What is left of the whole GET's time, as a WinHTTP time-out (at least 1 ms:
// 0 would mean none).
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline that passed 300 ms ago gives -300 and becomes 1; the upper bound keeps a very
    // long time-out within int.
    return static_cast<int>(std::clamp<long long>(left, 1, 0x7FFFFFFF));
}

// WinHTTP's own time-outs are per step, and not every WinHTTP keeps them
// all (Wine waits for a response without end); so a watchdog closes the
// request handle at the deadline or on a stop, which ends the call that
// waits on it.
class Watchdog {
public:
    Watchdog(HINTERNET request, Clock::time_point deadline, const std::atomic<bool>* stop)
        : thread_([this, request, deadline, stop] {
              // The mutex is held except while waiting, so finish() either sets done_ before a
              // check or finds the firing already complete.
              std::unique_lock lock(mutex_);
              while (!done_) {
                  // Stop is looked at first, so it is the reported reason when the deadline has
                  // passed as well.
                  const bool stopped = stop != nullptr && stop->load();
                  if (stopped || Clock::now() >= deadline) {
                      fired_ = stopped ? Fired::Stop : Fired::Deadline;
                      ::WinHttpCloseHandle(request);
                      return;
                  }
                  // Sleeps until the next poll or the deadline, whichever is sooner: with 120 ms
                  // left it looks again after about 50, 100 and 120 ms. A spurious wake-up does no
                  // harm, as the loop tests everything anew.
                  wake_.wait_until(lock, std::min(deadline, Clock::now() + kStopPoll));
              }
          }) {}
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // Joins on every way out of the scope, exceptions included; destroying a joinable std::thread
    // would terminate the program.
    ~Watchdog() { finish(); }

    enum class Fired { No, Deadline, Stop };
    // Ends the watch; what it did by then.
    Fired finish() {
        {
            // Setting done_ under the mutex keeps the wake-up from falling between the thread's
            // test of done_ and its wait, where it would be lost.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        // The check allows a second call, which happens when the destructor follows an explicit
        // finish(). After the join fired_ can no longer change, so it is read without the lock.
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    Fired fired_ = Fired::No;
    // Declared last so that the mutex, the condition and both flags are initialised before the
    // thread that uses them starts.
    std::thread thread_;
};

} // namespace

void prepare_http_client() {}

HttpAnswer http_get(const std::string& url, const UpdateCheckOptions& options) {
    HttpAnswer answer;
    // Taken once at the start, so the address, the connection, redirects and the body all share a
    // single time allowance.
    const Clock::time_point deadline = Clock::now() + options.timeout;
    // Reads the thread's last error, so it must run directly after the call that failed. A WinHTTP
    // time-out gets the same wording as one enforced by the watchdog.
    const auto fail = [&](const char* step) {
        const DWORD err = ::GetLastError();
        answer.error = err == ERROR_WINHTTP_TIMEOUT ? fmt::format("no answer within {} ms", options.timeout.count())
                                                    : fmt::format("{}: {}", step, error_text(err));
        return answer;
    };

    std::wstring address = wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks WinHttpCrackUrl for pointers into address instead of
    // copies. The parts are not null-terminated, so each is copied below with its length, and
    // address has to live until then.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(address.c_str(), static_cast<DWORD>(address.size()), 0, &parts)) return fail("address");
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query comes back apart from the path: "/v.txt" and "?x=1" are joined to "/v.txt?x=1".
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;

    // Session, connection and request are declared in this order so that they close in reverse,
    // each child before its parent.
    const Internet session(::WinHttpOpen(L"Quorben", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail("WinHttpOpen");
    // Each step gets the full remaining time, so the steps together could outlast the deadline;
    // the watchdog bounds their sum.
    const int ms = remaining_ms(deadline);
    ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    const Internet connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return fail("connect");
    Internet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return fail("request");
    DWORD redirects = kMaxRedirects;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD response_ms = static_cast<DWORD>(ms);
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);

    // From here until finish() the watchdog may close the request at any moment. Failures are
    // therefore only noted, and nothing returns before the watch has ended.
    Watchdog watchdog(request.get(), deadline, options.stop);
    std::string body;
    DWORD status = 0;
    const char* failed_step = nullptr;
    DWORD failed_error = 0;
    const auto step_failed = [&](const char* step) {
        failed_step = step;
        // Saved at once, since ending the watchdog makes further system calls that may overwrite
        // the thread's last error.
        failed_error = ::GetLastError();
    };
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
        step_failed("GET");
    } else {
        DWORD size = sizeof status;
        if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            step_failed("status");
        char chunk[kReadChunk];
        // Not entered when the status query failed. Otherwise it runs until a read fails, the body
        // ends or the limit is passed.
        while (failed_step == nullptr) {
            DWORD got = 0;
            if (!::WinHttpReadData(request.get(), chunk, sizeof chunk, &got)) {
                step_failed("read");
                break;
            }
            // A successful read of 0 bytes marks the end of the body.
            if (got == 0) break;
            if (body.size() + got > kMaxVersionFileBytes) {
                answer.too_long = true;
                break;
            }
            body.append(chunk, got);
        }
    }
    // Settles who owns the request handle: after this the watchdog has either closed it or will
    // never touch it.
    const Watchdog::Fired fired = watchdog.finish();
    // Takes precedence over whatever the loop found, because a read error may be a mere result of
    // the closed handle. Even a body completed just before the deadline fired is given up here.
    if (fired != Watchdog::Fired::No) {
        (void)request.release(); // closed by the watchdog
        answer.too_long = false;
        answer.error = fired == Watchdog::Fired::Stop ? std::string("stopped")
                                                      : fmt::format("no answer within {} ms", options.timeout.count());
        return answer;
    }
    // An oversized body returns with answered false, status 0 and no error text; too_long alone
    // tells the caller why.
    if (answer.too_long) return answer;
    if (failed_step != nullptr) {
        ::SetLastError(failed_error);
        return fail(failed_step);
    }
    answer.answered = true;
    answer.status = static_cast<long>(status);
    answer.body = std::move(body);
    return answer;
}

} // namespace quorben::app
