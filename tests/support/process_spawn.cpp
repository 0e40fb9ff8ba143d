/*
 * Builds a list of descriptor changes and hands it to posix_spawn with the argument vector. The
 * list applies in the child only, so this process keeps its own streams.
 */
#include "process_spawn.h"

extern char** environ;

namespace quorben::test {

SpawnActions::SpawnActions() { posix_spawn_file_actions_init(&actions_); }

SpawnActions::~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }

SpawnActions& SpawnActions::open(int fd, const std::filesystem::path& path, int flags, mode_t mode) {
    posix_spawn_file_actions_addopen(&actions_, fd, path.c_str(), flags, mode);
    return *this;
}

SpawnActions& SpawnActions::dup2(int from, int to) {
    posix_spawn_file_actions_adddup2(&actions_, from, to);
    return *this;
}

SpawnActions& SpawnActions::close(int fd) {
    posix_spawn_file_actions_addclose(&actions_, fd);
    return *this;
}

pid_t spawn_process(std::vector<std::string> argv, const SpawnActions& actions) {
    if (argv.empty()) return -1;
    std::vector<char*> raw;
    // These pointers lead into the strings of argv, which must stay unchanged until the spawn call
    // returns.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], actions.get(), nullptr, raw.data(), environ) != 0) return -1;
    return pid;
}

} // namespace quorben::test
