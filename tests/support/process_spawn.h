// Starting a program as a child process with its standard streams redirected,
// so argv building and the spawn call live in one place for every test and bench.
#pragma once

#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorben::test {

// What the child's file descriptors become before the program starts, in the order added.
class SpawnActions {
public:
    SpawnActions();
    ~SpawnActions();
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    SpawnActions& open(int fd, const std::filesystem::path& path, int flags, mode_t mode = 0);
    SpawnActions& dup2(int from, int to);
    SpawnActions& close(int fd);
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Runs argv[0] with argv and this process's environment; the child's pid, or -1
// when it cannot start (each caller words its own error).
pid_t spawn_process(std::vector<std::string> argv, const SpawnActions& actions);

} // namespace quorben::test
