// Ctrl+C, Ctrl+Break and closing the console window stop a job on Windows;
// a second one leaves at once, as a second signal does on Linux.
#include "cli/stop_signal.h"

#include "cli/exit_codes.h"

#include <atomic>
#include <csignal>

#include <windows.h>

namespace quorben::cli {

namespace {
std::atomic<int> g_signal{0};

BOOL WINAPI on_console_event(DWORD event) {
    const int sig = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    int expected = 0;
    if (!g_signal.compare_exchange_strong(expected, sig)) {
        constexpr char msg[] = "quorben-cli: second signal, leaving at once\n";
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), msg, sizeof msg - 1, &written, nullptr);
        ::ExitProcess(kExitInterrupted);
    }
    return TRUE;
}
} // namespace

void install_stop_signals() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

bool stop_signalled() { return g_signal.load() != 0; }
int stop_signal_number() { return g_signal.load(); }

} // namespace quorben::cli
