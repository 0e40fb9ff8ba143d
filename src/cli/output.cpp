#include "cli/output.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace quorben::cli {

namespace {
int g_report_fd = STDOUT_FILENO;
std::mutex g_mutex;

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
} // namespace

void separate_report_from_console() {
    std::fflush(stdout);
    const int copy = ::dup(STDOUT_FILENO);
    if (copy < 0) return;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(copy);
        return;
    }
    g_report_fd = copy;
}

void report_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::lock_guard guard(g_mutex);
    write_fd(g_report_fd, line);
}

void report_raw(std::string_view text) {
    std::lock_guard guard(g_mutex);
    write_fd(g_report_fd, text);
}

bool report_is_terminal() { return ::isatty(g_report_fd) == 1; }

void error_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::fflush(stdout);
    std::lock_guard guard(g_mutex);
    write_fd(STDERR_FILENO, line);
}

} // namespace quorben::cli
