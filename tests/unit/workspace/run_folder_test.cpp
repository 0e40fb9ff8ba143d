/*
 * Checks how run folders under kTempRoot are made, told apart and swept. One test keeps two
 * RunFolder objects alive in a scope and looks for their folders after it closes. The other plants
 * folders named after process ids, lets create() sweep them, then sweeps again once a lock is let
 * go.
 */
#include "workspace/run_folder.h"
#include "workspace_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorben::workspace {
namespace {

namespace fs = std::filesystem;
using quorben::test::write_text;
using test::InWorkDir;

// The pid of a process that has ended (and been reaped).
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    // Until it is reaped, an ended child stays a zombie and its pid still counts as existing, so
    // the wait must come before the pid is used.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

class RunFolders : public InWorkDir {};

TEST_F(RunFolders, EachRunHasItsOwnFolderRemovedWhenTheRunEnds) {
    fs::path first, second;
    {
        const RunFolder a = RunFolder::create();
        const RunFolder b = RunFolder::create();
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        EXPECT_EQ(first.parent_path(), fs::path(kTempRoot));
        write_text(first / "bin_tmp/downloadPanel1/app.bin", "a");
        // A run of this process is not stale to another of its runs.
        EXPECT_EQ(remove_stale_run_folders(), 0u);
        EXPECT_TRUE(fs::exists(first / "bin_tmp/downloadPanel1/app.bin"));
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(RunFolders, SweepRemovesOnlyFoldersOfEndedProcessesThatNobodyHolds) {
    const pid_t gone = ended_pid();
    const fs::path root(kTempRoot);
    const std::string hex = "0123456789abcdef";
    const fs::path dead = root / ("run-" + std::to_string(gone) + "-" + hex);
    // The parent process is alive and is not this one, so its folder is kept for its pid alone.
    const fs::path live = root / ("run-" + std::to_string(::getppid()) + "-" + hex);
    const fs::path held = root / ("run-" + std::to_string(gone) + "-fedcba9876543210");
    const fs::path other = root / ("run-" + std::to_string(gone) + "-short");
    for (const fs::path& p : {dead, live, held, other}) write_text(p / "bin_tmp/downloadPanel1/app.bin", "x");
    // A writer in another pid namespace looks gone by its pid; its lock tells.
    const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    {
        const RunFolder mine = RunFolder::create(); // sweeps first
        EXPECT_FALSE(fs::exists(dead));
        EXPECT_TRUE(fs::exists(live));
        EXPECT_TRUE(fs::exists(held));
        EXPECT_TRUE(fs::exists(other)) << "not a name of ours";
    }
    ::close(lock);
    // Closing the descriptor dropped the lock, so held is now stale too; dead went in the earlier
    // sweep, which makes the count 1.
    EXPECT_EQ(remove_stale_run_folders(), 1u);
    EXPECT_FALSE(fs::exists(held));
}

} // namespace
} // namespace quorben::workspace
