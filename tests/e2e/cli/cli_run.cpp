/*
 * Runs the command line tool as a child process with its output in files, and hands tests its exit
 * status and text. The constructor spawns the child, wait() polls until it ends or its time is up,
 * and the destructor kills a child that was not waited for. A positive pid_ means a child still to
 * be reaped; wait() resets it, so it may be called only once.
 */
#include "cli_run.h"
#include "process_spawn.h"
#include "test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quorben::test {

std::vector<std::string> CliResult::out_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    // A newline at the end adds no empty entry: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

CliProcess::CliProcess(std::vector<std::string> args, const std::filesystem::path& scratch) {
    // The process id separates test programs that share a folder, the counter separates the runs
    // of one program.
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    out_path_ = scratch / ("cli-" + tag + ".out");
    err_path_ = scratch / ("cli-" + tag + ".err");
    SpawnActions fa;
    fa.open(STDIN_FILENO, "/dev/null", O_RDONLY)
        .open(STDOUT_FILENO, out_path_, O_WRONLY | O_CREAT | O_TRUNC, 0644)
        .open(STDERR_FILENO, err_path_, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{QUORBEN_CLI_EXE};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = spawn_process(std::move(all), fa);
    if (pid_ < 0) throw std::runtime_error("cannot start quorben-cli");
}

CliProcess::~CliProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void CliProcess::signal(int sig) const {
    // After wait() pid_ is -1, and kill(-1, sig) would signal every process this user may signal.
    if (pid_ > 0) ::kill(pid_, sig);
}

std::string CliProcess::output_so_far() const { return read_text(out_path_); }

CliResult CliProcess::wait(std::chrono::seconds limit) {
    CliResult r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        // WNOHANG returns 0 while the child still runs, which leads on to the deadline check.
        const pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            ADD_FAILURE() << "quorben-cli did not end within " << limit.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_text(out_path_);
    r.err = read_text(err_path_);
    return r;
}

CliResult run_cli(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                  std::chrono::seconds limit) {
    CliProcess p(args, scratch);
    return p.wait(limit);
}

bool wait_for_sync(const CliProcess& p, std::size_t ports) {
    // 1200 rounds of 50 ms make the 60 s. The set is rebuilt from the whole output in each round,
    // and a port that reports twice counts once.
    for (int i = 0; i < 1200; ++i) {
        std::set<std::string> in_sync;
        std::istringstream in(p.output_so_far());
        for (std::string line; std::getline(in, line);) {
            // The tool may be in the middle of writing its last line; a cut-off object is skipped
            // and read again in the next round.
            if (!nlohmann::json::accept(line)) continue;
            const auto j = nlohmann::json::parse(line);
            if (j.value("event", "") == "state" && j.value("state", "") == "ZAN_DL_SYNC") in_sync.insert(j["port"]);
        }
        if (in_sync.size() == ports) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::vector<std::filesystem::path> run_folders(const std::filesystem::path& work) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // With an error code, a missing dl_temp gives an empty range instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(work / "dl_temp", ec))
        if (e.path().filename().string().starts_with("run-")) found.push_back(e.path());
    return found;
}

} // namespace quorben::test
