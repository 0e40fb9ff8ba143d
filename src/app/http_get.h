// The one HTTP request of the update check, on the platform's client:
// libcurl on Linux (http_get.cpp), WinHTTP on Windows (http_get_win.cpp).
// What the answer means is decided in update_check.cpp.
#pragma once

#include <string>

#include "app/update_check.h"

namespace quorben::app {

struct HttpAnswer {
    bool answered = false; // false: no answer at all (refused, time-out, name, TLS, stopped)
    bool too_long = false; // the body passed kMaxVersionFileBytes and was cut off
    long status = 0;
    std::string body;
    std::string error; // why there was no answer, for the log
};

// Process-wide set-up of the client, before any thread starts (libcurl's
// global init is not thread-safe); nothing on Windows.
void prepare_http_client();

// One GET of the http(s) address `url`, redirects and time-out as
// check_for_update promises.
HttpAnswer http_get(const std::string& url, const UpdateCheckOptions& options);

} // namespace quorben::app
