// quorben-cli on a terminal: its output is played back on a small screen
// model (cursor moves, line and screen clears), and the screen is checked as
// an operator would read it.
#include "process_spawn.h"
#include "temp_dir.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorben::test {
namespace {

using namespace std::chrono_literals;

// What a terminal shows after `bytes`, on a screen without a bottom edge.
std::vector<std::string> play_on_screen(const std::string& bytes) {
    std::vector<std::string> rows(1);
    std::size_t r = 0;
    std::size_t c = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char ch = bytes[i];
        if (ch == '\r') {
            c = 0;
        } else if (ch == '\n') {
            if (++r == rows.size()) rows.emplace_back();
        } else if (ch == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t j = i + 2;
            std::size_t n = 0;
            bool has_n = false;
            while (j < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[j]))) {
                n = n * 10 + static_cast<std::size_t>(bytes[j] - '0');
                has_n = true;
                ++j;
            }
            if (j >= bytes.size()) break;
            switch (bytes[j]) {
                case 'A':
                    r -= std::min(r, has_n ? n : 1);
                    break;
                case 'K':
                    if (n == 2)
                        rows[r].clear();
                    else if (rows[r].size() > c)
                        rows[r].resize(c);
                    break;
                case 'J':
                    if (rows[r].size() > c) rows[r].resize(c);
                    rows.resize(r + 1);
                    break;
                default:
                    ADD_FAILURE() << "escape sequence the model does not know: " << bytes.substr(i, j - i + 1);
            }
            i = j;
        } else {
            if (rows[r].size() < c + 1) rows[r].resize(c + 1, ' ');
            rows[r][c++] = ch;
        }
    }
    return rows;
}

struct TerminalRun {
    int status = -1;
    std::string bytes; // everything written to the terminal, both streams
};

// Runs quorben-cli with standard output and standard error on one
// pseudo-terminal of 200 columns, as in an operator's terminal window.
TerminalRun run_on_terminal(const std::vector<std::string>& args, std::chrono::seconds limit) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const std::string slave_name = ::ptsname(master);
    const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    ::ioctl(slave, TIOCSWINSZ, &ws);

    SpawnActions fa;
    fa.open(STDIN_FILENO, "/dev/null", O_RDONLY).dup2(slave, STDOUT_FILENO).dup2(slave, STDERR_FILENO);
    std::vector<std::string> all{QUORBEN_CLI_EXE};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = spawn_process(std::move(all), fa);
    EXPECT_GT(pid, 0);

    // Read as it comes, or the child blocks on a full terminal.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool exited = false;
    int status = 0;
    while (true) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                run.bytes.append(buf, static_cast<std::size_t>(n));
                continue;
            }
        }
        if (exited) break; // and nothing more to read
        if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
        if (!exited && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "quorben-cli did not end within " << limit.count() << " s";
            exited = true;
        }
    }
    ::close(slave);
    ::close(master);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Lines that the engine prints while the live progress lines are on screen
// stand whole above them, and each port keeps exactly one live line.
TEST(CliTerminal, ConsoleLinesGoAboveTheLiveLinesAndNeverTearThem) {
    TempDir tmp;
    const auto work = tmp.path() / "work";
    std::vector<std::uint8_t> app(0x6000);
    for (std::size_t i = 0; i < app.size(); ++i) app[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    write_file(work / "app.bin", app);
    write_file(work / "data.bin", std::vector<std::uint8_t>(0x2000, 0x3C));
    std::vector<std::unique_ptr<VirtualChip>> chips;
    std::vector<std::string> args{"download",        "--workdir", work.string(),      "--chip", "ZAN7100", "--image",
                                  "app.bin@0x10000", "--image",   "data.bin@0x30000", "--baud", "460800"};
    for (int n = 1; n <= 3; ++n) {
        // Paced: the screen is watched while the blocks go out.
        chips.push_back(std::make_unique<VirtualChip>(
            "ZAN7100", ChipOptions{.pace = true, .mac = "02:00:00:00:41:0" + std::to_string(n)}));
        args.push_back("--port");
        args.push_back(chips.back()->port());
    }

    const TerminalRun run = run_on_terminal(args, 120s);
    const std::vector<std::string> rows = play_on_screen(run.bytes);
    std::string screen;
    for (const std::string& row : rows) screen += row + "\n";
    ASSERT_EQ(run.status, 0) << screen;

    // Each port writes two images, and the engine says so on its console for each.
    for (const char* line : {"Flash will be erased from 0x00010000 to 0x00015fff...",
                             "Flash will be erased from 0x00030000 to 0x00031fff..."})
        EXPECT_EQ(std::count(rows.begin(), rows.end(), line), 3) << line << "\n" << screen;
    for (const auto& chip : chips) {
        const std::string& port = chip->port();
        const auto live = std::count_if(rows.begin(), rows.end(), [&](const std::string& row) {
            return row.starts_with(port + " ") && row.find("] 100% ZAN_DL_FINISH") != std::string::npos;
        });
        EXPECT_EQ(live, 1) << port << "\n" << screen;
    }
    const auto first_live = std::find_if(rows.begin(), rows.end(), [](const std::string& row) {
        return row.find("] 100% ZAN_DL_FINISH") != std::string::npos;
    });
    const auto last_console = std::find_if(rows.rbegin(), rows.rend(), [](const std::string& row) {
                                  return row.starts_with("Flash will be erased");
                              }).base();
    EXPECT_LE(last_console - rows.begin(), first_live - rows.begin()) << "console lines stand above\n" << screen;
    EXPECT_NE(screen.find("IMAGE BYTES"), std::string::npos) << screen;
    EXPECT_NE(screen.find("3 of 3 port(s) passed"), std::string::npos) << screen;
}

} // namespace
} // namespace quorben::test
