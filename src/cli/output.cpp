/*
 * Writes lines and raw text to the report stream and standard error while keeping a live block
 * whole at the bottom of a terminal. One mutex covers the block's text, its line count and the
 * writes, so output from several threads does not mix. separate_report_from_console changes the
 * report descriptor without that lock, so it belongs before other threads start.
 */
#include "cli/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#endif
#include <unistd.h>

namespace quorben::cli {

namespace {
int g_report_fd = STDOUT_FILENO;
std::mutex g_mutex;
std::string g_block; // the live block as drawn; empty: none
std::size_t g_block_lines = 0;

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may take only part of the text, hence the loop. EINTR is retried; another error
        // drops the rest silently.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Whether a line written to `fd` lands on the terminal that shows the block.
bool crosses_block(int fd) { return g_block_lines > 0 && ::isatty(fd) == 1 && ::isatty(g_report_fd) == 1; }

// Cursor back to the block's first line, and everything below it cleared.
std::string erase_block() {
    if (g_block_lines == 0) return {};
    // For a block of three lines: up three, back to the first column, clear to the end of the
    // screen. This relies on the cursor standing just below the block and on no line having
    // wrapped.
    return "\x1b[" + std::to_string(g_block_lines) + "A\r\x1b[J";
}

// One line to `fd`, above the live block when both share the terminal.
void write_line_locked(int fd, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    if (!crosses_block(fd)) {
        write_fd(fd, line);
        return;
    }
    write_fd(g_report_fd, erase_block());
    write_fd(fd, line);
    write_fd(g_report_fd, g_block);
}
} // namespace

void separate_report_from_console() {
    // Text still in the stdio buffer must go out before descriptor 1 is redirected, or it would
    // land on standard error.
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
    std::lock_guard guard(g_mutex);
    write_line_locked(g_report_fd, text);
}

void report_raw(std::string_view text) {
    std::lock_guard guard(g_mutex);
    // Does not move the live block, unlike report_line, so it belongs where no block is live.
    write_fd(g_report_fd, text);
}

bool report_is_terminal() { return ::isatty(g_report_fd) == 1; }

std::size_t report_terminal_width() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(::_get_osfhandle(g_report_fd)), &info)) return 0;
    // Both edges are inclusive: Left 0 and Right 79 make 80 columns.
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize ws{};
    if (::ioctl(g_report_fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
#endif
}

void error_line(std::string_view text) {
    // Once stdout points at standard error, this keeps buffered engine lines ahead of the new one.
    std::fflush(stdout);
    std::lock_guard guard(g_mutex);
    write_line_locked(STDERR_FILENO, text);
}

// An empty block erases the old one and leaves none live.
void set_live_block(std::string_view block) {
    std::lock_guard guard(g_mutex);
    std::string out = erase_block();
    out.append(block);
    write_fd(g_report_fd, out);
    g_block.assign(block);
    g_block_lines = static_cast<std::size_t>(std::count(g_block.begin(), g_block.end(), '\n'));
}

void end_live_block() {
    std::lock_guard guard(g_mutex);
    // Writes nothing; with the count at 0, erase_block has nothing to remove from here on.
    g_block.clear();
    g_block_lines = 0;
}

} // namespace quorben::cli
