/*
 * Keeps the first SIGINT or SIGTERM number in one atomic for the program to poll; a second arrival
 * ends the process from inside the handler.
 */
#include "cli/stop_signal.h"

#include "cli/exit_codes.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace quorben::cli {

namespace {
std::atomic<int> g_signal{0};

extern "C" void on_stop_signal(int sig) {
    int expected = 0;
    // Succeeds only while the value is 0, so the first number is kept.
    if (!g_signal.compare_exchange_strong(expected, sig)) {
        constexpr char msg[] = "quorben-cli: second signal, leaving at once\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(kExitInterrupted);
    }
}
} // namespace

void install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a blocked read fails with EINTR instead of resuming.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A vanished reader of our output must not kill the tool mid-job.
    std::signal(SIGPIPE, SIG_IGN);
}

bool stop_signalled() { return g_signal.load() != 0; }
int stop_signal_number() { return g_signal.load(); }

} // namespace quorben::cli
