// Runs quorben-cli as its own process and collects its output and status.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorben::test {

// The run folders (dl_temp/run-*) of a working folder that are still there.
std::vector<std::filesystem::path> run_folders(const std::filesystem::path& work);

struct CliResult {
    int status = -1; // exit status; -1 when killed by a signal
    std::string out; // standard output
    std::string err; // standard error
    std::vector<std::string> out_lines() const;
};

// Starts quorben-cli with `args`; outputs go to files in `scratch`.
class CliProcess {
public:
    CliProcess(std::vector<std::string> args, const std::filesystem::path& scratch);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    void signal(int sig) const;
    pid_t pid() const { return pid_; }
    // Waits up to `limit`; on overrun kills the process and fails the test.
    CliResult wait(std::chrono::seconds limit = std::chrono::seconds(120));
    // Standard output so far.
    std::string output_so_far() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

// True once `ports` ports of a --json run have reported ZAN_DL_SYNC (they
// hold their ports then); false after 60 s.
bool wait_for_sync(const CliProcess& p, std::size_t ports);

CliResult run_cli(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                  std::chrono::seconds limit = std::chrono::seconds(120));

} // namespace quorben::test
