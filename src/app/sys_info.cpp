/*
 * Derives the platform flags from the system's name and adjusts the Windows console. Both flags
 * read false until init_platform_flags() has run, so it must come before any code that asks them.
 */
#include "app/sys_info.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace quorben::app {

namespace {
std::atomic<bool> g_macos{false};
std::atomic<bool> g_windows{false};
} // namespace

std::string os_name() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname u {};
    // A failed uname gives an empty name, which leaves both flags false.
    if (::uname(&u) != 0) return {};
    return u.sysname;
#endif
}

void init_platform_flags() {
    const std::string name = os_name();
    g_macos = name.find("Darwin") != std::string::npos;
    g_windows = name.find("Windows") != std::string::npos;
}

bool MACOS_IF() { return g_macos; }
bool WINDDOWS_IF() { return g_windows; }

void disable_quick_edit() {
#ifdef _WIN32
    constexpr DWORD kQuickEdit = 0x40;
    constexpr DWORD kInsert = 0x20;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when standard input is not a console, for example when redirected; the
    // mode is then left alone.
    if (GetConsoleMode(in, &mode)) SetConsoleMode(in, mode & ~(kQuickEdit | kInsert));
#endif
}

} // namespace quorben::app
